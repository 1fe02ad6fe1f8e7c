// The strings-table file format (Localizable.strings): pairs `"key" = "value";`.
//
// Comments (/* … */ and // to the end of the line) and white space may stand
// between tokens. A token is a quoted string or a run of letters, digits and
// `_$:./-`. `"key";` alone maps the key to itself. In quoted strings: \" \\ \n \t
// \r \a \b \f \v, \0 to \377 (octal, a byte), \uXXXX and \UXXXX (a UTF-16 unit;
// a surrogate pair makes one character); any other escaped character stands for
// itself. The file is UTF-8 (a byte-order mark is skipped) or UTF-16 with a
// byte-order mark. A later pair with the same key replaces an earlier one.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace tw::ns {

using StringsTable = std::map<std::string, std::string>;

// The table, or none when the text is malformed (*error, when given, says where).
std::optional<StringsTable> parseStringsFile(std::span<const std::byte> bytes, std::string* error = nullptr);

}  // namespace tw::ns
