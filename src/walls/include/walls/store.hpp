// SPDX-License-Identifier: MIT
#pragma once
// The record's file: walls.json in the per-user data directory, beside snapshots/.
//
// Every change is a read-modify-write under an exclusive lock (flock on walls.json.lock), and
// the new text replaces the old by a rename, so the window, velmoractl and the service writing at
// once never lose an update and a reader never sees half a file. A record that cannot be read
// (not this console's format, or a newer one) is never overwritten: changes fail naming the file
// and leave it as it is until `reset`.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/outcome.hpp"
#include "walls/record.hpp"

namespace velmora::walls {

inline constexpr std::string_view kRecordFileName = "walls.json";

class Store {
 public:
  explicit Store(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  std::filesystem::path file() const { return data_dir_ / kRecordFileName; }

  // The record; an empty one while the file does not exist. Fails (kind io) naming the file:
  //   "墙面记录无法读取：/…/walls.json：missing field `devices`"
  Outcome<Record> read() const;

  // Reads, changes and writes the record under the lock; the record as written.
  Outcome<Record> update(const std::function<void(Record&)>& change) const;

  // Starts a fresh record: an existing file is kept beside, renamed
  // (walls.json.kept-YYYYMMDDTHHMMSSZ, a number added when that name is taken); its new path, or
  // nothing when there was no file.
  Outcome<std::optional<std::filesystem::path>> reset() const;

 private:
  std::filesystem::path data_dir_;
};

}  // namespace velmora::walls
