#include "serve/osc_api.hpp"

#include <lo/lo_lowlevel.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "commands/device_checks.hpp"
#include "commands/events.hpp"
#include "common/utf8.hpp"

namespace velmora::serve {

namespace {

constexpr std::string_view kBundleTag{"#bundle\0", 8};
constexpr int kDeepestBundle = 8;
// One datagram may stand for this many messages at most: a 64 KiB bundle of tiny messages
// would otherwise turn one packet into thousands of broadcasts.
constexpr std::size_t kMostMessagesPerDatagram = 64;
// Time tags count seconds in the upper 32 bits; a second of clock difference is tolerated.
constexpr std::uint64_t kOneSecond = std::uint64_t{1} << 32;

struct GlobalAddress {
  std::string_view address;
  std::string_view cmd;
};
constexpr std::array<GlobalAddress, 4> kGlobalAddresses{{{"/velmora/play", "PLAY"},
                                                         {"/velmora/pause", "PAUSE"},
                                                         {"/velmora/stop", "STOP"},
                                                         {"/velmora/blackout", "BLACKOUT"}}};
constexpr std::string_view kSendAddress = "/velmora/send";
constexpr std::string_view kSnapshotApplyAddress = "/velmora/snapshot/apply";
constexpr std::string_view kPingAddress = "/velmora/ping";
// OSC integers are 32 bits; a group beyond them cannot be asked for.
constexpr double kLargestGroup = 2147483647.0;

std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint64_t read_u64(const std::uint8_t* p) {
  return (std::uint64_t{read_u32(p)} << 32) | read_u32(p + 4);
}

void add_problem(OscPacket& packet, std::string address, std::string text) {
  packet.problems.push_back(OscProblem{std::move(address), std::move(text)});
}

// A numeric argument's value. liblo has put it in host order, but its pointer is only 4-byte
// aligned, so it is copied out rather than read through the lo_arg union.
double number_at(char type, const lo_arg* arg) {
  const auto copy = [arg](auto value) {
    std::memcpy(&value, arg, sizeof value);
    return static_cast<double>(value);
  };
  switch (type) {
    case 'i':
      return copy(std::int32_t{});
    case 'f':
      return copy(float{});
    case 'h':
      return copy(std::int64_t{});
    case 'd':
      return copy(double{});
    default:
      return 0.0;
  }
}

void decode_message(std::span<const std::uint8_t> bytes, OscPacket& packet) {
  if (packet.messages.size() >= kMostMessagesPerDatagram) {
    ++packet.ignored;  // one problem for them all, once the datagram is read
    return;
  }
  // liblo reads from (and aligns within) a buffer of its own; hand it a copy.
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  const char* path =
      copy.empty() ? nullptr : lo_get_path(copy.data(), static_cast<ssize_t>(copy.size()));
  std::string address = path == nullptr ? std::string() : std::string(path);
  int result = 0;
  std::unique_ptr<std::remove_pointer_t<lo_message>, decltype(&lo_message_free)> message(
      copy.empty() ? nullptr : lo_message_deserialise(copy.data(), copy.size(), &result),
      &lo_message_free);
  if (path == nullptr || message == nullptr) {
    add_problem(packet, address,
                "malformed OSC message (liblo error " + std::to_string(result) + ")");
    return;
  }
  OscMessage decoded;
  decoded.address = std::move(address);
  const char* types = lo_message_get_types(message.get());
  decoded.types = types == nullptr ? "" : types;
  lo_arg** argv = lo_message_get_argv(message.get());
  // liblo's argument pointers are only 4-byte aligned, too little for its lo_arg union; a
  // string argument starts at the pointer itself, so it is read as characters from there.
  for (std::size_t i = 0; i < decoded.types.size(); ++i) {
    const char type = decoded.types[i];
    decoded.strings.emplace_back(
        type == 's' && argv != nullptr ? reinterpret_cast<const char*>(argv[i]) : "");
    decoded.numbers.push_back(argv != nullptr ? number_at(type, argv[i]) : 0.0);
  }
  packet.messages.push_back(std::move(decoded));
}

void decode_element(std::span<const std::uint8_t> bytes, std::uint64_t now, int depth,
                    OscPacket& packet);

void decode_bundle(std::span<const std::uint8_t> bytes, std::uint64_t now, int depth,
                   OscPacket& packet) {
  if (depth >= kDeepestBundle) {
    add_problem(packet, "#bundle", "bundles nested deeper than " + std::to_string(kDeepestBundle));
    return;
  }
  if (bytes.size() < 16) {
    add_problem(packet, "#bundle", "bundle without a time tag");
    return;
  }
  const std::uint64_t time_tag = read_u64(bytes.data() + 8);
  if (time_tag != kImmediately && time_tag > now + kOneSecond) {
    add_problem(packet, "#bundle",
                "bundle time tag lies in the future; only bundles for now are run");
    return;
  }
  std::size_t offset = 16;
  while (offset < bytes.size()) {
    if (bytes.size() - offset < 4) {
      add_problem(packet, "#bundle", "bundle element without its size");
      return;
    }
    const std::uint32_t size = read_u32(bytes.data() + offset);
    offset += 4;
    if (size == 0 || size % 4 != 0 || size > bytes.size() - offset) {
      add_problem(packet, "#bundle", "bundle element size " + std::to_string(size) + " is invalid");
      return;
    }
    decode_element(bytes.subspan(offset, size), now, depth + 1, packet);
    offset += size;
  }
}

void decode_element(std::span<const std::uint8_t> bytes, std::uint64_t now, int depth,
                    OscPacket& packet) {
  if (bytes.size() >= kBundleTag.size() &&
      std::memcmp(bytes.data(), kBundleTag.data(), kBundleTag.size()) == 0)
    decode_bundle(bytes, now, depth, packet);
  else
    decode_message(bytes, packet);
}

std::string shown_types(std::string_view types) {
  return types.empty() ? "none" : std::string(types);
}

OscRefusal wrong_types(const OscMessage& message, std::string_view expected) {
  return OscRefusal{"wrong argument types for " + message.address + ": expected " +
                    std::string(expected) + ", got " + shown_types(message.types)};
}

}  // namespace

OscPacket decode_datagram(std::span<const std::uint8_t> bytes, std::uint64_t now) {
  OscPacket packet;
  if (bytes.empty()) {
    add_problem(packet, "", "empty datagram");
    return packet;
  }
  decode_element(bytes, now, 0, packet);
  if (packet.ignored > 0)
    add_problem(packet, "",
                "more than " + std::to_string(kMostMessagesPerDatagram) +
                    " messages in one datagram; the rest (" + std::to_string(packet.ignored) +
                    ") are ignored");
  return packet;
}

std::uint64_t osc_time_now() {
  using namespace std::chrono;
  constexpr std::uint64_t kSecondsFrom1900To1970 = 2208988800ULL;
  const auto since_epoch = system_clock::now().time_since_epoch();
  const auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  const auto fraction = duration_cast<nanoseconds>(since_epoch - seconds).count();
  return ((static_cast<std::uint64_t>(seconds.count()) + kSecondsFrom1900To1970) << 32) |
         ((static_cast<std::uint64_t>(fraction) << 32) / 1000000000ULL);
}

OscDecision plan_message(const OscMessage& message, const OscPolicy& policy) {
  for (const auto& global : kGlobalAddresses) {
    if (message.address != global.address) continue;
    std::string prefix = "GLOBAL";
    const bool one_number =
        message.types.size() == 1 && std::strchr("ifhd", message.types[0]) != nullptr;
    // Some surfaces send a button's press and release as the strings "1" and "0"; as a prefix
    // they would fire the cue twice, so they are the press and release like the numbers.
    const std::string_view text = message.types == "s" ? message.strings[0] : std::string_view();
    const bool string_press = text == "1" || text == "true";
    const bool string_release = text == "0" || text == "false";
    if (one_number && !std::isfinite(message.numbers[0])) {
      return OscRefusal{"not a press or release for " + message.address + ": " +
                        json::format_f64(message.numbers[0]) + " (a finite number)"};
    } else if (message.types == "s" && text.empty()) {
      return OscRefusal{"empty prefix for " + message.address +
                        ": send none for GLOBAL, or the prefix of the devices"};
    } else if (message.types == "s" && !string_press && !string_release) {
      prefix = message.strings[0];
    } else if (message.types == "F" || string_release ||
               (one_number && message.numbers[0] == 0.0)) {
      return OscIgnored{};  // the release of a button that acted on its press
    } else if (!message.types.empty() && message.types != "T" && !one_number && !string_press) {
      return wrong_types(message, "none, s (the prefix), or one number or boolean (press/release)");
    }
    return OscPlan{{"broadcast_global_command",
                    json::Object{{"cmd", std::string(global.cmd)}, {"prefix", prefix}}}};
  }
  if (message.address == kPingAddress) {
    if (!message.types.empty()) return wrong_types(message, "none");
    return OscPing{};
  }
  if (message.address == kSendAddress) {
    if (!policy.send)
      return OscRefusal{
          "/velmora/send is off: the service offers device commands over OSC only when started "
          "with --osc-send"};
    if (message.types != "ss")
      return wrong_types(message, "s s (device address, JSON command line)");
    json::Value args = json::Object{{"ip", message.strings[0]}, {"cmdJson", message.strings[1]}};
    // Refused as over HTTP, before anything runs; a datagram has no way to say "raw".
    if (Status known = check_device_request("send_tcp_command", Arguments{json::node_from(args)});
        !known)
      return OscRefusal{known.error()};
    return OscPlan{{"send_tcp_command", std::move(args)}};
  }
  if (message.address == kSnapshotApplyAddress) {
    if (message.types != "s") return wrong_types(message, "s (a saved snapshot's file name)");
    return OscPlan{{"apply_stored_snapshot", json::Object{{"filename", message.strings[0]}}}};
  }
  if (message.address == kWallStatusAddress) {
    const bool one_number =
        message.types.size() == 1 && std::strchr("ifhd", message.types[0]) != nullptr;
    if (!one_number) return wrong_types(message, "i (a group)");
    // A controller may send the group as a float ("1.0"); a fraction is no group.
    const double group = message.numbers[0];
    if (group < 1.0 || group > kLargestGroup || group != std::floor(group))
      return OscRefusal{"not a group for " + message.address + ": " + json::format_f64(group) +
                        " (a whole number from 1)"};
    return OscWallStatus{static_cast<std::int64_t>(group)};
  }
  std::string known =
      "/velmora/play, /velmora/pause, /velmora/stop, /velmora/blackout, /velmora/snapshot/apply, "
      "/velmora/wall/status, /velmora/ping";
  if (policy.send) known += ", /velmora/send";
  return OscRefusal{"unknown address " + message.address + "; known: " + known};
}

std::string outcome_text(const CommandOutcome& outcome) {
  if (!outcome) return outcome.error();
  if (const auto* text = outcome.value().get_if<std::string>()) return *text;
  return json::write_compact(outcome.value());
}

std::string snapshot_apply_summary(const CommandOutcome& outcome) {
  if (!outcome) return outcome.error();
  const auto* devices = outcome.value().get_if<json::Array>();
  if (devices == nullptr) return outcome_text(outcome);
  std::size_t applied = 0;
  std::string failures;
  for (const json::Value& device : *devices) {
    const json::Value* ip = nullptr;
    const json::Value* result = nullptr;
    if (const auto* record = device.get_if<json::Record>()) {
      for (const auto& [name, value] : *record) {
        if (name == "ip") ip = &value;
        if (name == "result") result = &value;
      }
    }
    const auto* result_text = result != nullptr ? result->get_if<std::string>() : nullptr;
    if (result_text != nullptr && *result_text == "ok") {
      ++applied;
      continue;
    }
    const auto* ip_text = ip != nullptr ? ip->get_if<std::string>() : nullptr;
    failures += "；" + (ip_text != nullptr ? *ip_text : std::string("?")) + "：" +
                (result_text != nullptr ? *result_text : std::string("?"));
  }
  return std::to_string(applied) + "/" + std::to_string(devices->size()) + " 台设备已应用" +
         failures;
}

namespace {

using LoMessage = std::unique_ptr<std::remove_pointer_t<lo_message>, decltype(&lo_message_free)>;

std::vector<std::uint8_t> serialise(const LoMessage& message, std::string_view address) {
  const std::string path(address);
  std::vector<std::uint8_t> bytes(lo_message_length(message.get(), path.c_str()));
  std::size_t size = bytes.size();
  lo_message_serialise(message.get(), path.c_str(), bytes.data(), &size);
  bytes.resize(size);
  return bytes;
}

// `text` cut to at most `most` bytes at a UTF-8 character boundary, "…" ending a cut text when
// there is room for it.
std::string cut_text(std::string_view text, std::size_t most) {
  constexpr std::string_view kEllipsis = "…";
  if (text.size() <= most) return std::string(text);
  if (most < kEllipsis.size()) return std::string(utf8_prefix(text, most));
  return std::string(utf8_prefix(text, most - kEllipsis.size())).append(kEllipsis);
}

// The length of an OSC string holding `n` bytes: its terminator and padding to 4.
std::size_t osc_string_length(std::size_t n) {
  return (n + 4) & ~std::size_t{3};
}

// The most bytes of a string other than the text that a datagram carries: an address echoed
// back may be as long as the peer made it.
constexpr std::size_t kMostEchoedBytes = 128;

}  // namespace

std::vector<std::uint8_t> string_message_datagram(std::string_view address,
                                                  const std::vector<std::string>& strings,
                                                  std::size_t text_at, std::size_t budget) {
  if (text_at >= strings.size()) text_at = strings.size() - 1;
  budget = std::min(budget, kMostReplyBytes);
  // Whatever a peer sent and is echoed back is made UTF-8 text first, so that no cut and no
  // receiver meets a broken character. Every string but the text is short (addresses, states,
  // ids) or cut short; the text takes what room the datagram has left.
  std::vector<std::string> texts;
  texts.reserve(strings.size());
  for (std::size_t i = 0; i < strings.size(); ++i) {
    std::string text = lossy_utf8(strings[i]);
    texts.push_back(i == text_at ? std::move(text) : cut_text(text, kMostEchoedBytes));
  }
  std::size_t fixed = osc_string_length(address.size()) + osc_string_length(strings.size() + 1);
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (i != text_at) fixed += osc_string_length(texts[i].size());
  const std::size_t room = fixed + 4 <= budget ? budget - fixed - 4 : 0;
  texts[text_at] = cut_text(texts[text_at], room);
  LoMessage message(lo_message_new(), &lo_message_free);
  for (const std::string& text : texts) lo_message_add_string(message.get(), text.c_str());
  return serialise(message, address);
}

std::vector<std::uint8_t> reply_datagram(std::string_view address, bool ok, std::string_view text,
                                         std::string_view job_id, std::size_t budget) {
  std::vector<std::string> strings{std::string(address), ok ? "ok" : "error", std::string(text)};
  if (!job_id.empty()) strings.emplace_back(job_id);
  return string_message_datagram(kReplyAddress, strings, 2, budget);
}

std::size_t error_reply_budget(std::size_t request_bytes) {
  return std::min(kMostReplyBytes, std::max(request_bytes, kLeastErrorReplyBytes));
}

bool applies_snapshot(std::string_view command) {
  return command == "apply_snapshot" || command == "apply_stored_snapshot";
}

std::vector<std::string> job_status(std::string_view job_id, std::string_view command,
                                    const CommandOutcome& outcome) {
  const auto stage = events::final_stage(outcome);
  return {std::string(job_id), std::string(stage),
          applies_snapshot(command) ? snapshot_apply_summary(outcome) : outcome_text(outcome)};
}

std::vector<std::uint8_t> wall_status_datagram(std::int64_t group, bool ready,
                                               std::string_view summary) {
  // The group and the state are short; the summary takes what room the datagram has left.
  constexpr std::size_t kFixed = 32 + 8 + 4 + 12;
  LoMessage message(lo_message_new(), &lo_message_free);
  lo_message_add_int32(message.get(), static_cast<std::int32_t>(group));
  lo_message_add_string(message.get(), ready ? "ready" : "not_ready");
  lo_message_add_string(message.get(),
                        cut_text(lossy_utf8(summary), kMostReplyBytes - kFixed - 4).c_str());
  return serialise(message, kWallStatusAddress);
}

std::vector<std::uint8_t> wall_ready_datagram(std::int64_t group, bool ready) {
  LoMessage message(lo_message_new(), &lo_message_free);
  lo_message_add_int32(message.get(), static_cast<std::int32_t>(group));
  lo_message_add_int32(message.get(), ready ? 1 : 0);
  return serialise(message, kWallReadyAddress);
}

std::vector<std::uint8_t> pong_datagram(std::string_view version) {
  return string_message_datagram(kPongAddress, {std::string(version)});
}

namespace {

bool in_network(const std::uint8_t* address, const Cidr& network) {
  const int whole = network.prefix / 8;
  if (std::memcmp(address, network.bytes, static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = network.prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address[whole] & mask) == (network.bytes[whole] & mask);
}

std::vector<Cidr> loopback_networks() {
  return {*parse_cidr("127.0.0.0/8"), *parse_cidr("::1/128")};
}

}  // namespace

bool source_allowed(const sockaddr_storage& source, const std::vector<Cidr>& allowed) {
  const std::vector<Cidr> networks = allowed.empty() ? loopback_networks() : allowed;
  std::uint8_t v4[4]{};
  const std::uint8_t* v6 = nullptr;
  bool is_v4 = false;
  if (source.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(source);
    std::memcpy(v4, &in.sin_addr, 4);
    is_v4 = true;
  } else if (source.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(source);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      std::memcpy(v4, in6.sin6_addr.s6_addr + 12, 4);
      is_v4 = true;
    } else {
      v6 = in6.sin6_addr.s6_addr;
    }
  } else {
    return false;
  }
  for (const Cidr& network : networks) {
    if (is_v4 && !network.v6 && in_network(v4, network)) return true;
    if (!is_v4 && network.v6 && in_network(v6, network)) return true;
  }
  return false;
}

}  // namespace velmora::serve
