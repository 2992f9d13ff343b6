// SPDX-License-Identifier: MIT
#pragma once
// Everything velmora-devsim can be told on its command line: where it listens, its initial
// state, and the scripted faults tests use to make it misbehave at one chosen step.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device_state.hpp"
#include "protocol/ports.hpp"

namespace velmora::devsim {

struct UploadFaults {
  enum class CloseAt { never, name, ready, data, final };

  std::string ready_reply = "READY\n";
  std::string final_reply = "SUCCESS\n";
  bool no_ready_reply = false;
  bool no_final_reply = false;
  int delay_ready_ms = 0;
  int delay_final_ms = 0;
  CloseAt close_at = CloseAt::never;
  std::uint64_t close_after_bytes = 0;       // for CloseAt::data
  std::optional<std::uint64_t> stall_after;  // stop reading after this many data bytes
  // A slow device that keeps taking bytes: when set, data is read at most `pace_bytes` at a
  // time through a small receive buffer, with a pause of `pace_ms` after each read.
  std::size_t pace_bytes = 0;
  int pace_ms = 0;
};

enum class QueryMode { normal, no_newline, extra_lines, endless, none, close };

struct QueryFaults {
  QueryMode mode = QueryMode::normal;
  std::optional<std::string> reply;  // sent instead of the file list, exactly as given
  int delay_ms = 0;
  int drip_ms = 0;  // when set, the reply goes out one byte at a time, this far apart
};

struct DiscoveryFaults {
  bool no_reply = false;
  std::vector<std::string> payloads;  // sent instead of the JSON reply, one datagram each
  int delay_ms = 0;
  int copies = 1;
};

struct Options {
  std::string address = "127.0.0.1";
  std::string storage;  // empty: a fresh temporary folder, removed at exit
  std::string log;      // empty: no log; "-": standard output
  std::uint16_t udp_port = protocol::discovery_port;
  std::uint16_t tcp_port = protocol::command_port;
  std::uint16_t upload_port = protocol::upload_port;
  std::string netns;
  bool allow_remote = false;
  bool exit_with_parent = false;
  std::string configure_interface;  // "IF=ADDR/PREFIX", set up after entering --netns
  std::string instances;            // a file naming several devices to run in this one process
  std::uint64_t max_upload_size = 16ULL << 30;
  bool no_accept = false;  // never accept on the command port; its backlog of one fills
  DeviceState initial;
  UploadFaults upload;
  QueryFaults query;
  DiscoveryFaults discovery;
};

// Either options to run with, or a text to print and the status to exit with (help, errors).
struct CommandLine {
  std::optional<Options> options;
  std::string output;
  int exit_code = 0;
};

CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace velmora::devsim
