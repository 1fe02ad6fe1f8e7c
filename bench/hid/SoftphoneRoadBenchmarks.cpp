// Benchmarks of the road between the handset and the softphone, with the real
// agent under a virtual handset (umockdev) and the softphone simulator on a
// private session bus:
// * an input report written at the handset to "SEARCH CALLS" at the softphone
//   (the programmable button released: the agent ends the call, searching first);
// * a ringing Notify sent by the softphone to the Ring lamp's output report read
//   at the handset.
// Times are CLOCK_MONOTONIC across the processes.
#include <benchmark/benchmark.h>
#include <time.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "../../tests/e2e/E2ESupport.h"
#include "../../tests/integration/BusProcesses.h"

namespace {

using twke2e::Process;

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Road {
  twke2e::TempDir dir;
  twkit::PrivateBus bus;
  std::string transcript;
  std::unique_ptr<Process> softphone;
  std::unique_ptr<Process> handset;
  bool ready = false;

  Road() {
    if (!bus.start(dir.path())) return;
    transcript = (dir.path() / "transcript").string();
    softphone = std::make_unique<Process>(
        std::vector<std::string>{SOFTPHONE_SIMULATOR, "--address", bus.address(), "--transcript", transcript},
        std::map<std::string, std::string>{});
    if (softphone->waitForLine("ready ").empty()) return;
    handset = std::make_unique<Process>(
        std::vector<std::string>{VIRTUAL_HANDSET, "--plug", "1", "--", TARNWICK_AGENT},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                           {"XDG_CONFIG_HOME", (dir.path() / "config").string()}});
    ready = !softphone->waitForLine("attached ").empty();
  }

  // Times of the transcript's lines with this command.
  std::vector<double> times(const std::string& command) const {
    std::vector<double> out;
    std::ifstream in(transcript);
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
};

void BM_InputReportToSearchCalls(benchmark::State& state) {
  Road road;
  if (!road.ready) {
    state.SkipWithError("the agent did not attach to the simulator");
    return;
  }
  const auto never = [](const std::string&) { return false; };
  for (auto _ : state) {
    const std::size_t before = road.times("SEARCH CALLS").size();
    const double sent = now();
    road.handset->send("press");
    std::vector<double> t;
    while ((t = road.times("SEARCH CALLS")).size() == before) road.handset->waitForLine(never, std::chrono::milliseconds(1));
    state.SetIterationTime(t.back() - sent);
  }
}
BENCHMARK(BM_InputReportToSearchCalls)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

void BM_RingingNotifyToRingLamp(benchmark::State& state) {
  Road road;
  if (!road.ready) {
    state.SkipWithError("the agent did not attach to the simulator");
    return;
  }
  for (auto _ : state) {
    road.softphone->send("notify CALL 12 STATUS RINGING");
    const std::string ack = road.softphone->waitForLine("notified at ");
    road.handset->waitForLine("handset 1: lamps Ring=1");
    const double lit = now();
    state.SetIterationTime(lit - std::stod(ack.substr(12)));
    state.PauseTiming();
    road.softphone->send("notify CALL 12 STATUS FINISHED");
    road.handset->waitForLine("handset 1: lamps Ring=0 Off-Hook=0");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RingingNotifyToRingLamp)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
