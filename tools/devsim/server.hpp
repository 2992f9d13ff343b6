// SPDX-License-Identifier: MIT
#pragma once
// The simulated device on the network: its UDP socket(s), its two TCP listeners, a thread per
// connection, and the shared state behind one lock. Every reply a test may ask to go wrong is
// shaped here according to the fault options.

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "common/unique_fd.hpp"
#include "device_state.hpp"
#include "event_log.hpp"
#include "options.hpp"
#include "storage.hpp"

namespace velmora::devsim {

// Lets waits end early when the device shuts down.
class Stopper {
 public:
  // Sleeps for `ms` milliseconds; false when the device stopped meanwhile.
  bool sleep_ms(int ms);
  void stop();
  bool stopped();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

// One thread per connection (or delayed reply). A finished thread is joined and its socket
// closed on the next spawn; at shutdown every socket is shut down so blocked reads return, and
// all threads are joined.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { stop_all(); }

  void spawn(UniqueFd connection, std::function<void(int)> work);
  void reap();
  void stop_all();

 private:
  struct Entry {
    UniqueFd fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex mutex_;
  std::list<std::unique_ptr<Entry>> entries_;
};

class Server {
 public:
  // A failure to bind keeps the system's error number, so that a taken address can be told
  // apart (EADDRINUSE).
  static Outcome<std::unique_ptr<Server>> start(Options options, Storage storage, EventLog log);
  ~Server();

  // "ready address=A udp=P tcp=P upload=P storage=DIR"
  std::string ready_line() const;
  // Serves until `signal_fd` becomes readable, then stops every connection and returns.
  void run(int signal_fd);

 private:
  Server(Options options, Storage storage, EventLog log);

  void on_datagram(int fd, bool wildcard);
  void send_datagrams(int fd, bool wildcard, const sockaddr_in& peer,
                      const std::vector<std::string>& payloads);
  void serve_command(int fd, const std::string& peer, const std::string& local_ip);
  void answer_query(int fd, const Handling& handling);
  void serve_upload(int fd, const std::string& peer);
  void hold_until_peer_closes(int fd);
  void drip(int fd, std::string_view text, int gap_ms);
  void accept_on(int listener, bool upload);
  json::Object event(std::string_view kind, std::string_view proto, std::uint16_t port,
                     const std::string& peer) const;

  Options options_;
  Storage storage_;
  EventLog log_;
  std::mutex state_mutex_;
  DeviceState state_;
  in_addr own_address_{};
  bool specific_address_ = false;
  UniqueFd udp_own_;       // bound to --address (specific address only)
  UniqueFd udp_wildcard_;  // bound to 0.0.0.0, receives broadcasts
  UniqueFd tcp_listener_;
  UniqueFd upload_listener_;
  std::uint16_t udp_port_ = 0;
  std::uint16_t tcp_port_ = 0;
  std::uint16_t upload_port_ = 0;
  Stopper stopper_;
  Workers workers_;
};

}  // namespace velmora::devsim
