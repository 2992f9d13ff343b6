// SPDX-License-Identifier: MIT
#pragma once
// How `velmoractl wall` shows the wall record's answers (wall_status, wall_record, restore_wall)
// in English: where each value came from, each cell's issues, what a restore sent. Pure: the
// views take the commands' JSON values as they come and draw what is there.

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "json_view.hpp"
#include "report.hpp"
#include "watch_view.hpp"

namespace velmora::cli {

// The face a value was sent from, as a sentence names it.
inline std::string face_text(std::string_view face) {
  if (face == "window") return "the window";
  if (face == "cli") return "the command line";
  if (face == "http") return "HTTP";
  if (face == "osc") return "OSC";
  return face.empty() ? "an unknown face" : std::string(face);
}

// "20:01" for a time of `today` ("2027-01-03"), "2027-01-02 20:01" for another day; the record's
// times are UTC, and so is what this prints. A text that is no RFC 3339 time is shown as it is.
inline std::string clock_text(std::string_view at, std::string_view today) {
  if (at.size() < 16 || at[10] != 'T') return std::string(at);
  const std::string clock(at.substr(11, 5));
  if (at.substr(0, 10) == today) return clock;
  return std::string(at.substr(0, 10)) + " " + clock;
}

// Where a recorded value came from: "read by the scan 20:01", or for a value this console only
// sent, "sent 20:01 from the window" (with "(configuration)" or "(snapshot)" when it went out in
// one); never a sent value passed off as the device's own.
inline std::string origin_text(const json::Value& setting, std::string_view today) {
  const std::string source = text_at(setting, "source");
  const std::string at = clock_text(text_at(setting, "at"), today);
  if (source == "scan") return "read by the scan " + at;
  std::string text = "sent " + at + " from " + face_text(text_at(setting, "face"));
  if (source == "config") text += " (configuration)";
  if (source == "snapshot") text += " (snapshot)";
  return text;
}

inline std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : std::string(separator)) + part;
  return text;
}

inline std::vector<std::string> texts_at(const json::Value& object, std::string_view name) {
  std::vector<std::string> texts;
  for (const auto& item : items_at(object, name))
    if (const auto* text = item.get_if<std::string>()) texts.push_back(*text);
  return texts;
}

// One cell's issues in the order of their weight, in words: "drift: gamma 2.2 -> 1.8",
// "missed STOP at 20:01", "replaces 10.77.0.12"; "ready" when it has none.
inline std::string cell_issues_text(const json::Value& cell, std::string_view today) {
  std::vector<std::string> parts;
  for (const auto& code : texts_at(cell, "issues")) {
    if (code == "empty") {
      parts.push_back("no device");
    } else if (code == "conflict") {
      parts.push_back("claimed by more than one device");
    } else if (code == "offline") {
      parts.push_back("offline");
    } else if (code == "replaced") {
      parts.push_back("replaces " + text_at(cell, "replaces"));
    } else if (code == "drift") {
      std::vector<std::string> fields;
      for (const auto& drift : items_at(cell, "drift"))
        fields.push_back(text_at(drift, "field") + " " + written_at(drift, "intended") + " -> " +
                         written_at(drift, "observed"));
      parts.push_back("drift: " + joined(fields, ", "));
    } else if (code == "missing_tile") {
      const json::Value* content = member(cell, "content");
      const std::string tile = content == nullptr ? std::string() : text_at(*content, "expected");
      const bool present = content != nullptr && flag_at(*content, "present");
      parts.push_back(present ? "tile " + tile + " has another size" : "tile " + tile + " missing");
    } else if (code == "missed_cue") {
      const json::Value* cue = member(cell, "missedCue");
      parts.push_back(cue == nullptr ? std::string("missed a cue")
                                     : "missed " + text_at(*cue, "cmd") + " at " +
                                           clock_text(text_at(*cue, "at"), today));
    } else if (code == "unknown") {
      parts.push_back("never read: " + joined(texts_at(cell, "unknown"), ", "));
    } else {
      parts.push_back(code);
    }
  }
  return parts.empty() ? "ready" : joined(parts, "; ");
}

// "group 1: ready" or "group 1: not ready", a table of the cells and the backend's problems.
inline std::vector<std::string> wall_status_lines(const json::Value& status,
                                                  std::string_view today) {
  std::vector<std::string> lines;
  const std::string group = std::to_string(integer_at(status, "group"));
  lines.push_back("group " + group + ": " + (flag_at(status, "ready") ? "ready" : "not ready"));
  std::vector<std::vector<std::string>> rows;
  for (const auto& cell : items_at(status, "cells")) {
    const std::string ip = text_at(cell, "ip");
    rows.push_back({position_text(i32_at(cell, "row"), i32_at(cell, "col")), ip.empty() ? "-" : ip,
                    flag_at(cell, "online") ? "yes" : "no", cell_issues_text(cell, today)});
  }
  if (!rows.empty())
    for (auto& line : text_table({"POSITION", "DEVICE", "ONLINE", "STATUS"}, rows))
      lines.push_back("  " + line);
  for (const auto& problem : texts_at(status, "problems")) lines.push_back("  - " + problem);
  return lines;
}

