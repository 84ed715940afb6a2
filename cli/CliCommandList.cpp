/*
 * Holds the tables that define the kestrel-cli commands and options, and generates the bash
 * completion from them. A command entry carries its operands, help texts, the function that runs
 * it and its operand check; an option entry carries its value kind, the commands it belongs to,
 * its setter and an optional number range. Lookups return pointers into tables that are built once
 * and stay unchanged. Since parsing, help and completion read the same entries, a change to a
 * table reaches all three.
 */
#include "cli/CliCommandList.h"

#include <algorithm>
#include <set>

#include "cli/CliFleet.h"
#include "cli/CliFormat.h"
#include "cli/CliInput.h"
#include "foundation/OutsideText.h"

namespace cli {
namespace {

// Appended to the description of commands that take a TARGET. The text starts with a line break,
// and the description before it ends with one, which gives the blank line between the paragraphs.
const std::string kTargets = R"txt(
A TARGET is an IPv4 address, a MAC address (02-00-00-0B-C2-3F or
02:00:00:0b:c2:3f) or "all" for every camera a search finds. MAC addresses and
"all" start a search. --model, --below and --at-version select among the cameras
the targets give; the others are listed as skipped and leave the exit status as
it is.
)txt";

// Shared closing of the fleet commands; CommandHelp prints it after the option list. The exit
// statuses and the Ctrl-C behaviour stated here are promises to scripts, so a change in the run
// code has to be matched in this text.
const std::string kFleetClosing = R"txt(
On a terminal every camera at work has a live line with its step and percentage;
with more cameras than rows it shows the cameras at work and one overall line
"37/200 done, 2 failed, 1 skipped, about 4 min left". In a pipe every step is a
line "ADDRESS: step" that begins with the time. The totals close every run. -q
prints only the summary and errors, -v every step with a time stamp; with --json
every camera is one JSON line as it finishes and the summary object comes last.
Errors and warnings go to standard error.

Exit status: 0 when every selected camera succeeded (cameras skipped by the
selection do not count), 1 when one failed or none was found, 2 for bad
arguments and unreadable or unfit files, 130 after Ctrl-C when it stopped, cut
short or kept from beginning any camera (a run whose every camera finished
anyway exits as without Ctrl-C).

Ctrl-C (or SIGTERM, SIGHUP) stops at safe points: no further camera begins and
each camera at work finishes its current step; a firmware upgrade stops between
two words, or goes through its restart once every word is written. A second
Ctrl-C cuts short: waits end, the cameras at work end "interrupted" with how far
they got, and whatever still runs a second later is cut off.
)txt";

// Only the firmware and hardware entries include this paragraph, placed before kTargets, since
// they are the ones whose first operand may be a folder.
const std::string kFolderRule = R"txt(
Given a folder DIR instead of a FILE, each camera gets the one file below DIR
whose name has that beginning and whose path below DIR holds the camera's model
code or name; a folder named after a model fits nothing by itself. A camera with
no such file is "skipped (no file for this model)". Two files that fit one model
are refused before any search, naming both (exit status 2).
)txt";

// The constants in this namespace are built during static initialization, and the two tables copy
// them on first use. Calling CommandList or OptionList from another file's static initializer
// could therefore read them before they exist. The second list leaves out "state load", which
// takes exactly one target, so --from-report, --failed and --parallel are unknown there.
const std::vector<std::string> kFleet{"firmware", "hardware", "state save", "state load",
                                      "picture"};
// The fleet commands that take several targets.
const std::vector<std::string> kMany{"firmware", "hardware", "state save", "picture"};

// The first list is taken by value, so it can be extended and returned while the caller's own
// list, such as kFleet, stays as it is.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds messages of the form "state load needs a FILE and exactly one TARGET", so what has to
// read as the object of "needs". The command goes along as the error's second argument.
void Need(const Options& o, bool ok, const std::string& what) {
    if (!ok) {
        throw UsageError(o.command + " needs " + what, o.command);
    }
}

