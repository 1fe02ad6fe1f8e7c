// Benchmarks of the road between the handset and the softphone, with the real
// agent under a virtual handset (umockdev) and the softphone simulator on a
// private session bus:
// * an input report written at the handset to "SEARCH CALLS" at the softphone
//   (the programmable button released: the agent ends the call, searching first);
// * a ringing Notify sent by the softphone to the Ring lamp's output report read
//   at the handset.
// Times are CLOCK_MONOTONIC across the processes.
//
// Each path is reported with its bare floor, measured in the same run (one floor
// sample after each path sample), from the same programs and the same way of
// measuring but with no agent in between (see Floor below). Counters of each
// path benchmark:
//   floor_us   the mean floor of the path, in microseconds
//   handset_us / bus_us   its two parts (the virtual handset's share, the bus's)
//   ratio      the mean path time divided by floor_us
// The floor is the sum of two halves timed apart, so each half pays its own
// wake-ups; a ratio near 1 (or a little under it) says the agent adds no time
// that these measurements can tell from the bare programs and bus.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "../../tests/e2e/E2ESupport.h"
#include "../../tests/integration/BusProcesses.h"
#include "CoreFoundation/CoreFoundation.h"
#include "DBus/DBus.h"
#include "Skype/SkypeDBusNames.h"

namespace {

using twke2e::Process;

constexpr int kIterations = 50;
constexpr auto kDeadline = std::chrono::seconds(10);

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  void reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd;
};

// The simulator's transcript: the times of the lines with one command. Waiting
// blocks on inotify (the file modified) and reads the file again on each wake, so
// the waiting costs no CPU time the processes under test could use.
class Transcript {
 public:
  // The file must exist (the simulator creates it before it says "ready").
  explicit Transcript(std::string path)
      : m_path(std::move(path)), m_inotify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (m_inotify.get() >= 0) inotify_add_watch(m_inotify.get(), m_path.c_str(), IN_MODIFY);
  }

  std::vector<double> times(const std::string& command) const {
    std::vector<double> out;
    std::ifstream in(m_path);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      double t = 0;
      std::string sender;
      words >> t >> sender;
      std::string rest;
      std::getline(words, rest);
      if (rest == " " + command) out.push_back(t);
    }
    return out;
  }

  // The times once there are more than `before` lines with `command`; the times
  // as they are when the deadline passes.
  std::vector<double> waitForMore(const std::string& command, std::size_t before) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    std::vector<double> t;
    while ((t = times(command)).size() <= before) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || m_inotify.get() < 0) break;
      pollfd p{m_inotify.get(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
        char events[4096];
        while (read(m_inotify.get(), events, sizeof events) > 0) {
        }
      }
    }
    return t;
  }

 private:
  std::string m_path;
  Fd m_inotify;
};

struct Road {
  twke2e::TempDir dir;
  twkit::PrivateBus bus;
  std::unique_ptr<Transcript> transcript;
  std::unique_ptr<Process> softphone;
  std::unique_ptr<Process> handset;
  bool ready = false;

  // The simulator on a private bus; `handsetProgram` runs under the virtual
  // handset (the agent, or the bare lamp writer of the floor). Ready once the
  // simulator says a client attached (the agent), or else once the handset's
  // output has the line `handsetReady`.
  Road(const std::vector<std::string>& handsetProgram, const std::string& handsetReady = "") {
    if (!bus.start(dir.path())) return;
    const std::string path = (dir.path() / "transcript").string();
    softphone = std::make_unique<Process>(
        std::vector<std::string>{SOFTPHONE_SIMULATOR, "--address", bus.address(), "--transcript", path},
        std::map<std::string, std::string>{});
    if (softphone->waitForLine("ready ").empty()) return;
    transcript = std::make_unique<Transcript>(path);
    std::vector<std::string> argv{VIRTUAL_HANDSET, "--plug", "1", "--"};
    argv.insert(argv.end(), handsetProgram.begin(), handsetProgram.end());
    handset = std::make_unique<Process>(
        argv, std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                                 {"XDG_CONFIG_HOME", (dir.path() / "config").string()}});
    ready = handsetReady.empty() ? !softphone->waitForLine("attached ").empty()
                                 : !handset->waitForLine(handsetReady).empty();
  }
};

// A plain client of the simulator in the bench process, on this thread's run
// loop: Invoke, and (once attached with NAME) the Notify calls it receives, each
// with its arrival time.
class BareClient {
 public:
  bool open(const std::string& address) {
    m_bus = tw::dbus::Connection::openAddress(address, CFRunLoopGetCurrent());
    if (!m_bus) return false;
    m_object = m_bus->exportObject(tw::skype::kClientPath, tw::skype::kClientInterface,
                                   {{tw::skype::kNotifyMethod, "s", "", [this](tw::dbus::Message& call) {
                                       m_arrivals.push_back(now());
                                       m_bus->send(call.newReturn());
                                     }}});
    return static_cast<bool>(m_object);
  }

