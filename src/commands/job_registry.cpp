#include "commands/job_registry.hpp"

namespace velmora {

JobRegistry::Ticket JobRegistry::start(const std::string& id, std::stop_source stop) {
  std::lock_guard lock(mutex_);
  auto [entry, added] = running_.try_emplace(id, std::move(stop));
  if (!added) return {};
  return Ticket(*this, id, entry->second.get_token());
}

bool JobRegistry::cancel(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto entry = running_.find(id);
  if (entry == running_.end()) return false;
  entry->second.request_stop();
  return true;
}

bool JobRegistry::running(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return running_.find(id) != running_.end();
}

void JobRegistry::finish(const std::string& id) {
  std::lock_guard lock(mutex_);
  running_.erase(id);
}

}  // namespace velmora
