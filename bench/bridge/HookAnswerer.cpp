// hook-answerer: the floor of the hook-lift benchmark, a bare client of the softphone
// API on a virtual handset's node, with none of the agent's logic. Run as the
// virtual handset's program (so that it opens the node inside the handset's
// testbed), on the session bus of $DBUS_SESSION_BUS_ADDRESS:
//
//   hook-answerer DESCRIPTOR.hex NODE
//
// It attaches (NAME, PROTOCOL 8) and prints "notified <line>" for each Notify. Each
// input report that lifts the hook (Telephony Hook Switch to 1) is answered with the
// same bus traffic and the same wait as the agent's: "SEARCH CALLS", the first id of
// the reply, sleep(1), "ALTER CALL <id>  ANSWER" (each a blocking Invoke); then it
// prints "answered <id> read <t> send <t> reply <text>", with the CLOCK_MONOTONIC
// times when the read returned and just before the answer went out.
//
// One thread on a run loop: NODE and the bus are its sources.
#include <fcntl.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "CoreFoundation/CFRunLoop.h"
#include "DBus/DBus.h"
#include "IOKit/hid/ReportCodec.h"
#include "IOKit/hid/ReportDescriptor.h"
#include "Skype/SkypeDBusNames.h"
#include "VirtualHandset.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "hook-answerer: %s\n", what.c_str());
  return 1;
}

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string invoke(tw::dbus::Connection& bus, const std::string& command) {
  tw::dbus::Message call = bus.newMethodCall(tw::skype::kSoftphoneBusName, tw::skype::kSoftphonePath,
                                             tw::skype::kSoftphoneInterface, tw::skype::kInvokeMethod);
  call.append(command);
  tw::dbus::Message reply = bus.call(call, std::chrono::seconds(10));
  if (!reply) return {};
  return reply.readString().value_or("");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: hook-answerer DESCRIPTOR.hex NODE");
  const auto bytes = tw::tools::bytesFromHexFile(argv[1]);
  if (!bytes) return fail("the descriptor is not hex text");
  const tw::hid::ParseResult parsed = tw::hid::parseReportDescriptor(*bytes);
  if (!parsed.ok() || !parsed.descriptor.usesReportIds) return fail("the descriptor does not parse or number its reports");
  const tw::hid::ReportCodec codec(parsed.descriptor);
  const tw::hid::Element* hook = nullptr;
  for (const tw::hid::Element& e : codec.elements())
    if (e.reportType == tw::hid::ReportType::Input && e.type != tw::hid::ElementType::Collection && !e.isArray &&
        e.usagePage == 0x0B && e.usage == 0x20)
      hook = &e;
  if (!hook) return fail("the descriptor has no hook switch");

  const int node = open(argv[2], O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (node < 0) return fail(std::string("cannot open the node: ") + std::strerror(errno));
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  std::string error;
  const std::shared_ptr<tw::dbus::Connection> bus = tw::dbus::Connection::openSession(loop, &error);
  if (!bus) return fail(error);
  tw::dbus::Connection& connection = *bus;
  const tw::dbus::Slot client = connection.exportObject(
      tw::skype::kClientPath, tw::skype::kClientInterface,
      {{tw::skype::kNotifyMethod, "s", "", [&connection](tw::dbus::Message& call) {
          if (const auto line = call.readString()) std::printf("notified %s\n", line->c_str());
          std::fflush(stdout);
          connection.send(call.newReturn());
        }}});
  if (!client) return fail("cannot serve the client object");
  if (invoke(connection, "NAME hook-answerer") != "OK" || invoke(connection, "PROTOCOL 8").rfind("PROTOCOL", 0) != 0)
    return fail("the softphone did not let it attach");
  std::printf("hook-answerer: ready\n");
  std::fflush(stdout);

  std::vector<tw::hid::ReportValue> values(codec.maxValuesPerReport());
  std::vector<std::uint8_t> input;  // input bytes not yet split into reports
  int status = 0;
  const tw::cf::FdWatch watch = tw::cf::watchFd(loop, node, EPOLLIN, [&](std::uint32_t revents) {
    if (revents & (EPOLLHUP | EPOLLERR)) {  // the handset is gone
      CFRunLoopStop(loop);
      return;
    }
    std::uint8_t chunk[4096];
    const ssize_t n = read(node, chunk, sizeof chunk);
    const double readAt = monotonicSeconds();
    if (n > 0) input.insert(input.end(), chunk, chunk + n);
    bool lifted = false;
    // Reports split by their length, as a reader of a node that numbers its reports does.
    std::size_t from = 0;
    while (from < input.size()) {
      const std::size_t length = codec.writeLength(tw::hid::ReportType::Input, input[from]);
      if (length == 0) {
        ++from;
        continue;
      }
      if (input.size() - from < length) break;
      const tw::hid::DecodeResult d = codec.decode(tw::hid::ReportType::Input, {input.data() + from, length}, values);
      for (std::size_t i = 0; d.ok() && i < d.count; ++i)
        if (values[i].element == hook->cookie && values[i].value != 0) lifted = true;
      from += length;
    }
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(from));
    if (!lifted) return;
    const std::string calls = invoke(connection, "SEARCH CALLS");
    std::istringstream words(calls.rfind("CALLS ", 0) == 0 ? calls.substr(6) : "");
    std::string id;
    words >> id;
    while (!id.empty() && id.back() == ',') id.pop_back();
    if (id.empty()) {
      std::printf("no call to answer (%s)\n", calls.c_str());
      std::fflush(stdout);
      return;
    }
    sleep(1);
    const double sendAt = monotonicSeconds();
    const std::string reply = invoke(connection, "ALTER CALL " + id + "  ANSWER");
    std::printf("answered %s read %.9f send %.9f reply %s\n", id.c_str(), readAt, sendAt, reply.c_str());
    std::fflush(stdout);
  });
  if (!watch) return fail("cannot watch the node");
  connection.addClosedHandler([&] {
    status = fail("the session bus went away");
    CFRunLoopStop(loop);
  });
  CFRunLoopRun();
  close(node);
  return status;
}
