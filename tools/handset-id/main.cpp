// tarnwick-handset-id: udev's helper that tells a telephony handset. Run by our
// udev rule with IMPORT{program} on hidraw nodes, as root, on the report
// descriptor that any USB device supplies:
//
//   tarnwick-handset-id SYSPATH            the hidraw node's sysfs path (%S%p)
//   tarnwick-handset-id --descriptor FILE  a report descriptor's bytes
//
// Prints `ID_TARNWICK_HANDSET=1` when the descriptor has a Telephony-page Hook
// Switch input, nothing for another device; exit status 0. An unreadable or
// malformed descriptor gives one line on standard error and exit status 1; bad
// arguments exit 2.
//
// Bounded: the descriptor is read into a fixed buffer (no more than the parser's
// longest descriptor, plus one byte to see a longer one), only regular files are
// read (never a FIFO or a device, which could block), and the parser's limits
// bound everything it allocates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "CLibrary/UniqueFd.h"
#include "IOKit/hid/TelephonyHandset.h"

namespace {

constexpr const char* kProgram = "tarnwick-handset-id";
constexpr std::size_t kBufferBytes = tw::hid::Limits::kMaxDescriptorBytes + 1;

enum class Read { Ok, Missing, Failed };

// Reads the whole regular file into `buffer`; its length in `length`.
Read readDescriptor(const std::string& path, std::array<std::uint8_t, kBufferBytes>& buffer, std::size_t& length,
                    std::string& error) {
  clib::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    error = std::strerror(errno);
    return errno == ENOENT || errno == ENOTDIR ? Read::Missing : Read::Failed;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = std::strerror(errno);
    return Read::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return Read::Failed;
  }
  length = 0;
  while (length < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + length, buffer.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return Read::Failed;
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  return Read::Ok;
}

int fail(const std::string& line) {
  std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr, "usage: %s SYSPATH | --descriptor FILE\n", kProgram);
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string path;
  if (argc == 3 && std::strcmp(argv[1], "--descriptor") == 0) {
    path = argv[2];
  } else if (argc == 2 && argv[1][0] != '-') {
    // The hid device above the hidraw node holds the descriptor: through the
    // node's `device` link on a real system, else two folders up
    // (.../0003:VVVV:PPPP.NNNN/hidraw/hidrawN), as a test sysfs lays it out.
    const std::string node = argv[1];
    path = node + "/device/report_descriptor";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) path = node + "/../../report_descriptor";
  } else {
    return usage();
  }
  if (path.empty() || path.size() > 4096) return usage();

  static std::array<std::uint8_t, kBufferBytes> buffer;
  std::size_t length = 0;
  std::string error;
  if (readDescriptor(path, buffer, length, error) != Read::Ok) return fail("cannot read " + path + ": " + error);
  const tw::hid::HandsetCheck check = tw::hid::checkTelephonyHandset(std::span<const std::uint8_t>(buffer.data(), length));
  if (!check.ok())
    return fail(path + ": malformed report descriptor (" + std::string(tw::hid::toString(check.error)) + " at byte " +
                std::to_string(check.errorOffset) + ")");
  if (check.handset) std::fputs("ID_TARNWICK_HANDSET=1\n", stdout);
  return std::fflush(stdout) == 0 ? 0 : fail("cannot write its answer");
}
