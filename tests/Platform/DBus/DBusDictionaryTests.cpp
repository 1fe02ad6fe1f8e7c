// The a{sv} converter, on messages that never leave the process (a bus object
// that is started on one end of a socket pair, enough to build and seal
// messages), and the quoting of match rule values.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "DBus/DBus.h"
#include "DBus/DBusDictionary.h"

namespace {

using tw::dbus::Message;

// ---- CoreFoundation values, briefly ----
using Value = CFRef<CFTypeRef>;

Value str(const char* text) { return Value::adopt(tw::cf::createString(text)); }
Value num(long long n) { return Value::adopt(CFNumberCreate(nullptr, kCFNumberLongLongType, &n)); }
Value dbl(double d) { return Value::adopt(CFNumberCreate(nullptr, kCFNumberDoubleType, &d)); }
Value boolean(bool b) { return Value::retain(b ? kCFBooleanTrue : kCFBooleanFalse); }
Value arr(std::vector<Value> items) {
  std::vector<CFTypeRef> raw;
  for (const auto& i : items) raw.push_back(i.get());
  return Value::adopt(CFArrayCreate(nullptr, raw.data(), static_cast<CFIndex>(raw.size()), &kCFTypeArrayCallBacks));
}
Value dict(std::vector<std::pair<Value, Value>> entries) {
  CFMutableDictionaryRef d =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  for (const auto& [k, v] : entries) CFDictionarySetValue(d, k.get(), v.get());
  return Value::adopt(d);
}
CFDictionaryRef asDict(const Value& v) { return static_cast<CFDictionaryRef>(v.get()); }

// A bus on which messages can be built and read back without a peer.
class Messages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds), 0);
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_new(&raw), 0);
    m_bus.reset(raw);
    ASSERT_GE(sd_bus_set_fd(raw, m_fds[0], m_fds[0]), 0);
    ASSERT_GE(sd_bus_start(raw), 0);
  }
  void TearDown() override {
    m_bus.reset();
    close(m_fds[1]);
  }
  Message signal() {
    sd_bus_message* raw = nullptr;
    EXPECT_GE(sd_bus_message_new_signal(m_bus.get(), &raw, "/t", "org.tarnwick.Test", "T"), 0);
    return Message(raw);
  }
  // Seals the message and rewinds it for reading, as a receiver would see it.
  static void seal(const Message& m) {
    ASSERT_GE(sd_bus_message_seal(m.get(), 1, 0), 0);
    ASSERT_GE(sd_bus_message_rewind(m.get(), 1), 0);
  }

 private:
  struct CloseUnref {
    // No flush: this bus never finishes authenticating, and a flush would wait for it.
    void operator()(sd_bus* bus) const noexcept { sd_bus_close_unref(bus); }
  };
  std::unique_ptr<sd_bus, CloseUnref> m_bus;
  int m_fds[2] = {-1, -1};
};

