#include "Foundation/NSBundle.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace {

constexpr std::string_view kAppSuffix = ".app";

bool isAppBundleName(std::string_view folderName) {
  return folderName.size() > kAppSuffix.size() && folderName.ends_with(kAppSuffix);
}

// The folder part of a path: "/usr/bin" for "/usr/bin/x", "/" for "/x", "." for "x".
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The running executable's canonical path; empty (reason on standard error) when
// /proc/self/exe cannot be read.
std::string runningExecutablePath() {
  std::string link(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", link.data(), link.size());
  if (n < 0 || static_cast<std::size_t>(n) >= link.size()) {
    std::fprintf(stderr, "NSBundle: cannot read /proc/self/exe: %s\n",
                 n < 0 ? std::strerror(errno) : "path too long");
    return {};
  }
  link.resize(static_cast<std::size_t>(n));
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(link.c_str(), nullptr), &std::free);
  if (!resolved) {
    // The executable may have been replaced or removed since it started: keep the link text.
    std::fprintf(stderr, "NSBundle: cannot resolve %s: %s\n", link.c_str(), std::strerror(errno));
    return link;
  }
  return resolved.get();
}

}  // namespace

std::string NSBundle::bundlePathForExecutable(const std::string& executablePath) {
  const std::string folder = parentOf(executablePath);  // …/Contents/MacOS
  const std::string contents = parentOf(folder);         // …/Contents
  const std::string bundle = parentOf(contents);         // …/<X>.app
  if (lastComponent(folder) == "MacOS" && lastComponent(contents) == "Contents" &&
      isAppBundleName(lastComponent(bundle)) && folder != contents && contents != bundle) {
    return bundle;
  }
  return folder;
}

NSBundle* NSBundle::mainBundle() {
  // Never destroyed; made once, on first use.
  static NSBundle* const bundle = [] {
    const std::string executable = runningExecutablePath();
    auto* made = new NSBundle(executable.empty() ? std::string() : bundlePathForExecutable(executable));
    made->m_executablePath = executable;
    return made;
  }();
  return bundle;
}

NSBundle::NSBundle(std::string bundlePath) : m_bundlePath(std::move(bundlePath)) {}

std::string NSBundle::resourcePath() const {
  if (isAppBundleName(lastComponent(m_bundlePath))) return m_bundlePath + "/Contents/Resources";
  return m_bundlePath;
}
