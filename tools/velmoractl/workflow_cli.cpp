// Wall workflows in one command each: `distribute`, `snapshot save|list|show|apply`, `watch`.
// The work is the command table's, as the window and the service run it (distribute_video,
// the snapshot commands, scan_devices and compare_scans); this file parses options and draws
// what the commands and their events report, for a terminal, as lines or as JSON lines.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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
#include "commands/events.hpp"
#include "json_view.hpp"
#include "report.hpp"
#include "watch_view.hpp"

namespace velmora::cli {

namespace {

namespace stage = events::stage;

// Cuts a line to the terminal's width so that a redrawn block never wraps.
std::string fit(const std::string& line, std::size_t columns) {
  // The comparison is strict, so the last column stays free. With 80 columns a line of 79 cells is
  // returned whole, while one of 80 is cut to at most 78, because the loop below also keeps one
  // cell in reserve.
  if (display_width(line) < columns) return line;
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(line[i]);
    // The lead byte of a UTF-8 character gives its length, tested from the highest range down
    // because a lead of 0xF0 would also pass the lower tests. A byte of 0xE5 means three bytes, so
    // the cut falls between characters and not inside one.
    if (lead >= 0xF0)
      length = 4;
    else if (lead >= 0xE0)
      length = 3;
    else if (lead >= 0xC0)
      length = 2;
    // substr stops at the end of the line, so a character whose last bytes are missing yields a
    // shorter piece; i then passes the end and the loop stops.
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
  // The default never reaches a run, because --group is a required option.
  std::int32_t group = 1;
  std::string size = "1920x1080";
  // Left unset, it is sent as null, which differs from an explicit 0: null leaves the width to the
  // command, 0 asks for no blend band.
  std::optional<std::int32_t> blend;
  std::string prefix;
  int parallel = 4;
  bool json = false;
};

// One tile as distribute_video's events report it.
struct TileView {
  std::int32_t row = 0;
  std::int32_t col = 0;
  std::string ip;
  // A tile counts as planned until an event names another stage; tile_view relies on this default
  // for payloads that carry no stage.
  std::string stage{stage::kPlanned};
  std::string file;
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t sent = 0;
  // Above 1 once the tile has been retried; 0 in a summary makes the table print "-" in place of a
  // time.
  std::int64_t attempts = 0;
  double seconds = 0;
  std::string error;
};

// One reader for the tiles of the plan, of the progress events and of the summary, so that the
// views and the tables work on the same struct whichever payload a tile came from.
TileView tile_view(const json::Value& payload) {
  TileView tile;
  tile.row = i32_at(payload, "row");
  tile.col = i32_at(payload, "col");
  tile.ip = text_at(payload, "ip");
  // Without this test a payload that has no stage would overwrite the planned default with
  // whatever text_at gives for an absent member.
  if (member(payload, "stage") != nullptr) tile.stage = text_at(payload, "stage");
  tile.file = text_at(payload, "file");
  tile.path = text_at(payload, "path");
  tile.bytes = u64_at(payload, "bytes");
  tile.sent = u64_at(payload, "sent");
  // The count comes under two names: "attempts" wins when the payload has it, otherwise "attempt"
  // is read.
  tile.attempts = integer_at(payload, member(payload, "attempts") ? "attempts" : "attempt");
  tile.seconds = number_at(payload, "seconds");
  tile.error = text_at(payload, "error");
  return tile;
}

struct PlanView {
  std::int32_t group = 0;
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  std::int32_t blend = 0;
  std::vector<TileView> tiles;
};

PlanView plan_view(const json::Value& payload) {
  // The values are matched to PlanView's fields by position. The first four are all 32-bit
  // integers, so reordering the struct without this list would swap rows, columns or blend and
  // still compile.
  PlanView plan{i32_at(payload, "group"),
                i32_at(payload, "rows"),
                i32_at(payload, "cols"),
                i32_at(payload, "blendPct"),
                {}};
  for (const auto& tile : items_at(payload, "tiles")) plan.tiles.push_back(tile_view(tile));
  return plan;
}

// A tile that ended without being stored (its error says why).
bool ended(const TileView& t) {
  // The three stages after which a tile is given up. A tile still planned or uploading is not
  // among them, so the board's failed count rises only once a tile's fate is settled.
  return t.stage == stage::kFailed || t.stage == stage::kCancelled || t.stage == stage::kNotSent;
}

std::string tile_label(const TileView& r) {
  return position_text(r.row, r.col) + " " + r.ip;
}

// What a view is told, from the job's events; called from the job's threads.
class DistributeView {
 public:
  // The handlers below do nothing by default, so a view overrides just the events it shows; the
  // plain view, for instance, ignores upload progress, which would flood a log.
  virtual ~DistributeView() = default;
  virtual void planned(const PlanView& /*plan*/) {}
  virtual void slice_progress(const json::Value& /*payload*/) {}
  virtual void tile_changed(const TileView& /*tile*/) {}
  virtual void upload_progress(const TileView& /*tile*/) {}
  virtual void retrying(const TileView& /*tile*/) {}

