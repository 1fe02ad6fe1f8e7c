// The login-items list over XDG autostart: every *.desktop file of the user's
// autostart folder is an item. Entries that this layer writes carry the bundle
// path in X-Tarnwick-Bundle, which is what they resolve to.
//
// The folder belongs to the user and other programs change it at any time, so
// nothing is cached: every call looks at the folder as it stands. An entry is
// written under a temporary name and moved into place with a rename that never
// replaces an existing file, so neither a half-written entry nor a clobbered
// entry of another program can be seen.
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
#include <dirent.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LaunchServices/DesktopEntry.h"
#include "LaunchServices/LSSharedFileList.h"

namespace {

constexpr std::string_view kBundleKey = "X-Tarnwick-Bundle";
constexpr std::string_view kEntrySuffix = ".desktop";
// Entries larger than this are not desktop entries that anyone wrote by hand
// or by program; they are refused instead of read.
constexpr std::size_t kMaxEntrySize = 64 * 1024;
// How many names (<name>.desktop, <name>-2.desktop …) an insertion tries.
constexpr int kMaxNameAttempts = 100;

thread_local std::string tLastError;

void fail(std::string what, const std::string& path, int error) {
  tLastError = std::move(what) + " " + path + ": " + std::strerror(error);
}

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Fd& operator=(Fd other) noexcept {
    std::swap(m_fd, other.m_fd);
    return *this;
  }
  Fd(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const noexcept { return m_fd; }
  explicit operator bool() const noexcept { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// Owns an open directory stream.
class Dir {
 public:
  explicit Dir(DIR* dir) noexcept : m_dir(dir) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (m_dir) ::closedir(m_dir);
  }
  DIR* get() const noexcept { return m_dir; }

 private:
  DIR* m_dir;
};

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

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

// The user's autostart folder, from an absolute XDG_CONFIG_HOME or else HOME.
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

// mkdir -p: makes every missing folder of `path` with mode 0700.
bool makeFolders(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    fail("not a folder:", path, ENOTDIR);
    return false;
  }
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int error = errno;
    if (error == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (error == EEXIST && ::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      fail("cannot make folder", prefix + " (a link to nothing lies there)", ENOENT);
      return false;
    }
    fail("cannot make folder", prefix, error == EEXIST ? ENOTDIR : error);
    return false;
  }
  return true;
}

// The text of an entry file, or null when it cannot be read (missing, not a
// regular file, too large).
std::optional<std::string> readEntry(const std::string& path) {
  // O_NONBLOCK: a FIFO planted under an entry name must not hang the caller.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    fail("cannot open", path, errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    fail("cannot stat", path, errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    fail("not a regular file:", path, EINVAL);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail("cannot read", path, errno);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxEntrySize) {
      fail("entry too large:", path, EFBIG);
      return std::nullopt;
    }
  }
  return text;
}

// The names of the folder's entries, sorted; empty when the folder cannot be read.
std::vector<std::string> entryNames(const std::string& folder) {
  std::vector<std::string> names;
  Dir dir(::opendir(folder.c_str()));
  if (!dir.get()) {
    if (errno != ENOENT) fail("cannot list", folder, errno);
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

// The executable of the application at `path` and its display name: a bundle's
// single executable in Contents/MacOS (the one named like the bundle when there
// are several), or `path` itself when it is an executable file.
struct Program {
  std::string name;
  std::string executable;
};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<Program> findProgram(const std::string& path) {
  const std::string base = baseName(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    fail("cannot find application", path, errno);
    return std::nullopt;
  }
  if (endsWith(base, ".app") && base.size() > 4 && S_ISDIR(st.st_mode)) {
    Program program{base.substr(0, base.size() - 4), {}};
    const std::string macos = path + "/Contents/MacOS";
    Dir dir(::opendir(macos.c_str()));
    if (!dir.get()) {
      fail("cannot list", macos, errno);
      return std::nullopt;
    }
    std::vector<std::string> executables;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string candidate = macos + "/" + entry->d_name;
      if (entry->d_name[0] != '.' && isExecutableFile(candidate)) executables.push_back(entry->d_name);
    }
    if (executables.size() == 1) {
      program.executable = macos + "/" + executables.front();
    } else if (std::find(executables.begin(), executables.end(), program.name) != executables.end()) {
      program.executable = macos + "/" + program.name;
    } else {
      fail(executables.empty() ? "no executable in" : "no single executable in", macos, ENOENT);
      return std::nullopt;
    }
    return program;
  }
  if (isExecutableFile(path)) return Program{base, path};
  fail("not an application:", path, ENOEXEC);
  return std::nullopt;
}

// The entry's file name for an application name: unsafe characters become '-',
// and the name never starts with a dot (which would hide it).
std::string entryBaseName(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    out += keep ? c : '-';
  }
  if (out.empty() || out.front() == '.') out.insert(out.begin(), '-');
  return out;
}

