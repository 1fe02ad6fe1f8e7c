// The file toolkit of the login-items list: the autostart folder, its entry
// files, and the atomic writing of a new entry. Every step reports its failure
// as its result; nothing is remembered between calls.
#pragma once

#include <dirent.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Result.h"

namespace tw::ls {

inline constexpr std::string_view kEntrySuffix = ".desktop";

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

bool endsWith(std::string_view text, std::string_view suffix);
std::string withoutTrailingSlashes(std::string path);
std::string baseName(const std::string& path);
// A file name <name>.desktop with no folder part.
bool isEntryName(std::string_view name);

// The user's autostart folder, from an absolute XDG_CONFIG_HOME or else HOME;
// null when neither is an absolute path.
std::optional<std::string> autostartFolder();

// mkdir -p: makes every missing folder of `path` with mode 0700.
Status makeFolders(const std::string& path);

// The text of an entry file; a failure when it cannot be read (missing, not a
// regular file, too large).
Result<std::string> readEntry(const std::string& path);

// The names of the folder's entries, sorted; none when the folder does not
// exist, a failure when it cannot be listed.
Result<std::vector<std::string>> entryNames(const std::string& folder);

// Writes `text` as a new entry of the folder under the first free name of
// `base`.desktop, `base`-2.desktop …, atomically and never over an existing
// file; the name used.
Result<std::string> writeNewEntry(const std::string& folder, const std::string& base, const std::string& text);

}  // namespace tw::ls
