// SPDX-License-Identifier: MIT
#pragma once
// Reading the commands' answers and events: members of a JSON object by name, with a neutral
// value when one is missing or of another kind (the views draw what is there).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace velmora::cli {

using json::member;

inline std::string text_at(const json::Value& object, std::string_view name) {
  const auto* value = member(object, name);
  const auto* text = value == nullptr ? nullptr : value->get_if<std::string>();
  return text == nullptr ? std::string{} : *text;
}

inline double number_at(const json::Value& object, std::string_view name) {
  const auto* value = member(object, name);
  if (value == nullptr) return 0;
  if (const auto* i = value->get_if<std::int64_t>()) return static_cast<double>(*i);
  if (const auto* u = value->get_if<std::uint64_t>()) return static_cast<double>(*u);
  if (const auto* d = value->get_if<double>()) return *d;
  if (const auto* f = value->get_if<json::F32>()) return f->value;
  return 0;
}

inline std::int64_t integer_at(const json::Value& object, std::string_view name) {
  const auto* value = member(object, name);
  if (value == nullptr) return 0;
  if (const auto* i = value->get_if<std::int64_t>()) return *i;
  if (const auto* u = value->get_if<std::uint64_t>()) return static_cast<std::int64_t>(*u);
  return 0;
}

inline std::int32_t i32_at(const json::Value& object, std::string_view name) {
  return static_cast<std::int32_t>(integer_at(object, name));
}

inline std::uint64_t u64_at(const json::Value& object, std::string_view name) {
  const auto value = integer_at(object, name);
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

inline bool flag_at(const json::Value& object, std::string_view name) {
  const auto* value = member(object, name);
  const auto* flag = value == nullptr ? nullptr : value->get_if<bool>();
  return flag != nullptr && *flag;
}

// The items of an array member (or of the value itself when `name` is empty).
inline const json::Array& items_at(const json::Value& object, std::string_view name = {}) {
  static const json::Array none;
  const auto* value = name.empty() ? &object : member(object, name);
  const auto* array = value == nullptr ? nullptr : value->get_if<json::Array>();
  return array == nullptr ? none : *array;
}

// A member as JSON writes it ("0.5", "true"), "" when missing.
inline std::string written_at(const json::Value& object, std::string_view name) {
  const auto* value = member(object, name);
  return value == nullptr ? std::string{} : json::write_compact(*value);
}

}  // namespace velmora::cli
