// Objects: creation, reference counting, accessors, equality and copies.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "XPCConnection.h"
#include "XPCObjects.h"

namespace {

// Implements the reference-counted values that messages are made of, from creation to comparison,
// copying and release. The C-style functions check an object's type pointer before they cast it,
// so a null or wrongly typed argument gives a neutral result such as 0, false or null. Containers
// hold one reference per value, and getters lend that value without adding one. A received
// dictionary starts as checked wire bytes and turns into sorted entries when they are first asked
// for. One thread may also keep released dictionary blocks, and one untouched message, for the
// next messages that fromWire makes.
const xpc_type_s kConnection{"connection"};
const xpc_type_s kDictionary{"dictionary"};
const xpc_type_s kArray{"array"};
const xpc_type_s kString{"string"};
const xpc_type_s kInt64{"int64"};
const xpc_type_s kUInt64{"uint64"};
const xpc_type_s kBool{"bool"};
const xpc_type_s kDouble{"double"};
const xpc_type_s kData{"data"};
const xpc_type_s kNull{"null"};
const xpc_type_s kError{"error"};

}  // namespace

// A type is identified by the address of its descriptor, not by its name, so there must be exactly
// one descriptor per type. These pointers are plain addresses, set before any constructor runs,
// which lets the constants below use them during start-up.
const xpc_type_t XPC_TYPE_CONNECTION = &kConnection;
const xpc_type_t XPC_TYPE_DICTIONARY = &kDictionary;
const xpc_type_t XPC_TYPE_ARRAY = &kArray;
const xpc_type_t XPC_TYPE_STRING = &kString;
const xpc_type_t XPC_TYPE_INT64 = &kInt64;
const xpc_type_t XPC_TYPE_UINT64 = &kUInt64;
const xpc_type_t XPC_TYPE_BOOL = &kBool;
const xpc_type_t XPC_TYPE_DOUBLE = &kDouble;
const xpc_type_t XPC_TYPE_DATA = &kData;
const xpc_type_t XPC_TYPE_NULL = &kNull;
const xpc_type_t XPC_TYPE_ERROR = &kError;

const char* const XPC_ERROR_KEY_DESCRIPTION = "XPCErrorDescription";

namespace {

using tw::xpc::Dictionary;

// The constants live for the whole process: built on first use and never destroyed,
// so that no static destructor can pull one from under a late handler.
tw::xpc::Bool* trueObject() {
  static auto* object = new tw::xpc::Bool(true);
  return object;
}
tw::xpc::Bool* falseObject() {
  static auto* object = new tw::xpc::Bool(false);
  return object;
}

// The single append needs no sorting and hands the string's creation reference to the dictionary.
// Once immortal is set, retain and release leave the error alone and xpc_dictionary_set_value
// refuses to change it.
Dictionary* makeError(const char* description) {
  auto* error = new Dictionary(XPC_TYPE_ERROR);
  error->append(XPC_ERROR_KEY_DESCRIPTION, new tw::xpc::String(description));
  error->immortal = true;
  return error;
}

}  // namespace

const xpc_object_t XPC_BOOL_TRUE = trueObject();
const xpc_object_t XPC_BOOL_FALSE = falseObject();
const xpc_object_t XPC_ERROR_CONNECTION_INVALID = makeError("Connection invalid");
const xpc_object_t XPC_ERROR_CONNECTION_INTERRUPTED = makeError("Connection interrupted");
const xpc_object_t XPC_ERROR_TERMINATION_IMMINENT = makeError("Termination imminent");

