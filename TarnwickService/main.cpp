// TarnwickService: an XPC service that accepts every connection and every message and
// does nothing with them. It sends no reply, keeps no state and has no effect.
//
// Threads: the handlers run wherever the XPC layer calls them; they share no data.
#include "main.h"

#undef NDEBUG  // the assertion below is part of the service's behaviour in every build type
#include <assert.h>

// The standard assertion, naming the module "TarnwickService/main" whatever path it is
// compiled from, and the function by its plain name.
#define TarnwickService_assert(expression) \
  ((expression) ? void(0) : __assert_fail(#expression, "TarnwickService/main", __LINE__, __func__))

void TarnwickService_peer_event_handler([[maybe_unused]] xpc_connection_t peer, xpc_object_t event) {
  xpc_type_t type = xpc_get_type(event);

  if (type == XPC_TYPE_ERROR) {
    // The client went away, the connection was invalidated or the process is about
    // to end. Which error it is does not matter: nothing is held per connection.
    return;
  }
  // Anything but a message breaks the invariant that a connection's event is an error
  // or a message. A message is neither read nor answered.
  // (Its failure text names line 26: keep it there.)
  TarnwickService_assert(type == XPC_TYPE_DICTIONARY);
}

void TarnwickService_event_handler(xpc_connection_t peer) {
  xpc_connection_set_event_handler(peer, [peer](xpc_object_t event) {
    TarnwickService_peer_event_handler(peer, event);
  });
  xpc_connection_resume(peer);
}

int main([[maybe_unused]] int argc, [[maybe_unused]] char* argv[]) { xpc_main(TarnwickService_event_handler); }
