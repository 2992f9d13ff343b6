/*
 * Lists, deletes and receives files in one folder, which open() creates if needed and holds by
 * descriptor. begin_upload() hands out a PendingUpload that the caller fills with write() and
 * finishes with commit(); dropping it earlier deletes the temporary file. Names pass
 * check_plain_name() before they are joined to the folder in a system call. A PendingUpload only
 * borrows the folder's descriptor, so the Storage has to outlive it.
 */
#include "storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "common/sys_error.hpp"
#include "text.hpp"

namespace velmora::devsim {

PendingUpload::PendingUpload(int dir_fd, UniqueFd file, std::string temp_name,
                             std::string final_name)
    : dir_fd_(dir_fd),
      file_(std::move(file)),
      temp_name_(std::move(temp_name)),
      final_name_(std::move(final_name)) {}

// Marks the source as committed so that its destructor returns early; otherwise the moved-from
// object would unlink the file the new one is still writing.
PendingUpload::PendingUpload(PendingUpload&& other) noexcept
    : dir_fd_(other.dir_fd_),
      file_(std::move(other.file_)),
      temp_name_(std::move(other.temp_name_)),
      final_name_(std::move(other.final_name_)),
      committed_(std::exchange(other.committed_, true)) {}

PendingUpload::~PendingUpload() {
  if (committed_) return;
  file_.reset();
  ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
}

// A write may take fewer bytes than offered, so the span advances past what was stored: 10 bytes
// with 4 written leaves 6 for the next round.
Status PendingUpload::write(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(file_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error_text());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return ok_status();
}

// The data is synced before the rename so that a crash cannot leave the final name on incomplete
// content. An existing file of that name is replaced.
Status PendingUpload::commit() {
  if (::fsync(file_.get()) != 0) return fail("fsync: " + last_system_error_text());
  file_.reset();
  if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, final_name_.c_str()) != 0) {
    return fail("rename: " + last_system_error_text());
  }
  // After the rename the temporary name is gone, so the destructor has nothing to remove, even if
  // the folder sync below fails.
  committed_ = true;
  if (::fsync(dir_fd_) != 0) return fail("fsync of the folder: " + last_system_error_text());
  return ok_status();
}

Outcome<Storage> Storage::open(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail("cannot create " + path + ": " + last_system_error_text());
  }
  // O_DIRECTORY refuses an existing path that is not a folder, which the EEXIST case above lets
  // through.
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail("cannot open " + path + ": " + last_system_error_text());
  return Storage(path, std::move(dir));
}

Outcome<std::vector<StoredFile>> Storage::list() const {
  // fdopendir takes ownership of its descriptor, so it gets its own copy of the folder's.
  const int copy = ::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Opening "." anew gives this listing its own read position, which a dup() would share with
  // earlier listings.
  if (copy < 0) return fail(last_system_error_text());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), &::closedir);
  if (!dir) {
    ::close(copy);
    return fail(last_system_error_text());
  }
  std::vector<StoredFile> files;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    // Names the list cannot carry faithfully (not UTF-8, control characters) are left out.
    if (!check_plain_name(name)) continue;
    struct stat info {};
    // An entry that vanished since readdir() is skipped. Links are not followed, so the next test
    // drops them.
    if (::fstatat(dir_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    files.push_back(StoredFile{name, static_cast<std::uint64_t>(info.st_size)});
  }
  std::sort(files.begin(), files.end(),
            [](const StoredFile& a, const StoredFile& b) { return a.name < b.name; });
  return files;
}

Status Storage::remove(const std::string& name) const {
  if (Status plain = check_plain_name(name); !plain) return plain;
  struct stat info {};
  if (::fstatat(dir_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(last_system_error_text());
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  if (::unlinkat(dir_.get(), name.c_str(), 0) != 0) return fail(last_system_error_text());
  return ok_status();
}

Outcome<PendingUpload> Storage::begin_upload(const std::string& name) const {
  VELMORA_RETURN_IF_ERROR(check_plain_name(name));
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string temp = std::string(kTempPrefix) + std::to_string(random() % 1000000000000ULL);
    const int fd = ::openat(dir_.get(), temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return PendingUpload(dir_.get(), UniqueFd(fd), temp, name);
    // O_EXCL reports a taken name as EEXIST, and only then is another number worth drawing.
    if (errno != EEXIST) return fail(last_system_error_text());
  }
  return fail("no free temporary name");
}

}  // namespace velmora::devsim
