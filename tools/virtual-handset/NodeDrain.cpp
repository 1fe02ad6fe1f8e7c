#include "NodeDrain.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace tw::tools {

namespace {

// poll(2) on the terminal end; POLLIN when a byte is unread, -1 with errno on failure.
int unreadBytesShow(int peer) {
  pollfd p{peer, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
    errno = EIO;
    return -1;
  }
  return (p.revents & POLLIN) != 0 ? 1 : 0;
}

}  // namespace

NodeDrain waitUntilDrained(int deviceEnd, std::chrono::milliseconds deadline, std::string& error) {
  // A second opening of the slave, never read from; O_NOCTTY so that it never
  // becomes this process's controlling terminal.
  const int peer = ioctl(deviceEnd, TIOCGPTPEER, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (peer < 0) {
    error = std::string("cannot open the node's terminal: ") + std::strerror(errno);
    return NodeDrain::CannotTell;
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::chrono::microseconds interval{100};
  NodeDrain result = NodeDrain::NotRead;
  for (;;) {
    const int unread = unreadBytesShow(peer);
    if (unread < 0) {
      error = std::string("cannot poll the node's terminal: ") + std::strerror(errno);
      result = NodeDrain::CannotTell;
      break;
    }
    if (unread == 0) {
      result = NodeDrain::Drained;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(interval, end - now));
    interval = std::min(interval * 2, std::chrono::microseconds{2000});
  }
  close(peer);
  if (result != NodeDrain::NotRead) return result;
  // With the second opening closed again, the master hangs up while no program has
  // the slave open.
  pollfd master{deviceEnd, 0, 0};
  if (poll(&master, 1, 0) > 0 && (master.revents & POLLHUP) != 0) return NodeDrain::NoReader;
  return NodeDrain::NotRead;
}

std::string drainComplaint(NodeDrain result, std::chrono::milliseconds deadline, const std::string& error) {
  std::string why;
  switch (result) {
    case NodeDrain::Drained: return {};
    case NodeDrain::NotRead:
      why = "the program has not taken the last input report off the node in " + std::to_string(deadline.count()) +
            " ms";
      break;
    case NodeDrain::NoReader:
      why = "no program has the node open to take the last input report off it";
      break;
    case NodeDrain::CannotTell:
      why = "cannot tell whether the last input report was read (" + error + ")";
      break;
  }
  return why + "; the next one may reach the reader joined to it";
}

}  // namespace tw::tools
