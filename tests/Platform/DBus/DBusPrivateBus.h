// A private bus daemon for the D-Bus layer's tests that need a real bus: a
// dbus-daemon of its own, in a temporary folder, with a config that lets this user
// monitor it. Started by the test and stopped (and its folder removed) when the
// object goes. Waits are on the daemon's output, bounded by a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace twdbus {

class PrivateBus {
 public:
  PrivateBus() = default;
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() { stop(); }

  // False, with the reason in why(), when the daemon cannot be started or does
  // not say its address within the deadline.
  bool start(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const std::filesystem::path base = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    std::string pattern = (base / "tarnwick-dbus-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return failed("cannot make a temporary folder");
    m_dir = pattern;
    const std::filesystem::path config = m_dir / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (m_dir / "bus").string()
                          << "</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int out[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) return failed("cannot make a pipe");
    m_pid = fork();
    if (m_pid < 0) {
      close(out[0]);
      close(out[1]);
      return failed("cannot fork");
    }
    if (m_pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + config.string()).c_str(), "--nofork",
             "--print-address=1", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    m_out = out[0];
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::string text;
    while (text.find('\n') == std::string::npos) {
      if (!waitReadable(end)) return failed("dbus-daemon did not say its address in time: " + text);
      char buffer[512];
      const ssize_t n = read(m_out, buffer, sizeof buffer);
      if (n <= 0) return failed("dbus-daemon ended before it said its address: " + text);
      text.append(buffer, static_cast<std::size_t>(n));
    }
    m_address = text.substr(0, text.find('\n'));
    return true;
  }

  // Ends the daemon (SIGTERM, SIGKILL past the deadline) and removes its folder.
  void stop(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      // Its output closes when it has ended.
      const auto end = std::chrono::steady_clock::now() + deadline;
      char buffer[512];
      while (m_out >= 0 && waitReadable(end) && read(m_out, buffer, sizeof buffer) > 0) {
      }
      if (std::chrono::steady_clock::now() >= end) kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
    if (m_out >= 0) close(std::exchange(m_out, -1));
    if (!m_dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(m_dir, ignored);
      m_dir.clear();
    }
  }

  const std::string& address() const { return m_address; }
  const std::string& why() const { return m_why; }

 private:
  bool failed(std::string why) {
    m_why = std::move(why);
    stop();
    return false;
  }

  bool waitReadable(std::chrono::steady_clock::time_point end) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{m_out, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  std::filesystem::path m_dir;
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_address;
  std::string m_why;
};

}  // namespace twdbus