  // Routes one event of distribute_video.
  void take(std::string_view event, const json::Value& payload) {
    // The payload is turned into a view struct only after the event's name has matched, and an
    // event with an unknown name is dropped without a message.
    if (event == "distribute-plan") return planned(plan_view(payload));
    if (event == "slice-progress") return slice_progress(payload);
    if (event != "distribute-progress") return;
    // A distribute-progress event carries one step, so at most one of the three tests below
    // matches; an unfamiliar step is ignored.
    const std::string step = text_at(payload, "step");
    if (step == "changed") tile_changed(tile_view(payload));
    if (step == "progress") upload_progress(tile_view(payload));
    if (step == "retry") retrying(tile_view(payload));
  }
};

// Without a terminal: one line per step that matters.
class PlainView : public DistributeView {
 public:
  void planned(const PlanView& plan) override {
    print_line("group " + std::to_string(plan.group) + ": " + std::to_string(plan.rows) + " x " +
               std::to_string(plan.cols) + " wall, blend " + std::to_string(plan.blend) + "%, " +
               std::to_string(plan.tiles.size()) + " devices");
  }
  void slice_progress(const json::Value& payload) override {
    print_line("slice [" + std::to_string(u64_at(payload, "current")) + "/" +
               std::to_string(u64_at(payload, "total")) + "] " + text_at(payload, "message"));
  }
  void tile_changed(const TileView& r) override {
    // The failed stage must be tested before ended(), which is true for it as well; the other way
    // round the line would lose its "failed:" prefix. Cancelled and unsent tiles fall through to
    // ended() and show their error text alone. Stages outside this chain print nothing.
    if (r.stage == stage::kUploading)
      print_line(tile_label(r) + ": uploading " + r.file + " (" + bytes_text(r.bytes) + ")" +
                 (r.attempts > 1 ? ", second attempt" : ""));
    else if (r.stage == stage::kDone)
      print_line(tile_label(r) + ": stored and checked in " + seconds_text(r.seconds));
    else if (r.stage == stage::kFailed)
      print_line(tile_label(r) + ": failed: " + r.error);
    else if (ended(r))
      print_line(tile_label(r) + ": " + r.error);
  }
  void retrying(const TileView& r) override {
    // Names the first attempt's error at once; the second attempt then shows up as an uploading
    // line ending in ", second attempt".
    print_line(tile_label(r) + ": failed (" + r.error + "); retrying once");
  }
};

// --json: every step as one JSON line.
class JsonView : public DistributeView {
 public:
  void planned(const PlanView& plan) override {
    // The plan line lists just each tile's place and address; file names, sizes and stages come
    // with later lines and with the final summary.
    json::Array tiles;
    for (const auto& t : plan.tiles)
      tiles.push_back(json::Record{{"row", t.row}, {"col", t.col}, {"ip", t.ip}});
    print_line(json_line({{"event", "plan"},
                          {"group", plan.group},
                          {"rows", plan.rows},
                          {"cols", plan.cols},
                          {"blendPct", plan.blend},
                          {"tiles", std::move(tiles)}}));
  }
  void slice_progress(const json::Value& payload) override {
    // The numbers sit in a nested "payload" object here, while the other events of this view are
    // flat. Scripts that read these lines depend on both shapes.
    print_line(json_line({{"event", "slice-progress"},
                          {"payload", json::Object{{"current", u64_at(payload, "current")},
                                                   {"message", text_at(payload, "message")},
                                                   {"total", u64_at(payload, "total")}}}}));
  }
  void tile_changed(const TileView& r) override {
    // The keys differ from the struct's names: "state" carries the stage and "attempt" the
    // attempts count. The error is written even when it is empty, so each tile line has the same
    // members.
    print_line(json_line({{"event", "tile"},
                          {"ip", r.ip},
                          {"row", r.row},
                          {"col", r.col},
                          {"state", r.stage},
                          {"attempt", r.attempts},
                          {"error", r.error}}));
  }
  void upload_progress(const TileView& r) override {
    // "current" and "total" are bytes of this one tile, not of the whole job. There is no
    // throttling as on the board: one line goes out per progress event.
    print_line(json_line(
        {{"event", "upload-progress"}, {"ip", r.ip}, {"current", r.sent}, {"total", r.bytes}}));
  }
  void retrying(const TileView& r) override {
    print_line(json_line({{"event", "retry"}, {"ip", r.ip}, {"error", r.error}}));
  }
};

// On a terminal: a block of lines redrawn in place, one per device and a total.
class BoardView : public DistributeView {
 public:
  // The plan fixes which rows the board has and in what order. Later events replace entries of
  // tiles_ but never add one, so a tile event that came before the plan would change nothing.
  void planned(const PlanView& plan) override {
    std::lock_guard lock(mutex_);
    title_ = "group " + std::to_string(plan.group) + ": " + std::to_string(plan.rows) + " x " +
             std::to_string(plan.cols) + " wall, blend " + std::to_string(plan.blend) + "%";
    tiles_ = plan.tiles;
    draw(true);
  }
  void slice_progress(const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    // Only the newest slicing step is kept, as a finished line of text, so each redraw repeats it
    // without needing the payload again.
    slicing_ = "slicing   " + bar_text(u64_at(payload, "current"), u64_at(payload, "total")) +
               "  " + text_at(payload, "message");
    draw(true);
  }
  // A change of stage or a retry is drawn at once; upload progress arrives often and may wait for
  // the next draw.
  void tile_changed(const TileView& r) override { store(r, true); }
  void upload_progress(const TileView& r) override { store(r, false); }
  void retrying(const TileView& r) override { store(r, true); }

  // To be called after the job has ended: the last progress events may have been stored without
  // being drawn, and this forced draw brings the block up to date before other text follows it.
  void finish() {
    std::lock_guard lock(mutex_);
    draw(true);
  }

 private:
  void store(const TileView& r, bool force) {
    std::lock_guard lock(mutex_);
    // A tile is found by its place on the wall and replaced whole, so values the event does not
    // carry are not kept from the earlier entry. An event for an unknown place leaves tiles_ as it
    // is.
    for (auto& tile : tiles_)
      if (tile.row == r.row && tile.col == r.col) tile = r;
    draw(force);
  }

