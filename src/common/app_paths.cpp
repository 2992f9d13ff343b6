#include "common/app_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/sys_error.hpp"

namespace velmora {

namespace {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> passwd_home_of_current_user() {
  long reported = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(reported < 0 ? 512 : static_cast<std::size_t>(reported));
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0')
    return std::nullopt;
  return std::filesystem::path(result->pw_dir);
}

}  // namespace

Environment Environment::from_process() {
  Environment env;
  env.app_dir = env_var("APPDIR");
  env.xdg_data_home = env_var("XDG_DATA_HOME");
  env.xdg_config_home = env_var("XDG_CONFIG_HOME");
  env.home = env_var("HOME");
  env.path = env_var("PATH");
  env.passwd_home = passwd_home_of_current_user();
  env.xdg_state_home = env_var("XDG_STATE_HOME");
  return env;
}

std::optional<std::filesystem::path> home_directory(const Environment& env) {
  if (env.home && !env.home->empty()) return std::filesystem::path(*env.home);
  return env.passwd_home;
}

std::filesystem::path resource_directory(const std::filesystem::path& executable,
                                         const Environment& env) {
  std::filesystem::path beside = executable.parent_path() / "../lib" / std::string(kProductName);
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) return beside;
  if (env.app_dir)
    return std::filesystem::path(*env.app_dir + "/usr/lib/" + std::string(kProductName));
  return std::filesystem::path("/usr/lib/" + std::string(kProductName));
}

namespace {

// $VARIABLE when it is an absolute path, else <home>/<fallback>, then the application identifier.
Outcome<std::filesystem::path> per_user_directory(const std::optional<std::string>& variable,
                                                  const Environment& env,
                                                  std::string_view fallback) {
  std::filesystem::path base;
  if (variable && std::filesystem::path(*variable).is_absolute()) {
    base = *variable;
  } else if (auto home = home_directory(env)) {
    base = *home / fallback;
  } else {
    return fail("unknown path", FailureKind::not_found);
  }
  return base / std::string(kAppId);
}

}  // namespace

Outcome<std::filesystem::path> data_directory(const Environment& env) {
  return per_user_directory(env.xdg_data_home, env, ".local/share");
}

Outcome<std::filesystem::path> config_directory(const Environment& env) {
  return per_user_directory(env.xdg_config_home, env, ".config");
}

Outcome<std::filesystem::path> state_directory(const Environment& env) {
  return per_user_directory(env.xdg_state_home, env, ".local/state");
}

Outcome<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(system_error_text(ec.value()), FailureKind::io);
  return path;
}

}  // namespace velmora
