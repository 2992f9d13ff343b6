#include "walls/record.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace velmora::walls {

namespace {

using json::Node;

constexpr std::array<std::string_view, 4> kSourceNames{"scan", "sent", "config", "snapshot"};

// A Settings holder the field visitor accepts for the device's values.
void set_field(Settings& values, std::size_t field, float value) {
  protocol::visit_field<float>(values, field, [&](auto& member) {
    using T = std::remove_reference_t<decltype(member)>;
    if constexpr (std::is_same_v<T, bool>)
      member = value != 0;
    else if constexpr (std::is_same_v<T, float>)
      member = value;
    else
      member = static_cast<std::int32_t>(value);
  });
}

bool position_field(std::size_t field) {
  return field == protocol::field_index("group_id") || field == protocol::field_index("self_row") ||
         field == protocol::field_index("self_col");
}

struct Place {
  std::int32_t group, row, col;
  bool operator==(const Place&) const = default;
};

std::optional<Place> place_of(const Device& device) {
  if (!device.placed()) return std::nullopt;
  return Place{device.group(), device.row(), device.col()};
}

// Keeps `placed_at` when a change leaves the device where it was.
void moved(Device& device, const std::optional<Place>& before, std::string_view at) {
  if (place_of(device) != before) device.placed_at = std::string(at);
}

Device& device_of(Record& record, std::string_view ip) {
  if (Device* found = record.find(ip)) return *found;
  Device& added = record.devices.emplace_back();
  added.ip = std::string(ip);
  return added;
}

// ---------------------------------------------------------------- reading

Failure format_error(std::string text) {
  return fail(std::move(text), FailureKind::io);
}

Outcome<const Node*> member_of(const Node& object, std::string_view name) {
  if (object.kind != Node::Kind::object) return format_error("not an object where one belongs");
  const Node* found = object.find(name);
  if (found == nullptr) return format_error("missing field `" + std::string(name) + "`");
  return found;
}

Outcome<std::string> text_of(const Node& object, std::string_view name) {
  VELMORA_ASSIGN_OR_RETURN(const Node* node, member_of(object, name));
  return json::as_string(*node);
}

Outcome<std::int32_t> int_of(const Node& object, std::string_view name) {
  VELMORA_ASSIGN_OR_RETURN(const Node* node, member_of(object, name));
  return json::as_i32(*node);
}

Outcome<std::uint64_t> size_of(const Node& node) {
  if (node.kind == Node::Kind::integer && node.integer >= 0)
    return static_cast<std::uint64_t>(node.integer);
  if (node.kind == Node::Kind::unsigned_integer) return node.unsigned_integer;
  return json::invalid_type(node, "u64");
}

Outcome<Source> source_of(std::string_view name) {
  for (std::size_t i = 0; i < kSourceNames.size(); ++i)
    if (kSourceNames[i] == name) return static_cast<Source>(i);
  return format_error("unknown source \"" + std::string(name) + "\"");
}

Outcome<float> number_of(const Node& node) {
  if (node.kind == Node::Kind::boolean) return node.boolean ? 1.0F : 0.0F;
  return json::as_f32(node);
}

Status read_settings(const Node& settings, Device& device) {
  if (settings.kind != Node::Kind::object) return format_error("settings: not an object");
  for (const auto& [name, entry] : settings.members) {
    std::optional<std::size_t> field;
    for (std::size_t i = 0; i < protocol::record_field_count; ++i)
      if (protocol::record_fields<float>[i].name == name) field = i;
    if (!field) return format_error("unknown setting `" + name + "`");
    VELMORA_ASSIGN_OR_RETURN(const Node* value, member_of(entry, "value"));
    VELMORA_ASSIGN_OR_RETURN(float number, number_of(*value));
    VELMORA_ASSIGN_OR_RETURN(std::string source, text_of(entry, "source"));
    Origin origin;
    VELMORA_ASSIGN_OR_RETURN(origin.source, source_of(source));
    VELMORA_ASSIGN_OR_RETURN(origin.at, text_of(entry, "at"));
    VELMORA_ASSIGN_OR_RETURN(origin.face, text_of(entry, "face"));
    set_field(device.values, *field, number);
    device.origins[*field] = std::move(origin);
  }
  return ok_status();
}

Outcome<StoredFile> read_stored(const Node& node) {
  StoredFile file;
  VELMORA_ASSIGN_OR_RETURN(file.name, text_of(node, "name"));
  VELMORA_ASSIGN_OR_RETURN(const Node* bytes, member_of(node, "bytes"));
  VELMORA_ASSIGN_OR_RETURN(file.bytes, size_of(*bytes));
  VELMORA_ASSIGN_OR_RETURN(file.at, text_of(node, "at"));
  VELMORA_ASSIGN_OR_RETURN(file.face, text_of(node, "face"));
  VELMORA_ASSIGN_OR_RETURN(file.path, text_of(node, "path"));
  VELMORA_ASSIGN_OR_RETURN(file.source, text_of(node, "source"));
  VELMORA_ASSIGN_OR_RETURN(file.row, int_of(node, "row"));
  VELMORA_ASSIGN_OR_RETURN(file.col, int_of(node, "col"));
  return file;
}

Outcome<Listing> read_listing(const Node& node) {
  Listing listing;
  VELMORA_ASSIGN_OR_RETURN(listing.at, text_of(node, "at"));
  VELMORA_ASSIGN_OR_RETURN(const Node* files, member_of(node, "files"));
  if (files->kind != Node::Kind::array) return json::invalid_type(*files, "a sequence");
  for (const Node& item : files->items) {
    ListedFile file;
    VELMORA_ASSIGN_OR_RETURN(file.name, text_of(item, "name"));
    VELMORA_ASSIGN_OR_RETURN(const Node* bytes, member_of(item, "bytes"));
    if (bytes->kind != Node::Kind::null) {
      VELMORA_ASSIGN_OR_RETURN(file.bytes, size_of(*bytes));
    }
    listing.files.push_back(std::move(file));
  }
  return listing;
}

Outcome<LastScan> read_scan(const Node& node) {
  LastScan scan;
  VELMORA_ASSIGN_OR_RETURN(scan.at, text_of(node, "at"));
  VELMORA_ASSIGN_OR_RETURN(scan.missed, int_of(node, "missed"));
  VELMORA_ASSIGN_OR_RETURN(const Node* device, member_of(node, "device"));
  Seen& seen = scan.device;
  VELMORA_ASSIGN_OR_RETURN(seen.ip, text_of(*device, "ip"));
  VELMORA_ASSIGN_OR_RETURN(seen.group, int_of(*device, "group"));
  VELMORA_ASSIGN_OR_RETURN(seen.row, int_of(*device, "row"));
  VELMORA_ASSIGN_OR_RETURN(seen.col, int_of(*device, "col"));
  VELMORA_ASSIGN_OR_RETURN(const Node* master, member_of(*device, "isMaster"));
  VELMORA_ASSIGN_OR_RETURN(seen.is_master, json::as_bool(*master));
  VELMORA_ASSIGN_OR_RETURN(seen.blend_pct, int_of(*device, "blendPct"));
  VELMORA_ASSIGN_OR_RETURN(const Node* gamma, member_of(*device, "gamma"));
  VELMORA_ASSIGN_OR_RETURN(seen.gamma, json::as_f64(*gamma));
  return scan;
}

Outcome<Device> read_device(const Node& node) {
  Device device;
  VELMORA_ASSIGN_OR_RETURN(device.ip, text_of(node, "ip"));
  VELMORA_ASSIGN_OR_RETURN(const Node* settings, member_of(node, "settings"));
  VELMORA_RETURN_IF_ERROR(read_settings(*settings, device));
  VELMORA_ASSIGN_OR_RETURN(const Node* content, member_of(node, "content"));
  VELMORA_ASSIGN_OR_RETURN(const Node* stored, member_of(*content, "stored"));
  VELMORA_ASSIGN_OR_RETURN(device.stored, json::decode_array<StoredFile>(*stored, read_stored));
  VELMORA_ASSIGN_OR_RETURN(const Node* listed, member_of(*content, "listed"));
  if (listed->kind != Node::Kind::null) {
    VELMORA_ASSIGN_OR_RETURN(device.listed, read_listing(*listed));
  }
  VELMORA_ASSIGN_OR_RETURN(const Node* scan, member_of(node, "lastScan"));
  if (scan->kind != Node::Kind::null) {
    VELMORA_ASSIGN_OR_RETURN(device.last_scan, read_scan(*scan));
  }
  VELMORA_ASSIGN_OR_RETURN(device.placed_at, text_of(node, "placedAt"));
  return device;
}

Outcome<std::pair<std::int32_t, Cue>> read_cue(const Node& node) {
  Cue cue;
  VELMORA_ASSIGN_OR_RETURN(std::int32_t group, int_of(node, "group"));
  VELMORA_ASSIGN_OR_RETURN(cue.cmd, text_of(node, "cmd"));
  VELMORA_ASSIGN_OR_RETURN(cue.prefix, text_of(node, "prefix"));
  VELMORA_ASSIGN_OR_RETURN(cue.at, text_of(node, "at"));
  VELMORA_ASSIGN_OR_RETURN(cue.face, text_of(node, "face"));
  VELMORA_ASSIGN_OR_RETURN(const Node* answered, member_of(node, "answered"));
  VELMORA_ASSIGN_OR_RETURN(cue.answered, json::decode_array(*answered, json::as_string));
  return std::pair{group, std::move(cue)};
}

// ---------------------------------------------------------------- writing

json::Value settings_json(const Device& device) {
  json::Object settings;
  for (std::size_t i = 0; i < protocol::record_field_count; ++i) {
    const auto& origin = device.origins[i];
    if (!origin) continue;
    settings.emplace(std::string(protocol::record_fields<float>[i].name),
                     json::Record{{"value", field_value(device.values, i)},
                                  {"source", source_name(origin->source)},
                                  {"at", origin->at},
                                  {"face", origin->face}});
  }
  return settings;
}

json::Value stored_json(const StoredFile& file) {
  return json::Record{{"name", file.name}, {"bytes", file.bytes}, {"at", file.at},
                      {"face", file.face}, {"path", file.path},   {"source", file.source},
                      {"row", file.row},   {"col", file.col}};
}

json::Value listing_json(const std::optional<Listing>& listing) {
  if (!listing) return nullptr;
  json::Array files;
  for (const auto& file : listing->files)
    files.push_back(json::Record{{"name", file.name},
                                 {"bytes", file.bytes ? json::Value(*file.bytes) : json::Value()}});
  return json::Record{{"files", std::move(files)}, {"at", listing->at}};
}

json::Value scan_json(const std::optional<LastScan>& scan) {
  if (!scan) return nullptr;
  return json::Record{
      {"at", scan->at}, {"missed", scan->missed}, {"device", seen_json(scan->device)}};
}

}  // namespace