namespace tw::xpc {

// Gives back the one reference held per element; an element whose last reference this was is
// destroyed here too, nested containers included.
Array::~Array() {
  for (xpc_object_t value : values) xpc_release(value);
}

Dictionary::~Dictionary() {
  // Entries not built hold nothing; reading them here would build them only to drop them.
  for (auto& entry : m_entries) xpc_release(entry.value);
  // Without ownsRemote the connection is only borrowed, and releasing it would take away a
  // reference that belongs to someone else.
  if (ownsRemote) xpc_release(remote);
}

namespace {

// A dictionary's block: this header, then the object, then (for a received message)
// its body bytes.
struct alignas(std::max_align_t) BlockHeader {
  std::size_t size;  // of the whole block
};
// Received messages whose block fits this size get exactly this size, so that any kept
// block serves any of them.
constexpr std::size_t kSmallBlock = 512;
// Bounds the idle memory: 64 blocks of 512 bytes are at most 32 KiB, with the spare message on
// top.
constexpr std::size_t kKeptBlocks = 64;

// A stack of free blocks: count is both the number held and the next free slot. It needs no lock,
// because it is reached through a thread-local pointer that is set on one thread only.
struct KeptBlocks {
  void* blocks[kKeptBlocks];
  std::size_t count = 0;
  Dictionary* spare = nullptr;  // a whole message for the next one (Dictionary::recycle)
};
// The blocks kept by the one thread that keeps them, and on that thread a pointer to
// them (null on every other). Never destroyed, like that thread; held here, not only in
// the thread's own storage, so that leak checkers see them as reachable.
[[gnu::used]] KeptBlocks* g_kept = nullptr;  // used: written only, and kept all the same
thread_local KeptBlocks* t_kept = nullptr;

// Returns the address just past the header, which is where the object goes. The header's alignment
// makes its size a multiple of the strictest ordinary alignment, so the object behind it is
// aligned as well.
void* newBlock(std::size_t size) {
  auto* header = static_cast<BlockHeader*>(::operator new(size));
  header->size = size;
  return header + 1;
}

}  // namespace

// Serves plain new expressions. The recorded size is the exact one, not rounded up to 512 as in
// fromWire, so such a block normally goes back to the heap when it is deleted.
void* Dictionary::operator new(std::size_t size) { return newBlock(sizeof(BlockHeader) + size); }

// Steps back from the object to its header, so every Dictionary must sit directly behind one,
// however it was made. Only blocks of exactly 512 bytes are kept, since fromWire hands them out
// without looking at their size; when 64 are held, the next is freed.
void Dictionary::operator delete(void* object) {
  BlockHeader* header = static_cast<BlockHeader*>(object) - 1;
  if (KeptBlocks* kept = t_kept; kept && header->size == kSmallBlock && kept->count < kKeptBlocks) {
    kept->blocks[kept->count++] = header;
    return;
  }
  ::operator delete(header);
}

void Dictionary::keepBlocksOnThisThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only the calling thread's t_kept is set. Elsewhere it stays null, so a message released on
    // another thread is freed there and never touches this store.
    g_kept = new KeptBlocks();
    t_kept = g_kept;
  });
}

// The caller must hold the sole reference: the count is left at one, and that becomes the
// reference of whoever gets the message next. There is one spare slot, so a second message that
// arrives while it is full is deleted, though its block may still be kept.
void Dictionary::recycle(Dictionary* message) {
  // Only a message as fromWire made it: never built (so its once_flag is unspent), no
  // entries, holding no connection.
  if (KeptBlocks* kept = t_kept; kept && !kept->spare && !message->m_wasBuilt && message->m_wireSize != 0 &&
                                 message->m_entries.capacity() == 0 && !message->ownsRemote &&
                                 message->replyTo == 0 && message->type == XPC_TYPE_DICTIONARY) {
    // Clears what belonged to the last delivery, or the next message could seem to come from the
    // old connection or to await a reply. The wire pointer may stay stale, as fromWire overwrites
    // it before anyone reads it.
    message->remote = nullptr;
    message->requestId = 0;
    kept->spare = message;
    return;
  }
  delete message;
}

// Tries the spare message first, then a kept block, then a fresh allocation. Only a borrowing
// message can use the spare, because a copied body needs room behind the object that the spare's
// block may not have. An empty body leaves m_wireSize at 0, which entries() takes as nothing to
// build.
Dictionary* Dictionary::fromWire(std::span<const std::uint8_t> body, bool borrow) {
  if (KeptBlocks* kept = t_kept; borrow && kept && kept->spare) {
    Dictionary* dictionary = std::exchange(kept->spare, nullptr);
    dictionary->m_wire = body.data();
    dictionary->m_wireSize = body.size();
    return dictionary;
  }
  std::size_t size = sizeof(BlockHeader) + sizeof(Dictionary) + (borrow ? 0 : body.size());
  void* object = nullptr;
  if (size <= kSmallBlock) {
    // Rounds up so that operator delete can recognise the block later: a total of 300 bytes
    // becomes 512, while one of 513 keeps its exact size and is never pooled.
    size = kSmallBlock;
    // A kept block still has 512 in its header, so only the object has to be constructed again.
    if (KeptBlocks* kept = t_kept; kept && kept->count > 0)
      object = static_cast<BlockHeader*>(kept->blocks[--kept->count]) + 1;
  }
  if (!object) object = newBlock(size);
  // The global placement form is required, since the class's own operator new hides it. Deleting
  // the object still goes through the class's operator delete, which finds the header that
  // newBlock wrote.
  auto* dictionary = ::new (object) Dictionary();
  if (borrow) {
    dictionary->m_wire = body.data();
  } else {
    // The copied body starts right behind the object, inside the same block, so it is freed
    // together with it.
    auto* bytes = static_cast<std::uint8_t*>(object) + sizeof(Dictionary);
    if (!body.empty()) std::memcpy(bytes, body.data(), body.size());
    dictionary->m_wire = bytes;
  }
  dictionary->m_wireSize = body.size();
  return dictionary;
}

