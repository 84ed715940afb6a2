#pragma once
// kestrel-netadmin, the helper that holds CAP_NET_ADMIN so the programs need
// not: where it is, whether this process needs it, and running it.

#include <optional>
#include <string>
#include <vector>

namespace netadmin {

// True when the calling thread may change the network itself.
bool HasNetAdmin();

// The helper beside this program's installation ("../libexec/kestrel/..."
// from the program's folder) when this process may run it; nothing otherwise.
std::optional<std::string> FindHelper();

// Runs the helper with `args`, an empty environment and no terminal; true
// when it did what was asked (exit status 0).
bool RunHelper(const std::string& helper, const std::vector<std::string>& args);

}  // namespace netadmin