std::string_view source_name(Source source) {
  return kSourceNames[static_cast<std::size_t>(source)];
}

float seen_value(const Seen& seen, std::size_t field) {
  switch (field) {
    case protocol::field_index("group_id"):
      return static_cast<float>(seen.group);
    case protocol::field_index("self_row"):
      return static_cast<float>(seen.row);
    case protocol::field_index("self_col"):
      return static_cast<float>(seen.col);
    case protocol::field_index("blend_percentage"):
      return static_cast<float>(seen.blend_pct);
    default:
      return static_cast<float>(seen.gamma);
  }
}

json::Value seen_json(const Seen& s) {
  return json::Record{{"ip", s.ip},      {"group", s.group},        {"row", s.row},
                      {"col", s.col},    {"isMaster", s.is_master}, {"blendPct", s.blend_pct},
                      {"gamma", s.gamma}};
}

bool Device::all_known() const {
  return std::all_of(origins.begin(), origins.end(), [](const auto& o) { return o.has_value(); });
}

bool Device::placed() const {
  return known(protocol::field_index("group_id")) && known(protocol::field_index("self_row")) &&
         known(protocol::field_index("self_col"));
}

bool Device::holds_sent() const {
  if (!stored.empty()) return true;
  return std::any_of(origins.begin(), origins.end(),
                     [](const auto& o) { return o && o->source != Source::scan; });
}