// Runs inside the call_once of entries(). The code that fills the dictionary must therefore use
// reserve and append, and not set, get or entries(), which would enter the same once_flag again.
void Dictionary::build() {
  m_wasBuilt = true;
  wire::buildEntries(std::span<const std::uint8_t>(m_wire, m_wireSize), *this);
}

// Returns the first entry whose key is not less than the one asked for, which is also where a new
// key belongs: with "a" and "c" held, "b" gives the position of "c". Callers must still compare
// the key. Calling this first also builds the entries, so they may then use m_entries directly.
std::vector<Dictionary::Entry>::iterator Dictionary::find(std::string_view key) {
  auto& all = entries();
  return std::lower_bound(all.begin(), all.end(), key,
                          [](const Entry& entry, std::string_view k) { return std::string_view(entry.key) < k; });
}

void Dictionary::set(std::string_view key, xpc_object_t value) {
  auto it = find(key);
  const bool present = it != m_entries.end() && it->key == key;
  if (!value) {
    if (present) {
      xpc_release(it->value);
      m_entries.erase(it);
    }
    return;
  }
  // Retaining before the old value is released matters when both are the same object: a count of 1
  // goes to 2 and back to 1, where the other order would destroy it in between.
  xpc_retain(value);
  if (present) {
    xpc_release(std::exchange(it->value, value));
  } else {
    m_entries.insert(it, Entry{std::string(key), value});
  }
}

// The result is borrowed. The cast is there because even a read may have to build the entries
// first.
xpc_object_t Dictionary::get(std::string_view key) const {
  auto it = const_cast<Dictionary*>(this)->find(key);
  return it != m_entries.end() && it->key == key ? it->value : nullptr;
}

}  // namespace tw::xpc

// ---- reference counting and types -------------------------------------------

xpc_object_t xpc_retain(xpc_object_t object) {
  // Relaxed order is enough, because the caller already holds a reference and nothing else is read
  // on the strength of the new count.
  if (object && !object->immortal) object->refs.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void xpc_release(xpc_object_t object) {
  if (!object || object->immortal) return;
  // The acquire and release order makes whatever other threads did to the object before their own
  // releases visible to the thread that deletes it.
  const auto before = object->refs.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1) {
    // The virtual destructor makes this pick the operator delete of the real class, which is how a
    // dictionary's block gets back to the kept ones.
    delete object;
  } else if (before <= 0) {
    std::fprintf(stderr, "XPC: object %p of type %s released once too often\n", static_cast<void*>(object),
                 object->type->name);
    std::abort();
  }
}

xpc_type_t xpc_get_type(xpc_object_t object) { return object ? object->type : nullptr; }

const char* xpc_type_get_name(xpc_type_t type) { return type ? type->name : "(null)"; }

