// SPDX-License-Identifier: MIT
// Real uploads to velmora-devsim on 127.x.y.z loopback addresses: the bytes that arrive, the
// events on the way, and every way a device can refuse, fall silent or go away.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>
#include <tuple>

#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"
#include "support/devsim_process.hpp"
#include "transfer/upload.hpp"
#include "transfer_test_kit.hpp"

namespace velmora::transfer {
namespace {

using test_support::DevsimProcess;
using namespace testkit;

Outcome<std::string> upload_to(const DevsimProcess& device, const std::filesystem::path& file,
                               UploadEvents& events) {
  return upload_file({device.address(), file.string(), device.upload_port()}, events);
}

// The shape every successful upload's events must have: data-phase events at chunk boundaries
// with growing counts, the one that completes the size, then the final event.
void expect_event_sequence(const std::vector<ProgressPayload>& events, const std::string& name,
                           std::uint64_t size) {
  ASSERT_FALSE(events.empty());
  const ProgressPayload& last = events.back();
  EXPECT_EQ(last.current, size);
  EXPECT_EQ(last.total, size);
  EXPECT_EQ(last.message, "数据已发完，等待板子硬盘落盘确认...");
  if (size == 0) {
    EXPECT_EQ(events.size(), 1U) << "an empty file has no data-phase event";
    return;
  }
  ASSERT_GE(events.size(), 2U);
  const std::uint64_t chunks = (size + kChunkSize - 1) / kChunkSize;
  EXPECT_LE(events.size() - 1, chunks) << "never more than one event per chunk";
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const ProgressPayload& e = events[i];
    EXPECT_EQ(e.message, "正在发送 " + name + "...");
    EXPECT_EQ(e.total, size);
    EXPECT_GT(e.current, previous);
    EXPECT_TRUE(e.current % kChunkSize == 0 || e.current == size) << e.current;
    previous = e.current;
  }
  EXPECT_EQ(events[events.size() - 2].current, size)
      << "the chunk that completes the size is reported";
}

class UploadSizes : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(UploadSizes, ArriveByteForByteWithTheirEvents) {
  const std::uint64_t size = GetParam();
  DevsimProcess device;
  ASSERT_TRUE(device.started()) << device.error();
  ScratchDir dir;
  const std::string name = "片段 " + std::to_string(size) + ".bin";
  const auto file = make_file(dir / name, size, static_cast<std::uint32_t>(size));
  RecordingEvents events;

  const auto outcome = upload_to(device, file, events);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome.value(), "文件发送成功并已安全存入板子！");
  EXPECT_TRUE(same_file(file, device.storage() / name));
  expect_event_sequence(events.events(), name, size);
}

INSTANTIATE_TEST_SUITE_P(Files, UploadSizes,
                         ::testing::Values(0, 1, 65536, 65537, 40ULL * 1024 * 1024 + 12345));

TEST(UploadEvents, EmptyAndSmallFilesGiveExactSequences) {
  DevsimProcess device;
  ASSERT_TRUE(device.started()) << device.error();
  ScratchDir dir;
  {
    RecordingEvents events;
    ASSERT_TRUE(upload_to(device, make_file(dir / "empty.bin", 0), events).ok());
    const auto seen = events.events();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].to_json(), draining_progress(0).to_json());
  }
  {
    RecordingEvents events;
    ASSERT_TRUE(upload_to(device, make_file(dir / "small.bin", 1000), events).ok());
    const auto seen = events.events();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].to_json(), sending_progress("small.bin", 1000, 1000).to_json());
    EXPECT_EQ(seen[1].to_json(), draining_progress(1000).to_json());
  }
}

