// SPDX-License-Identifier: MIT
// The watch's roster: the one offline policy (two missed scans in a row), what each scan changes,
// and its JSON form read back as callers hand it in again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "workflows/roster.hpp"

namespace velmora::workflows {
namespace {

using std::chrono::seconds;
const auto kStart = std::chrono::system_clock::from_time_t(1800000000);  // 2027-01-15T08:00:00Z

// "+ip" appeared, "*ip" changed, "-ip" vanished (went offline), in the order given.
std::string changes_text(const std::vector<Change>& changes) {
  std::string text;
  for (const auto& change : changes) {
    const char* mark = change.kind == ChangeKind::appeared  ? "+"
                       : change.kind == ChangeKind::changed ? "*"
                                                            : "-";
    text += (text.empty() ? "" : " ") + std::string(mark) + change.device.ip;
  }
  return text;
}

// "ip:online/missed" for every entry, in roster order.
std::string roster_text(const Roster& roster) {
  std::string text;
  for (const auto& entry : roster.entries())
    text += (text.empty() ? "" : " ") + entry.device.ip + (entry.online ? ":on/" : ":off/") +
            std::to_string(entry.missed_scans);
  return text;
}

TEST(WatchRoster, ADeviceIsOfflineAfterTwoMissedScansAndBackWhenItAnswers) {
  const ScannedDevice a{.ip = "10.0.0.1"}, b{.ip = "10.0.0.2", .group = 2},
      c{.ip = "10.0.0.3", .row = 2};
  auto b_moved = b;
  b_moved.col = 3;
  struct Step {
    std::vector<ScannedDevice> found;
    std::string changes;
    std::string roster;
  };
  // One roster through a show: each scan's changes and the roster after it.
  const std::vector<Step> steps{
      {{a, b}, "+10.0.0.1 +10.0.0.2", "10.0.0.1:on/0 10.0.0.2:on/0"},
      {{b, a}, "", "10.0.0.1:on/0 10.0.0.2:on/0"},
      // One miss is not enough; a device that answers again starts counting afresh.
      {{a}, "", "10.0.0.1:on/0 10.0.0.2:on/1"},
      {{a, b}, "", "10.0.0.1:on/0 10.0.0.2:on/0"},
      {{a}, "", "10.0.0.1:on/0 10.0.0.2:on/1"},
      // The second miss in a row: offline, still listed; a new device comes at the end.
      {{c, a}, "+10.0.0.3 -10.0.0.2", "10.0.0.1:on/0 10.0.0.2:off/2 10.0.0.3:on/0"},
      // Offline is said once.
      {{a, c}, "", "10.0.0.1:on/0 10.0.0.2:off/3 10.0.0.3:on/0"},
      // Back, with other values: it came online, which says everything about it.
      {{b_moved, a, c}, "+10.0.0.2", "10.0.0.1:on/0 10.0.0.2:on/0 10.0.0.3:on/0"},
      // An address that answers twice counts once, with its first answer.
      {{a, b, b_moved, c}, "*10.0.0.2", "10.0.0.1:on/0 10.0.0.2:on/0 10.0.0.3:on/0"},
      // Nobody answers: everyone misses, then everyone goes, in roster order.
      {{}, "", "10.0.0.1:on/1 10.0.0.2:on/1 10.0.0.3:on/1"},
      {{}, "-10.0.0.1 -10.0.0.2 -10.0.0.3", "10.0.0.1:off/2 10.0.0.2:off/2 10.0.0.3:off/2"},
  };
  Roster roster;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto at = kStart + seconds(5 * static_cast<int>(i));
    EXPECT_EQ(changes_text(roster.record_scan(steps[i].found, at)), steps[i].changes)
        << "scan " << i + 1;
    EXPECT_EQ(roster_text(roster), steps[i].roster) << "scan " << i + 1;
  }
  static_assert(kMissedScansOffline == 2);
}

TEST(WatchRoster, ItIsBoundedAndForgetsTheDeviceGoneLongestFirst) {
  auto device = [](int n) { return ScannedDevice{.ip = "10.0.0." + std::to_string(n)}; };
  struct Step {
    std::vector<int> found;
    std::string changes;
    std::string roster;
    std::size_t forgotten, unlisted;
  };
  const std::vector<Step> steps{
      {{1, 2, 3},
       "+10.0.0.1 +10.0.0.2 +10.0.0.3",
       "10.0.0.1:on/0 10.0.0.2:on/0 10.0.0.3:on/0",
       0,
       0},
      {{1}, "", "10.0.0.1:on/0 10.0.0.2:on/1 10.0.0.3:on/1", 0, 0},
      // Full: of the two gone, the first listed of those seen longest ago makes room.
      {{1, 4}, "+10.0.0.4 -10.0.0.2 -10.0.0.3", "10.0.0.1:on/0 10.0.0.3:off/2 10.0.0.4:on/0", 1, 0},
      // Offline ones go before online ones that missed a scan, then by when they were seen.
      {{5, 6}, "+10.0.0.5 +10.0.0.6", "10.0.0.4:on/1 10.0.0.5:on/0 10.0.0.6:on/0", 2, 0},
      // Nobody missed the scan: the new device finds no room and is not listed.
      {{4, 5, 7, 6}, "", "10.0.0.4:on/0 10.0.0.5:on/0 10.0.0.6:on/0", 0, 1},
  };
  Roster roster({}, 3);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::vector<ScannedDevice> found;
    for (int n : steps[i].found) found.push_back(device(n));
    const auto at = kStart + seconds(5 * static_cast<int>(i));
    EXPECT_EQ(changes_text(roster.record_scan(found, at)), steps[i].changes) << "scan " << i + 1;
    EXPECT_EQ(roster_text(roster), steps[i].roster) << "scan " << i + 1;
    EXPECT_EQ(roster.forgotten(), steps[i].forgotten) << "scan " << i + 1;
    EXPECT_EQ(roster.unlisted(), steps[i].unlisted) << "scan " << i + 1;
  }