std::string entryText(const Program& program, const std::string& bundlePath) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + tw::ls::escapeValue(program.name) + "\n";
  text += "Exec=" + tw::ls::escapeValue(tw::ls::quoteExecArgument(program.executable)) + "\n";
  // Autostart skips the entry quietly once the application is gone.
  text += "TryExec=" + tw::ls::escapeValue(program.executable) + "\n";
  text += "NoDisplay=true\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  text += std::string(kBundleKey) + "=" + tw::ls::escapeValue(bundlePath) + "\n";
  return text;
}

bool writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail("cannot write", path, errno);
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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

std::atomic<std::uint32_t> gSnapshotSeed{0};

class LoginItemsList final : public LSSharedFileList {
 public:
  static CFTypeID typeIDStatic() {
    static const CFTypeID id = CFRuntimeRegisterType("LSSharedFileList");
    return id;
  }
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }
  explicit LoginItemsList(std::string folder) : m_folder(std::move(folder)) {}
  std::string description() const override { return "<LSSharedFileList " + m_folder + ">"; }
  const std::string& folder() const noexcept { return m_folder; }

 private:
  std::string m_folder;
};

class LoginItem final : public LSSharedFileListItem {
 public:
  static CFTypeID typeIDStatic() {
    static const CFTypeID id = CFRuntimeRegisterType("LSSharedFileListItem");
    return id;
  }
  CFTypeID typeID() const noexcept override { return typeIDStatic(); }
  // A position (first, last) names no entry and lives for the whole process.
  explicit LoginItem(std::string position) : m_name(std::move(position)) { makeImmortal(); }
  LoginItem(std::string folder, std::string name) : m_folder(std::move(folder)), m_name(std::move(name)) {}
  ~LoginItem() override = default;
  LoginItem(const LoginItem&) = delete;
  LoginItem& operator=(const LoginItem&) = delete;

  bool isEqual(const CFObject& other) const noexcept override {
    const auto* item = dynamic_cast<const LoginItem*>(&other);
    return item && item->m_folder == m_folder && item->m_name == m_name;
  }
  CFHashCode hash() const noexcept override { return std::hash<std::string>{}(m_name); }
  std::string description() const override { return "<LSSharedFileListItem " + path() + ">"; }

  bool isPosition() const noexcept { return m_folder.empty(); }
  const std::string& folder() const noexcept { return m_folder; }
  const std::string& name() const noexcept { return m_name; }
  std::string path() const { return isPosition() ? std::string() : m_folder + "/" + m_name; }

 private:
  std::string m_folder;
  std::string m_name;
};

LoginItem gItemLast("last");
LoginItem gItemBeforeFirst("before first");

const LoginItemsList* asList(LSSharedFileListRef list) { return dynamic_cast<const LoginItemsList*>(list); }
const LoginItem* asItem(LSSharedFileListItemRef item) {
  const auto* entry = dynamic_cast<const LoginItem*>(item);
  return entry && !entry->isPosition() ? entry : nullptr;
}

LSSharedFileListItemRef newItem(const std::string& folder, const std::string& name) {
  return cfNew<LoginItem>(kCFAllocatorDefault, folder, name);
}

