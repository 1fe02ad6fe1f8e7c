// The concrete classes behind xpc_object_t. Internal to the layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xpc/XPCWire.h"
#include "xpc/xpc.h"

// The root of every object: a type and an atomic reference count. Objects start with
// one reference; constants are immortal and ignore retain and release.
struct xpc_object_s {
  xpc_object_s(const xpc_object_s&) = delete;
  xpc_object_s& operator=(const xpc_object_s&) = delete;
  virtual ~xpc_object_s() = default;

  const xpc_type_t type;
  std::atomic<std::int32_t> refs{1};
  bool immortal = false;

 protected:
  explicit xpc_object_s(xpc_type_t objectType) : type(objectType) {}
};

namespace tw::xpc {

// An owning holder of one reference.
class Ref {
 public:
  Ref() = default;
  static Ref adopt(xpc_object_t object) noexcept { return Ref(object); }
  static Ref retain(xpc_object_t object) noexcept { return Ref(xpc_retain(object)); }
  Ref(const Ref& other) noexcept : m_object(xpc_retain(other.m_object)) {}
  Ref(Ref&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(m_object, other.m_object);
    return *this;
  }
  ~Ref() { xpc_release(m_object); }
  xpc_object_t get() const noexcept { return m_object; }
  explicit operator bool() const noexcept { return m_object != nullptr; }
  [[nodiscard]] xpc_object_t release() noexcept { return std::exchange(m_object, nullptr); }

 private:
  explicit Ref(xpc_object_t object) noexcept : m_object(object) {}
  xpc_object_t m_object = nullptr;
};

struct Null final : xpc_object_s {
  Null() : xpc_object_s(XPC_TYPE_NULL) { immortal = true; }
};

struct Bool final : xpc_object_s {
  explicit Bool(bool v) : xpc_object_s(XPC_TYPE_BOOL), value(v) { immortal = true; }
  const bool value;
};

struct Int64 final : xpc_object_s {
  explicit Int64(std::int64_t v) : xpc_object_s(XPC_TYPE_INT64), value(v) {}
  const std::int64_t value;
};

struct UInt64 final : xpc_object_s {
  explicit UInt64(std::uint64_t v) : xpc_object_s(XPC_TYPE_UINT64), value(v) {}
  const std::uint64_t value;
};

struct Double final : xpc_object_s {
  explicit Double(double v) : xpc_object_s(XPC_TYPE_DOUBLE), value(v) {}
  const double value;
};

struct String final : xpc_object_s {
  explicit String(std::string v) : xpc_object_s(XPC_TYPE_STRING), value(std::move(v)) {}
  const std::string value;
};

struct Data final : xpc_object_s {
  explicit Data(std::vector<std::uint8_t> v) : xpc_object_s(XPC_TYPE_DATA), value(std::move(v)) {}
  const std::vector<std::uint8_t> value;
};

struct Array final : xpc_object_s {
  Array() : xpc_object_s(XPC_TYPE_ARRAY) {}
  ~Array() override;
  std::vector<xpc_object_t> values;  // each retained
};

// A dictionary, or with type XPC_TYPE_ERROR an error. Keys in byte order.
//
// The entries are a vector sorted by key: a message holds a handful of keys, for which
// a binary search over one block beats a tree of nodes. A dictionary decoded from the
// wire builds its entries from the frame's body bytes, already checked, on first use: a
// service that never looks into a message never pays for its objects. The bytes are
// its own copy in the same allocation, or (a message a connection delivers) borrowed
// from the connection's read until its handler returns; one that outlives its handler
// is built then. Building is guarded, so that two threads may read one received
// message at once.
struct Dictionary final : xpc_object_s {
  struct Entry {
    std::string key;
    xpc_object_t value;  // retained
  };

