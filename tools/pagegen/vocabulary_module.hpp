// SPDX-License-Identifier: MIT
#pragma once
// The rest of the backend's vocabulary the page speaks, written from its one declaration: the
// failure kinds (common/outcome.hpp), the text of a cancelled request (commands/events.hpp), and
// the device fields a scan reports and a snapshot keeps with their labels (protocol/
// device_fields.hpp). The page compares and labels by these, and spells none of its own.

#include <string>
#include <string_view>

namespace velmora::pagegen {

// The constant the page imports for a failure kind: "not_found" is KIND_NOT_FOUND.
std::string kind_constant_for(std::string_view kind);

// The ES module assets/vocabulary.js: one constant per failure kind, and CANCELLED_TEXT.
std::string vocabulary_module();

// The ES module assets/device-fields.js: DEVICE_FIELDS, each field as {scan, snapshot, label,
// unit, kind, position, input} (input: the id of its setting's page input, or null) in the
// protocol's
// order, and POSITION_LABEL, the label of row and column shown together. The fields stand in it
// as one JSON array after `kFieldsIntro`, so a test can read them back.
std::string device_fields_module();
inline constexpr std::string_view kFieldsIntro = "const fields = ";

}  // namespace velmora::pagegen
