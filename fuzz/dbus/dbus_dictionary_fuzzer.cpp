// Fuzzes the converter between D-Bus a{sv} and dictionaries, without a bus daemon: the
// input bytes steer the building of one message (on an sd-bus over a socket pair) whose
// first argument is an a{sv} of values of every type, nested to any depth; the converter
// reads it. What it reads it must be able to write, and what it writes must read back equal.
// The same bytes also make a dictionary directly (text, numbers, booleans, arrays and
// dictionaries nested to any depth): if the writer takes it, the reader must take what
// it wrote, and read it back equal.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "DBus/DBusDictionary.h"

namespace {

// The input, read a byte at a time; zeros once it runs out.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
  std::uint64_t number() {
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | byte();
    return n;
  }
  std::string text() {
    std::string s;
    for (std::uint8_t n = byte() % 12; n > 0; --n) {
      s += static_cast<char>(0x20 + byte() % 95);  // printable ASCII: sd-bus takes only UTF-8 text
    }
    return s;
  }
  bool done() const { return m_at >= m_size; }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
};

constexpr int kMaxBuildDepth = 40;  // past the converter's bound, within sd-bus's

// Appends one basic value of the kind given (an index into the signatures below); false
// when sd-bus refuses it (such a message is simply not built).
bool appendValue(sd_bus_message* m, Input& in, int kind);

bool appendVariant(sd_bus_message* m, Input& in, int depth) {
  // The variant's signature follows from what is put in; sd-bus wants it up front, so
  // the choice is made here and the contents appended to match.
  const std::uint8_t kind = depth >= kMaxBuildDepth ? 0 : in.byte() % 12;
  static const char* const signatures[] = {"s", "b", "y", "n", "q", "i", "u", "x", "t", "d", "av", "a{sv}"};
  const char* signature = signatures[kind];
  if (kind == 10 && in.byte() % 4 == 0) signature = "v";
  if (sd_bus_message_open_container(m, 'v', signature) < 0) return false;
  bool ok = true;
  if (std::strcmp(signature, "v") == 0) {
    ok = appendVariant(m, in, depth + 1);
  } else if (kind < 10) {
    ok = appendValue(m, in, kind);
  } else if (kind == 10) {
    ok = sd_bus_message_open_container(m, 'a', "v") >= 0;
    for (std::uint8_t n = in.byte() % 4; ok && n > 0; --n) ok = appendVariant(m, in, depth + 1);
    ok = ok && sd_bus_message_close_container(m) >= 0;
  } else {
    ok = sd_bus_message_open_container(m, 'a', "{sv}") >= 0;
    for (std::uint8_t n = in.byte() % 4; ok && n > 0; --n) {
      ok = sd_bus_message_open_container(m, 'e', "sv") >= 0 &&
           sd_bus_message_append_basic(m, 's', in.text().c_str()) >= 0 && appendVariant(m, in, depth + 1) &&
           sd_bus_message_close_container(m) >= 0;
    }
    ok = ok && sd_bus_message_close_container(m) >= 0;
  }
  return ok && sd_bus_message_close_container(m) >= 0;
}

bool appendValue(sd_bus_message* m, Input& in, int kind) {
  const std::uint64_t n = in.number();
  switch (kind) {
    case 0: return sd_bus_message_append_basic(m, 's', in.text().c_str()) >= 0;
    case 1: {
      const int b = static_cast<int>(n & 1);
      return sd_bus_message_append_basic(m, 'b', &b) >= 0;
    }
    case 2: {
      const auto y = static_cast<std::uint8_t>(n);
      return sd_bus_message_append_basic(m, 'y', &y) >= 0;
    }
    case 3: {
      const auto v = static_cast<std::int16_t>(n);
      return sd_bus_message_append_basic(m, 'n', &v) >= 0;
    }
    case 4: {
      const auto v = static_cast<std::uint16_t>(n);
      return sd_bus_message_append_basic(m, 'q', &v) >= 0;
    }
    case 5: {
      const auto v = static_cast<std::int32_t>(n);
      return sd_bus_message_append_basic(m, 'i', &v) >= 0;
    }
    case 6: {
      const auto v = static_cast<std::uint32_t>(n);
      return sd_bus_message_append_basic(m, 'u', &v) >= 0;
    }
    case 7: {
      const auto v = static_cast<std::int64_t>(n);
      return sd_bus_message_append_basic(m, 'x', &v) >= 0;
    }
    case 8: return sd_bus_message_append_basic(m, 't', &n) >= 0;
    default: {
      double d;
      std::memcpy(&d, &n, sizeof d);
      if (d != d) d = 0.5;  // NaN never equals itself, so it could not be compared back
      return sd_bus_message_append_basic(m, 'd', &d) >= 0;
    }
  }
}