// Writes `text` as a new entry of the folder under the first free name of
// `base`.desktop, `base`-2.desktop …; the name used, or null.
std::optional<std::string> writeNewEntry(const std::string& folder, const std::string& base, const std::string& text) {
  Fd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) {
    fail("cannot open folder", folder, errno);
    return std::nullopt;
  }
  static std::atomic<unsigned> counter{0};
  std::string temp;
  Fd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%d.%u.%llx.tmp", static_cast<int>(::getpid()), counter++,
                  static_cast<unsigned long long>(now));
    temp = "." + base + suffix;
    fd = Fd(::openat(dirFd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    fail("cannot create a file in", folder, errno);
    return std::nullopt;
  }
  const auto discard = [&] { ::unlinkat(dirFd.get(), temp.c_str(), 0); };
  const std::string tempPath = folder + "/" + temp;
  if (!writeAll(fd.get(), text, tempPath)) return discard(), std::nullopt;
  if (::fchmod(fd.get(), 0644) != 0) return fail("cannot chmod", tempPath, errno), discard(), std::nullopt;
  if (::fsync(fd.get()) != 0) return fail("cannot sync", tempPath, errno), discard(), std::nullopt;
  fd = Fd();
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    const std::string name = base + (n == 1 ? std::string() : "-" + std::to_string(n)) + std::string(kEntrySuffix);
    if (moveIntoPlace(dirFd.get(), temp, name)) {
      // The rename itself is durable only once the folder is synced; an entry
      // that is already in place is not worth failing for if this fails.
      ::fsync(dirFd.get());
      return name;
    }
    if (errno != EEXIST) {
      fail("cannot move entry into place:", folder + "/" + name, errno);
      discard();
      return std::nullopt;
    }
  }
  fail("every entry name is taken:", folder + "/" + base + "*.desktop", EEXIST);
  discard();
  return std::nullopt;
}

OSStatus resolveTarget(const std::string& target, CFURLRef* outURL) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    const int error = errno;
    fail("cannot find target", target, error);
    return error == ENOENT || error == ENOTDIR ? fnfErr : kLSUnknownErr;
  }
  if (!outURL) return noErr;
  *outURL = tw::cf::createFileURL(target);
  return *outURL ? noErr : kLSUnknownErr;
}

}  // namespace

const CFStringRef kLSSharedFileListSessionLoginItems = CFSTR("kLSSharedFileListSessionLoginItems");
const LSSharedFileListItemRef kLSSharedFileListItemLast = &gItemLast;
const LSSharedFileListItemRef kLSSharedFileListItemBeforeFirst = &gItemBeforeFirst;

CFTypeID LSSharedFileListGetTypeID() { return LoginItemsList::typeIDStatic(); }
CFTypeID LSSharedFileListItemGetTypeID() { return LoginItem::typeIDStatic(); }

LSSharedFileListRef LSSharedFileListCreate(CFAllocatorRef inAllocator, CFStringRef inListType, CFTypeRef) {
  if (!inListType || !CFEqual(inListType, kLSSharedFileListSessionLoginItems)) {
    tLastError = "unknown list type " + CFDescription(inListType);
    return nullptr;
  }
  auto folder = autostartFolder();
  if (!folder) {
    tLastError = "no autostart folder: neither XDG_CONFIG_HOME nor HOME is an absolute path";
    return nullptr;
  }
  return cfNew<LoginItemsList>(inAllocator, std::move(*folder));
}

