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

// The program's command line: --help and --version answer without listening; the
// service itself takes no arguments. (Included here, below the handlers, so that the
// assertion above keeps its line.)
#include <string>

#include "TarnwickCommandLine.h"

namespace {

const char* const kName = "TarnwickService";
const char* const kUsage =
    "usage: TarnwickService [--help] [--version]\n"
    "Tarnwick's IPC service: accepts its clients on a Unix socket that systemd hands over (the user\n"
    "socket unit " TARNWICK_SERVICE_UNIT_NAME ".socket), or that it binds itself at\n"
    "$XDG_RUNTIME_DIR/tarnwick/" TARNWICK_SERVICE_UNIT_NAME " when started by hand. Runs until SIGTERM or Ctrl-C.\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "See TarnwickService(1).\n";

}  // namespace

int main(int argc, char* argv[]) {
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":hV", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'h': return tarnwick::cli::help(kUsage);
      case 'V': return tarnwick::cli::version(kName);
      default: return tarnwick::cli::badOption(kName, c, argv);
    }
  }
  if (optind < argc) return tarnwick::cli::badUsage(kName, std::string("unexpected argument ") + argv[optind]);
  xpc_main(TarnwickService_event_handler);
}
