// TarnwickService under load: messages per second from 1, 16 and 256 concurrent clients,
// beside the same bytes written to a plain reader that only reads; and how many
// connections it holds at once, with its memory per connection.
//
// The service is the real program, started by hand in a private XDG_RUNTIME_DIR. The
// clients write encoded frames straight to their sockets, so what is measured is the
// service's side: reading, decoding and dispatching to its handler. A batch counts as
// taken when the kernel holds none of its bytes any more (SIOCOUTQ is 0 on every client
// socket: the service has read them all).
#include <benchmark/benchmark.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "XPCTestSupport.h"

namespace {

using namespace tw::xpc::test;
namespace wire = tw::xpc::wire;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMessagesPerBatch = 8192;
constexpr std::size_t kMaxWriterThreads = 16;

Bytes typicalFrame() {
  xpc_object_t m = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_string(m, "command", "ping");
  xpc_dictionary_set_int64(m, "seq", 123456);
  const std::uint8_t payload[32] = {};
  xpc_dictionary_set_data(m, "payload", payload, sizeof payload);
  Bytes b = frameBytes(m);
  xpc_release(m);
  return b;
}

Bytes repeated(const Bytes& frame, std::size_t times) {
  Bytes b;
  b.reserve(frame.size() * times);
  for (std::size_t i = 0; i < times; ++i) b.insert(b.end(), frame.begin(), frame.end());
  return b;
}

// Waits until the peer has read everything written on `fd`.
void drain(int fd) {
  int queued = 1;
  while (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) sched_yield();
}

// Writes `batch` on every client from up to 16 threads, then waits until all is read.
void sendBatch(std::vector<std::unique_ptr<RawClient>>& clients, const Bytes& batch) {
  const std::size_t threads = std::min(clients.size(), kMaxWriterThreads);
  std::vector<std::thread> writers;
  for (std::size_t t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (std::size_t c = t; c < clients.size(); c += threads) clients[c]->write(batch);
      for (std::size_t c = t; c < clients.size(); c += threads) drain(clients[c]->fd());
    });
  }
  for (auto& w : writers) w.join();
}

// A reader that takes every connection on a socket of its own and throws the bytes away.
class PlainReader {
 public:
  explicit PlainReader(const std::string& path) : m_path(path) {
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(m_listen, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(m_listen, SOMAXCONN) < 0)
      std::abort();
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_listen;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listen, &ev);
    m_thread = std::thread([this] { run(); });
  }
  ~PlainReader() {
    m_stop = true;
    m_thread.join();
    ::close(m_epoll);
    ::close(m_listen);
    ::unlink(m_path.c_str());
  }

 private:
  void run() {
    std::vector<std::uint8_t> buffer(64 * 1024);
    epoll_event events[256];
    while (!m_stop) {
      const int n = ::epoll_wait(m_epoll, events, 256, 50);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == m_listen) {
          int c;
          while ((c = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = c;
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, c, &ev);
          }
          continue;
        }
        for (int round = 0; round < 4; ++round) {
          const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (got == 0) {
            ::close(fd);
            break;
          }
          if (got < static_cast<ssize_t>(buffer.size())) break;
        }
      }
    }
  }

  std::string m_path;
  int m_listen = -1;
  int m_epoll = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The service, started once for the run.
struct Fixture {
  PrivateRuntimeDir runtime;
  ServiceUnderTest service{TARNWICK_SERVICE, TARNWICK_SERVICE_NAME, runtime, StartMode::ByHand, "unused"};
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_MessagesIntoTheService(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.service.listening()) {
    state.SkipWithError("the service did not start");
    return;
  }
  const auto clientCount = static_cast<std::size_t>(state.range(0));
  const std::size_t perClient = kMessagesPerBatch / clientCount;
  const Bytes batch = repeated(typicalFrame(), perClient);
  const double messagesPerBatch = static_cast<double>(perClient * clientCount);

  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < clientCount; ++i) clients.push_back(std::make_unique<RawClient>(f.service.socketPath()));
  const auto serviceStart = std::chrono::steady_clock::now();
  std::int64_t batches = 0;
  for (auto _ : state) {
    sendBatch(clients, batch);
    ++batches;
  }
  const std::chrono::duration<double> serviceTime = std::chrono::steady_clock::now() - serviceStart;
  clients.clear();

  // The same bytes, as many times, to a reader that does nothing with them.
  PlainReader reader(f.runtime.path() + "/plain-reader");
  for (std::size_t i = 0; i < clientCount; ++i) clients.push_back(std::make_unique<RawClient>(f.runtime.path() + "/plain-reader"));
  const auto rawStart = std::chrono::steady_clock::now();
  for (std::int64_t b = 0; b < batches; ++b) sendBatch(clients, batch);
  const std::chrono::duration<double> rawTime = std::chrono::steady_clock::now() - rawStart;
  clients.clear();

  const double total = messagesPerBatch * static_cast<double>(batches);
  const double serviceRate = total / serviceTime.count();
  const double rawRate = total / rawTime.count();
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.SetBytesProcessed(static_cast<std::int64_t>(batch.size() * clientCount) * batches);
  state.counters["service_msg_per_s"] = serviceRate;
  state.counters["raw_msg_per_s"] = rawRate;
  state.counters["service_to_raw"] = serviceRate / rawRate;
  state.counters["frame_bytes"] = static_cast<double>(typicalFrame().size());
}
BENCHMARK(BM_MessagesIntoTheService)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