TEST(UploadConcurrency, SeveralUploadsAtOnceShareNothing) {
  DevsimProcess device;
  ASSERT_TRUE(device.started()) << device.error();
  ScratchDir dir;
  constexpr int kUploads = 4;
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < kUploads; ++i)
    files.push_back(make_file(dir / ("part" + std::to_string(i) + ".bin"), (3ULL << 20) + i,
                              static_cast<std::uint32_t>(100 + i)));
  std::vector<RecordingEvents> events(kUploads);
  std::vector<std::optional<Outcome<std::string>>> outcomes(kUploads);
  std::vector<std::thread> uploads;
  for (int i = 0; i < kUploads; ++i)
    uploads.emplace_back([&, i] { outcomes[i].emplace(upload_to(device, files[i], events[i])); });
  for (auto& t : uploads) t.join();
  for (int i = 0; i < kUploads; ++i) {
    ASSERT_TRUE(outcomes[i]->ok()) << outcomes[i]->error();
    EXPECT_TRUE(same_file(files[i], device.storage() / files[i].filename()));
    expect_event_sequence(events[i].events(), files[i].filename().string(), (3ULL << 20) + i);
  }
}

TEST(UploadPath, NameIsTheLastComponent) {
  DevsimProcess device;
  ASSERT_TRUE(device.started()) << device.error();
  ScratchDir dir;
  const auto file = make_file(dir / "clip.mp4", 5000);
  RecordingEvents events;
  // Repeated separators and "." components do not change the name the device is told.
  const std::string path = dir.path().string() + "//./clip.mp4";
  ASSERT_TRUE(upload_file({device.address(), path, device.upload_port()}, events).ok());
  EXPECT_TRUE(same_file(file, device.storage() / "clip.mp4"));
}

struct DeviceFault {
  std::string label;
  std::vector<std::string> devsim_args;
  std::uint64_t size;
  std::string expected;  // the whole error text, or "" for success
};

void PrintTo(const DeviceFault& fault, std::ostream* out) {
  *out << fault.label;
}

class UploadDeviceReplies : public ::testing::TestWithParam<DeviceFault> {};

TEST_P(UploadDeviceReplies, AreJudgedAsTheOperatorSeesThem) {
  const DeviceFault& c = GetParam();
  DevsimProcess device(c.devsim_args);
  ASSERT_TRUE(device.started()) << device.error();
  ScratchDir dir;
  const auto file = make_file(dir / "clip.bin", c.size);
  RecordingEvents events;
  const std::size_t fds_before = open_fd_count();
  const auto outcome = upload_to(device, file, events);
  EXPECT_EQ(open_fd_count(), fds_before) << "the file and the socket are closed on every path";
  if (c.expected.empty()) {
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_TRUE(same_file(file, device.storage() / "clip.bin"));
  } else {
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.expected);
    // A device that never says it is ready did not answer in time; every other fault here is
    // the device's refusal or a missing confirmation.
    EXPECT_EQ(outcome.kind(),
              c.label == "NoReadyReply" ? FailureKind::unreachable : FailureKind::device_refused);
  }
  // Events only ever follow an accepted ready reply.
  if (c.expected.starts_with("板子拒绝接收") || c.expected.starts_with("等待板子准备信号超时")) {
    EXPECT_TRUE(events.events().empty());
  }
}

const std::string kTimedOut = system_error_text(EAGAIN);

INSTANTIATE_TEST_SUITE_P(
    Devsim, UploadDeviceReplies,
    ::testing::Values(
        DeviceFault{"ReadyWithCrLf", {"--ready-reply", "READY\\r\\n"}, 70000, ""},
        DeviceFault{"ReadyAfterSpace", {"--ready-reply", " READY"}, 70000, ""},
        DeviceFault{"SlowReady", {"--delay-ready", "300"}, 70000, ""},
        DeviceFault{"SuccessWithCrLf", {"--final-reply", "\\r\\nSUCCESS\\r\\n"}, 70000, ""},
        DeviceFault{
            "ReadyLowerCase", {"--ready-reply", "ready\\r\\n"}, 10, "板子拒绝接收，原因：ready"},
        DeviceFault{"ReadyInvalidUtf8",
                    {"--ready-reply", "\\xffREADY"},
                    10,
                    "板子拒绝接收，原因：\xEF\xBF\xBDREADY"},
        DeviceFault{"ClosedInsteadOfReady",
                    {"--upload-close-at", "ready", "--ready-reply", ""},
                    10,
                    "板子拒绝接收，原因："},
        DeviceFault{"NoReadyReply", {"--no-ready-reply"}, 10, "等待板子准备信号超时：" + kTimedOut},
        DeviceFault{"ClosedBeforeConfirming",
                    {"--upload-close-at", "final"},
                    70000,
                    "板子未返回确认信息即断开连接"},
        DeviceFault{"NoConfirmation",
                    {"--no-final-reply"},
                    70000,
                    "等待板子落盘确认超时或中断：" + kTimedOut},
        DeviceFault{"StorageFailed",
                    {"--final-reply", "ERROR: disk full\\n"},
                    70000,
                    "板子最终保存失败：ERROR: disk full"},
        DeviceFault{"SuccessAmongOtherWords",
                    {"--final-reply", "NOT SUCCESS\\r\\n"},
                    70000,
                    "板子最终保存失败：NOT SUCCESS"}),
    [](const ::testing::TestParamInfo<DeviceFault>& param) { return param.param.label; });

