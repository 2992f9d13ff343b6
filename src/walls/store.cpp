#include "walls/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "common/small_file.hpp"
#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"

namespace velmora::walls {

namespace {

namespace fs = std::filesystem;

Failure io_failure(const fs::path& path, std::string_view reason) {
  return fail("墙面记录无法读取：" + path.string() + "：" + std::string(reason), FailureKind::io);
}

Failure write_failure(const fs::path& path, std::string_view reason) {
  return fail("墙面记录无法写入：" + path.string() + "：" + std::string(reason), FailureKind::io);
}

// Holds the record's lock for as long as it lives.
Outcome<UniqueFd> lock_record(const fs::path& data_dir) {
  std::error_code made;
  fs::create_directories(data_dir, made);
  const fs::path lock_path = data_dir / (std::string(kRecordFileName) + ".lock");
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return write_failure(lock_path, last_system_error_text());
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return write_failure(lock_path, last_system_error_text());
  return fd;
}

// The record of a wall holds a few kilobytes per device; far more is no record of this console's.
constexpr std::size_t kMaxRecordBytes = 64 * 1024 * 1024;

// The record's text, or nothing when there is no record yet.
Outcome<std::optional<std::string>> read_text(const fs::path& path) {
  auto text = read_small_file(path, kMaxRecordBytes);
  if (!text && text.kind() == FailureKind::not_found) return std::optional<std::string>();
  if (!text) return io_failure(path, text.error());
  return std::optional<std::string>(std::move(*text));
}

Outcome<Record> read_record(const fs::path& path) {
  VELMORA_ASSIGN_OR_RETURN(auto text, read_text(path));
  if (!text) return Record{};
  auto record = from_json(*text);
  if (!record) return io_failure(path, json::describe_at(record.failure(), *text));
  return record;
}

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error_text());
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ok_status();
}

// Writes beside the record and renames over it: a reader sees the old text or the new one.
Status write_record(const fs::path& path, const Record& record) {
  const fs::path temporary = path.string() + ".tmp";
  {
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return write_failure(temporary, last_system_error_text());
    Status wrote = write_all(fd.get(), json::write_pretty(to_json(record)) + "\n");
    if (wrote && ::fsync(fd.get()) != 0) wrote = fail(last_system_error_text());
    if (!wrote) {
      ::unlink(temporary.c_str());
      return write_failure(temporary, wrote.error());
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string reason = last_system_error_text();
    ::unlink(temporary.c_str());
    return write_failure(path, reason);
  }
  return ok_status();
}

std::string stamp_text() {
  std::string stamp = now_text();  // 2027-01-03T20:01:05Z
  std::erase(stamp, '-');
  std::erase(stamp, ':');
  return stamp;
}

}  // namespace

Outcome<Record> Store::read() const {
  return read_record(file());
}

Outcome<Record> Store::update(const std::function<void(Record&)>& change) const {
  VELMORA_ASSIGN_OR_RETURN(UniqueFd lock, lock_record(data_dir_));
  auto record = read_record(file());
  if (!record) return fail("墙面记录未更新，" + record.error(), FailureKind::io);
  change(*record);
  VELMORA_RETURN_IF_ERROR(write_record(file(), *record));
  return record;
}

Outcome<std::optional<fs::path>> Store::reset() const {
  VELMORA_ASSIGN_OR_RETURN(UniqueFd lock, lock_record(data_dir_));
  std::optional<fs::path> kept;
  struct stat info {};
  if (::lstat(file().c_str(), &info) == 0) {
    const std::string base = file().string() + ".kept-" + stamp_text();
    fs::path target = base;
    for (int n = 2; ::lstat(target.c_str(), &info) == 0; ++n)
      target = base + "-" + std::to_string(n);
    if (::rename(file().c_str(), target.c_str()) != 0)
      return write_failure(file(), last_system_error_text());
    kept = target;
  }
  VELMORA_RETURN_IF_ERROR(write_record(file(), Record{}));
  return kept;
}

}  // namespace velmora::walls
