#include "osc_server.hpp"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/sys_error.hpp"
#include "serve/osc_api.hpp"
#include "serve/walls.hpp"
#include "version/version.hpp"

namespace velmora::serve {

namespace {

// Datagrams taken per wake-up, so that a flood cannot keep the main loop from the HTTP side.
constexpr int kDatagramsPerWake = 64;
// Drops from sources outside the allow list are logged at most this often.
constexpr auto kDropLogInterval = std::chrono::seconds(1);

}  // namespace

// A drop of one kind, logged at most once a second with the count of those not logged.
struct RateLimitedNote {
  std::chrono::steady_clock::time_point last{};
  unsigned unlogged = 0;

  void note(RequestLog& log, const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last < kDropLogInterval) {
      ++unlogged;
      return;
    }
    log.note(unlogged == 0
                 ? line
                 : line + " (and " + std::to_string(unlogged) + " more since the last such line)");
    last = now;
    unlogged = 0;
  }
};

// A feedback address as the socket needs it.
struct Destination {
  sockaddr_storage address{};
  socklen_t length = 0;
};

struct OscService::State {
  Door& door;
  RequestLog& log;
  std::vector<Cidr> allowed;
  OscPolicy policy;
  std::vector<Destination> feedback;
  UniqueFd socket;
  guint watch = 0;
  RateLimitedNote drops;
  RateLimitedNote busy;
  std::uint64_t busy_replies = 0;
  std::vector<std::uint8_t> buffer;  // one datagram
  std::function<std::optional<json::Value>()> latest_scan = {};
};

namespace {

void send_to(const OscService::State& state, const std::vector<std::uint8_t>& bytes,
             const sockaddr_storage& to, socklen_t length) {
  // A datagram that cannot be sent is lost like any datagram; the sender may ask again.
  (void)::sendto(state.socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), length);
}

// Whether two socket addresses name the same UDP endpoint (family, address and port).
bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// To every feedback address but `except` (the sender, who has its copy already).
void send_feedback(const OscService::State& state, const std::vector<std::uint8_t>& bytes,
                   const sockaddr_storage* except = nullptr) {
  for (const Destination& to : state.feedback)
    if (except == nullptr || !same_endpoint(to.address, *except))
      send_to(state, bytes, to.address, to.length);
}

// To the sender, and to every feedback address: once to each, a sender that is also a
// feedback address included.
void send_answer(const OscService::State& state, const std::vector<std::uint8_t>& bytes,
                 const sockaddr_storage& to, socklen_t length) {
  send_to(state, bytes, to, length);
  send_feedback(state, bytes, &to);
}

Outcome<Destination> destination_of(const Endpoint& endpoint) {
  Destination to;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&to.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&to.address);
  if (::inet_pton(AF_INET, endpoint.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(endpoint.port);
    to.length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, endpoint.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(endpoint.port);
    to.length = sizeof *v6;
  } else {
    return fail("\"" + endpoint.host + "\" is not a numeric address");
  }
  return to;
}

// The messages of one datagram, run in their order: each is handed to the engine's OSC face when
// the one before it has answered (on the main loop), so a datagram holds no thread while it
// waits.
struct DatagramRun : std::enable_shared_from_this<DatagramRun> {
  OscService::State& state;
  std::vector<std::pair<std::string, OscPlan>> plans;
  sockaddr_storage from;
  socklen_t length;
  std::string source;
  std::chrono::steady_clock::time_point started;
  std::size_t plan = 0;
  // The job the current message runs as; set once the engine took it, before its answer.
  std::string job_id;

  DatagramRun(OscService::State& s, std::vector<std::pair<std::string, OscPlan>> p,
              const sockaddr_storage& f, socklen_t l, std::string src,
              std::chrono::steady_clock::time_point t)
      : state(s), plans(std::move(p)), from(f), length(l), source(std::move(src)), started(t) {}

