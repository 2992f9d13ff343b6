// Wall workflows in one command each: `distribute`, `snapshot save|list|show|apply`, `watch`.
// The work is the workflows library's (src/workflows), shared with the window; this file parses
// options and draws what the library reports, for a terminal, as lines or as JSON lines.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "cli.hpp"
#include "common/app_paths.hpp"
#include "report.hpp"
#include "slicing/ffmpeg_lookup.hpp"
#include "snapshot/snapshot.hpp"
#include "watch_view.hpp"
#include "workflows/distribute.hpp"
#include "workflows/snapshots.hpp"
#include "workflows/wall.hpp"
#include "workflows/watch.hpp"

namespace velmora::cli {

namespace {

using namespace velmora::workflows;

// Cuts a line to the terminal's width so that a redrawn block never wraps.
std::string fit(const std::string& line, std::size_t columns) {
  if (display_width(line) < columns) return line;
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(line[i]);
    if (lead >= 0xF0)
      length = 4;
    else if (lead >= 0xE0)
      length = 3;
    else if (lead >= 0xC0)
      length = 2;
    const std::string next = line.substr(i, length);
    if (display_width(out) + display_width(next) + 1 >= columns) break;
    out += next;
    i += length;
  }
  return out;
}

void print_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) print_line(line);
}

std::string json_line(json::Record record) {
  return json::write_compact(std::move(record));
}

// --------------------------------------------------------------------------------- distribute

struct DistributeOptions {
  std::string video;
  std::int32_t group = 1;
  std::string size = "1920x1080";
  std::optional<std::int32_t> blend;
  std::string prefix;
  int parallel = 4;
  bool json = false;
};

std::string tile_label(const TileReport& r) {
  return position_text(r.tile.row, r.tile.col) + " " + r.tile.device.ip;
}

// Without a terminal: one line per step that matters.
class PlainView : public DistributeObserver {
 public:
  void planned(const WallPlan& plan, std::int32_t blend) override {
    print_line("group " + std::to_string(plan.group) + ": " + std::to_string(plan.size.rows) +
               " x " + std::to_string(plan.size.cols) + " wall, blend " + std::to_string(blend) +
               "%, " + std::to_string(plan.tiles.size()) + " devices");
  }
  void slice_progress(const ProgressPayload& payload) override {
    print_line("slice [" + std::to_string(payload.current) + "/" + std::to_string(payload.total) +
               "] " + payload.message);
  }
  void tile_changed(const TileReport& r) override {
    switch (r.state) {
      case TileState::uploading:
        print_line(tile_label(r) + ": uploading " + r.name + " (" + bytes_text(r.bytes) + ")" +
                   (r.attempts > 1 ? ", second attempt" : ""));
        break;
      case TileState::done:
        print_line(tile_label(r) + ": stored and checked in " + seconds_text(r.seconds));
        break;
      case TileState::failed:
        print_line(tile_label(r) + ": failed: " + r.error);
        break;
      case TileState::skipped:
        print_line(tile_label(r) + ": " + r.error);
        break;
      default:
        break;
    }
  }
  void retrying(const TileReport& r) override {
    print_line(tile_label(r) + ": failed (" + r.error + "); retrying once");
  }
};

// --json: every step as one JSON line.
class JsonView : public DistributeObserver {
 public:
  void planned(const WallPlan& plan, std::int32_t blend) override {
    json::Array tiles;
    for (const auto& t : plan.tiles)
      tiles.push_back(json::Record{{"row", t.row}, {"col", t.col}, {"ip", t.device.ip}});
    print_line(json_line({{"event", "plan"},
                          {"group", plan.group},
                          {"rows", plan.size.rows},
                          {"cols", plan.size.cols},
                          {"blendPct", blend},
                          {"tiles", std::move(tiles)}}));
  }
  void slice_progress(const ProgressPayload& payload) override {
    print_line(json_line({{"event", "slice-progress"}, {"payload", payload.to_json()}}));
  }
  void tile_changed(const TileReport& r) override {
    print_line(json_line({{"event", "tile"},
                          {"ip", r.tile.device.ip},
                          {"row", r.tile.row},
                          {"col", r.tile.col},
                          {"state", state_name(r.state)},
                          {"attempt", r.attempts},
                          {"error", r.error}}));
  }
  void upload_progress(const TileReport& r) override {
    print_line(json_line({{"event", "upload-progress"},
                          {"ip", r.tile.device.ip},
                          {"current", r.sent},
                          {"total", r.bytes}}));
  }
  void retrying(const TileReport& r) override {
    print_line(json_line({{"event", "retry"}, {"ip", r.tile.device.ip}, {"error", r.error}}));
  }
};

