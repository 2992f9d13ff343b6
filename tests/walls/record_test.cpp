#include "walls/record.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::walls {
namespace {

constexpr std::size_t kGamma = protocol::field_index("gamma");
constexpr std::size_t kRow = protocol::field_index("self_row");
constexpr std::size_t kBrightness = protocol::field_index("brightness");

Seen seen(std::string ip, std::int32_t row, std::int32_t col, double gamma = 2.2) {
  Seen s;
  s.ip = std::move(ip);
  s.row = row;
  s.col = col;
  s.gamma = gamma;
  return s;
}

const Origin kSent{Source::sent, "2027-01-03T20:01:05Z", "window"};

TEST(WallRecord, AScanPlacesDevicesAndKeepsWhatWasSent) {
  Record record;
  note_scan(record, {seen("10.0.0.1", 1, 1), seen("10.0.0.2", 1, 2)}, "2027-01-03T20:00:00Z");
  ASSERT_EQ(record.devices.size(), 2U);
  EXPECT_TRUE(record.devices[0].placed());
  EXPECT_EQ(record.groups(), std::vector<std::int32_t>{1});
  EXPECT_FALSE(record.devices[0].known(kBrightness));

  note_setting(record, "10.0.0.1", kGamma, 1.8F, kSent);
  // The device drifted: the next scan reports another gamma, the record keeps the sent one.
  note_scan(record, {seen("10.0.0.1", 1, 1, 2.5)}, "2027-01-03T20:02:00Z");
  const Device& first = *record.find("10.0.0.1");
  EXPECT_FLOAT_EQ(first.values.gamma, 1.8F);
  EXPECT_EQ(first.origins[kGamma], kSent);
  EXPECT_DOUBLE_EQ(first.last_scan->device.gamma, 2.5);
  // A scanned field follows the scans.
  EXPECT_EQ(first.origins[kRow]->at, "2027-01-03T20:02:00Z");
}

TEST(WallRecord, EachScanCountsTheScansADeviceMissed) {
  Record record;
  note_scan(record, {seen("10.0.0.1", 1, 1), seen("10.0.0.2", 1, 2)}, "t1");
  for (int missed : {0, 1, 2, 3}) {
    Record copy = record;
    for (int i = 0; i < missed; ++i) note_scan(copy, {seen("10.0.0.1", 1, 1)}, "t");
    EXPECT_EQ(copy.find("10.0.0.2")->last_scan->missed, missed);
    EXPECT_EQ(copy.find("10.0.0.2")->last_scan->at, "t1") << "the last scan that saw it";
    EXPECT_EQ(copy.find("10.0.0.1")->last_scan->missed, 0);
  }
  // Seen again, the count starts over.
  note_scan(record, {seen("10.0.0.1", 1, 1)}, "t2");
  note_scan(record, {seen("10.0.0.1", 1, 1)}, "t3");
  note_scan(record, {seen("10.0.0.2", 1, 2)}, "t4");
  EXPECT_EQ(record.find("10.0.0.2")->last_scan->missed, 0);
}

TEST(WallRecord, ACueNamesTheDevicesOfTheLatestScan) {
  Record record;
  note_scan(record, {seen("10.0.0.1", 1, 1), seen("10.0.0.2", 1, 2)}, "t1");
  note_scan(record, {seen("10.0.0.1", 1, 1)}, "t2");
  note_cue(record, "STOP", "show", kSent);
  ASSERT_TRUE(record.cues.contains(1));
  EXPECT_EQ(record.cues[1].answered, std::vector<std::string>{"10.0.0.1"});
  note_cue_delivered(record, 1, "10.0.0.2");
  note_cue_delivered(record, 1, "10.0.0.2");
  EXPECT_EQ(record.cues[1].answered, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

// A peer answering from as many groups as addresses must not make each cue hold every address
// once per group: past the bound a group keeps only its own devices that answered. A few walls
// keep every device that answered (a device moved into a wall since did hear the cue).
TEST(WallRecord, ACueKeepsForEachGroupOnlyItsOwnDevices) {
  Record record;
  std::vector<Seen> scan;
  for (int i = 1; i <= 300; ++i) {
    Seen s = seen("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), 1, 1);
    s.group = i;
    scan.push_back(std::move(s));
  }
  note_scan(record, scan, "t1");
  note_cue(record, "PLAY", "", kSent);
  ASSERT_EQ(record.cues.size(), 300U);
  std::size_t held = 0;
  for (const auto& [group, cue] : record.cues) {
    held += cue.answered.size();
    ASSERT_EQ(cue.answered.size(), 1U) << "group " << group;
    EXPECT_EQ(record.find(cue.answered.front())->group(), group);
  }
  EXPECT_EQ(held, 300U);

  Record few;
  note_scan(few, {seen("10.0.0.1", 1, 1)}, "t1");
  Seen other = seen("10.0.0.2", 1, 1);
  other.group = 2;
  note_scan(few, {seen("10.0.0.1", 1, 1), other}, "t2");
  note_cue(few, "PLAY", "", kSent);
  EXPECT_EQ(few.cues[1].answered, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(few.cues[2].answered, few.cues[1].answered);
}

TEST(WallRecord, AdoptionMovesTheRecordToTheNewAddress) {
  Record record;
  note_scan(record, {seen("10.0.0.1", 1, 1)}, "t1");
  note_setting(record, "10.0.0.1", kBrightness, 0.5F, kSent);
  note_stored(record, "10.0.0.1", {"tile.mp4", 10, "t", "cli", "/v/tile.mp4", "v.mp4", 1, 1});
  note_scan(record, {seen("10.0.0.9", 1, 1)}, "t2");
  adopt(record, "10.0.0.1", "10.0.0.9");
  ASSERT_EQ(record.devices.size(), 1U);
  const Device& heir = record.devices[0];
  EXPECT_EQ(heir.ip, "10.0.0.9");
  EXPECT_FLOAT_EQ(heir.values.brightness, 0.5F);
  ASSERT_NE(heir.tile(), nullptr);
  EXPECT_EQ(heir.tile()->name, "tile.mp4");
  EXPECT_EQ(heir.last_scan->at, "t2");
}

TEST(WallRecord, StoredAndDeletedFiles) {
  Record record;
  note_stored(record, "10.0.0.1", {"a.mp4", 10, "t", "cli", "/a.mp4", "", 0, 0});
  note_stored(record, "10.0.0.1", {"a.mp4", 12, "t", "http", "/a.mp4", "", 0, 0});
  note_listing(record, "10.0.0.1", {{{"a.mp4", 12}, {"b.mp4", std::nullopt}}, "t"});
  ASSERT_EQ(record.devices[0].stored.size(), 1U);
  EXPECT_EQ(record.devices[0].stored[0].bytes, 12U);
  note_deleted(record, "10.0.0.1", "a.mp4");
  EXPECT_TRUE(record.devices[0].stored.empty());
  ASSERT_EQ(record.devices[0].listed->files.size(), 1U);
  EXPECT_EQ(record.devices[0].listed->files[0].name, "b.mp4");
}

TEST(WallRecordFormat, ReadsBackWhatItWrites) {
  Record record;
  note_scan(record, {seen("10.0.0.1", 1, 1), seen("10.0.0.2", 1, 2)}, "t1");
  Settings all;
  all.brightness = 0.75F;
  all.auto_start = true;
  std::vector<std::size_t> every;
  for (std::size_t i = 0; i < protocol::record_field_count; ++i) every.push_back(i);
  note_settings(record, "10.0.0.2", all, every, {Source::config, "t2", "http"});
  note_stored(record, "10.0.0.2", {"组1.mp4", 99, "t", "osc", "/p/组1.mp4", "v.mp4", 1, 2});
  note_listing(record, "10.0.0.2", {{{"组1.mp4", 99}, {"x", std::nullopt}}, "t3"});
  note_cue(record, "PLAY", "", kSent);
  EXPECT_TRUE(record.find("10.0.0.2")->all_known());

  auto back = from_json(json::write_pretty(to_json(record)));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, record);
}

TEST(WallRecordFormat, RefusesWhatItDidNotWrite) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", ""},
      {"[]", "not an object"},
      {R"({"devices":[],"cues":[]})", "missing field `version`"},
      {R"({"version":2,"devices":[],"cues":[]})", "newer format 2"},
      {R"({"version":1,"devices":[{"ip":"a"}],"cues":[]})", "missing field `settings`"},
      {R"({"version":1,"devices":[{"ip":"a","settings":{"hue":{}},"content":{},"lastScan":null}],"cues":[]})",
       "unknown setting `hue`"},
  };
  for (const auto& c : cases) {
    auto read = from_json(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << ": " << read.error();
  }
  EXPECT_TRUE(from_json(R"({"version":1,"devices":[],"cues":[]})").ok());
}

std::vector<std::string> ips_of(const Record& record) {
  std::vector<std::string> ips;
  for (const Device& device : record.devices) ips.push_back(device.ip);
  return ips;
}

TEST(WallRecordBound, ForgetsScannedOnlyDevicesSeenLongestAgoFirst) {
  const StoredFile tile{"tile.mp4", 10, "2027-01-03T19:00:00Z", "cli", "/v/tile.mp4", "v.mp4",
                        1,          1};
  Settings placed;
  placed.group_id = 2;
  placed.self_row = 1;
  placed.self_col = 3;
  const Origin config{Source::config, "2027-01-03T19:00:00Z", "http"};
  struct Case {
    const char* name;
    std::function<void(Record&)> build;
    std::size_t bound;
    std::vector<std::string> kept;  // in the record's order
  };
  const std::vector<Case> cases{
      {"under the bound nothing goes",
       [](Record& r) {
         note_scan(r, {seen("a", 1, 1), seen("b", 1, 2)}, "2027-01-03T20:00:00Z");
       },
       2,
       {"a", "b"}},
      {"the scan longest ago goes first",
       [](Record& r) {
         note_scan(r, {seen("a", 1, 1)}, "2027-01-03T20:00:00Z");
         note_scan(r, {seen("b", 1, 2)}, "2027-01-03T20:00:01Z");
         note_scan(r, {seen("a", 1, 1), seen("c", 1, 3)}, "2027-01-03T20:00:02Z");
       },
       2,
       {"a", "c"}},
      {"within one second the one that missed more scans goes",
       [](Record& r) {
         note_scan(r, {seen("a", 1, 1), seen("b", 1, 2)}, "2027-01-03T20:00:00Z");
         note_scan(r, {seen("b", 1, 2)}, "2027-01-03T20:00:00Z");
       },
       1,
       {"b"}},
      {"of devices seen alike the one met last goes",
       [](Record& r) {
         note_scan(r, {seen("a", 1, 1), seen("b", 1, 2), seen("c", 1, 3)}, "2027-01-03T20:00:00Z");
       },
       2,
       {"a", "b"}},
      {"one no scan saw goes before any scanned one",
       [](Record& r) {
         note_listing(r, "listed", Listing{{}, "2027-01-03T21:00:00Z"});
         note_scan(r, {seen("a", 1, 1)}, "2027-01-03T20:00:00Z");
       },
       1,
       {"a"}},
      {"a device sent a setting stays",
       [](Record& r) {
         note_scan(r, {seen("sent", 1, 1)}, "2027-01-03T20:00:00Z");
         note_setting(r, "sent", kBrightness, 80, kSent);
         note_scan(r, {seen("a", 1, 2), seen("b", 1, 3)}, "2027-01-03T20:00:05Z");
       },
       2,
       {"sent", "a"}},
      {"a device holding a file this console stored stays",
       [&](Record& r) {
         note_stored(r, "stored", tile);
         note_scan(r, {seen("a", 1, 2), seen("b", 1, 3)}, "2027-01-03T20:00:05Z");
       },
       1,
       {"stored"}},
      {"a device given its place in a wall stays",
       [&](Record& r) {
         note_settings(r, "placed", placed,
                       {protocol::field_index("group_id"), kRow, protocol::field_index("self_col")},
                       config);
         note_scan(r, {seen("a", 1, 2)}, "2027-01-03T20:00:05Z");
       },
       1,
       {"placed"}},
      {"sent-to devices stay even past the bound, scanned ones all go",
       [](Record& r) {
         for (const char* ip : {"s1", "s2", "s3"}) note_setting(r, ip, kGamma, 2.0F, kSent);
         note_scan(r, {seen("a", 1, 1), seen("b", 1, 2)}, "2027-01-03T20:00:05Z");
       },
       2,
       {"s1", "s2", "s3"}},
  };
  for (const Case& c : cases) {
    Record record;
    c.build(record);
    const std::size_t before = record.devices.size();
    const std::size_t forgotten = forget_beyond(record, c.bound);
    EXPECT_EQ(ips_of(record), c.kept) << c.name;
    EXPECT_EQ(forgotten, before - record.devices.size()) << c.name;
  }
}

TEST(WallRecordBound, AFloodOfScannedOnlyDevicesNeverDisplacesASentOne) {
  constexpr std::size_t kBound = 4096;
  Record record;
  note_scan(record, {seen("10.0.0.1", 1, 1), seen("10.0.0.2", 1, 2)}, "2027-01-03T20:00:00Z");
  note_setting(record, "10.0.0.1", kGamma, 1.8F, kSent);
  // The peer answers each scan from 3,000 new addresses; 10.0.0.9 answers every scan.
  for (int scan = 0; scan < 6; ++scan) {
    std::vector<Seen> found{seen("10.0.0.9", 1, 3)};
    for (int i = 0; i < 3000; ++i)
      found.push_back(seen("127.1." + std::to_string(scan) + "." + std::to_string(i), 1, 1));
    note_scan(record, found, "2027-01-03T20:01:0" + std::to_string(scan) + "Z");
    forget_beyond(record, kBound);
    ASSERT_LE(record.devices.size(), kBound) << "scan " << scan;
    if (scan >= 1) {
      EXPECT_EQ(record.devices.size(), kBound) << "scan " << scan;
    }
    ASSERT_NE(record.find("10.0.0.1"), nullptr) << "scan " << scan;
    EXPECT_FLOAT_EQ(record.find("10.0.0.1")->values.gamma, 1.8F);
    EXPECT_NE(record.find("10.0.0.9"), nullptr) << "scan " << scan;
  }
  // The scanned-only device of the first scan went long ago, the latest scan's all stay.
  EXPECT_EQ(record.find("10.0.0.2"), nullptr);
  EXPECT_NE(record.find("127.1.5.2999"), nullptr);
  EXPECT_EQ(record.find("127.1.3.0"), nullptr);

  // A record past the bound (an older build's) reads back whole and is cut by the same rule.
  for (int i = 0; i < 500; ++i)
    note_scan(record, {seen("10.9.0." + std::to_string(i), 1, 1)}, "2027-01-03T21:00:00Z");
  auto read = from_json(json::write_compact(to_json(record)));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->devices.size(), kBound + 500);
  EXPECT_EQ(forget_beyond(*read, kBound), 500U);
  EXPECT_NE(read->find("10.0.0.1"), nullptr);
  EXPECT_NE(read->find("10.9.0.499"), nullptr);
}

}  // namespace
}  // namespace velmora::walls