  void next() {
    if (plan == plans.size()) return;
    const TableCall& call = plans[plan].second.call;
    auto self = shared_from_this();
    const std::size_t current = plan;
    job_id.clear();
    std::string id =
        state.door.submit(Face::osc, call.command, arguments_from_value(call.arguments),
                          [self](CommandOutcome outcome) { self->answered(outcome); });
    // An answer given at once (a refusal) has moved on already, and named no job.
    if (plan == current) job_id = std::move(id);
  }

  void answered(const CommandOutcome& outcome) {
    const std::string& address = plans[plan].first;
    const std::string& command = plans[plan].second.call.command;
    const std::string text = outcome_text(outcome);
    // The whole per-device result of an apply stays in the log; the reply is its summary.
    const bool summarised = applies_snapshot(command);
    send_answer(state,
                reply_datagram(address, outcome.ok(),
                               summarised ? snapshot_apply_summary(outcome) : text, job_id),
                from, length);
    if (!outcome && outcome.kind() == FailureKind::busy) {
      ++state.busy_replies;
      state.busy.note(state.log, "osc " + source + " " + address + " refused: " + text);
    } else {
      state.log.request("osc", source, address,
                        outcome ? (summarised ? "ok: " + text : "ok") : "error: " + text, started);
    }
    // A message that ran as a job tells the feedback addresses how it ended, by its id.
    if (!job_id.empty() && !state.feedback.empty())
      send_feedback(state,
                    string_message_datagram(kJobAddress, job_status(job_id, command, outcome)));
    ++plan;
    next();
  }
};

// /velmora/wall/status: the group's wall_status from the device watch's latest scan, answered
// as /velmora/wall/status i s s to the sender and the feedback addresses; a failure (a record
// the console cannot read) as any failure, on /velmora/reply.
void answer_wall_status(OscService::State& state, const std::string& address, std::int64_t group,
                        const sockaddr_storage& from, socklen_t length, const std::string& source,
                        std::chrono::steady_clock::time_point started) {
  auto scan = state.latest_scan ? state.latest_scan() : std::nullopt;
  state.door.submit(
      Face::osc, "wall_status", arguments_from_value(wall_status_arguments(group, scan)),
      [&state, address, group, from, length, source, started](CommandOutcome outcome) {
        if (!outcome) {
          send_answer(state, reply_datagram(address, false, outcome.error()), from, length);
          state.log.request("osc", source, address, "error: " + outcome.error(), started);
          return;
        }
        const WallReadiness wall = readiness_of(*outcome);
        send_answer(state, wall_status_datagram(group, wall.ready, wall.summary), from, length);
        state.log.request("osc", source, address, wall.ready ? "ready" : "not_ready", started);
      });
}

// What a datagram got wrong, however many of its messages did: one error reply (the first
// error, and how many more there were) and one log line, never larger than the datagram itself
// (error_reply_budget), so that neither a sender nor a forged source can multiply it.
struct DatagramErrors {
  std::string address;
  std::string text;
  std::size_t count = 0;

  void add(const std::string& at, const std::string& what) {
    if (count++ == 0) {
      address = at;
      text = what;
    }
  }

  void answer(OscService::State& state, std::size_t request_bytes, const sockaddr_storage& from,
              socklen_t length, const std::string& source,
              std::chrono::steady_clock::time_point started) const {
    if (count == 0) return;
    const std::string all =
        count == 1 ? text
                   : text + " (and " + std::to_string(count - 1) + " more errors in this datagram)";
    send_answer(state, reply_datagram(address, false, all, {}, error_reply_budget(request_bytes)),
                from, length);
    state.log.request("osc", source, address.empty() ? "(unreadable)" : address, "error: " + all,
                      started);
  }
};