// On a terminal: a block of lines redrawn in place, one per device and a total.
class BoardView : public DistributeObserver {
 public:
  void planned(const WallPlan& plan, std::int32_t blend) override {
    std::lock_guard lock(mutex_);
    title_ = "group " + std::to_string(plan.group) + ": " + std::to_string(plan.size.rows) + " x " +
             std::to_string(plan.size.cols) + " wall, blend " + std::to_string(blend) + "%";
    for (const auto& tile : plan.tiles) tiles_.push_back(TileReport{tile});
    draw(true);
  }
  void slice_progress(const ProgressPayload& payload) override {
    std::lock_guard lock(mutex_);
    slicing_ = "slicing   " + bar_text(payload.current, payload.total) + "  " + payload.message;
    draw(true);
  }
  void tile_changed(const TileReport& r) override { store(r, true); }
  void upload_progress(const TileReport& r) override { store(r, false); }
  void retrying(const TileReport& r) override { store(r, true); }

  void finish() {
    std::lock_guard lock(mutex_);
    draw(true);
  }

 private:
  void store(const TileReport& r, bool force) {
    std::lock_guard lock(mutex_);
    for (auto& tile : tiles_)
      if (tile.tile.index == r.tile.index) tile = r;
    draw(force);
  }

  void draw(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    std::vector<std::vector<std::string>> rows;
    std::uint64_t sent = 0, total = 0;
    std::size_t done = 0, failed = 0;
    for (const auto& t : tiles_) {
      sent += t.state == TileState::done ? t.bytes : std::min(t.sent, t.bytes);
      total += t.bytes;
      done += t.state == TileState::done ? 1 : 0;
      failed += t.state == TileState::failed || t.state == TileState::skipped ? 1 : 0;
      std::string state = state_name(t.state);
      if (t.attempts > 1 && t.state == TileState::uploading) state += " (retry)";
      if (t.state == TileState::failed || t.state == TileState::skipped) state += ": " + t.error;
      rows.push_back({position_text(t.tile.row, t.tile.col), t.tile.device.ip,
                      bar_text(t.state == TileState::done ? t.bytes : t.sent, t.bytes),
                      t.bytes == 0 ? "" : bytes_text(t.bytes), state});
    }
    std::vector<std::string> lines{title_, slicing_.empty() ? "slicing   waiting" : slicing_};
    auto table = text_table({"TILE", "DEVICE", "PROGRESS", "SIZE", "STATE"}, rows);
    lines.insert(lines.end(), table.begin(), table.end());
    lines.push_back("total     " + bar_text(sent, total) + "  " + bytes_text(sent) + " of " +
                    bytes_text(total) + ", " + std::to_string(done) + "/" +
                    std::to_string(tiles_.size()) + " devices done" +
                    (failed > 0 ? ", " + std::to_string(failed) + " failed" : ""));
    const auto columns = static_cast<std::size_t>(terminal_columns());
    std::string block;
    if (drawn_ > 0) block += "\x1b[" + std::to_string(drawn_) + "A";
    for (const auto& line : lines) block += "\r" + fit(line, columns) + "\x1b[K\n";
    std::fwrite(block.data(), 1, block.size(), stdout);
    std::fflush(stdout);
    drawn_ = lines.size();
  }

  std::mutex mutex_;
  std::string title_;
  std::string slicing_;
  std::vector<TileReport> tiles_;
  std::size_t drawn_ = 0;
  std::chrono::steady_clock::time_point last_draw_{};
};

