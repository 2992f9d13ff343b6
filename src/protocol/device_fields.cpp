#include "protocol/device_fields.hpp"

namespace velmora::protocol {

namespace {

json::Value text_or_null(std::string_view text) {
  return text.empty() ? json::Value(nullptr) : json::Value(text);
}

}  // namespace

json::Value device_fields_json() {
  json::Array fields;
  for (const DeviceField& field : device_fields) {
    const Setting* setting = field.record_field ? setting_for_field(*field.record_field) : nullptr;
    fields.push_back(json::Record{
        {"scan", text_or_null(field.scan_member)},
        {"snapshot", text_or_null(field.snapshot_member)},
        {"label", text_or_null(field.label)},
        {"name", field.name},
        {"unit", field.unit},
        {"kind", value_kind_name(field.kind())},
        {"position", is_position(field)},
        {"setting", setting != nullptr ? json::Value(setting->command) : json::Value(nullptr)},
    });
  }
  return fields;
}

const DeviceField* scanned_field(std::string_view member) {
  for (const DeviceField& field : device_fields)
    if (!field.scan_member.empty() && field.scan_member == member) return &field;
  return nullptr;
}

const DeviceField* snapshot_field(std::string_view member) {
  for (const DeviceField& field : device_fields)
    if (!field.snapshot_member.empty() && field.snapshot_member == member) return &field;
  return nullptr;
}

}  // namespace velmora::protocol
