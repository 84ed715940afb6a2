#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/CliCommands.h"

// Which cameras a command works on: a selection by model and version, and
// the targets an earlier report names.
namespace cli {

// True when `given` names the model: its code ("7010") or its name ("KS7010",
// any case). `name` is a further name kept for the camera (the record's).
bool ModelMatches(const std::string& given, std::uint32_t code, const std::string& name = {});

struct Selection {
    std::vector<std::string> models;  // any of them; none: every model
    std::optional<unsigned> below;
    std::optional<unsigned> atVersion;

    bool Active() const { return !models.empty() || below || atVersion; }
    // Empty when the camera is selected, otherwise why not: "other model",
    // "on 62100, not below 62000" or "on 62100, not 62200".
    std::string Reason(std::uint32_t model, unsigned version) const;
};
Selection SelectionOf(const Options& options);

// The targets of the report at `path` written by --report (CSV headed by the
// keys; JSON, an array of objects or one object per line, when the name ends
// in .json or the text begins with '[' or '{'): a row's MAC address, or its
// address when it has none. Objects with a "summary" key are no rows. Only
// the failed rows when `failedOnly`. Throws InputError naming the file and
// the reason.
std::vector<std::string> ReportTargets(const std::string& path, bool failedOnly);

}  // namespace cli
