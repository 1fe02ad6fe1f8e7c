// a{sv} <-> CFDictionary. Reading walks the message with peek/enter/exit and
// converts each complete value; writing derives each value's signature from its
// CoreFoundation type. Both stop at the nesting bound.
#include "DBus/DBusDictionary.h"

#include "DBusInternal.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tw::dbus {
namespace {

// Carried in a std::optional through the Reader: an engaged optional means the read has failed.
// Callers test it rather than the returned reference.
struct Failure {
  std::string text;
};

// CFNumberCreate returns an owned reference, so it is adopted, not retained; retaining it would
// leak one number per value.
CFRef<CFTypeRef> makeInteger(std::int64_t value) {
  return CFRef<CFTypeRef>::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
}

CFRef<CFTypeRef> makeDouble(double value) {
  return CFRef<CFTypeRef>::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &value));
}

bool isContainer(char type) {
  return type == SD_BUS_TYPE_ARRAY || type == SD_BUS_TYPE_VARIANT || type == SD_BUS_TYPE_STRUCT ||
         type == SD_BUS_TYPE_DICT_ENTRY;
}

// Recursive descent over the message's own read position: value() picks basic() or container(),
// and container() comes back through value() or dictionaryBody(). After a failure the open
// containers are not exited, so the position is left somewhere inside and the message cannot be
// read on from there.
class Reader {
 public:
  Reader(sd_bus_message* message, int maxDepth) : m_message(message), m_maxDepth(maxDepth) {}

  // The next value of the current container; `depth` is the container depth of
  // the value if it is a container itself.
  CFRef<CFTypeRef> value(int depth, std::optional<Failure>& failure) {
    char type = 0;
    const char* contents = nullptr;
    // Peeking does not consume anything. It returns 0 at the end of a container, which is an error
    // here because callers ask only where a value must follow.
    int r = sd_bus_message_peek_type(m_message, &type, &contents);
    if (r <= 0) return fail(failure, r == 0 ? "the message ends early" : "cannot read the message: " + errnoText(r));
    if (isContainer(type)) {
      // A variant adds no level of its own (the writer wraps every value in one), so
      // only the container it holds is held to the bound; see container().
      if (type != SD_BUS_TYPE_VARIANT && depth > m_maxDepth)
        return fail(failure, "nested deeper than " + std::to_string(m_maxDepth));
      return container(type, contents, depth, failure);
    }
    return basic(type, failure);
  }

