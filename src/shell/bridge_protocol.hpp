#pragma once
// What travels between the page-side script (bridge.js) and the window, as plain values.
//
// A request is an array of strings whose first element names the kind:
//   ["invoke", command, argumentsJson]   a backend command
//   ["subscribe", document]              the page starts listening to events
//   ["events", document]                 the page waits for the next batch of events
//   ["open", optionsJson]                the native open-file dialog
//   ["confirm", message]                 the native confirmation dialog
// `document` is a token the script draws once per loaded document, so that a request left over
// from a replaced document is told apart from the current one's.
// Every answer is the JSON text {"ok":value} or {"err":text}; the script resolves or rejects
// its promise with the value or the text itself.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/outcome.hpp"

namespace velmora::shell {

struct InvokeRequest {
  std::string command;
  std::string arguments_json;
};
struct SubscribeRequest {
  std::string document;
};
struct EventsRequest {
  std::string document;
};
struct OpenRequest {
  std::string options_json;
};
struct ConfirmRequest {
  std::string message;
};
using BridgeRequest =
    std::variant<InvokeRequest, SubscribeRequest, EventsRequest, OpenRequest, ConfirmRequest>;

// Fails with "malformed bridge request" when the parts do not form one of the kinds above.
Outcome<BridgeRequest> parse_request(std::vector<std::string> parts);

std::string success_answer(const json::Value& value);
// A success whose value is already JSON text (an event batch).
std::string success_answer_json(std::string_view value_json);
std::string failure_answer(std::string_view message);

// One event as the queue keeps it: {"event":name,"payload":payload}.
std::string event_record(std::string_view event, const json::Value& payload);

// One filter of the open-file dialog.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" admits every file
};
// Folders the page may ask the dialog to start in, by name: the page knows no paths of the
// machine, the window resolves them.
enum class StartFolder { unset, snapshots };
struct OpenOptions {
  bool multiple = false;
  std::vector<FileFilter> filters;
  StartFolder start_in = StartFolder::unset;  // "startIn": "snapshots"
};

// Reads the page's options object; missing members take their defaults.
Outcome<OpenOptions> parse_open_options(std::string_view options_json);

// The glob a dialog filter matches an extension with: "*" for every file, otherwise a pattern
// that ignores letter case ("mp4" -> "*.[mM][pP]4"), since cameras write "CLIP.MP4".
std::string extension_pattern(std::string_view extension);

}  // namespace velmora::shell
