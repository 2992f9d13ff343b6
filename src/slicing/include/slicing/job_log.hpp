// SPDX-License-Identifier: MIT
#pragma once
// FFmpeg's own output for one job, kept in a file instead of the console's streams: a 2 x 2
// distribution prints some 300 lines of banner and statistics that would bury the console's own
// lines in a pipe or in the service's log. When FFmpeg fails, the last lines of the file go with
// the failure, so the operator still sees why.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/app_paths.hpp"
#include "common/outcome.hpp"
#include "common/unique_fd.hpp"

namespace velmora::slicing {

// <state dir>/jobs: $XDG_STATE_HOME/com.velmora.console/jobs, or ~/.local/state/… without it.
Outcome<std::filesystem::path> jobs_directory(const Environment& env);

class JobLog {
 public:
  // A new file "{job}-{UTC date}-{time}-{pid}-{n}.log" (mode 0600) in `dir`, which is created
  // (private) when missing. The oldest logs beyond the newest 100 are removed.
  static Outcome<JobLog> create(const std::filesystem::path& dir, std::string_view job);

  // For the child's standard output and error; appended to, never read by the child.
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // `message`, then "FFmpeg 输出（{path}）：" and the last `lines` lines of the file, each on its
  // own line; `message` alone when the file is empty or cannot be read.
  std::string with_tail(std::string message, std::size_t lines = 8) const;

 private:
  JobLog(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

// A log for `job` in the process's jobs directory; an error when none can be had (no home, a
// read-only state folder): the caller then leaves FFmpeg's output where it was.
Outcome<JobLog> open_job_log(std::string_view job);

}  // namespace velmora::slicing
