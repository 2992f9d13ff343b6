#include "slicing/ffmpeg_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "common/utf8.hpp"

namespace velmora::slicing {

bool SystemFileProbe::is_executable_file(const std::filesystem::path& path) const {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

bool SystemFileProbe::exists(const std::filesystem::path& path) const {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

namespace {

constexpr std::string_view kProgramName = "ffmpeg";

std::filesystem::path expand_home(std::string_view entry, const Environment& environment) {
  const bool tilde_first = entry == "~" || entry.starts_with("~/");
  if (!tilde_first) return std::filesystem::path(entry);
  std::string_view rest = entry.substr(1);
  // The rest must stay relative, or joining it would replace the home directory.
  while (rest.starts_with('/')) rest.remove_prefix(1);
  auto home = home_directory(environment);
  if (!home) return std::filesystem::path(rest);
  return rest.empty() ? *home : *home / rest;
}

std::string shown(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

}  // namespace

namespace {

struct PathCandidate {
  std::filesystem::path path;
  bool home_relative = false;  // its PATH entry started with "~"
};

std::vector<PathCandidate> path_entries(const Environment& environment) {
  std::vector<PathCandidate> candidates;
  if (!environment.path) return candidates;
  std::string_view value = *environment.path;
  std::size_t at = 0;
  while (true) {
    std::size_t colon = value.find(':', at);
    std::string_view entry =
        value.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
    const bool home_relative = entry == "~" || entry.starts_with("~/");
    candidates.push_back({expand_home(entry, environment) / kProgramName, home_relative});
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  return candidates;
}

}  // namespace

std::vector<std::filesystem::path> path_candidates(const Environment& environment) {
  std::vector<std::filesystem::path> paths;
  for (auto& candidate : path_entries(environment)) paths.push_back(std::move(candidate.path));
  return paths;
}

Outcome<FfmpegProgram> find_ffmpeg(const LookupPlaces& places, const FileProbe& probe) {
  for (const auto& candidate : path_entries(places.environment)) {
    if (!probe.is_executable_file(candidate.path)) continue;
    // The system's own PATH search does not expand "~", so a program found only through such
    // an entry is started by the path that was found; otherwise every tile would fail to start.
    if (candidate.home_relative) return FfmpegProgram{candidate.path.native(), false};
    return FfmpegProgram{std::string(kProgramName), true};
  }

  std::vector<std::string> tried_places{"系统 PATH 中的 ffmpeg"};

  if (places.resource_dir) {
    auto bundled = *places.resource_dir / "ffmpeg.exe";
    if (probe.exists(bundled)) return FfmpegProgram{bundled.native(), false};
    tried_places.push_back("资源目录：" + shown(bundled));
    auto triple = *places.resource_dir / "ffmpeg-x86_64-pc-windows-msvc.exe";
    if (probe.exists(triple)) return FfmpegProgram{triple.native(), false};
    tried_places.push_back("资源目录 (triple): " + shown(triple));
  }

  if (places.executable && places.executable->has_relative_path()) {
    auto beside = places.executable->parent_path() / "ffmpeg.exe";
    if (probe.exists(beside)) return FfmpegProgram{beside.native(), false};
    tried_places.push_back("可执行文件同目录：" + shown(beside));
  }

  std::string message = "无法找到 FFmpeg！尝试过的路径:\n";
  for (std::size_t i = 0; i < tried_places.size(); ++i)
    message += (i == 0 ? "" : "\n") + tried_places[i];
  message += "\n\n请确保:\n1. 安装包包含 ffmpeg.exe\n2. 或在系统 PATH 中安装 FFmpeg";
  return fail(std::move(message), FailureKind::not_found);
}

LookupPlaces process_lookup_places(std::optional<std::filesystem::path> resource_dir) {
  LookupPlaces places{Environment::from_process(), std::move(resource_dir), std::nullopt};
  if (auto executable = current_executable()) places.executable = *executable;
  return places;
}

}  // namespace velmora::slicing
