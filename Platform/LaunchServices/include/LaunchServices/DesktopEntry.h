// The desktop entry file format, as far as login items need it: reading the
// [Desktop Entry] group, escaping string values, and quoting and splitting the
// Exec key. Pure functions: text in, text out; no file access.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::ls {

// The keys of a file's [Desktop Entry] group with their values unescaped.
// Comments, blank lines, other groups and lines without '=' are skipped; the
// first of duplicate keys wins. Null when the text has no [Desktop Entry] group.
std::optional<std::map<std::string, std::string>> parseDesktopEntry(std::string_view text);

// A string value escaped for the file: backslash, line feed, tab and carriage
// return as \\ \n \t \r, and leading and trailing spaces as \s (a reader trims
// the white space around a value).
std::string escapeValue(std::string_view value);
// The inverse of escapeValue; an unknown escape keeps its backslash.
std::string unescapeValue(std::string_view value);

// One program argument in the form that the Exec key takes, before value
// escaping: double-quoted when it holds a reserved character (with " ` $ and backslash
// escaped by a backslash), and every % doubled.
std::string quoteExecArgument(std::string_view argument);
// The arguments of an (unescaped) Exec value: quotes and their escapes removed,
// %% turned into %, other field codes dropped (an argument made only of a field
// code disappears). Null when a quote is not closed.
std::optional<std::vector<std::string>> splitExec(std::string_view exec);

}  // namespace tw::ls