TEST(UploadInterrupted, ADeviceThatGoesAwayMidDataIsATransferErrorNotASignal) {
  DevsimProcess device({"--upload-close-at", "data:65536"});
  ASSERT_TRUE(device.started()) << device.error();
  ScratchDir dir;
  RecordingEvents events;
  // Far more than the socket buffers hold, so the console is still writing when the device leaves.
  const auto file = make_file(dir / "big.bin", 64ULL << 20);
  const std::size_t fds_before = open_fd_count();
  const auto outcome = upload_to(device, file, events);
  EXPECT_EQ(open_fd_count(), fds_before);
  ASSERT_FALSE(outcome.ok());
  const std::vector<std::string> expected = {"传输中断：" + system_error_text(ECONNRESET),
                                             "传输中断：" + system_error_text(EPIPE)};
  EXPECT_NE(std::find(expected.begin(), expected.end(), outcome.error()), expected.end())
      << outcome.error();
}

TEST(UploadConnect, RefusedConnectionIsReportedWithTheSystemError) {
  ScratchDir dir;
  RecordingEvents events;
  const auto outcome =
      upload_file({"127.0.0.1", make_file(dir / "a.bin", 10).string(), unused_port()}, events);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "无法连接目标设备：Connection refused (os error 111)");
  EXPECT_EQ(outcome.kind(), FailureKind::unreachable);
  EXPECT_TRUE(events.events().empty());
}

TEST(UploadConnect, AMalformedAddressIsRefusedBeforeAnyLookup) {
  // The address is checked first: were it not refused, the missing file would fail the upload
  // before any lookup, so this test sends nothing to the network whatever happens.
  RecordingEvents events;
  for (const char* ip : {"192.168.1.300", "10.0.0", "1.2.3.4.5", "127.0.0.01"}) {
    const auto outcome = upload_file({ip, "/nonexistent/clip.mp4", 8889}, events);
    ASSERT_FALSE(outcome.ok()) << ip;
    EXPECT_EQ(outcome.error(), std::string("IP 格式错误：") + ip);
    EXPECT_EQ(outcome.kind(), FailureKind::invalid_argument) << ip;
  }
  EXPECT_TRUE(events.events().empty());
}

TEST(UploadConnect, AHostNameIsResolvedAndItsAddressesTried) {
  // localhost is the one name resolved outside a test namespace: /etc/hosts answers it.
  DevsimProcess device(DevsimProcess::Address{"127.0.0.1"},
                       {"--udp-port", "0", "--tcp-port", "0", "--upload-port", "0"});
  ASSERT_TRUE(device.started()) << device.error();
  ScratchDir dir;
  const auto file = make_file(dir / "named.bin", 3000);
  RecordingEvents events;
  const auto outcome = upload_file({"localhost", file.string(), device.upload_port()}, events);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(same_file(file, device.storage() / "named.bin"));
}

