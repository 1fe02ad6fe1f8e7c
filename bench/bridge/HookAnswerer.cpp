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
// One thread: poll(2) on NODE and the bus.
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "IOKit/hid/ReportCodec.h"
#include "IOKit/hid/ReportDescriptor.h"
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

std::string invoke(sd_bus* bus, const std::string& command) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string out;
  if (sd_bus_call_method(bus, "com.Skype.API", "/com/Skype", "com.Skype.API", "Invoke", &error, &reply, "s",
                         command.c_str()) >= 0) {
    const char* text = nullptr;
    if (sd_bus_message_read(reply, "s", &text) >= 0 && text) out = text;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return out;
}

int onNotify(sd_bus_message* m, void*, sd_bus_error*) {
  const char* line = nullptr;
  if (sd_bus_message_read(m, "s", &line) >= 0 && line) std::printf("notified %s\n", line);
  std::fflush(stdout);
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "s", "", onNotify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: hook-answerer DESCRIPTOR.hex NODE");
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  const auto bytes = tw::tools::bytesFromHex(text.str());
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
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return fail("cannot connect to the session bus");
  sd_bus_slot* slot = nullptr;
  if (sd_bus_add_object_vtable(bus, &slot, "/com/Skype/Client", "com.Skype.API.Client", kVTable, nullptr) < 0)
    return fail("cannot serve /com/Skype/Client");
  if (invoke(bus, "NAME hook-answerer") != "OK" || invoke(bus, "PROTOCOL 8").rfind("PROTOCOL", 0) != 0)
    return fail("the softphone did not let it attach");
  std::printf("hook-answerer: ready\n");
  std::fflush(stdout);

  std::vector<tw::hid::ReportValue> values(codec.maxValuesPerReport());
  std::vector<std::uint8_t> input;  // input bytes not yet split into reports
  for (;;) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    pollfd fds[2] = {{node, POLLIN, 0}, {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) return 0;  // the handset is gone
    if (!(fds[0].revents & POLLIN)) continue;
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
    if (!lifted) continue;
    const std::string calls = invoke(bus, "SEARCH CALLS");
    std::istringstream words(calls.rfind("CALLS ", 0) == 0 ? calls.substr(6) : "");
    std::string id;
    words >> id;
    while (!id.empty() && id.back() == ',') id.pop_back();
    if (id.empty()) {
      std::printf("no call to answer (%s)\n", calls.c_str());
      std::fflush(stdout);
      continue;
    }
    sleep(1);
    const double sendAt = monotonicSeconds();
    const std::string reply = invoke(bus, "ALTER CALL " + id + "  ANSWER");
    std::printf("answered %s read %.9f send %.9f reply %s\n", id.c_str(), readAt, sendAt, reply.c_str());
    std::fflush(stdout);
  }
}
