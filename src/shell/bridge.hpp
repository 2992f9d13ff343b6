// SPDX-License-Identifier: MIT
#pragma once
// The window's end of the page bridge: takes the page's requests from the web view, hands
// commands to the command table and dialogs to GTK, answers each request exactly once on the
// main loop, and carries events from any thread to the page's listeners.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "commands/engine.hpp"
#include "commands/host.hpp"
#include "gobject_ptr.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/event_queue.hpp"

namespace velmora::shell {

// A page request that has not been answered yet. Released (and answered, if need be) on the
// main loop only. Its answer is made in `context`, the bridge's own (see Bridge::answers_).
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context);
  PendingReply(PendingReply&& other) noexcept;
  PendingReply& operator=(PendingReply&& other) noexcept;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply();

  // Answers with the JSON text of an answer (see bridge_protocol.hpp).
  void answer(const std::string& answer_json);

 private:
  void release();
  WebKitScriptMessageReply* reply_ = nullptr;
  JSCContext* context_ = nullptr;
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // The name under which the relay reaches the window (window.webkit.messageHandlers.velmora),
  // and the script world it lives in; the page's own world has no such handler.
  static constexpr const char* kHandlerName = "velmora";
  static constexpr const char* kBridgeWorld = "velmora-bridge";

  // `host` tells the dialogs where the folders the page names (the snapshots) are.
  Bridge(GtkWindow* window, WebKitWebView* view, CommandTable& table, const Host& host);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Registers the message handler and the page-side script on the view's content manager.
  // Fails when the script is missing from the program's resources.
  Status attach();

  // Queues an event for the page from any thread, through the main loop's poster; a bridge that
  // is gone by then drops it.
  static void emit_from_any_thread(Poster& loop, const std::weak_ptr<Bridge>& bridge,
                                   std::string_view event, const json::Value& payload);

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  void handle(JSCValue* message, PendingReply reply);
  void invoke(std::string command, std::string arguments_json, PendingReply reply);
  void deliver(std::string record);
  std::filesystem::path folder_of(StartFolder place) const;

  GtkWindow* window_;
  WebKitWebView* view_;
  CommandTable& table_;
  const Host& host_;
  // The script context every answer is made in, the bridge's own for as long as it lives. The
  // context a page message arrives in is WebKit's, which WebKit lets go of after some seconds
  // without a message; a reply that waits (the page's event request waits for as long as
  // nothing happens) must not keep that one alive and end its VM when it is answered.
  GObjectPtr<JSCContext> answers_;
  EventQueue events_;
  std::optional<PendingReply> events_waiter_;
};

}  // namespace velmora::shell