// For commands that take options only; the message then reads "find needs no operands".
void NoOperands(const Options& o) {
    Need(o, o.operands.empty(), "no operands");
}

// The first operand is the file or folder, so two operands are needed when the targets are typed.
// With --from-report the targets come from the report and the file alone is enough: "firmware FILE
// --from-report r.csv" has one operand and passes.
void FileAndTargets(const Options& o) {
    const std::size_t n = o.operands.size();
    Need(o, n >= 2 || (n == 1 && !o.fromReport.empty()),
         "a FILE or DIR and at least one TARGET or --from-report");
}

// Typed targets and a report may be given together; only the lack of both is refused.
void Targets(const Options& o) {
    Need(o, !o.operands.empty() || !o.fromReport.empty(), "at least one TARGET or --from-report");
}

// A value that must not be empty, refused with `need`.
std::string NotEmpty(const Options& o, const std::string& value, const std::string& need) {
    // An empty value can arrive through "--report=" or a quoted empty word. Refusing it here
    // matters because an empty string in Options also stands for "not given": CheckOperands, for
    // example, tests fromReport that way.
    if (value.empty()) {
        throw UsageError(need, o.command);
    }
    return value;
}

// The setters, one per option however many entries it has.
void SetJson(Options& o, const std::string&, unsigned) {
    // The setters share one signature so that the table can hold them alike. The text goes unused
    // where a number or a flag is wanted, and the number is 0 for an option without a range.
    o.json = true;
}
void SetCsv(Options& o, const std::string&, unsigned) {
    o.csv = true;
}
void SetQuiet(Options& o, const std::string&, unsigned) {
    o.quiet = true;
}
void SetVerbose(Options& o, const std::string&, unsigned) {
    o.verbose = true;
}
// The one setter that appends, which makes --model repeatable. The others assign, so when such an
// option is given twice the last value stays.
void SetModel(Options& o, const std::string& value, unsigned) {
    o.models.push_back(NotEmpty(o, value, "--model needs a model code or name"));
}
// The number has already been checked against the range in the option's entry, so the numeric
// setters store it without a test of their own.
void SetBelow(Options& o, const std::string&, unsigned n) {
    o.below = n;
}
void SetAtVersion(Options& o, const std::string&, unsigned n) {
    o.atVersion = n;
}
void SetFromReport(Options& o, const std::string& value, unsigned) {
    o.fromReport = NotEmpty(o, value, "--from-report needs a report file");
}
void SetFailed(Options& o, const std::string&, unsigned) {
    o.failedOnly = true;
}
void SetParallel(Options& o, const std::string&, unsigned n) {
    o.parallel = n;
}
// The file is not opened here; only an empty name is refused while the arguments are parsed.
void SetReport(Options& o, const std::string& value, unsigned) {
    o.report = NotEmpty(o, value, "--report needs a file name");
}
void SetDir(Options& o, const std::string& value, unsigned) {
    o.dir = NotEmpty(o, value, "--dir needs a directory");
}
void SetOutput(Options& o, const std::string& value, unsigned) {
    if (value.empty()) {
        throw UsageError("-o needs a file name");
    }
    o.output = value;
}
void SetFull(Options& o, const std::string&, unsigned) {
    o.fullPicture = true;
}
void SetTemporaryAddresses(Options& o, const std::string&, unsigned) {
    o.temporaryAddresses = true;
}
void SetSearchDeadline(Options& o, const std::string&, unsigned n) {
    o.searchDeadlineS = n;
}
void SetTimeout(Options& o, const std::string&, unsigned n) {
    o.timeoutMs = n;
}
void SetTimeScale(Options& o, const std::string&, unsigned n) {
    o.timeScale = n;
}
void SetDatabase(Options& o, const std::string& value, unsigned) {
    o.database = NotEmpty(o, value, "--database needs a postgresql:// URL or a file");
}
// The address is parsed first, and what is kept is MacText's rendering of it, not the text as
// typed. Input that does not parse is refused and echoed through EchoText.
void SetMac(Options& o, const std::string& value, unsigned) {
    const auto mac = ParseMac(value);
    if (!mac) {
        throw UsageError("--mac needs a MAC address, not '" + EchoText(value) + "'", o.command);
    }
    o.mac = MacText(*mac);
}
// Only the form is checked here; the text is then stored as typed, without conversion to a time.
void SetSince(Options& o, const std::string& value, unsigned) {
    if (!IsDateOrTime(value)) {
        throw UsageError("--since needs a date YYYY-MM-DD or a time YYYY-MM-DDTHH:MM, not '" +
                             EchoText(value) + "'",
                         o.command);
    }
    o.since = value;
}

