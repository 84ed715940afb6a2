#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text that came from outside: cameras and their web servers, file names,
// reports, the database server, the host name. It is kept as received and
// made safe where it is shown, by these functions alone.

// For a terminal and plain text (text tables, CSV, standard error): each
// control character (C0, DEL, C1) and each byte that is not UTF-8 becomes
// \xNN (ESC is \x1b). Anything else is left as it is, so a second pass changes
// nothing.
std::string PlainText(std::string_view text);

// The inside of a JSON string, always valid UTF-8: '"' and '\' escaped, line
// ends and tabs as \n, \r, \t, other control characters as \u00NN, and each
// byte that is not UTF-8 as U+FFFD.
std::string JsonText(std::string_view text);

// For a store that takes UTF-8 only and no NUL: each byte that is not UTF-8,
// and each NUL, becomes U+FFFD.
std::string Utf8Text(std::string_view text);

// Input echoed in an error text: at most `limit` characters of it, then "…";
// in PlainText form.
inline constexpr std::size_t kEchoLimit = 200;
std::string EchoText(std::string_view text, std::size_t limit = kEchoLimit);

// A CSV field in PlainText form. A field a spreadsheet would take for a
// formula (it begins with '=', '+', '-', '@', a tab or a carriage return, and
// is no number such as -5) gets a leading '. Quoted when it holds a comma or
// a quote.
std::string CsvField(std::string_view text);
// A field as CSV gives it back, without the ' that CsvField put in front.
std::string CsvFieldRead(std::string_view field);
