// Writing input reports into a umockdev testbed's device node one report at a time.
//
// The testbed backs a device node without fixed contents with a pseudo-terminal:
// the test holds the master (umockdev_testbed_get_dev_fd) and the program under
// test opens the slave as the node. A terminal is a byte stream, so two reports
// written one after the other can reach the reader in one read(), where hidraw
// hands a reader one report per read. The writer therefore waits, before each
// report, until the reader has taken the previous one off the node.
//
// The unread bytes are looked at from a second opening of the slave (TIOCGPTPEER
// on the master, never read from): poll(2) on a terminal first pushes the bytes
// that the kernel still holds on their way to it and then says whether any is
// unread, whereas FIONREAD alone misses bytes still on their way and TIOCOUTQ on
// the master is always 0. Nothing tells the writer when the reader has read, so
// the wait polls with a short, growing interval up to a deadline.
#pragma once

#include <chrono>
#include <string>

namespace tw::tools {

enum class NodeDrain {
  Drained,     // nothing unread: the next report goes alone
  NotRead,     // bytes still unread at the deadline, and a program has the node open
  NoReader,    // bytes still unread at the deadline, and no program has the node open
  CannotTell,  // the node's unread bytes cannot be looked at (the reason is in `error`)
};

// Waits until the node behind `deviceEnd` (the testbed's master end) holds no
// unread byte, or `deadline` passes. Returns at once when nothing is unread.
NodeDrain waitUntilDrained(int deviceEnd, std::chrono::milliseconds deadline, std::string& error);

// The longest a writer waits for the reader: the agent does not read its node while
// it blocks on a softphone request or in its one-second wait before an answer.
inline constexpr std::chrono::milliseconds kDrainDeadline{5000};

// What a wait that ended otherwise than Drained means, for a line on standard
// error: "<why>; the next one may reach the reader joined to it" ("" for Drained).
std::string drainComplaint(NodeDrain result, std::chrono::milliseconds deadline, const std::string& error);

}  // namespace tw::tools