// Both ends of a range are allowed values, because Number refuses only what is below min or above
// max.
constexpr NumberRange kParallel{1, 256};
constexpr NumberRange kSearchDeadline{1, 3600};
// Starts at 0 because a camera can be asked for by version 0. The --below ranges start at 1
// instead: versions are unsigned, so nothing lies below 0.
constexpr NumberRange kVersion{0, 0xFFFFFFFFu};

}  // namespace

// The table is built on the first call, and C++ makes that step safe between threads. It is not
// modified afterwards, so the pointers from FindCommand stay valid until the program ends. The
// order of the entries is the order in the help and in the completion.
const std::vector<CommandEntry>& CommandList() {
    // In an entry the name, operands and summary come first, then the description and the closing,
    // then the function that runs the command and the check of its operands. Descriptions start
    // and end with a line break, because CommandHelp joins the parts without adding blank lines.
    static const std::vector<CommandEntry> list{
        {"find",
         {},
         "list the cameras on the network segments",
         R"txt(
Searches the workstation's network segments for cameras (three broadcast passes,
each found camera identified) and lists them in MAC order with the columns Mac,
Ip, Model, Version, Proc and Net. Model is the model's name as the window shows
it (KS7010); the number the camera reports (7010) is its code.
)txt",
         R"txt(
Exit status: 0 when a camera was found, 1 when none was ("no cameras found" on
standard error), 2 for bad arguments.
)txt",
         RunFind,
         NoOperands,
         false},
        {"identify",
         {{"ADDRESS", ValueKind::Address, true}},
         "print each camera's identification record",
         R"txt(
Identifies the camera at each IPv4 address (five attempts, 100 ms apart) and
prints its identification record: model, firmware version, second version word,
the two capability words (Proc, Net), the mini flag and the option bit.
)txt",
         R"txt(
