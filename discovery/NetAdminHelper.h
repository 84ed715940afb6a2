#pragma once
// kestrel-netadmin, the helper that holds CAP_NET_ADMIN so the programs need
// not: where it is, whether this process needs it, and running it.

#include <functional>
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
// when it did what was asked (exit status 0). What it wrote on its standard
// error, its reason for refusing, goes to `refusal` when given.
bool RunHelper(const std::string& helper, const std::vector<std::string>& args,
               std::string* refusal = nullptr);

// Why a change of the network was refused, for the user. By default it goes
// to standard error as "program: text", each text once in a row; a front end
// may take it instead.
using RefusalSink = std::function<void(const std::string&)>;
void SetRefusalSink(RefusalSink sink);
void ReportRefusal(const std::string& text);

}  // namespace netadmin