// Compares by value and in depth, but only within one type: an int64 of 5 does not equal a uint64
// of 5. For dictionaries just keys and values count, not the connection or the request ids.
bool xpc_equal(xpc_object_t a, xpc_object_t b) {
  using namespace tw::xpc;
  if (a == b) return true;
  if (!a || !b || a->type != b->type) return false;
  const xpc_type_t type = a->type;
  if (type == XPC_TYPE_INT64) return static_cast<Int64*>(a)->value == static_cast<Int64*>(b)->value;
  if (type == XPC_TYPE_UINT64) return static_cast<UInt64*>(a)->value == static_cast<UInt64*>(b)->value;
  if (type == XPC_TYPE_DOUBLE) {
    // Bit equality, so that a NaN equals itself and a decoded copy equals its original.
    const double x = static_cast<Double*>(a)->value;
    const double y = static_cast<Double*>(b)->value;
    // Comparing bits also means that 0.0 and -0.0 differ here.
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  if (type == XPC_TYPE_STRING) return static_cast<String*>(a)->value == static_cast<String*>(b)->value;
  if (type == XPC_TYPE_DATA) return static_cast<Data*>(a)->value == static_cast<Data*>(b)->value;
  if (type == XPC_TYPE_NULL) return true;
  if (type == XPC_TYPE_ARRAY) {
    const auto& x = static_cast<Array*>(a)->values;
    const auto& y = static_cast<Array*>(b)->values;
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!xpc_equal(x[i], y[i])) return false;
    return true;
  }
  if (type == XPC_TYPE_DICTIONARY || type == XPC_TYPE_ERROR) {
    const auto& x = static_cast<Dictionary*>(a)->entries();
    const auto& y = static_cast<Dictionary*>(b)->entries();
    if (x.size() != y.size()) return false;
    // Both sides are sorted by key, so equal dictionaries match entry by entry, whatever order
    // their keys were set in.
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
      if (i->key != j->key || !xpc_equal(i->value, j->value)) return false;
    return true;
  }
  return false;  // connections: identity only; booleans are constants
}

// Makes a deep copy that the caller owns. Constants and connections are shared instead, with a
// retain that has no effect on the constants.
xpc_object_t xpc_copy(xpc_object_t object) {
  using namespace tw::xpc;
  if (!object) return nullptr;
  if (object->immortal || object->type == XPC_TYPE_CONNECTION) return xpc_retain(object);
  const xpc_type_t type = object->type;
  if (type == XPC_TYPE_INT64) return new Int64(static_cast<Int64*>(object)->value);
  if (type == XPC_TYPE_UINT64) return new UInt64(static_cast<UInt64*>(object)->value);
  if (type == XPC_TYPE_DOUBLE) return new Double(static_cast<Double*>(object)->value);
  if (type == XPC_TYPE_STRING) return new String(static_cast<String*>(object)->value);
  if (type == XPC_TYPE_DATA) return new Data(static_cast<Data*>(object)->value);
  if (type == XPC_TYPE_ARRAY) {
    auto* copy = new Array();
    for (xpc_object_t value : static_cast<Array*>(object)->values) copy->values.push_back(xpc_copy(value));
    return copy;
  }
  // Only dictionaries and errors are left at this point, so the cast holds for both.
  auto* original = static_cast<Dictionary*>(object);
  auto* copy = new Dictionary(type);
  const auto& entries = original->entries();
  copy->reserve(entries.size());
  // The source is already in key order, so append keeps the copy sorted, and each value's new
  // reference passes straight to the copy.
  for (const auto& entry : entries) copy->append(entry.key, xpc_copy(entry.value));
  // A copied reply still answers its request. The connection and requestId are not carried over,
  // so xpc_dictionary_create_reply returns null for a copy of a received message.
  copy->replyTo = original->replyTo;
  return copy;
}

// ---- scalars, strings, data --------------------------------------------------

xpc_object_t xpc_null_create() {
  // Every call returns the same immortal object, so releasing it is harmless and optional.
  static auto* object = new tw::xpc::Null();
  return object;
}

xpc_object_t xpc_bool_create(bool value) { return value ? XPC_BOOL_TRUE : XPC_BOOL_FALSE; }

bool xpc_bool_get_value(xpc_object_t object) {
  return object && object->type == XPC_TYPE_BOOL && static_cast<tw::xpc::Bool*>(object)->value;
}

xpc_object_t xpc_int64_create(std::int64_t value) { return new tw::xpc::Int64(value); }

std::int64_t xpc_int64_get_value(xpc_object_t object) {
  // A missing or wrongly typed object gives 0, just like a stored zero; a caller who must tell
  // them apart has to check the type first.
  return object && object->type == XPC_TYPE_INT64 ? static_cast<tw::xpc::Int64*>(object)->value : 0;
}

xpc_object_t xpc_uint64_create(std::uint64_t value) { return new tw::xpc::UInt64(value); }

std::uint64_t xpc_uint64_get_value(xpc_object_t object) {
  return object && object->type == XPC_TYPE_UINT64 ? static_cast<tw::xpc::UInt64*>(object)->value : 0;
}