// A listener that only counts whether anyone connected.
class Witness {
 public:
  Witness() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_.get(), 4);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t port() const { return port_; }
  bool someone_connected() const {
    UniqueFd accepted(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return accepted.valid();
  }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

TEST(UploadLocalChecks, BadPathsAndFilesNeverTouchTheNetwork) {
  ScratchDir dir;
  make_file(dir / "bad\xff.bin", 10);
  make_file(dir / "show.mp4\n0", 10);
  make_file(dir / "other.mp4", 10);
  std::filesystem::create_directory(dir / "sub");
  const std::string base = dir.path().string();
  constexpr auto invalid = FailureKind::invalid_argument;
  const std::vector<std::tuple<std::string, std::string, FailureKind>> cases = {
      {base + "/show.mp4\n0", "文件名含有换行符等控制字符，无法发送：show.mp4\\n0", invalid},
      // The system would open other.mp4 and the device would store it as show.mp4.
      {base + "/other.mp4" + std::string(1, '\0') + "/show.mp4",
       "无法打开文件：" + system_error_text(EINVAL), invalid},
      {"/dev/null", "无法打开文件：not a regular file", FailureKind::io},
      {"", "无效的文件路径", invalid},
      {"/", "无效的文件路径", invalid},
      {base + "/..", "无效的文件路径", invalid},
      {base + "/sub/../..", "无效的文件路径", invalid},
      {base + "/bad\xff.bin", "文件名编码错误", invalid},
      {base + "/missing.bin", "无法打开文件：" + system_error_text(ENOENT), FailureKind::not_found},
      {base + "/sub", "无法打开文件：" + system_error_text(EISDIR), FailureKind::io},
  };
  Witness witness;
  const std::size_t fds_before = open_fd_count();
  for (const auto& [path, message, kind] : cases) {
    RecordingEvents events;
    const auto outcome = upload_file({"127.0.0.1", path, witness.port()}, events);
    EXPECT_EQ(open_fd_count(), fds_before) << path;
    ASSERT_FALSE(outcome.ok()) << path;
    EXPECT_EQ(outcome.error(), message) << path;
    EXPECT_EQ(kind_name(outcome.kind()), kind_name(kind)) << path;
    EXPECT_TRUE(events.events().empty());
  }
  EXPECT_FALSE(witness.someone_connected());
}

// Runs an upload on its own thread and gives it `limit` to end. An upload still running then is
// released by `release` (which must make it end) and reported as never ending.
Outcome<std::string> upload_within(const UploadRequest& request, std::chrono::seconds limit,
                                   const std::function<void()>& release) {
  RecordingEvents events;
  std::promise<Outcome<std::string>> ended;
  auto outcome = ended.get_future();
  std::thread uploader([&] { ended.set_value(upload_file(request, events)); });
  const bool in_time = outcome.wait_for(limit) == std::future_status::ready;
  if (!in_time) release();
  uploader.join();
  if (!in_time)
    return fail("the upload did not end within " + std::to_string(limit.count()) + " s");
  return outcome.get();
}

TEST(UploadLocalChecks, AFifoIsRefusedWithoutWaitingForAWriter) {
  ScratchDir dir;
  const auto fifo = dir / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Witness witness;
  const auto outcome =
      upload_within({"127.0.0.1", fifo.string(), witness.port()}, std::chrono::seconds(5), [&] {
        // A writer that comes and goes lets a waiting open return.
        UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      });
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "无法打开文件：not a regular file");
  EXPECT_FALSE(witness.someone_connected());
}

const std::string kStalled = "传输中断：" + system_error_text(EAGAIN);

struct TimedUpload {
  Outcome<std::string> outcome;
  std::chrono::steady_clock::duration took;
};

// Uploads `file` under `stall_limit`; an upload still running after a minute is ended by
// stopping the device and reported as never ending.
TimedUpload upload_with_stall_limit(DevsimProcess& device, const std::filesystem::path& file,
                                    std::chrono::milliseconds stall_limit) {
  UploadRequest request{device.address(), file.string(), device.upload_port()};
  request.stall_limit = stall_limit;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = upload_within(request, std::chrono::seconds(60), [&] { (void)device.stop(); });
  return {std::move(outcome), std::chrono::steady_clock::now() - started};
}

