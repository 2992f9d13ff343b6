// SPDX-License-Identifier: MIT
#pragma once
// Events waiting for the page. The page keeps one request for the next batch outstanding; events
// emitted while that request is being renewed wait here, in order. Before a document subscribes
// nobody listens and events are dropped; a document that subscribes replaces the previous one
// (a reload), whose waiting events are dropped with it. Used on the main loop only.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

class EventQueue {
 public:
  // A page that stops collecting must not make the window grow without bound; the oldest
  // progress events are the least useful, so they go first.
  static constexpr std::size_t kMaxQueued = 4096;

  // The document with this token listens from now on.
  void subscribe(std::string document);
  bool listening(std::string_view document) const { return document_ && *document_ == document; }

  // Keeps one event record (see event_record); false when nobody listens.
  bool push(std::string record);
  bool empty() const { return records_.empty(); }

  // The waiting records as one JSON array text, in emission order; the queue is left empty.
  // Answers held behind them are released by the caller once the batch is on its way.
  std::string take_batch();

  // A command's answer must never reach the page before the events the command emitted before
  // it: with events still waiting here (the page is renewing its request), the answer waits
  // until they are taken; with none, it is given at once.
  void answer_after_queued(std::function<void()> answer);
  // Gives the held answers, in order, once nothing queued is older than them (after a batch was
  // taken, or a new document dropped the queue).
  void release_held();

 private:
  std::optional<std::string> document_;
  std::deque<std::string> records_;
  std::vector<std::function<void()>> held_;
};

}  // namespace velmora::shell