#ifdef XPC_TEST_SERVICE
// The whole layer: clients of the layer's own API send messages to a service of the
// layer (XPCTestService, which reads them as TarnwickService does and answers requests).
// A batch counts as taken when each client's request after it is answered: replies come
// in order, so the service has read everything before.
void BM_LayerClientsIntoAService(benchmark::State& state) {
  static auto* runtime = new PrivateRuntimeDir();
  static auto* service = new ServiceUnderTest(XPC_TEST_SERVICE, "org.tarnwick.XPCTestService", *runtime,
                                              StartMode::ByHand, "unused");
  if (!service->listening()) {
    state.SkipWithError("the test service did not start");
    return;
  }
  const auto clientCount = static_cast<std::size_t>(state.range(0));
  const std::size_t perClient = kMessagesPerBatch / clientCount;
  std::vector<xpc_connection_t> clients;
  for (std::size_t i = 0; i < clientCount; ++i) {
    xpc_connection_t c = xpc_connection_create_mach_service("org.tarnwick.XPCTestService", nullptr, 0);
    xpc_connection_set_event_handler(c, [](xpc_object_t) {});
    xpc_connection_resume(c);
    clients.push_back(c);
  }
  xpc_object_t m = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_string(m, "command", "ping");
  xpc_dictionary_set_int64(m, "seq", 123456);
  const std::uint8_t payload[32] = {};
  xpc_dictionary_set_data(m, "payload", payload, sizeof payload);
  xpc_object_t request = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_string(request, "text", "done?");
  const std::size_t threads = std::min(clientCount, kMaxWriterThreads);
  for (auto _ : state) {
    std::vector<std::thread> senders;
    for (std::size_t t = 0; t < threads; ++t) {
      senders.emplace_back([&, t] {
        for (std::size_t c = t; c < clientCount; c += threads)
          for (std::size_t n = 0; n < perClient; ++n) xpc_connection_send_message(clients[c], m);
        for (std::size_t c = t; c < clientCount; c += threads)
          xpc_release(xpc_connection_send_message_with_reply_sync(clients[c], request));
      });
    }
    for (auto& s : senders) s.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(perClient * clientCount) * state.iterations());
  xpc_release(request);
  xpc_release(m);
  for (xpc_connection_t c : clients) {
    xpc_connection_cancel(c);
    xpc_release(c);
  }
}
BENCHMARK(BM_LayerClientsIntoAService)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

long statusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

std::size_t openFds(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// Holds state.range(0) connections at once, each of which has sent one message.
void BM_ConnectionsHeldAtOnce(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    PrivateRuntimeDir runtime;
    ServiceUnderTest service(TARNWICK_SERVICE, TARNWICK_SERVICE_NAME, runtime, StartMode::ByHand, "unused");
    if (!service.listening()) {
      state.SkipWithError("the service did not start");
      return;
    }
    const pid_t pid = service.process().pid();
    const long rssBefore = statusField(pid, "VmRSS");
    const std::size_t fdsBefore = openFds(pid);
    const Bytes frame = typicalFrame();
    std::vector<std::unique_ptr<RawClient>> clients;
    clients.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<RawClient>(service.socketPath()));
      if (!clients.back()->connected() || !clients.back()->write(frame)) {
        state.SkipWithError(("connection " + std::to_string(i) + " failed").c_str());
        return;
      }
    }
    for (auto& c : clients) drain(c->fd());
    while (openFds(pid) < fdsBefore + count) sched_yield();
    const long rssAfter = statusField(pid, "VmRSS");
    // Still serving: a new connection's broken frame is read and answered by a close.
    RawClient probe(service.socketPath());
    probe.write(garbageFrame());
    const bool served = probe.readToEnd().second;
    state.counters["connections"] = static_cast<double>(count);
    state.counters["service_rss_kib"] = static_cast<double>(rssAfter);
    state.counters["rss_bytes_per_connection"] =
        static_cast<double>(rssAfter - rssBefore) * 1024.0 / static_cast<double>(count);
    state.counters["still_serving"] = served ? 1 : 0;
    clients.clear();
    const auto status = service.terminate();
    state.counters["exit_status"] = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
}
BENCHMARK(BM_ConnectionsHeldAtOnce)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Every client socket is a descriptor of this process.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