const StoredFile* Device::tile() const {
  for (auto it = stored.rbegin(); it != stored.rend(); ++it)
    if (it->tile()) return &*it;
  return nullptr;
}

const Device* Record::find(std::string_view ip) const {
  for (const Device& device : devices)
    if (device.ip == ip) return &device;
  return nullptr;
}

Device* Record::find(std::string_view ip) {
  for (Device& device : devices)
    if (device.ip == ip) return &device;
  return nullptr;
}

std::vector<std::int32_t> Record::groups() const {
  std::set<std::int32_t> groups;
  for (const Device& device : devices)
    if (device.placed()) groups.insert(device.group());
  return {groups.begin(), groups.end()};
}

json::Value field_value(const Settings& values, std::size_t field) {
  return protocol::visit_field<float>(values, field, [](const auto& member) -> json::Value {
    using T = std::remove_cvref_t<decltype(member)>;
    if constexpr (std::is_same_v<T, bool>)
      return member;
    else if constexpr (std::is_same_v<T, float>)
      return json::F32{member};
    else
      return std::int64_t{member};
  });
}

void note_scan(Record& record, const std::vector<Seen>& seen, std::string_view at) {
  // By address, so that a scan of thousands meets a record of thousands in linear time.
  std::unordered_set<std::string_view> answered;
  answered.reserve(seen.size());
  for (const Seen& s : seen) answered.insert(s.ip);
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(record.devices.size() + seen.size());
  for (std::size_t i = 0; i < record.devices.size(); ++i) {
    Device& device = record.devices[i];
    index.emplace(device.ip, i);
    if (device.last_scan && !answered.contains(device.ip)) ++device.last_scan->missed;
  }
  for (const Seen& s : seen) {
    auto [slot, added] = index.emplace(s.ip, record.devices.size());
    if (added) record.devices.emplace_back().ip = s.ip;
    Device& device = record.devices[slot->second];
    const auto before = place_of(device);
    device.last_scan = LastScan{std::string(at), 0, s};
    for (std::size_t field : kScannedFields) {
      auto& origin = device.origins[field];
      const float value = seen_value(s, field);
      // A value this console sent stays what the device should have (a difference is drift);
      // but a device is where it says it is, so a place it reports replaces a sent one.
      if (origin && origin->source != Source::scan) {
        float intended = 0;
        protocol::visit_field<float>(device.values, field, [&](const auto& member) {
          intended = static_cast<float>(member);
        });
        if (!position_field(field) || intended == value) continue;
      }
      set_field(device.values, field, value);
      origin = Origin{Source::scan, std::string(at), {}};
    }
    moved(device, before, at);
  }
}

