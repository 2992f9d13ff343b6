#include "transfer/upload_rules.hpp"

namespace velmora::transfer {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence starting at `pos`, or 0 when it is invalid; `consumed` is
// how many bytes form the maximal invalid prefix in that case (at least one).
std::size_t utf8_sequence(std::string_view bytes, std::size_t pos, std::size_t& consumed) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(pos);
  consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong forms
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong forms
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (pos + k >= bytes.size()) return 0;
    const unsigned char next = byte(pos + k);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (next < lo || next > hi) return 0;
    consumed = k + 1;
  }
  return length;
}

// Decodes the code point of a valid sequence.
char32_t code_point(std::string_view bytes, std::size_t pos, std::size_t length) {
  const auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]));
  };
  if (length == 1) return byte(pos);
  char32_t value = byte(pos) & (length == 2 ? 0x1FU : length == 3 ? 0x0FU : 0x07U);
  for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (byte(pos + k) & 0x3FU);
  return value;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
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
  if (!found || last == "..") return fail("无效的文件路径");
  if (!is_valid_utf8(last)) return fail("文件名编码错误");
  return std::string(last);
}

std::string name_line(std::string_view file_name) {
  return std::string(file_name) + "\n";
}

std::string size_line(std::uint64_t size) {
  return std::to_string(size) + "\n";
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t length = utf8_sequence(bytes, pos, consumed);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t length = utf8_sequence(bytes, pos, consumed);
    if (length == 0) {
      out += kReplacement;
      pos += consumed;
    } else {
      out.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Walk the code points once, remembering where the first and last non-space ones lie.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t consumed = 0;
    std::size_t length = utf8_sequence(text, pos, consumed);
    // Text that is not UTF-8 is kept as it is: an invalid byte is never white space.
    const bool space = length != 0 && is_unicode_space(code_point(text, pos, length));
    if (length == 0) length = consumed;
    if (!space) {
      if (begin == text.size()) begin = pos;
      end = pos + length;
    }
    pos += length;
  }
  if (begin == text.size()) return {};
  return text.substr(begin, end - begin);
}

std::string reply_text(std::string_view received) {
  return std::string(trim_unicode_space(decode_utf8_lossy(received)));
}

Status judge_ready_reply(std::string_view received) {
  const std::string reply = reply_text(received);
  if (reply != "READY") return fail("板子拒绝接收，原因：" + reply);
  return ok_status();
}

Outcome<std::string> judge_final_reply(std::string_view received) {
  const std::string reply = reply_text(received);
  if (reply != "SUCCESS") return fail("板子最终保存失败：" + reply);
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
