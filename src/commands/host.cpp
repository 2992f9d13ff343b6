#include "commands/host.hpp"

#include <cstdio>
#include <string>

#include "common/app_paths.hpp"
#include "snapshot/snapshot.hpp"

namespace velmora {

void Host::report(std::string_view text) {
  // One write, so that lines of several threads do not interleave.
  const std::string line = "velmora: " + std::string(text) + "\n";
  std::fputs(line.c_str(), stderr);
}

Outcome<std::filesystem::path> ProcessHost::resource_dir() const {
  VELMORA_ASSIGN_OR_RETURN(auto executable, current_executable());
  return resource_directory(executable, Environment::from_process());
}

Outcome<std::filesystem::path> ProcessHost::data_dir() const {
  return data_directory(Environment::from_process());
}

Outcome<std::filesystem::path> snapshots_folder(const Host& host) {
  VELMORA_ASSIGN_OR_RETURN(auto data_dir, host.data_dir());
  return snapshot::folder(data_dir);
}

}  // namespace velmora
