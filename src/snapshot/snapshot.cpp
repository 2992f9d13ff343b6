#include "snapshot/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <type_traits>

#include "common/small_file.hpp"
#include "common/sys_error.hpp"
#include "common/utf8.hpp"

namespace velmora::snapshot {

namespace {

using json::field;
using json::FieldSpec;

// Reads one kept field into the entry's settings, as the field's kind is written.
Status decode_setting(const json::Node& node, std::size_t field, DeviceSnapshot& entry) {
  return protocol::visit_field<float>(entry.settings, field, [&](auto& value) -> Status {
    using Value = std::remove_reference_t<decltype(value)>;
    if constexpr (std::is_same_v<Value, bool>) {
      VELMORA_ASSIGN_OR_RETURN(value, json::as_bool(node));
    } else if constexpr (std::is_same_v<Value, float>) {
      VELMORA_ASSIGN_OR_RETURN(value, json::as_f32(node));
    } else {
      VELMORA_ASSIGN_OR_RETURN(value, json::as_i32(node));
    }
    return ok_status();
  });
}

const std::vector<FieldSpec<DeviceSnapshot>>& device_fields() {
  static const std::vector<FieldSpec<DeviceSnapshot>> fields = [] {
    std::vector<FieldSpec<DeviceSnapshot>> specs{field("ip", &DeviceSnapshot::ip, json::as_string)};
    for (const protocol::DeviceField* kept : protocol::snapshot_fields) {
      const std::size_t index = *kept->record_field;
      specs.push_back(
          {kept->snapshot_member, [index](const json::Node& node, DeviceSnapshot& entry) {
             return decode_setting(node, index, entry);
           }});
    }
    return specs;
  }();
  return fields;
}

Outcome<std::vector<DeviceSnapshot>> decode_devices(const json::Node& node) {
  return json::decode_array<DeviceSnapshot>(node, decode_device);
}

const std::array<FieldSpec<SnapshotConfig>, 6>& snapshot_fields() {
  static const std::array<FieldSpec<SnapshotConfig>, 6> fields{
      field("version", &SnapshotConfig::version, json::as_string),
      field("timestamp", &SnapshotConfig::timestamp, json::as_string),
      field("group_id", &SnapshotConfig::group_id, json::as_i32),
      field("matrix_rows", &SnapshotConfig::matrix_rows, json::as_i32),
      field("matrix_cols", &SnapshotConfig::matrix_cols, json::as_i32),
      field("devices", &SnapshotConfig::devices, decode_devices),
  };
  return fields;
}

std::tm utc_calendar(Clock::time_point when) {
  std::time_t seconds = Clock::to_time_t(when);
  // to_time_t may round; take whole seconds toward the past so the fraction stays in [0, 1).
  if (Clock::from_time_t(seconds) > when) --seconds;
  std::tm calendar{};
  gmtime_r(&seconds, &calendar);
  return calendar;
}

std::string format_calendar(const std::tm& calendar, const char* pattern) {
  char buffer[64];
  std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &calendar);
  return std::string(buffer, length);
}

// Plain names only: anything that could point outside the snapshots folder names no snapshot.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A file descriptor that is closed on every path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's own failure (a full disk can surface only here).
  bool close_checked() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

Status write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error_text());
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok_status();
}

// Creates `target` and writes it whole. O_EXCL: a name already taken (a save earlier in the
// same second, here or in another process) is never replaced; the caller picks the next name.
// A write that fails removes the file it created, so no half snapshot stays behind.
Outcome<bool> create_exclusively(const std::filesystem::path& target, std::string_view text) {
  FileDescriptor file(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0 && errno == EEXIST) return false;
  if (file.get() < 0) return fail(last_system_error_text(), FailureKind::io);
  Status written = write_whole(file.get(), text);
  if (written && ::fsync(file.get()) != 0) written = fail(last_system_error_text());
  if (written && !file.close_checked()) written = fail(last_system_error_text());
  if (!written) {
    ::unlink(target.c_str());
    return fail(written.error(), FailureKind::io);
  }
  return true;
}

// "snapshot_20240501_083015.json", then "snapshot_20240501_083015_2.json", "_3", …
std::string numbered(const std::string& name, int number) {
  if (number == 1) return name;
  const auto dot = name.rfind('.');
  return name.substr(0, dot) + "_" + std::to_string(number) + name.substr(dot);
}

// More saves than this in one second are not an operator's; something loops.
constexpr int kMostNamesPerSecond = 1000;

// Writes `text` under the first free name of the second; answers the name written.
Outcome<std::string> write_new_file(const std::filesystem::path& dir, const std::string& name,
                                    std::string_view text) {
  for (int number = 1; number <= kMostNamesPerSecond; ++number) {
    const std::string candidate = numbered(name, number);
    VELMORA_ASSIGN_OR_RETURN(bool created, create_exclusively(dir / candidate, text));
    if (created) return candidate;
  }
  return fail(system_error_text(EEXIST), FailureKind::io);
}

