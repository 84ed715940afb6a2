#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/CliCommands.h"

// The one list of kestrel-cli's commands and their options, with what each
// does. The parser, the dispatch, the help, the bash completion and the check
// of the manual page all read it, so a command or option cannot be known to
// one and missing from another, and a new one is one entry.
namespace cli {

struct Context;

// What a value or an operand is, for the completion.
enum class ValueKind {
    None,     // an option without a value
    Text,     // nothing to offer
    File,     // a file name
    Dir,      // a folder
    Path,     // a file or a folder
    Output,   // a file name or "-"
    Target,   // an address, a MAC or "all"
    Address,  // an IPv4 address
};

struct Operand {
    std::string name;  // FILE, TARGET, ADDRESS, "FILE|DIR"
    ValueKind kind;
    bool repeated = false;  // TARGET...
};

// Does the command's work; returns the exit status.
using CommandHandler = int (*)(const Context& context);
// Throws UsageError when the operands do not fit the command.
using OperandCheck = void (*)(const Options& options);

struct CommandEntry {
    std::string name;  // "find", "state save"
    std::vector<Operand> operands;
    std::string summary;      // one line in the tool's help
    std::string description;  // paragraphs between the usage line and the options
    std::string closing;      // paragraphs after the options: output and exit status
    CommandHandler run = nullptr;
    OperandCheck check = nullptr;
    // Reads the record instead of recording a run.
    bool readsRecord = false;
};

// The whole numbers an option accepts.
struct NumberRange {
    unsigned min;
    unsigned max;
};

// Keeps an option's value in the options, the command already known;
// `number` is the value read as a number when the entry has a range. Throws
// UsageError for a value it refuses.
using OptionSetter = void (*)(Options& options, const std::string& value, unsigned number);

struct OptionEntry {
    std::string name;       // "--parallel", "-o"
    std::string valueName;  // "N"; empty for an option without a value
    ValueKind value;
    std::string help;  // one sentence, wrapped by the help
    std::vector<std::string> commands;
    OptionSetter set = nullptr;
    std::optional<NumberRange> range;
};

// In the order the tool's help lists them.
const std::vector<CommandEntry>& CommandList();
// In the order each command's help lists them. One option may have several
// entries, each with its own help for its own commands.
const std::vector<OptionEntry>& OptionList();

const CommandEntry* FindCommand(const std::string& name);
// The entry of `name` for `command`; null when the command does not take it.
const OptionEntry* FindOption(const std::string& name, const std::string& command);
// The options `command` takes, in the help's order, each named once.
std::vector<const OptionEntry*> OptionsOf(const std::string& command);

// "FILE|DIR TARGET..."
std::string OperandSynopsis(const CommandEntry& command);

// The bash completion of kestrel-cli.
std::string CompletionScript();

}  // namespace cli
