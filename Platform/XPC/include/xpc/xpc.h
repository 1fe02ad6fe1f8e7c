// The XPC layer: reference-counted message objects, connections over Unix stream
// sockets, and the service main loop.
//
// Objects. Every object is reference counted (xpc_retain / xpc_release; the count is
// atomic, so objects may cross threads). Whoever gets an object from a function with
// "create" or "copy" in its name, or retains one, releases it once; getters hand out
// borrowed references. The constant objects (booleans, errors) ignore retain and release.
// A container retains what it holds. Mutating one object from two threads at once is
// not supported.
//
// Threads. The layer runs one thread of its own per process, started on first use. It
// does every socket read and write and calls every handler: the event handlers of all
// connections and the reply handlers. So the handlers of one connection never run
// concurrently (no two handlers of the process do). The connection functions may be
// called from any thread, handlers included.
//
// Connections. A connection is created suspended: it delivers nothing (and a client
// sends nothing) before xpc_connection_resume. Its event handler then receives
// messages (dictionaries) and errors (XPC_TYPE_ERROR, one of the XPC_ERROR_* constants).
//   - A peer connection (handed to a listener's handler) ends when its client closes or
//     breaks the wire format: one XPC_ERROR_CONNECTION_INVALID, its final event.
//   - A client connection (to a service by name) gets XPC_ERROR_CONNECTION_INTERRUPTED
//     when the service goes away; the next message sent connects again. It gets
//     XPC_ERROR_CONNECTION_INVALID when the service cannot be reached at all.
//   - xpc_connection_cancel ends any connection; its final event is
//     XPC_ERROR_CONNECTION_INVALID, and nothing follows it.
// While a connection is alive the layer holds a reference to it; after its final event
// the layer lets it go.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

// ---- objects and types -------------------------------------------------------

struct xpc_type_s {
  const char* name;
};
using xpc_type_t = const xpc_type_s*;

struct xpc_object_s;  // the layer's objects; opaque to their users
using xpc_object_t = xpc_object_s*;
// A connection is an object like any other (of type XPC_TYPE_CONNECTION).
using xpc_connection_t = xpc_object_t;

extern const xpc_type_t XPC_TYPE_CONNECTION;
extern const xpc_type_t XPC_TYPE_DICTIONARY;
extern const xpc_type_t XPC_TYPE_ARRAY;
extern const xpc_type_t XPC_TYPE_STRING;
extern const xpc_type_t XPC_TYPE_INT64;
extern const xpc_type_t XPC_TYPE_UINT64;
extern const xpc_type_t XPC_TYPE_BOOL;
extern const xpc_type_t XPC_TYPE_DOUBLE;
extern const xpc_type_t XPC_TYPE_DATA;
extern const xpc_type_t XPC_TYPE_NULL;
extern const xpc_type_t XPC_TYPE_ERROR;

xpc_object_t xpc_retain(xpc_object_t object);  // returns `object`; null is passed through
void xpc_release(xpc_object_t object);         // null is ignored
// The type of an object; null for null.
xpc_type_t xpc_get_type(xpc_object_t object);
const char* xpc_type_get_name(xpc_type_t type);
// Value equality: same type and same contents (connections: identity).
bool xpc_equal(xpc_object_t a, xpc_object_t b);
// A deep copy (connections and constants are returned retained, not copied).
xpc_object_t xpc_copy(xpc_object_t object);

// ---- scalars, strings, data --------------------------------------------------

xpc_object_t xpc_null_create();
xpc_object_t xpc_bool_create(bool value);  // one of the two constants below
bool xpc_bool_get_value(xpc_object_t object);
extern const xpc_object_t XPC_BOOL_TRUE;
extern const xpc_object_t XPC_BOOL_FALSE;
xpc_object_t xpc_int64_create(std::int64_t value);
std::int64_t xpc_int64_get_value(xpc_object_t object);  // 0 when not an int64
xpc_object_t xpc_uint64_create(std::uint64_t value);
std::uint64_t xpc_uint64_get_value(xpc_object_t object);
xpc_object_t xpc_double_create(double value);
double xpc_double_get_value(xpc_object_t object);
// A copy of a NUL-terminated string.
xpc_object_t xpc_string_create(const char* string);
std::size_t xpc_string_get_length(xpc_object_t object);
const char* xpc_string_get_string_ptr(xpc_object_t object);  // null when not a string
// A copy of `length` bytes.
xpc_object_t xpc_data_create(const void* bytes, std::size_t length);
std::size_t xpc_data_get_length(xpc_object_t object);
const void* xpc_data_get_bytes_ptr(xpc_object_t object);

// ---- arrays ------------------------------------------------------------------

xpc_object_t xpc_array_create(const xpc_object_t* objects, std::size_t count);
void xpc_array_append_value(xpc_object_t array, xpc_object_t value);  // retains `value`
std::size_t xpc_array_get_count(xpc_object_t array);
xpc_object_t xpc_array_get_value(xpc_object_t array, std::size_t index);  // null when out of range

// ---- dictionaries ------------------------------------------------------------
// Keys are NUL-terminated strings. The getters answer null / 0 / false when the key
// is missing or holds another type. Error objects are dictionaries for the getters.

