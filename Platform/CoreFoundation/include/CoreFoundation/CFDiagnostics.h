// Diagnostics of the platform layers: what a layer has to say about a failure of
// the system under it (a failing epoll, an unreadable /proc/self/exe ...). Each
// report is one record of the system log (syslog(3), LOG_USER, LOG_WARNING),
// never a line on standard error, which carries only the program's own texts.
//
// Thread contract: any thread; the sink is swapped under a lock and called
// outside it.
#pragma once

#include <functional>
#include <string>

namespace tw::cf {

// One diagnostic record, printf-style.
void reportDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Where diagnostics go instead of the system log, process-wide; an empty function
// restores the system log. For tests.
using DiagnosticSink = std::function<void(const std::string& line)>;
void setDiagnosticSink(DiagnosticSink sink);

}  // namespace tw::cf
