// SPDX-License-Identifier: MIT
#pragma once
// Which FFmpeg program a slicing job starts. The places are examined afresh on every call, in a
// fixed order: the PATH directories, the resource directory under two names, and the directory
// of the console's own executable. Failing that, the message lists every place examined.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/app_paths.hpp"
#include "common/outcome.hpp"

namespace velmora::slicing {

// The program to start. Found through PATH it is the bare name "ffmpeg", and the system's own
// PATH search picks the executable each time a child starts; otherwise it is a full path that is
// started as it is.
struct FfmpegProgram {
  std::string program;
  bool search_path = false;

  bool operator==(const FfmpegProgram&) const = default;
};

// How the lookup looks at the file system; tests record or script the answers.
class FileProbe {
 public:
  virtual ~FileProbe() = default;
  // A regular file (symbolic links followed) that this process may execute (access X_OK).
  virtual bool is_executable_file(const std::filesystem::path& path) const = 0;
  // The path's status can be read, symbolic links followed; kind and permissions do not matter.
  virtual bool exists(const std::filesystem::path& path) const = 0;
};

// stat(2) and access(2) on the real file system.
class SystemFileProbe final : public FileProbe {
 public:
  bool is_executable_file(const std::filesystem::path& path) const override;
  bool exists(const std::filesystem::path& path) const override;
};

// Everything the lookup reads besides the file system. A place that could not be determined is
// absent and is skipped without a line in the message.
struct LookupPlaces {
  Environment environment;  // PATH, and HOME or the user database for "~"
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> executable;
};

// The candidates of the PATH search, in order: each entry joined with "ffmpeg", an empty entry
// giving the relative "ffmpeg", a first component "~" replaced by the home directory (or dropped
// when there is none). An unset PATH gives none.
std::vector<std::filesystem::path> path_candidates(const Environment& environment);

// The places of this process for the FFmpeg lookup: its environment, its own executable when it
// can be determined, and the resource directory when the front end knows it.
LookupPlaces process_lookup_places(std::optional<std::filesystem::path> resource_dir);

// The program to start, or the operator's message naming every place examined in vain.
Outcome<FfmpegProgram> find_ffmpeg(const LookupPlaces& places, const FileProbe& probe);

}  // namespace velmora::slicing