// FFmpeg writes its own progress to the standard error it inherits, which would tear a redrawn
// block apart: while the board is shown, standard error goes to a log file instead.
class StderrToFile {
 public:
  StderrToFile() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmoractl-ffmpeg-XXXXXX").string();
    const int file = ::mkstemp(pattern.data());
    if (file < 0) return;
    saved_ = ::dup(STDERR_FILENO);
    if (saved_ < 0 || ::dup2(file, STDERR_FILENO) < 0) {
      ::close(file);
      if (saved_ >= 0) ::close(saved_);
      saved_ = -1;
      ::unlink(pattern.c_str());
      return;
    }
    ::close(file);
    path_ = pattern;
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  ~StderrToFile() { restore(false); }

  // Puts standard error back; the log stays only when asked to (after a failed cut).
  std::string restore(bool keep) {
    if (saved_ < 0) return {};
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    if (!keep) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
      return {};
    }
    return path_;
  }

 private:
  int saved_ = -1;
  std::string path_;
};

std::string result_text(const TileReport& r) {
  switch (r.state) {
    case TileState::done:
      return r.attempts > 1 ? "ok after a retry (first: " + r.error + ")" : "ok";
    case TileState::failed:
      return "FAILED: " + r.error;
    case TileState::skipped:
      return r.error;
    default:
      return state_name(r.state);
  }
}

std::vector<std::string> summary_table(const DistributeSummary& summary) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : summary.tiles)
    rows.push_back({r.tile.device.ip, position_text(r.tile.row, r.tile.col) + " " + r.name,
                    std::to_string(r.bytes), r.attempts == 0 ? "-" : seconds_text(r.seconds),
                    result_text(r)});
  return text_table({"DEVICE", "TILE", "BYTES", "TIME", "RESULT"}, rows);
}

json::Value summary_json(const DistributeSummary& summary) {
  json::Array devices;
  for (const auto& r : summary.tiles)
    devices.push_back(json::Record{{"ip", r.tile.device.ip},
                                   {"row", r.tile.row},
                                   {"col", r.tile.col},
                                   {"tile", r.name},
                                   {"path", r.path},
                                   {"bytes", r.bytes},
                                   {"seconds", r.seconds},
                                   {"attempts", r.attempts},
                                   {"result", state_name(r.state)},
                                   {"error", r.error}});
  return json::Record{
      {"group", summary.plan.group},           {"rows", summary.plan.size.rows},
      {"cols", summary.plan.size.cols},        {"blendPct", summary.blend},
      {"scanSeconds", summary.scan_seconds},   {"sliceSeconds", summary.slice_seconds},
      {"totalSeconds", summary.total_seconds}, {"devices", std::move(devices)}};
}

