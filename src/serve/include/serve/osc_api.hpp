#pragma once
// OSC as pure logic: datagrams to messages (bundles unpacked), messages to the commands they
// stand for, the reply message, and the allow list of sources. liblo encodes and decodes the
// messages themselves; nothing here touches a socket.
//
//   /velmora/play, /velmora/pause, /velmora/stop, /velmora/blackout  [s prefix, default GLOBAL]
//   /velmora/snapshot/apply s        a saved snapshot's file name
//   /velmora/send s s                device address, JSON command line
// Every message is answered with /velmora/reply s s s: the address handled, "ok" or "error",
// the outcome text.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/command_table.hpp"
#include "serve/serve.hpp"

namespace velmora::serve {

inline constexpr std::string_view kReplyAddress = "/velmora/reply";

// One message as received: its address, type tags (without the leading comma) and its string
// arguments (empty text at the place of any argument that is not a string).
struct OscMessage {
  std::string address;
  std::string types;
  std::vector<std::string> strings;
};

// A datagram's messages in order, and what could not be read (each answered with an error).
struct OscProblem {
  std::string address;  // the address when it could be read, else "" ("#bundle" for bundles)
  std::string text;
};
struct OscPacket {
  std::vector<OscMessage> messages;
  std::vector<OscProblem> problems;
};

// OSC time tag meaning "now" (the only one in common use by show controllers).
inline constexpr std::uint64_t kImmediately = 1;

// Decodes one datagram: a message, or a bundle of messages and bundles (nested at most 8 deep).
// A bundle whose time tag lies more than a second after `now` is refused rather than held for
// later: the service keeps no queue that a sender could fill.
OscPacket decode_datagram(std::span<const std::uint8_t> bytes, std::uint64_t now);

// The current time as an OSC time tag (seconds since 1900 in the upper 32 bits).
std::uint64_t osc_time_now();

// The commands one message stands for, run in order; the second of `/velmora/snapshot/apply`
// takes the first's value (see `snapshot_apply_arguments`).
struct TableCall {
  std::string command;
  json::Value arguments;
};
struct OscPlan {
  std::vector<TableCall> calls;
};
struct OscRefusal {
  std::string text;
};
std::variant<OscPlan, OscRefusal> plan_message(const OscMessage& message);

// The arguments of apply_snapshot for a snapshot record that load_snapshot returned.
json::Value snapshot_apply_arguments(const json::Value& snapshot);

// The text of an outcome in a reply: a text value as it is, any other value as compact JSON.
std::string outcome_text(const CommandOutcome& outcome);

// /velmora/reply s s s as bytes.
std::vector<std::uint8_t> reply_datagram(std::string_view address, bool ok, std::string_view text);

// Whether `source` lies in one of `allowed` (loopback when `allowed` is empty).
bool source_allowed(const sockaddr_storage& source, const std::vector<Cidr>& allowed);

}  // namespace velmora::serve
