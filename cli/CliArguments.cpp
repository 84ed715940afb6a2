#include <charconv>
#include <map>
#include <set>

#include "cli/CliCommands.h"
#include "cli/CliFormat.h"

namespace cli {
namespace {

struct OptionRule {
    bool takesValue;
    std::set<std::string> commands;
};

const std::map<std::string, OptionRule>& OptionTable() {
    static const std::map<std::string, OptionRule> table{
        {"--json",
         {false,
          {"find", "identify", "firmware", "hardware", "state save", "state load", "picture",
           "history", "inventory"}}},
        {"--csv", {false, {"find", "identify", "history", "inventory"}}},
        {"-q",
         {false,
          {"find", "identify", "firmware", "hardware", "state save", "state load", "picture"}}},
        {"-v",
         {false,
          {"find", "identify", "firmware", "hardware", "state save", "state load", "picture"}}},
        {"--mac", {true, {"history"}}},
        {"--since", {true, {"history"}}},
        {"--model",
         {true, {"inventory", "firmware", "hardware", "state save", "state load", "picture"}}},
        {"--below",
         {true, {"inventory", "firmware", "hardware", "state save", "state load", "picture"}}},
        {"--at-version", {true, {"firmware", "hardware", "state save", "state load", "picture"}}},
        {"--from-report", {true, {"firmware", "hardware", "state save", "picture"}}},
        {"--failed", {false, {"firmware", "hardware", "state save", "picture"}}},
        {"--temporary-addresses",
         {false, {"find", "firmware", "hardware", "state save", "state load", "picture"}}},
        {"--parallel",
         {true, {"find", "identify", "firmware", "hardware", "state save", "picture"}}},
        {"--report", {true, {"firmware", "hardware", "state save", "state load", "picture"}}},
        {"--dir", {true, {"state save", "picture"}}},
        {"-o", {true, {"picture"}}},
        {"--full", {false, {"picture"}}},
        {"--timeout",
         {true,
          {"find", "identify", "firmware", "hardware", "state save", "state load", "picture"}}},
        {"--time-scale", {true, {"firmware", "hardware"}}},
        {"--database",
         {true,
          {"find", "identify", "firmware", "hardware", "state save", "state load", "picture",
           "history", "inventory"}}},
        {"--search-deadline",
         {true, {"find", "firmware", "hardware", "state save", "state load", "picture"}}},
    };
    return table;
}

unsigned Number(const std::string& command, const std::string& option, const std::string& value,
                unsigned min, unsigned max) {
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < min ||
        n > max) {
        throw UsageError(option + " needs a whole number from " + std::to_string(min) + " to " +
                             std::to_string(max) + ", not '" + value + "'",
                         command);
    }
    return n;
}

// 2026-12-16, or with a time of day: 2026-12-16T08:30 (seconds optional).
bool IsDateOrTime(const std::string& text) {
    static const std::string shape = "dddd-dd-ddTdd:dd:dd";
    if (text.size() != 10 && text.size() != 16 && text.size() != 19) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
            return false;
        }
    }
    return true;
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

