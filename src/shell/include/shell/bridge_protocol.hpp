// SPDX-License-Identifier: MIT
#pragma once
// What travels between the page-side script (bridge.js) and the window, as plain values.
//
// A request is the JSON text of an array of strings whose first element names the kind:
//   ["invoke", command, argumentsJson]   a backend command
//   ["subscribe", document]              the page starts listening to events
//   ["events", document]                 the page waits for the next batch of events
//   ["open", optionsJson]                the native open-file dialog
//   ["confirm", message]                 the native confirmation dialog
// `document` is a token the script draws once per loaded document, so that a request left over
// from a replaced document is told apart from the current one's.
// Every answer is the JSON text {"ok":value} or {"err":text}; the script resolves or rejects
// its promise with the value or the text itself.
//
// The request travels as JSON text, not as an array of script strings, because the web view
// turns a script string into UTF-8 by stopping at U+0000 and at an unpaired surrogate: a
// confirmation could then show less than the command it guards would carry. JSON text escapes
// both, so every part arrives whole or the request is refused.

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

// Fails with "malformed bridge request" when the parts do not form one of the kinds above, or
// when a part holds U+0000 (which no part has a use for, and which C strings would cut).
Outcome<BridgeRequest> parse_request(std::vector<std::string> parts);

// The same from the request's JSON text. Text that is not a JSON array of one to three strings
// is malformed, and so is a string holding an unpaired surrogate (the JSON reader refuses it).
Outcome<BridgeRequest> parse_request_text(std::string_view request_json);

std::string success_answer(const json::Value& value);
// A success whose value is already JSON text (an event batch).
std::string success_answer_json(std::string_view value_json);
// {"err":text}: a failure of the bridge itself, before any command ran.
std::string failure_answer(std::string_view message);
// {"err":text,"kind":name}: a command's failure, whose kind the page reads instead of its text
// (window.velmora.kindOf).
std::string failure_answer(const Failure& failure);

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

// A path from the file chooser as the page receives it. The page speaks UTF-8 only; a path in
// any other encoding cannot be carried to it (nor typed back by the operator), so it fails
// with a message naming the problem and the path as far as it can be shown.
Outcome<std::string> chosen_path_text(std::string_view path);

// Reads the page's options object; missing members take their defaults.
Outcome<OpenOptions> parse_open_options(std::string_view options_json);

// The glob a dialog filter matches an extension with: "*" for every file, otherwise a pattern
// that ignores letter case ("mp4" -> "*.[mM][pP]4"), since cameras write "CLIP.MP4".
std::string extension_pattern(std::string_view extension);

}  // namespace velmora::shell
