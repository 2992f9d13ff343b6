/*
 * Opens the log's target once and then appends each event to it as a line of JSON, dropping what
 * cannot be written.
 */
#include "event_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/sys_error.hpp"
#include "text.hpp"

namespace velmora::devsim {

Outcome<EventLog> EventLog::open(const std::string& path) {
  if (path.empty()) return EventLog(UniqueFd(), false);
  // Standard output is duplicated because the log closes its descriptor when destroyed, which must
  // not close the process's own.
  const int fd = path == "-"
                     ? ::dup(STDOUT_FILENO)
                     : ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot open the log " + path + ": " + last_system_error_text());
  return EventLog(UniqueFd(fd), true);
}

void EventLog::write(json::Object event) const {
  if (!enabled_) return;
  std::string line = json::write_compact(json::Value(std::move(event)));
  line += '\n';
  std::string_view rest = line;
  // write(2) may take only part of the line, so the loop goes on with the rest.
  while (!rest.empty()) {
    const ssize_t written = ::write(fd_.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a full disk must not stop the device from answering
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void EventLog::put_bytes(json::Object& event, const std::string& key, std::string_view bytes) {
  event[key] = lossy_utf8(bytes);
  // The replaced text cannot be turned back into the original bytes.
  if (!is_valid_utf8(bytes)) event[key + "_hex"] = to_hex(bytes);
}

}  // namespace velmora::devsim
