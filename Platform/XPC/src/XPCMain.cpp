// The service main loop.
#include <sys/resource.h>
#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "XPCConnection.h"

namespace {

// A service holds a socket per client: let it have every descriptor it may.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) < 0)
      std::fprintf(stderr, "XPC: cannot raise the descriptor limit: %s\n", std::strerror(errno));
  }
}

}  // namespace

void xpc_main(xpc_connection_handler_t handler) {
  // SIGTERM (systemd's stop) and SIGINT (Ctrl-C in a terminal) are taken with sigwait
  // below; they are blocked before the layer's thread starts (which blocks every signal
  // itself), so no thread dies of them and both end the service the same clean way.
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  sigaddset(&terminate, SIGINT);
  pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
  raiseDescriptorLimit();

  xpc_connection_t listener = xpc_connection_create_mach_service(XPCServiceName, nullptr,
                                                                 XPC_CONNECTION_MACH_SERVICE_LISTENER);
  if (!listener) std::exit(EXIT_FAILURE);
  xpc_connection_set_event_handler(listener, [handler](xpc_object_t event) {
    if (xpc_get_type(event) == XPC_TYPE_CONNECTION) handler(event);
  });
  std::string why;
  if (!static_cast<xpc_connection_s*>(listener)->startListening(why)) {
    std::fprintf(stderr, "XPC: service %s cannot listen: %s\n", XPCServiceName, why.c_str());
    std::exit(EXIT_FAILURE);
  }
  sd_notify(0, "READY=1");

  int signal = 0;
  while (sigwait(&terminate, &signal) != 0) {
  }
  sd_notify(0, "STOPPING=1");
  auto& loop = tw::xpc::EventLoop::shared();
  loop.runAndWait([listener, &loop] {
    static_cast<xpc_connection_s*>(listener)->cancelOnLoop();  // stops accepting; a socket file it bound is removed
    for (xpc_connection_s* peer : xpc_connection_s::livePeers()) {
      xpc_retain(peer);
      peer->deliverTermination();
      xpc_release(peer);
    }
    loop.halt();  // nothing runs after this, so the exit below races with no handler
  });
  std::exit(EXIT_SUCCESS);
}
