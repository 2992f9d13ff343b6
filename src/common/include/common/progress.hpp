// SPDX-License-Identifier: MIT
#pragma once
// The payload of "slice-progress" and "upload-progress": {"current":…,"message":…,"total":…}.

#include <cstdint>
#include <string>

#include "json.hpp"

namespace velmora {

struct ProgressPayload {
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string message;

  // Built as a generic object, so the members come out sorted by name.
  json::Value to_json() const {
    return json::Object{{"current", current}, {"message", message}, {"total", total}};
  }
};

}  // namespace velmora