// What restore_wall sent to each device (or would send, in a dry run): a line per device and
// under it each message as its JSON line, each upload and the cue.
inline std::vector<std::string> restore_lines(const json::Value& restored) {
  std::vector<std::string> lines;
  for (const auto& device : items_at(restored, "devices")) {
    const std::string result = text_at(device, "result");
    std::string head = text_at(device, "ip") + " " +
                       position_text(i32_at(device, "row"), i32_at(device, "col")) + ": ";
    if (result == "sent")
      head += "sent";
    else if (result == "would_send")
      head += "would send";
    else if (result == "nothing")
      head += "nothing to send";
    else
      head += "FAILED";
    if (flag_at(device, "adopted")) head += " (takes the position's record)";
    const std::string error = text_at(device, "error");
    if (!error.empty()) head += ": " + error;
    lines.push_back(head);
    for (const auto& message : items_at(device, "messages"))
      lines.push_back("  " + json::write_compact(message));
    for (const auto& upload : items_at(device, "uploads"))
      lines.push_back("  upload " + text_at(upload, "name") + " (" +
                      bytes_text(u64_at(upload, "bytes")) + ")");
    const json::Value* cue = member(device, "cue");
    if (cue != nullptr && cue->get_if<std::nullptr_t>() == nullptr)
      lines.push_back("  cue " + (cue->get_if<std::string>() != nullptr
                                      ? *cue->get_if<std::string>()
                                      : json::write_compact(*cue)));
  }
  return lines;
}

// The record of one device: its place, each setting with its value and origin, its content and
// its last scan.
inline std::vector<std::string> record_lines(const json::Value& record, std::string_view today) {
  std::vector<std::string> lines;
  lines.push_back(text_at(record, "ip") + ": group " + std::to_string(integer_at(record, "group")) +
                  ", position " + position_text(i32_at(record, "row"), i32_at(record, "col")));
  std::vector<std::vector<std::string>> rows;
  if (const auto* settings = member(record, "settings")) {
    auto add = [&](const std::string& field, const json::Value& setting) {
      rows.push_back({field, written_at(setting, "value"), origin_text(setting, today)});
    };
    // An answer built here is a Record, one read back from JSON an Object: both keep the names.
    if (const auto* fields = settings->get_if<json::Record>())
      for (const auto& [field, setting] : *fields) add(field, setting);
    if (const auto* fields = settings->get_if<json::Object>())
      for (const auto& [field, setting] : *fields) add(field, setting);
  }
  if (rows.empty())
    lines.push_back("no setting recorded");
  else
    for (auto& line : text_table({"SETTING", "VALUE", "ORIGIN"}, rows)) lines.push_back(line);
  const json::Value* content = member(record, "content");
  const auto& stored = content == nullptr ? items_at(json::Value()) : items_at(*content, "stored");
  for (const auto& file : stored) {
    std::string line =
        "stored " + text_at(file, "name") + " (" + bytes_text(u64_at(file, "bytes")) + ") " +
        clock_text(text_at(file, "at"), today) + " from " + face_text(text_at(file, "face"));
    const std::string source = text_at(file, "source");
    if (!source.empty())
      line += ", tile " + position_text(i32_at(file, "row"), i32_at(file, "col")) + " of " + source;
    lines.push_back(line);
  }
  const json::Value* listed = content == nullptr ? nullptr : member(*content, "listed");
  if (listed != nullptr && listed->get_if<std::nullptr_t>() == nullptr) {
    std::vector<std::string> names;
    for (const auto& file : items_at(*listed, "files"))
      names.push_back(file.get_if<std::string>() != nullptr ? *file.get_if<std::string>()
                                                            : text_at(file, "name"));
    lines.push_back("listed " + clock_text(text_at(*listed, "at"), today) + ": " +
                    (names.empty() ? std::string("no files") : joined(names, ", ")));
  }
  const json::Value* scan = member(record, "lastScan");
  if (scan == nullptr || scan->get_if<std::nullptr_t>() != nullptr)
    lines.push_back("never seen by a scan");
  else
    lines.push_back("last scan " + clock_text(text_at(*scan, "at"), today) + ": " +
                    (flag_at(*scan, "online") ? "online" : "offline"));
  return lines;
}

}  // namespace velmora::cli