std::size_t forget_beyond(Record& record, std::size_t bound) {
  if (record.devices.size() <= bound) return 0;
  std::vector<std::size_t> forgettable;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < record.devices.size(); ++i)
    if (record.devices[i].holds_sent())
      ++kept;
    else
      forgettable.push_back(i);
  const std::size_t room = bound > kept ? bound - kept : 0;
  if (forgettable.size() <= room) return 0;
  const std::size_t excess = forgettable.size() - room;
  // The first `excess` in this order go: never scanned, then seen longest ago (the scan's time,
  // then the scans missed since), then the one met last.
  auto goes_before = [&](std::size_t a, std::size_t b) {
    const auto& sa = record.devices[a].last_scan;
    const auto& sb = record.devices[b].last_scan;
    if (sa.has_value() != sb.has_value()) return !sa.has_value();
    if (sa && sa->at != sb->at) return sa->at < sb->at;
    if (sa && sa->missed != sb->missed) return sa->missed > sb->missed;
    return a > b;
  };
  std::nth_element(forgettable.begin(), forgettable.begin() + static_cast<std::ptrdiff_t>(excess),
                   forgettable.end(), goes_before);
  std::vector<bool> gone(record.devices.size(), false);
  for (std::size_t i = 0; i < excess; ++i) gone[forgettable[i]] = true;
  std::size_t next = 0;
  for (std::size_t i = 0; i < record.devices.size(); ++i)
    if (!gone[i]) {
      if (next != i) record.devices[next] = std::move(record.devices[i]);
      ++next;
    }
  record.devices.resize(next);
  return excess;
}

void note_setting(Record& record, std::string_view ip, std::size_t field, float value,
                  const Origin& origin) {
  Device& device = device_of(record, ip);
  const auto before = place_of(device);
  set_field(device.values, field, value);
  device.origins[field] = origin;
  moved(device, before, origin.at);
}

void note_settings(Record& record, std::string_view ip, const Settings& values,
                   const std::vector<std::size_t>& fields, const Origin& origin) {
  Device& device = device_of(record, ip);
  const auto before = place_of(device);
  for (std::size_t field : fields) {
    std::visit([&](auto member) { device.values.*member = values.*member; },
               protocol::record_fields<float>[field].member);
    device.origins[field] = origin;
  }
  moved(device, before, origin.at);
}

void note_stored(Record& record, std::string_view ip, StoredFile file) {
  Device& device = device_of(record, ip);
  std::erase_if(device.stored, [&](const StoredFile& f) { return f.name == file.name; });
  device.stored.push_back(std::move(file));
}

