/*
 * Opens a uniquely named log file for one job and later turns the end of that file into part of an
 * error text. open_job_log finds the folder from the process's environment and passes it to
 * JobLog::create, which makes the folders, prunes old logs and opens the new file. The JobLog owns
 * the write descriptor that a child appends through. with_tail reads the file again by its path,
 * so it sees whatever was written up to that call.
 */
#include "slicing/job_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include "common/sys_error.hpp"

namespace velmora::slicing {

namespace {

// Enough to look back over a day of work; older logs go so the folder cannot grow without end.
constexpr std::size_t kKeptLogs = 100;
// The tail is read from the end of the file only: FFmpeg's statistics can run to megabytes.
constexpr off_t kTailBytes = 8192;

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm calendar{};
  gmtime_r(&now, &calendar);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &calendar);
  return text;
}

// Creates the path one component at a time, so missing parents get mode 0700 too, while folders
// that already exist keep their mode. EEXIST is accepted even for a plain file of that name;
// opening the log beneath it then fails.
Status make_private_folders(const std::filesystem::path& dir) {
  std::filesystem::path walked;
  for (const auto& part : dir) {
    walked /= part;
    if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(last_system_error_text(), FailureKind::io);
  }
  return ok_status();
}

// Best effort: errors go into ec and do not stop the new log from being created.
void remove_oldest(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> logs;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".log" || !entry.is_regular_file(ec)) continue;
    logs.emplace_back(entry.last_write_time(ec), entry.path());
  }
  if (logs.size() <= kKeptLogs) return;
  // Pairs compare by write time first, then by path, so the oldest come first.
  std::sort(logs.begin(), logs.end());
  // With 103 logs this removes indexes 0, 1 and 2. The addition on the left avoids an unsigned
  // subtraction that could wrap.
  for (std::size_t i = 0; i + kKeptLogs < logs.size(); ++i)
    std::filesystem::remove(logs[i].second, ec);
}

}  // namespace

Outcome<std::filesystem::path> jobs_directory(const Environment& env) {
  VELMORA_ASSIGN_OR_RETURN(auto state, state_directory(env));
  return state / "jobs";
}

Outcome<JobLog> JobLog::create(const std::filesystem::path& dir, std::string_view job) {
  VELMORA_RETURN_IF_ERROR(make_private_folders(dir));
  remove_oldest(dir);
  const std::string stem =
      std::string(job) + "-" + utc_stamp() + "-" + std::to_string(::getpid()) + "-";
  // O_EXCL: jobs of one process started in the same second take the next number.
  for (int number = 1; number <= 1000; ++number) {
    auto path = dir / (stem + std::to_string(number) + ".log");
    // O_APPEND puts each write at the current end of the file, so a job's successive children do
    // not overwrite one another.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
    if (fd.valid()) return JobLog(std::move(fd), std::move(path));
    // Only a taken name is worth another number; other errors would repeat.
    if (errno != EEXIST) return fail(last_system_error_text(), FailureKind::io);
  }
  return fail(system_error_text(EEXIST), FailureKind::io);
}

std::string JobLog::with_tail(std::string message, std::size_t lines) const {
  UniqueFd in(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!in.valid() || ::fstat(in.get(), &info) != 0 || info.st_size == 0) return message;
  // A 10000-byte file is read from offset 1808, a 5000-byte one from 0.
  const off_t from = std::max<off_t>(0, info.st_size - kTailBytes);
  std::string text(static_cast<std::size_t>(info.st_size - from), '\0');
  const ssize_t got = ::pread(in.get(), text.data(), text.size(), from);
  if (got <= 0) return message;
  text.resize(static_cast<std::size_t>(got));
  // FFmpeg redraws its statistics line with carriage returns; each redraw counts as a line.
  std::replace(text.begin(), text.end(), '\r', '\n');
  // These views point into text, which must not change from here on.
  std::vector<std::string_view> kept;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!line.empty()) kept.push_back(line);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  // If that was the only line in the window, nothing is left and the message goes back alone.
  if (from > 0 && !kept.empty()) kept.erase(kept.begin());  // cut off at its start
  if (kept.empty()) return message;
  // 20 kept lines with lines = 8 start at index 12.
  const std::size_t first = kept.size() > lines ? kept.size() - lines : 0;
  message += "\nFFmpeg 输出（" + path_.string() + "）：";
  for (std::size_t i = first; i < kept.size(); ++i) message.append("\n").append(kept[i]);
  return message;
}

Outcome<JobLog> open_job_log(std::string_view job) {
  VELMORA_ASSIGN_OR_RETURN(auto dir, jobs_directory(Environment::from_process()));
  return JobLog::create(dir, job);
}

}  // namespace velmora::slicing