Exit status: 0 when every camera answered, 1 when one did not, 2 for bad arguments.
)txt",
         RunIdentify,
         [](const Options& o) { Need(o, !o.operands.empty(), "at least one camera ADDRESS"); },
         false},
        {"firmware",
         {{"FILE|DIR", ValueKind::Path}, {"TARGET", ValueKind::Target, true}},
         "upgrade the firmware",
         R"txt(
Writes the firmware FILE (hexadecimal words; its name begins with "fwupdate")
into each camera word by word, restarts the camera and waits up to a minute for
it to answer again. A camera whose model code (7010) or model name (KS7010)
does not appear in the file's full path is refused: "File incompatible with
selected camera."
)txt" + kFolderRule +
             kTargets,
         kFleetClosing,
         RunFirmware,
         FileAndTargets,
         false},
        {"hardware",
         {{"FILE|DIR", ValueKind::Path}, {"TARGET", ValueKind::Target, true}},
         "upgrade the logic image",
         R"txt(
Sends the logic image FILE (its name begins with "hwupdate") to each camera in
one transfer, tells the camera to apply it and waits for its answer, with a
second attempt when the first fails; a path containing "quad" also sets the
four-sensor register. Applying takes minutes: do not disconnect the cameras'
power meanwhile. When both attempts fail on a camera the file is taken as
corrupted and no further camera that would get it is begun.
)txt" + kFolderRule +
             kTargets,
         kFleetClosing,
         RunHardware,
         FileAndTargets,
         false},
        {"state save",
         {{"TARGET", ValueKind::Target, true}},
         "save each camera's registers to a file",
         R"txt(
Reads every register of pages 0 to 6 of each camera into a new file named
ADDRESS#YYYY-MM-DD@HH-MM.SS.mmm.dat in the current directory.
)txt" + kTargets,
         kFleetClosing,
         RunStateSave,
         Targets,
         false},
        {"state load",
         {{"FILE", ValueKind::File}, {"TARGET", ValueKind::Target}},
         "load a state file into one camera",
         R"txt(
Writes the registers of a state FILE into one camera, leaving out registers
112, 113 and 126, and identifies the camera again. The file is checked whole
before the camera is touched: one line "page, register, value" per register,
with the pages a save writes (0 to 6), registers 0 to 255 and values below
65536. A missing or unreadable file is named with the reason (exit status 2).
)txt" + kTargets,
         kFleetClosing,
         RunStateLoad,
         [](const Options& o) { Need(o, o.operands.size() == 2, "a FILE and exactly one TARGET"); },
         false},
        {"picture",
         {{"TARGET", ValueKind::Target, true}},
         "save each camera's current picture as a JPEG file",
         R"txt(
Fetches each camera's current picture (half size; the four-sensor models send
the picture they are set up for) and writes it as a JPEG file named ADDRESS.jpg
in the current directory; "-o -" writes the one camera's picture to standard
output. A camera that sends no complete picture gets no file.
)txt" + kTargets,
         kFleetClosing,
         RunPicture,
         [](const Options& o) {
             // The shared target rule comes first, so a call without a target is told about that
             // before it hears about -o.
             Targets(o);
             if (!o.output.empty() && !o.dir.empty()) {
                 throw UsageError("-o and --dir exclude each other");
             }
             // One output file can hold one picture, so -o asks for a single typed operand. "all"
             // is a single word too but may stand for many cameras, hence the extra test. An -o
             // with targets from a report alone is refused as well, as there is no operand then.
             Need(o, o.output.empty() || (o.operands.size() == 1 && o.operands[0] != "all"),
                  "exactly one camera with -o FILE");
         },
         false},
        {"history",
         {},
         "list the recorded runs and each camera's result",
         R"txt(
Lists the runs kept in the record, oldest first, with every camera's result in
each: run, kind, start, the camera's MAC and address, result and whole message.
The record lives in $XDG_DATA_HOME/kestrel/kestrel.db (~/.local/share/kestrel).
)txt",
         R"txt(
Exit status: 0, 1 when the record cannot be read, 2 for bad arguments.
)txt",
         RunHistory,
         NoOperands,
         true},
        {"inventory",
         {},
         "list every camera the record knows",
         R"txt(
Lists every camera the record knows, with the address, model, firmware version
and capability words it last had, when it was first and last seen, and its last
result.
)txt",
         R"txt(
Exit status: 0, 1 when the record cannot be read, 2 for bad arguments.
)txt",
         RunInventory,
         NoOperands,
         true},
    };
    return list;
}

