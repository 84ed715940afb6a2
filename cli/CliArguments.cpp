#include <algorithm>
#include <charconv>

#include "cli/CliCommandList.h"
#include "cli/CliCommands.h"
#include "cli/CliFormat.h"
#include "cli/CliInput.h"
#include "foundation/OutsideText.h"

namespace cli {
namespace {

unsigned Number(const std::string& command, const std::string& option, const std::string& value,
                unsigned min, unsigned max) {
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < min ||
        n > max) {
        throw UsageError(option + " needs a whole number from " + std::to_string(min) + " to " +
                             std::to_string(max) + ", not '" + EchoText(value) + "'",
                         command);
    }
    return n;
}

void CheckOperands(const Options& o) {
    const std::size_t n = o.operands.size();
    const auto need = [&](bool ok, const std::string& what) {
        if (!ok) {
            throw UsageError(o.command + " needs " + what, o.command);
        }
    };
    if (o.command == "find" || o.command == "history" || o.command == "inventory") {
        need(n == 0, "no operands");
    } else if (o.command == "identify") {
        need(n >= 1, "at least one camera ADDRESS");
    } else if (o.command == "firmware" || o.command == "hardware") {
        need(n >= 2 || (n == 1 && !o.fromReport.empty()),
             "a FILE or DIR and at least one TARGET or --from-report");
    } else if (o.command == "state save") {
        need(n >= 1 || !o.fromReport.empty(), "at least one TARGET or --from-report");
    } else if (o.command == "state load") {
        need(n == 2, "a FILE and exactly one TARGET");
    } else if (o.command == "picture") {
        need(n >= 1 || !o.fromReport.empty(), "at least one TARGET or --from-report");
        if (!o.output.empty() && !o.dir.empty()) {
            throw UsageError("-o and --dir exclude each other");
        }
        need(o.output.empty() || (n == 1 && o.operands[0] != "all"),
             "exactly one camera with -o FILE");
    }
    if (o.json && o.csv) {
        throw UsageError("--json and --csv exclude each other", o.command);
    }
    if (o.quiet && o.verbose) {
        throw UsageError("-q and -v exclude each other", o.command);
    }
    if (o.failedOnly && o.fromReport.empty()) {
        throw UsageError("--failed needs --from-report FILE", o.command);
    }
}

std::string Usage(const CommandEntry& command) {
    const std::string operands = OperandSynopsis(command);
    return "kestrel-cli " + command.name + " [OPTIONS]" + (operands.empty() ? "" : " " + operands);
}

// `text` in lines of at most 80 columns, the first after `first`, the others
// indented by `indent` spaces.
std::string Wrap(std::string first, const std::string& text, std::size_t indent) {
    std::string out;
    std::string line = std::move(first);
    bool empty = true;  // nothing after `first` or the indent yet
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        if (!empty && line.size() + 1 + word.size() > 80) {
            out += line + "\n";
            line = std::string(indent, ' ');
            empty = true;
        }
        line += (empty ? "" : " ") + word;
        empty = false;
    }
    return out + line + "\n";
}

std::string OptionLines(const std::string& command) {
    constexpr std::size_t column = 26;
    std::string out;
    for (const OptionEntry* o : OptionsOf(command)) {
        std::string label = "  " + o->name + (o->valueName.empty() ? "" : " " + o->valueName);
        if (label.size() + 2 > column) {
            out += label + "\n";
            label.clear();
        }
        label.resize(column, ' ');
        out += Wrap(label, o->help, column);
    }
    return out;
}

std::string CommandHelp(const CommandEntry& command) {
    return "usage: " + Usage(command) + "\n" + command.description + "\n" +
           OptionLines(command.name) + command.closing;
}

}  // namespace