  // The caller must hold mutex_. It is not recursive, so locking it again in here would hang;
  // planned, slice_progress, store and finish each take it first.
  void draw(bool force) {
    const auto now = std::chrono::steady_clock::now();
    // Unforced draws are limited to about ten a second. Skipping one loses nothing, because the
    // caller has already stored the new state and the next draw shows it.
    if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    std::vector<std::vector<std::string>> rows;
    std::uint64_t sent = 0, total = 0;
    std::size_t done = 0, failed = 0;
    for (const auto& t : tiles_) {
      const bool ok = t.stage == stage::kDone;
      // A finished tile counts with its full size even if its last progress event fell short, and
      // an unfinished one is capped at its size. With 1000 bytes to send and 1200 reported sent,
      // 1000 are added, so the total bar cannot pass its end.
      sent += ok ? t.bytes : std::min(t.sent, t.bytes);
      total += t.bytes;
      done += ok ? 1 : 0;
      failed += ended(t) ? 1 : 0;
      // The stage's own name is the base of the STATE cell; a second upload adds "(retry)" and a
      // tile that was given up adds its reason.
      std::string state = t.stage;
      if (t.attempts > 1 && t.stage == stage::kUploading) state += " (retry)";
      if (ended(t)) state += ": " + t.error;
      rows.push_back({position_text(t.row, t.col), t.ip, bar_text(ok ? t.bytes : t.sent, t.bytes),
                      t.bytes == 0 ? "" : bytes_text(t.bytes), state});
    }
    // The slicing line is present from the first draw, with "waiting" until an event fills it, so
    // the block does not grow a line when slicing begins.
    std::vector<std::string> lines{title_, slicing_.empty() ? "slicing   waiting" : slicing_};
    auto table = text_table({"TILE", "DEVICE", "PROGRESS", "SIZE", "STATE"}, rows);
    lines.insert(lines.end(), table.begin(), table.end());
    lines.push_back("total     " + bar_text(sent, total) + "  " + bytes_text(sent) + " of " +
                    bytes_text(total) + ", " + std::to_string(done) + "/" +
                    std::to_string(tiles_.size()) + " devices done" +
                    (failed > 0 ? ", " + std::to_string(failed) + " failed" : ""));
    // Asked again for each draw, so a window resized during the job is cut to its new width from
    // the next draw on.
    const auto columns = static_cast<std::size_t>(terminal_columns());
    std::string block;
    // After a draw the cursor stands on the line below the block, so moving up by the number of
    // lines drawn returns to its first line. The first draw skips this: there is nothing to go
    // back over, and terminals commonly take a count of 0 as 1.
    if (drawn_ > 0) block += "\x1b[" + std::to_string(drawn_) + "A";
    // Each line starts at column 0 and ends by erasing the rest of the row, so when "uploading
    // (retry)" becomes "done" no old letters stay behind. fit keeps a line to one terminal row,
    // which the cursor arithmetic depends on.
    for (const auto& line : lines) block += "\r" + fit(line, columns) + "\x1b[K\n";
    // The whole block goes out in one write followed by a flush, so the terminal is not left
    // showing a half-drawn board until the next event.
    std::fwrite(block.data(), 1, block.size(), stdout);
    std::fflush(stdout);
    // Must equal the number of rows just written, or the next draw would start too high or too
    // low.
    drawn_ = lines.size();
  }

  // Guards the members below, which the job's threads change through the event handlers and finish
  // reads at the end.
  std::mutex mutex_;
  std::string title_;
  std::string slicing_;
  std::vector<TileView> tiles_;
  std::size_t drawn_ = 0;
  std::chrono::steady_clock::time_point last_draw_{};
};

// FFmpeg writes its own progress to the standard error it inherits, which would tear a redrawn
// block apart: while the board is shown, standard error goes to a log file instead.
class StderrToFile {
 public:
  // If a step fails, the constructor returns with saved_ at -1 and standard error where it was.
  // The object then does nothing, and the job runs on without a log.
  StderrToFile() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmoractl-ffmpeg-XXXXXX").string();
    // mkstemp creates the file and writes the chosen name over the X's in the string itself, so
    // pattern holds the real path afterwards.
    const int file = ::mkstemp(pattern.data());
    if (file < 0) return;
    // Keeps a second descriptor for the original standard error; without it, the replacement that
    // follows could not be undone.
    saved_ = ::dup(STDERR_FILENO);
    if (saved_ < 0 || ::dup2(file, STDERR_FILENO) < 0) {
      ::close(file);
      if (saved_ >= 0) ::close(saved_);
      // Marks the object as inactive, so neither restore nor the destructor tries to put back a
      // descriptor that has just been closed.
      saved_ = -1;
      ::unlink(pattern.c_str());
      return;
    }
    ::close(file);
    // Set only once the redirection stands. Descriptor 2 now keeps the file open, which is why the
    // one from mkstemp can be closed first.
    path_ = pattern;
  }
  // Not copyable: two objects holding the same saved descriptor would both restore and close it.
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  // Covers an early exit, such as an exception from the job. After an explicit restore it does
  // nothing, so a log that was kept on purpose survives the object.
  ~StderrToFile() { restore(false); }

