#include "xpc/XPCWire.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "XPCObjects.h"

namespace tw::xpc::wire {

namespace {

// ---- encoding ----------------------------------------------------------------

class Encoder {
 public:
  explicit Encoder(std::vector<std::uint8_t>& out) : m_out(out) {}

  bool value(xpc_object_t object, std::size_t depth) {
    if (++m_elements > kMaxElements) return fail("more than 65536 values");
    const xpc_type_t type = xpc_get_type(object);
    if (type == XPC_TYPE_NULL) {
      tag(Tag::Null);
    } else if (type == XPC_TYPE_BOOL) {
      tag(Tag::Bool);
      m_out.push_back(xpc_bool_get_value(object) ? 1 : 0);
    } else if (type == XPC_TYPE_INT64) {
      tag(Tag::Int64);
      u64(static_cast<std::uint64_t>(xpc_int64_get_value(object)));
    } else if (type == XPC_TYPE_UINT64) {
      tag(Tag::UInt64);
      u64(xpc_uint64_get_value(object));
    } else if (type == XPC_TYPE_DOUBLE) {
      tag(Tag::Double);
      const double d = xpc_double_get_value(object);
      std::uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      u64(bits);
    } else if (type == XPC_TYPE_STRING) {
      tag(Tag::String);
      if (!text(static_cast<String*>(object)->value)) return false;
    } else if (type == XPC_TYPE_DATA) {
      const auto& bytes = static_cast<Data*>(object)->value;
      tag(Tag::Data);
      if (!length(bytes.size())) return false;
      m_out.insert(m_out.end(), bytes.begin(), bytes.end());
    } else if (type == XPC_TYPE_ARRAY) {
      if (depth > kMaxDepth) return fail("nested deeper than 32");
      const auto& values = static_cast<Array*>(object)->values;
      tag(Tag::Array);
      if (!length(values.size())) return false;
      for (xpc_object_t v : values)
        if (!value(v, depth + 1)) return false;
    } else if (type == XPC_TYPE_DICTIONARY) {
      if (depth > kMaxDepth) return fail("nested deeper than 32");
      const auto& entries = static_cast<Dictionary*>(object)->entries();
      tag(Tag::Dictionary);
      if (!length(entries.size())) return false;
      for (const auto& entry : entries) {
        if (!text(entry.key) || !value(entry.value, depth + 1)) return false;
      }
    } else {
      return fail(std::string("a value of type ") + xpc_type_get_name(type) + " has no wire form");
    }
    if (m_out.size() - m_start > kMaxFrameSize) return fail("larger than 1 MiB");
    return true;
  }

  std::string why;

 private:
  bool fail(std::string reason) {
    why = std::move(reason);
    return false;
  }
  void tag(Tag t) { m_out.push_back(static_cast<std::uint8_t>(t)); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m_out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) m_out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  bool length(std::size_t n) {
    if (n > kMaxFrameSize) return fail("larger than 1 MiB");
    u32(static_cast<std::uint32_t>(n));
    return true;
  }
  bool text(const std::string& s) {
    if (s.find('\0') != std::string::npos) return fail("a string holds a NUL character");
    if (!length(s.size())) return false;
    m_out.insert(m_out.end(), s.begin(), s.end());
    return true;
  }