xpc_object_t xpc_double_create(double value) { return new tw::xpc::Double(value); }

double xpc_double_get_value(xpc_object_t object) {
  return object && object->type == XPC_TYPE_DOUBLE ? static_cast<tw::xpc::Double*>(object)->value : 0.0;
}

// The text is copied up to its first zero byte, and null becomes an empty string.
xpc_object_t xpc_string_create(const char* string) { return new tw::xpc::String(string ? string : ""); }

std::size_t xpc_string_get_length(xpc_object_t object) {
  return object && object->type == XPC_TYPE_STRING ? static_cast<tw::xpc::String*>(object)->value.size() : 0;
}

// The pointer belongs to the object and is good only while that lives.
const char* xpc_string_get_string_ptr(xpc_object_t object) {
  return object && object->type == XPC_TYPE_STRING ? static_cast<tw::xpc::String*>(object)->value.c_str()
                                                    : nullptr;
}

xpc_object_t xpc_data_create(const void* bytes, std::size_t length) {
  const auto* begin = static_cast<const std::uint8_t*>(bytes);
  // A null pointer gives empty data whatever length says.
  return new tw::xpc::Data(bytes ? std::vector<std::uint8_t>(begin, begin + length) : std::vector<std::uint8_t>());
}

std::size_t xpc_data_get_length(xpc_object_t object) {
  return object && object->type == XPC_TYPE_DATA ? static_cast<tw::xpc::Data*>(object)->value.size() : 0;
}

const void* xpc_data_get_bytes_ptr(xpc_object_t object) {
  // Empty data may give a null pointer too, so the length, not the pointer, tells how much there
  // is to read.
  return object && object->type == XPC_TYPE_DATA ? static_cast<tw::xpc::Data*>(object)->value.data() : nullptr;
}

// ---- arrays ------------------------------------------------------------------

xpc_object_t xpc_array_create(const xpc_object_t* objects, std::size_t count) {
  auto* array = new tw::xpc::Array();
  // Null elements are left out and later ones move up: {a, null, b} with a count of 3 gives two
  // values, with b at index 1.
  for (std::size_t i = 0; objects && i < count; ++i)
    if (objects[i]) array->values.push_back(xpc_retain(objects[i]));
  return array;
}

void xpc_array_append_value(xpc_object_t array, xpc_object_t value) {
  // The array takes its own reference, so the caller still has to release the one it holds.
  if (auto* a = tw::xpc::asArray(array); a && value) a->values.push_back(xpc_retain(value));
}

std::size_t xpc_array_get_count(xpc_object_t array) {
  auto* a = tw::xpc::asArray(array);
  return a ? a->values.size() : 0;
}

xpc_object_t xpc_array_get_value(xpc_object_t array, std::size_t index) {
  auto* a = tw::xpc::asArray(array);
  return a && index < a->values.size() ? a->values[index] : nullptr;
}

// ---- dictionaries ------------------------------------------------------------

xpc_object_t xpc_dictionary_create(const char* const* keys, const xpc_object_t* values, std::size_t count) {
  auto* dictionary = new Dictionary();
  // Going through set sorts the keys and lets the last of several equal keys win. A null value
  // removes the same key if it was set earlier in the list.
  for (std::size_t i = 0; keys && values && i < count; ++i)
    if (keys[i]) dictionary->set(keys[i], values[i]);
  return dictionary;
}

xpc_object_t xpc_dictionary_create_reply(xpc_object_t original) {
  auto* message = tw::xpc::asDictionary(original);
  // A reply is possible only for a received message whose sender waits for one; a requestId of 0
  // means that it does not.
  if (!message || message->type != XPC_TYPE_DICTIONARY || message->requestId == 0 || !message->remote)
    return nullptr;
  auto* reply = new Dictionary();
  reply->replyTo = message->requestId;
  return reply;
}

xpc_connection_t xpc_dictionary_get_remote_connection(xpc_object_t message) {
  auto* dictionary = tw::xpc::asDictionary(message);
  // No reference is added: a caller that keeps the connection beyond the message's handler must
  // retain it.
  return dictionary ? dictionary->remote : nullptr;
}

