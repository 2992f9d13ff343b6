// SPDX-License-Identifier: MIT
#pragma once
// A device's fields as velmoractl shows them, read from the device_fields command (the protocol's
// table): the watch view's columns and changes and the snapshot table follow it, so a field the
// table gains shows up in both without a change here.

#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "json_view.hpp"

namespace velmora::cli {

struct ShownField {
  std::string member;     // in the records shown (a scan's or a snapshot entry's)
  std::string name;       // "blend"
  std::string unit;       // "%"
  std::string kind;       // "integer", "real" or "boolean"
  bool position = false;  // the row or the column, shown together as the position
};

// Which records the fields are read from.
enum class FieldsOf { scan, snapshot };

// The fields device_fields' answer gives for records of `of`, in its order.
inline std::vector<ShownField> shown_fields(const json::Value& answer, FieldsOf of) {
  std::vector<ShownField> fields;
  for (const auto& item : items_at(answer)) {
    std::string member = text_at(item, of == FieldsOf::scan ? "scan" : "snapshot");
    if (member.empty()) continue;
    fields.push_back({std::move(member), text_at(item, "name"), text_at(item, "unit"),
                      text_at(item, "kind"), flag_at(item, "position")});
  }
  return fields;
}

inline std::string position_text(std::int32_t row, std::int32_t col) {
  return "(" + std::to_string(row) + "," + std::to_string(col) + ")";
}

// How a view writes flags and reals.
struct ValueStyle {
  std::string yes = "yes";
  std::string no = "no";
  std::string (*real)(double) = json::format_f64;
};

inline std::string value_text(const json::Value& record, const ShownField& field,
                              const ValueStyle& style) {
  if (field.kind == "boolean") return flag_at(record, field.member) ? style.yes : style.no;
  if (field.kind == "real") return style.real(number_at(record, field.member)) + field.unit;
  return std::to_string(integer_at(record, field.member)) + field.unit;
}

// The record's place, "(row,col)", from the two position fields.
inline std::string position_of(const json::Value& record, const std::vector<ShownField>& fields) {
  std::vector<std::int32_t> place;
  for (const auto& field : fields)
    if (field.position) place.push_back(i32_at(record, field.member));
  return place.size() == 2 ? position_text(place[0], place[1]) : std::string();
}

// One column per field, the row and column as one "position" column where the first of them
// stands: the name of each column.
inline std::vector<std::string> field_names(const std::vector<ShownField>& fields) {
  std::vector<std::string> names;
  bool position_told = false;
  for (const auto& field : fields) {
    if (!field.position)
      names.push_back(field.name);
    else if (!std::exchange(position_told, true))
      names.push_back("position");
  }
  return names;
}

// A record's text in those columns.
inline std::vector<std::string> field_cells(const json::Value& record,
                                            const std::vector<ShownField>& fields,
                                            const ValueStyle& style) {
  std::vector<std::string> cells;
  bool position_told = false;
  for (const auto& field : fields) {
    if (!field.position)
      cells.push_back(value_text(record, field, style));
    else if (!std::exchange(position_told, true))
      cells.push_back(position_of(record, fields));
  }
  return cells;
}

// A column heading: "BLEND", "RED ZONE".
inline std::string heading(std::string name) {
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

}  // namespace velmora::cli