// An option name may have several entries, with different help or ranges for different commands.
// The command lists of entries with the same name must not overlap: FindOption returns the first
// match, and the help would show the option twice.
const std::vector<OptionEntry>& OptionList() {
    // The commands that talk to cameras: find, identify and the five fleet commands. They share
    // options such as --timeout, -q and -v, which the two record commands do not have.
    static const std::vector<std::string> searchers = Join({"find", "identify"}, kFleet);
    // The commands that read the record. Their --database entry has its own help text, since there
    // the option names a source to read and not a place to record a run.
    static const std::vector<std::string> records{"history", "inventory"};
    // In an entry the name, value name, value kind and help come first, then the commands, the
    // setter and the range. An empty range means that the value is handed over as text without
    // passing through Number. A name has to take a value in all of its entries or in none, because
    // the completion script does not tell commands apart when it skips option values.
    static const std::vector<OptionEntry> list{
        {"--json",
         "",
         ValueKind::None,
         "JSON lines: one object per camera (mac, ip, model, code, version, proc, net) as it "
         "is identified, and the summary object last",
         {"find", "identify"},
         SetJson,
         {}},
        {"--json",
         "",
         ValueKind::None,
         "JSON lines: one object per camera as it finishes (the report's keys), and the "
         "summary object last",
         kFleet,
         SetJson,
         {}},
        {"--json",
         "",
         ValueKind::None,
         "JSON lines, one object per row and a summary object last, with every column: run, kind, "
         "started, ended, ending, workstation, "
         "user, mac, ip, result, message, file, file_size, file_sha256, version_before, "
         "version_after, confirmed, total, next_may_have_landed",
         {"history"},
         SetJson,
         {}},
        {"--json",
         "",
         ValueKind::None,
         "JSON lines, one object per row and a summary object last, with every column: mac, ip, "
         "model, code, version, proc, net, "
         "first_seen, last_seen, last_result",
         {"inventory"},
         SetJson,
         {}},
        {"--csv",
         "",
         ValueKind::None,
         "comma-separated values under a header line of the JSON keys",
         Join({"find", "identify"}, records),
         SetCsv,
         {}},
        {"-q", "", ValueKind::None, "print only the summary and errors", searchers, SetQuiet, {}},
        {"-v",
         "",
         ValueKind::None,
         "print every step, each with a time stamp",
         searchers,
         SetVerbose,
         {}},
        {"--model",
         "M",
         ValueKind::Text,
         "only cameras of model M, a code (7010) or a name (KS7010); repeatable; the others "
         "are \"skipped (other model)\"",
         kFleet,
         SetModel,
         {}},
        {"--model",
         "M",
         ValueKind::Text,
         "only cameras of model M, a code (7010) or a name (KS7010); repeatable",
         {"inventory"},
         SetModel,
         {}},
        {"--below", "VERSION", ValueKind::Text,
         "only cameras whose firmware version is below VERSION; the others are \"skipped (on "
         "V, not below VERSION)\"",
         kFleet, SetBelow, NumberRange{1, 0xFFFFFFFFu}},
        {"--below",
         "VERSION",
         ValueKind::Text,
         "only cameras whose firmware version is below VERSION",
         {"inventory"},
         SetBelow,
         NumberRange{1, 0xFFFFFFFFu}},
        {"--at-version", "VERSION", ValueKind::Text,
         "only cameras on firmware version VERSION; the others are \"skipped (on V, not "
         "VERSION)\"",
         kFleet, SetAtVersion, kVersion},
        {"--from-report",
         "FILE",
         ValueKind::File,
         "the targets of an earlier report (CSV, JSON or JSON lines), by MAC; a camera whose "
         "address changed is found again by a search",
         kMany,
         SetFromReport,
         {}},
        {"--failed",
         "",
         ValueKind::None,
         "with --from-report: only the cameras that ended there in an error, \"interrupted\", "
         "\"stopped\" or not begun (\"not started (stopped)\", \"not started (after a "
         "failure)\"; older reports' \"skipped (stopped)\" too), not those skipped by selection",
         kMany,
         SetFailed,
         {}},
        {"--parallel",
         "N",
         ValueKind::Text,
         "identify up to N found cameras at once (default 8; at least 8); cameras that answer "
         "the search but not their identification are named on standard error",
         {"find"},
         SetParallel,
         kParallel},
        {"--parallel",
         "N",
         ValueKind::Text,
         "identify up to N cameras at once (default 1)",
         {"identify"},
         SetParallel,
         kParallel},
        {"--parallel", "N", ValueKind::Text,
         "work on up to N cameras at once, each with its own camera client (default 1); the "
         "results do not depend on N",
         kMany, SetParallel, kParallel},
        {"--report",
         "FILE",
         ValueKind::File,
         "write the summary to FILE: JSON when FILE ends in .json, CSV otherwise; the columns "
         "mac, ip, model, code, version_before, version, proc, net, result, message, file",
         kFleet,
         SetReport,
         {}},
        {"--dir",
         "DIR",
         ValueKind::Dir,
         "write the files into DIR (made when missing)",
         {"state save", "picture"},
         SetDir,
         {}},
        {"-o",
         "FILE",
         ValueKind::Output,
         "write the picture of the one camera to FILE; \"-\" writes it to standard output",
         {"picture"},
         SetOutput,
         {}},
        {"--full",
         "",
         ValueKind::None,
         "the camera's whole image size instead of half",
         {"picture"},
         SetFull,
         {}},
        {"--temporary-addresses",
         "",
         ValueKind::None,
         "first give adapters that share one network a temporary address of their own (needs "
         "group kestrel or CAP_NET_ADMIN); removed on exit",
         Join({"find"}, kFleet),
         SetTemporaryAddresses,
         {}},
        {"--search-deadline",
         "S",
         ValueKind::Text,
         "end the search after S seconds (default 60) with the cameras identified by then; "
         "the addresses not asked are named on standard error",
         {"find"},
         SetSearchDeadline,
         kSearchDeadline},
        {"--search-deadline", "S", ValueKind::Text, "end a search after S seconds (default 60)",
         kFleet, SetSearchDeadline, kSearchDeadline},
        {"--timeout", "MS", ValueKind::Text, "time-out of one camera command (default 1000)",
         searchers, SetTimeout, NumberRange{10, 60000}},
        {"--time-scale",
         "N",
         ValueKind::Text,
         "waits pass N times faster (labs of virtual cameras)",
         {"firmware", "hardware"},
         SetTimeScale,
         NumberRange{1, 10000}},
        {"--database",
         "URL",
         ValueKind::File,
         "record the run in the PostgreSQL record at URL (postgresql://HOST/DB; the password "
         "comes from ~/.pgpass) instead of the local record",
         searchers,
         SetDatabase,
         {}},
        {"--database",
         "URL",
         ValueKind::File,
         "read the PostgreSQL record at URL instead of the local one",
         records,
         SetDatabase,
         {}},
        {"--mac", "MAC", ValueKind::Text, "only this camera's results", {"history"}, SetMac, {}},
        {"--since",
         "DATE",
         ValueKind::Text,
         "only runs begun on or after DATE (YYYY-MM-DD or YYYY-MM-DDTHH:MM, in UTC)",
         {"history"},
         SetSince,
         {}},
    };
    return list;
}