TEST_F(Messages, DictionariesGoOutAndComeBackEqual) {
  const struct {
    const char* name;
    Value info;
  } cases[] = {
      {"empty", dict({})},
      {"the switch notification", dict({{str("VideoDeviceName"), str("USB Camera")}})},
      {"numbers and booleans",
       dict({{str("int"), num(-7)}, {str("big"), num(1LL << 40)}, {str("half"), dbl(0.5)},
             {str("yes"), boolean(true)}, {str("no"), boolean(false)}})},
      {"nested", dict({{str("list"), arr({str("a"), num(1), arr({}), dict({{str("k"), str("v")}})})},
                       {str("inner"), dict({{str("deeper"), dict({{str("x"), boolean(true)}})}})}})},
      {"text that needs no escaping anywhere", dict({{str("quote'and\\\"ü"), str("line\nbreak")}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = signal();
    std::string error;
    ASSERT_TRUE(tw::dbus::appendDictionary(m.get(), asDict(c.info), &error)) << error;
    seal(m);
    ASSERT_EQ(std::string(sd_bus_message_get_signature(m.get(), 1)), "a{sv}");
    tw::dbus::DictionaryResult back = tw::dbus::readDictionary(m.get());
    ASSERT_TRUE(back.dictionary) << back.error;
    EXPECT_TRUE(CFEqual(back.dictionary.get(), c.info.get())) << CFDescription(back.dictionary.get());
  }
}

TEST_F(Messages, NoDictionaryGoesOutAsAnEmptyOne) {
  Message m = signal();
  ASSERT_TRUE(tw::dbus::appendDictionary(m.get(), nullptr));
  seal(m);
  tw::dbus::DictionaryResult back = tw::dbus::readDictionary(m.get());
  ASSERT_TRUE(back.dictionary) << back.error;
  EXPECT_EQ(CFDictionaryGetCount(back.dictionary.get()), 0);
}

// Values that other applications send, in every D-Bus type that has a meaning here.
TEST_F(Messages, ReadsEveryValueTypeThatOtherApplicationsSend) {
  const struct {
    const char* name;
    std::function<int(sd_bus_message*)> append;  // appends the variant's type and value
    Value expected;
  } cases[] = {
      {"byte", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "y", 200); }, num(200)},
      {"int16", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "n", -3); }, num(-3)},
      {"uint16", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "q", 65535); }, num(65535)},
      {"int32", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "i", -42); }, num(-42)},
      {"uint32", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "u", 4000000000u); }, num(4000000000LL)},
      {"int64", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "x", INT64_MIN); }, num(INT64_MIN)},
      {"uint64 beyond int64",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "t", UINT64_MAX); },
       dbl(static_cast<double>(UINT64_MAX))},
      {"double", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "d", 2.25); }, dbl(2.25)},
      {"boolean", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "b", 1); }, boolean(true)},
      {"object path", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "o", "/a/b"); }, str("/a/b")},
      {"signature", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "g", "a{sv}"); }, str("a{sv}")},
      {"array of text",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "as", 2, "x", "y"); },
       arr({str("x"), str("y")})},
      {"array of int32", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "ai", 2, 1, 2); },
       arr({num(1), num(2)})},
      {"dictionary of text",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "a{ss}", 1, "k", "v"); },
       dict({{str("k"), str("v")}})},
      {"dictionary with number keys",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "a{is}", 1, 7, "seven"); },
       dict({{num(7), str("seven")}})},
      {"struct", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "(si)", "a", 1); },
       arr({str("a"), num(1)})},
      {"variant in a variant", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "v", "s", "in"); },
       str("in")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = signal();
    ASSERT_GE(sd_bus_message_open_container(m.get(), 'a', "{sv}"), 0);
    ASSERT_GE(sd_bus_message_open_container(m.get(), 'e', "sv"), 0);
    ASSERT_GE(sd_bus_message_append(m.get(), "s", "key"), 0);
    ASSERT_GE(c.append(m.get()), 0);
    ASSERT_GE(sd_bus_message_close_container(m.get()), 0);
    ASSERT_GE(sd_bus_message_close_container(m.get()), 0);
    seal(m);
    tw::dbus::DictionaryResult back = tw::dbus::readDictionary(m.get());
    ASSERT_TRUE(back.dictionary) << back.error;
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(back.dictionary.get(), CFSTR("key")), c.expected.get()))
        << CFDescription(back.dictionary.get());
  }
}

// Opens `levels` nested a{sv} below the outer one, one entry each.
void appendNested(sd_bus_message* m, int levels) {
  sd_bus_message_open_container(m, 'a', "{sv}");
  for (int i = 0; i < levels; ++i) {
    sd_bus_message_open_container(m, 'e', "sv");
    sd_bus_message_append(m, "s", "k");
    sd_bus_message_open_container(m, 'v', "a{sv}");
    sd_bus_message_open_container(m, 'a', "{sv}");
  }
  for (int i = 0; i < levels; ++i) {
    sd_bus_message_close_container(m);
    sd_bus_message_close_container(m);
    sd_bus_message_close_container(m);
  }
  sd_bus_message_close_container(m);
}

