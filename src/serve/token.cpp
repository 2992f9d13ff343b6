#include "serve/token.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace velmora::serve {

namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kShortestToken = 32;

Outcome<std::string> random_hex(std::size_t bytes) {
  std::array<std::uint8_t, 64> buffer{};
  std::size_t filled = 0;
  while (filled < bytes) {
    const ssize_t got = ::getrandom(buffer.data() + filled, bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("读取随机数失败：" + last_system_error_text());
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes; ++i) {
    text += kDigits[buffer[i] >> 4];
    text += kDigits[buffer[i] & 0x0f];
  }
  return text;
}

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(last_system_error_text());
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok_status();
}

// Creates the missing folders of `dir` one by one, each private (0700). Folders that already
// exist keep their mode: "--token-file ~/tok" must not close the home folder to everyone else.
Status create_private_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return ok_status();
  std::filesystem::path walked;
  for (const auto& part : dir) {
    walked /= part;
    if (::mkdir(walked.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return fail("创建目录失败：" + last_system_error_text(), FailureKind::io);
  }
  return ok_status();
}

// O_EXCL: when two services start at once, one creates the file and the other reads it.
Outcome<bool> create_token_file(const std::filesystem::path& path) {
  VELMORA_RETURN_IF_ERROR(create_private_folders(path.parent_path()));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid() && errno == EEXIST) return false;
  if (!fd.valid()) return fail("创建令牌文件失败：" + last_system_error_text());
  VELMORA_ASSIGN_OR_RETURN(auto token, random_hex(kTokenBytes));
  auto written = write_all(fd.get(), token + "\n");
  if (!written) return fail("写入令牌文件失败：" + written.error());
  return true;
}

Failure refused(const std::filesystem::path& path, std::string_view reason) {
  return fail("拒绝使用令牌文件 " + path.string() + "：" + std::string(reason),
              FailureKind::invalid_argument);
}

// Whoever may replace the file, or point it elsewhere, may choose the token: the file must be
// the running user's own regular file, reached without a symbolic link.
Outcome<UniqueFd> open_own_token_file(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a link as the last component; O_NONBLOCK keeps a FIFO from hanging us.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid() && errno == ELOOP) return refused(path, "it is a symbolic link");
  if (!fd.valid()) return fail("读取令牌文件失败：" + last_system_error_text());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail("读取令牌文件失败：" + last_system_error_text());
  if (!S_ISREG(info.st_mode)) return refused(path, "not a regular file");
  if (info.st_uid != ::geteuid())
    return refused(path, "owned by uid " + std::to_string(info.st_uid) +
                             ", not by the user running the service (uid " +
                             std::to_string(::geteuid()) + ")");
  if ((info.st_mode & 077) != 0)
    return fail("令牌文件可被他人访问，请执行 chmod 600 " + path.string());
  return fd;
}

}  // namespace

Outcome<std::filesystem::path> default_token_path(const Environment& env) {
  auto dir = config_directory(env);
  if (!dir) return fail("获取配置目录失败：" + dir.error());
  return *dir / "serve-token";
}

Outcome<std::string> load_or_create_token(const std::filesystem::path& path) {
  VELMORA_RETURN_IF_ERROR(create_token_file(path));
  VELMORA_ASSIGN_OR_RETURN(UniqueFd fd, open_own_token_file(path));
  std::string text(4096, '\0');
  const ssize_t got = ::read(fd.get(), text.data(), text.size());
  if (got < 0) return fail("读取令牌文件失败：" + last_system_error_text());
  text.resize(static_cast<std::size_t>(got));
  std::string token(trim_unicode_white_space(text));
  if (token.size() < kShortestToken || !is_valid_utf8(token) ||
      token.find_first_of(" \t\r\n") != std::string::npos)
    return fail("令牌文件内容无效（至少 32 个字符，不含空白）：" + path.string());
  return token;
}

bool constant_time_equal(std::string_view expected, std::string_view given) {
  unsigned difference = expected.size() == given.size() ? 0U : 1U;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char other = given.empty() ? '\0' : given[i % given.size()];
    difference |= static_cast<unsigned char>(expected[i] ^ other);
  }
  return difference == 0;
}

std::string_view bearer_token(std::string_view authorization) {
  constexpr std::string_view scheme = "Bearer ";
  if (authorization.size() <= scheme.size()) return {};
  // The scheme name is case-insensitive (RFC 9110); the token itself is compared exactly.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (lower(authorization[i]) != lower(scheme[i])) return {};
  authorization.remove_prefix(scheme.size());
  while (!authorization.empty() && authorization.front() == ' ') authorization.remove_prefix(1);
  while (!authorization.empty() && authorization.back() == ' ') authorization.remove_suffix(1);
  return authorization;
}

}  // namespace velmora::serve