// A named snapshot: refused when the name is taken, unless it replaces it. A replacement is
// written beside and renamed over, so the old file stays whole until the new one is.
Status write_named_file(const std::filesystem::path& dir, const std::string& name,
                        std::string_view text, bool replace) {
  if (!replace) {
    VELMORA_ASSIGN_OR_RETURN(bool created, create_exclusively(dir / name, text));
    if (!created) return fail("快照已存在：" + name, FailureKind::busy);
    return ok_status();
  }
  const std::string temporary = "." + name + ".part";
  ::unlink((dir / temporary).c_str());
  VELMORA_ASSIGN_OR_RETURN(bool created, create_exclusively(dir / temporary, text));
  if (!created) return fail("写入文件失败：" + system_error_text(EEXIST), FailureKind::io);
  if (::rename((dir / temporary).c_str(), (dir / name).c_str()) != 0) {
    const std::string reason = last_system_error_text();
    ::unlink((dir / temporary).c_str());
    return fail("写入文件失败：" + reason, FailureKind::io);
  }
  return ok_status();
}

bool name_character(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == ' ' || c == '-' || c == '_' || c == '.') return true;
  // Latin letters with accents (not the multiplication and division signs).
  if (c >= 0xC0 && c <= 0x24F) return c != 0xD7 && c != 0xF7;
  // CJK: ideographs and their extensions, compatibility ideographs, kana, Hangul syllables.
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3134F);
}

Status make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(system_error_text(ec.value()));
  return ok_status();
}

// Snapshots are small; anything far larger is not one and is not read into memory.
constexpr std::size_t kMaxSnapshotBytes = 64 * 1024 * 1024;

Outcome<std::string> read_text_file(const std::filesystem::path& path) {
  VELMORA_ASSIGN_OR_RETURN(std::string text, read_small_file(path, kMaxSnapshotBytes));
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// The optional "captured" member of an object, looked up apart from the required ones.
Outcome<std::optional<std::vector<std::string>>> captured_member(const json::Node& node) {
  std::optional<std::vector<std::string>> captured;
  if (node.kind != json::Node::Kind::object) return captured;
  const json::Node* found = nullptr;
  for (const auto& [name, value] : node.members) {
    if (name != "captured") continue;
    if (found != nullptr) return fail_at("duplicate field `captured`", value.end);
    found = &value;
  }
  if (found != nullptr && found->kind != json::Node::Kind::null) {
    VELMORA_ASSIGN_OR_RETURN(captured, decode_captured(*found));
  }
  return captured;
}

}  // namespace

Status check_name(std::string_view name) {
  auto refuse = [&] {
    return fail("快照名称无效：" + std::string(name) +
                    "（只能包含字母、数字、汉字、空格、-、_、.，最多 64 个字符）",
                FailureKind::invalid_argument);
  };
  if (name.empty() || !is_valid_utf8(name) || name.front() == '.' || name.back() == ' ')
    return refuse();
  std::size_t characters = 0;
  bool allowed = true;
  for_each_utf8_step(name, [&](std::string_view, const Utf8Step& step) {
    allowed = allowed && name_character(step.code_point);
    ++characters;
  });
  if (!allowed) return refuse();
  std::string_view stem = name;
  if (stem.ends_with(".json")) {
    stem.remove_suffix(5);
    characters -= 5;
  }
  if (stem.empty() || characters > kMaxNameCharacters) return refuse();
  return ok_status();
}

std::string file_name_of(std::string_view name) {
  return name.ends_with(".json") ? std::string(name) : std::string(name) + ".json";
}

Outcome<DeviceSnapshot> decode_device(const json::Node& node) {
  VELMORA_ASSIGN_OR_RETURN(DeviceSnapshot device, json::decode_record<DeviceSnapshot>(
                                                      node, "DeviceSnapshot", device_fields()));
  VELMORA_ASSIGN_OR_RETURN(device.captured, captured_member(node));
  return device;
}

Outcome<SnapshotConfig> decode_snapshot(const json::Node& node) {
  VELMORA_ASSIGN_OR_RETURN(SnapshotConfig config, json::decode_record<SnapshotConfig>(
                                                      node, "SnapshotConfig", snapshot_fields()));
  // "captured" is optional, so it is looked up apart from the six required members; the array
  // form holds the six values only.
  VELMORA_ASSIGN_OR_RETURN(config.captured, captured_member(node));
  return config;
}

Outcome<std::vector<std::string>> decode_captured(const json::Node& node) {
  return json::decode_array<std::string>(node, json::as_string);
}

Outcome<std::vector<std::string>> decode_captured_strict(const json::Node& node) {
  VELMORA_ASSIGN_OR_RETURN(auto names, decode_captured(node));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (std::find(device_members.begin(), device_members.end(), names[i]) != device_members.end())
      continue;
    std::string expected;
    for (std::string_view member : device_members)
      expected += (expected.empty() ? "`" : ", `") + std::string(member) + "`";
    return fail_at("unknown variant `" + names[i] + "`, expected one of " + expected,
                   node.items[i].end);
  }
  return names;
}

bool SnapshotConfig::holds(std::string_view member) const {
  return !captured || std::find(captured->begin(), captured->end(), member) != captured->end();
}

