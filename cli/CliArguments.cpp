#include <charconv>
#include <map>
#include <set>

#include "cli/CliCommands.h"

namespace cli {
namespace {

struct OptionRule {
    bool takesValue;
    std::set<std::string> commands;
};

const std::map<std::string, OptionRule>& OptionTable() {
    static const std::map<std::string, OptionRule> table{
        {"--json", {false, {"find", "identify"}}},
        {"--csv", {false, {"find", "identify"}}},
        {"--temporary-addresses",
         {false, {"find", "firmware", "hardware", "state save", "state load"}}},
        {"--parallel", {true, {"find", "identify", "firmware", "hardware", "state save"}}},
        {"--report", {true, {"firmware", "hardware", "state save", "state load"}}},
        {"--dir", {true, {"state save"}}},
        {"--timeout",
         {true, {"find", "identify", "firmware", "hardware", "state save", "state load"}}},
        {"--time-scale", {true, {"firmware", "hardware"}}},
    };
    return table;
}

unsigned Number(const std::string& option, const std::string& value, unsigned min, unsigned max) {
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < min ||
        n > max) {
        throw UsageError(option + " needs a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not '" + value + "'");
    }
    return n;
}

void CheckOperands(const Options& o) {
    const std::size_t n = o.operands.size();
    const auto need = [&](bool ok, const std::string& what) {
        if (!ok) {
            throw UsageError(o.command + " needs " + what);
        }
    };
    if (o.command == "find") {
        need(n == 0, "no operands");
    } else if (o.command == "identify") {
        need(n >= 1, "at least one camera ADDRESS");
    } else if (o.command == "firmware" || o.command == "hardware") {
        need(n >= 2, "a FILE and at least one TARGET");
    } else if (o.command == "state save") {
        need(n >= 1, "at least one TARGET");
    } else if (o.command == "state load") {
        need(n == 2, "a FILE and exactly one TARGET");
    }
    if (o.json && o.csv) {
        throw UsageError("--json and --csv exclude each other");
    }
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
    if (i >= args.size()) {
        throw UsageError("no command given");
    }
    o.command = args[i++];
    if (o.command == "state") {
        if (i < args.size() && (args[i] == "-h" || args[i] == "--help")) {
            o.help = true;
            return o;
        }
        if (i >= args.size() || (args[i] != "save" && args[i] != "load")) {
            throw UsageError("state needs 'save' or 'load'");
        }
        o.command += " " + args[i++];
    }
    static const std::set<std::string> commands{"find",     "identify",   "firmware",
                                                "hardware", "state save", "state load"};
    if (!commands.count(o.command)) {
        throw UsageError("unknown command '" + o.command + "'");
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
        std::string name = arg;
        std::string value;
        bool inlineValue = false;
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        const auto rule = OptionTable().find(name);
        if (rule == OptionTable().end() || !rule->second.commands.count(o.command)) {
            throw UsageError("unknown option '" + name + "' for " + o.command);
        }
        if (rule->second.takesValue && !inlineValue) {
            if (i + 1 >= args.size()) {
                throw UsageError(name + " needs a value");
            }
            value = args[++i];
        } else if (!rule->second.takesValue && inlineValue) {
            throw UsageError(name + " takes no value");
        }
        if (name == "--json") {
            o.json = true;
        } else if (name == "--csv") {
            o.csv = true;
        } else if (name == "--temporary-addresses") {
            o.temporaryAddresses = true;
        } else if (name == "--parallel") {
            o.parallel = Number(name, value, 1, 256);
        } else if (name == "--report") {
            if (value.empty()) {
                throw UsageError("--report needs a file name");
            }
            o.report = value;
        } else if (name == "--dir") {
            if (value.empty()) {
                throw UsageError("--dir needs a directory");
            }
            o.dir = value;
        } else if (name == "--timeout") {
            o.timeoutMs = Number(name, value, 10, 60000);
        } else if (name == "--time-scale") {
            o.timeScale = Number(name, value, 1, 10000);
        }
    }
    CheckOperands(o);
    return o;
}

std::string HelpText(const std::string& command) {
    if (command == "find") {
        return R"(usage: kestrel-cli find [--json | --csv] [--temporary-addresses] [--parallel N]
                       [--timeout MS]

Searches the workstation's network segments for cameras (three broadcast passes,
each found camera identified) and lists them in MAC order with the columns Mac,
Ip, Model, Version, Proc and Net.

  --json                  an array of objects (mac, ip, model, code, version, proc, net)
  --csv                   comma-separated values with a header line
  --temporary-addresses   first give adapters that share one network a temporary
                          address of their own (needs CAP_NET_ADMIN); removed on exit
  --parallel N            identify up to N found cameras at once (default 8; at least
                          8); cameras that answer the search but not their
                          identification are named on standard error
  --timeout MS            time-out of one camera command (default 1000)
)";
    }
    if (command == "identify") {
        return R"(usage: kestrel-cli identify [--json | --csv] [--parallel N] [--timeout MS] ADDRESS...

Identifies the camera at each IPv4 address (five attempts, 100 ms apart) and prints
its identification record: model, firmware version, second version word, the two
capability words (Proc, Net), the mini flag and the option bit.

  --json, --csv    machine-readable output instead of the table
  --parallel N     identify up to N cameras at once (default 1)
  --timeout MS     time-out of one camera command (default 1000)
)";
    }
    const std::string targets = R"(