  // The caller enters the array before this and exits it afterwards. `depth` is the level of this
  // dictionary, so its values sit at depth + 1: with a bound of 1 and a dictionary at 1, an array
  // among the values is at 2 and fails.
  CFRef<CFTypeRef> dictionaryBody(const char* entryContents, int depth, std::optional<Failure>& failure) {
    // The array is entered; each element is a dict entry of key and value.
    CFMutableDictionaryRef dict =
        CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                  &kCFTypeDictionaryValueCallBacks);
    // Owned from here on, so each early return below releases the half-filled dictionary.
    CFRef<CFTypeRef> result = CFRef<CFTypeRef>::adopt(dict);
    if (!dict) return fail(failure, "cannot create a dictionary");
    for (;;) {
      // Returns 0 once the array has no further entry, which is the normal way out of the loop.
      int r = sd_bus_message_enter_container(m_message, SD_BUS_TYPE_DICT_ENTRY, entryContents);
      if (r < 0) return fail(failure, "cannot read a dictionary entry: " + errnoText(r));
      if (r == 0) break;
      // The key must be read before the value, in wire order. It need not be text: a nested a{us}
      // gives number keys.
      CFRef<CFTypeRef> key = value(depth + 1, failure);
      if (failure) return {};
      CFRef<CFTypeRef> item = value(depth + 1, failure);
      if (failure) return {};
      if ((r = sd_bus_message_exit_container(m_message)) < 0) return fail(failure, "bad dictionary entry");
      // The dictionary retains both objects. If a key comes twice in the message, the later value
      // replaces the earlier one.
      CFDictionarySetValue(dict, key.get(), item.get());
    }
    return result;
  }

 private:
  // Keeps only the first failure, the one nearest the cause, and returns an empty reference so
  // that callers can return the call directly.
  static CFRef<CFTypeRef> fail(std::optional<Failure>& failure, std::string text) {
    if (!failure) failure = Failure{std::move(text)};
    return {};
  }

  // Enters the container, converts its content and exits again. `contents` is the signature inside
  // it: for a{sv} it is "{sv}".
  CFRef<CFTypeRef> container(char type, const char* contents, int depth, std::optional<Failure>& failure) {
    int r = sd_bus_message_enter_container(m_message, type, contents);
    if (r <= 0) return fail(failure, "cannot enter a container: " + errnoText(r));
    CFRef<CFTypeRef> result;
    if (type == SD_BUS_TYPE_VARIANT) {
      // A variant is transparent: its content counts at the variant's own depth, except a
      // variant directly inside a variant, which counts one more (the writer never sends
      // one), so that nested variants alone cannot go deeper than the bound.
      const bool variantInVariant = contents[0] == SD_BUS_TYPE_VARIANT;
      // value() lets a variant pass without a depth check, so the bound is tested here. With a
      // bound of 2, a variant at depth 2 that holds another variant would reach 3 and is refused.
      if (variantInVariant && depth + 1 > m_maxDepth)
        result = fail(failure, "nested deeper than " + std::to_string(m_maxDepth));
      else
        result = value(variantInVariant ? depth + 1 : depth, failure);
    } else if (type == SD_BUS_TYPE_ARRAY && contents[0] == SD_BUS_TYPE_DICT_ENTRY_BEGIN) {
      // Strips the braces: "{sv}" has length 4, so two characters from index 1 give "sv";
      // "{sa{sv}}" gives "sa{sv}".
      const std::string entry(contents + 1, std::strlen(contents) - 2);
      // enter_container for a dict entry takes the inner signature ("sv").
      result = dictionaryBody(entry.c_str(), depth, failure);
    } else {
      // Structs take this path too, their fields becoming the elements in order: a struct (si)
      // reads as an array of a string and a number.
      CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
      result = CFRef<CFTypeRef>::adopt(array);
      if (!array) return fail(failure, "cannot create an array");
      for (;;) {
        // With 0 as the second argument this asks about the end of the current container, not of
        // the whole message. The test must precede value(), which treats the end as a failure.
        if ((r = sd_bus_message_at_end(m_message, 0)) != 0) {
          if (r < 0) return fail(failure, "cannot read an array: " + errnoText(r));
          break;
        }
        CFRef<CFTypeRef> item = value(depth + 1, failure);
        if (failure) return {};
        CFArrayAppendValue(array, item.get());
      }
    }
    // Must come before the exit: after a failure the content is only partly read and the container
    // cannot be left properly.
    if (failure) return {};
    if ((r = sd_bus_message_exit_container(m_message)) < 0) return fail(failure, "bad container");
    return result;
  }

  CFRef<CFTypeRef> basic(char type, std::optional<Failure>& failure) {
    // sd_bus_message_read_basic writes as many bytes as the type needs, so each member has the
    // exact C type for its code. A boolean is written as an int, and text as a pointer into the
    // message's own memory.
    union {
      std::uint8_t y;
      int b;
      std::int16_t n;
      std::uint16_t q;
      std::int32_t i;
      std::uint32_t u;
      std::int64_t x;
      std::uint64_t t;
      double d;
      const char* s;
    } v{};
    if (type == SD_BUS_TYPE_UNIX_FD) return fail(failure, "a file descriptor is no dictionary value");
    const int r = sd_bus_message_read_basic(m_message, type, &v);
    if (r <= 0) return fail(failure, "cannot read a value: " + errnoText(r));
    switch (type) {
      case SD_BUS_TYPE_STRING:
      case SD_BUS_TYPE_OBJECT_PATH:
      case SD_BUS_TYPE_SIGNATURE: {
        // Object paths and signatures become ordinary strings too, so their D-Bus type is lost:
        // written back, they go out as "s".
        CFRef<CFTypeRef> text = CFRef<CFTypeRef>::adopt(tw::cf::createString(v.s));
        if (!text) return fail(failure, "text that is not UTF-8");
        return text;
      }
      // The two boolean constants are shared objects not created here, so a reference is added to
      // balance the release by CFRef.
      case SD_BUS_TYPE_BOOLEAN: return CFRef<CFTypeRef>::retain(v.b ? kCFBooleanTrue : kCFBooleanFalse);
      case SD_BUS_TYPE_BYTE: return makeInteger(v.y);
      case SD_BUS_TYPE_INT16: return makeInteger(v.n);
      case SD_BUS_TYPE_UINT16: return makeInteger(v.q);
      case SD_BUS_TYPE_INT32: return makeInteger(v.i);
      case SD_BUS_TYPE_UINT32: return makeInteger(v.u);
      case SD_BUS_TYPE_INT64: return makeInteger(v.x);
      case SD_BUS_TYPE_UINT64:
        // CFNumber gets a signed 64-bit value here, so anything above 9223372036854775807 goes to
        // a double and may lose low digits: 18446744073709551615 becomes 18446744073709551616.
        // Such a value is written back as "d", not "x".
        if (v.t > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return makeDouble(static_cast<double>(v.t));
        return makeInteger(static_cast<std::int64_t>(v.t));
      case SD_BUS_TYPE_DOUBLE: return makeDouble(v.d);
      default: return fail(failure, std::string("an unknown value type '") + type + "'");
    }
  }

  sd_bus_message* m_message;
  int m_maxDepth;
};