void xpc_dictionary_set_value(xpc_object_t dictionary, const char* key, xpc_object_t value) {
  auto* d = tw::xpc::asDictionary(dictionary);
  if (!d || !key) return;
  // The error constants are shared by the whole process, so a change made through one holder would
  // show up for all of them.
  if (d->immortal) {
    std::fprintf(stderr, "XPC: a constant object cannot be changed (key \"%s\")\n", key);
    return;
  }
  d->set(key, value);
}

xpc_object_t xpc_dictionary_get_value(xpc_object_t dictionary, const char* key) {
  auto* d = tw::xpc::asDictionary(dictionary);
  return d && key ? d->get(key) : nullptr;
}

std::size_t xpc_dictionary_get_count(xpc_object_t dictionary) {
  auto* d = tw::xpc::asDictionary(dictionary);
  return d ? d->entries().size() : 0;
}

// Visits the entries in byte order of their keys and returns false as soon as the applier does; an
// object that is no dictionary counts as fully visited. The applier must not add or remove keys,
// since that would move the entries being walked.
bool xpc_dictionary_apply(xpc_object_t dictionary,
                          const std::function<bool(const char* key, xpc_object_t value)>& applier) {
  auto* d = tw::xpc::asDictionary(dictionary);
  if (!d) return true;
  for (const auto& entry : d->entries())
    if (!applier(entry.key.c_str(), entry.value)) return false;
  return true;
}

namespace {
// Sets a new object under `key` and drops the creation reference.
void setCreated(xpc_object_t dictionary, const char* key, xpc_object_t value) {
  // A new value starts with a count of 1, the set raises it to 2 and the release leaves the
  // dictionary's 1. If the set is refused, the release destroys the value, so nothing leaks.
  xpc_dictionary_set_value(dictionary, key, value);
  xpc_release(value);
}
}  // namespace

// A null string is stored as an empty one; to remove a key, pass a null value to
// xpc_dictionary_set_value.
void xpc_dictionary_set_string(xpc_object_t dictionary, const char* key, const char* string) {
  setCreated(dictionary, key, xpc_string_create(string));
}
// Gives null both for an absent key and for a value that is not a string. The text is borrowed, so
// replacing the key or destroying the dictionary can end its life.
const char* xpc_dictionary_get_string(xpc_object_t dictionary, const char* key) {
  return xpc_string_get_string_ptr(xpc_dictionary_get_value(dictionary, key));
}
void xpc_dictionary_set_int64(xpc_object_t dictionary, const char* key, std::int64_t value) {
  setCreated(dictionary, key, xpc_int64_create(value));
}
std::int64_t xpc_dictionary_get_int64(xpc_object_t dictionary, const char* key) {
  return xpc_int64_get_value(xpc_dictionary_get_value(dictionary, key));
}
void xpc_dictionary_set_uint64(xpc_object_t dictionary, const char* key, std::uint64_t value) {
  setCreated(dictionary, key, xpc_uint64_create(value));
}
std::uint64_t xpc_dictionary_get_uint64(xpc_object_t dictionary, const char* key) {
  return xpc_uint64_get_value(xpc_dictionary_get_value(dictionary, key));
}
void xpc_dictionary_set_bool(xpc_object_t dictionary, const char* key, bool value) {
  // No release is needed here, because the boolean objects are immortal constants.
  xpc_dictionary_set_value(dictionary, key, xpc_bool_create(value));
}
bool xpc_dictionary_get_bool(xpc_object_t dictionary, const char* key) {
  return xpc_bool_get_value(xpc_dictionary_get_value(dictionary, key));
}
void xpc_dictionary_set_double(xpc_object_t dictionary, const char* key, double value) {
  setCreated(dictionary, key, xpc_double_create(value));
}
double xpc_dictionary_get_double(xpc_object_t dictionary, const char* key) {
  return xpc_double_get_value(xpc_dictionary_get_value(dictionary, key));
}
void xpc_dictionary_set_data(xpc_object_t dictionary, const char* key, const void* bytes, std::size_t length) {
  setCreated(dictionary, key, xpc_data_create(bytes, length));
}
const void* xpc_dictionary_get_data(xpc_object_t dictionary, const char* key, std::size_t* length) {
  xpc_object_t value = xpc_dictionary_get_value(dictionary, key);
  // Set on failure too: an absent key or a value of another type gives a length of 0 and a null
  // pointer.
  if (length) *length = xpc_data_get_length(value);
  return xpc_data_get_bytes_ptr(value);
}