// Compares the whole name, case included, so "state" alone or an abbreviation finds nothing.
// Returns null then, and callers have to test for it.
const CommandEntry* FindCommand(const std::string& name) {
    for (const auto& c : CommandList()) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

// Name and command must both match. An option that exists only for other commands gives null, so
// "find --model 7010" is reported as an unknown option for find. The name has to come without its
// value; ParseArguments cuts it at the equals sign.
const OptionEntry* FindOption(const std::string& name, const std::string& command) {
    for (const auto& o : OptionList()) {
        if (o.name == name &&
            std::find(o.commands.begin(), o.commands.end(), command) != o.commands.end()) {
            return &o;
        }
    }
    return nullptr;
}

// Keeps the table's order, which is the order of the options in the help and in the completion.
// The pointers refer to the static table, so the caller may keep them but does not own them.
std::vector<const OptionEntry*> OptionsOf(const std::string& command) {
    std::vector<const OptionEntry*> options;
    for (const auto& o : OptionList()) {
        if (std::find(o.commands.begin(), o.commands.end(), command) != o.commands.end()) {
            options.push_back(&o);
        }
    }
    return options;
}

// Gives "FILE|DIR TARGET..." for firmware and an empty text for find. Usage and HelpText test for
// the empty text to avoid a trailing blank.
std::string OperandSynopsis(const CommandEntry& command) {
    std::string text;
    for (const auto& operand : command.operands) {
        text += (text.empty() ? "" : " ") + operand.name + (operand.repeated ? "..." : "");
    }
    return text;
}

namespace {

// Joins with single blanks, the form that the word list of compgen -W expects. A word with a blank
// inside would come apart there, which is why CompletionScript passes only the first word of a
// command name.
std::string Words(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) {
        text += (text.empty() ? "" : " ") + w;
    }
    return text;
}

// The completion of one operand or option value.
std::string Complete(ValueKind kind) {
    // The result is a piece of bash code that is pasted into a case branch. ":" is bash's command
    // that does nothing, and CompletionScript also uses it as the mark for a kind with nothing to
    // offer.
    switch (kind) {
        case ValueKind::File:
        case ValueKind::Path:
            return "_filedir";
        case ValueKind::Dir:
            return "_filedir -d";
        case ValueKind::Output:
            // _filedir fills COMPREPLY first, so the dash for standard output is added with += and
            // does not replace the file names.
            return "_filedir; COMPREPLY+=($(compgen -W \"-\" -- \"$cur\"))";
        case ValueKind::Target:
            // Addresses cannot be known in advance, so "all" is the one word offered for a target.
            return "COMPREPLY=($(compgen -W \"all\" -- \"$cur\"))";
        // The remaining kinds are listed instead of using a default, so that a compiler that warns
        // about missing enum cases points here when a kind is added.
        case ValueKind::None:
        case ValueKind::Text:
        case ValueKind::Address:
            break;
    }
    return ":";
}

}  // namespace

