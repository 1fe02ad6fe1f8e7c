/*
 * Resolves an application path to the file to start and a name for it. findProgram decides between
 * a bundle folder and a plain executable file; for a bundle, findBundleProgram lists
 * Contents/MacOS and picks one candidate. Failures come back as a Result with the path and the
 * system's reason.
 */
#include "ProgramLookup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "AutostartFiles.h"

namespace tw::ls {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The executable of the bundle at `path` (a folder named <name>.app).
Result<Program> findBundleProgram(const std::string& path, const std::string& base) {
  // Cuts the four characters of ".app"; findProgram has checked that the name is longer than that.
  Program program{base.substr(0, base.size() - 4), {}};
  const std::string macos = path + "/Contents/MacOS";
  Dir dir(::opendir(macos.c_str()));
  if (!dir.get()) return systemFailure("cannot list", macos, errno);
  std::vector<std::string> executables;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string candidate = macos + "/" + entry->d_name;
    if (entry->d_name[0] != '.' && isExecutableFile(candidate)) executables.push_back(entry->d_name);
  }
  // A single executable wins whatever its name. With Foo and helper in Foo.app, Foo is chosen;
  // with only helper and tool, the lookup fails.
  if (executables.size() == 1) {
    program.executable = macos + "/" + executables.front();
  } else if (std::find(executables.begin(), executables.end(), program.name) != executables.end()) {
    program.executable = macos + "/" + program.name;
  } else {
    return systemFailure(executables.empty() ? "no executable in" : "no single executable in", macos, ENOENT);
  }
  return program;
}

}  // namespace

Result<Program> findProgram(const std::string& path) {
  const std::string base = baseName(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return systemFailure("cannot find application", path, errno);
  // A regular file named like a bundle falls through to the executable check.
  if (endsWith(base, ".app") && base.size() > 4 && S_ISDIR(st.st_mode)) return findBundleProgram(path, base);
  if (isExecutableFile(path)) return Program{base, path};
  return systemFailure("not an application:", path, ENOEXEC);
}

}  // namespace tw::ls
