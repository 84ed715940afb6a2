#pragma once

#include <string>

namespace kestrel::record {

// True when the postgresql:// URL carries a password in any form libpq takes:
// in its user-info ("user:secret@"), or as a query key, percent-encoded or
// not ("?password=", "?pass%77ord="), also inside a database name that is
// itself a connection string.
bool DatabaseUrlCarriesPassword(const std::string& url);

}  // namespace kestrel::record
