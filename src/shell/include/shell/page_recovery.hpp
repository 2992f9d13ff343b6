// SPDX-License-Identifier: MIT
#pragma once
// When the page's web process dies (a crash, or the memory limit), WebKit leaves the window blank
// and the operator with no way back but restarting the console. The window loads the page again
// instead, unless it keeps dying: a page that crashes on load would otherwise be reloaded in a
// tight loop. Pure, so the rule is tested without a display.

#include <chrono>
#include <cstddef>
#include <deque>

namespace velmora::shell {

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `reloads` within any `period`.
  explicit PageRecovery(std::size_t reloads = 3, Clock::duration period = std::chrono::minutes(1))
      : limit_(reloads), period_(period) {}

  // Called when the web process has ended at `now`: true when the page should be loaded again
  // (and counts that reload), false when it has been reloaded too often lately.
  bool reload_after_termination(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= period_) recent_.pop_front();
    if (recent_.size() >= limit_) return false;
    recent_.push_back(now);
    return true;
  }

 private:
  std::size_t limit_;
  Clock::duration period_;
  std::deque<Clock::time_point> recent_;
};

}  // namespace velmora::shell