Options ParseArguments(const std::vector<std::string>& args) {
    Options o;
    std::size_t i = 0;
    if (i < args.size() && (args[i] == "-h" || args[i] == "--help" || args[i] == "help")) {
        o.help = true;
        if (args[i] == "help" && i + 1 < args.size()) {
            o.command = args[i + 1];
            if (o.command == "state" && i + 2 < args.size()) {
                o.command += " " + args[i + 2];
            }
        }
        return o;
    }
    if (i < args.size() && args[i] == "--version") {
        o.version = true;
        return o;
    }
    if (i >= args.size()) {
        throw UsageError("no command given");
    }
    o.command = args[i++];
    if (o.command == "state") {
        if (i < args.size() && (args[i] == "-h" || args[i] == "--help")) {
            o.help = true;  // both state commands
            return o;
        }
        if (i >= args.size() || (args[i] != "save" && args[i] != "load")) {
            throw UsageError("state needs 'save' or 'load'", o.command);
        }
        o.command += " " + args[i++];
    }
    if (FindCommand(o.command) == nullptr) {
        throw UsageError("unknown command '" + EchoText(o.command) + "'");
    }

    bool optionsEnded = false;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            o.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            return o;
        }
        if (arg == "--version") {
            o.version = true;
            return o;
        }
        std::string name = arg;
        std::string value;
        bool inlineValue = false;
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        const OptionEntry* rule = FindOption(name, o.command);
        if (rule == nullptr) {
            throw UsageError("unknown option '" + EchoText(name) + "' for " + o.command, o.command);
        }
        if (rule->value != ValueKind::None && !inlineValue) {
            if (i + 1 >= args.size()) {
                throw UsageError(name + " needs a value", o.command);
            }
            value = args[++i];
        } else if (rule->value == ValueKind::None && inlineValue) {
            throw UsageError(name + " takes no value", o.command);
        }
        if (name == "--json") {
            o.json = true;
        } else if (name == "--csv") {
            o.csv = true;
        } else if (name == "--temporary-addresses") {
            o.temporaryAddresses = true;
        } else if (name == "--parallel") {
            o.parallel = Number(o.command, name, value, 1, 256);
        } else if (name == "--report") {
            if (value.empty()) {
                throw UsageError("--report needs a file name", o.command);
            }
            o.report = value;
        } else if (name == "--dir") {
            if (value.empty()) {
                throw UsageError("--dir needs a directory", o.command);
            }
            o.dir = value;
        } else if (name == "--full") {
            o.fullPicture = true;
        } else if (name == "-o") {
            if (value.empty()) {
                throw UsageError("-o needs a file name");
            }
            o.output = value;
        } else if (name == "--timeout") {
            o.timeoutMs = Number(o.command, name, value, 10, 60000);
        } else if (name == "--search-deadline") {
            o.searchDeadlineS = Number(o.command, name, value, 1, 3600);
        } else if (name == "--time-scale") {
            o.timeScale = Number(o.command, name, value, 1, 10000);
        } else if (name == "--database") {
            if (value.empty()) {
                throw UsageError("--database needs a postgresql:// URL or a file", o.command);
            }
            o.database = value;
        } else if (name == "--mac") {
            const auto mac = ParseMac(value);
            if (!mac) {
                throw UsageError("--mac needs a MAC address, not '" + EchoText(value) + "'",
                                 o.command);
            }
            o.mac = MacText(*mac);
        } else if (name == "--since") {
            if (!IsDateOrTime(value)) {
                throw UsageError(
                    "--since needs a date YYYY-MM-DD or a time YYYY-MM-DDTHH:MM, not '" +
                        EchoText(value) + "'",
                    o.command);
            }
            o.since = value;
        } else if (name == "--model") {
            if (value.empty()) {
                throw UsageError("--model needs a model code or name", o.command);
            }
            o.models.push_back(value);
        } else if (name == "--below") {
            o.below = Number(o.command, name, value, 1, 0xFFFFFFFFu);
        } else if (name == "--at-version") {
            o.atVersion = Number(o.command, name, value, 0, 0xFFFFFFFFu);
        } else if (name == "--from-report") {
            if (value.empty()) {
                throw UsageError("--from-report needs a report file", o.command);
            }
            o.fromReport = value;
        } else if (name == "--failed") {
            o.failedOnly = true;
        } else if (name == "-q") {
            o.quiet = true;
        } else if (name == "-v") {
            o.verbose = true;
        }
    }
    CheckOperands(o);
    return o;
}

std::string HelpText(const std::string& command) {
    if (const CommandEntry* entry = FindCommand(command)) {
        return CommandHelp(*entry);
    }
    if (command == "state") {
        return "usage: " + Usage(*FindCommand("state save")) + "\n       " +
               Usage(*FindCommand("state load")) + R"(

Saves the registers of cameras to files, and loads such a file back into one
camera. "kestrel-cli state save --help" and "kestrel-cli state load --help"
describe each command and its options.
)";
    }
    std::string commands;
    for (const CommandEntry& c : CommandList()) {
        const std::string operands = OperandSynopsis(c);
        std::string label = "  " + c.name + (operands.empty() ? "" : " " + operands);
        label.resize(std::max<std::size_t>(label.size() + 2, 31), ' ');
        commands += label + c.summary + "\n";
    }
    return R"(usage: kestrel-cli COMMAND [OPTIONS] [OPERANDS]

Finds, identifies and upgrades KS7000 cameras from scripts.

Commands:
)" + commands +
           R"(
"kestrel-cli COMMAND --help" describes a command and its options;
"kestrel-cli --version" prints the tool's version.
)";
}

}  // namespace cli
