// A private X session for tests: an Xvfb server on a free display (picked with
// -displayfd) and the openbox window manager on it, both started here and stopped
// when the session ends; and a few questions put to the server through an xcb
// connection of its own, as a desktop would ask them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tw::test {

// Polls `done` until it answers true or the deadline passes.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A child process; stopped (SIGTERM, then SIGKILL) and reaped when the object goes,
// and killed by the system if this process dies first, so that no server outlives a
// crashed test.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  // Starts argv[0] (a path) with the environment plus `extraEnv` ("NAME=value").
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings(extraEnv);
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : envStrings) env.push_back(e.data());
    env.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
    m_pid = pid;
    return true;
  }
  pid_t pid() const { return m_pid; }
  // The exit status once the process has ended within the deadline, else nothing.
  std::optional<int> wait(std::chrono::milliseconds deadline) {
    if (m_pid <= 0) return m_status;
    waitFor(
        [&] {
          int status = 0;
          if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
          m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          m_pid = -1;
          return true;
        },
        deadline);
    return m_status;
  }
  void stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    if (!wait(std::chrono::seconds(5))) {
      ::kill(m_pid, SIGKILL);
      wait(std::chrono::seconds(5));
    }
  }

 private:
  pid_t m_pid = -1;
  std::optional<int> m_status;
};

// A window's place on the screen.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

class XSession {
 public:
  XSession() = default;
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;
  ~XSession() {
    if (m_connection) xcb_disconnect(m_connection);
    m_windowManager.stop();
    m_server.stop();
    if (!m_home.empty()) std::filesystem::remove_all(m_home);
  }

  // Starts Xvfb and openbox and sets DISPLAY; false with the reason in *error.
  bool start(std::string* error) {
    int fds[2];
    if (::pipe(fds) != 0) return fail(error, "pipe");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const bool started = m_server.start({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                         "1280x900x24", "-nolisten", "tcp", "-noreset"});
    ::close(fds[1]);
    if (!started) {
      ::close(fds[0]);
      return fail(error, "cannot start /usr/bin/Xvfb");
    }
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(fds[0], &c, 1) != 1) break;
      number += c;
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return fail(error, "Xvfb gave no display number");
    m_display = ":" + number.substr(0, number.find('\n'));
    ::setenv("DISPLAY", m_display.c_str(), 1);

    m_connection = xcb_connect(m_display.c_str(), nullptr);
    if (xcb_connection_has_error(m_connection)) return fail(error, "cannot connect to " + m_display);
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;

    // openbox with settings of its own, away from the user's.
    char home[] = "/tmp/tarnwick-openbox-XXXXXX";
    if (!::mkdtemp(home)) return fail(error, "mkdtemp");
    m_home = home;
    if (!m_windowManager.start({"/usr/bin/openbox", "--sm-disable"},
                               {"XDG_CONFIG_HOME=" + m_home, "XDG_CACHE_HOME=" + m_home, "XDG_DATA_HOME=" + m_home})) {
      return fail(error, "cannot start /usr/bin/openbox");
    }
    if (!waitFor([&] { return !cardinals(m_root, "_NET_SUPPORTING_WM_CHECK", "WINDOW").empty(); },
                 std::chrono::seconds(20))) {
      return fail(error, "openbox did not take over the display");
    }
    return true;
  }

  const std::string& display() const { return m_display; }
  xcb_window_t root() const { return m_root; }

  xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    xcb_atom_t atom = XCB_ATOM_NONE;
    if (reply) atom = reply->atom;
    std::free(reply);
    return atom;
  }

  // A property's raw bytes (empty when the window has none).
  std::string property(xcb_window_t window, const std::string& name, const std::string& type) {
    auto* reply = xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, atom(name), atom(type), 0, 1 << 20), nullptr);
    std::string bytes;
    if (reply) {
      const auto* data = static_cast<const char*>(xcb_get_property_value(reply));
      bytes.assign(data, static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    return bytes;
  }
  std::vector<uint32_t> cardinals(xcb_window_t window, const std::string& name, const std::string& type) {
    const std::string bytes = property(window, name, type);
    std::vector<uint32_t> values(bytes.size() / 4);
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
  }

  // WM_CLASS as (instance, class).
  std::pair<std::string, std::string> wmClass(xcb_window_t window) {
    const std::string bytes = property(window, "WM_CLASS", "STRING");
    const auto zero = bytes.find('\0');
    if (zero == std::string::npos) return {bytes, ""};
    std::string cls = bytes.substr(zero + 1);
    if (!cls.empty() && cls.back() == '\0') cls.pop_back();
    return {bytes.substr(0, zero), cls};
  }

  bool isViewable(xcb_window_t window) {
    auto* reply =
        xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
    const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return viewable;
  }

  // The window that the window manager put around `window` (its ancestor just below
  // the root), or `window` itself when it was not reparented.
  xcb_window_t frameOf(xcb_window_t window) {
    xcb_window_t current = window;
    for (int depth = 0; depth < 16; ++depth) {
      auto* reply = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, current), nullptr);
      if (!reply) return current;
      const xcb_window_t parent = reply->parent;
      std::free(reply);
      if (parent == m_root || parent == XCB_WINDOW_NONE) return current;
      current = parent;
    }
    return current;
  }

  ScreenRect rectOf(xcb_window_t window) {
    ScreenRect r;
    auto* geometry = xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
    auto* where = xcb_translate_coordinates_reply(
        m_connection, xcb_translate_coordinates(m_connection, window, m_root, 0, 0), nullptr);
    if (geometry && where) {
      r = {where->dst_x, where->dst_y, geometry->width + 2 * geometry->border_width,
           geometry->height + 2 * geometry->border_width};
    }
    std::free(geometry);
    std::free(where);
    return r;
  }

  // Top-level client windows that the window manager lists.
  std::vector<uint32_t> clients() { return cardinals(m_root, "_NET_CLIENT_LIST", "WINDOW"); }

  // Asks the window to close as the window manager's close button does.
  void requestClose(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(m_connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(m_connection);
  }

 private:
  static bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
  }

  ChildProcess m_server;
  ChildProcess m_windowManager;
  std::string m_display;
  std::string m_home;
  xcb_connection_t* m_connection = nullptr;
  xcb_window_t m_root = XCB_WINDOW_NONE;
};

}  // namespace tw::test
