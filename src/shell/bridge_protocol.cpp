#include "shell/bridge_protocol.hpp"

#include <utility>

#include "common/utf8.hpp"

namespace velmora::shell {

namespace {

Failure malformed() {
  return fail("malformed bridge request", FailureKind::invalid_argument);
}

Failure bad_options(const std::string& reason) {
  return fail("invalid dialog options: " + reason, FailureKind::invalid_argument);
}

}  // namespace

Outcome<BridgeRequest> parse_request(std::vector<std::string> parts) {
  if (parts.empty()) return malformed();
  for (const std::string& part : parts)
    if (part.find('\0') != std::string::npos) return malformed();
  const std::string& kind = parts.front();
  if (kind == "invoke" && parts.size() == 3)
    return BridgeRequest{InvokeRequest{std::move(parts[1]), std::move(parts[2])}};
  if (kind == "subscribe" && parts.size() == 2)
    return BridgeRequest{SubscribeRequest{std::move(parts[1])}};
  if (kind == "events" && parts.size() == 2)
    return BridgeRequest{EventsRequest{std::move(parts[1])}};
  if (kind == "open" && parts.size() == 2) return BridgeRequest{OpenRequest{std::move(parts[1])}};
  if (kind == "confirm" && parts.size() == 2)
    return BridgeRequest{ConfirmRequest{std::move(parts[1])}};
  return malformed();
}

Outcome<BridgeRequest> parse_request_text(std::string_view request_json) {
  auto root = json::parse(request_json);
  if (!root || root->kind != json::Node::Kind::array || root->items.empty() ||
      root->items.size() > 3)
    return malformed();
  auto parts = json::decode_array(*root, json::as_string);
  if (!parts) return malformed();
  return parse_request(*std::move(parts));
}

Outcome<std::string> chosen_path_text(std::string_view path) {
  if (is_valid_utf8(path)) return std::string(path);
  return fail("所选文件的路径不是有效的 UTF-8 文本：" + lossy_utf8(path) +
              "。请把文件（或其所在文件夹）改成有效的 UTF-8 名称后重试。");
}

std::string success_answer(const json::Value& value) {
  return "{\"ok\":" + json::write_compact(value) + "}";
}

std::string success_answer_json(std::string_view value_json) {
  return "{\"ok\":" + std::string(value_json) + "}";
}

std::string failure_answer(std::string_view message) {
  return "{\"err\":" + json::quote(message) + "}";
}

std::string failure_answer(const Failure& failure) {
  return "{\"err\":" + json::quote(failure.message) +
         ",\"kind\":" + json::quote(kind_name(failure.kind)) + "}";
}

std::string event_record(std::string_view event, const json::Value& payload) {
  return "{\"event\":" + json::quote(event) + ",\"payload\":" + json::write_compact(payload) + "}";
}

Outcome<OpenOptions> parse_open_options(std::string_view options_json) {
  auto parsed = json::parse(options_json);
  if (!parsed) return bad_options(json::describe_at(parsed.failure(), options_json));
  const json::Node& root = *parsed;
  OpenOptions options;
  if (root.kind == json::Node::Kind::null) return options;
  if (root.kind != json::Node::Kind::object)
    return bad_options(json::invalid_type(root, "a map").message);

  if (const json::Node* multiple = root.find("multiple");
      multiple != nullptr && multiple->kind != json::Node::Kind::null) {
    auto value = json::as_bool(*multiple);
    if (!value) return bad_options("multiple: " + value.error());
    options.multiple = *value;
  }
  if (const json::Node* start_in = root.find("startIn");
      start_in != nullptr && start_in->kind != json::Node::Kind::null) {
    auto value = json::as_string(*start_in);
    if (!value) return bad_options("startIn: " + value.error());
    if (*value != "snapshots") return bad_options("startIn: unknown folder `" + *value + "`");
    options.start_in = StartFolder::snapshots;
  }
  const json::Node* filters = root.find("filters");
  if (filters == nullptr || filters->kind == json::Node::Kind::null) return options;
  if (filters->kind != json::Node::Kind::array)
    return bad_options("filters: " + json::invalid_type(*filters, "a sequence").message);
  for (const json::Node& item : filters->items) {
    if (item.kind != json::Node::Kind::object)
      return bad_options("filters: " + json::invalid_type(item, "a map").message);
    FileFilter filter;
    if (const json::Node* name = item.find("name"); name != nullptr) {
      auto value = json::as_string(*name);
      if (!value) return bad_options("name: " + value.error());
      filter.name = *std::move(value);
    }
    const json::Node* extensions = item.find("extensions");
    if (extensions == nullptr) return bad_options("missing field `extensions`");
    auto list = json::decode_array(*extensions, json::as_string);
    if (!list) return bad_options("extensions: " + list.error());
    filter.extensions = *std::move(list);
    options.filters.push_back(std::move(filter));
  }
  return options;
}

std::string extension_pattern(std::string_view extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    if (lower != upper) {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // A glob character in an extension is meant literally.
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

}  // namespace velmora::shell
