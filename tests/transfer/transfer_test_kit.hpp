// SPDX-License-Identifier: MIT
#pragma once
// What the upload tests share: files of known content, byte-for-byte comparison, a recording
// event sink and a look at the machine's TCP table (scratch folders and the descriptor count
// come from the test-support library).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.hpp"
#include "support/scratch_dir.hpp"
#include "transfer/upload.hpp"

namespace velmora::transfer::testkit {

using velmora::test_support::open_fd_count;
using velmora::test_support::ScratchDir;

// Appends `size` pseudo-random bytes (seeded, so every run writes the same content).
inline void append_bytes(const std::filesystem::path& path, std::uint64_t size,
                         std::uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  std::mt19937 random(seed);
  std::vector<char> block(1 << 16);
  while (size > 0) {
    for (char& c : block) c = static_cast<char>(random());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

inline std::filesystem::path make_file(const std::filesystem::path& path, std::uint64_t size,
                                       std::uint32_t seed = 7) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  append_bytes(path, size, seed);
  return path;
}

// True when `copy` holds exactly the first `length` bytes of `original`.
inline bool same_prefix(const std::filesystem::path& original, const std::filesystem::path& copy,
                        std::uint64_t length) {
  std::error_code error;
  if (std::filesystem::file_size(copy, error) != length || error) return false;
  std::ifstream a(original, std::ios::binary);
  std::ifstream b(copy, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  while (length > 0) {
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(length, x.size()));
    if (!a.read(x.data(), n) || !b.read(y.data(), n)) return false;
    if (!std::equal(x.begin(), x.begin() + n, y.begin())) return false;
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

inline bool same_file(const std::filesystem::path& original, const std::filesystem::path& copy) {
  return same_prefix(original, copy, std::filesystem::file_size(original));
}

class RecordingEvents final : public UploadEvents {
 public:
  void progress(const ProgressPayload& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(payload);
  }
  std::vector<ProgressPayload> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ProgressPayload> events_;
};

// True once this machine has an established TCP connection to address:port, i.e. an upload has
// read its file's size and connected.
inline bool connection_established_to(const std::string& address, std::uint16_t port) {
  in_addr raw{};
  if (::inet_pton(AF_INET, address.c_str(), &raw) != 1) return false;
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "%08X:%04X", raw.s_addr, port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    char local[64], remote[64], state[8];
    if (std::sscanf(line.c_str(), " %*s %63s %63s %7s", local, remote, state) != 3) continue;
    if (std::string(remote) == wanted && std::string(state) == "01") return true;
  }
  return false;
}

inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A loopback port on 127.0.0.1 that nothing listens on right now.
inline std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace velmora::transfer::testkit
