/*
 * Turns the words of a command line into an Options value and builds the help texts from the
 * command and option tables. ParseArguments settles the command first, because the meaning of an
 * option depends on it, then passes each option's value to the setter in its table entry and ends
 * with the operand checks. Bad input leaves as a UsageError. Requests for help or the version
 * return early, before those checks.
 */
#include <algorithm>
#include <charconv>

#include "cli/CliCommandList.h"
#include "cli/CliCommands.h"
#include "cli/CliFormat.h"
#include "cli/CliInput.h"
#include "foundation/OutsideText.h"

namespace cli {
namespace {

// from_chars takes no leading blank or plus sign and reports overflow through ec. The test on end
// refuses trailing text: "12x" stops at the x.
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

// The command's own operand rules, then the rules between options.
void CheckOperands(const Options& o) {
    // The command's own check runs first, so a missing operand is reported before a clash between
    // options.
    if (const CommandEntry* command = FindCommand(o.command); command && command->check) {
        command->check(o);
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
    // A word is not split, so one that is too long for the line still goes out whole and passes
    // column 80.
    std::string out;
    std::string line = std::move(first);
    // While this is true no blank is put before the word and no line break happens, which prevents
    // lines without a word.
    bool empty = true;  // nothing after `first` or the indent yet
    std::size_t at = 0;
    while (at < text.size()) {
        // Without another blank, find returns npos and min turns it into the end of the text; at
        // then passes the size and ends the loop.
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
        // A label needs two blanks before column 26, so up to 24 characters fit. A longer one gets
        // its own line, and the help starts in the same column below it.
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
    // "help state save" becomes the command "state save". The name is not checked here; HelpText
    // answers an unknown one with the general list.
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
        // Both words are joined because the tables know these commands as "state save" and "state
        // load".
        o.command += " " + args[i++];
    }
    if (FindCommand(o.command) == nullptr) {
        throw UsageError("unknown command '" + EchoText(o.command) + "'");
    }

    bool optionsEnded = false;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" counts as an operand, and after "--" so does a word that begins with a dash.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            o.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            // Returns without CheckOperands, so "firmware --help" works without a file or target.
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
        // Only the first equals sign splits, so a value may contain more of them.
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
            // The next word is taken whatever it looks like, which lets "-o -" name standard
            // output.
            value = args[++i];
        } else if (rule->value == ValueKind::None && inlineValue) {
            throw UsageError(name + " takes no value", o.command);
        }
        // Options without a range pass 0, and their setters ignore it.
        const unsigned number =
            rule->range ? Number(o.command, name, value, rule->range->min, rule->range->max) : 0;
        rule->set(o, value, number);
    }
    CheckOperands(o);
    return o;
}

std::string HelpText(const std::string& command) {
    // "state" alone is no table entry and gets its own text; other unknown names, the empty one
    // included, fall through to the list of commands.
    if (const CommandEntry* entry = FindCommand(command)) {
        return CommandHelp(*entry);
    }
    if (command == "state") {
        // The pointers are used unchecked, so both state commands must stay in the table.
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
        // Summaries start in column 31, or two blanks after a label that is too long for that.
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