// Writes the script in the order in which bash will run it: first word, second word of help and
// state, count of the operands so far, then the value of an option, the option names, and last the
// operands. The table names are pasted into shell text as they are, so they must not contain
// characters that bash treats specially inside double quotes.
std::string CompletionScript() {
    // A vector keeps the commands in table order. The value options go into a set because names
    // such as --parallel have several entries and must appear once in the pattern.
    std::vector<std::string> firstWords;
    std::set<std::string> valueOptions;
    for (const auto& c : CommandList()) {
        // "state save" and "state load" both give "state", which the test below adds once. For a
        // name without a blank, find returns npos and substr keeps the whole name.
        const std::string first = c.name.substr(0, c.name.find(' '));
        if (std::find(firstWords.begin(), firstWords.end(), first) == firstWords.end()) {
            firstWords.push_back(first);
        }
    }
    for (const auto& o : OptionList()) {
        if (o.value != ValueKind::None) {
            valueOptions.insert(o.name);
        }
    }
    const std::string commands = Words(firstWords);
    // One long expression: neighbouring literals are merged by the compiler, and the plus signs
    // insert the parts that come from the tables.
    std::string s =
        "# bash completion for kestrel-cli, made from the tool's own list of commands\n"
        "\n"
        "_kestrel_cli() {\n"
        "    local cur prev words cword split\n"
        "    _init_completion -s || return\n"
        "\n"
        "    local commands=\"" +
        commands +
        "\"\n"
        "    if ((cword == 1)); then\n"
        "        COMPREPLY=($(compgen -W \"$commands help --help --version\" -- \"$cur\"))\n"
        "        return\n"
        "    fi\n"
        "    local command=${words[1]} first=2\n"
        "    if [[ $command == help ]]; then\n"
        "        if ((cword == 2)); then\n"
        "            COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
        "        elif ((cword == 3)) && [[ ${words[2]} == state ]]; then\n"
        "            COMPREPLY=($(compgen -W \"save load\" -- \"$cur\"))\n"
        "        fi\n"
        "        return\n"
        "    fi\n"
        "    if [[ $command == state ]]; then\n"
        "        if ((cword == 2)); then\n"
        "            COMPREPLY=($(compgen -W \"save load --help\" -- \"$cur\"))\n"
        "            return\n"
        "        fi\n"
        "        command=\"state ${words[2]}\"\n"
        "        first=3\n"
        "    fi\n"
        "\n"
        "    # Count the operands before the word, skipping options and their values.\n"
        "    local i word operands=0 ended=\"\" value=\"\"\n"
        "    for ((i = first; i < cword; i++)); do\n"
        "        word=${words[i]}\n"
        "        if [[ -n $value ]]; then\n"
        "            value=\"\"\n"
        "        elif [[ -z $ended && $word == -- ]]; then\n"
        "            ended=1\n"
        "        elif [[ -z $ended && $word == -?* ]]; then\n"
        "            case $word in\n"
        "                " +
        [&] {
            // Builds a bash case pattern such as "--at-version | --below" in sorted order. A
            // matching word sets value=1, which makes the loop skip the next word instead of
            // counting it as an operand. Without it "--model 7010" would count as one operand, and
            // the position used further down would be wrong.
            std::string pattern;
            for (const auto& name : valueOptions) {
                pattern += (pattern.empty() ? "" : " | ") + name;
            }
            return pattern;
        }() +
        ") value=1 ;;\n"
        "            esac\n"
        "        else\n"
        "            ((operands++))\n"
        "        fi\n"
        "    done\n"
        "\n"
        "    if [[ -n $value || $split == true ]]; then\n"
        "        case $prev in\n";
    // Remembers the names that already have a branch, since bash takes the first matching one and
    // a second --database branch would have no effect.
    std::set<std::string> done;
    for (const auto& o : OptionList()) {
        // The kind is tested first, so a name enters the set only when a branch is written for it.
        // An entry with nothing to offer does not block a later entry of the same name.
        if (Complete(o.value) != ":" && done.insert(o.name).second) {
            // For --dir this gives the branch "--dir) _filedir -d ;;".
            s += "            " + o.name + ") " + Complete(o.value) + " ;;\n";
        }
    }
    // An option without a branch, such as --model, matches nothing above and gets no suggestions.
    // The return after the case keeps the operand completion from offering files or targets where
    // a value is expected.
    s += "        esac\n"
         "        return\n"
         "    fi\n"
         "\n"
         "    if [[ -z $ended && $cur == -* ]]; then\n"
         "        case $command in\n";
    // One branch per command, with its name in quotes because "state save" contains a blank and
    // has to match as one word.
    for (const auto& c : CommandList()) {
        std::vector<std::string> names;
        for (const auto* o : OptionsOf(c.name)) {
            names.push_back(o->name);
        }
        // Added by hand, because ParseArguments handles --help itself and the option table has no
        // entry for it.
        names.push_back("--help");
        s += "            \"" + c.name + "\") COMPREPLY=($(compgen -W \"" + Words(names) +
             "\" -- \"$cur\")) ;;\n";
    }
    s += "        esac\n"
         "        return\n"
         "    fi\n"
         "\n"
         "    case $command in\n";
    for (const auto& c : CommandList()) {
        // Leaves out the commands with nothing to suggest. That covers find, history and
        // inventory, where all_of is true for an empty operand list, and identify, whose addresses
        // complete to ":".
        if (std::all_of(c.operands.begin(), c.operands.end(),
                        [](const Operand& op) { return Complete(op.kind) == ":"; })) {
            continue;
        }
        s += "        \"" + c.name + "\")\n            case $operands in\n";
        // The branch labels are operand positions, compared with the count of operands before the
        // cursor. The first operand is therefore 0.
        for (std::size_t i = 0; i < c.operands.size(); ++i) {
            const bool last = i + 1 == c.operands.size();
            // A repeated last operand gets "*", which matches every later position. For firmware
            // that gives "0" for the file and "*" for the targets; picture has "*" alone; state
            // load has "0" and "1", so a third operand gets no suggestion.
            const std::string index = last && c.operands[i].repeated ? "*" : std::to_string(i);
            s += "                " + index + ") " + Complete(c.operands[i].kind) + " ;;\n";
        }
        s += "            esac\n            ;;\n";
    }
    // Closes the outer case and the function, then registers the function for kestrel-cli; the &&
    // makes the registration depend on the definition having succeeded.
    s += "    esac\n"
         "} && complete -F _kestrel_cli kestrel-cli\n";
    return s;
}

}  // namespace cli
