#include "shell/event_queue.hpp"

#include <utility>

namespace velmora::shell {

void EventQueue::subscribe(std::string document) {
  if (listening(document)) return;
  document_ = std::move(document);
  records_.clear();
}

bool EventQueue::push(std::string record) {
  if (!document_) return false;
  if (records_.size() == kMaxQueued) records_.pop_front();
  records_.push_back(std::move(record));
  return true;
}

std::string EventQueue::take_batch() {
  std::string batch = "[";
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (i != 0) batch += ',';
    batch += records_[i];
  }
  batch += ']';
  records_.clear();
  return batch;
}

void EventQueue::answer_after_queued(std::function<void()> answer) {
  if (records_.empty() && held_.empty()) {
    answer();
    return;
  }
  held_.push_back(std::move(answer));
}

void EventQueue::release_held() {
  if (!records_.empty()) return;
  // An answer given may queue more events or answers; those wait for their own turn.
  auto held = std::move(held_);
  held_.clear();
  for (auto& answer : held) answer();
}

}  // namespace velmora::shell