bool SnapshotConfig::holds(const DeviceSnapshot& entry, std::string_view member) const {
  if (!entry.captured) return holds(member);
  return std::find(entry.captured->begin(), entry.captured->end(), member) != entry.captured->end();
}

json::Value to_json(const DeviceSnapshot& d) {
  json::Record record{{"ip", d.ip}};
  for (const protocol::DeviceField* kept : protocol::snapshot_fields) {
    json::Value value = protocol::visit_field<float>(
        d.settings, *kept->record_field, [](const auto& v) -> json::Value {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, float>) return json::F32{v};
          return v;
        });
    record.push_back({std::string(kept->snapshot_member), std::move(value)});
  }
  if (d.captured)
    record.push_back({"captured", json::Array(d.captured->begin(), d.captured->end())});
  return record;
}

json::Value to_json(const SnapshotConfig& config) {
  json::Array devices;
  for (const DeviceSnapshot& d : config.devices) devices.push_back(to_json(d));
  json::Record record{
      {"version", config.version},         {"timestamp", config.timestamp},
      {"group_id", config.group_id},       {"matrix_rows", config.matrix_rows},
      {"matrix_cols", config.matrix_cols}, {"devices", std::move(devices)},
  };
  if (config.captured)
    record.push_back({"captured", json::Array(config.captured->begin(), config.captured->end())});
  return record;
}

std::string rfc3339_utc(Clock::time_point when) {
  std::tm calendar = utc_calendar(when);
  auto since_second = when - Clock::from_time_t(timegm(&calendar));
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_second).count();
  std::string text = format_calendar(calendar, "%Y-%m-%dT%H:%M:%S");
  if (nanos != 0) {
    char fraction[32];
    if (nanos % 1'000'000 == 0)
      std::snprintf(fraction, sizeof fraction, ".%03lld",
                    static_cast<long long>(nanos / 1'000'000));
    else if (nanos % 1'000 == 0)
      std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(nanos / 1'000));
    else
      std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
    text += fraction;
  }
  return text + "+00:00";
}

std::string file_name_for(Clock::time_point when) {
  return "snapshot_" + format_calendar(utc_calendar(when), "%Y%m%d_%H%M%S") + ".json";
}

Outcome<SnapshotConfig> parse_snapshot_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(json::describe_at(parsed.failure(), text));
  auto decoded = decode_snapshot(*parsed);
  if (!decoded) return fail(json::describe_at(decoded.failure(), text));
  return *std::move(decoded);
}

Outcome<std::string> save(const std::filesystem::path& data_dir, std::int32_t group_id,
                          std::int32_t matrix_rows, std::int32_t matrix_cols,
                          std::vector<DeviceSnapshot> devices,
                          std::optional<std::vector<std::string>> captured,
                          const SaveOptions& options) {
  if (options.name) VELMORA_RETURN_IF_ERROR(check_name(*options.name));
  SnapshotConfig config{"1.0",       rfc3339_utc(Clock::now()), group_id,           matrix_rows,
                        matrix_cols, std::move(devices),        std::move(captured)};
  if (auto made = make_directories(data_dir); !made)
    return fail("创建目录失败：" + made.error(), FailureKind::io);
  const auto snapshots_dir = folder(data_dir);
  if (auto made = make_directories(snapshots_dir); !made)
    return fail("创建快照目录失败：" + made.error(), FailureKind::io);
  const std::string text = json::write_pretty(to_json(config));
  if (options.name) {
    const std::string name = file_name_of(*options.name);
    VELMORA_RETURN_IF_ERROR(write_named_file(snapshots_dir, name, text, options.replace));
    return "快照已保存：" + name;
  }
  auto written = write_new_file(snapshots_dir, file_name_for(Clock::now()), text);
  if (!written) return fail("写入文件失败：" + written.error(), written.kind());
  return "快照已保存：" + *written;
}

Outcome<SnapshotConfig> load(const std::filesystem::path& data_dir, const std::string& filename) {
  if (!is_plain_name(filename)) return fail("快照文件不存在：" + filename, FailureKind::not_found);
  auto read = read_snapshot_file(folder(data_dir) / filename, filename);
  if (!read && read.kind() == FailureKind::not_found && !filename.ends_with(".json") &&
      is_plain_name(filename + ".json")) {
    auto named = read_snapshot_file(folder(data_dir) / (filename + ".json"), filename);
    if (named || named.kind() != FailureKind::not_found) return named;
  }
  return read;
}

Outcome<SnapshotConfig> read_snapshot_file(const std::filesystem::path& path,
                                           const std::string& shown_name) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return fail("快照文件不存在：" + shown_name, FailureKind::not_found);
  auto text = read_text_file(path);
  if (!text) return fail("读取文件失败：" + text.error(), FailureKind::io);
  // A file that does not read as a snapshot is a fault of the file, never of the request that
  // named it: its decoding errors (a number out of range too) say nothing about the arguments.
  auto config = parse_snapshot_text(*text);
  if (!config) return fail("解析失败：" + config.error(), FailureKind::io);
  return config;
}

}  // namespace velmora::snapshot
