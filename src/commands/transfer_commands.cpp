#include "commands/events.hpp"
#include "commands/registry.hpp"
#include "transfer/upload.hpp"

namespace velmora {

namespace {

// Hands upload progress to the page as "upload-progress" events; a lost event is the host's.
class HostUploadEvents final : public transfer::UploadEvents {
 public:
  explicit HostUploadEvents(Host& host) : host_(host) {}
  void progress(const ProgressPayload& payload) override {
    host_.emit(events::kUploadProgress, payload.to_json());
  }

 private:
  Host& host_;
};

CommandOutcome send_file_to_device(CallContext& ctx, std::string ip, std::string file_path) {
  HostUploadEvents events(ctx.host);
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
      std::function(send_file_to_device), "upload-progress"));
}

}  // namespace velmora
