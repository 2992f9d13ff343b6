// SPDX-License-Identifier: MIT
#pragma once
// OSC as pure logic: datagrams to messages (bundles unpacked), messages to the commands they
// stand for, the reply message, and the allow list of sources. liblo encodes and decodes the
// messages themselves; nothing here touches a socket.
//
// The cues, what OSC offers unless the operator turns more on:
//   /velmora/play, /velmora/pause, /velmora/stop, /velmora/blackout
//        no argument, or s prefix (default GLOBAL; never empty), or one number, boolean or
//        string as a button surface sends them: non-zero, T, "1" or "true" acts (press); zero,
//        F, "0" or "false" is ignored (release); NaN and infinities are refused
//   /velmora/snapshot/apply s        a saved snapshot's file name
//   /velmora/ping                    answered /velmora/pong s (the version)
//   /velmora/wall/status i           a group; answered /velmora/wall/status i s s (the group,
//                                    "ready" or "not_ready", the record's summary of the wall)
// With --osc-send as well:
//   /velmora/send s s                device address, JSON command line; a line whose "cmd" no
//                                    device knows is refused before it runs, naming the
//                                    closest known command, as over HTTP (there is no "raw")
// Every other message is answered with /velmora/reply s s s: the address handled, "ok" or
// "error", the outcome text, cut to fit one datagram; a message that ran as a job (a snapshot
// apply) adds a fourth s, the job's id, as GET /api/v1/jobs/{id} and /velmora/job name it. A
// release is answered with nothing.
//
// OSC carries no credentials and a datagram's source address can be forged: the allow list keeps
// out mistakes, not attackers. That is why a forged datagram can at worst trigger a cue.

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
inline constexpr std::string_view kPongAddress = "/velmora/pong";
// Every datagram the service sends fits in this many bytes; a longer reply text is cut to fit
// and ends with "…".
inline constexpr std::size_t kMostReplyBytes = 8 * 1024;

// One message as received: its address, type tags (without the leading comma), its string
// arguments (empty text at the place of any argument that is not a string) and its numeric ones
// (i, h, f, d; zero at the place of any other argument).
struct OscMessage {
  std::string address;
  std::string types;
  std::vector<std::string> strings;
  std::vector<double> numbers;
};

// A datagram's messages in order, and what could not be read (each answered with an error).
struct OscProblem {
  std::string address;  // the address when it could be read, else "" ("#bundle" for bundles)
  std::string text;
};
struct OscPacket {
  std::vector<OscMessage> messages;
  std::vector<OscProblem> problems;
  std::size_t ignored = 0;  // messages beyond the most one datagram may hold (one problem)
};

// OSC time tag meaning "now" (the only one in common use by show controllers).
inline constexpr std::uint64_t kImmediately = 1;

// Decodes one datagram: a message, or a bundle of messages and bundles (nested at most 8 deep).
// A bundle whose time tag lies more than a second after `now` is refused rather than held for
// later: the service keeps no queue that a sender could fill.
OscPacket decode_datagram(std::span<const std::uint8_t> bytes, std::uint64_t now);

// The current time as an OSC time tag (seconds since 1900 in the upper 32 bits).
std::uint64_t osc_time_now();

// The command one message stands for (a snapshot cue is the one backend command that applies a
// stored snapshot by its name).
struct TableCall {
  std::string command;
  json::Value arguments;
};
struct OscPlan {
  TableCall call;
};
struct OscRefusal {
  std::string text;
};
// A release (zero or F): nothing runs, nothing is answered.
struct OscIgnored {};
// /velmora/ping: answered with /velmora/pong at once.
struct OscPing {};
// /velmora/wall/status: the group's wall_status, answered as /velmora/wall/status i s s.
struct OscWallStatus {
  std::int64_t group = 0;
};
using OscDecision = std::variant<OscPlan, OscRefusal, OscIgnored, OscPing, OscWallStatus>;

// What the operator has turned on beyond the cues.
struct OscPolicy {
  bool send = false;  // /velmora/send (--osc-send)
};
OscDecision plan_message(const OscMessage& message, const OscPolicy& policy);

// The text of an outcome in a reply: a text value as it is, any other value as compact JSON.
std::string outcome_text(const CommandOutcome& outcome);

// The reply text of /velmora/snapshot/apply: "4/4 台设备已应用", or the count and the devices
// that failed with their texts; the per-device detail stays on HTTP and in the log.
std::string snapshot_apply_summary(const CommandOutcome& outcome);
// Whether a command's outcome is a snapshot apply's per-device result.
bool applies_snapshot(std::string_view command);

// /velmora/reply s s s (s the job's id, when there is one) as bytes, never more than `budget`
// (at most kMostReplyBytes): a text too long is cut at a character boundary and ends with "…",
// an echoed address is cut too, and every string is valid UTF-8.
std::vector<std::uint8_t> reply_datagram(std::string_view address, bool ok, std::string_view text,
                                         std::string_view job_id = {},
                                         std::size_t budget = kMostReplyBytes);

// An error reply is never larger than the datagram that caused it, so that a forged source
// cannot be sent more than was sent in its name; a tiny datagram still gets room to be told
// what was wrong with it.
inline constexpr std::size_t kLeastErrorReplyBytes = 256;
std::size_t error_reply_budget(std::size_t request_bytes);

// The status addresses the service sends to its feedback addresses unasked.
inline constexpr std::string_view kDeviceOnlineAddress = "/velmora/device/online";
inline constexpr std::string_view kDeviceOfflineAddress = "/velmora/device/offline";
inline constexpr std::string_view kJobAddress = "/velmora/job";
// Sent whenever a group's readiness changes (after a device watch scan), and for every group once
// at start: i i, the group and 1 (ready) or 0.
inline constexpr std::string_view kWallReadyAddress = "/velmora/wall/ready";
inline constexpr std::string_view kWallStatusAddress = "/velmora/wall/status";

// /velmora/wall/status i s s as bytes: the group, "ready" or "not_ready", the summary (cut to fit
// one datagram).
std::vector<std::uint8_t> wall_status_datagram(std::int64_t group, bool ready,
                                               std::string_view summary);
// /velmora/wall/ready i i as bytes.
std::vector<std::uint8_t> wall_ready_datagram(std::int64_t group, bool ready);

// The arguments of /velmora/job for a job that ended: its id, "done", "failed" or "cancelled",
// and the outcome text (a summary for an apply, see `snapshot_apply_summary`).
std::vector<std::string> job_status(std::string_view job_id, std::string_view command,
                                    const CommandOutcome& outcome);

// /velmora/pong s (the version) as bytes.
std::vector<std::uint8_t> pong_datagram(std::string_view version);

// Any message of string arguments as bytes (the feedback the service sends unasked:
// /velmora/device/online s, /velmora/device/offline s, /velmora/job s s s). The string at
// `text_at` (the last by default) is cut to fit `budget` bytes (at most kMostReplyBytes); the
// others are cut to 128 bytes, and every string is made valid UTF-8 (U+FFFD for what is not).
std::vector<std::uint8_t> string_message_datagram(
    std::string_view address, const std::vector<std::string>& strings,
    std::size_t text_at = static_cast<std::size_t>(-1), std::size_t budget = kMostReplyBytes);

// Whether `source` lies in one of `allowed` (loopback when `allowed` is empty).
bool source_allowed(const sockaddr_storage& source, const std::vector<Cidr>& allowed);

}  // namespace velmora::serve