TEST_F(Messages, ReadsNestingUpToTheBoundAndRefusesDeeper) {
  const struct {
    int levels;
    bool read;
  } cases[] = {{3, true}, {tw::dbus::kMaxNestingDepth - 1, true}, {tw::dbus::kMaxNestingDepth, false},
               {tw::dbus::kMaxNestingDepth + 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    Message m = signal();
    appendNested(m.get(), c.levels);
    seal(m);
    tw::dbus::DictionaryResult back = tw::dbus::readDictionary(m.get());
    EXPECT_EQ(back.dictionary.get() != nullptr, c.read) << back.error;
    if (!c.read) {
      EXPECT_NE(back.error.find("nested deeper"), std::string::npos) << back.error;
    }
  }
}

// What the writer sends, the reader takes: nested arrays of text up to the bound the
// header gives (the outer dictionary is level 1, each array one more), and neither side
// takes one more.
TEST_F(Messages, WriterAndReaderAgreeOnHowDeepArraysNest) {
  for (int levels = 1; levels <= tw::dbus::kMaxNestingDepth; ++levels) {
    SCOPED_TRACE(levels);
    Value value = arr({str("innermost")});
    for (int i = 1; i < levels; ++i) value = arr({value});
    const Value info = dict({{str("VideoDeviceName"), value}});
    const bool withinBound = levels + 1 <= tw::dbus::kMaxNestingDepth;
    Message m = signal();
    std::string error;
    EXPECT_EQ(tw::dbus::appendDictionary(m.get(), asDict(info), &error), withinBound) << error;
    if (!withinBound) continue;
    seal(m);
    tw::dbus::DictionaryResult back = tw::dbus::readDictionary(m.get());
    ASSERT_TRUE(back.dictionary) << back.error;
    EXPECT_TRUE(CFEqual(back.dictionary.get(), info.get()));
  }
}

// A variant around a variant adds a level: a message of nothing but nested variants is
// refused once it passes the bound, rather than read to any depth a sender likes.
TEST_F(Messages, RefusesVariantsNestedInVariantsPastTheBound) {
  for (const int variants : {tw::dbus::kMaxNestingDepth - 2, tw::dbus::kMaxNestingDepth + 10}) {
    SCOPED_TRACE(variants);
    Message m = signal();
    ASSERT_GE(sd_bus_message_open_container(m.get(), 'a', "{sv}"), 0);
    ASSERT_GE(sd_bus_message_open_container(m.get(), 'e', "sv"), 0);
    ASSERT_GE(sd_bus_message_append(m.get(), "s", "k"), 0);
    for (int i = 0; i < variants; ++i) ASSERT_GE(sd_bus_message_open_container(m.get(), 'v', i + 1 < variants ? "v" : "s"), 0);
    ASSERT_GE(sd_bus_message_append(m.get(), "s", "x"), 0);
    for (int i = 0; i < variants + 2; ++i) ASSERT_GE(sd_bus_message_close_container(m.get()), 0);
    seal(m);
    tw::dbus::DictionaryResult back = tw::dbus::readDictionary(m.get());
    if (variants + 1 <= tw::dbus::kMaxNestingDepth) {
      ASSERT_TRUE(back.dictionary) << back.error;
      EXPECT_TRUE(CFEqual(CFDictionaryGetValue(back.dictionary.get(), CFSTR("k")), str("x").get()));
    } else {
      EXPECT_EQ(back.dictionary.get(), nullptr);
      EXPECT_NE(back.error.find("nested deeper"), std::string::npos) << back.error;
    }
  }
}

TEST_F(Messages, RefusesWhatItCannotRead) {
  const struct {
    const char* name;
    std::function<int(sd_bus_message*)> append;
    const char* error;
  } cases[] = {
      {"not a dictionary", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "USB Camera"); },
       "not a{sv}"},
      {"a dictionary of text", [](sd_bus_message* m) { return sd_bus_message_append(m, "a{ss}", 0); },
       "not a{sv}"},
      {"a file descriptor",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 1, "fd", "h", STDIN_FILENO); },
       "file descriptor"},
      {"text that is not UTF-8 cannot even be built", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.append) {
      Message m = signal();
      EXPECT_LT(sd_bus_message_append(m.get(), "s", "\xff"), 0);
      continue;
    }
    Message m = signal();
    const int r = c.append(m.get());
    if (r < 0) {
      // This bus cannot carry file descriptors at all: also a refusal, one step earlier.
      EXPECT_STREQ(c.name, "a file descriptor");
      continue;
    }
    seal(m);
    tw::dbus::DictionaryResult back = tw::dbus::readDictionary(m.get());
    EXPECT_EQ(back.dictionary.get(), nullptr);
    EXPECT_NE(back.error.find(c.error), std::string::npos) << back.error;
  }
}

TEST_F(Messages, RefusesToSendWhatDBusCannotCarry) {
  Value deep = dict({{str("x"), num(1)}});
  for (int i = 0; i < tw::dbus::kMaxNestingDepth; ++i) deep = dict({{str("k"), deep}});
  const struct {
    const char* name;
    Value info;
    const char* error;
  } cases[] = {
      {"a number key", dict({{num(1), str("one")}}), "key that is not text"},
      {"a run loop as a value", dict({{str("loop"), Value::retain(CFRunLoopGetMain())}}), "a value of type"},
      {"too deep", deep, "nested deeper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = signal();
    std::string error;
    EXPECT_FALSE(tw::dbus::appendDictionary(m.get(), asDict(c.info), &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(MatchRules, QuoteValuesSoThatNoneEndsTheRuleEarly) {
  const struct {
    const char* value;
    const char* quoted;
  } cases[] = {
      {"TWKSwitchVideoDeviceNotification", "'TWKSwitchVideoDeviceNotification'"},
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"a',arg1='b", "'a'\\'',arg1='\\''b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::dbus::quoteMatchValue(c.value), c.quoted) << c.value;
}

}  // namespace
