// A service for the layer's tests: it answers each request with an echo of its "text"
// (unless it holds "noreply") and prints each error event of a peer on standard output.
#include <unistd.h>

#include <cstdio>

#include "xpc/xpc.h"

const char* const XPCServiceName = "org.tarnwick.XPCTestService";

namespace {

void peerEvent(xpc_connection_t peer, xpc_object_t event) {
  if (xpc_get_type(event) == XPC_TYPE_ERROR) {
    std::printf("peer %d: %s\n", static_cast<int>(xpc_connection_get_pid(peer)),
                xpc_dictionary_get_string(event, XPC_ERROR_KEY_DESCRIPTION));
    std::fflush(stdout);
    return;
  }
  xpc_object_t reply = xpc_dictionary_create_reply(event);
  if (!reply) return;
  if (!xpc_dictionary_get_bool(event, "noreply")) {
    const char* text = xpc_dictionary_get_string(event, "text");
    xpc_dictionary_set_string(reply, "echo", text ? text : "");
    xpc_dictionary_set_int64(reply, "pid", ::getpid());
    xpc_connection_send_message(peer, reply);
  }
  xpc_release(reply);
}

void newConnection(xpc_connection_t peer) {
  xpc_connection_set_event_handler(peer, [peer](xpc_object_t event) { peerEvent(peer, event); });
  xpc_connection_resume(peer);
}

}  // namespace

int main() { xpc_main(newConnection); }
