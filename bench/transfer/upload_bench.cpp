// SPDX-License-Identifier: MIT
// Upload throughput, memory and event rate against velmora-devsim on loopback.
//
//   velmora-upload-bench [--size-mib N] [--runs N] [--dir FOLDER]
//
// 1. Throughput: the same file is streamed N times each, interleaved, (a) by a plain writer
//    into a TCP sink that discards what it gets, (b) by the console's upload to velmora-devsim
//    (name, size, READY, data, SUCCESS), and (c) by the upload to an in-process device that
//    discards the data instead of storing it. Reports the medians and the ratios to (a).
// 2. Memory: `velmoractl upload` (the real command through the command table) sends a 16 MiB
//    and the large file; its peak resident size is read from wait4.
// 3. Events: how many `upload-progress` events the large upload produced, per second of data
//    phase, and against the number of chunks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "support/devsim_process.hpp"
#include "transfer/upload.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using velmora::UniqueFd;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void make_file(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(1 << 13);  // 64 KiB
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) word = random();
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - written, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

// The baseline: read the file in 64 KiB chunks and write them into a loopback socket whose far
// end discards everything. Returns the seconds until the sink has seen the last byte.
// CPU time of the calling thread (user + system), which load on the machine does not inflate.
double thread_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of another process so far, from /proc/PID/stat (utime + stime).
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stod(field);
    if (index == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double plain_socket_run(const std::filesystem::path& file, double& writer_cpu) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener.get(), 1);
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);

  std::uint64_t sunk = 0;
  std::thread sink([&] {
    UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::vector<char> buffer(1 << 16);
    for (ssize_t got; (got = ::recv(peer.get(), buffer.data(), buffer.size(), 0)) > 0;)
      sunk += static_cast<std::uint64_t>(got);
  });
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  {
    UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::connect(out.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::vector<char> buffer(1 << 16);
    for (ssize_t got; (got = ::read(in.get(), buffer.data(), buffer.size())) > 0;) {
      for (ssize_t done = 0; done < got;) {
        const ssize_t sent = ::send(out.get(), buffer.data() + done,
                                    static_cast<std::size_t>(got - done), MSG_NOSIGNAL);
        if (sent <= 0) return -1;
        done += sent;
      }
    }
  }
  writer_cpu = thread_cpu_seconds() - cpu_start;
  sink.join();
  const double elapsed = seconds_since(start);
  return sunk == std::filesystem::file_size(file) ? elapsed : -1;
}

// A device that speaks the upload exchange but keeps nothing: it reads the two lines, says
// READY, discards exactly the announced bytes and says SUCCESS. Against it the upload's own cost
// shows, without the simulator's storage writes.
class DiscardingDevice {
 public:
  DiscardingDevice() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 1);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t port() const { return port_; }

  // Serves one upload on its own thread.
  std::thread serve_one() {
    return std::thread([this] {
      UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::vector<char> buffer(1 << 16);
      std::string head;
      while (std::count(head.begin(), head.end(), '\n') < 2) {
        const ssize_t got = ::recv(peer.get(), buffer.data(), buffer.size(), 0);
        if (got <= 0) return;
        head.append(buffer.data(), static_cast<std::size_t>(got));
      }
      const std::size_t first = head.find('\n');
      const std::size_t second = head.find('\n', first + 1);
      const std::uint64_t size = std::stoull(head.substr(first + 1, second - first - 1));
      std::uint64_t data = head.size() - second - 1;
      ::send(peer.get(), "READY\n", 6, MSG_NOSIGNAL);
      while (data < size) {
        const ssize_t got = ::recv(peer.get(), buffer.data(), buffer.size(), 0);
        if (got <= 0) return;
        data += static_cast<std::uint64_t>(got);
      }
      ::send(peer.get(), "SUCCESS\n", 8, MSG_NOSIGNAL);
    });
  }

 private:
  UniqueFd listener_;
  std::uint16_t port_ = 0;
};

class CountingEvents final : public velmora::transfer::UploadEvents {
 public:
  void progress(const velmora::ProgressPayload& payload) override {
    const auto now = Clock::now();
    if (count == 0) first = now;
    if (payload.message.starts_with("正在发送")) last_data = now;
    ++count;
  }
  std::size_t count = 0;
  Clock::time_point first{}, last_data{};
};

struct UploadRun {
  double seconds = -1;
  double cpu = 0;  // the uploading thread's
  CountingEvents events;
};

UploadRun upload_run(const std::string& address, std::uint16_t port,
                     const std::filesystem::path& file) {
  UploadRun run;
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  auto outcome = velmora::transfer::upload_file({address, file.string(), port}, run.events);
  run.cpu = thread_cpu_seconds() - cpu_start;
  run.seconds = seconds_since(start);
  if (!outcome) {
    std::fprintf(stderr, "upload failed: %s\n", outcome.error().c_str());
    run.seconds = -1;
  }
  return run;
}