  // A roster handed in over its bound comes down to it, the longest gone first.
  Roster over({{device(1), kStart + seconds(9), 0, true},
               {device(2), kStart, 3, false},
               {device(3), kStart + seconds(9), 0, true}},
              2);
  over.record_scan({device(3)}, kStart + seconds(10));
  EXPECT_EQ(roster_text(over), "10.0.0.1:on/1 10.0.0.3:on/0");
  EXPECT_EQ(over.forgotten(), 1U);
}

TEST(WatchRoster, TenThousandNewAddressesAScanKeepItAtTheDefaultBound) {
  Roster roster;
  for (int round = 0; round < 3; ++round) {
    std::vector<ScannedDevice> found;
    for (int n = 0; n < 10000; ++n)
      found.push_back({.ip = "127." + std::to_string(round) + "." + std::to_string(n / 250) + "." +
                             std::to_string(n % 250)});
    const auto changes = roster.record_scan(found, kStart + seconds(5 * round));
    EXPECT_EQ(roster.entries().size(), kRosterBound);
    // The first scan lists the first 4,096; each later one forgets the previous ones for its own.
    EXPECT_EQ(roster.forgotten(), round == 0 ? 0U : kRosterBound);
    EXPECT_EQ(roster.unlisted(), 10000 - kRosterBound);
    EXPECT_EQ(roster.entries().front().device.ip, found.front().ip);
    EXPECT_EQ(changes.size(), kRosterBound);
  }
}

