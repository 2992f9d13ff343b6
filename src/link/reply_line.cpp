#include "link/reply_line.hpp"

namespace velmora::link {

ReplyLine::State ReplyLine::feed(std::string_view chunk) {
  if (state_ != State::reading) return state_;
  auto newline = chunk.find('\n');
  std::string_view kept = newline == std::string_view::npos ? chunk : chunk.substr(0, newline + 1);
  std::size_t line_length =
      bytes_.size() + kept.size() - (newline == std::string_view::npos ? 0 : 1);
  if (line_length > limit_) {
    // Keep nothing of a line that will be refused anyway.
    bytes_.clear();
    bytes_.shrink_to_fit();
    state_ = State::too_long;
    return state_;
  }
  bytes_.append(kept);
  if (newline != std::string_view::npos) state_ = State::complete;
  return state_;
}

}  // namespace velmora::link
