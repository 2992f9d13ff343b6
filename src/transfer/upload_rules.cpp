#include "transfer/upload_rules.hpp"

#include <cstdio>

#include "common/utf8.hpp"

namespace velmora::transfer {

namespace {

std::string hex_escape(const char* format, unsigned value) {
  char text[16];  // room for any unsigned value in the formats used here
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

Outcome<std::string> upload_file_name(std::string_view path) {
  std::string_view last;
  bool found = false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    // Empty parts come from repeated or trailing separators; "." names the folder it stands in.
    if (!part.empty() && part != ".") {
      last = part;
      found = true;
    }
    pos = end + 1;
  }
  if (!found || last == "..") return fail("无效的文件路径", FailureKind::invalid_argument);
  if (!is_valid_utf8(last)) return fail("文件名编码错误", FailureKind::invalid_argument);
  // The name travels as one line: a line feed in it would end the name early and turn the rest
  // into the size line, so the device would store a different file than the one chosen. Other
  // control characters cannot be shown or stored faithfully either.
  if (has_control_character(last))
    return fail("文件名含有换行符等控制字符，无法发送：" + upload_name_for_display(last),
                FailureKind::invalid_argument);
  return std::string(last);
}

std::string upload_name_for_display(std::string_view name) {
  std::string shown;
  for_each_utf8_step(name, [&shown](std::string_view bytes, const Utf8Step& step) {
    const char32_t c = step.code_point;
    if (!step.valid || !is_control_character(c))
      shown += bytes;
    else if (c == '\n')
      shown += "\\n";
    else if (c == '\r')
      shown += "\\r";
    else if (c == '\t')
      shown += "\\t";
    else if (c < 0x80)
      shown += hex_escape("\\x%02x", static_cast<unsigned>(c));
    else
      shown += hex_escape("\\u%04x", static_cast<unsigned>(c));
  });
  return shown;
}

std::string name_line(std::string_view file_name) {
  return std::string(file_name) + "\n";
}

std::string size_line(std::uint64_t size) {
  return std::to_string(size) + "\n";
}

std::string reply_text(std::string_view received) {
  return std::string(trim_unicode_white_space(lossy_utf8(received)));
}

Status judge_ready_reply(std::string_view received) {
  const std::string reply = reply_text(received);
  if (reply != "READY") return fail("板子拒绝接收，原因：" + reply, FailureKind::device_refused);
  return ok_status();
}

Outcome<std::string> judge_final_reply(std::string_view received) {
  const std::string reply = reply_text(received);
  if (reply != "SUCCESS") return fail("板子最终保存失败：" + reply, FailureKind::device_refused);
  return std::string(kSuccessText);
}

bool progress_due(std::chrono::steady_clock::duration since_last, std::uint64_t sent,
                  std::uint64_t size) {
  const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_last);
  return whole_ms > kProgressInterval || sent == size;
}

ProgressPayload sending_progress(std::string_view file_name, std::uint64_t sent,
                                 std::uint64_t size) {
  return ProgressPayload{sent, size, "正在发送 " + std::string(file_name) + "..."};
}

ProgressPayload draining_progress(std::uint64_t size) {
  return ProgressPayload{size, size, std::string(kDrainingMessage)};
}

std::size_t next_read_size(std::uint64_t sent, std::uint64_t size) {
  if (sent >= size) return 0;
  const std::uint64_t left = size - sent;
  return left < kChunkSize ? static_cast<std::size_t>(left) : kChunkSize;
}

}  // namespace velmora::transfer