  std::vector<std::uint8_t>& m_out;
  const std::size_t m_start = m_out.size();
  std::size_t m_elements = 0;
};

// ---- decoding ----------------------------------------------------------------

std::uint32_t readU32(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t readU64(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Whether `bytes` hold a NUL, a word at a time: a word has a zero byte exactly when
// (w - 0x01..01) & ~w & 0x80..80 is not 0. Keys and strings of messages are short, so
// what is left after the whole words is read as two words that overlap.
template <class Word>
bool wordHoldsNul(const std::uint8_t* p) {
  constexpr Word kLow = static_cast<Word>(0x0101010101010101u);
  constexpr Word kHigh = static_cast<Word>(0x8080808080808080u);
  Word w;
  std::memcpy(&w, p, sizeof w);
  return static_cast<Word>((w - kLow) & ~w & kHigh) != 0;
}

[[gnu::always_inline]] inline bool holdsNul(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8)
      if (wordHoldsNul<std::uint64_t>(p + i)) return true;
    return n % 8 != 0 && wordHoldsNul<std::uint64_t>(p + n - 8);
  }
  if (n >= 4) return wordHoldsNul<std::uint32_t>(p) || wordHoldsNul<std::uint32_t>(p + n - 4);
  if (n >= 2) return wordHoldsNul<std::uint16_t>(p) || wordHoldsNul<std::uint16_t>(p + n - 2);
  return n == 1 && p[0] == 0;
}

// Byte order of keys (unsigned bytes, a shorter key before its extensions).
bool before(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Reads one body; every failure leaves a reason in `error`. A checking decoder
// (Build false) makes no object and answers whether the bytes are a valid value; a
// building one (Build true) makes the objects of bytes already checked.
template <bool Build>
class Decoder {
 public:
  // What a value reads to: its object when building, else whether it is valid.
  using Result = std::conditional_t<Build, Ref, bool>;

  explicit Decoder(std::span<const std::uint8_t> bytes) : m_p(bytes.data()), m_end(bytes.data() + bytes.size()) {}

  Result value(std::size_t depth) {
    if (++m_elements > kMaxElements) return fail("more than 65536 values");
    std::uint8_t tagByte;
    if (!byte(tagByte)) return {};
    switch (static_cast<Tag>(tagByte)) {
      case Tag::Null:
        return made([] { return xpc_null_create(); });
      case Tag::Bool: {
        std::uint8_t b;
        if (!byte(b)) return {};
        if (b > 1) return fail("a bool other than 0 or 1");
        return made([b] { return xpc_bool_create(b == 1); });
      }
      case Tag::Int64: {
        std::uint64_t v;
        if (!u64(v)) return {};
        return made([v] { return xpc_int64_create(static_cast<std::int64_t>(v)); });
      }
      case Tag::UInt64: {
        std::uint64_t v;
        if (!u64(v)) return {};
        return made([v] { return xpc_uint64_create(v); });
      }
      case Tag::Double: {
        std::uint64_t bits;
        if (!u64(bits)) return {};
        return made([bits] {
          double d;
          std::memcpy(&d, &bits, sizeof d);
          return xpc_double_create(d);
        });
      }
      case Tag::String: {
        std::string_view s;
        if (!text(s)) return {};
        return made([s] { return new String(std::string(s)); });
      }
      case Tag::Data: {
        std::span<const std::uint8_t> bytes;
        if (!counted(bytes)) return {};
        return made([bytes] { return new Data(std::vector<std::uint8_t>(bytes.begin(), bytes.end())); });
      }
      case Tag::Array: {
        if (depth > kMaxDepth) return fail("nested deeper than 32");
        std::uint32_t count;
        if (!u32(count)) return {};
        if constexpr (Build) {
          auto array = Ref::adopt(new Array());
          auto* a = static_cast<Array*>(array.get());
          a->values.reserve(std::min<std::size_t>(count, remaining()));
          for (std::uint32_t i = 0; i < count; ++i) {
            Ref element = value(depth + 1);
            if (!element) return {};
            a->values.push_back(element.release());
          }
          return array;
        } else {
          for (std::uint32_t i = 0; i < count; ++i)
            if (!value(depth + 1)) return false;
          return true;
        }
      }
      case Tag::Dictionary:
        if constexpr (Build) {
          if (depth > kMaxDepth) return fail("nested deeper than 32");
          auto dictionary = Ref::adopt(new Dictionary());
          if (!entries(depth, static_cast<Dictionary*>(dictionary.get()))) return {};
          return dictionary;
        } else {
          return dictionary(depth);
        }
    }
    if (!m_error) m_unknownTag = tagByte;
    return fail("unknown tag ");
  }

  // A dictionary's count and entries (the bytes after its tag), into `d` when building.
  bool entries(std::size_t depth, Dictionary* d) {
    if (depth > kMaxDepth) {
      fail("nested deeper than 32");
      return false;
    }
    std::uint32_t count;
    if (!u32(count)) return false;
    if constexpr (Build) d->reserve(std::min<std::size_t>(count, remaining()));
    std::string_view previous;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string_view key;
      if (!text(key)) return false;
      // Strictly ascending keys: one encoding per dictionary, and no duplicate key.
      if (i > 0 && !before(previous, key)) {
        fail("keys out of order or repeated");
        return false;
      }
      previous = key;
      Result element = value(depth + 1);
      if (!element) return false;
      if constexpr (Build) d->append(std::string(key), element.release());
    }
    return true;
  }

  bool dictionary(std::size_t depth) { return entries(depth, nullptr); }

  // The body of a frame: a dictionary at depth 1, counted as a value like any other.
  bool body(Dictionary* d = nullptr) {
    ++m_elements;
    return entries(1, d);
  }

  bool atEnd() const { return m_p == m_end; }
  // Why the bytes were refused.
  std::string error() const {
    std::string why = m_error ? m_error : "";
    if (m_unknownTag >= 0) why += std::to_string(m_unknownTag);
    return why;
  }

 private:
  template <class Make>
  Result made(Make make) {
    if constexpr (Build) {
      return Ref::adopt(make());
    } else {
      return true;
    }
  }
  // Keeps the first reason: the one nearest the broken byte.
  Result fail(const char* reason) {
    if (!m_error) m_error = reason;
    return {};
  }
  std::size_t remaining() const { return static_cast<std::size_t>(m_end - m_p); }
  bool need(std::size_t n) {
    if (remaining() >= n) return true;
    fail("truncated value");
    return false;
  }
  bool byte(std::uint8_t& v) {
    if (!need(1)) return false;
    v = *m_p++;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (!need(4)) return false;
    v = readU32(m_p);
    m_p += 4;
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (!need(8)) return false;
    v = readU64(m_p);
    m_p += 8;
    return true;
  }
  bool counted(std::span<const std::uint8_t>& out) {
    std::uint32_t n;
    if (!u32(n) || !need(n)) return false;
    out = std::span<const std::uint8_t>(m_p, n);
    m_p += n;
    return true;
  }
  bool text(std::string_view& out) {
    std::span<const std::uint8_t> bytes;
    if (!counted(bytes)) return false;
    if (holdsNul(bytes)) {
      fail("a string holds a NUL character");
      return false;
    }
    out = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }

  const std::uint8_t* m_p;  // the next byte
  const std::uint8_t* m_end;
  std::size_t m_elements = 0;
  const char* m_error = nullptr;
  int m_unknownTag = -1;  // the tag of an "unknown tag" refusal
};

// The quick check of the usual message: a dictionary of scalars, strings and data,
// nothing nested. True only for a body that the full check (Decoder<false>) accepts
// too; false for anything else, valid or not, which the full check then decides (and
// names the reason of a refusal). One pass, no recursion.
bool isValidFlatBody(std::span<const std::uint8_t> body) {
  const std::uint8_t* p = body.data();
  const std::uint8_t* const end = p + body.size();
  auto left = [&] { return static_cast<std::size_t>(end - p); };
  if (left() < 4) return false;
  const std::uint32_t count = readU32(p);
  p += 4;
  // The body and one value per entry: within the bound of values.
  if (count >= kMaxElements) return false;
  std::string_view previous;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (left() < 4) return false;
    const std::uint32_t keyLength = readU32(p);
    p += 4;
    if (left() < keyLength) return false;
    const std::string_view key(reinterpret_cast<const char*>(p), keyLength);
    if (holdsNul(std::span<const std::uint8_t>(p, keyLength))) return false;
    if (i > 0 && !before(previous, key)) return false;
    previous = key;
    p += keyLength;
    if (left() < 1) return false;
    switch (static_cast<Tag>(*p++)) {
      case Tag::Null:
        break;
      case Tag::Bool:
        if (left() < 1 || *p > 1) return false;
        ++p;
        break;
      case Tag::Int64:
      case Tag::UInt64:
      case Tag::Double:
        if (left() < 8) return false;
        p += 8;
        break;
      case Tag::String:
      case Tag::Data: {
        const bool isString = p[-1] == static_cast<std::uint8_t>(Tag::String);
        if (left() < 4) return false;
        const std::uint32_t length = readU32(p);
        p += 4;
        if (left() < length) return false;
        if (isString && holdsNul(std::span<const std::uint8_t>(p, length))) return false;
        p += length;
        break;
      }
      default:  // containers, and what is not a value
        return false;
    }
  }
  return p == end;
}

// The shape of the last flat body that passed the check on this thread: a client sends
// the same kind of message over and over, whose keys, tags and lengths stay while the
// values change. A body of the same size that has the same bytes wherever the check
// read a length, key, tag or bool, and no NUL where it read a string's contents, takes
// the very same path through the check, so it passes as well: comparing it costs a few
// vector operations per 16 bytes instead of a walk through its entries. Bodies of 16 to
// 256 bytes (what is shorter is quick to walk anyway; what is longer is rare).
constexpr std::size_t kShapeMin = 16;
constexpr std::size_t kShapeMax = 256;

using Vector = std::uint8_t __attribute__((vector_size(16)));

struct FlatShape {
  Vector bytes[kShapeMax / 16];
  Vector fixed[kShapeMax / 16];  // 0xFF where a byte must equal `bytes`
  Vector text[kShapeMax / 16];   // 0xFF where a byte must not be 0
  std::size_t size = 0;          // of the body; 0: no shape yet
};

thread_local FlatShape t_shape;

// Whether `body` has the shape kept in `shape`. The last 16 bytes are compared as one
// vector that overlaps the one before it: the masks are by position, so that is exact.
bool hasShape(const FlatShape& shape, std::span<const std::uint8_t> body) {
  const std::size_t size = body.size();
  if (shape.size == 0 || size != shape.size) return false;
  const auto* kept = reinterpret_cast<const std::uint8_t*>(shape.bytes);
  const auto* fixed = reinterpret_cast<const std::uint8_t*>(shape.fixed);
  const auto* text = reinterpret_cast<const std::uint8_t*>(shape.text);
  Vector bad{};
  auto compare = [&](std::size_t at) {
    Vector v, k, f, t;
    std::memcpy(&v, body.data() + at, 16);
    std::memcpy(&k, kept + at, 16);
    std::memcpy(&f, fixed + at, 16);
    std::memcpy(&t, text + at, 16);
    bad |= ((v ^ k) & f) | (reinterpret_cast<Vector>(v == 0) & t);
  };
  std::size_t at = 0;
  for (; at + 16 <= size; at += 16) compare(at);
  if (at != size) compare(size - 16);
  std::uint64_t halves[2];
  std::memcpy(halves, &bad, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

// Keeps the shape of `body`, a flat body that passed the check (so every read below is
// within it).
void keepShape(FlatShape& shape, std::span<const std::uint8_t> body) {
  shape.size = 0;
  if (body.size() < kShapeMin || body.size() > kShapeMax) return;
  auto* kept = reinterpret_cast<std::uint8_t*>(shape.bytes);
  auto* fixed = reinterpret_cast<std::uint8_t*>(shape.fixed);
  auto* text = reinterpret_cast<std::uint8_t*>(shape.text);
  std::memcpy(kept, body.data(), body.size());
  std::memset(fixed, 0, kShapeMax);
  std::memset(text, 0, kShapeMax);
  auto keepFixed = [&](std::size_t at, std::size_t n) { std::memset(fixed + at, 0xFF, n); };
  const std::uint8_t* const p0 = body.data();
  std::size_t at = 0;
  const std::uint32_t count = readU32(p0);
  keepFixed(at, 4);
  at += 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t keyLength = readU32(p0 + at);
    keepFixed(at, 4 + keyLength + 1);  // the key's length, the key, the value's tag
    at += 4 + keyLength;
    const auto tag = static_cast<Tag>(p0[at++]);
    switch (tag) {
      case Tag::Bool:
        keepFixed(at++, 1);
        break;
      case Tag::Int64:
      case Tag::UInt64:
      case Tag::Double:
        at += 8;
        break;
      case Tag::String:
      case Tag::Data: {
        const std::size_t length = readU32(p0 + at);
        keepFixed(at, 4);
        at += 4;
        if (tag == Tag::String) std::memset(text + at, 0xFF, length);
        at += length;
        break;
      }
      default:  // Null
        break;
    }
  }
  shape.size = body.size();
}

// The flat check, through the kept shape when the body has it.
bool isValidFlatBodyOnThisThread(std::span<const std::uint8_t> body) {
  FlatShape& shape = t_shape;
  if (hasShape(shape, body)) return true;
  if (!isValidFlatBody(body)) return false;
  keepShape(shape, body);
  return true;
}

}  // namespace

bool encodeFrame(FrameKind kind, std::uint64_t id, xpc_object_t body, std::vector<std::uint8_t>& out,
                 std::string* why) {
  const std::size_t start = out.size();
  auto refuse = [&](std::string reason) {
    out.resize(start);
    if (why) *why = std::move(reason);
    return false;
  };
  if (xpc_get_type(body) != XPC_TYPE_DICTIONARY) return refuse("the body is not a dictionary");
  out.resize(start + kHeaderSize);
  out[start + kLengthSize] = static_cast<std::uint8_t>(kind);
  for (std::size_t i = 0; i < 8; ++i) out[start + kLengthSize + 1 + i] = static_cast<std::uint8_t>(id >> (8 * i));
  Encoder encoder(out);
  if (!encoder.value(body, 1)) return refuse(encoder.why);
  const std::size_t size = out.size() - start;
  if (size > kMaxFrameSize) return refuse("larger than 1 MiB");
  const auto length = static_cast<std::uint32_t>(size - kLengthSize);
  for (std::size_t i = 0; i < 4; ++i) out[start + i] = static_cast<std::uint8_t>(length >> (8 * i));
  return true;
}

Decoded decodeFrame(std::span<const std::uint8_t> bytes) {
  Decoded d;
  decodeFrameInto(bytes, false, d);
  return d;
}

void decodeFrameInto(std::span<const std::uint8_t> bytes, bool borrowBody, Decoded& d) {
  d.status = Status::NeedMore;
  d.size = 0;
  d.kind = FrameKind::Message;
  d.id = 0;
  d.body = nullptr;
  auto refuse = [&d](std::string why) {
    d.status = Status::Malformed;
    d.size = 0;
    d.error = std::move(why);
  };
  if (bytes.size() < kLengthSize) return;
  const std::size_t length = readU32(bytes.data());
  if (length > kMaxFrameSize - kLengthSize) return refuse("frame larger than 1 MiB");
  if (length < kHeaderSize - kLengthSize + 1) return refuse("frame too short");
  // The kind is checked as soon as it is there, so that garbage is refused early.
  if (bytes.size() > kLengthSize) {
    const std::uint8_t kind = bytes[kLengthSize];
    if (kind < 1 || kind > 3) return refuse("unknown frame kind " + std::to_string(kind));
  }
  if (bytes.size() < kLengthSize + length) return;

  const std::size_t size = kLengthSize + length;
  const auto kind = static_cast<FrameKind>(bytes[kLengthSize]);
  const std::uint64_t id = readU64(bytes.data() + kLengthSize + 1);
  if (kind == FrameKind::Message && id != 0) return refuse("a message with an id");
  if (kind != FrameKind::Message && id == 0) return refuse("a request or reply without an id");

  const auto bodyBytes = bytes.subspan(kHeaderSize, size - kHeaderSize);
  if (bodyBytes[0] != static_cast<std::uint8_t>(Tag::Dictionary)) return refuse("the body is not a dictionary");
  // Checked in full now, so that a broken frame ends the connection when it arrives;
  // its objects are built from the bytes when first looked at.
  if (!isValidFlatBodyOnThisThread(bodyBytes.subspan(1))) {
    Decoder<false> decoder(bodyBytes.subspan(1));
    if (!decoder.body()) return refuse(decoder.error());
    if (!decoder.atEnd()) return refuse("bytes after the body");
  }
  d.status = Status::Complete;
  d.size = size;
  d.kind = kind;
  d.id = id;
  d.body = Dictionary::fromWire(bodyBytes.subspan(1), borrowBody);
}

void buildEntries(std::span<const std::uint8_t> body, Dictionary& dictionary) {
  Decoder<true> decoder(body);
  // The bytes were checked when the frame was decoded: this cannot fail.
  if (!decoder.body(&dictionary) || !decoder.atEnd()) {
    std::fprintf(stderr, "XPC: a checked message no longer decodes: %s\n", decoder.error().c_str());
    std::abort();
  }
}

}  // namespace tw::xpc::wire
