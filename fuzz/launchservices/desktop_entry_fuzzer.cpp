// Fuzzes the desktop entry format of the login items: reading a file must never crash;
// a value written with escapeValue reads back the same from a file (spaces at either end
// included); and program arguments quoted for the Exec key, joined and escaped, split
// back into the same arguments. The input is the file, then (split at each NUL byte) the
// value and the arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "LaunchServices/DesktopEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)tw::ls::parseDesktopEntry(input);

  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t nul; (nul = input.find('\0', start)) != std::string_view::npos; start = nul + 1)
    parts.emplace_back(input.substr(start, nul - start));
  parts.emplace_back(input.substr(start));

  const std::string& value = parts.front();
  const auto keys = tw::ls::parseDesktopEntry("[Desktop Entry]\nName=" + tw::ls::escapeValue(value) + "\n");
  if (!keys || keys->at("Name") != value) __builtin_trap();

  const std::vector<std::string> arguments(parts.begin() + 1, parts.end());
  std::string exec;
  for (const std::string& argument : arguments) {
    if (!exec.empty()) exec += ' ';
    exec += tw::ls::quoteExecArgument(argument);
  }
  if (arguments.empty()) return 0;
  const auto entry = tw::ls::parseDesktopEntry("[Desktop Entry]\nExec=" + tw::ls::escapeValue(exec) + "\n");
  if (!entry) __builtin_trap();
  const auto split = tw::ls::splitExec(entry->at("Exec"));
  if (!split || *split != arguments) __builtin_trap();
  return 0;
}
