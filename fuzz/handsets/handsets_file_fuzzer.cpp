// Fuzzes the handsets files' parser: every line gives at most one entry, one
// `telephony` or one problem, each named by a line number within the text; names
// are UTF-8 text without control characters or `#`; and the entries, written out
// again as the format wants them, parse to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "CoreFoundation/CFString.h"
#include "HandsetsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw::handsets;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ParsedFile parsed = parseHandsetsFile(text);

  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size(); ++lines) {
    const std::size_t nl = text.find('\n', at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  std::set<std::size_t> used;
  auto claim = [&](std::size_t line) {
    if (line == 0 || line > lines || !used.insert(line).second) std::abort();
  };
  for (const Entry& e : parsed.entries) {
    claim(e.line);
    if (e.name.find('#') != std::string::npos || tw::cf::hasControlCharacter(e.name) || !tw::cf::isValidUTF8(e.name))
      std::abort();
    if (!e.name.empty() && (e.name.front() == ' ' || e.name.back() == ' ')) std::abort();
  }
  for (const Problem& p : parsed.problems) {
    claim(p.line);
    if (p.reason.empty()) std::abort();
  }
  if (parsed.telephonyLine && (*parsed.telephonyLine == 0 || *parsed.telephonyLine > lines)) std::abort();

  // Written out with four-digit IDs a line may grow past the line bound: only the
  // entries that still fit are compared.
  std::string again;
  std::vector<const Entry*> written;
  for (const Entry& e : parsed.entries) {
    const std::string line = idText(e.vendor, e.product) + (e.name.empty() ? "" : " " + e.name);
    if (line.size() > kMaxLineBytes) continue;
    again += line + "\n";
    written.push_back(&e);
  }
  const ParsedFile reparsed = parseHandsetsFile(again);
  if (reparsed.entries.size() != written.size() || !reparsed.problems.empty()) std::abort();
  for (std::size_t i = 0; i < written.size(); ++i) {
    const Entry& a = *written[i];
    const Entry& b = reparsed.entries[i];
    if (a.vendor != b.vendor || a.product != b.product || a.name != b.name || b.line != i + 1) std::abort();
  }
  return 0;
}
