#pragma once
// The device's storage folder. Every operation goes through the folder's descriptor with a
// checked plain name, so nothing outside the folder can be reached, and an upload is written
// under a temporary name and renamed only once it is complete and synced.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/outcome.hpp"
#include "common/unique_fd.hpp"
#include "device_state.hpp"

namespace velmora::devsim {

// A file being received. Unless `commit` succeeds, the destructor removes the temporary file,
// so a broken upload never leaves anything under either name.
class PendingUpload {
 public:
  PendingUpload(int dir_fd, UniqueFd file, std::string temp_name, std::string final_name);
  PendingUpload(PendingUpload&&) noexcept;
  PendingUpload& operator=(PendingUpload&&) = delete;
  PendingUpload(const PendingUpload&) = delete;
  PendingUpload& operator=(const PendingUpload&) = delete;
  ~PendingUpload();

  Status write(std::span<const char> bytes);
  // Syncs the data, renames the file to its real name and syncs the folder.
  Status commit();
  const std::string& temp_name() const { return temp_name_; }

 private:
  int dir_fd_;
  UniqueFd file_;
  std::string temp_name_;
  std::string final_name_;
  bool committed_ = false;
};

class Storage {
 public:
  // Opens the folder, creating it (one level) when it does not exist.
  static Outcome<Storage> open(const std::string& path);

  const std::string& path() const { return path_; }
  // Regular files with plain names, sorted by name; unfinished uploads are not listed.
  Outcome<std::vector<StoredFile>> list() const;
  // Removes one regular file; `name` must be plain.
  Status remove(const std::string& name) const;
  // Starts receiving a file that will be stored as `name` (plain).
  Outcome<PendingUpload> begin_upload(const std::string& name) const;

 private:
  Storage(std::string path, UniqueFd dir) : path_(std::move(path)), dir_(std::move(dir)) {}
  std::string path_;
  UniqueFd dir_;
};

}  // namespace velmora::devsim
