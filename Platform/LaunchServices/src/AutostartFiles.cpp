// The autostart folder and its entry files. The folder belongs to the user and
// other programs change it at any time, so nothing is cached: every call looks
// at the folder as it stands. An entry is written under a temporary name and
// moved into place with a rename that never replaces an existing file, so
// neither a half-written entry nor a clobbered entry of another program can be
// seen.
#include "AutostartFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "CLibrary/UniqueFd.h"

namespace tw::ls {

Failure systemFailure(const std::string& what, const std::string& path, int error) {
  return Failure{what + " " + path + ": " + std::strerror(error)};
}

namespace {

using Fd = clib::UniqueFd;

// Entries larger than this are not desktop entries that anyone wrote by hand
// or by program; they are refused instead of read.
constexpr std::size_t kMaxEntrySize = 64 * 1024;
// How many names (<name>.desktop, <name>-2.desktop …) an insertion tries.
constexpr int kMaxNameAttempts = 100;

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemFailure("cannot write", path, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return succeeded();
}

// Moves `from` to `to` inside the folder unless `to` exists: false with errno
// EEXIST when the name is taken.
bool moveIntoPlace(int dirFd, const std::string& from, const std::string& to) {
  if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: a hard link fails just as well on a taken name.
  if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0) return false;
  ::unlinkat(dirFd, from.c_str(), 0);
  return true;
}

// Creates a temporary file of the folder, hidden and with a name no other
// writer uses; its name is stored in `name`.
Result<Fd> createTemporary(int dirFd, const std::string& folder, const std::string& base, std::string& name) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%d.%u.%llx.tmp", static_cast<int>(::getpid()), counter++,
                  static_cast<unsigned long long>(now));
    name = "." + base + suffix;
    Fd fd(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd) return fd;
    if (errno != EEXIST) break;
  }
  return systemFailure("cannot create a file in", folder, errno);
}

// Writes the whole text to the temporary file, readable by all, and syncs it.
Status fillTemporary(Fd fd, const std::string& text, const std::string& path) {
  if (Status written = writeAll(fd.get(), text, path); !written) return written;
  if (::fchmod(fd.get(), 0644) != 0) return systemFailure("cannot chmod", path, errno);
  if (::fsync(fd.get()) != 0) return systemFailure("cannot sync", path, errno);
  return succeeded();
}

// Moves the temporary file into place under the first free entry name.
Result<std::string> moveToFreeName(int dirFd, const std::string& folder, const std::string& temp,
                                   const std::string& base) {
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    std::string name = base;
    if (n > 1) name.append("-").append(std::to_string(n));
    name.append(kEntrySuffix);
    if (moveIntoPlace(dirFd, temp, name)) {
      // The rename itself is durable only once the folder is synced; an entry
      // that is already in place is not worth failing for if this fails.
      ::fsync(dirFd);
      return name;
    }
    if (errno != EEXIST) return systemFailure("cannot move entry into place:", folder + "/" + name, errno);
  }
  return systemFailure("every entry name is taken:", folder + "/" + base + "*.desktop", EEXIST);
}

}  // namespace

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isEntryName(std::string_view name) {
  return name.size() > kEntrySuffix.size() && endsWith(name, kEntrySuffix) && name.find('/') == std::string_view::npos;
}

std::optional<std::string> autostartFolder() {
  const auto absolute = [](const char* value) { return value && value[0] == '/'; };
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (absolute(configHome)) {
    base = configHome;
  } else {
    const char* home = std::getenv("HOME");
    if (!absolute(home)) return std::nullopt;
    base = withoutTrailingSlashes(home);
    if (base == "/") base.clear();
    base += "/.config";
  }
  base = withoutTrailingSlashes(std::move(base));
  if (base == "/") base.clear();
  return base + "/autostart";
}

Status makeFolders(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return succeeded();
    return systemFailure("not a folder:", path, ENOTDIR);
  }
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int error = errno;
    if (error == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (error == EEXIST && ::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return systemFailure("cannot make folder", prefix + " (a link to nothing lies there)", ENOENT);
    }
    return systemFailure("cannot make folder", prefix, error == EEXIST ? ENOTDIR : error);
  }
  return succeeded();
}

Result<std::string> readEntry(const std::string& path) {
  // O_NONBLOCK: a FIFO planted under an entry name must not hang the caller.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return systemFailure("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return systemFailure("cannot stat", path, errno);
  if (!S_ISREG(st.st_mode)) return systemFailure("not a regular file:", path, EINVAL);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemFailure("cannot read", path, errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxEntrySize) return systemFailure("entry too large:", path, EFBIG);
  }
  return text;
}

Result<std::vector<std::string>> entryNames(const std::string& folder) {
  std::vector<std::string> names;
  Dir dir(::opendir(folder.c_str()));
  if (!dir.get()) {
    if (errno != ENOENT) return systemFailure("cannot list", folder, errno);
    return names;
  }
  const int dirFd = ::dirfd(dir.get());
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!isEntryName(name)) continue;
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> writeNewEntry(const std::string& folder, const std::string& base, const std::string& text) {
  Fd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return systemFailure("cannot open folder", folder, errno);
  std::string temp;
  Result<Fd> fd = createTemporary(dirFd.get(), folder, base, temp);
  if (!fd) return Failure{fd.failure()};
  Status filled = fillTemporary(std::move(*fd), text, folder + "/" + temp);
  Result<std::string> name = filled ? moveToFreeName(dirFd.get(), folder, temp, base) : Failure{filled.failure()};
  // A temporary file that did not become the entry is not left behind.
  if (!name) ::unlinkat(dirFd.get(), temp.c_str(), 0);
  return name;
}

}  // namespace tw::ls
