// hid-lamp-writer: the bare host end of a virtual handset's node, for the floor
// of the lamp path in SoftphoneRoadBenchmarks. Run as the virtual handset's
// program (so that it opens the node inside the handset's testbed):
//
//   hid-lamp-writer DESCRIPTOR.hex NODE FIFO
//
// Each byte read from FIFO ('1' or '0') writes one output report with the Ring
// lamp on or off to NODE and then prints "wrote Ring=<0|1> at <CLOCK_MONOTONIC
// seconds>", the time taken just before the write. Each input report read from
// NODE that holds the programmable button prints "read button=<0|1> at
// <CLOCK_MONOTONIC seconds>", the time taken when the read returned (reports
// that come joined in one read share it); other input reports are dropped.
//
// One thread: poll(2) on FIFO and NODE.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "IOKit/hid/ReportCodec.h"
#include "IOKit/hid/ReportDescriptor.h"
#include "VirtualHandset.h"

namespace {

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

int fail(const std::string& what) {
  std::fprintf(stderr, "hid-lamp-writer: %s\n", what.c_str());
  return 1;
}

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: hid-lamp-writer DESCRIPTOR.hex NODE FIFO");
  const auto bytes = tw::tools::bytesFromHexFile(argv[1]);
  if (!bytes) return fail("the descriptor is not hex text");
  const tw::hid::ParseResult parsed = tw::hid::parseReportDescriptor(*bytes);
  if (!parsed.ok()) return fail("the descriptor does not parse");
  const tw::hid::ReportCodec codec(parsed.descriptor);
  const tw::hid::Element* ring = nullptr;
  for (const tw::hid::Element& e : codec.elements())
    if (e.type == tw::hid::ElementType::Output && !e.isArray && e.usagePage == 0x08 && e.usage == 0x18) ring = &e;
  const tw::hid::Element* button = nullptr;
  for (const tw::hid::Element& e : codec.elements())
    if (e.reportType == tw::hid::ReportType::Input && e.type != tw::hid::ElementType::Collection && !e.isArray &&
        e.usagePage == 0x0B && e.usage == 0x07)
      button = &e;
  if (!ring || !button) return fail("the descriptor has no Ring lamp or no programmable button");
  std::vector<std::uint8_t> reports[2];
  for (int on = 0; on < 2; ++on) {
    tw::hid::ElementValues values(codec);
    values.set(ring->cookie, on);
    reports[on].resize(codec.writeLength(tw::hid::ReportType::Output, ring->reportId));
    if (!values.encode(tw::hid::ReportType::Output, ring->reportId, reports[on]).ok())
      return fail("cannot encode the Ring report");
  }

  const Fd node(open(argv[2], O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (node.get() < 0) return fail(std::string("cannot open the node: ") + std::strerror(errno));
  // Read and write: the FIFO never reads end-of-file while the bench reopens it.
  const Fd fifo(open(argv[3], O_RDWR | O_CLOEXEC));
  if (fifo.get() < 0) return fail(std::string("cannot open the FIFO: ") + std::strerror(errno));
  if (!parsed.descriptor.usesReportIds) return fail("the descriptor does not number its reports");
  std::vector<tw::hid::ReportValue> values(codec.maxValuesPerReport());
  std::vector<std::uint8_t> input;  // input bytes not yet split into reports
  std::printf("hid-lamp-writer: ready\n");
  std::fflush(stdout);
  for (;;) {
    pollfd fds[2] = {{fifo.get(), POLLIN, 0}, {node.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[1].revents & (POLLHUP | POLLERR)) return 0;  // the handset is gone
    if (fds[1].revents & POLLIN) {
      std::uint8_t chunk[4096];
      const ssize_t n = read(node.get(), chunk, sizeof chunk);
      const double at = monotonicSeconds();
      if (n > 0) input.insert(input.end(), chunk, chunk + n);
      // Reports split by their length, as a reader of a node that numbers its reports does.
      std::size_t from = 0;
      while (from < input.size()) {
        const std::size_t length = codec.writeLength(tw::hid::ReportType::Input, input[from]);
        if (length == 0) {
          ++from;
          continue;
        }
        if (input.size() - from < length) break;
        const tw::hid::DecodeResult d =
            codec.decode(tw::hid::ReportType::Input, {input.data() + from, length}, values);
        for (std::size_t i = 0; d.ok() && i < d.count; ++i)
          if (values[i].element == button->cookie)
            std::printf("read button=%d at %.9f\n", values[i].value != 0 ? 1 : 0, at);
        std::fflush(stdout);
        from += length;
      }
      input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(from));
    }
    if (fds[0].revents & POLLIN) {
      char commands[64];
      const ssize_t n = read(fifo.get(), commands, sizeof commands);
      if (n <= 0) return 0;
      for (ssize_t i = 0; i < n; ++i) {
        if (commands[i] != '0' && commands[i] != '1') continue;
        const int on = commands[i] - '0';
        const double at = monotonicSeconds();
        const auto& report = reports[on];
        if (write(node.get(), report.data(), report.size()) != static_cast<ssize_t>(report.size()))
          return fail(std::string("cannot write the output report: ") + std::strerror(errno));
        std::printf("wrote Ring=%d at %.9f\n", on, at);
        std::fflush(stdout);
      }
    }
  }
}
