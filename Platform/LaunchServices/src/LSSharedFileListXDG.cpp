// The login-items list over XDG autostart: every *.desktop file of the user's
// autostart folder is an item. Entries that this layer writes carry the bundle
// path in X-Tarnwick-Bundle, which is what they resolve to.
//
// The folder's files are read and written by AutostartFiles, the program an
// entry starts is found by ProgramLookup; this file holds the list and its items.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AutostartFiles.h"
#include "LaunchServices/DesktopEntry.h"
#include "LaunchServices/LSSharedFileList.h"
#include "ProgramLookup.h"

using tw::ls::Failure;
using tw::ls::Program;
using tw::ls::Result;

namespace {

constexpr std::string_view kBundleKey = "X-Tarnwick-Bundle";

// Hands the failure of the API call that is returning to its caller, if it asked.
void remember(std::string* outFailure, const std::string& failure) {
  if (outFailure) *outFailure = failure;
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

OSStatus resolveTarget(const std::string& target, CFURLRef* outURL, std::string* outFailure) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    const int error = errno;
    remember(outFailure, tw::ls::systemFailure("cannot find target", target, error).message);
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

LSSharedFileListRef LSSharedFileListCreate(CFAllocatorRef inAllocator, CFStringRef inListType, CFTypeRef,
                                           std::string* outFailure) {
  if (!inListType || !CFEqual(inListType, kLSSharedFileListSessionLoginItems)) {
    remember(outFailure, "unknown list type " + CFDescription(inListType));
    return nullptr;
  }
  auto folder = tw::ls::autostartFolder();
  if (!folder) {
    remember(outFailure, "no autostart folder: neither XDG_CONFIG_HOME nor HOME is an absolute path");
    return nullptr;
  }
  return cfNew<LoginItemsList>(inAllocator, std::move(*folder));
}

LSSharedFileListItemRef LSSharedFileListInsertItemURL(LSSharedFileListRef inList, LSSharedFileListItemRef,
                                                      CFStringRef, CFTypeRef, CFURLRef inURL, CFDictionaryRef,
                                                      CFArrayRef, std::string* outFailure) {
  const LoginItemsList* list = asList(inList);
  if (!list || !inURL) {
    remember(outFailure, "no list or no URL");
    return nullptr;
  }
  const std::string path = tw::ls::withoutTrailingSlashes(tw::cf::urlPath(inURL));
  // A line break in a path would end the value in the entry file.
  if (path.empty() || tw::cf::hasControlCharacter(path)) {
    remember(outFailure, "refused path with a control character: " + CFDescription(inURL));
    return nullptr;
  }
  const Result<Program> program = tw::ls::findProgram(path);
  if (!program) {
    remember(outFailure, program.failure());
    return nullptr;
  }
  if (tw::cf::hasControlCharacter(program->executable)) {
    remember(outFailure, "refused executable path with a control character in " + path);
    return nullptr;
  }
  const std::string& folder = list->folder();
  if (const tw::ls::Status made = tw::ls::makeFolders(folder); !made) {
    remember(outFailure, made.failure());
    return nullptr;
  }

  // One item per application: an entry of ours for this bundle, even one the
  // user disabled (Hidden=true), is the item; it is not rewritten.
  // A folder that cannot be listed holds no item to find; writing the entry says
  // whether the folder can be used at all.
  const auto names = tw::ls::entryNames(folder);
  for (const std::string& name : names ? *names : std::vector<std::string>()) {
    const auto text = tw::ls::readEntry(folder + "/" + name);
    if (!text) continue;
    const auto keys = tw::ls::parseDesktopEntry(*text);
    if (!keys) continue;
    const auto bundle = keys->find(std::string(kBundleKey));
    if (bundle != keys->end() && bundle->second == path) return newItem(folder, name);
  }

  const auto name = tw::ls::writeNewEntry(folder, entryBaseName(program->name), entryText(*program, path));
  if (!name) {
    remember(outFailure, name.failure());
    return nullptr;
  }
  return newItem(folder, *name);
}

CFArrayRef LSSharedFileListCopySnapshot(LSSharedFileListRef inList, std::uint32_t* outSnapshotSeed,
                                       std::string* outFailure) {
  const LoginItemsList* list = asList(inList);
  if (!list) return nullptr;
  CFMutableArrayRef items = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  if (!items) return nullptr;
  // A folder that cannot be listed is an empty list.
  const auto names = tw::ls::entryNames(list->folder());
  if (!names) remember(outFailure, names.failure());
  for (const std::string& name : names ? *names : std::vector<std::string>()) {
    CFRef<LSSharedFileListItemRef> item = CFRef<LSSharedFileListItemRef>::adopt(newItem(list->folder(), name));
    if (item) CFArrayAppendValue(items, item.get());
  }
  if (outSnapshotSeed) *outSnapshotSeed = ++gSnapshotSeed;
  return items;
}

OSStatus LSSharedFileListItemResolve(LSSharedFileListItemRef inItem, std::uint32_t, CFURLRef* outURL, void*,
                                     std::string* outFailure) {
  if (outURL) *outURL = nullptr;
  const LoginItem* item = asItem(inItem);
  if (!item) return paramErr;
  const auto text = tw::ls::readEntry(item->path());
  if (!text) {
    remember(outFailure, text.failure());
    return kLSUnknownErr;
  }
  const auto keys = tw::ls::parseDesktopEntry(*text);
  if (!keys) {
    remember(outFailure, "no [Desktop Entry] group in " + item->path());
    return kLSUnknownErr;
  }
  if (const auto bundle = keys->find(std::string(kBundleKey)); bundle != keys->end()) {
    if (bundle->second.empty() || bundle->second.front() != '/') {
      remember(outFailure, "bundle path is not absolute in " + item->path());
      return kLSUnknownErr;
    }
    return resolveTarget(bundle->second, outURL, outFailure);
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
    remember(outFailure, "no absolute program path in " + item->path());
    return kLSUnknownErr;
  }
  return resolveTarget(program, outURL, outFailure);
}

OSStatus LSSharedFileListItemRemove(LSSharedFileListRef inList, LSSharedFileListItemRef inItem,
                                    std::string* outFailure) {
  const LoginItemsList* list = asList(inList);
  const LoginItem* item = asItem(inItem);
  // Only an entry of this list's folder is ever unlinked.
  if (!list || !item || item->folder() != list->folder() || !tw::ls::isEntryName(item->name())) {
    remember(outFailure, "not an item of this list: " + CFDescription(inItem));
    return paramErr;
  }
  if (::unlink(item->path().c_str()) != 0) {
    const int error = errno;
    remember(outFailure, tw::ls::systemFailure("cannot remove", item->path(), error).message);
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

}  // namespace tw::ls
