// xpc-plain-reader SOCKET-PATH: the floor of the service benchmark. Listens on a Unix
// stream socket as the service does, takes every connection, reads every byte and throws
// it away: the same kernel work as the service without decoding or dispatching. One
// thread with epoll, as the service's loop. Prints "ready" once it listens; ends on SIGTERM.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char* argv[]) {
  if (argc != 2 || std::strlen(argv[1]) >= sizeof(sockaddr_un{}.sun_path)) {
    std::fprintf(stderr, "usage: xpc-plain-reader SOCKET-PATH\n");
    return 2;
  }
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  sigprocmask(SIG_BLOCK, &terminate, nullptr);
  const int signals = ::signalfd(-1, &terminate, SFD_CLOEXEC);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  ::unlink(argv[1]);
  if (signals < 0 || listening < 0 || ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
      ::listen(listening, SOMAXCONN) < 0) {
    std::perror("xpc-plain-reader: cannot listen");
    return 1;
  }
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (const int fd : {listening, signals}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<char> buffer(64 * 1024);
  epoll_event events[256];
  for (;;) {
    const int n = ::epoll_wait(epoll, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == signals) {
        ::unlink(argv[1]);
        return 0;
      }
      if (fd == listening) {
        int c;
        while ((c = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = c;
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, c, &ev);
        }
        continue;
      }
      // Read what is there, a few buffers per wake-up, so that no connection starves the rest.
      for (int round = 0; round < 4; ++round) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got == 0) {
          ::close(fd);
          break;
        }
        if (got < static_cast<ssize_t>(buffer.size())) break;
      }
    }
  }
}