std::string PictureHelpText(const std::string& targets, const std::string& fleet,
                            const std::string& progress) {
    return "usage: kestrel-cli picture [OPTIONS] [--dir DIR | -o FILE] TARGET...\n\n"
           "Fetches each camera's current picture (half size; the four-sensor models send the\n"
           "picture they are set up for) and writes it as a JPEG file named ADDRESS.jpg in\n"
           "the current directory. A camera that sends no complete picture gets no file.\n" +
           targets +
           "\n  --dir DIR               write the files into DIR (made when missing)\n"
           "  -o FILE                 write the picture of the one camera to FILE\n"
           "  --full                  the camera's whole image size instead of half\n" +
           fleet + progress;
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
    static const std::set<std::string> commands{"find",     "identify",   "firmware",
                                                "hardware", "state save", "state load",
                                                "picture",  "history",    "inventory"};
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
        const auto rule = OptionTable().find(name);
        if (rule == OptionTable().end() || !rule->second.commands.count(o.command)) {
            throw UsageError("unknown option '" + name + "' for " + o.command, o.command);
        }
        if (rule->second.takesValue && !inlineValue) {
            if (i + 1 >= args.size()) {
                throw UsageError(name + " needs a value", o.command);
            }
            value = args[++i];
        } else if (!rule->second.takesValue && inlineValue) {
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
                throw UsageError("--mac needs a MAC address, not '" + value + "'", o.command);
            }
            o.mac = MacText(*mac);
        } else if (name == "--since") {
            if (!IsDateOrTime(value)) {
                throw UsageError(
                    "--since needs a date YYYY-MM-DD or a time YYYY-MM-DDTHH:MM, not '" + value +
                        "'",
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
    if (command == "find") {
        return R"(usage: kestrel-cli find [--json | --csv] [--temporary-addresses] [--parallel N]
                       [--timeout MS] [--search-deadline S]

Searches the workstation's network segments for cameras (three broadcast passes,
each found camera identified) and lists them in MAC order with the columns Mac,
Ip, Model, Version, Proc and Net. Model is the model's name as the window shows
it (KS7010); the number the camera reports (7010) is its code.

  --json                  an array of objects (mac, ip, model, code, version, proc, net)
  --csv                   comma-separated values with a header line
                          (Mac, Ip, Model, Code, Version, Proc, Net)
  --temporary-addresses   first give adapters that share one network a temporary
                          address of their own (needs group kestrel or CAP_NET_ADMIN);
                          removed on exit
  --parallel N            identify up to N found cameras at once (default 8; at least
                          8); cameras that answer the search but not their
                          identification are named on standard error
  --timeout MS            time-out of one camera command (default 1000)
  --database URL          note the cameras in the PostgreSQL record at URL instead
                          of the local record
  --search-deadline S     end the search after S seconds (default 60) with the
                          cameras identified by then; the addresses not asked
                          are named on standard error

Exit status: 0 when a camera was found, 1 when none was ("no cameras found" on
standard error), 2 for bad arguments.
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
  --database URL   record in the PostgreSQL record at URL instead of the local one

Exit status: 0 when every camera answered, 1 when one did not, 2 for bad arguments.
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
                          CSV otherwise; the columns mac, ip, model, code,
                          version_before, version, proc, net, result, message, file
  --temporary-addresses   give adapters temporary addresses before a search
  --search-deadline S     end a search after S seconds (default 60)
  --timeout MS            time-out of one camera command (default 1000)
  --database URL          record the run in the PostgreSQL record at URL
                          (postgresql://HOST/DB; the password comes from ~/.pgpass)
                          instead of the local record
)";
    const std::string progress = R"(
On a terminal every camera has a live line with its step and percentage; in a pipe
every step is a line "ADDRESS: step". A summary table follows. Exit status: 0 when
every camera succeeded, 1 when one failed or none was found, 2 for bad arguments
and unreadable or unfit files.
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
    if (command == "state") {
        return R"(usage: kestrel-cli state save [OPTIONS] TARGET...
       kestrel-cli state load [OPTIONS] FILE TARGET

Saves the registers of cameras to files, and loads such a file back into one
camera. "kestrel-cli state save --help" and "kestrel-cli state load --help"
describe each command and its options.
)";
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
               "112, 113 and 126, and identifies the camera again. The file is checked whole\n"
               "before the camera is touched: one line \"page, register, value\" per register,\n"
               "with the pages a save writes (0 to 6), registers 0 to 255 and values below\n"
               "65536.\n" +
               targets +
               "\n  --report FILE           write the summary as JSON (.json) or CSV, with the\n"
               "                          columns of the other commands' reports\n"
               "  --temporary-addresses   give adapters temporary addresses before a search\n"
               "  --search-deadline S     end a search after S seconds (default 60)\n"
               "  --timeout MS            time-out of one camera command (default 1000)\n" +
               progress;
    }
    if (command == "picture") {
        return PictureHelpText(targets, fleet, progress);
    }
    if (command == "history") {
        return R"(usage: kestrel-cli history [--mac MAC] [--since DATE] [--json | --csv]

Lists the runs kept in the record, oldest first, with every camera's result in
each: run, kind, start, the camera's MAC and address, result and whole message.
The record lives in $XDG_DATA_HOME/kestrel/kestrel.db (~/.local/share/kestrel).

  --mac MAC        only this camera's results
  --since DATE     only runs begun on or after DATE (YYYY-MM-DD or YYYY-MM-DDTHH:MM,
                   in UTC)
  --json, --csv    machine-readable output with every column: run, kind, started,
                   ended, ending, workstation, user, mac, ip, result, message, file,
                   file_size, file_sha256, version_before, version_after, confirmed,
                   total, next_may_have_landed
  --database URL   read the PostgreSQL record at URL instead of the local one

Exit status: 0, 1 when the record cannot be read, 2 for bad arguments.
)";
    }
    if (command == "inventory") {
        return R"(usage: kestrel-cli inventory [--model M]... [--below VERSION] [--json | --csv]

Lists every camera the record knows, with the address, model, firmware version
and capability words it last had, when it was first and last seen, and its last
result.

  --model M        only cameras of model M, a code (7010) or a name (KS7010);
                   repeatable
  --below VERSION  only cameras whose firmware version is below VERSION
  --json, --csv    machine-readable output with every column: mac, ip, model, code,
                   version, proc, net, first_seen, last_seen, last_result
  --database URL   read the PostgreSQL record at URL instead of the local one

Exit status: 0, 1 when the record cannot be read, 2 for bad arguments.
)";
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
  picture TARGET...            save each camera's current picture as a JPEG file
  history                      list the recorded runs and each camera's result
  inventory                    list every camera the record knows

"kestrel-cli COMMAND --help" describes a command and its options;
"kestrel-cli --version" prints the tool's version.
)";
}

}  // namespace cli