CFRef<CFTypeRef> makeDictionary(Input& in, int depth);

// A bus on which messages are built and read, never sent: it needs no peer that answers.
sd_bus* bus() {
  static sd_bus* const made = [] {
    int fds[2];
    sd_bus* b = nullptr;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 || sd_bus_new(&b) < 0 ||
        sd_bus_set_fd(b, fds[0], fds[0]) < 0 || sd_bus_start(b) < 0)
      __builtin_trap();
    return b;
  }();
  return made;
}

sd_bus_message* newMessage() {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_signal(bus(), &m, "/t", "org.tarnwick.Fuzz", "F") < 0) __builtin_trap();
  return m;
}

bool sealForReading(sd_bus_message* m) {
  return sd_bus_message_seal(m, 1, 0) >= 0 && sd_bus_message_rewind(m, 1) >= 0;
}

// A value made directly from the input, of any depth up to kMaxBuildDepth.
CFRef<CFTypeRef> makeValue(Input& in, int depth) {
  const std::uint8_t kind = depth >= kMaxBuildDepth ? 0 : in.byte() % 6;
  switch (kind) {
    case 0: return CFRef<CFTypeRef>::adopt(tw::cf::createString(in.text()));
    case 1: {
      const auto n = static_cast<std::int64_t>(in.number());
      return CFRef<CFTypeRef>::adopt(CFNumberCreate(nullptr, kCFNumberSInt64Type, &n));
    }
    case 2: {
      const std::uint64_t bits = in.number();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (d != d) d = 0.25;
      return CFRef<CFTypeRef>::adopt(CFNumberCreate(nullptr, kCFNumberFloat64Type, &d));
    }
    case 3: return CFRef<CFTypeRef>::retain(in.byte() & 1 ? kCFBooleanTrue : kCFBooleanFalse);
    case 4: {
      CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
      for (std::uint8_t n = in.byte() % 4; n > 0; --n) CFArrayAppendValue(array, makeValue(in, depth + 1).get());
      return CFRef<CFTypeRef>::adopt(array);
    }
    default: return makeDictionary(in, depth + 1);
  }
}

CFRef<CFTypeRef> makeDictionary(Input& in, int depth) {
  CFMutableDictionaryRef dict =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  for (std::uint8_t n = in.byte() % 4; n > 0; --n) {
    const auto key = CFRef<CFTypeRef>::adopt(tw::cf::createString(in.text()));
    CFDictionarySetValue(dict, key.get(), makeValue(in, depth).get());
  }
  return CFRef<CFTypeRef>::adopt(dict);
}

// Writes a dictionary made from the input; if the writer takes it, it must read back equal.
void writeThenRead(Input& in) {
  const CFRef<CFTypeRef> made = makeDictionary(in, 1);
  sd_bus_message* m = newMessage();
  std::string error;
  if (tw::dbus::appendDictionary(m, static_cast<CFDictionaryRef>(made.get()), &error)) {
    if (!sealForReading(m)) __builtin_trap();
    const tw::dbus::DictionaryResult back = tw::dbus::readDictionary(m);
    if (!back.dictionary) __builtin_trap();  // written, yet not readable
    if (!CFEqual(back.dictionary.get(), made.get())) __builtin_trap();
  }
  sd_bus_message_unref(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    Input direct(data, size);
    writeThenRead(direct);
  }
  Input in(data, size);
  sd_bus_message* m = newMessage();
  bool built = sd_bus_message_open_container(m, 'a', "{sv}") >= 0;
  for (std::uint8_t n = in.byte() % 6; built && n > 0 && !in.done(); --n) {
    built = sd_bus_message_open_container(m, 'e', "sv") >= 0 &&
            sd_bus_message_append_basic(m, 's', in.text().c_str()) >= 0 && appendVariant(m, in, 2) &&
            sd_bus_message_close_container(m) >= 0;
  }
  built = built && sd_bus_message_close_container(m) >= 0 && sealForReading(m);
  if (!built) {
    sd_bus_message_unref(m);
    return 0;
  }
  const tw::dbus::DictionaryResult first = tw::dbus::readDictionary(m);
  sd_bus_message_unref(m);
  if (!first.dictionary) return 0;

  sd_bus_message* out = newMessage();
  std::string error;
  if (!tw::dbus::appendDictionary(out, first.dictionary.get(), &error)) __builtin_trap();  // read, yet not writable
  if (!sealForReading(out)) __builtin_trap();
  const tw::dbus::DictionaryResult second = tw::dbus::readDictionary(out);
  sd_bus_message_unref(out);
  if (!second.dictionary) __builtin_trap();  // written, yet not readable
  if (!CFEqual(first.dictionary.get(), second.dictionary.get())) __builtin_trap();
  return 0;
}