A TARGET is an IPv4 address, a MAC address (02-00-00-0B-C2-3F or 02:00:00:0b:c2:3f)
or "all" for every camera a search finds. MAC addresses and "all" start a search.
)";
    const std::string fleet =
        R"(  --parallel N            work on up to N cameras at once, each with its own camera
                          client (default 1); the results do not depend on N
  --report FILE           write the summary to FILE: JSON when FILE ends in .json,
                          CSV otherwise
  --temporary-addresses   give adapters temporary addresses before a search
  --timeout MS            time-out of one camera command (default 1000)
)";
    const std::string progress = R"(
On a terminal every camera has a live line with its step and percentage; in a pipe
every step is a line "ADDRESS: step". A summary table follows. Exit status: 0 when
every camera succeeded, 1 when one failed or none was found, 2 for bad arguments
and unreadable files.
)";
    if (command == "firmware") {
        return "usage: kestrel-cli firmware [OPTIONS] FILE TARGET...\n\n"
               "Writes the firmware FILE (hexadecimal words; its name begins with \"fwupdate\")\n"
               "into each camera word by word, restarts the camera and waits up to a minute for\n"
               "it to answer again. A camera whose model code (7010) or model name (KS7010)\n"
               "does not appear in the file's full path is refused: \"File incompatible with\n"
               "selected camera.\"\n" +
               targets + "\n" + fleet +
               "  --time-scale N          waits pass N times faster (labs of virtual cameras)\n" +
               progress;
    }
    if (command == "hardware") {
        return "usage: kestrel-cli hardware [OPTIONS] FILE TARGET...\n\n"
               "Sends the logic image FILE (its name begins with \"hwupdate\") to each camera in\n"
               "one transfer, tells the camera to apply it and waits for its answer, with a\n"
               "second attempt when the first fails; a path containing \"quad\" also sets the\n"
               "four-sensor register. Applying takes minutes: do not disconnect the cameras'\n"
               "power meanwhile. When both attempts fail on a camera the file is taken as\n"
               "corrupted and no further camera is begun.\n" +
               targets + "\n" + fleet +
               "  --time-scale N          waits pass N times faster (labs of virtual cameras)\n" +
               progress;
    }
    if (command == "state save") {
        return "usage: kestrel-cli state save [OPTIONS] TARGET...\n\n"
               "Reads every register of pages 0 to 6 of each camera into a new file named\n"
               "ADDRESS#YYYY-MM-DD@HH-MM.SS.mmm.dat in the current directory.\n" +
               targets +
               "\n  --dir DIR               write the files into DIR (made when missing)\n" +
               fleet + progress;
    }
    if (command == "state load") {
        return "usage: kestrel-cli state load [OPTIONS] FILE TARGET\n\n"
               "Writes the registers of a state FILE into one camera, leaving out registers\n"
               "112, 113 and 126. The file is checked whole before the camera is touched.\n" +
               targets +
               "\n  --report FILE           write the summary as JSON (.json) or CSV\n"
               "  --temporary-addresses   give adapters temporary addresses before a search\n"
               "  --timeout MS            time-out of one camera command (default 1000)\n" +
               progress;
    }
    return R"(usage: kestrel-cli COMMAND [OPTIONS] [OPERANDS]

Finds, identifies and upgrades KS7000 cameras from scripts.

Commands:
  find                         list the cameras on the network segments
  identify ADDRESS...          print each camera's identification record
  firmware FILE TARGET...      upgrade the firmware
  hardware FILE TARGET...      upgrade the logic image
  state save TARGET...         save each camera's registers to a file
  state load FILE TARGET       load a state file into one camera

"kestrel-cli COMMAND --help" describes a command and its options.
)";
}

}  // namespace cli
