// SPDX-License-Identifier: MIT
#pragma once
// A fresh folder under the system's temporary directory for one test, removed with everything
// in it when the test is done (RAII).
//
//   ScratchDir dir;                                // /tmp/velmora-test-XXXXXX
//   ScratchDir clips("velmora-distribute-lab");    // a prefix that tells whose folder it was
//   dir / "name", dir.path(), dir.write("a/b.txt", "text", 0755), dir.mkdir("res")

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace velmora::test_support {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "velmora-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // Without its folder no test can mean anything; stop at once rather than write elsewhere.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror(("cannot create " + pattern).c_str());
      std::abort();
    }
    path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `content` to `relative` (creating its folders) with the given mode.
  std::filesystem::path write(const std::string& relative, const std::string& content,
                              mode_t mode = 0644) const {
    auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << content;
    }
    ::chmod(file.c_str(), mode);
    return file;
  }

  std::filesystem::path mkdir(const std::string& relative) const {
    auto dir = path_ / relative;
    std::filesystem::create_directories(dir);
    return dir;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::test_support
