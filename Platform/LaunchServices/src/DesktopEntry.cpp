/*
 * Converts between desktop entry text and the strings it stands for, in two nested layers. Writing
 * quotes a program path with quoteExecArgument and then passes the result through escapeValue;
 * reading goes the other way, with parseDesktopEntry undoing the escapes before splitExec undoes
 * the quotes. Swapping either order breaks the round trip for backslashes. The functions share no
 * state.
 */
#include "LaunchServices/DesktopEntry.h"

namespace tw::ls {
namespace {

std::string_view trim(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && (isSpace(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Characters that force an Exec argument into double quotes.
bool isReserved(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<': case '~':
    case '|': case '&': case ';': case '$': case '*': case '?': case '#': case '(': case ')': case '`':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Null means that no [Desktop Entry] header was found; a group without keys gives an empty map.
// Lines without '=' or with an empty key are skipped and do not fail the whole text.
std::optional<std::map<std::string, std::string>> parseDesktopEntry(std::string_view text) {
  std::map<std::string, std::string> keys;
  bool seenGroup = false;
  bool inGroup = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Only the first [Desktop Entry] group counts; a repeated one is ignored.
      inGroup = !seenGroup && line == "[Desktop Entry]";
      seenGroup = seenGroup || inGroup;
      continue;
    }
    if (!inGroup) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    // Trimming comes before unescaping, so that spaces written as \s survive. emplace keeps the
    // first value of a duplicate key.
    keys.emplace(std::string(key), unescapeValue(trim(line.substr(eq + 1))));
  }
  if (!seenGroup) return std::nullopt;
  return keys;
}

// Of several leading spaces only the first needs \s, since trimming stops at its backslash, while
// each trailing space gets its own.
std::string escapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ':
        // Leading and trailing spaces would be trimmed away on reading.
        out += i == 0 || value.find_first_not_of(' ', i) == std::string_view::npos ? "\\s" : " ";
        break;
      default: out += c;
    }
  }
  return out;
}

std::string unescapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // An unknown escape keeps its backslash, so \; stays \;.
      default:
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

// A percent sign is doubled because splitExec takes a single one for a field code, but it does not
// force quotes: 50% becomes 50%%, while a$b becomes "a\$b".
std::string quoteExecArgument(std::string_view argument) {
  bool quote = argument.empty();
  for (char c : argument) quote = quote || isReserved(c);
  std::string out;
  if (quote) out += '"';
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

std::optional<std::vector<std::string>> splitExec(std::string_view exec) {
  std::vector<std::string> args;
  std::string current;
  bool inArgument = false;   // something, even "", has been seen for `current`
  bool onlyFieldCode = true;  // `current` consists of field codes only
  bool inQuotes = false;
  const auto finish = [&] {
    // Field codes expand to nothing, so app %U "" yields app and an empty argument: %U leaves
    // onlyFieldCode set and is dropped, the quotes clear it.
    if (inArgument && !(onlyFieldCode && current.empty())) args.push_back(current);
    current.clear();
    inArgument = false;
    onlyFieldCode = true;
  };
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    // Tested before the quote state, so this applies inside quotes too; a percent sign that ends
    // the text is taken literally.
    if (c == '%' && i + 1 < exec.size()) {
      inArgument = true;
      if (exec[++i] == '%') {
        current += '%';
        onlyFieldCode = false;
      }
      continue;
    }
    if (inQuotes) {
      if (c == '"') {
        // The argument goes on after a closing quote: a"b c"d is the single argument ab cd.
        inQuotes = false;
      } else if (c == '\\' && i + 1 < exec.size() &&
                 (exec[i + 1] == '"' || exec[i + 1] == '`' || exec[i + 1] == '$' || exec[i + 1] == '\\')) {
        current += exec[++i];
      } else {
        current += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      finish();
      continue;
    }
    inArgument = true;
    if (c == '"') {
      inQuotes = true;
      onlyFieldCode = false;
      continue;
    }
    onlyFieldCode = false;
    current += c;
  }
  if (inQuotes) return std::nullopt;
  finish();
  return args;
}

}  // namespace tw::ls