  // Puts standard error back; the log stays only when asked to (after a failed cut).
  std::string restore(bool keep) {
    // Returns an empty path when the redirection never took hold or was already undone, so calling
    // it twice is harmless.
    if (saved_ < 0) return {};
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    if (!keep) {
      // The error_code form of remove does not throw on a file that cannot be deleted; this also
      // runs from the destructor, where an exception would end the process.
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

std::string result_text(const TileView& r) {
  // On a stored tile the error text is that of the first attempt. With attempts 2 and the error
  // "timeout" the cell reads "ok after a retry (first: timeout)".
  if (r.stage == stage::kDone)
    return r.attempts > 1 ? "ok after a retry (first: " + r.error + ")" : "ok";
  if (r.stage == stage::kFailed) return "FAILED: " + r.error;
  // Failed tiles were handled above, so this line is for cancelled and unsent ones. Other stages
  // fall through and show their plain name.
  if (ended(r)) return r.error;
  return r.stage;
}

// The job's end as distribute-summary reports it.
struct SummaryView {
  // Kept whole because the JSON summary and the closing line read the group, the matrix and the
  // timings straight from it.
  json::Value payload;
  std::vector<TileView> tiles;
  bool cancelled = false;
  // Has a value only when the payload's member is a string. An absent or null member leaves it
  // empty, which run_distribute takes as not refused.
  std::optional<std::string> refusal;
  std::optional<std::string> slice_error;
};

SummaryView summary_view(const json::Value& payload) {
  SummaryView summary;
  summary.payload = payload;
  for (const auto& tile : items_at(payload, "tiles")) summary.tiles.push_back(tile_view(tile));
  summary.cancelled = flag_at(payload, "cancelled");
  // Testing for a string, and not just for the member's presence, keeps a null refusal from
  // counting as one. The slice error below follows the same rule.
  if (const auto* refusal = member(payload, "refusal"); refusal && refusal->get_if<std::string>())
    summary.refusal = *refusal->get_if<std::string>();
  if (const auto* error = member(payload, "sliceError"); error && error->get_if<std::string>())
    summary.slice_error = *error->get_if<std::string>();
  return summary;
}

std::vector<std::string> summary_table(const SummaryView& summary) {
  std::vector<std::vector<std::string>> rows;
  // A tile with 0 attempts was never tried, so its time shows as "-" and not as a duration of
  // zero.
  for (const auto& r : summary.tiles)
    rows.push_back({r.ip, position_text(r.row, r.col) + " " + r.file, std::to_string(r.bytes),
                    r.attempts == 0 ? "-" : seconds_text(r.seconds), result_text(r)});
  return text_table({"DEVICE", "TILE", "BYTES", "TIME", "RESULT"}, rows);
}

json::Value summary_json(const SummaryView& summary) {
  json::Array devices;
  for (const auto& r : summary.tiles)
    devices.push_back(json::Record{{"ip", r.ip},
                                   {"row", r.row},
                                   {"col", r.col},
                                   {"tile", r.file},
                                   {"path", r.path},
                                   {"bytes", r.bytes},
                                   {"seconds", r.seconds},
                                   {"attempts", r.attempts},
                                   {"result", r.stage},
                                   {"error", r.error}});
  const auto& p = summary.payload;
  // The matrix and the timings are copied from the payload and not worked out from the tiles, so
  // they agree with what the job itself reported.
  return json::Record{{"group", integer_at(p, "group")},
                      {"rows", integer_at(p, "rows")},
                      {"cols", integer_at(p, "cols")},
                      {"blendPct", integer_at(p, "blendPct")},
                      {"scanSeconds", number_at(p, "scanSeconds")},
                      {"sliceSeconds", number_at(p, "sliceSeconds")},
                      {"totalSeconds", number_at(p, "totalSeconds")},
                      {"devices", std::move(devices)}};
}

// Ctrl-C asks the job to stop instead of ending the process: the stop becomes cancel_job, so
// FFmpeg is ended and the uploads are closed as the window's cancel does it. SIGINT is blocked
// before the job starts its threads (they inherit the mask) and taken by one watcher thread.
class InterruptStopsJob {
 public:
  // The order matters. sigtimedwait needs the signal blocked, and the watcher inherits the mask of
  // the thread that starts it, so blocking comes first. The old mask is saved so that the
  // destructor can put it back. Build the object before the job starts its threads; one started
  // earlier could still take the signal in the usual way.
  explicit InterruptStopsJob(std::stop_source job) {
    sigemptyset(&interrupt_);
    sigaddset(&interrupt_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt_, &saved_);
    // Two separate stops meet here: done belongs to the watcher and ends its loop, job is a copy
    // of the caller's source and shares its state, so a stop requested on it reaches the job's
    // token. Capturing this is sound because the destructor joins the thread before the members
    // go.
    watcher_ = std::jthread([this, job](std::stop_token done) mutable {
      // Each wait lasts at most a tenth of a second, so the watcher soon notices a request to end,
      // and the destructor's join takes about that long at worst.
      const timespec tick{0, 100'000'000};
      // The loop goes on after an interrupt: a second Ctrl-C is taken too, and asking an already
      // stopped job to stop again changes nothing.
      while (!done.stop_requested())
        if (sigtimedwait(&interrupt_, nullptr, &tick) == SIGINT) job.request_stop();
    });
  }
  InterruptStopsJob(const InterruptStopsJob&) = delete;
  InterruptStopsJob& operator=(const InterruptStopsJob&) = delete;
  // The watcher is ended first and the mask restored last. The other way round, a Ctrl-C in
  // between could get its usual handling while the watcher still runs.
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

// Chinese for "cancelled"; it stands as the whole failure sentence after a cancelled job.
constexpr const char* kCancelledText = "已取消";

// The causes are tried in order of reach: a cancel explains everything after it, a failed cut
// explains why tiles are missing, and only without either are the devices named.
std::string failure_sentence(const SummaryView& summary) {
  if (summary.cancelled) return kCancelledText;
  if (summary.slice_error) return "the slicing failed: " + *summary.slice_error;
  std::string failed;
  std::size_t count = 0;
  // Anything short of done counts, tiles that were never sent included. With 6 tiles of which 4
  // are done the sentence begins "2 of 6 devices did not receive their tile".
  for (const auto& r : summary.tiles)
    if (r.stage != stage::kDone) {
      failed += (failed.empty() ? "" : ", ") + r.ip;
      ++count;
    }
  return std::to_string(count) + " of " + std::to_string(summary.tiles.size()) +
         " devices did not receive their tile: " + failed;
}

json::Value distribute_arguments(const DistributeOptions& options, const std::string& job_id) {
  std::int32_t width = 1920, height = 1080;
  // The option's check has already passed this text when the callback runs, so the result of the
  // parse is not examined here. The starting values match the option's default.
  parse_size(options.size, width, height);
  // The job id is passed to the command here and again to run_job by the caller; both must get the
  // same one.
  return json::Object{
      {"jobId", job_id},
      {"inputPath", options.video},
      {"group", options.group},
      {"prefix", options.prefix},
      {"outWidth", width},
      {"outHeight", height},
      {"blendPct", options.blend ? json::Value(*options.blend) : json::Value(nullptr)},
      {"parallel", options.parallel}};
}

void report_refusal(const DistributeOptions& options, const std::string& reasons) {
  if (options.json) {
    print_line(json_line({{"error", reasons}}));
    return;
  }
  print_error("velmoractl distribute: group " + std::to_string(options.group) +
              " cannot take the video; nothing was cut or sent:");
  // Prints one indented line per reason. For "a\nb" the first round ends at 1 and prints "a", the
  // second starts at 2, finds no newline, ends at 3 and prints "b", and a start of 4 stops the
  // loop. Taking the minimum with the size turns "not found" into the end of the text, so adding 1
  // cannot wrap round to 0.
  for (std::size_t start = 0; start <= reasons.size();) {
    const std::size_t end = std::min(reasons.find('\n', start), reasons.size());
    print_error("  " + reasons.substr(start, end - start));
    start = end + 1;
  }
}

// Picks one view, runs the job with its events sent to that view, then turns the summary into
// output and an exit status. The terminal, standard error and Ctrl-C are all put back before the
// results are reported.
void run_distribute(Cli& cli, const DistributeOptions& options) {
  // --json wins over the terminal check, so the output stays machine-readable even when it is
  // watched directly.
  const bool board = !options.json && stdout_is_terminal();
  PlainView plain;
  JsonView as_json;
  BoardView live;
  DistributeView& view = options.json ? static_cast<DistributeView&>(as_json)
                         : board      ? static_cast<DistributeView&>(live)
                                      : static_cast<DistributeView&>(plain);
  std::optional<SummaryView> summary;  // set by the job's last event, whatever its end
  // The summary is set aside and not shown by the view: it is needed after the job, to decide
  // between a refusal, a failure and success.
  auto on_event = [&](std::string_view event, const json::Value& payload) {
    if (event == "distribute-summary")
      summary = summary_view(payload);
    else
      view.take(event, payload);
  };
  // The process id keeps the ids of two runs going on at the same time apart.
  const std::string job_id = "velmoractl-distribute-" + std::to_string(::getpid());
  std::optional<StderrToFile> quiet;
  // Must come before the job starts, because FFmpeg inherits whatever standard error is at that
  // moment. The line views have no block to protect and leave it alone.
  if (board) quiet.emplace();
  std::stop_source stop;
  // The block ends the interrupt handling as soon as the job returns, so during the report below
  // Ctrl-C is no longer turned into a request to stop the job.
  const CommandOutcome outcome = [&] {
    InterruptStopsJob interrupts(stop);
    return cli.run_job("distribute_video", distribute_arguments(options, job_id), job_id,
                       stop.get_token(), on_event);
  }();
  // Drawn before standard error is put back, so the block is complete before other output can
  // reach the terminal.
  if (board) live.finish();
  std::string ffmpeg_log;
  // The log is kept for a failed cut alone; in other cases restore deletes it and returns an empty
  // path. A job without a summary counts as having no failed cut.
  if (quiet) ffmpeg_log = quiet->restore(summary && summary->slice_error.has_value());

  if (!summary || summary->refusal) {
    // Refused before anything was cut: by the wall, or before the job began (its arguments).
    cli.exit_code = outcome ? 1 : exit_status_for(outcome.kind());
    // Inside this branch an existing summary surely has a refusal, so reading it is valid; without
    // a summary the reason is the command's own error.
    const std::string reasons = summary ? *summary->refusal : outcome.error();
    // Without a summary the wall was not what refused, so the text skips the heading about the
    // group. With --json both cases go out as the same error object.
    if (!summary && !options.json) {
      print_error("velmoractl distribute: " + reasons);
      return;
    }
    report_refusal(options, reasons);
    return;
  }
  const bool ok = static_cast<bool>(outcome);
  // Set before the output branches, so the JSON and the text forms of a run end with the same
  // status.
  cli.exit_code = exit_status_for(outcome);
  // The last JSON line tells success from failure by its key, "ok" or "error"; the failure form
  // carries the full summary too, so a script can see which devices did get their tile.
  if (options.json) {
    if (ok)
      print_line(json_line({{"ok", summary_json(*summary)}}));
    else
      print_line(
          json_line({{"error", failure_sentence(*summary)}, {"summary", summary_json(*summary)}}));
    return;
  }
  print_line("");
  print_lines(summary_table(*summary));
  print_line("");
  if (ok) {
    print_line("All " + std::to_string(summary->tiles.size()) +
               " devices stored and listed their tiles. Sliced in " +
               seconds_text(number_at(summary->payload, "sliceSeconds")) + ", done " +
               seconds_text(number_at(summary->payload, "totalSeconds")) + " after slicing began.");
    return;
  }
  print_error("velmoractl distribute: " + failure_sentence(*summary));
  // The path is non-empty only if the board was shown, the redirection worked and the cut failed,
  // so the line never points to a deleted file.
  if (!ffmpeg_log.empty()) print_error("FFmpeg's output is in " + ffmpeg_log);
}

void add_distribute(CLI::App& app, Cli& cli) {
  // The parser writes into this object and the callback reads it after this function has returned,
  // so the callback shares its ownership. A plain local would be gone by then. cli is captured by
  // reference and must outlive the parsing.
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

// A path (anything with a "/", or a file here that is not a stored snapshot) or a stored name;
// the snapshot as load_snapshot answers it.
CommandOutcome load_snapshot_file(Cli& cli, const std::string& file) {
  // import_snapshot reads with the console's own reader, so that a FIFO or a huge file is refused
  // instead of read without end; the texts keep this command's wording: "cannot read PATH[: why]"
  // or "PATH: parse error".
  auto read_path = [&cli](const std::string& path) -> CommandOutcome {
    // The answer is passed through on success, so a file given by path yields what import_snapshot
    // makes of it. On failure the error is sorted by its opening words.
    auto read = cli.run("import_snapshot", json::Object{{"path", path}});
    if (read) return read;
    // The two prefixes mean "parsing failed" and "reading the file failed". They must match the
    // command's messages byte for byte; if the wording there changes, the errors fall to the
    // general line below and lose their reason. The cut counts bytes, not characters: the first
    // prefix has 5 characters but takes 15 bytes in UTF-8.
    constexpr std::string_view kParse = "解析失败：";
    constexpr std::string_view kRead = "读取文件失败：";
    const std::string& error = read.error();
    if (error.starts_with(kParse)) return fail(path + ": " + error.substr(kParse.size()));
    if (error.starts_with(kRead))
      return fail("cannot read " + path + ": " + error.substr(kRead.size()));
    return fail("cannot read " + path);
  };
  // A slash settles it: such a name is not looked up among the stored snapshots, so "./wall.json"
  // reaches a local file even when a stored snapshot has the same name.
  if (file.find('/') != std::string::npos) return read_path(file);
  auto stored = cli.run("load_snapshot", json::Object{{"filename", file}});
  if (!stored) {
    std::error_code error;
    // The local file is tried only after the stored lookup has failed, so a stored name wins over
    // a file here. If there is no regular file either, the caller gets the store's error. The
    // error_code form keeps the test itself from throwing.
    if (std::filesystem::is_regular_file(file, error)) return read_path(file);
  }
  return stored;
}

// A gain or gamma as the snapshot stores it (single precision, shortest form).
std::string gain_text(const json::Value& device, std::string_view name) {
  // The number is read in double precision, where a gamma stored as 2.2 in single precision may
  // show as 2.200000047683716. Narrowing it first lets the formatter print "2.2".
  return json::format_f32(static_cast<float>(number_at(device, name)));
}

std::vector<std::string> snapshot_device_table(const json::Array& devices) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& d : devices)
    rows.push_back({text_at(d, "ip"), position_text(i32_at(d, "row"), i32_at(d, "col")),
                    std::to_string(integer_at(d, "blend_pct")) + "%",
                    flag_at(d, "enable_feather") ? "on" : "off",
                    flag_at(d, "show_red_zone") ? "on" : "off", gain_text(d, "color_r"),
                    gain_text(d, "color_g"), gain_text(d, "color_b"), gain_text(d, "brightness"),
                    gain_text(d, "gamma")});
  return text_table({"DEVICE", "POSITION", "BLEND", "FEATHER", "RED ZONE", "RED", "GREEN", "BLUE",
                     "BRIGHTNESS", "GAMMA"},
                    rows);
}

// The layout notes for a group's devices: what would refuse a distribution, except a blend
// disagreement (a snapshot keeps each device's own width). wall_plan adds that one last, and
// only when it leaves the common width empty.
std::vector<std::string> layout_notes(Cli& cli, const json::Value& devices, std::int32_t group) {
  auto plan = cli.run("wall_plan", json::Object{{"devices", devices}, {"group", group}});
  // A failed plan becomes a note and not an error, so saving a snapshot does not depend on the
  // layout check.
  if (!plan) return {"cannot plan the wall: " + plan.error()};
  std::vector<std::string> notes;
  for (const auto& problem : items_at(*plan, "problems"))
    if (const auto* text = problem.get_if<std::string>()) notes.push_back(*text);
  const auto* blend = member(*plan, "blendPct");
  // A null common width marks the blend disagreement, whose note is the last one. With a hole and
  // differing widths the list has two notes and only the hole remains; with a numeric width
  // nothing is removed.
  if (!notes.empty() && blend != nullptr && blend->get_if<std::nullptr_t>() != nullptr)
    notes.pop_back();
  return notes;
}

// The scan as scan_devices answers it; "the scan failed: …" otherwise.
CommandOutcome scan(Cli& cli) {
  // Shared by snapshot save and watch, so both word a failed scan alike; each adds its own command
  // name in front.
  auto devices = cli.run("scan_devices", json::Object{});
  if (!devices) return fail("the scan failed: " + devices.error());
  return devices;
}

void add_snapshot_save(CLI::App& parent, Cli& cli) {
  struct Options {
    std::int32_t group = 1;
    // When unset, the size that group_snapshot worked out stays as it is; a given value replaces
    // it before the save.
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
      "The file's \"captured\" list names the members the scan measured; an apply sends only\n"
      "those, so it never resets feathering, red zone, gains or brightness.\n"
      "The file goes to the snapshots folder of the data directory ($XDG_DATA_HOME or\n"
      "~/.local/share, then com.velmora.console).");
  command->callback([&cli, options] {
    // Sets the exit status along with the message, so a step that returns through it cannot forget
    // either. It returns nothing, which is why "return report_error(...)" fits a callback without
    // a result.
    auto report_error = [&](const std::string& message) {
      cli.exit_code = 1;
      if (options->json)
        print_line(json_line({{"error", message}}));
      else
        print_error("velmoractl snapshot save: " + message);
    };
    auto devices = scan(cli);
    if (!devices) return report_error(devices.error());
    auto taken =
        cli.run("group_snapshot", json::Object{{"devices", *devices}, {"group", options->group}});
    if (!taken) return report_error(taken.error());
    const auto* taken_members = taken->get_if<json::Object>();
    if (taken_members == nullptr) return report_error("group_snapshot did not answer an object");
    // Copied because the answer is changed before it is sent on: --rows and --cols overwrite the
    // two matrix members, each independently of the other.
    json::Object arguments = *taken_members;
    if (options->rows) arguments["matrixRows"] = *options->rows;
    if (options->cols) arguments["matrixCols"] = *options->cols;
    // The notes are warnings: they neither stop the save nor touch the exit status. With --json
    // the layout check is not even run, so the output stays a single object.
    if (!options->json)
      for (const auto& note : layout_notes(cli, *devices, options->group))
        print_error("note: " + note);
    auto saved = cli.run("save_snapshot", json::Value(arguments));
    if (!saved) return report_error(saved.error());
    cli.exit_code = 0;
    if (options->json) {
      print_line(json_line({{"ok", saved.value()}}));
      return;
    }
    // A string answer is printed without quotes; another kind of value is shown as compact JSON,
    // so the result is not lost.
    const auto* text = saved.value().get_if<std::string>();
    print_line(text != nullptr ? *text : json::write_compact(saved.value()));
    // Drawn from the arguments that were sent to be saved, without reading the file back.
    print_lines(snapshot_device_table(items_at(json::Value(arguments), "devices")));
  });
}

void add_snapshot_list(CLI::App& parent, Cli& cli) {
  auto as_json = std::make_shared<bool>(false);
  auto* command = parent.add_subcommand("list", "List the stored snapshots, oldest first");
  command->add_flag("--json", *as_json, "One JSON line per snapshot");
  command->callback([&cli, as_json] {
    auto listed = cli.run("snapshot_folder", json::Object{});
    if (!listed) {
      print_error("velmoractl snapshot list: " + listed.error());
      cli.exit_code = 1;
      return;
    }
    const std::string folder = text_at(*listed, "folder");
    const auto& stored = items_at(*listed, "snapshots");
    cli.exit_code = 0;
    // An empty store is not an error. The status stays 0, and with --json nothing is printed,
    // since that form has one line per snapshot.
    if (stored.empty()) {
      if (!*as_json) print_line("No snapshots in " + folder);
      return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& entry : stored) {
      const std::string name = text_at(entry, "filename");
      // An entry with an "error" member could not be read. It is listed with its reason beside the
      // others, and the exit status stays 0.
      const bool readable = member(entry, "error") == nullptr;
      // JSON lines go out one by one in the order of the answer, while the rows of the table are
      // collected first, because the column widths depend on all of them.
      if (*as_json) {
        print_line(readable ? json_line({{"name", name},
                                         {"timestamp", text_at(entry, "timestamp")},
                                         {"group", integer_at(entry, "groupId")},
                                         {"rows", integer_at(entry, "matrixRows")},
                                         {"cols", integer_at(entry, "matrixCols")},
                                         {"devices", u64_at(entry, "devices")}})
                            : json_line({{"name", name}, {"error", text_at(entry, "error")}}));
        continue;
      }
      if (!readable) {
        // Two cells under five headings: the reason takes the place of the time and the remaining
        // columns are left out.
        rows.push_back({name, "unreadable: " + text_at(entry, "error")});
        continue;
      }
      rows.push_back({name, text_at(entry, "timestamp"),
                      std::to_string(integer_at(entry, "groupId")),
                      std::to_string(integer_at(entry, "matrixRows")) + " x " +
                          std::to_string(integer_at(entry, "matrixCols")),
                      std::to_string(u64_at(entry, "devices"))});
    }
    if (!*as_json) {
      print_line(folder + ":");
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
    // On success the snapshot itself is the output, without the "ok" wrapper that save uses; a
    // script tells a failure by the exit status or the "error" member.
    if (*as_json) {
      print_line(json::write_compact(loaded.value()));
      return;
    }
    const json::Value& config = loaded.value();
    // The loaded snapshot uses names like matrix_rows, while the entries of the list command use
    // matrixRows; the two sets are not interchangeable.
    print_line(*name + ": group " + std::to_string(integer_at(config, "group_id")) + ", " +
               std::to_string(integer_at(config, "matrix_rows")) + " x " +
               std::to_string(integer_at(config, "matrix_cols")) + " matrix, taken " +
               text_at(config, "timestamp") + " (format " + text_at(config, "version") + ")");
    print_lines(snapshot_device_table(items_at(config, "devices")));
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
      "A snapshot with a \"captured\" list (every one `snapshot save` writes) gets the group and\n"
      "matrix commands and, per device, only those of the listed members.\n"
      "A device stops at its first failed command and is reported; the others go on.\n"
      "Exit status: 0 when every device took every command, 1 otherwise.");
  command->callback([&cli, options] {
    // Loaded in full before anything is sent, so a snapshot that cannot be read leaves the devices
    // untouched.
    auto config = load_snapshot_file(cli, options->file);
    if (!config) {
      cli.exit_code = 1;
      if (options->json)
        print_line(json_line({{"error", config.error()}}));
      else
        print_error("velmoractl snapshot apply: " + config.error());
      return;
    }
    cli.exit_code = 0;
    if (options->dry_run) {
      // Goes through the same command as a real apply, with only dryRun changed, so the preview
      // comes from the command that does the sending.
      auto planned =
          cli.run("apply_snapshot", json::Object{{"snapshot", *config}, {"dryRun", true}});
      if (!planned) {
        cli.exit_code = 1;
        print_error("velmoractl snapshot apply: " + planned.error());
        return;
      }
      // One line per message, grouped by device in the order of the answer. The address is
      // repeated on each line, so a line can be understood or filtered by itself.
      for (const auto& device : items_at(*planned))
        for (const auto& message : items_at(device, "commands")) {
          const auto* text = message.get_if<std::string>();
          if (text == nullptr) continue;
          const std::string ip = text_at(device, "ip");
          print_line(options->json ? json_line({{"ip", ip}, {"cmdJson", *text}})
                                   : ip + "  " + *text);
        }
      return;
    }
    // Raised by the report callback while the command runs and read after it has returned, which
    // is why it lives outside the lambda.
    std::size_t failed = 0;
    auto report = [&](std::string_view event, const json::Value& progress) {
      if (event != "apply-progress") return;
      // An empty error text means that the device took its settings; a non-empty one adds 1 to the
      // failures.
      const std::string error_text = text_at(progress, "error");
      failed += error_text.empty() ? 0 : 1;
      const std::string ip = text_at(progress, "ip");
      const auto row = i32_at(progress, "row"), col = i32_at(progress, "col");
      const auto sent = u64_at(progress, "sent");
      // Puts the failing command in front of its reason. With SET_GAMMA and "timeout" after 12
      // settings, the text line ends "FAILED after 12 settings at SET_GAMMA: timeout".
      const std::string error = error_text.empty()
                                    ? std::string{}
                                    : text_at(progress, "failedCommand") + ": " + error_text;
      const std::string where = ip + " " + position_text(row, col);
      if (options->json)
        print_line(json_line({{"ip", ip},
                              {"row", row},
                              {"col", col},
                              {"sent", sent},
                              {"result", error.empty() ? "ok" : "failed"},
                              {"error", error}}));
      else if (error.empty())
        print_line(where + ": " + std::to_string(sent) + " settings sent");
      else
        print_line(where + ": FAILED after " + std::to_string(sent) + " settings at " + error);
    };
    auto applied =
        cli.run("apply_snapshot", json::Object{{"snapshot", *config}, {"dryRun", false}}, report);
    const std::size_t devices = items_at(*config, "devices").size();
    // Device failures come before the command's own error: each has had its line already, so only
    // a count is added in text mode and nothing more with --json. The branch below is for a
    // command that failed without reporting a device.
    if (failed > 0) {
      cli.exit_code = 1;
      if (!options->json)
        print_error("velmoractl snapshot apply: " + std::to_string(failed) + " of " +
                    std::to_string(devices) + " devices did not take every setting");
    } else if (!applied) {
      cli.exit_code = 1;
      if (options->json)
        print_line(json_line({{"error", applied.error()}}));
      else
        print_error("velmoractl snapshot apply: " + applied.error());
    }
  });
}

void add_snapshot(CLI::App& app, Cli& cli) {
  auto* command = app.add_subcommand("snapshot", "Save, list, show and apply group snapshots");
  // Exactly one of the four subcommands must follow; "snapshot" alone is a usage error and runs
  // none of them.
  command->require_subcommand(1);
  add_snapshot_save(*command, cli);
  add_snapshot_list(*command, cli);
  add_snapshot_show(*command, cli);
  add_snapshot_apply(*command, cli);
}

// --------------------------------------------------------------------------------- watch

struct WatchOptions {
  std::optional<std::int32_t> group;
  // Measured from the start of one scan to the start of the next, not as a pause between them.
  double interval = 2.0;
  int count = 0;
  bool json = false;
};

std::string clock_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // "%H:%M:%S" gives eight characters and a closing zero, nine bytes in all, so the text fits.
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

void run_watch(Cli& cli, const WatchOptions& options) {
  const bool table = !options.json && stdout_is_terminal();
  // Empty before the first pass, so the first comparison has nothing to match against and its
  // devices come out as appeared.
  json::Array previous;
  cli.exit_code = 0;
  // A count of 0 makes the first test true on each pass, so the loop then ends only by a failure
  // or an interrupt.
  for (int pass = 1; options.count <= 0 || pass <= options.count; ++pass) {
    // Taken before the scan, so that the scan's own duration counts towards the interval.
    const auto started = std::chrono::steady_clock::now();
    auto devices = scan(cli);
    if (!devices) {
      print_error("velmoractl watch: " + devices.error());
      cli.exit_code = 1;
      return;
    }
    // Filtering before the comparison means that with --group a device moved to another group is
    // missing from the new list and is compared as one that has gone.
    json::Array current;
    for (const auto& device : items_at(*devices))
      if (!options.group || i32_at(device, "group") == *options.group) current.push_back(device);
    auto comparison =
        cli.run("compare_scans", json::Object{{"before", previous}, {"after", current}});
    if (!comparison) {
      print_error("velmoractl watch: " + comparison.error());
      cli.exit_code = 1;
      return;
    }
    const auto shown = watched_devices(current);
    const auto changes = watch_changes(shown, *comparison);
    if (table) {
      std::string heading = "velmoractl watch - pass " + std::to_string(pass) + " at " +
                            clock_text() + ", " + std::to_string(shown.size()) + " device" +
                            (shown.size() == 1 ? "" : "s");
      if (options.group) heading += " in group " + std::to_string(*options.group);
      // The first sequence moves the cursor to the top left and the second clears the screen. The
      // page is built as one string and written at once, so the cleared screen is not left waiting
      // for line after line.
      std::string screen = "\x1b[H\x1b[2J" + heading + "\n\n";
      for (const auto& line : watch_table(shown, changes)) screen += line + "\n";
      screen += "\n+ appeared   * changed   - vanished   (since the previous pass)\n";
      std::fwrite(screen.data(), 1, screen.size(), stdout);
      std::fflush(stdout);
    } else {
      for (const auto& change : changes) print_line(change_line(pass, change));
    }
    // Moved only after the comparison and the drawing are done with it; shown holds its own copies
    // of the records. From here on current must not be read.
    previous = std::move(current);
    // Leaves before the wait, so a run with a count ends right after its last pass.
    if (options.count > 0 && pass >= options.count) break;
    // With an interval of 2.0 seconds and a pass that took 1.6, the wait is 0.4. After a pass of
    // 2.5 it is negative, the sleep is skipped and the next scan follows at once; the lost half
    // second is not made up later.
    const auto wait = std::chrono::duration<double>(options.interval) -
                      (std::chrono::steady_clock::now() - started);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
  }
}

void add_watch(CLI::App& app, Cli& cli) {
  // Owned together with the callback, which outlives this function; the option definitions below
  // write into it during parsing.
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

// Only registers the commands; the work starts when the parser runs a chosen callback. Each
// callback keeps a reference to cli and leaves its result in cli.exit_code, so cli must live until
// parsing is over and the status is to be read after that.
void add_workflow_subcommands(CLI::App& app, Cli& cli) {
  add_distribute(app, cli);
  add_snapshot(app, cli);
  add_watch(app, cli);
}

}  // namespace velmora::cli
