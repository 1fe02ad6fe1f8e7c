// tarnwick-baresip: makes baresip speak the softphone API on the session bus.
//
// It keeps a connection to baresip's control port (ctrl_tcp: netstring-framed
// JSON) and owns com.Skype.API while that port answers; BaresipBridge does the
// translation. One thread: poll(2) on the bus, the control port and a signalfd.
// While disconnected it tries again after a backoff (0.2 s doubling to 5 s); while
// connected and idle, poll waits without a timeout.
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <algorithm>

#include "BaresipBridge.h"
#include "NetstringDecoder.h"
#include "TarnwickCommandLine.h"

namespace {

using tw::bridge::BaresipBridge;
using tw::bridge::NetstringDecoder;

constexpr const char* kName = "com.Skype.API";
constexpr int kFirstBackoffMs = 200;
constexpr int kMaxBackoffMs = 5000;

struct BusUnref {
  void operator()(sd_bus* b) const noexcept { sd_bus_flush_close_unref(b); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* s) const noexcept { sd_bus_slot_unref(s); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return m_fd; }
  int release() noexcept { return std::exchange(m_fd, -1); }
  void reset(int fd = -1) noexcept {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

void logLine(const std::string& text) { std::fprintf(stderr, "tarnwick-baresip: %s\n", text.c_str()); }

// A failed step as a sentence that says what to do where the cause is a common one (no
// session bus, the softphone name taken), else the step and the system's reason.
std::string explained(const std::string& what, int r) {
  if (what == "cannot connect to the session bus" && (r == -ENOMEDIUM || r == -ENOENT || r == -ECONNREFUSED))
    return "no session bus: start one with dbus-run-session, or log in to a desktop session";
  if (what == "cannot own com.Skype.API" && r == -EEXIST)
    return "another softphone already owns com.Skype.API on this session bus: quit it (or its bridge) first";
  return what + ": " + std::strerror(-r);
}

const char* const kUsage =
    "usage: tarnwick-baresip [--ctrl HOST:PORT]\n"
    "Makes baresip's control port (module ctrl_tcp) speak the softphone API: owns com.Skype.API\n"
    "on the session bus while baresip answers.\n"
    "  --ctrl HOST:PORT  baresip's ctrl_tcp_listen address (default 127.0.0.1:4444)\n"
    "  --help            this text\n"
    "  --version         the version\n"
    "See tarnwick-baresip(1).\n";

class Program final : public BaresipBridge::Output {
 public:
  Program(std::string host, std::string port) : m_host(std::move(host)), m_port(std::move(port)), m_bridge(*this) {}

  bool open() {
    sd_bus* raw = nullptr;
    int r = sd_bus_open_user(&raw);
    if (r < 0) return fail("cannot connect to the session bus", r);
    m_bus.reset(raw);
    sd_bus_slot* slot = nullptr;
    if ((r = sd_bus_add_object_vtable(m_bus.get(), &slot, "/com/Skype", "com.Skype.API", kVTable, this)) < 0)
      return fail("cannot serve /com/Skype", r);
    m_object.reset(slot);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    m_signals = Fd(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    if (m_signals.get() < 0) return fail("cannot watch signals", -errno);
    signal(SIGPIPE, SIG_IGN);
    return true;
  }

  int run() {
    tryConnect();
    while (!m_quit) {
      int r;
      while ((r = sd_bus_process(m_bus.get(), nullptr)) > 0) {
      }
      if (r < 0) {
        fail("the session bus went away", r);
        return 1;
      }
      pollfd fds[3] = {{sd_bus_get_fd(m_bus.get()), static_cast<short>(sd_bus_get_events(m_bus.get())), 0},
                       {m_ctrl.get(), POLLIN, 0},
                       {m_signals.get(), POLLIN, 0}};
      int timeoutMs = -1;
      std::uint64_t busDeadline = UINT64_MAX;
      sd_bus_get_timeout(m_bus.get(), &busDeadline);
      if (busDeadline != UINT64_MAX) timeoutMs = untilMs(busDeadline / 1000);
      if (m_ctrl.get() < 0) {
        const int retry = untilMs(m_retryAtMs);
        timeoutMs = timeoutMs < 0 ? retry : std::min(timeoutMs, retry);
      }
      if (poll(fds, 3, timeoutMs) < 0 && errno != EINTR) return fail("poll", -errno) ? 0 : 1;
      if (fds[2].revents & POLLIN) {
        signalfd_siginfo info{};
        if (read(m_signals.get(), &info, sizeof info) > 0) m_quit = true;
      }
      if (m_ctrl.get() >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) readCtrl();
      if (m_ctrl.get() < 0 && !m_quit && nowMs() >= m_retryAtMs) tryConnect();
    }
    if (m_ctrl.get() >= 0) lose("stopping");
    sd_bus_flush(m_bus.get());
    return 0;
  }

  // BaresipBridge::Output
  void sendToBaresip(const std::string& json) override {
    const std::string frame = tw::bridge::encodeNetstring(json);
    std::size_t done = 0;
    while (done < frame.size()) {
      const ssize_t n = ::send(m_ctrl.get(), frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The read side sees the hang-up and drops the connection.
        logLine(std::string("cannot write to baresip's control port: ") + std::strerror(errno));
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

  void notify(const std::string& client, const std::string& line) override {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(m_bus.get(), &raw, client.c_str(), "/com/Skype/Client",
                                           "com.Skype.API.Client", "Notify");
    if (r < 0) {
      fail("cannot notify", r);
      return;
    }
    Message m(raw);
    if ((r = sd_bus_message_append(m.get(), "s", line.c_str())) < 0 ||
        (r = sd_bus_message_set_expect_reply(m.get(), 0)) < 0 || (r = sd_bus_send(m_bus.get(), m.get(), nullptr)) < 0)
      fail("cannot notify", r);
  }

  void attached(const std::string& client, const std::string& name) override {
    logLine("client " + client + " (" + name + ") attached");
  }

  void reply(std::uint64_t request, const std::string& text) override {
    const auto it = m_requests.find(request);
    if (it == m_requests.end()) return;
    Message m = std::move(it->second);
    m_requests.erase(it);
    const int r = sd_bus_reply_method_return(m.get(), "s", text.c_str());
    if (r < 0) fail("cannot reply", r);
  }

 private:
  static const sd_bus_vtable kVTable[];

  static std::uint64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
  }
  static int untilMs(std::uint64_t atMs) {
    const std::uint64_t now = nowMs();
    return atMs <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(atMs - now, 60000) + 0);
  }

  bool fail(const char* what, int r) {
    logLine(explained(what, r));
    return false;
  }

  void tryConnect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int g = getaddrinfo(m_host.c_str(), m_port.c_str(), &hints, &found);
    std::string reason;
    if (g != 0) {
      reason = gai_strerror(g);
    } else {
      for (addrinfo* a = found; a && m_ctrl.get() < 0; a = a->ai_next) {
        Fd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (fd.get() < 0) {
          reason = std::strerror(errno);
          continue;
        }
        if (connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0)
          m_ctrl = std::move(fd);
        else
          reason = std::strerror(errno);
      }
      freeaddrinfo(found);
    }
    if (m_ctrl.get() < 0) {
      // One line per outage, not per attempt.
      if (!m_toldUnreachable) logLine("baresip's control port " + address() + " does not answer: " + reason);
      m_toldUnreachable = true;
      m_retryAtMs = nowMs() + static_cast<std::uint64_t>(m_backoffMs);
      m_backoffMs = std::min(m_backoffMs * 2, kMaxBackoffMs);
      return;
    }
    m_toldUnreachable = false;
    m_backoffMs = kFirstBackoffMs;
    m_decoder.reset();
    m_bridge.connected();
    const int r = sd_bus_request_name(m_bus.get(), kName, 0);
    if (r < 0)
      fail("cannot own com.Skype.API", r);
    else
      logLine("connected to baresip at " + address() + "; com.Skype.API is ours");
  }

  std::string address() const { return m_host + ":" + m_port; }

  void lose(const std::string& why) {
    logLine("lost baresip's control port " + address() + ": " + why);
    m_ctrl.reset();
    m_decoder.reset();
    m_bridge.disconnected();
    // The FINISHED lines go out before the name is released.
    sd_bus_flush(m_bus.get());
    sd_bus_release_name(m_bus.get(), kName);
    m_retryAtMs = nowMs() + static_cast<std::uint64_t>(m_backoffMs);
  }

  void readCtrl() {
    char buffer[16384];
    const ssize_t n = ::recv(m_ctrl.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      lose(n == 0 ? "baresip closed it" : std::strerror(errno));
      return;
    }
    m_decoder.append(std::span<const char>(buffer, static_cast<std::size_t>(n)));
    for (;;) {
      NetstringDecoder::Result result = m_decoder.next();
      if (result.status == NetstringDecoder::Status::NeedMore) return;
      std::string error;
      if (result.status == NetstringDecoder::Status::Malformed) {
        lose("malformed frame (" + result.error + ")");
        return;
      }
      if (!m_bridge.frame(result.payload, &error)) {
        lose("malformed frame (" + error + ")");
        return;
      }
      if (m_ctrl.get() < 0) return;
    }
  }

  static int onInvoke(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Program*>(userdata);
    const char* command = nullptr;
    int r = sd_bus_message_read(m, "s", &command);
    if (r < 0) return r;
    const char* sender = sd_bus_message_get_sender(m);
    const std::uint64_t request = self->m_nextRequest++;
    std::optional<std::string> reply = self->m_bridge.invoke(request, sender ? sender : "", command);
    if (reply) return sd_bus_reply_method_return(m, "s", reply->c_str());
    self->m_requests.emplace(request, Message(sd_bus_message_ref(m)));
    return 1;
  }

  std::string m_host;
  std::string m_port;
  BaresipBridge m_bridge;
  NetstringDecoder m_decoder;
  std::unique_ptr<sd_bus, BusUnref> m_bus;
  std::unique_ptr<sd_bus_slot, SlotUnref> m_object;
  Fd m_signals;
  Fd m_ctrl;
  std::map<std::uint64_t, Message> m_requests;  // Invokes answered when baresip answers
  std::uint64_t m_nextRequest = 1;
  std::uint64_t m_retryAtMs = 0;
  int m_backoffMs = kFirstBackoffMs;
  bool m_toldUnreachable = false;
  bool m_quit = false;
};

const sd_bus_vtable Program::kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Invoke", "s", "s", &Program::onInvoke, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int badUsage(const std::string& line) { return tarnwick::cli::badUsage("tarnwick-baresip", line); }

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {{"ctrl", required_argument, nullptr, 'c'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  std::string ctrl = "127.0.0.1:4444";
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":hV", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'h': return tarnwick::cli::help(kUsage);
      case 'V': return tarnwick::cli::version("tarnwick-baresip");
      case 'c': ctrl = optarg; break;
      case ':':
        if (optopt == 'c') return badUsage("--ctrl needs HOST:PORT");
        return tarnwick::cli::badOption("tarnwick-baresip", c, argv);
      default: return tarnwick::cli::badOption("tarnwick-baresip", c, argv);
    }
  }
  if (optind < argc) return badUsage(std::string("unexpected argument ") + argv[optind]);
  const auto colon = ctrl.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == ctrl.size())
    return badUsage("--ctrl wants HOST:PORT, not '" + ctrl + "'");
  std::string host = ctrl.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  Program program(host, ctrl.substr(colon + 1));
  if (!program.open()) return 1;
  return program.run();
}
