// SPDX-License-Identifier: MIT
// The page's failure kinds, cancelled text and device fields as the build writes them
// (assets/vocabulary.js and assets/device-fields.js in the build tree): every kind of the closed
// list once, the backend's cancelled text, and the protocol's table of device fields with the
// page input of each field's setting, every such input a setting item of index.html.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "commands/events.hpp"
#include "common/json.hpp"
#include "common/outcome.hpp"
#include "generated_file.hpp"
#include "protocol/device_fields.hpp"
#include "settings_module.hpp"
#include "vocabulary_module.hpp"

namespace velmora::pagegen {
namespace {

TEST(PageVocabulary, EveryFailureKindOnceAndTheCancelledText) {
  const std::string module = generated_asset("vocabulary.js");
  ASSERT_FALSE(module.empty()) << "the build wrote no vocabulary.js";
  std::vector<std::pair<std::string, std::string>> expected;
  std::set<std::string_view> names;
  for (FailureKind kind : failure_kinds) {
    expected.emplace_back(kind_constant_for(kind_name(kind)), std::string(kind_name(kind)));
    EXPECT_TRUE(names.insert(kind_name(kind)).second) << kind_name(kind) << " twice";
  }
  // The list holds every kind: the last of the enumeration closes it.
  EXPECT_EQ(failure_kinds.back(), FailureKind::internal);
  EXPECT_EQ(static_cast<std::size_t>(FailureKind::internal) + 1, failure_kinds.size());
  expected.emplace_back("CANCELLED_TEXT", std::string(events::kCancelledText));
  EXPECT_THAT(constants_of(module), testing::ElementsAreArray(expected));
  EXPECT_EQ(kind_constant_for("device_refused"), "KIND_DEVICE_REFUSED");
}

struct PageField {
  std::optional<std::string> scan, snapshot, label, input;
  std::string unit, kind;
  bool position = false;
  bool operator==(const PageField&) const = default;
};

std::optional<std::string> text_or_none(const json::Node* node) {
  if (node == nullptr || node->kind != json::Node::Kind::string) return std::nullopt;
  return node->string;
}

std::vector<PageField> fields_of(const std::string& module) {
  const auto parsed = json_after(module, kFieldsIntro, ']');
  if (!parsed) return {};
  std::vector<PageField> fields;
  for (const json::Node& node : parsed->items) {
    EXPECT_EQ(node.members.size(), 7u);
    PageField field{text_or_none(node.find("scan")),
                    text_or_none(node.find("snapshot")),
                    text_or_none(node.find("label")),
                    text_or_none(node.find("input")),
                    text_or_none(node.find("unit")).value_or("?"),
                    text_or_none(node.find("kind")).value_or("?")};
    if (const json::Node* position = node.find("position")) field.position = position->boolean;
    fields.push_back(field);
  }
  return fields;
}

std::optional<std::string> named(std::string_view text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

TEST(PageDeviceFields, HoldTheProtocolsFieldsInOrder) {
  const std::string module = generated_asset("device-fields.js");
  ASSERT_FALSE(module.empty()) << "the build wrote no device-fields.js";
  std::vector<PageField> expected;
  for (const protocol::DeviceField& field : protocol::device_fields) {
    const protocol::Setting* setting =
        field.record_field ? protocol::setting_for_field(*field.record_field) : nullptr;
    expected.push_back({named(field.scan_member), named(field.snapshot_member), named(field.label),
                        setting ? std::optional(input_id_for(setting->command)) : std::nullopt,
                        std::string(field.unit),
                        std::string(protocol::value_kind_name(field.kind())),
                        protocol::is_position(field)});
  }
  EXPECT_EQ(fields_of(module), expected);
  EXPECT_THAT(module, testing::HasSubstr("export const POSITION_LABEL = " +
                                         json::quote(protocol::position_label) + ";"));
}

// A field a scan reports is named by its label in a change; one it does not report is named by
// its setting's label in index.html, so it has a setting there.
TEST(PageDeviceFields, EveryFieldHasANameOnThePage) {
  const std::string html = read_file(std::string(VELMORA_SOURCE_DIR) + "/page/index.html");
  ASSERT_FALSE(html.empty());
  for (const PageField& field : fields_of(generated_asset("device-fields.js"))) {
    SCOPED_TRACE(field.scan.value_or(field.snapshot.value_or("?")));
    EXPECT_TRUE(field.scan || field.snapshot) << "a field neither scanned nor kept";
    if (field.scan) {
      EXPECT_TRUE(field.label) << "a scanned field without a label";
    }
    if (field.label) continue;
    ASSERT_TRUE(field.input) << "a field with neither a label nor a setting";
    EXPECT_THAT(html, testing::HasSubstr("<label for=\"" + *field.input + "\">"));
  }
}

}  // namespace
}  // namespace velmora::pagegen