  explicit Dictionary(xpc_type_t dictionaryType = XPC_TYPE_DICTIONARY) : xpc_object_s(dictionaryType) {}
  ~Dictionary() override;
  // A dictionary with the entries that `body` encodes: the bytes after a dictionary's
  // tag, which the wire decoder has checked, copied into the new object's own block;
  // or, borrowing, read where they are: then the caller keeps them unchanged until it
  // has called settle(), or let the dictionary go.
  static Dictionary* fromWire(std::span<const std::uint8_t> body, bool borrow = false);
  // Builds the entries now, so that the wire bytes are not read any more: what a
  // borrowing dictionary needs before its bytes change under it.
  void settle() { entries(); }
  // Lets go of a received message that only the caller holds (its one reference). On
  // the thread that keeps blocks, one such message that no one looked into is kept
  // whole, and fromWire hands it out again as the next borrowing message, so that the
  // usual message makes and destroys no object; any other is deleted.
  static void recycle(Dictionary* message);
  // Every dictionary's block starts with a small header that says its size: blocks of
  // received messages (made by fromWire) are larger than the object, and a thread that
  // keeps blocks reuses the small ones for the next messages it decodes.
  static void* operator new(std::size_t size);
  static void operator delete(void* object);
  // From now on the calling thread (the layer's loop thread) keeps up to 64 blocks of
  // the small messages it releases, for the messages it decodes next: most messages
  // then cost no allocation. Other threads allocate and free as usual. Only the first
  // thread that calls it of a process keeps blocks.
  static void keepBlocksOnThisThread();

  void set(std::string_view key, xpc_object_t value);  // retains; null removes
  xpc_object_t get(std::string_view key) const;
  // For a dictionary being made or built from the wire: room for `count` entries, and
  // an entry whose key sorts after every key held (taking over `value`'s reference).
  void reserve(std::size_t count) { m_entries.reserve(count); }
  void append(std::string key, xpc_object_t value) { m_entries.push_back(Entry{std::move(key), value}); }

  std::vector<Entry>& entries() {
    if (m_wireSize != 0) std::call_once(m_built, [this] { build(); });
    return m_entries;
  }
  const std::vector<Entry>& entries() const { return const_cast<Dictionary*>(this)->entries(); }

  // A received message: the connection it came in on and, when its sender waits for a
  // reply, the request's id. The connection is borrowed while its handler runs (the
  // layer holds it then) and retained (ownsRemote) once the message outlives that.
  xpc_connection_t remote = nullptr;
  bool ownsRemote = false;
  std::uint64_t requestId = 0;
  // A reply under construction: the id of the request it answers.
  std::uint64_t replyTo = 0;

 private:
  void build();
  std::vector<Entry>::iterator find(std::string_view key);

  std::vector<Entry> m_entries;
  const std::uint8_t* m_wire = nullptr;  // the body bytes (fixed by fromWire): after the object, or borrowed
  std::size_t m_wireSize = 0;
  std::once_flag m_built;
  bool m_wasBuilt = false;  // whether build() ran (then m_built is spent)
};

namespace wire {
// decodeFrame into `d` (each field set; `error` only for a refusal, so that a reader
// that decodes frame after frame into one Decoded makes no string per frame), with a
// body that borrows the frame's bytes (Dictionary::fromWire) when `borrowBody`: the
// layer's reading connections, which settle a message that outlives its handler before
// they read on.
void decodeFrameInto(std::span<const std::uint8_t> bytes, bool borrowBody, Decoded& d);
// Builds the entries of a dictionary body that decodeFrame has checked (the bytes after
// the tag) into `dictionary`, which has none yet.
void buildEntries(std::span<const std::uint8_t> body, Dictionary& dictionary);
}  // namespace wire

inline Dictionary* asDictionary(xpc_object_t object) {
  if (!object || (object->type != XPC_TYPE_DICTIONARY && object->type != XPC_TYPE_ERROR)) return nullptr;
  return static_cast<Dictionary*>(object);
}
inline Array* asArray(xpc_object_t object) {
  return object && object->type == XPC_TYPE_ARRAY ? static_cast<Array*>(object) : nullptr;
}

}  // namespace tw::xpc
