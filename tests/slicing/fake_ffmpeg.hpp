// SPDX-License-Identifier: MIT
#pragma once
// A stand-in "ffmpeg" for tests: a small script that appends its arguments to a log (one per
// line, each run closed by "--end--") and its process id to another, creates its output file
// (the last argument, without a "file:" in front) and ends as told for a chosen run. Runs that
// start at the same time take turns at the logs.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_dir.hpp"

namespace velmora::slicing::test_support {

using velmora::test_support::ScratchDir;

struct FakeBehaviour {
  int fail_run = 0;    // this run (counted from 1) exits with code 3
  int signal_run = 0;  // this run ends itself with SIGTERM
  bool create_output = true;
  bool output_before_failing = false;  // the failing run leaves a part-written file
  int hang_ms = 0;                     // the other runs take this long, ending only then
};

class FakeFfmpeg {
 public:
  FakeFfmpeg(const ScratchDir& scratch, FakeBehaviour behaviour)
      : bin_(scratch.mkdir("fakebin")), log_(scratch / "ffmpeg.log") {
    std::ostringstream script;
    script << "#!/bin/bash\n"
           << "log='" << log_.string() << "'\n"
           << "exec 9>>\"$log.lock\"; flock 9\n"
           << "n=0; [ -f \"$log.count\" ] && read -r n < \"$log.count\"\n"
           << "n=$((n + 1)); echo \"$n\" > \"$log.count\"\n"
           << "{ printf '%s\\n' \"$@\"; echo --end--; } >> \"$log\"\n"
           << "echo $$ >> \"$log.pids\"\n"
           << "flock -u 9; exec 9>&-\n"
           << "out=\"${@: -1}\"; out=\"${out#file:}\"\n"  // FFmpeg's file protocol drops it
           << "[ \"$n\" = " << behaviour.fail_run << " ] && { "
           << (behaviour.output_before_failing ? "echo part > \"$out\"; " : "") << "exit 3; }\n"
           << "[ \"$n\" = " << behaviour.signal_run << " ] && kill -TERM $$\n"
           << (behaviour.create_output ? ": > \"$out\"\n" : "");
    // exec, so that the run's own process is the one a stop ends.
    if (behaviour.hang_ms > 0) script << "exec sleep " << behaviour.hang_ms / 1000.0 << "\n";
    script << "exit 0\n";
    scratch.write("fakebin/ffmpeg", script.str(), 0755);
  }

  const std::filesystem::path& bin_dir() const { return bin_; }

  // The process ids of every run so far, in the order they started.
  std::vector<int> pids() const {
    std::vector<int> all;
    std::ifstream in(log_.string() + ".pids");
    for (int pid = 0; in >> pid;) all.push_back(pid);
    return all;
  }

  // The argument lists of every run so far.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> all;
    std::ifstream in(log_);
    std::vector<std::string> current;
    for (std::string line; std::getline(in, line);) {
      if (line == "--end--") {
        all.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return all;
  }

 private:
  std::filesystem::path bin_;
  std::filesystem::path log_;
};

}  // namespace velmora::slicing::test_support
