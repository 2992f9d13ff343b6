#include "common/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"

namespace velmora {

Outcome<std::string> read_small_file(const std::filesystem::path& path, std::size_t most) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) {
    const int error = errno;
    return fail(system_error_text(error),
                error == ENOENT ? FailureKind::not_found : FailureKind::io);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(last_system_error_text(), FailureKind::io);
  if (S_ISDIR(info.st_mode)) return fail(system_error_text(EISDIR), FailureKind::io);
  if (!S_ISREG(info.st_mode)) return fail("not a regular file", FailureKind::io);
  if (static_cast<std::uintmax_t>(info.st_size) > most)
    return fail(system_error_text(EFBIG), FailureKind::io);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error_text(), FailureKind::io);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // The file may grow while it is read.
    if (text.size() > most) return fail(system_error_text(EFBIG), FailureKind::io);
  }
  return text;
}

}  // namespace velmora