TEST(UploadStall, ADeviceThatAcceptsNothingForTheStallLimitEndsTheUpload) {
  DevsimProcess device({"--upload-stall-after", "1048576"});
  ASSERT_TRUE(device.started()) << device.error();
  ScratchDir dir;
  // Far more than the socket buffers hold, so the console is left with bytes nobody takes.
  const auto file = make_file(dir / "big.bin", 64ULL << 20);
  const auto limit = std::chrono::milliseconds(500);
  const TimedUpload upload = upload_with_stall_limit(device, file, limit);
  ASSERT_FALSE(upload.outcome.ok());
  EXPECT_EQ(upload.outcome.error(), kStalled);
  EXPECT_GE(upload.took, limit);
}

TEST(UploadStall, ASlowDeviceThatKeepsTakingBytesIsNeverCut) {
  // 32 KiB every 20 ms: the device takes bytes all the time, yet a send may wait longer than
  // the limit for room (the kernel wakes a waiting sender only once a third of its buffer is
  // free). The whole upload lasts many times the limit.
  DevsimProcess device({"--upload-pace", "32768:20"});
  ASSERT_TRUE(device.started()) << device.error();
  ScratchDir dir;
  const auto file = make_file(dir / "slow.bin", 6ULL << 20);
  const auto limit = std::chrono::milliseconds(250);
  const TimedUpload upload = upload_with_stall_limit(device, file, limit);
  ASSERT_TRUE(upload.outcome.ok()) << upload.outcome.error();
  EXPECT_TRUE(same_file(file, device.storage() / "slow.bin"));
  EXPECT_GT(upload.took, 4 * limit);
}

// Runs an upload on its own thread, changes the file once the upload is connected (its size
// already read) and waiting for the device's slow ready reply, and returns the outcome.
Outcome<std::string> upload_and_change(const DevsimProcess& device,
                                       const std::filesystem::path& file, RecordingEvents& events,
                                       const std::function<void()>& change) {
  std::optional<Outcome<std::string>> outcome;
  std::thread uploader([&] { outcome.emplace(upload_to(device, file, events)); });
  const bool connected =
      wait_until([&] { return connection_established_to(device.address(), device.upload_port()); });
  if (connected) change();
  uploader.join();
  if (!connected) return fail("the upload never connected");
  return std::move(*outcome);
}

TEST(UploadChangingFile, AGrowingFileSendsExactlyTheAnnouncedBytes) {
  DevsimProcess device({"--delay-ready", "1500"});
  ASSERT_TRUE(device.started()) << device.error();
  ScratchDir dir;
  const std::uint64_t announced = 200000;
  const auto file = make_file(dir / "growing.bin", announced);
  RecordingEvents events;
  // Far more than the socket buffers hold: a console that sent the extra bytes would still be
  // writing them when the device, done with the announced count, confirms and hangs up.
  const auto outcome =
      upload_and_change(device, file, events, [&] { append_bytes(file, 48ULL << 20, 99); });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_GT(std::filesystem::file_size(file), announced);
  EXPECT_TRUE(same_prefix(file, device.storage() / "growing.bin", announced));
  expect_event_sequence(events.events(), "growing.bin", announced);
}

TEST(UploadChangingFile, AFileCutShortStillReportsTheEndAndWaitsForTheDevice) {
  DevsimProcess device({"--delay-ready", "1500"});
  ASSERT_TRUE(device.started()) << device.error();
  ScratchDir dir;
  const std::uint64_t announced = 300000;
  const auto file = make_file(dir / "shrinking.bin", announced);
  RecordingEvents events;
  const auto outcome =
      upload_and_change(device, file, events, [&] { std::filesystem::resize_file(file, 100000); });
  ASSERT_FALSE(outcome.ok());
  // The device keeps waiting for the missing bytes, so the confirmation never comes.
  EXPECT_EQ(outcome.error(), "等待板子落盘确认超时或中断：" + kTimedOut);
  const auto seen = events.events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().to_json(), draining_progress(announced).to_json());
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_LE(seen[i].current, 100000U);
}

}  // namespace
}  // namespace velmora::transfer