LSSharedFileListItemRef LSSharedFileListInsertItemURL(LSSharedFileListRef inList, LSSharedFileListItemRef,
                                                      CFStringRef, CFTypeRef, CFURLRef inURL, CFDictionaryRef,
                                                      CFArrayRef) {
  const LoginItemsList* list = asList(inList);
  if (!list || !inURL) {
    tLastError = "no list or no URL";
    return nullptr;
  }
  const std::string path = withoutTrailingSlashes(tw::cf::urlPath(inURL));
  // A line break in a path would end the value in the entry file.
  if (path.empty() || hasControlCharacter(path)) {
    tLastError = "refused path with a control character: " + CFDescription(inURL);
    return nullptr;
  }
  const auto program = findProgram(path);
  if (!program) return nullptr;
  if (hasControlCharacter(program->executable)) {
    tLastError = "refused executable path with a control character in " + path;
    return nullptr;
  }
  const std::string& folder = list->folder();
  if (!makeFolders(folder)) return nullptr;

  // One item per application: an entry of ours for this bundle, even one the
  // user disabled (Hidden=true), is the item; it is not rewritten.
  for (const std::string& name : entryNames(folder)) {
    const auto text = readEntry(folder + "/" + name);
    if (!text) continue;
    const auto keys = tw::ls::parseDesktopEntry(*text);
    if (!keys) continue;
    const auto bundle = keys->find(std::string(kBundleKey));
    if (bundle != keys->end() && bundle->second == path) return newItem(folder, name);
  }

  const auto name = writeNewEntry(folder, entryBaseName(program->name), entryText(*program, path));
  if (!name) return nullptr;
  return newItem(folder, *name);
}

CFArrayRef LSSharedFileListCopySnapshot(LSSharedFileListRef inList, std::uint32_t* outSnapshotSeed) {
  const LoginItemsList* list = asList(inList);
  if (!list) return nullptr;
  CFMutableArrayRef items = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  if (!items) return nullptr;
  for (const std::string& name : entryNames(list->folder())) {
    CFRef<LSSharedFileListItemRef> item = CFRef<LSSharedFileListItemRef>::adopt(newItem(list->folder(), name));
    if (item) CFArrayAppendValue(items, item.get());
  }
  if (outSnapshotSeed) *outSnapshotSeed = ++gSnapshotSeed;
  return items;
}

OSStatus LSSharedFileListItemResolve(LSSharedFileListItemRef inItem, std::uint32_t, CFURLRef* outURL, void*) {
  if (outURL) *outURL = nullptr;
  const LoginItem* item = asItem(inItem);
  if (!item) return paramErr;
  const auto text = readEntry(item->path());
  if (!text) return kLSUnknownErr;
  const auto keys = tw::ls::parseDesktopEntry(*text);
  if (!keys) {
    tLastError = "no [Desktop Entry] group in " + item->path();
    return kLSUnknownErr;
  }
  if (const auto bundle = keys->find(std::string(kBundleKey)); bundle != keys->end()) {
    if (bundle->second.empty() || bundle->second.front() != '/') {
      tLastError = "bundle path is not absolute in " + item->path();
      return kLSUnknownErr;
    }
    return resolveTarget(bundle->second, outURL);
  }
  // An entry of another program: the program it starts.
  std::string program;
  if (const auto tryExec = keys->find("TryExec"); tryExec != keys->end() && !tryExec->second.empty()) {
    program = tryExec->second;
  } else if (const auto exec = keys->find("Exec"); exec != keys->end()) {
    const auto args = tw::ls::splitExec(exec->second);
    if (args && !args->empty()) program = args->front();
  }
  if (program.empty() || program.front() != '/') {
    tLastError = "no absolute program path in " + item->path();
    return kLSUnknownErr;
  }
  return resolveTarget(program, outURL);
}

OSStatus LSSharedFileListItemRemove(LSSharedFileListRef inList, LSSharedFileListItemRef inItem) {
  const LoginItemsList* list = asList(inList);
  const LoginItem* item = asItem(inItem);
  // Only an entry of this list's folder is ever unlinked.
  if (!list || !item || item->folder() != list->folder() || !isEntryName(item->name())) {
    tLastError = "not an item of this list: " + CFDescription(inItem);
    return paramErr;
  }
  if (::unlink(item->path().c_str()) != 0) {
    const int error = errno;
    fail("cannot remove", item->path(), error);
    return error == ENOENT ? fnfErr : kLSUnknownErr;
  }
  return noErr;
}

namespace tw::ls {
std::string listFolder(LSSharedFileListRef list) {
  const LoginItemsList* l = asList(list);
  return l ? l->folder() : std::string();
}

std::string itemEntryPath(LSSharedFileListItemRef item) {
  const LoginItem* i = asItem(item);
  return i ? i->path() : std::string();
}

const std::string& lastErrorMessage() { return tLastError; }
}  // namespace tw::ls
