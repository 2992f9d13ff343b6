// SPDX-License-Identifier: MIT
#pragma once
// FFmpeg's own output kept away from a terminal that shows progress.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velmora::cli {

// FFmpeg writes its own output (a banner, a line per second) to the standard error it inherits,
// which would bury a progress bar: while one is shown, standard error goes to a log file instead.
class StderrToFile {
 public:
  StderrToFile() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmoractl-ffmpeg-XXXXXX").string();
    const int file = ::mkstemp(pattern.data());
    if (file < 0) return;
    // Close-on-exec: FFmpeg must not hold the terminal through a copy of it.
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved_ < 0 || ::dup2(file, STDERR_FILENO) < 0) {
      ::close(file);
      if (saved_ >= 0) ::close(saved_);
      saved_ = -1;
      ::unlink(pattern.c_str());
      return;
    }
    ::close(file);
    path_ = pattern;
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  ~StderrToFile() { restore(false); }

  // The standard error the process had, for the lines meant for the person watching; -1 when the
  // log could not be made (standard error is then unchanged).
  int terminal_fd() const { return saved_; }

  // Puts standard error back; the log stays only when asked to (after a failed cut).
  std::string restore(bool keep) {
    if (saved_ < 0) return {};
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    if (!keep) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
      return {};
    }
    return path_;
  }

 private:
  int saved_ = -1;
  std::string path_;
};

}  // namespace velmora::cli
