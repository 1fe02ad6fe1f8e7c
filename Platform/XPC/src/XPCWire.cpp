#include "xpc/XPCWire.h"

#include <cstring>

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
      const auto& entries = static_cast<Dictionary*>(object)->entries;
      tag(Tag::Dictionary);
      if (!length(entries.size())) return false;
      for (const auto& [key, v] : entries) {
        if (!text(key) || !value(v, depth + 1)) return false;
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
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t readU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Reads one body; every failure leaves a reason in `error` and answers null.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

  Ref value(std::size_t depth) {
    if (++m_elements > kMaxElements) return fail("more than 65536 values");
    std::uint8_t tagByte;
    if (!byte(tagByte)) return {};
    switch (static_cast<Tag>(tagByte)) {
      case Tag::Null:
        return Ref::adopt(xpc_null_create());
      case Tag::Bool: {
        std::uint8_t b;
        if (!byte(b)) return {};
        if (b > 1) return fail("a bool other than 0 or 1");
        return Ref::adopt(xpc_bool_create(b == 1));
      }
      case Tag::Int64: {
        std::uint64_t v;
        if (!u64(v)) return {};
        return Ref::adopt(xpc_int64_create(static_cast<std::int64_t>(v)));
      }
      case Tag::UInt64: {
        std::uint64_t v;
        if (!u64(v)) return {};
        return Ref::adopt(xpc_uint64_create(v));
      }
      case Tag::Double: {
        std::uint64_t bits;
        if (!u64(bits)) return {};
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return Ref::adopt(xpc_double_create(d));
      }
      case Tag::String: {
        std::string s;
        if (!text(s)) return {};
        return Ref::adopt(new String(std::move(s)));
      }
      case Tag::Data: {
        std::span<const std::uint8_t> bytes;
        if (!counted(bytes)) return {};
        return Ref::adopt(new Data(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
      }
      case Tag::Array: {
        if (depth > kMaxDepth) return fail("nested deeper than 32");
        std::uint32_t count;
        if (!u32(count)) return {};
        auto array = Ref::adopt(new Array());
        auto* a = static_cast<Array*>(array.get());
        for (std::uint32_t i = 0; i < count; ++i) {
          Ref element = value(depth + 1);
          if (!element) return {};
          a->values.push_back(element.release());
        }
        return array;
      }
      case Tag::Dictionary:
        return dictionary(depth);
    }
    return fail("unknown tag " + std::to_string(tagByte));
  }

  Ref dictionary(std::size_t depth) {
    if (depth > kMaxDepth) return fail("nested deeper than 32");
    std::uint32_t count;
    if (!u32(count)) return {};
    auto dictionary = Ref::adopt(new Dictionary());
    auto* d = static_cast<Dictionary*>(dictionary.get());
    const std::string* previous = nullptr;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string key;
      if (!text(key)) return {};
      // Strictly ascending keys: one encoding per dictionary, and no duplicate key.
      if (previous && !(*previous < key)) return fail("keys out of order or repeated");
      Ref element = value(depth + 1);
      if (!element) return {};
      auto it = d->entries.emplace_hint(d->entries.end(), std::move(key), element.release());
      previous = &it->first;
    }
    return dictionary;
  }

  // The body of a frame: a dictionary at depth 1, counted as a value like any other.
  Ref body() {
    ++m_elements;
    return dictionary(1);
  }

  bool atEnd() const { return m_offset == m_bytes.size(); }
  std::string error;

 private:
  Ref fail(std::string reason) {
    if (error.empty()) error = std::move(reason);
    return {};
  }
  bool need(std::size_t n) {
    if (m_bytes.size() - m_offset >= n) return true;
    fail("truncated value");
    return false;
  }
  bool byte(std::uint8_t& v) {
    if (!need(1)) return false;
    v = m_bytes[m_offset++];
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (!need(4)) return false;
    v = readU32(m_bytes.data() + m_offset);
    m_offset += 4;
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (!need(8)) return false;
    v = readU64(m_bytes.data() + m_offset);
    m_offset += 8;
    return true;
  }
  bool counted(std::span<const std::uint8_t>& out) {
    std::uint32_t n;
    if (!u32(n) || !need(n)) return false;
    out = m_bytes.subspan(m_offset, n);
    m_offset += n;
    return true;
  }
  bool text(std::string& out) {
    std::span<const std::uint8_t> bytes;
    if (!counted(bytes)) return false;
    if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) {
      fail("a string holds a NUL character");
      return false;
    }
    out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }

  std::span<const std::uint8_t> m_bytes;
  std::size_t m_offset = 0;
  std::size_t m_elements = 0;
};

Decoded malformed(std::string why) {
  Decoded d;
  d.status = Status::Malformed;
  d.error = std::move(why);
  return d;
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
  if (bytes.size() < kLengthSize) return {};
  const std::size_t length = readU32(bytes.data());
  if (length > kMaxFrameSize - kLengthSize) return malformed("frame larger than 1 MiB");
  if (length < kHeaderSize - kLengthSize + 1) return malformed("frame too short");
  // The kind is checked as soon as it is there, so that garbage is refused early.
  if (bytes.size() > kLengthSize) {
    const std::uint8_t kind = bytes[kLengthSize];
    if (kind < 1 || kind > 3) return malformed("unknown frame kind " + std::to_string(kind));
  }
  if (bytes.size() < kLengthSize + length) return {};

  Decoded d;
  d.size = kLengthSize + length;
  d.kind = static_cast<FrameKind>(bytes[kLengthSize]);
  d.id = readU64(bytes.data() + kLengthSize + 1);
  if (d.kind == FrameKind::Message && d.id != 0) return malformed("a message with an id");
  if (d.kind != FrameKind::Message && d.id == 0) return malformed("a request or reply without an id");

  const auto bodyBytes = bytes.subspan(kHeaderSize, d.size - kHeaderSize);
  if (bodyBytes[0] != static_cast<std::uint8_t>(Tag::Dictionary)) return malformed("the body is not a dictionary");
  Decoder decoder(bodyBytes.subspan(1));
  Ref body = decoder.body();
  if (!body) return malformed(decoder.error);
  if (!decoder.atEnd()) return malformed("bytes after the body");
  d.status = Status::Complete;
  d.body = body.release();
  return d;
}

}  // namespace tw::xpc::wire
