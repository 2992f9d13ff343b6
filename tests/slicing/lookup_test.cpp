// SPDX-License-Identifier: MIT
// Where the slicing job finds FFmpeg: the PATH search and its "~" expansion, the resource and
// executable directories, and the failure message.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "slicing/ffmpeg_lookup.hpp"
#include "support/scratch_dir.hpp"

namespace velmora::slicing {
namespace {

namespace fs = std::filesystem;
using velmora::test_support::ScratchDir;

// Answers from a fixed set of paths and remembers what was asked, in order.
class ScriptedProbe final : public FileProbe {
 public:
  std::set<fs::path> executables;
  std::set<fs::path> existing;
  // Mutable because the probe's methods are const and still have to record the question.
  mutable std::vector<std::string> asked;

  bool is_executable_file(const fs::path& path) const override {
    // The letter in front tells the two questions apart in the record: "x" for an executable file,
    // "e" for mere existence.
    asked.push_back("x " + path.string());
    return executables.contains(path);
  }
  bool exists(const fs::path& path) const override {
    asked.push_back("e " + path.string());
    // An executable also exists, so a path needs to be put in one set only.
    return existing.contains(path) || executables.contains(path);
  }
};

// nullopt stands for an unset variable and "" for one that is set but empty; the tests need both,
// since the lookup treats them differently for PATH. The two default homes differ, so a result
// shows which of them was used.
Environment env_with(std::optional<std::string> path, std::optional<std::string> home = "/home/op",
                     std::optional<fs::path> passwd_home = fs::path("/home/pw")) {
  Environment env;
  env.path = std::move(path);
  env.home = std::move(home);
  env.passwd_home = std::move(passwd_home);
  return env;
}

std::vector<std::string> as_strings(const std::vector<fs::path>& paths) {
  // Paths compare component by component, so "/a//b" and "/a/b" would be equal. As strings, a
  // doubled slash in a candidate makes the test fail.
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

TEST(PathCandidates, EntriesInOrderWithHomeExpansion) {
  struct Case {
    const char* what;
    Environment env;
    std::vector<std::string> expected;
  };
  // An empty entry stands for the current directory and gives the bare "ffmpeg", so "/a::/b/" has
  // three candidates. An empty PATH still has one such entry, while an unset PATH has none.
  const Case cases[] = {
      {"plain and empty entries", env_with("/a::/b/"), {"/a/ffmpeg", "ffmpeg", "/b/ffmpeg"}},
      {"leading and trailing colon", env_with(":/a:"), {"ffmpeg", "/a/ffmpeg", "ffmpeg"}},
      {"empty PATH is one empty entry", env_with(""), {"ffmpeg"}},
      {"unset PATH", env_with(std::nullopt), {}},
      {"~ from HOME",
       env_with("~/tools:~:~//x"),
       {"/home/op/tools/ffmpeg", "/home/op/ffmpeg", "/home/op/x/ffmpeg"}},
      {"empty HOME falls back to the user database",
       env_with("~/tools", ""),
       {"/home/pw/tools/ffmpeg"}},
      {"unset HOME falls back to the user database",
       env_with("~/tools", std::nullopt),
       {"/home/pw/tools/ffmpeg"}},
      {"no home at all drops the ~",
       env_with("~/tools:~", std::nullopt, std::nullopt),
       {"tools/ffmpeg", "ffmpeg"}},
      {"~ only as the whole first component",
       env_with("~op/bin:/x/~/y:~tools"),
       {"~op/bin/ffmpeg", "/x/~/y/ffmpeg", "~tools/ffmpeg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(as_strings(path_candidates(c.env)), c.expected);
  }
}

TEST(FindFfmpeg, ExaminesPlacesInOrderAndListsThemOnFailure) {
  ScriptedProbe probe;
  // The probe knows no files, so the lookup has to go through the whole list. The last path is the
  // executable itself; its directory, /opt/vc/bin, is where ffmpeg.exe is expected.
  LookupPlaces places{env_with("~/tools:/usr/bin"), fs::path("/opt/vc/res"),
                      fs::path("/opt/vc/bin/velmora-console")};
  auto found = find_ffmpeg(places, probe);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(),
            "无法找到 FFmpeg！尝试过的路径:\n"
            "系统 PATH 中的 ffmpeg\n"
            "资源目录：/opt/vc/res/ffmpeg.exe\n"
            "资源目录 (triple): /opt/vc/res/ffmpeg-x86_64-pc-windows-msvc.exe\n"
            "可执行文件同目录：/opt/vc/bin/ffmpeg.exe\n"
            "\n"
            "请确保:\n"
            "1. 安装包包含 ffmpeg.exe\n"
            "2. 或在系统 PATH 中安装 FFmpeg");
  // PATH entries must be executable files, the other places merely have to exist. Both PATH
  // entries are asked about, although the message sums them up in one line.
  EXPECT_EQ(probe.asked,
            (std::vector<std::string>{
                "x /home/op/tools/ffmpeg", "x /usr/bin/ffmpeg", "e /opt/vc/res/ffmpeg.exe",
                "e /opt/vc/res/ffmpeg-x86_64-pc-windows-msvc.exe", "e /opt/vc/bin/ffmpeg.exe"}));
}

TEST(FindFfmpeg, MissingPlacesAddNoLines) {
  // head ends with a line break because another place follows it. The case with no further place
  // therefore spells out its text instead of using head.
  const std::string head = "无法找到 FFmpeg！尝试过的路径:\n系统 PATH 中的 ffmpeg\n";
  const std::string tail = "\n\n请确保:\n1. 安装包包含 ffmpeg.exe\n2. 或在系统 PATH 中安装 FFmpeg";
  ScriptedProbe probe;
  auto no_resources =
      find_ffmpeg({env_with(std::nullopt), std::nullopt, fs::path("/opt/vc/bin/vc")}, probe);
  EXPECT_EQ(no_resources.error(), head + "可执行文件同目录：/opt/vc/bin/ffmpeg.exe" + tail);
  // The PATH line appears even when PATH is unset and nothing was asked there.
  auto nothing = find_ffmpeg({env_with(std::nullopt), std::nullopt, std::nullopt}, probe);
  EXPECT_EQ(nothing.error(), "无法找到 FFmpeg！尝试过的路径:\n系统 PATH 中的 ffmpeg" + tail);
  // The byte 0xFF cannot occur in UTF-8, so the message shows U+FFFD in its place and remains
  // valid text.
  auto odd_bytes = find_ffmpeg({env_with(""), fs::path("/opt/r\xff"), std::nullopt}, probe);
  EXPECT_EQ(odd_bytes.error(),
            head + "资源目录：/opt/r\uFFFD/ffmpeg.exe\n资源目录 (triple): /opt/r\uFFFD" +
                "/ffmpeg-x86_64-pc-windows-msvc.exe" + tail);
}

TEST(FindFfmpeg, RealFileSystem) {
  ScratchDir dir;
  // exec and plain differ in the execute permission, which decides for PATH entries and does not
  // matter for the ffmpeg.exe places.
  const auto exec = [&](const std::string& rel) { return dir.write(rel, "#!/bin/sh\n", 0755); };
  const auto plain = [&](const std::string& rel) { return dir.write(rel, "", 0644); };
  const fs::path res = dir / "res";
  const fs::path bin = dir / "bin";
  SystemFileProbe probe;

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string path;
    // The flag is true when the program is the bare name, left to the system's PATH search, and
    // false when it is a full path.
    std::optional<FfmpegProgram> expected;  // nullopt: not found
  };
  const Case cases[] = {
      {"PATH wins over the resource directory",
       [&] {
         exec("p2/ffmpeg");
         plain("res/ffmpeg.exe");
       },
       (dir / "p1").string() + ":" + (dir / "p2").string(), FfmpegProgram{"ffmpeg", true}},
      {"a file without execute permission and a directory are passed over",
       [&] {
         // Neither PATH entry holds an executable regular file, so the search moves on to the
         // resource directory, where a file without execute permission is enough.
         plain("p1/ffmpeg");
         dir.mkdir("p2/ffmpeg");
         plain("res/ffmpeg.exe");
       },
       (dir / "p1").string() + ":" + (dir / "p2").string(),
       FfmpegProgram{(res / "ffmpeg.exe").string(), false}},
      {"a symbolic link to an executable counts",
       [&] {
         // The link's name has to be "ffmpeg", not its target's; the permission checked is that of
         // the target.
         exec("real/encoder");
         fs::create_directories(dir / "p1");
         fs::create_symlink(dir / "real/encoder", dir / "p1/ffmpeg");
       },
       (dir / "p1").string(), FfmpegProgram{"ffmpeg", true}},
      {"~ expands to HOME, and what is found there is started by its path",
       [&] { exec("home/tools/ffmpeg"); }, "/nonexistent:~/tools",
       FfmpegProgram{(dir / "home/tools/ffmpeg").string(), false}},
      {"an entry before a ~ entry still gives the bare name",
       [&] {
         // The system's own PATH search does not expand "~", but it reaches p1 first, so the bare
         // name starts the same file that the lookup found.
         exec("p1/ffmpeg");
         exec("home/tools/ffmpeg");
       },
       (dir / "p1").string() + ":~/tools", FfmpegProgram{"ffmpeg", true}},
      {"the second resource name", [&] { plain("res/ffmpeg-x86_64-pc-windows-msvc.exe"); }, "",
       FfmpegProgram{(res / "ffmpeg-x86_64-pc-windows-msvc.exe").string(), false}},
      {"a directory named ffmpeg.exe exists", [&] { dir.mkdir("res/ffmpeg.exe"); }, "",
       FfmpegProgram{(res / "ffmpeg.exe").string(), false}},
      {"a broken link does not exist",
       [&] {
         // The existence check follows the link to its missing target, so the lookup goes on to
         // the executable's directory.
         fs::create_directories(res);
         fs::create_symlink(dir / "gone", res / "ffmpeg.exe");
         plain("bin/ffmpeg.exe");
       },
       "", FfmpegProgram{(bin / "ffmpeg.exe").string(), false}},
      {"nothing anywhere", [] {}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Files left by one case would be found by the next, so the scratch directory is emptied
    // before each is arranged.
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
    c.arrange();
    // HOME points into the scratch directory, so "~" leads to files the case has made and not to
    // the real user's home.
    auto env = env_with(c.path, (dir / "home").string());
    auto found = find_ffmpeg({env, res, bin / "velmora-console"}, probe);
    if (c.expected) {
      ASSERT_TRUE(found.ok()) << found.error();
      EXPECT_EQ(*found, *c.expected);
    } else {
      ASSERT_FALSE(found.ok());
      // The executable's directory is the last place tried, so finding it in the message shows
      // that the search went through to the end.
      EXPECT_NE(found.error().find("可执行文件同目录：" + (bin / "ffmpeg.exe").string()),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace velmora::slicing