// Ctrl-C asks the job to stop instead of ending the process, so FFmpeg is ended and the uploads
// are closed as cancel_job does it. SIGINT is blocked before the job starts its threads (they
// inherit the mask) and taken by one watcher thread.
class InterruptStopsJob {
 public:
  explicit InterruptStopsJob(std::stop_source job) {
    sigemptyset(&interrupt_);
    sigaddset(&interrupt_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt_, &saved_);
    watcher_ = std::jthread([this, job](std::stop_token done) mutable {
      const timespec tick{0, 100'000'000};
      while (!done.stop_requested())
        if (sigtimedwait(&interrupt_, nullptr, &tick) == SIGINT) job.request_stop();
    });
  }
  InterruptStopsJob(const InterruptStopsJob&) = delete;
  InterruptStopsJob& operator=(const InterruptStopsJob&) = delete;
  ~InterruptStopsJob() {
    watcher_.request_stop();
    watcher_.join();
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

 private:
  sigset_t interrupt_{};
  sigset_t saved_{};
  std::jthread watcher_;
};

constexpr const char* kCancelledText = "已取消";

std::string failure_sentence(const DistributeSummary& summary) {
  if (summary.cancelled) return kCancelledText;
  if (summary.slice_error) return "the slicing failed: " + *summary.slice_error;
  std::string failed;
  std::size_t count = 0;
  for (const auto& r : summary.tiles)
    if (r.state != TileState::done) {
      failed += (failed.empty() ? "" : ", ") + r.tile.device.ip;
      ++count;
    }
  return std::to_string(count) + " of " + std::to_string(summary.tiles.size()) +
         " devices did not receive their tile: " + failed;
}

void run_distribute(Cli& cli, const DistributeOptions& options) {
  DistributeRequest request;
  request.video = options.video;
  request.group = options.group;
  parse_size(options.size, request.width, request.height);
  request.blend = options.blend;
  request.prefix = options.prefix;
  request.parallel = options.parallel;

  const bool board = !options.json && stdout_is_terminal();
  PlainView plain;
  JsonView as_json;
  BoardView live;
  DistributeObserver& view = options.json ? static_cast<DistributeObserver&>(as_json)
                             : board      ? static_cast<DistributeObserver&>(live)
                                          : static_cast<DistributeObserver&>(plain);
  auto resources = cli.resource_dir();
  RoleServices services(
      slicing::process_lookup_places(resources ? std::optional(*resources) : std::nullopt));
  DistributeJob job(services, view);
  std::optional<StderrToFile> quiet;
  if (board) quiet.emplace();
  std::stop_source stop;
  const DistributeSummary summary = [&] {
    InterruptStopsJob interrupts(stop);
    return job.run(request, stop.get_token());
  }();
  if (board) live.finish();
  std::string ffmpeg_log;
  if (quiet) ffmpeg_log = quiet->restore(summary.slice_error.has_value());

  if (summary.refusal) {
    cli.exit_code = exit_status_for(summary.refusal_kind);
    if (options.json) {
      print_line(json_line({{"error", *summary.refusal}}));
      return;
    }
    print_error("velmoractl distribute: group " + std::to_string(options.group) +
                " cannot take the video; nothing was cut or sent:");
    const std::string& reasons = *summary.refusal;
    for (std::size_t start = 0; start <= reasons.size();) {
      const std::size_t end = std::min(reasons.find('\n', start), reasons.size());
      print_error("  " + reasons.substr(start, end - start));
      start = end + 1;
    }
    return;
  }
  const bool ok = summary.succeeded();
  cli.exit_code = ok ? 0 : exit_status_for(summary.failure_kind());
  if (options.json) {
    print_line(
        ok ? json_line({{"ok", summary_json(summary)}})
           : json_line({{"error", failure_sentence(summary)}, {"summary", summary_json(summary)}}));
    return;
  }
  print_line("");
  print_lines(summary_table(summary));
  print_line("");
  if (ok) {
    print_line("All " + std::to_string(summary.tiles.size()) +
               " devices stored and listed their tiles. Sliced in " +
               seconds_text(summary.slice_seconds) + ", done " +
               seconds_text(summary.total_seconds) + " after slicing began.");
    return;
  }
  print_error("velmoractl distribute: " + failure_sentence(summary));
  if (!ffmpeg_log.empty()) print_error("FFmpeg's output is in " + ffmpeg_log);
}

void add_distribute(CLI::App& app, Cli& cli) {
  auto options = std::make_shared<DistributeOptions>();
  auto* command = app.add_subcommand(
      "distribute", "Cut a video for a group's wall and upload each tile to its device");
  command->add_option("VIDEO", options->video, "Source video; the tiles are written next to it")
      ->required()
      ->check(CLI::ExistingFile);
  command->add_option("--group", options->group, "The group whose wall shows the video")
      ->required();
  command->add_option("--size", options->size, "Size of every tile as WIDTHxHEIGHT")
      ->capture_default_str()
      ->check(size_validator(true));
  command->add_option("--blend", options->blend,
                      "Blend band width in percent (default: the width the devices report)");
  command->add_option("--prefix", options->prefix,
                      "Tile file name prefix (default: the video's name without extension)");
  command->add_option("--parallel", options->parallel, "Devices receiving at the same time")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  command->add_flag("--json", options->json, "Print every step as a JSON line");
  command->footer(
      "Steps:\n"
      "  1. scan; the group's devices and their rows and columns (counted from 1) give the "
      "matrix.\n"
      "     A hole (a tile no device claims) or a tile claimed by two devices is refused here,\n"
      "     naming them, before anything is cut.\n"
      "  2. slice_video with that matrix; the tiles <prefix>_(<row>,<col>)_组<group>_<NN>.mp4 are\n"
      "     written next to VIDEO. Each tile is uploaded as soon as it is cut, to the device at\n"
      "     its row and column, --parallel devices at a time.\n"
      "  3. each device's file list (LIST_FILES) must show the tile with its size. A device that\n"
      "     fails is retried once, then reported; the others go on.\n"
      "Output: a live board on a terminal (FFmpeg's own output goes to a temporary log "
      "meanwhile),\n"
      "one line per step otherwise, JSON lines with --json (last line {\"ok\":...} or\n"
      "{\"error\":...}); then a table: device, tile, bytes, time, result.\n"
      "Ctrl-C cancels: FFmpeg is ended (its part-written tile removed), uploads under way are\n"
      "closed so no device keeps a part of a tile, and nothing more is sent.\n"
      "Exit status: 0 when every device stored and listed its tile, 1 otherwise, 2 for a usage\n"
      "error, 130 after Ctrl-C.\n\n"
      "Example: velmoractl distribute show.mp4 --group 1 --size 1920x1080 --blend 20");
  command->callback([&cli, options] { run_distribute(cli, *options); });
}

// --------------------------------------------------------------------------------- snapshots

// Reads the command's object answer back with the typed decoders. The node has no text behind
// it, so a problem is told without a position.
Outcome<snapshot::SnapshotConfig> decode_loaded(const json::Value& value) {
  auto decoded = snapshot::decode_snapshot(json::node_from(value));
  if (!decoded) return fail(decoded.error());
  return *std::move(decoded);
}

Outcome<snapshot::SnapshotConfig> load_by_name(Cli& cli, const std::string& name) {
  VELMORA_ASSIGN_OR_RETURN(auto loaded, cli.run("load_snapshot", json::Object{{"filename", name}}));
  return decode_loaded(loaded);
}

// A path (anything with a "/", or a file here that is not a stored snapshot) or a stored name.
Outcome<snapshot::SnapshotConfig> load_snapshot_file(Cli& cli, const std::string& file) {
  // The console's own reader, so that a FIFO or a huge file is refused instead of read without
  // end; the texts keep this command's wording: "cannot read PATH[: why]" or "PATH: parse error".
  auto read_path = [](const std::string& path) -> Outcome<snapshot::SnapshotConfig> {
    auto read = snapshot::read_snapshot_file(path, path);
    if (read) return read;
    constexpr std::string_view kParse = "解析失败：";
    constexpr std::string_view kRead = "读取文件失败：";
    const std::string& error = read.error();
    if (error.starts_with(kParse)) return fail(path + ": " + error.substr(kParse.size()));
    if (error.starts_with(kRead))
      return fail("cannot read " + path + ": " + error.substr(kRead.size()));
    return fail("cannot read " + path);
  };
  if (file.find('/') != std::string::npos) return read_path(file);
  auto stored = load_by_name(cli, file);
  if (!stored) {
    std::error_code error;
    if (std::filesystem::is_regular_file(file, error)) return read_path(file);
  }
  return stored;
}

std::vector<std::string> snapshot_device_table(const snapshot::SnapshotConfig& config) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& d : config.devices)
    rows.push_back({d.ip, position_text(d.row, d.col), std::to_string(d.blend_pct) + "%",
                    d.enable_feather ? "on" : "off", d.show_red_zone ? "on" : "off",
                    json::format_f32(d.color_r), json::format_f32(d.color_g),
                    json::format_f32(d.color_b), json::format_f32(d.brightness),
                    json::format_f32(d.gamma)});
  return text_table({"DEVICE", "POSITION", "BLEND", "FEATHER", "RED ZONE", "RED", "GREEN", "BLUE",
                     "BRIGHTNESS", "GAMMA"},
                    rows);
}

