#pragma once
// The background jobs that can be cancelled, by the id their caller chose. One registry belongs
// to the engine of one command table: nothing is global.

#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

class JobRegistry {
 public:
  // A running job's place in the registry; the job leaves it when the ticket is destroyed.
  class Ticket {
   public:
    Ticket(JobRegistry& registry, std::string id, std::stop_token stop)
        : registry_(&registry), id_(std::move(id)), stop_(std::move(stop)) {}
    Ticket(Ticket&& other) noexcept
        : registry_(std::exchange(other.registry_, nullptr)),
          id_(std::move(other.id_)),
          stop_(std::move(other.stop_)) {}
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      if (registry_ != nullptr) registry_->finish(id_);
    }

    // Requested once the job is cancelled.
    const std::stop_token& stop() const { return stop_; }

   private:
    JobRegistry* registry_;
    std::string id_;
    std::stop_token stop_;
  };

  // Registers a job; nothing when a job with this id is running already. `cancel` requests
  // `stop`.
  std::optional<Ticket> start(const std::string& id, std::stop_source stop = {});

  // Asks the running job `id` to stop; false when no such job runs.
  bool cancel(std::string_view id);

  // Whether a job with this id is running.
  bool running(std::string_view id) const;

 private:
  void finish(const std::string& id);

  mutable std::mutex mutex_;
  std::map<std::string, std::stop_source, std::less<>> running_;
};

}  // namespace velmora
