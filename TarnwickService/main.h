// The handlers of TarnwickService.
#pragma once

#include <xpc/xpc.h>

// Called once for each new client connection: installs the connection's event handler,
// bound to this connection, and starts delivery on it.
void TarnwickService_event_handler(xpc_connection_t peer);

// Called for each event on `peer`: errors and messages are ignored; any other type of
// event stops the process with an assertion failure.
void TarnwickService_peer_event_handler(xpc_connection_t peer, xpc_object_t event);
