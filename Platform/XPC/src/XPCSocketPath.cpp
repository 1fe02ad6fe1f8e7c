// Where a service's socket lives, and making, binding and reaching it.
//
// The socket of service <name> is $XDG_RUNTIME_DIR/tarnwick/<name>: the directory is
// 0700 and the socket 0600, both the user's, so that only the user reaches it (and
// the listener checks each peer's uid on top of that).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "XPCConnection.h"

namespace tw::xpc {

namespace {

// Reads errno as it stands, so it has to run before any call that could change errno;
// bindServiceSocket puts a saved errno back for this.
std::string errorText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Refuses a path that would not fit together with its final NUL, and then leaves address
// untouched. With Linux's 108-byte sun_path, 107 bytes fit and 108 do not.
bool fillAddress(const std::string& path, sockaddr_un& address) {
  if (path.size() >= sizeof address.sun_path) return false;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// An empty result means failure, with the reason in why. The first-character test also refuses a
// variable that is set but empty.
std::string runtimeDirectory(std::string& why) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') {
    why = "XDG_RUNTIME_DIR is not set to an absolute path: log in to a desktop session (which sets it), or "
          "let systemd start the service through its socket unit";
    return {};
  }
  return std::string(runtime) + "/tarnwick";
}

// Makes the directory of the sockets, or checks it: a real directory of ours, 0700.
bool prepareDirectory(const std::string& directory, std::string& why) {
  // An existing directory is no error here, but it has to pass the checks below. Just the last
  // component is made: XDG_RUNTIME_DIR itself must exist.
  if (::mkdir(directory.c_str(), 0700) < 0 && errno != EEXIST) {
    why = errorText("cannot make " + directory);
    return false;
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test.
  if (::lstat(directory.c_str(), &st) < 0) {
    why = errorText("cannot inspect " + directory);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = directory + " is not a directory";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    why = directory + " belongs to uid " + std::to_string(st.st_uid);
    return false;
  }
  // The mask takes in the setuid, setgid and sticky bits: 01700 differs from 0700 and is reset as
  // well.
  if ((st.st_mode & 07777) != 0700 && ::chmod(directory.c_str(), 0700) < 0) {
    why = errorText("cannot make " + directory + " private");
    return false;
  }
  return true;
}

}  // namespace

// The name becomes one path component. A slash or ".." would lead out of the socket directory, and
// "." would name the directory itself.
bool isServiceName(const char* name) {
  if (!name || name[0] == '\0' || std::strchr(name, '/') != nullptr) return false;
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

std::string serviceSocketPath(const std::string& name, std::string& why) {
  if (!isServiceName(name.c_str())) {
    why = "\"" + name + "\" is not a service name";
    return {};
  }
  const std::string directory = runtimeDirectory(why);
  if (directory.empty()) return {};
  std::string path = directory + "/" + name;
  // Filled just to test the length, which is why binding and connecting can ignore fillAddress's
  // result for a path from here.
  sockaddr_un address{};
  if (!fillAddress(path, address)) {
    why = path + " is too long for a socket address";
    return {};
  }
  return path;
}

UniqueFd bindServiceSocket(const std::string& name, std::string& boundPath, std::string& why) {
  const std::string path = serviceSocketPath(name, why);
  if (path.empty()) return {};
  // The name holds no slash, so cutting at the last one gives the directory: "/run/x/tarnwick/foo"
  // becomes "/run/x/tarnwick".
  if (!prepareDirectory(path.substr(0, path.rfind('/')), why)) return {};
  sockaddr_un address{};
  fillAddress(path, address);

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      why = path + " exists and is not a socket";
      return {};
    }
    // A socket file is left from an earlier run, or another instance listens on it.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A connection that succeeds shows a live listener, whose file must stay. Otherwise the file
    // goes, since bind fails on a path that exists.
    if (probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      why = "another instance listens on " + path;
      return {};
    }
    // ENOENT means the file has gone in the meantime, which is the state wanted.
    if (::unlink(path.c_str()) < 0 && errno != ENOENT) {
      why = errorText("cannot remove the stale socket " + path);
      return {};
    }
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    why = errorText("socket");
    return {};
  }
  // The file is made 0600 from the start (umask), not loosened for a moment.
  const mode_t oldMask = ::umask(0177);
  // The mask turns 0777 into 0600. It belongs to the whole process, so it is put back straight
  // after the bind.
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindErrno = errno;
  ::umask(oldMask);
  if (bound < 0) {
    errno = bindErrno;
    why = errorText("cannot bind " + path);
    return {};
  }
  // On failure the reason is built before the unlink, which could change errno, and the file is
  // removed so that no dead socket stays behind.
  if (::chmod(path.c_str(), 0600) < 0 || ::listen(fd.get(), SOMAXCONN) < 0) {
    why = errorText("cannot listen on " + path);
    ::unlink(path.c_str());
    return {};
  }
  // Set on success alone; a failed call leaves the caller's string as it was.
  boundPath = path;
  return fd;
}

UniqueFd connectServiceSocket(const std::string& name, std::string& why) {
  const std::string path = serviceSocketPath(name, why);
  if (path.empty()) return {};
  sockaddr_un address{};
  fillAddress(path, address);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    why = errorText("socket");
    return {};
  }
  int result;
  // The socket still blocks here, so the connect can wait for room in the listener's queue.
  // O_NONBLOCK is added once connected, on top of the flags already set.
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    why = errorText("cannot connect to " + path);
    return {};
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    why = errorText("fcntl");
    return {};
  }
  return fd;
}

}  // namespace tw::xpc

// A null name is treated as empty and so refused. The size must cover the final NUL: a path of 27
// bytes needs 28. On false the buffer is not written, and the reason is dropped.
bool xpc_connection_get_socket_path(const char* name, char* buffer, std::size_t size) {
  std::string why;
  const std::string path = tw::xpc::serviceSocketPath(name ? name : "", why);
  if (path.empty() || !buffer || path.size() + 1 > size) return false;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}