// Peak resident size, in KiB, of `velmoractl upload ADDRESS FILE`; -1 on failure.
long cli_peak_rss_kib(const std::string& address, const std::filesystem::path& file) {
  std::string program = std::string(VELMORA_BUILD_DIR) + "/bin/velmoractl";
  std::vector<std::string> args{program, "upload", address, file.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  int runs = 5;
  std::filesystem::path dir = "/dev/shm";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--size-mib")
      size_mib = std::stoull(argv[i + 1]);
    else if (key == "--runs")
      runs = std::stoi(argv[i + 1]);
    else if (key == "--dir")
      dir = argv[i + 1];
  }
  const std::uint64_t size = size_mib << 20;
  const std::filesystem::path work = dir / ("velmora-upload-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  const auto large = work / "large.bin";
  const auto small = work / "small.bin";
  make_file(large, size);
  make_file(small, 16ULL << 20);

  // The device keeps its files in the same (memory) file system as the source, so no disk sets
  // the pace; its ports stay 8889, the one velmoractl always uses.
  ::setenv("TMPDIR", dir.c_str(), 1);  // where the device helper makes its storage folder
  velmora::test_support::DevsimProcess device;
  if (!device.started()) {
    std::fprintf(stderr, "%s\n", device.error().c_str());
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
    return 1;
  }
  DiscardingDevice discarding;

  std::vector<double> plain, bare, stored;
  std::vector<double> plain_cpu, bare_cpu, stored_cpu, devsim_cpu;
  std::vector<std::size_t> event_counts;
  std::vector<double> event_rates;
  std::error_code ignored;
  for (int run = 0; run < runs; ++run) {
    double writer_cpu = 0;
    plain.push_back(plain_socket_run(large, writer_cpu));
    plain_cpu.push_back(writer_cpu);
    std::thread served = discarding.serve_one();
    const UploadRun bare_run = upload_run("127.0.0.1", discarding.port(), large);
    served.join();
    bare.push_back(bare_run.seconds);
    bare_cpu.push_back(bare_run.cpu);
    const double devsim_before = process_cpu_seconds(device.pid());
    UploadRun measured = upload_run(device.address(), device.upload_port(), large);
    devsim_cpu.push_back(process_cpu_seconds(device.pid()) - devsim_before);
    stored_cpu.push_back(measured.cpu);
    // Keep the device's storage from filling memory between runs.
    std::filesystem::remove(device.storage() / large.filename(), ignored);
    stored.push_back(measured.seconds);
    event_counts.push_back(measured.events.count);
    const double data_phase =
        std::chrono::duration<double>(measured.events.last_data - measured.events.first).count();
    event_rates.push_back(
        data_phase > 0 ? static_cast<double>(measured.events.count - 1) / data_phase : 0);
    std::printf(
        "run %d: plain %.3f s, upload (discarding device) %.3f s, upload (devsim) %.3f s, "
        "%zu events\n",
        run + 1, plain.back(), bare.back(), stored.back(), measured.events.count);
  }
  const double mib = static_cast<double>(size_mib);
  const double plain_median = median(plain);
  const double bare_median = median(bare);
  const double stored_median = median(stored);
  const std::uint64_t chunks = (size + 65535) / 65536;
  std::printf("\nfile: %llu MiB, %d runs each, interleaved\n",
              static_cast<unsigned long long>(size_mib), runs);
  std::printf("plain writer -> socket sink : median %.3f s (%.0f MiB/s)\n", plain_median,
              mib / plain_median);
  std::printf("upload -> discarding device : median %.3f s (%.0f MiB/s), ratio to plain %.2f\n",
              bare_median, mib / bare_median, plain_median / bare_median);
  std::printf("upload -> devsim (stores)   : median %.3f s (%.0f MiB/s), ratio to plain %.2f\n",
              stored_median, mib / stored_median, plain_median / stored_median);
  std::printf(
      "sending thread CPU (median): plain %.3f s, upload to discarding device %.3f s, "
      "upload to devsim %.3f s; devsim process CPU per upload %.3f s\n",
      median(plain_cpu), median(bare_cpu), median(stored_cpu), median(devsim_cpu));
  std::printf(
      "events per devsim upload: min %zu, max %zu (chunks: %llu); "
      "rate in the data phase: median %.1f/s\n",
      *std::min_element(event_counts.begin(), event_counts.end()),
      *std::max_element(event_counts.begin(), event_counts.end()),
      static_cast<unsigned long long>(chunks), median(event_rates));

  const long rss_small = cli_peak_rss_kib(device.address(), small);
  std::filesystem::remove(device.storage() / small.filename(), ignored);
  const long rss_large = cli_peak_rss_kib(device.address(), large);
  std::filesystem::remove(device.storage() / large.filename(), ignored);
  std::printf("velmoractl upload peak RSS: 16 MiB file %ld KiB, %llu MiB file %ld KiB\n", rss_small,
              static_cast<unsigned long long>(size_mib), rss_large);

  device.stop();
  std::filesystem::remove_all(work, ignored);
  return 0;
}