void add_snapshot_save(CLI::App& parent, Cli& cli) {
  struct Options {
    std::int32_t group = 1;
    std::optional<std::int32_t> rows;
    std::optional<std::int32_t> cols;
    bool json = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = parent.add_subcommand("save", "Scan and store the group's configuration");
  command->add_option("--group", options->group, "The group to record")->required();
  command->add_option("--rows", options->rows, "Matrix rows (default: the largest scanned row)");
  command->add_option("--cols", options->cols,
                      "Matrix columns (default: the largest scanned column)");
  command->add_flag("--json", options->json, "Print {\"ok\":...} or {\"error\":...}");
  command->footer(
      "Each device entry holds the scanned address, row, column, blend width and gamma; the scan\n"
      "does not report feathering, red zone or gains, so they are stored as the console page\n"
      "stores them (feather on, red zone off, gains and brightness 1). The gamma is the device's\n"
      "own, not a fixed 2.2, so that applying the snapshot later keeps each device's curve.\n"
      "The file goes to the snapshots folder of the data directory ($XDG_DATA_HOME or\n"
      "~/.local/share, then com.velmora.console).");
  command->callback([&cli, options] {
    auto report_error = [&](const std::string& message) {
      cli.exit_code = 1;
      if (options->json)
        print_line(json_line({{"error", message}}));
      else
        print_error("velmoractl snapshot save: " + message);
    };
    auto devices = scan_wall();
    if (!devices) return report_error(devices.error());
    const auto members = devices_of_group(*devices, options->group);
    if (members.empty())
      return report_error("no device of group " + std::to_string(options->group) +
                          " answered the scan");
    MatrixSize size = matrix_of(members);
    if (options->rows) size.rows = *options->rows;
    if (options->cols) size.cols = *options->cols;
    if (!options->json)
      for (const auto& problem : layout_problems(members, options->group))
        print_error("note: " + problem);
    const auto entries = snapshot_entries(members);
    auto saved = cli.run("save_snapshot", save_snapshot_arguments(options->group, size, entries));
    if (!saved) return report_error(saved.error());
    cli.exit_code = 0;
    if (options->json) {
      print_line(json_line({{"ok", saved.value()}}));
      return;
    }
    const auto* text = saved.value().get_if<std::string>();
    print_line(text != nullptr ? *text : json::write_compact(saved.value()));
    snapshot::SnapshotConfig shown{"1.0", "", options->group, size.rows, size.cols, entries};
    print_lines(snapshot_device_table(shown));
  });
}

void add_snapshot_list(CLI::App& parent, Cli& cli) {
  auto as_json = std::make_shared<bool>(false);
  auto* command = parent.add_subcommand("list", "List the stored snapshots, oldest first");
  command->add_flag("--json", *as_json, "One JSON line per snapshot");
  command->callback([&cli, as_json] {
    auto data = data_directory(Environment::from_process());
    if (!data) {
      print_error("velmoractl snapshot list: 获取数据目录失败：" + data.error());
      cli.exit_code = 1;
      return;
    }
    const auto folder = snapshot::folder(*data);
    const auto stored = stored_snapshots(*data);
    cli.exit_code = 0;
    if (stored.empty()) {
      if (!*as_json) print_line("No snapshots in " + folder.string());
      return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& [name, config] : stored) {
      if (*as_json) {
        print_line(
            config ? json_line({{"name", name},
                                {"timestamp", config->timestamp},
                                {"group", config->group_id},
                                {"rows", config->matrix_rows},
                                {"cols", config->matrix_cols},
                                {"devices", static_cast<std::uint64_t>(config->devices.size())}})
                   : json_line({{"name", name}, {"error", config.error()}}));
        continue;
      }
      if (!config) {
        rows.push_back({name, "unreadable: " + config.error()});
        continue;
      }
      rows.push_back(
          {name, config->timestamp, std::to_string(config->group_id),
           std::to_string(config->matrix_rows) + " x " + std::to_string(config->matrix_cols),
           std::to_string(config->devices.size())});
    }
    if (!*as_json) {
      print_line(folder.string() + ":");
      print_lines(text_table({"NAME", "TAKEN (UTC)", "GROUP", "MATRIX", "DEVICES"}, rows));
    }
  });
}

void add_snapshot_show(CLI::App& parent, Cli& cli) {
  auto name = std::make_shared<std::string>();
  auto as_json = std::make_shared<bool>(false);
  auto* command = parent.add_subcommand("show", "Show one stored snapshot");
  command->add_option("NAME", *name, "The snapshot's file name, as `list` shows it")->required();
  command->add_flag("--json", *as_json, "Print the snapshot as one JSON object");
  command->callback([&cli, name, as_json] {
    auto loaded = cli.run("load_snapshot", json::Object{{"filename", *name}});
    if (!loaded) {
      cli.exit_code = 1;
      if (*as_json)
        print_line(json_line({{"error", loaded.error()}}));
      else
        print_error("velmoractl snapshot show: " + loaded.error());
      return;
    }
    cli.exit_code = 0;
    if (*as_json) {
      print_line(json::write_compact(loaded.value()));
      return;
    }
    auto config = decode_loaded(loaded.value());
    if (!config) {
      print_error("velmoractl snapshot show: " + config.error());
      cli.exit_code = 1;
      return;
    }
    print_line(*name + ": group " + std::to_string(config->group_id) + ", " +
               std::to_string(config->matrix_rows) + " x " + std::to_string(config->matrix_cols) +
               " matrix, taken " + config->timestamp + " (format " + config->version + ")");
    print_lines(snapshot_device_table(*config));
  });
}

void add_snapshot_apply(CLI::App& parent, Cli& cli) {
  struct Options {
    std::string file;
    bool dry_run = false;
    bool json = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = parent.add_subcommand("apply", "Push a snapshot's settings back to its devices");
  command
      ->add_option("FILE", options->file, "A stored snapshot's name, or a path to a snapshot file")
      ->required();
  command->add_flag("--dry-run", options->dry_run, "Print the messages instead of sending them");
  command->add_flag("--json", options->json,
                    "One JSON line per device (per message with --dry-run)");
  command->footer(
      "Each device entry becomes single-parameter commands to its address, in this order:\n"
      "SET_GROUP_ID, SET_MATRIX_ROWS, SET_MATRIX_COLS (from the snapshot), SET_SELF_ROW,\n"
      "SET_SELF_COL, SET_BLEND_PCT, SET_ENABLE_FEATHER, SET_SHOW_RED_ZONE, SET_COLOR_R/G/B,\n"
      "SET_BRIGHTNESS, SET_GAMMA - the same messages as the console page's apply buttons.\n"
      "A device stops at its first failed command and is reported; the others go on.\n"
      "Exit status: 0 when every device took every command, 1 otherwise.");
  command->callback([&cli, options] {
    auto config = load_snapshot_file(cli, options->file);
    if (!config) {
      cli.exit_code = 1;
      if (options->json)
        print_line(json_line({{"error", config.error()}}));
      else
        print_error("velmoractl snapshot apply: " + config.error());
      return;
    }
    const auto plan = apply_messages(*config);
    cli.exit_code = 0;
    if (options->dry_run) {
      for (const auto& device : plan)
        for (const auto& message : device.messages)
          print_line(options->json ? json_line({{"ip", device.ip}, {"cmdJson", message}})
                                   : device.ip + "  " + message);
      return;
    }
    std::size_t failed = 0;
    auto report = [&](const DeviceApplied& applied, std::size_t, std::size_t) {
      failed += applied.ok() ? 0 : 1;
      const auto& device = applied.device;
      const std::string error =
          applied.ok() ? std::string{} : applied.failed_message + ": " + applied.error;
      const std::string where = device.ip + " " + position_text(device.row, device.col);
      if (options->json)
        print_line(json_line({{"ip", device.ip},
                              {"row", device.row},
                              {"col", device.col},
                              {"sent", static_cast<std::uint64_t>(applied.sent)},
                              {"result", error.empty() ? "ok" : "failed"},
                              {"error", error}}));
      else if (error.empty())
        print_line(where + ": " + std::to_string(applied.sent) + " settings sent");
      else
        print_line(where + ": FAILED after " + std::to_string(applied.sent) + " settings at " +
                   error);
    };
    apply_snapshot(*config, send_setting_over_link, report);
    if (failed > 0) {
      cli.exit_code = 1;
      if (!options->json)
        print_error("velmoractl snapshot apply: " + std::to_string(failed) + " of " +
                    std::to_string(plan.size()) + " devices did not take every setting");
    }
  });
}

void add_snapshot(CLI::App& app, Cli& cli) {
  auto* command = app.add_subcommand("snapshot", "Save, list, show and apply group snapshots");
  command->require_subcommand(1);
  add_snapshot_save(*command, cli);
  add_snapshot_list(*command, cli);
  add_snapshot_show(*command, cli);
  add_snapshot_apply(*command, cli);
}

// --------------------------------------------------------------------------------- watch

struct WatchOptions {
  std::optional<std::int32_t> group;
  double interval = 2.0;
  int count = 0;
  bool json = false;
};

std::string clock_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

void run_watch(Cli& cli, const WatchOptions& options) {
  const bool table = !options.json && stdout_is_terminal();
  std::vector<ScannedDevice> previous;
  cli.exit_code = 0;
  for (int pass = 1; options.count <= 0 || pass <= options.count; ++pass) {
    const auto started = std::chrono::steady_clock::now();
    auto devices = scan_wall();
    if (!devices) {
      print_error("velmoractl watch: " + devices.error());
      cli.exit_code = 1;
      return;
    }
    std::vector<ScannedDevice> current =
        options.group ? devices_of_group(*devices, *options.group) : *devices;
    const auto changes = diff_scans(previous, current);
    if (table) {
      std::string heading = "velmoractl watch - pass " + std::to_string(pass) + " at " +
                            clock_text() + ", " + std::to_string(current.size()) + " device" +
                            (current.size() == 1 ? "" : "s");
      if (options.group) heading += " in group " + std::to_string(*options.group);
      std::string screen = "\x1b[H\x1b[2J" + heading + "\n\n";
      for (const auto& line : watch_table(current, changes)) screen += line + "\n";
      screen += "\n+ appeared   * changed   - vanished   (since the previous pass)\n";
      std::fwrite(screen.data(), 1, screen.size(), stdout);
      std::fflush(stdout);
    } else {
      for (const auto& change : changes) print_line(change_line(pass, change));
    }
    previous = std::move(current);
    if (options.count > 0 && pass >= options.count) break;
    const auto wait = std::chrono::duration<double>(options.interval) -
                      (std::chrono::steady_clock::now() - started);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
  }
}

void add_watch(CLI::App& app, Cli& cli) {
  auto options = std::make_shared<WatchOptions>();
  auto* command = app.add_subcommand("watch", "Scan again and again and show how the wall changes");
  command->add_option("--group", options->group, "Show only this group");
  command->add_option("--interval", options->interval, "Seconds from one scan's start to the next")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0));
  command->add_option("--count", options->count, "Stop after this many scans (0: never)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  command->add_flag("--json", options->json, "JSON lines even on a terminal");
  command->footer(
      "On a terminal: a table of the wall (address, group, position, master, blend, gamma),\n"
      "redrawn after every scan, marking devices that appeared (+), changed (*) or vanished (-)\n"
      "since the previous scan. Otherwise one JSON line per change:\n"
      "  "
      "{\"pass\":N,\"change\":\"appeared|changed|vanished\",\"device\":{...}[,\"before\":{...}]}\n"
      "Every device of the first scan counts as appeared. A scan lasts 1.5 to 3 seconds.\n"
      "Without --count it runs until interrupted (Ctrl-C ends it at once).\n"
      "Exit status: 0 after --count scans, 1 when a scan fails.");
  command->callback([&cli, options] { run_watch(cli, *options); });
}

}  // namespace

void add_workflow_subcommands(CLI::App& app, Cli& cli) {
  add_distribute(app, cli);
  add_snapshot(app, cli);
  add_watch(app, cli);
}

}  // namespace velmora::cli
