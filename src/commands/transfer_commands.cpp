#include "commands/events.hpp"
#include "commands/registry.hpp"
#include "protocol/address.hpp"
#include "transfer/upload.hpp"

namespace velmora {

namespace {

// Hands upload progress to the page as "upload-progress" events; a lost event is the host's.
// The progress of a job with an id also names the job and the device, as a distribution's does,
// so that one listener can follow several uploads; without an id it is the plain payload.
class HostUploadEvents final : public transfer::UploadEvents {
 public:
  HostUploadEvents(Host& host, std::string job_id, std::string ip)
      : host_(host), job_id_(std::move(job_id)), ip_(std::move(ip)) {}
  void progress(const ProgressPayload& payload) override {
    json::Value event = payload.to_json();
    if (!job_id_.empty()) {
      json::Object named = *event.get_if<json::Object>();
      named.emplace("jobId", job_id_);
      named.emplace("ip", ip_);
      event = std::move(named);
    }
    host_.emit(events::kUploadProgress, event);
  }
  // Before the connection: it may take as long as the system's connect to fail (minutes, for
  // an address nobody answers), and a dashboard should see what the job waits for.
  void connecting(const std::string& address) {
    json::Object event =
        *ProgressPayload{0, 0, "正在连接 " + address + "..."}.to_json().get_if<json::Object>();
    event.emplace("jobId", job_id_);
    event.emplace("ip", ip_);
    event.emplace("stage", std::string(events::stage::kConnecting));
    event.emplace("address", address);
    host_.emit(events::kUploadProgress, std::move(event));
  }

 private:
  Host& host_;
  std::string job_id_;
  std::string ip_;
};

CommandOutcome send_file_to_device(CallContext& ctx, std::string ip, std::string file_path) {
  HostUploadEvents events(ctx.host, ctx.job_id, ip);
  // A named job only, whose listeners follow it by id; the window's page keeps the events it
  // always had.
  if (!ctx.job_id.empty() && ctx.face != Face::window)
    events.connecting(protocol::device_address_text(ip, transfer::kUploadPort));
  VELMORA_ASSIGN_OR_RETURN(
      auto uploaded,
      transfer::upload_file({std::move(ip), std::move(file_path), transfer::kUploadPort}, events,
                            ctx.stop));
  return json::Value(std::move(uploaded));
}

}  // namespace

void register_transfer_commands(CommandTable& table) {
  table.add(define_command<std::string, std::string>(
      "send_file_to_device", Run::background, {"ip", "filePath"},
      "Upload a local file to a device's upload port and wait until the device has stored it; "
      "an optional jobId lets cancel_job stop it",
      std::function(send_file_to_device), events::kUploadProgress));
}

}  // namespace velmora
