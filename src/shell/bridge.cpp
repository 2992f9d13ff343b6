#include "bridge.hpp"

#include <utility>
#include <vector>

#include "dialogs.hpp"
#include "gobject_ptr.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/page_files.hpp"

namespace velmora::shell {

// ---------------------------------------------------------------- PendingReply

PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

PendingReply::PendingReply(PendingReply&& other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)),
      context_(std::exchange(other.context_, nullptr)) {}

PendingReply& PendingReply::operator=(PendingReply&& other) noexcept {
  if (this != &other) {
    release();
    reply_ = std::exchange(other.reply_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

PendingReply::~PendingReply() {
  release();
}

void PendingReply::answer(const std::string& answer_json) {
  if (reply_ == nullptr) return;
  GObjectPtr<JSCValue> value(jsc_value_new_string(context_, answer_json.c_str()));
  webkit_script_message_reply_return_value(reply_, value.get());
  release();
}

void PendingReply::release() {
  // An unanswered reply that is released rejects the page's promise; that only happens to the
  // event request of a document that is gone.
  if (reply_ != nullptr) webkit_script_message_reply_unref(reply_);
  if (context_ != nullptr) g_object_unref(context_);
  reply_ = nullptr;
  context_ = nullptr;
}

namespace {

// The request's JSON text (see bridge_protocol.hpp), taken with its length so that nothing of
// it is lost on the way to UTF-8.
std::optional<std::string> request_text(JSCValue* message) {
  if (message == nullptr || !jsc_value_is_string(message)) return std::nullopt;
  GBytesPtr bytes(jsc_value_to_string_as_bytes(message));
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  std::string text(data != nullptr ? data : "", size);
  // Should the terminator come along, drop it; a request text never ends in U+0000.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

const char* kind_name(const BridgeRequest& request) {
  static constexpr const char* kNames[] = {"invoke", "subscribe", "events", "open", "confirm"};
  return kNames[request.index()];
}

std::optional<std::string> script_resource(std::string_view resource) {
  GBytesPtr script(g_resources_lookup_data(std::string(resource).c_str(),
                                           G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!script) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(script.get(), &size));
  return std::string(data, size);
}

// Top frame only, and only on the console's own page: frames and foreign documents never see
// either half of the bridge. No world name means the page's own world.
void add_top_frame_script(WebKitUserContentManager* manager, const std::string& source,
                          const char* world) {
  const std::string own_pages = std::string(kOrigin) + "/*";
  const char* const allow_list[] = {own_pages.c_str(), nullptr};
  constexpr auto kFrames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  constexpr auto kTime = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script =
      world != nullptr
          ? webkit_user_script_new_for_world(source.c_str(), kFrames, kTime, world, allow_list,
                                             nullptr)
          : webkit_user_script_new(source.c_str(), kFrames, kTime, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// The arguments of a request, or the bridge's error for arguments that are not JSON. An unknown
// name is answered as such whatever the arguments are.
Outcome<Arguments> request_arguments(const CommandTable& table, const std::string& command,
                                     const std::string& arguments_json) {
  if (table.find(command) == nullptr) return Arguments{json::Node{}};
  auto arguments = arguments_from_text(arguments_json);
  if (!arguments)
    return fail("invalid args for command `" + command + "`: " + arguments.error(),
                FailureKind::invalid_argument);
  return arguments;
}

}  // namespace

// ---------------------------------------------------------------- Bridge

Bridge::Bridge(GtkWindow* window, WebKitWebView* view, CommandTable& table, const Host& host)
    : window_(window), view_(view), table_(table), host_(host), answers_(jsc_context_new()) {}

Status Bridge::attach() {
  auto page_side = script_resource(kBridgeScriptResource);
  auto relay = script_resource(kBridgeRelayResource);
  if (!page_side || !relay) return fail("the page bridge script is missing from the program");

  // The handler lives in a script world of its own. The message handler is told nothing about
  // the frame that posts to it, and in the page's world every frame, an about:blank or srcdoc
  // frame the page creates included, would find it under window.webkit. In a named world only
  // scripts injected into that world can reach it, and the one such script (the relay) is
  // injected into the console page's top frame alone. The page's own world gets
  // window.velmora, which talks to the relay through events on its document.
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
  g_signal_connect(manager, "script-message-with-reply-received::velmora", G_CALLBACK(on_message),
                   this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                              kBridgeWorld))
    return fail("the page bridge could not be registered");
  add_top_frame_script(manager, *relay, kBridgeWorld);
  add_top_frame_script(manager, *page_side, nullptr);
  return ok_status();
}

gboolean Bridge::on_message(WebKitUserContentManager* /*manager*/, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self) {
  auto* bridge = static_cast<Bridge*>(self);
  bridge->handle(message, PendingReply(reply, bridge->answers_.get()));
  return TRUE;
}

void Bridge::handle(JSCValue* message, PendingReply reply) {
  // The handler is told nothing about the sender; what the view shows is what it can check.
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr || !is_own_page(uri)) {
    g_warning("refused a bridge request from %s", uri != nullptr ? uri : "(no page)");
    reply.answer(failure_answer("the console bridge serves only the console page"));
    return;
  }
  auto text = request_text(message);
  auto request =
      text ? parse_request_text(*text) : Outcome<BridgeRequest>(fail("malformed bridge request"));
  if (!request) {
    reply.answer(failure_answer(request.error()));
    return;
  }
  g_debug("page request: %s", kind_name(*request));

  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, InvokeRequest>) {
          invoke(std::move(r.command), std::move(r.arguments_json), std::move(reply));
        } else if constexpr (std::is_same_v<R, SubscribeRequest>) {
          if (events_waiter_ && !events_.listening(r.document)) events_waiter_.reset();
          events_.subscribe(std::move(r.document));
          reply.answer(success_answer(nullptr));
          events_.release_held();
        } else if constexpr (std::is_same_v<R, EventsRequest>) {
          if (!events_.listening(r.document)) {
            reply.answer(failure_answer("this page is not subscribed to events"));
          } else if (!events_.empty()) {
            reply.answer(success_answer_json(events_.take_batch()));
            events_.release_held();
          } else {
            // Only one collector per document; an older request gets an empty batch.
            if (events_waiter_) events_waiter_->answer(success_answer_json("[]"));
            events_waiter_.emplace(std::move(reply));
          }
        } else if constexpr (std::is_same_v<R, OpenRequest>) {
          auto options = parse_open_options(r.options_json);
          if (!options) {
            reply.answer(failure_answer(options.error()));
            return;
          }
          auto slot = std::make_shared<PendingReply>(std::move(reply));
          open_file_dialog(
              window_, *options, folder_of(options->start_in), [slot](Outcome<json::Value> chosen) {
                slot->answer(chosen ? success_answer(*chosen) : failure_answer(chosen.error()));
              });
        } else {
          auto slot = std::make_shared<PendingReply>(std::move(reply));
          confirm_dialog(window_, r.message,
                         [slot](bool accepted) { slot->answer(success_answer(accepted)); });
        }
      },
      *request);
}

void Bridge::invoke(std::string command, std::string arguments_json, PendingReply reply) {
  // The engine's window face answers on the main loop: short commands (and the errors of
  // requests that cannot run) one at a time in the order they arrived, background commands from
  // the job pool when they end.
  // The answer goes behind any event still queued for the page, so a job's last events are in
  // before its answer.
  auto slot = std::make_shared<PendingReply>(std::move(reply));
  table_.engine().submit(
      Face::window, command, request_arguments(table_, command, arguments_json),
      [slot, bridge = weak_from_this()](CommandOutcome outcome) {
        auto answer = std::make_shared<std::string>(outcome ? success_answer(outcome.value())
                                                            : failure_answer(outcome.failure()));
        auto give = [slot, answer]() { slot->answer(*answer); };
        if (auto target = bridge.lock())
          target->events_.answer_after_queued(std::move(give));
        else
          give();
      });
}

// The snapshots folder from the host's paths, without a command on the main loop; a folder not
// found leaves the start to GTK.
std::filesystem::path Bridge::folder_of(StartFolder place) const {
  if (place != StartFolder::snapshots) return {};
  auto folder = snapshots_folder(host_);
  return folder ? *folder : std::filesystem::path();
}

void Bridge::emit_from_any_thread(Poster& loop, const std::weak_ptr<Bridge>& bridge,
                                  std::string_view event, const json::Value& payload) {
  // The engine's answers take the same way, so an event and an answer reach the page in the
  // order they were given; the page's queue and its waiting request are touched on the main
  // thread only.
  loop.post([bridge, record = event_record(event, payload)]() mutable {
    if (auto target = bridge.lock()) target->deliver(std::move(record));
  });
}

void Bridge::deliver(std::string record) {
  if (!events_.push(std::move(record))) return;
  if (!events_waiter_) return;
  PendingReply waiter = std::move(*events_waiter_);
  events_waiter_.reset();
  waiter.answer(success_answer_json(events_.take_batch()));
  events_.release_held();
}

}  // namespace velmora::shell