xpc_object_t xpc_dictionary_create(const char* const* keys, const xpc_object_t* values, std::size_t count);
// A dictionary to send back as the reply to `original`, a message that its sender sent
// with a reply handler; null for any other object.
xpc_object_t xpc_dictionary_create_reply(xpc_object_t original);
// The connection that a received message came in on (borrowed); null for other objects.
xpc_connection_t xpc_dictionary_get_remote_connection(xpc_object_t message);
// Retains `value`; a null value removes the key.
void xpc_dictionary_set_value(xpc_object_t dictionary, const char* key, xpc_object_t value);
xpc_object_t xpc_dictionary_get_value(xpc_object_t dictionary, const char* key);
std::size_t xpc_dictionary_get_count(xpc_object_t dictionary);
// Calls `applier` for each entry in key order until it answers false; answers whether
// every call answered true.
bool xpc_dictionary_apply(xpc_object_t dictionary, const std::function<bool(const char* key, xpc_object_t value)>& applier);
void xpc_dictionary_set_string(xpc_object_t dictionary, const char* key, const char* string);
const char* xpc_dictionary_get_string(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_int64(xpc_object_t dictionary, const char* key, std::int64_t value);
std::int64_t xpc_dictionary_get_int64(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_uint64(xpc_object_t dictionary, const char* key, std::uint64_t value);
std::uint64_t xpc_dictionary_get_uint64(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_bool(xpc_object_t dictionary, const char* key, bool value);
bool xpc_dictionary_get_bool(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_double(xpc_object_t dictionary, const char* key, double value);
double xpc_dictionary_get_double(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_data(xpc_object_t dictionary, const char* key, const void* bytes, std::size_t length);
const void* xpc_dictionary_get_data(xpc_object_t dictionary, const char* key, std::size_t* length);

// ---- errors ------------------------------------------------------------------
// Constant error objects; each has a text under XPC_ERROR_KEY_DESCRIPTION.

extern const xpc_object_t XPC_ERROR_CONNECTION_INVALID;
extern const xpc_object_t XPC_ERROR_CONNECTION_INTERRUPTED;
extern const xpc_object_t XPC_ERROR_TERMINATION_IMMINENT;
extern const char* const XPC_ERROR_KEY_DESCRIPTION;

// ---- connections -------------------------------------------------------------

using xpc_handler_t = std::function<void(xpc_object_t event)>;
using xpc_connection_handler_t = void (*)(xpc_connection_t connection);

// Handlers always run on the layer's own thread; a queue other than null is refused.
struct dispatch_queue_s;
using dispatch_queue_t = dispatch_queue_s*;

// With this flag, xpc_connection_create_mach_service makes the service's listener: its
// event handler receives each new peer connection (XPC_TYPE_CONNECTION), suspended.
inline constexpr std::uint64_t XPC_CONNECTION_MACH_SERVICE_LISTENER = 1u << 0;

// A connection to the service `name`, or with XPC_CONNECTION_MACH_SERVICE_LISTENER the
// listener of that service: a socket handed over by socket activation, or else one
// bound at xpc_connection_get_socket_path(name). Null when `name` is empty or holds a
// '/', or when `targetq` is not null.
xpc_connection_t xpc_connection_create_mach_service(const char* name, dispatch_queue_t targetq, std::uint64_t flags);
// The path of the socket of service `name`: $XDG_RUNTIME_DIR/tarnwick/<name>. Written
// into `buffer` (NUL-terminated); false when XDG_RUNTIME_DIR is unset or not absolute,
// or the path does not fit a socket address.
bool xpc_connection_get_socket_path(const char* name, char* buffer, std::size_t size);
const char* xpc_connection_get_name(xpc_connection_t connection);  // null for a peer
// The peer's credentials (SO_PEERCRED) of a peer connection; -1 when unknown.
uid_t xpc_connection_get_euid(xpc_connection_t connection);
pid_t xpc_connection_get_pid(xpc_connection_t connection);

// From now on every event of the connection goes to `handler`.
void xpc_connection_set_event_handler(xpc_connection_t connection, xpc_handler_t handler);
// Starts the delivery of events (a client: connects and sends what was queued). Once.
void xpc_connection_resume(xpc_connection_t connection);
// Ends the connection; its final event is XPC_ERROR_CONNECTION_INVALID.
void xpc_connection_cancel(xpc_connection_t connection);

// Queues `message` (a dictionary; copied at the call) for sending, in order. A message
// that cannot be encoded (a connection or error inside, or beyond the wire format's
// bounds) is refused with a line on standard error.
void xpc_connection_send_message(xpc_connection_t connection, xpc_object_t message);
// As above; `handler` runs once, with the reply or, when the connection ends or the
// message is refused, with an error object.
void xpc_connection_send_message_with_reply(xpc_connection_t connection, xpc_object_t message,
                                            dispatch_queue_t replyq, xpc_handler_t handler);
// Waits for the reply (returned retained) or the error (a constant). Must not be called
// from a handler (the layer's thread): there it answers XPC_ERROR_CONNECTION_INVALID at once.
// On a connection that is never resumed it waits for ever, as the message is never sent.
xpc_object_t xpc_connection_send_message_with_reply_sync(xpc_connection_t connection, xpc_object_t message);

// ---- the service -------------------------------------------------------------

// The name of the service program: every program that calls xpc_main defines it (the
// service's build generates it), as a bundle's identifier names a service.
extern "C" const char* const XPCServiceName;

// Runs the listener of service XPCServiceName for the rest of the process's life and
// calls `handler` once for every new connection, on the layer's thread. The listening
// socket comes from socket activation (sd_listen_fds) or is bound under XDG_RUNTIME_DIR;
// readiness is announced with sd_notify. Only peers of the process's own effective uid
// are accepted. On SIGTERM or SIGINT it stops accepting, delivers XPC_ERROR_TERMINATION_IMMINENT
// to the handler of each resumed connection and exits with status 0. When the listener
// cannot be set up it writes why to standard error and exits with status 1.
[[noreturn]] void xpc_main(xpc_connection_handler_t handler);
