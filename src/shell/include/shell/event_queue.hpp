// SPDX-License-Identifier: MIT
#pragma once
// Events waiting for the page. The page keeps one request for the next batch outstanding; events
// emitted while that request is being renewed wait here, in order. Before a document subscribes
// nobody listens and events are dropped; a document that subscribes replaces the previous one
// (a reload), whose waiting events are dropped with it. Used on the main loop only.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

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
  std::string take_batch();

 private:
  std::optional<std::string> document_;
  std::deque<std::string> records_;
};

}  // namespace velmora::shell