// ---- writing ----

class Writer {
 public:
  // The message pointer is borrowed without a reference, so the caller's Message must outlive the
  // Writer.
  Writer(sd_bus_message* message, int maxDepth) : m_message(message), m_maxDepth(maxDepth) {}

  // A null dictionary is written as an empty a{sv}. On failure the containers already opened stay
  // open, so the caller has to give up the whole message.
  bool dictionary(CFDictionaryRef dict, int depth) {
    if (depth > m_maxDepth) return fail("nested deeper than " + std::to_string(m_maxDepth));
    if (!open(SD_BUS_TYPE_ARRAY, "{sv}")) return false;
    const CFIndex count = dict ? CFDictionaryGetCount(dict) : 0;
    // Keys and values share an index. The pointers are not retained and hold only while `dict`
    // does; the order of the entries is CoreFoundation's, not that of insertion.
    std::vector<CFTypeRef> keys(static_cast<std::size_t>(count)), values(static_cast<std::size_t>(count));
    if (count > 0) CFDictionaryGetKeysAndValues(dict, keys.data(), values.data());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (CFGetTypeID(keys[k]) != CFStringGetTypeID()) return fail("a dictionary key that is not text");
      if (!open(SD_BUS_TYPE_DICT_ENTRY, "sv")) return false;
      const std::string& key = tw::cf::stringValue(static_cast<CFStringRef>(keys[k]));
      // For text sd_bus_message_append_basic takes the characters themselves; for numbers and
      // booleans it takes the address of the value.
      if (!check(sd_bus_message_append_basic(m_message, SD_BUS_TYPE_STRING, key.c_str()), "key")) return false;
      if (!variant(values[k], depth + 1)) return false;
      if (!close()) return false;
    }
    return close();
  }

  std::string error;

 private:
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  bool check(int r, const char* what) { return r >= 0 || fail(std::string("cannot append ") + what + ": " + errnoText(r)); }
  bool open(char type, const char* contents) {
    return check(sd_bus_message_open_container(m_message, type, contents), "a container");
  }
  bool close() { return check(sd_bus_message_close_container(m_message), "a container"); }

  // Every integer is sent as "x", whatever its original width, so a byte read from a message
  // returns as an int64. Other types, such as CFData, give null. These cases must match those of
  // plain(), which has to append exactly what the signature announces.
  static const char* signatureOf(CFTypeRef value) {
    const CFTypeID type = CFGetTypeID(value);
    if (type == CFStringGetTypeID()) return "s";
    if (type == CFBooleanGetTypeID()) return "b";
    if (type == CFNumberGetTypeID()) return CFNumberIsFloatType(static_cast<CFNumberRef>(value)) ? "d" : "x";
    if (type == CFArrayGetTypeID()) return "av";
    if (type == CFDictionaryGetTypeID()) return "a{sv}";
    return nullptr;
  }

  bool variant(CFTypeRef value, int depth) {
    const char* signature = signatureOf(value);
    if (!signature) return fail(std::string("a value of type ") + CFRuntimeTypeName(CFGetTypeID(value)));
    if (!open(SD_BUS_TYPE_VARIANT, signature)) return false;
    if (!plain(value, depth)) return false;
    return close();
  }

  // Called only after signatureOf() has accepted the value, so whatever is left at the end must be
  // a dictionary.
  bool plain(CFTypeRef value, int depth) {
    const CFTypeID type = CFGetTypeID(value);
    if (type == CFStringGetTypeID()) {
      return check(sd_bus_message_append_basic(m_message, SD_BUS_TYPE_STRING,
                                               tw::cf::stringValue(static_cast<CFStringRef>(value)).c_str()),
                   "text");
    }
    if (type == CFBooleanGetTypeID()) {
      // sd-bus reads a boolean through an int pointer; the address of a one-byte bool would be
      // read past its end.
      const int b = CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? 1 : 0;
      return check(sd_bus_message_append_basic(m_message, SD_BUS_TYPE_BOOLEAN, &b), "a boolean");
    }
    if (type == CFNumberGetTypeID()) {
      const auto number = static_cast<CFNumberRef>(value);
      if (CFNumberIsFloatType(number)) {
        double d = 0;
        CFNumberGetValue(number, kCFNumberFloat64Type, &d);
        return check(sd_bus_message_append_basic(m_message, SD_BUS_TYPE_DOUBLE, &d), "a number");
      }
      std::int64_t x = 0;
      CFNumberGetValue(number, kCFNumberSInt64Type, &x);
      return check(sd_bus_message_append_basic(m_message, SD_BUS_TYPE_INT64, &x), "a number");
    }
    if (type == CFArrayGetTypeID()) {
      // Arrays are checked here, dictionaries in dictionary(). With a bound of 2, a top dictionary
      // (1) holding an array (2) is accepted, but an array within that array (3) is not.
      if (depth > m_maxDepth) return fail("nested deeper than " + std::to_string(m_maxDepth));
      const auto array = static_cast<CFArrayRef>(value);
      // Each element is wrapped in its own variant, so one array can mix types.
      if (!open(SD_BUS_TYPE_ARRAY, "v")) return false;
      for (CFIndex i = 0; i < CFArrayGetCount(array); ++i)
        if (!variant(CFArrayGetValueAtIndex(array, i), depth + 1)) return false;
      return close();
    }
    return dictionary(static_cast<CFDictionaryRef>(value), depth);
  }

  sd_bus_message* m_message;
  int m_maxDepth;
};

}  // namespace

