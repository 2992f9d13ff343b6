// SPDX-License-Identifier: MIT
#pragma once
// The record's values as JSON: how each kind is read, how it goes out on the wire, and the
// record's fields as field decoders.

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/json.hpp"
#include "protocol/settings.hpp"

namespace velmora::protocol {

// The reader for a field of this type: integers in the signed 32-bit range only, any number for
// a real (rounded to single precision for a float), true or false for a flag.
template <class M>
constexpr auto json_reader() {
  if constexpr (std::is_same_v<M, std::int32_t>)
    return &json::as_i32;
  else if constexpr (std::is_same_v<M, float>)
    return &json::as_f32;
  else if constexpr (std::is_same_v<M, double>)
    return &json::as_f64;
  else
    return &json::as_bool;
}

// A single-precision value goes out widened to double and written in the shortest form for the
// double: 2.2f as 2.200000047683716, which devices read back as exactly the value held.
inline json::Value wire_value(std::int32_t value) {
  return value;
}
inline json::Value wire_value(float value) {
  return static_cast<double>(value);
}
inline json::Value wire_value(double value) {
  return value;
}
inline json::Value wire_value(bool value) {
  return value;
}

// The field decoder of one member under `name`, reading into the field's member.
template <class Real>
json::FieldSpec<DeviceSettings<Real>> field_spec(const RecordField<Real>& field,
                                                 std::string_view name) {
  return std::visit(
      [name](auto member) {
        using M = std::remove_reference_t<decltype(std::declval<DeviceSettings<Real>&>().*member)>;
        return json::field(name, member, json_reader<M>());
      },
      field.member);
}

// Every field of the record under its record name, in record order: an object of the sixteen
// names or an array of the sixteen values.
template <class Real>
std::array<json::FieldSpec<DeviceSettings<Real>>, record_field_count> record_specs() {
  std::array<json::FieldSpec<DeviceSettings<Real>>, record_field_count> specs;
  for (std::size_t i = 0; i < record_field_count; ++i)
    specs[i] = field_spec(record_fields<Real>[i], record_fields<Real>[i].name);
  return specs;
}

// The "SET_CONFIG" message of a record: "cmd" and one member per field that has one. A generic
// object: the writer orders the members by name.
template <class Real>
json::Object set_config_object(const DeviceSettings<Real>& record) {
  json::Object message{{"cmd", "SET_CONFIG"}};
  for (const auto& field : record_fields<Real>) {
    if (field.message_member.empty()) continue;
    message.emplace(
        std::string(field.message_member),
        std::visit([&](auto member) { return wire_value(record.*member); }, field.member));
  }
  return message;
}

}  // namespace velmora::protocol
