// SPDX-License-Identifier: MIT
#pragma once
// A stand-in "ffmpeg" for tests: a small script that appends its arguments to a log (one per
// line, each run closed by "--end--"), creates its output file (the last argument, without a
// "file:" in front) and ends as told for a chosen run.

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
};

class FakeFfmpeg {
 public:
  FakeFfmpeg(const ScratchDir& scratch, FakeBehaviour behaviour)
      : bin_(scratch.mkdir("fakebin")), log_(scratch / "ffmpeg.log") {
    std::ostringstream script;
    script << "#!/bin/bash\n"
           << "log='" << log_.string() << "'\n"
           << "n=0; [ -f \"$log.count\" ] && read -r n < \"$log.count\"\n"
           << "n=$((n + 1)); echo \"$n\" > \"$log.count\"\n"
           << "{ printf '%s\\n' \"$@\"; echo --end--; } >> \"$log\"\n"
           << "[ \"$n\" = " << behaviour.fail_run << " ] && exit 3\n"
           << "[ \"$n\" = " << behaviour.signal_run << " ] && kill -TERM $$\n"
           << "out=\"${@: -1}\"; out=\"${out#file:}\"\n"  // FFmpeg's file protocol drops it
           << (behaviour.create_output ? ": > \"$out\"\n" : "") << "exit 0\n";
    scratch.write("fakebin/ffmpeg", script.str(), 0755);
  }

  const std::filesystem::path& bin_dir() const { return bin_; }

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