void note_deleted(Record& record, std::string_view ip, std::string_view name) {
  Device* device = record.find(ip);
  if (device == nullptr) return;
  std::erase_if(device->stored, [&](const StoredFile& f) { return f.name == name; });
  if (device->listed)
    std::erase_if(device->listed->files, [&](const ListedFile& f) { return f.name == name; });
}

void note_listing(Record& record, std::string_view ip, Listing listing) {
  device_of(record, ip).listed = std::move(listing);
}

void note_cue(Record& record, std::string_view cmd, std::string_view prefix, const Origin& origin) {
  // Every group keeps the devices the scan saw, of any group: the broadcast reached them all,
  // and a device moved into a wall since did hear it. A peer answering from thousands of groups
  // would make that each address once per group (millions); past a bound a group keeps only its
  // own devices, so the record stays as large as its devices.
  constexpr std::size_t kMostCueEntries = 16384;
  std::vector<std::string> everyone;
  std::map<std::int32_t, std::vector<std::string>> own;
  for (const Device& device : record.devices)
    if (device.last_scan && device.last_scan->missed == 0) {
      everyone.push_back(device.ip);
      if (device.placed()) own[device.group()].push_back(device.ip);
    }
  const std::vector<std::int32_t> groups = record.groups();
  const bool shared = groups.size() * everyone.size() <= kMostCueEntries;
  for (std::int32_t group : groups)
    record.cues[group] = Cue{std::string(cmd), std::string(prefix), origin.at, origin.face,
                             shared ? everyone : std::move(own[group])};
}

void note_cue_delivered(Record& record, std::int32_t group, std::string_view ip) {
  auto cue = record.cues.find(group);
  if (cue == record.cues.end()) return;
  auto& answered = cue->second.answered;
  if (std::find(answered.begin(), answered.end(), ip) == answered.end()) answered.emplace_back(ip);
}

void adopt(Record& record, std::string_view from, std::string_view to) {
  const Device* old_device = record.find(from);
  if (old_device == nullptr || from == to) return;
  Device taken = *old_device;
  Device& heir = device_of(record, to);
  taken.ip = heir.ip;
  taken.last_scan = heir.last_scan;
  taken.listed = heir.listed;
  heir = std::move(taken);
  std::erase_if(record.devices, [&](const Device& d) { return d.ip == from; });
}

json::Value to_json(const Record& record) {
  json::Array devices;
  for (const Device& device : record.devices) {
    json::Array stored;
    for (const auto& file : device.stored) stored.push_back(stored_json(file));
    devices.push_back(json::Record{
        {"ip", device.ip},
        {"settings", settings_json(device)},
        {"content",
         json::Record{{"stored", std::move(stored)}, {"listed", listing_json(device.listed)}}},
        {"lastScan", scan_json(device.last_scan)},
        {"placedAt", device.placed_at}});
  }
  json::Array cues;
  for (const auto& [group, cue] : record.cues) {
    json::Array answered(cue.answered.begin(), cue.answered.end());
    cues.push_back(json::Record{{"group", group},
                                {"cmd", cue.cmd},
                                {"prefix", cue.prefix},
                                {"at", cue.at},
                                {"face", cue.face},
                                {"answered", std::move(answered)}});
  }
  return json::Record{
      {"version", kFormatVersion}, {"devices", std::move(devices)}, {"cues", std::move(cues)}};
}

Outcome<Record> from_json(std::string_view text) {
  VELMORA_ASSIGN_OR_RETURN(Node root, json::parse(text));
  VELMORA_ASSIGN_OR_RETURN(const Node* version, member_of(root, "version"));
  if (version->kind != Node::Kind::integer || version->integer < 1)
    return format_error("version: " + json::describe_unexpected(*version));
  if (version->integer > kFormatVersion)
    return format_error("newer format " + std::to_string(version->integer));
  Record record;
  VELMORA_ASSIGN_OR_RETURN(const Node* devices, member_of(root, "devices"));
  VELMORA_ASSIGN_OR_RETURN(record.devices, json::decode_array<Device>(*devices, read_device));
  VELMORA_ASSIGN_OR_RETURN(const Node* cues, member_of(root, "cues"));
  VELMORA_ASSIGN_OR_RETURN(auto cue_list, json::decode_array(*cues, read_cue));
  for (auto& [group, cue] : cue_list) record.cues[group] = std::move(cue);
  return record;
}

std::string now_text() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace velmora::walls