  // The reply, or "" when the call fails.
  std::string invoke(const std::string& command) {
    tw::dbus::Message call = m_bus->newMethodCall(tw::skype::kSoftphoneBusName, tw::skype::kSoftphonePath,
                                                  tw::skype::kSoftphoneInterface, tw::skype::kInvokeMethod);
    call.append(command);
    return m_bus->call(call, std::chrono::seconds(25)).readString().value_or("");
  }

  // Waits for the next Notify; its arrival time (when its handler ran), or 0
  // when none came before the deadline.
  double waitForNotify() {
    const std::size_t before = m_arrivals.size();
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (m_arrivals.size() == before) {
      if (std::chrono::steady_clock::now() >= end) return 0;
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
    }
    return m_arrivals.back();
  }

 private:
  std::shared_ptr<tw::dbus::Connection> m_bus;
  tw::dbus::Slot m_object;
  std::vector<double> m_arrivals;
};

// The floors: the simulator and the virtual handset as on the road, but the
// handset's program is hid-lamp-writer (the bare host end of the node: it writes
// a Ring report when told through a FIFO) and the softphone's client is a
// BareClient in the bench process. Nothing of the agent runs.
struct Floor {
  twke2e::TempDir fifoDir;  // outlives the writer that has the FIFO open
  std::string fifoPath;
  std::unique_ptr<Road> road;
  BareClient client;
  Fd fifo;
  bool ready = false;
  std::string error;

  Floor() {
    // The FIFO lives outside the testbed's /dev and /sys, so the writer under
    // umockdev's preload library opens the real one.
    fifoPath = (fifoDir.path() / "lamps").string();
    if (mkfifo(fifoPath.c_str(), 0600) != 0) {
      error = "cannot make the FIFO";
      return;
    }
    road = std::make_unique<Road>(
        std::vector<std::string>{HID_LAMP_WRITER, TARNWICK_HID_TEST_DATA_DIR "/headset-telephony-lamparray.hex",
                                 "/dev/hidraw0", fifoPath},
        "hid-lamp-writer: ready");
    if (!road->ready) {
      error = "the lamp writer did not start under the virtual handset";
      return;
    }
    fifo.reset(open(fifoPath.c_str(), O_WRONLY | O_CLOEXEC));
    if (fifo.get() < 0 || !client.open(road->bus.address())) {
      error = "cannot open the FIFO or the bus";
      return;
    }
    if (client.invoke("NAME bench-floor") != "OK" || client.invoke("PROTOCOL 8").rfind("PROTOCOL", 0) != 0) {
      error = "the bare client did not attach";
      return;
    }
    ready = true;
  }

  // The handset's share of the input path: from sending "press" on the virtual
  // handset's standard input to the moment the bare reader on the node (the
  // writer, where the agent would read) got the release report, the one the agent
  // acts on; the press report goes first, as on the road. Both ends are
  // CLOCK_MONOTONIC stamps, as the road's are. (The handset's own "button 0"
  // echo is no measure of this: it comes back through a second pipe and was
  // found to take about as long as the whole road.)
  double inputShare() {
    const double sent = now();
    road->handset->send("press");
    const std::string read = road->handset->waitForLine("read button=0 at ", kDeadline);
    // The echoes are read too, so that the output pipe never fills.
    if (read.empty() || road->handset->waitForLine("handset 1: button 0", kDeadline).empty()) return -1;
    return std::stod(read.substr(std::string("read button=0 at ").size())) - sent;
  }

  // The bus's share of the input path: a bare Invoke of "SEARCH CALLS" from this
  // process, from just before the call to the time the simulator wrote in its
  // transcript for it (measured as the road measures its end).
  double invokeShare() {
    const std::size_t before = road->transcript->times("SEARCH CALLS").size();
    const double sent = now();
    if (client.invoke("SEARCH CALLS").rfind("CALLS", 0) != 0) return -1;
    const std::vector<double> t = road->transcript->waitForMore("SEARCH CALLS", before);
    return t.size() > before ? t.back() - sent : -1;
  }

  // The bus's share of the lamp path: a Notify from the simulator's "notified at"
  // time (as on the road) to its arrival in the bare client's handler.
  double notifyShare() {
    road->softphone->send("notify CALL 12 STATUS RINGING");
    const double arrived = client.waitForNotify();
    const std::string ack = road->softphone->waitForLine("notified at ");
    if (arrived == 0 || ack.empty()) return -1;
    return arrived - std::stod(ack.substr(12));
  }

  // The handset's share of the lamp path: from the writer's time just before it
  // wrote the Ring report on the node to reading the handset's lamp line here
  // (the road's end point). The node is the same pty the agent writes; what the
  // FIFO hop to the writer costs is outside the interval.
  double lampShare(bool on) {
    const std::string digit = on ? "1" : "0";
    if (write(fifo.get(), digit.data(), 1) != 1) return -1;
    const std::string lamp = road->handset->waitForLine(std::string("handset 1: lamps Ring=") + digit, kDeadline);
    const double read = now();
    const std::string wrote = road->handset->waitForLine("wrote Ring=" + digit + " at ", kDeadline);
    if (lamp.empty() || wrote.empty()) return -1;
    return read - std::stod(wrote.substr(std::string("wrote Ring=0 at ").size()));
  }
};

