// SPDX-License-Identifier: MIT
#pragma once
// Copies one local file to one playback device over its upload port:
//   console: "{name}\n", "{size}\n"        device: "READY"
//   console: exactly {size} raw bytes      device: "SUCCESS" once the file is on its storage
// Progress goes to an event sink as it happens; the outcome is the text shown to the operator.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/outcome.hpp"
#include "common/progress.hpp"
#include "transfer/upload_rules.hpp"

namespace velmora::transfer {

// Receives the progress of one upload, on the uploading thread.
class UploadEvents {
 public:
  virtual ~UploadEvents() = default;
  virtual void progress(const ProgressPayload& payload) = 0;
};

struct UploadRequest {
  std::string ip;         // the device's address as the operator knows it
  std::string file_path;  // the local file, opened exactly as given
  std::uint16_t port = kUploadPort;
  // How long the data phase may go without the device accepting a single byte.
  std::chrono::milliseconds stall_limit = kStallLimit;
};

// Runs the whole exchange, blocking. Success: "文件发送成功并已安全存入板子！"; otherwise the
// operator's error text for the step that failed. The file and the connection are closed on
// every path.
//
// A stop request closes the connection wherever the exchange is, so the device never confirms
// the file (it keeps nothing under the file's name), and the call fails with
// `upload_cancelled_text`.
inline constexpr std::string_view upload_cancelled_text = "上传已取消";
Outcome<std::string> upload_file(const UploadRequest& request, UploadEvents& events,
                                 std::stop_token stop = {});

}  // namespace velmora::transfer