TEST(WatchRoster, AnOfflineDeviceKeepsWhatItLastReportedAndWhenAndAChangeNamesItsPast) {
  const ScannedDevice a{.ip = "10.0.0.1", .blendPct = 20};
  auto wider = a;
  wider.blendPct = 35;
  Roster roster;
  roster.record_scan({a}, kStart);
  const auto changes = roster.record_scan({wider}, kStart + seconds(5));
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0], (Change{ChangeKind::changed, wider, a}));
  roster.record_scan({}, kStart + seconds(10));
  const auto gone = roster.record_scan({}, kStart + seconds(15));
  ASSERT_EQ(gone.size(), 1U);
  EXPECT_EQ(gone[0], (Change{ChangeKind::vanished, wider, std::nullopt}));
  EXPECT_EQ(roster.entries()[0], (RosterEntry{wider, kStart + seconds(5), 2, false}));
}

TEST(WatchRoster, ItsJsonReadsBackAndBadRostersAreRefused) {
  Roster roster;
  roster.record_scan({{.ip = "10.0.0.1"}, {.ip = "10.0.0.2", .group = 2}}, kStart);
  roster.record_scan({{.ip = "10.0.0.1"}}, kStart + seconds(15));
  roster.record_scan({{.ip = "10.0.0.1"}}, kStart + seconds(20));
  const std::string text = json::write_compact(roster_json(roster));
  EXPECT_EQ(text,
            R"([{"ip":"10.0.0.1","group":1,"row":1,"col":1,"isMaster":false,"blendPct":20,)"
            R"("gamma":2.2,"lastSeen":"2027-01-15T08:00:20Z","online":true,"missedScans":0},)"
            R"({"ip":"10.0.0.2","group":2,"row":1,"col":1,"isMaster":false,"blendPct":20,)"
            R"("gamma":2.2,"lastSeen":"2027-01-15T08:00:00Z","online":false,"missedScans":2}])");
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  auto back = roster_from_json(*parsed);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->entries(), roster.entries());
  EXPECT_EQ(json::write_compact(roster_json(Roster())), "[]");

  const std::string entry =
      R"("ip":"10.0.0.1","group":1,"row":1,"col":1,"isMaster":false,"blendPct":20,"gamma":2.2)";
  struct Refusal {
    std::string text;
    std::string error;  // the start of the reason
  };
  const std::vector<Refusal> refusals{
      {R"({"ip":"10.0.0.1"})", "invalid type"},
      {"[{" + entry + R"(,"online":true,"missedScans":0}])", "missing field `lastSeen`"},
      {"[{" + entry + R"(,"lastSeen":"2027-01-15T08:00:00Z","missedScans":0}])",
       "missing field `online`"},
      {"[{" + entry + R"(,"lastSeen":"2027-01-15T08:00:00Z","online":true}])",
       "missing field `missedScans`"},
      {"[{" + entry + R"(,"lastSeen":"yesterday","online":true,"missedScans":0}])",
       "lastSeen `yesterday` is not a UTC time"},
      {"[{" + entry + R"(,"lastSeen":"2027-01-15T08:00:00Zx","online":true,"missedScans":0}])",
       "lastSeen `2027-01-15T08:00:00Zx` is not a UTC time"},
      {"[{" + entry + R"(,"lastSeen":"2027-01-15T08:00:00Z","online":1,"missedScans":0}])",
       "invalid type"},
      {"[{" + entry + R"(,"lastSeen":"2027-01-15T08:00:00Z","online":true,"missedScans":-1}])",
       "missedScans -1 is below 0"},
      {"[{" + entry + R"(,"lastSeen":"2027-01-15T08:00:00Z","online":true,"missedScans":0},{)" +
           entry + R"(,"lastSeen":"2027-01-15T08:00:05Z","online":false,"missedScans":2}])",
       "device 10.0.0.1 is listed twice"},
  };
  for (const auto& refusal : refusals) {
    auto node = json::parse(refusal.text);
    ASSERT_TRUE(node.ok()) << refusal.text;
    auto read = roster_from_json(*node);
    ASSERT_FALSE(read.ok()) << refusal.text;
    EXPECT_EQ(read.error().rfind(refusal.error, 0), 0U) << read.error();
  }
}

}  // namespace
}  // namespace velmora::workflows