void handle_datagram(OscService::State& state, std::span<const std::uint8_t> bytes,
                     const sockaddr_storage& from, socklen_t length) {
  const auto started = std::chrono::steady_clock::now();
  const std::string source = address_text(&from, length);
  OscPacket packet = decode_datagram(bytes, osc_time_now());
  DatagramErrors errors;
  for (const OscProblem& problem : packet.problems) errors.add(problem.address, problem.text);
  std::vector<std::pair<std::string, OscPlan>> plans;
  for (const OscMessage& message : packet.messages) {
    auto plan = plan_message(message, state.policy);
    if (auto* refusal = std::get_if<OscRefusal>(&plan)) {
      errors.add(message.address, refusal->text);
    } else if (std::holds_alternative<OscIgnored>(plan)) {
      state.log.request("osc", source, message.address, "ignored (release)", started);
    } else if (std::holds_alternative<OscPing>(plan)) {
      send_answer(state, pong_datagram(kVersion), from, length);
      state.log.request("osc", source, message.address, "pong", started);
    } else if (const auto* wall = std::get_if<OscWallStatus>(&plan)) {
      answer_wall_status(state, message.address, wall->group, from, length, source, started);
    } else {
      plans.emplace_back(message.address, std::move(std::get<OscPlan>(plan)));
    }
  }
  errors.answer(state, bytes.size(), from, length, source, started);
  if (plans.empty()) return;
  std::make_shared<DatagramRun>(state, std::move(plans), from, length, source, started)->next();
}

gboolean readable(gint fd, GIOCondition, gpointer data) {
  auto& state = *static_cast<OscService::State*>(data);
  auto& buffer = state.buffer;
  for (int i = 0; i < kDatagramsPerWake; ++i) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) break;  // EAGAIN: all read; other errors concern one datagram only
    if (!source_allowed(from, state.allowed)) {
      state.drops.note(
          state.log, "osc " + address_text(&from, length) + " dropped: source not in --osc-allow");
      continue;
    }
    if (static_cast<std::size_t>(got) > buffer.size()) {
      DatagramErrors too_large;
      too_large.add("", "datagram larger than 65536 bytes");
      too_large.answer(state, static_cast<std::size_t>(got), from, length,
                       address_text(&from, length), std::chrono::steady_clock::now());
      continue;
    }
    handle_datagram(state, std::span(buffer.data(), static_cast<std::size_t>(got)), from, length);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

OscService::OscService(Door& door, RequestLog& log, OscSettings settings)
    : state_(new State{door,
                       log,
                       std::move(settings.allowed),
                       settings.policy,
                       {},
                       UniqueFd(),
                       0,
                       {},
                       {},
                       0,
                       std::vector<std::uint8_t>(65536)}),
      feedback_endpoints_(std::move(settings.feedback)) {}

std::uint64_t OscService::busy_replies() const {
  return state_->busy_replies;
}

OscService::~OscService() {
  stop();
}

Outcome<std::string> OscService::listen(const Endpoint& endpoint) {
  for (const Endpoint& feedback : feedback_endpoints_) {
    auto to = destination_of(feedback);
    if (!to) return fail("--osc-feedback " + feedback.host + ": " + to.error());
    state_->feedback.push_back(*to);
  }
  VELMORA_ASSIGN_OR_RETURN(const Destination here, destination_of(endpoint));
  const sockaddr_storage& address = here.address;
  const socklen_t length = here.length;
  UniqueFd socket(::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return fail(last_system_error_text());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return fail(last_system_error_text());
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length);
  state_->socket = std::move(socket);
  state_->watch = g_unix_fd_add(state_->socket.get(), G_IO_IN, readable, state_.get());
  return address_text(&bound, bound_length);
}

void OscService::notify(std::string_view address, const std::vector<std::string>& strings) {
  if (state_->socket.valid()) send_feedback(*state_, string_message_datagram(address, strings));
}

void OscService::notify_ready(std::int64_t group, bool ready) {
  if (state_->socket.valid()) send_feedback(*state_, wall_ready_datagram(group, ready));
}

void OscService::set_latest_scan(std::function<std::optional<json::Value>()> latest_scan) {
  state_->latest_scan = std::move(latest_scan);
}

void OscService::stop() {
  if (state_->watch != 0) g_source_remove(state_->watch);
  // Cleared so that the destructor's call after an explicit stop does not remove the source twice.
  state_->watch = 0;
}

}  // namespace velmora::serve
