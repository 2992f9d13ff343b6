// SPDX-License-Identifier: MIT
#pragma once
// Reading a whole file that the console itself keeps small (a snapshot, the wall record), safe
// whatever has been put in its place.

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/outcome.hpp"

namespace velmora {

// The bytes of the regular file at `path`, of at most `most` bytes. Opened without blocking, so a
// FIFO put there cannot hang the caller; a directory, a device or anything larger is refused
// without being read into memory. A missing file fails with kind not_found, anything else with
// kind io; the text is the system's reason ("No such file or directory (os error 2)", "not a
// regular file", "File too large (os error 27)").
Outcome<std::string> read_small_file(const std::filesystem::path& path, std::size_t most);

}  // namespace velmora
