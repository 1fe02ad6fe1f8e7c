// The system log. NSLog writes one record per call to syslog(3) (LOG_USER,
// LOG_NOTICE, the program's name as ident) and, when standard error is a
// terminal, also to standard error with a time stamp. The message is the
// printf-style format filled in; it is passed as it is (line breaks included).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace tw::ns {
// Replaces where log records go, process-wide; an empty function restores syslog.
using LogSink = std::function<void(const std::string& message)>;
void setLogSink(LogSink sink);

// For tests: collects every record while it lives, then restores the previous sink.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  const std::vector<std::string>& lines() const { return m_lines; }
  void clear() { m_lines.clear(); }

 private:
  std::vector<std::string> m_lines;
  std::shared_ptr<const LogSink> m_previous;  // the sink to restore; null: syslog
};
}  // namespace tw::ns
