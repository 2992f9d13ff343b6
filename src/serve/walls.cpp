#include "serve/walls.hpp"

namespace velmora::serve {

namespace {

std::string text_member(const json::Value& object, std::string_view name) {
  const json::Value* value = json::member(object, name);
  const auto* text = value == nullptr ? nullptr : value->get_if<std::string>();
  return text == nullptr ? std::string() : *text;
}

std::int64_t integer_member(const json::Value& object, std::string_view name) {
  const json::Value* value = json::member(object, name);
  if (value == nullptr) return 0;
  if (const auto* i = value->get_if<std::int64_t>()) return *i;
  if (const auto* u = value->get_if<std::uint64_t>()) return static_cast<std::int64_t>(*u);
  return 0;
}

}  // namespace

json::Value wall_status_arguments(std::int64_t group, const std::optional<json::Value>& scan) {
  json::Record arguments{{"group", group}};
  if (scan) arguments.push_back({"devices", *scan});
  return arguments;
}

WallReadiness readiness_of(const json::Value& status) {
  const json::Value* ready = json::member(status, "ready");
  const auto* flag = ready == nullptr ? nullptr : ready->get_if<bool>();
  return WallReadiness{integer_member(status, "group"), flag != nullptr && *flag,
                       text_member(status, "summary")};
}

json::Value walls_list(const std::vector<json::Value>& statuses) {
  json::Array walls;
  for (const json::Value& status : statuses) {
    const WallReadiness readiness = readiness_of(status);
    const json::Value* problems = json::member(status, "problems");
    walls.emplace_back(
        json::Record{{"group", readiness.group},
                     {"ready", readiness.ready},
                     {"summary", readiness.summary},
                     {"problems", problems != nullptr && problems->get_if<json::Array>()
                                      ? *problems
                                      : json::Value(json::Array{})}});
  }
  return walls;
}

std::vector<WallReadiness> ReadinessTally::record(const std::vector<WallReadiness>& survey) {
  std::vector<WallReadiness> told;
  std::map<std::int64_t, bool> now;
  for (const WallReadiness& wall : survey) {
    now[wall.group] = wall.ready;
    const auto known = ready_.find(wall.group);
    if (!surveyed_ || known == ready_.end() || known->second != wall.ready) told.push_back(wall);
  }
  ready_ = std::move(now);
  surveyed_ = true;
  return told;
}

}  // namespace velmora::serve
