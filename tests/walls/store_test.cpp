#include "walls/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "support/scratch_dir.hpp"

namespace velmora::walls {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

std::string contents(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WallStore, SeveralProcessesWritingAtOnceLoseNothing) {
  ScratchDir dir;
  const Store store(dir.path());
  constexpr int kWriters = 6;
  constexpr int kEach = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < kEach; ++i) {
        auto written = store.update([&](Record& record) {
          const std::string name = std::to_string(w) + "-" + std::to_string(i);
          note_stored(record, "10.0.0." + std::to_string(w + 1),
                      {name, 1, "t", "cli", "", "", 0, 0});
        });
        if (!written) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto record = store.read();
  ASSERT_TRUE(record.ok()) << record.error();
  std::set<std::string> names;
  for (const Device& device : record->devices)
    for (const StoredFile& file : device.stored) names.insert(file.name);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kWriters * kEach));
  EXPECT_FALSE(fs::exists(store.file().string() + ".tmp"));
}

// Whatever is put in the record's place is refused at once: a FIFO nobody writes, a directory,
// a file far larger than any record (sparse, so the test itself stays small).
TEST(WallStore, WhatIsNoRecordFileIsRefusedWithoutWaitingOrReadingIt) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* reason;
  } cases[] = {
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "not a regular file"},
      {"directory", [](const auto& p) { std::filesystem::create_directory(p); }, "Is a directory"},
      {"huge",
       [](const auto& p) {
         std::ofstream(p).close();
         std::filesystem::resize_file(p, 65 * 1024 * 1024);
       },
       "File too large"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const Store store(dir.path());
    c.make(store.file());
    auto read = store.read();
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.kind(), FailureKind::io) << c.name;
    EXPECT_NE(read.error().find(store.file().string()), std::string::npos) << read.error();
    EXPECT_NE(read.error().find(c.reason), std::string::npos) << read.error();
    auto written = store.update([](Record& record) { note_cue(record, "STOP", "", {}); });
    EXPECT_FALSE(written.ok()) << c.name << ": never written over";
  }
}

TEST(WallStore, AnUnreadableRecordIsRefusedAndKept) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"{\"version\":1,\"devices\":[", "EOF"},
      {R"({"version":9,"devices":[],"cues":[]})", "newer format 9"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const Store store(dir.path());
    dir.write("walls.json", c.text);
    auto read = store.read();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.kind(), FailureKind::io);
    EXPECT_NE(read.error().find(store.file().string()), std::string::npos) << read.error();
    EXPECT_NE(read.error().find(c.reason), std::string::npos) << read.error();

    auto written = store.update([](Record& record) { note_cue(record, "STOP", "", {}); });
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(contents(store.file()), c.text);

    auto reset = store.reset();
    ASSERT_TRUE(reset.ok()) << reset.error();
    ASSERT_TRUE(reset->has_value());
    EXPECT_EQ(contents(**reset), c.text);
    EXPECT_EQ(reset->value().parent_path(), dir.path());
    auto fresh = store.read();
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_EQ(*fresh, Record{});
  }
}

TEST(WallStore, NoFileIsAnEmptyRecordAndResetKeepsNothing) {
  ScratchDir dir;
  const Store store(dir / "not-yet");
  auto read = store.read();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read->devices.empty());
  auto reset = store.reset();
  ASSERT_TRUE(reset.ok()) << reset.error();
  EXPECT_FALSE(reset->has_value());
  EXPECT_TRUE(fs::exists(store.file()));
}

}  // namespace
}  // namespace velmora::walls