struct Mean {
  double sum = 0;
  int n = 0;
  void add(double v) { sum += v, ++n; }
  double value() const { return n ? sum / n : 0; }
};

// Sets the floor counters (times in microseconds).
void reportFloor(benchmark::State& state, double pathMean, double handsetMean, double busMean) {
  const double floor = handsetMean + busMean;
  state.counters["handset_us"] = handsetMean * 1e6;
  state.counters["bus_us"] = busMean * 1e6;
  state.counters["floor_us"] = floor * 1e6;
  state.counters["ratio"] = floor > 0 ? pathMean / floor : 0;
}

// One sample of the input road: from just before "press" goes to the handset to
// the simulator's transcript time of the agent's SEARCH CALLS; -1 on failure.
double pressToSearchCalls(Road& road) {
  const std::size_t before = road.transcript->times("SEARCH CALLS").size();
  const double sent = now();
  road.handset->send("press");
  const std::vector<double> t = road.transcript->waitForMore("SEARCH CALLS", before);
  // Reads the handset's lines of this press, so that its output pipe never fills.
  if (t.size() <= before || road.handset->waitForLine("handset 1: button 0", kDeadline).empty()) return -1;
  return t.back() - sent;
}

// One sample of the lamp road: from the simulator's "notified at" time of a
// ringing to reading the handset's "lamps Ring=1" line here; -1 on failure. The
// call then finishes and the lamp goes off again (not part of the sample).
double ringingToLamp(Road& road) {
  road.softphone->send("notify CALL 12 STATUS RINGING");
  const std::string ack = road.softphone->waitForLine("notified at ");
  const std::string lamp = road.handset->waitForLine("handset 1: lamps Ring=1");
  const double lit = now();
  if (ack.empty() || lamp.empty()) return -1;
  road.softphone->send("notify CALL 12 STATUS FINISHED");
  // Its "notified at" is read here: left unread, it would be taken as the next
  // ringing's start, and the road would count the time between the two.
  if (road.softphone->waitForLine("notified at ").empty() ||
      road.handset->waitForLine("handset 1: lamps Ring=0 Off-Hook=0").empty())
    return -1;
  return lit - std::stod(ack.substr(12));
}

// Runs one benchmark: `roadSample` on the agent's road and, after each of its
// samples, `floorSample` (which adds to the floor's handset and bus means) on a
// Floor. One unmeasured round of each comes first: the virtual handset looks at
// a node that nobody had open only every 50 ms, and the first write after that
// would be counted otherwise.
template <typename RoadSample, typename FloorSample>
void runWithFloor(benchmark::State& state, RoadSample roadSample, FloorSample floorSample) {
  Road road({TARNWICK_AGENT});
  if (!road.ready) {
    state.SkipWithError("the agent did not attach to the simulator");
    return;
  }
  Floor floor;
  if (!floor.ready) {
    state.SkipWithError(("floor: " + floor.error).c_str());
    return;
  }
  Mean path, handset, bus, unused;
  if (roadSample(road) < 0 || !floorSample(floor, unused, unused)) {
    state.SkipWithError("the first round did not complete");
    return;
  }
  for (auto _ : state) {
    const double t = roadSample(road);
    if (t < 0) {
      state.SkipWithError("a road sample did not complete");
      return;
    }
    state.SetIterationTime(t);
    path.add(t);
    state.PauseTiming();
    // One floor sample after each road sample, so that both see the same load.
    if (!floorSample(floor, handset, bus)) {
      state.SkipWithError("a floor sample did not complete");
      return;
    }
    state.ResumeTiming();
  }
  reportFloor(state, path.value(), handset.value(), bus.value());
}

void BM_InputReportToSearchCalls(benchmark::State& state) {
  runWithFloor(state, pressToSearchCalls, [](Floor& floor, Mean& handset, Mean& bus) {
    const double h = floor.inputShare();
    const double b = floor.invokeShare();
    if (h < 0 || b < 0) return false;
    handset.add(h);
    bus.add(b);
    return true;
  });
}
BENCHMARK(BM_InputReportToSearchCalls)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kIterations);

void BM_RingingNotifyToRingLamp(benchmark::State& state) {
  runWithFloor(state, ringingToLamp, [](Floor& floor, Mean& handset, Mean& bus) {
    const double b = floor.notifyShare();
    const double h = floor.lampShare(true);
    // The lamp goes off again between samples, as on the road.
    if (b < 0 || h < 0 || floor.lampShare(false) < 0) return false;
    handset.add(h);
    bus.add(b);
    return true;
  });
}
BENCHMARK(BM_RingingNotifyToRingLamp)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kIterations);

}  // namespace