// A wrong next argument is reported only in the result and leaves the read position where it was.
// A failure during the walk also marks the message, since the position is then lost inside it.
DictionaryResult readDictionary(Message& from, int maxDepth) {
  DictionaryResult result;
  sd_bus_message* message = MessageAccess::get(from);
  if (!message) {
    result.error = "no message";
    return result;
  }
  char type = 0;
  const char* contents = nullptr;
  const int r = sd_bus_message_peek_type(message, &type, &contents);
  // The type is tested before the contents because a basic type has null contents, which strcmp
  // must not get.
  if (r <= 0 || type != SD_BUS_TYPE_ARRAY || std::strcmp(contents, "{sv}") != 0) {
    result.error = "the next argument is not a{sv}";
    return result;
  }
  if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) {
    result.error = "cannot enter a{sv}";
    return result;
  }
  Reader reader(message, maxDepth);
  std::optional<Failure> failure;
  CFRef<CFTypeRef> dict = reader.dictionaryBody("sv", 1, failure);
  // Leaves the array after a good read, so that the next read starts at the following argument.
  if (!failure && sd_bus_message_exit_container(message) < 0) failure = Failure{"bad a{sv}"};
  if (failure) {
    result.error = failure->text;
    MessageAccess::setError(from, "cannot read a{sv}: " + failure->text);
    return result;
  }
  // `dict` drops its own reference on return; this one keeps the dictionary alive for the caller.
  result.dictionary = CFRef<CFDictionaryRef>::retain(static_cast<CFDictionaryRef>(dict.get()));
  return result;
}

// An earlier error on the message stops the append before anything is written. `error` may be
// null; the message keeps the text either way once writing has begun.
bool appendDictionary(Message& to, CFDictionaryRef dictionary, std::string* error, int maxDepth) {
  if (!to.ok()) {
    if (error) *error = to ? to.error() : "no message";
    return false;
  }
  Writer writer(MessageAccess::get(to), maxDepth);
  const bool ok = writer.dictionary(dictionary, 1);
  if (!ok) {
    if (error) *error = writer.error;
    // Half a dictionary is in it: the message is not sent.
    MessageAccess::setError(to, "cannot append a{sv}: " + writer.error);
  }
  return ok;
}

}  // namespace tw::dbus
