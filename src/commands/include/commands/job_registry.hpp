#pragma once
// The background jobs that can be cancelled, by the id their caller chose. One registry belongs
// to the engine of one command table: nothing is global.

#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

class JobRegistry {
 public:
  // A running job's place in the registry; the job leaves it when the ticket ends or is
  // destroyed. An empty ticket holds no place.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(JobRegistry& registry, std::string id, std::stop_token stop)
        : registry_(&registry), id_(std::move(id)), stop_(std::move(stop)) {}
    Ticket(Ticket&& other) noexcept
        : registry_(std::exchange(other.registry_, nullptr)),
          id_(std::move(other.id_)),
          stop_(std::move(other.stop_)) {}
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { end(); }

    // Leaves the registry now: the id is free for another job.
    void end() {
      if (registry_ != nullptr) std::exchange(registry_, nullptr)->finish(id_);
    }
    explicit operator bool() const { return registry_ != nullptr; }

    // Requested once the job is cancelled.
    const std::stop_token& stop() const { return stop_; }

   private:
    JobRegistry* registry_ = nullptr;
    std::string id_;
    std::stop_token stop_;
  };

  // Registers a job; an empty ticket when a job with this id is running already. `cancel`
  // requests `stop`.
  Ticket start(const std::string& id, std::stop_source stop = {});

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
