/*
 * Takes one invocation of the command-line tool from its raw arguments to an exit status, and
 * holds the handlers behind several of its commands. Run parses the arguments, answers version and
 * help requests, opens the record, bundles what a handler needs into a Context and calls the
 * handler found in the command list. The firmware, hardware, state and picture handlers describe
 * their work in a RunPlan and give it to RunFleet, while RunIdentify drives RunOnEngine itself and
 * RunFind only searches. Handlers refuse bad input by throwing, and Run turns the exception into a
 * message on the error stream and a status.
 */
#include "cli/CliCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>

#include "cli/CliCommandList.h"
#include "cli/CliFleet.h"
#include "cli/CliFormat.h"
#include "cli/CliInput.h"
#include "cli/CliProgress.h"
#include "flows/FirmwareUpgrade.h"
#include "flows/FleetSteps.h"
#include "flows/HardwareUpgrade.h"
#include "flows/Identify.h"
#include "flows/Picture.h"
#include "flows/RegisterState.h"
#include "flows/UpgradeFiles.h"
#include "flows/UpgradeFolder.h"
#include "foundation/AtomicFile.h"
#include "foundation/ErrorText.h"
#include "foundation/Exception.h"
#include "foundation/GException.h"
#include "foundation/OutsideText.h"
#include "settings/HttpClient.h"
#include "settings/Producer.h"

namespace cli {
namespace {

// Does not need the file to exist. When the path cannot be resolved it is handed on as typed, not
// reported here.
std::string AbsolutePath(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.string();
}

// A table in the form the options ask for: JSON lines, CSV headed by the
// JSON keys, or text.
void PrintTable(const Table& table, const Options& options, std::ostream& out) {
    // JSON is tested first, so it wins when both flags are set.
    if (options.json) {
        table.PrintJsonLines(out);
    } else if (options.csv) {
        table.PrintCsv(out, Table::CsvHeader::Keys);
    } else {
        table.Print(out);
    }
}

// The --dir folder, made when missing, as a prefix for file names; empty
// for the current directory.
std::string OutputDirectory(const Options& options) {
    if (options.dir.empty()) {
        return {};
    }
    std::error_code ec;
    // The error code is not looked at because the check below decides: an existing folder passes,
    // while a plain file of that name or a folder that could not be made is refused.
    std::filesystem::create_directories(options.dir, ec);
    if (!std::filesystem::is_directory(options.dir)) {
        throw InputError("cannot use the directory " + options.dir);
    }
    // Callers append the file name directly, so the prefix must end in a slash: "out" becomes
    // "out/", and "out/" stays as it is.
    return options.dir.back() == '/' ? options.dir : options.dir + '/';
}

// A path that is missing or cannot be examined counts as no folder, so the upgrade commands go on
// to treat it as a file.
bool IsFolder(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// For "find" the hint names 'kestrel-cli find --help'; an empty command gives 'kestrel-cli --help'
// with no doubled space.
std::string TryHelp(const std::string& command) {
    return "Try 'kestrel-cli " + (command.empty() ? "" : command + " ") + "--help'.\n";
}

// The plan of a fleet command: files named with the reason they cannot be read.
RunPlan PlanFor(const Context& c) {
    RunPlan plan(c.options.command);
    plan.NameUnreadableFiles(true);
    return plan;
}

}  // namespace

// Notes each camera found in the record, then prints them all as one table. An empty search still
// prints its table or JSON summary before the failure status is returned.
int RunFind(const Context& c) {
    const Search search = RunSearch(c.options, c.err);
    using Cell = Column::Cell;
    using Shown = Column::Shown;
    // Machine-readable output carries the model's code beside its name.
    Table table({{"Mac", "mac"},
                 {"Ip", "ip"},
                 {"Model", "model"},
                 {"Code", "code", Cell::Number, Shown::MachineOnly},
                 {"Version", "version", Cell::Number},
                 {"Proc", "proc", Cell::Number},
                 {"Net", "net", Cell::Number}});
    for (const auto& [mac, found] : search.cameras) {
        // The recorder is null when the record could not be opened; the search result is printed
        // all the same.
        if (c.recorder) {
            kestrel::record::CameraFacts facts;
            facts.mac = MacText(mac);
            facts.address = found.ip;
            facts.modelCode = static_cast<int>(found.info.model);
            facts.model = ModelTextForCode(facts.modelCode);
            facts.version = found.info.version;
            facts.proc = found.info.sensorA;
            facts.net = found.info.sensorB;
            c.recorder->NoteCamera(facts);
        }
        // Cells go by position and must follow the column list above. The code is supplied in each
        // row even though the text form does not show it.
        table.Add({MacText(mac), found.ip, ModelTextForCode(static_cast<int>(found.info.model)),
                   Number(found.info.model), Number(found.info.version), Number(found.info.sensorA),
                   Number(found.info.sensorB)});
    }
    PrintTable(table, c.options, c.out);
    // Closes the JSON lines with a count, such as "total": 3 for three cameras. The other forms
    // get no such line, as it would not fit their columns.
    if (c.options.json) {
        c.out << "{\"summary\": true, \"total\": " << search.cameras.size() << "}\n" << std::flush;
    }
    if (search.cameras.empty()) {
        c.err << "kestrel-cli: no cameras found\n";
        return kExitCameraFailed;
    }
    return kExitSuccess;
}

// Asks the cameras at the given addresses what they are. With JSON each one is printed as it
// finishes; otherwise the table waits for the whole run.
int RunIdentify(const Context& c) {
    for (const std::string& address : c.options.operands) {
        // The whole list is checked before the plan is built, so one bad address ends the command
        // before a camera is contacted. The first test is of the form, the second refuses
        // well-formed addresses that cannot be a camera's.
        if (!IsIpv4Address(address)) {
            throw UsageError("bad address '" + EchoText(address) + "'");
        }
        if (const std::string refused = RefusedTarget(address, TargetSource::CommandLine);
            !refused.empty()) {
            throw UsageError("bad address '" + address + "': " + refused + ", no camera's");
        }
    }
    RunPlan plan(c.options.command);
    plan.Work(IdentifyStep());
    for (const std::string& address : c.options.operands) {
        plan.AddTyped(address);
    }
    // Identification is quick: no progress lines, only the record.
    std::ostringstream quiet;
    BoardStyle style;
    style.detail = Detail::Quiet;
    ProgressBoard board(quiet, quiet, style);
    std::vector<int> rows;
    // Rows come from the plan's cameras, not from the operands, so that they match the plan passed
    // along with them to RunOnEngine.
    for (const FleetCamera& camera : plan.Cameras()) {
        rows.push_back(board.AddRow(camera.ip));
    }
    using Cell = Column::Cell;
    // Shared by the final table and the one-row JSON tables, which keeps their keys the same. Both
    // kinds of row in `add` must supply these eleven cells in this order.
    const std::vector<Column> columns{{"Ip", "ip"},
                                      {"Model", "model"},
                                      {"Code", "code", Cell::Number},
                                      {"Version", "version", Cell::Number},
                                      {"VersionB", "version_b", Cell::Number},
                                      {"Proc", "proc", Cell::Number},
                                      {"Net", "net", Cell::Number},
                                      {"Mini", "mini", Cell::Number},
                                      {"Option", "option", Cell::Number},
                                      {"Result", "result"},
                                      {"Message", "message"}};
    // Success alone is not enough: `add` dereferences `before`, so a report without it has to take
    // the error path.
    const auto good = [](const CameraReport& report) {
        return report.Succeeded() && report.before;
    };
    const auto add = [&](Table& table, const CameraReport& report) {
        if (!good(report)) {
            // Eight blanks stand for the columns from Model to Option, which keeps Result and
            // Message in their places.
            table.Add({report.ip, "", "", "", "", "", "", "", "",
                       CameraResultWord(CameraResult::Error), report.message});
            return;
        }
        const CameraInfo& i = *report.before;
        table.Add({report.ip, ModelTextForCode(static_cast<int>(i.model)), Number(i.model),
                   Number(i.version), Number(i.versionB), Number(i.sensorA), Number(i.sensorB),
                   Number(i.mini), Number(i.option), CameraResultWord(CameraResult::Success), ""});
    };
    // JSON lines: each camera as soon as it is known.
    std::mutex lock;
    // Cameras may finish at the same time. Each builds its own table outside the lock, and only
    // the printing is serialized, so that lines do not mix.
    const CameraFinished finished = [&](std::size_t, const CameraReport& report) {
        Table line(columns);
        add(line, report);
        std::scoped_lock guard(lock);
        line.PrintJsonLines(c.out);
    };
    const auto started = std::chrono::steady_clock::now();
    const std::vector<CameraReport> reports =
        RunOnEngine(plan, rows, c.options, false, board, c.stop, c.recorder,
                    c.options.json ? finished : CameraFinished{});
    // Filled for JSON too but not printed then, as those lines are already out. The loop still
    // matters there for the error messages and for allGood.
    Table table(columns);
    bool allGood = true;
    for (const CameraReport& report : reports) {
        if (!good(report)) {
            allGood = false;
            c.err << "kestrel-cli: " << report.ip << ": " << PlainText(report.message) << '\n';
        }
        add(table, report);
    }
    if (c.options.json) {
        c.out << SummaryJson(
                     CountReports(reports, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)))
              << '\n'
              << std::flush;
    } else {
        PrintTable(table, c.options, c.out);
    }
    // A stopped run is reported as stopped even when cameras failed. Otherwise the status follows
    // allGood, which also counts a success without camera facts as a failure.
    if (RunExitStatus(reports, c.stop) == kExitStopped) {
        return kExitStopped;
    }
    return allGood ? kExitSuccess : kExitCameraFailed;
}

// The first operand is the file or folder and the rest are targets, so at least one operand must
// be present on entry.
int RunFirmware(const Context& c) {
    const std::string path = AbsolutePath(c.options.operands[0]);
    const std::vector<std::string> targets(c.options.operands.begin() + 1,
                                           c.options.operands.end());
    RunPlan plan = PlanFor(c);
    if (IsFolder(path)) {
        plan.FirmwareFolder(path, nullptr);
    } else {
        plan.Firmware(path, nullptr);
    }
    return RunFleet(c, targets, true, plan);
}

// Reads its operands as RunFirmware does: path first, then targets.
int RunHardware(const Context& c) {
    const std::string path = AbsolutePath(c.options.operands[0]);
    const std::vector<std::string> targets(c.options.operands.begin() + 1,
                                           c.options.operands.end());
    RunPlan plan = PlanFor(c);
    if (IsFolder(path)) {
        plan.HardwareFolder(path);
    } else {
        plan.Hardware(path);
    }
    return RunFleet(c, targets, true, plan);
}

// The output folder is made while the plan is built, so an unusable one ends the command before
// RunFleet starts.
int RunStateSave(const Context& c) {
    RunPlan plan = PlanFor(c);
    plan.Work(StateSaveStep(OutputDirectory(c.options), StatePages()));
    return RunFleet(c, c.options.operands, true, plan);
}

// Takes exactly two operands, the state file and a single target, which is wrapped in a list of
// one for RunFleet.
int RunStateLoad(const Context& c) {
    RunPlan plan = PlanFor(c);
    RegisterSnapshot snapshot;
    plan.StateLoad(AbsolutePath(c.options.operands[0]), snapshot);
    return RunFleet(c, {c.options.operands[1]}, true, plan);
}

int RunPicture(const Context& c) {
    const bool toStdout = c.options.output == "-";
    // Picture bytes and JSON lines would share standard output and spoil each other.
    if (toStdout && c.options.json) {
        throw UsageError("--json and -o - exclude each other");
    }
    const std::string dir = OutputDirectory(c.options);
    RunPlan plan = PlanFor(c);
    // The callback holds this function's locals by reference, so they must outlive the run;
    // RunFleet is therefore called from here. It returns a text such as "640x480 saved to
    // out.jpg".
    plan.Work(PictureStep(c.options.fullPicture ? PictureSize::Full : PictureSize::Half,
                          [&](CameraWork& work, const Picture& picture) {
                              const std::string size = std::to_string(picture.width) + "x" +
                                                       std::to_string(picture.height);
                              if (toStdout) {
                                  c.out.write(reinterpret_cast<const char*>(picture.jpeg.data()),
                                              static_cast<std::streamsize>(picture.jpeg.size()));
                                  // Flushed before the test, since a full disk or a closed pipe
                                  // may only show once the buffered bytes are really written.
                                  c.out.flush();
                                  if (!c.out) {
                                      throw std::runtime_error("cannot write to standard output");
                                  }
                                  work.report.file = "-";
                                  return size + " written to standard output";
                              }
                              // The folder prefix applies only to the default name, the camera's
                              // address plus ".jpg". A name given with -o is used as it stands.
                              const std::string path = c.options.output.empty()
                                                           ? dir + work.camera.ip + ".jpg"
                                                           : c.options.output;
                              WritePictureFile(path, picture.jpeg);
                              work.report.file = path;
                              return size + " saved to " + path;
                          }));
    // Covers "-" as well as a file name: several cameras would otherwise write to the same place.
    if (!c.options.output.empty()) {
        plan.SingleCamera("only single camera for -o FILE");
    }
    return RunFleet(c, c.options.operands, false, plan);
}

// Replaced whole, so that a failed write leaves no file, and a link planted
// where the temporary file goes is never written through.
void WritePictureFile(const std::string& path, const std::vector<std::uint8_t>& jpeg) {
    // Rethrown as a standard exception carrying the same message, so callers need not know the
    // file helper's own type.
    try {
        AtomicFile::Replace(
            path, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
    } catch (const EAtomicFileError& e) {
        throw std::runtime_error(e.message());
    }
}

// Returns a status for usage, input and run errors instead of letting them escape. Version and
// help are answered before the record is opened, so neither touches it.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const Terminal& terminal, FleetStop& stop) {
    Options options;
    try {
        options = ParseArguments(args);
    } catch (const UsageError& e) {
        // No command is known yet at this point, so the hint takes it from the exception.
        err << "kestrel-cli: " << PlainText(e.what()) << '\n' << TryHelp(e.command());
        return kExitUsage;
    }
    if (options.version) {
        out << VersionText("kestrel-cli", Producer());
        return kExitSuccess;
    }
    if (options.help) {
        out << HelpText(options.command);
        return kExitSuccess;
    }
    // FindCommand gives null for an unknown name and the result is used unchecked, so this relies
    // on the parser letting only listed commands through.
    const CommandEntry* command = FindCommand(options.command);
    // Every run is recorded; a record that cannot be used is said once and
    // changes nothing else.
    const bool reads = command->readsRecord;
    const auto warn = [&err](const std::string& text) {
        err << "kestrel-cli: " << PlainText(text) << '\n';
    };
    std::shared_ptr<kestrel::record::Record> record = OpenFleetRecord(
        [&](const std::string& why) {
            warn((reads ? "cannot read the record: " : "nothing is being recorded: ") + why);
        },
        options.database);
    std::shared_ptr<FleetRecorder> recorder;
    // Commands that read the record get no recorder, so looking at it does not add a run to it.
    if (record && !reads) {
        recorder = std::make_shared<FleetRecorder>(record, warn);
    }
    // Without a record a reading command has nothing to show and ends here; the others carry on
    // unrecorded.
    if (reads && !record) {
        return kExitCameraFailed;
    }
    const Context c{options, out, err, terminal, stop, recorder, record};
    try {
        // Usage, input and plan errors share the usage status, but only a usage error adds the
        // help hint. Whatever else is thrown counts as a failed run, and that catch-all has to
        // stay last.
        return command->run(c);
    } catch (const UsageError& e) {
        err << "kestrel-cli: " << PlainText(e.what()) << '\n'
            << TryHelp(e.command().empty() ? options.command : e.command());
        return kExitUsage;
    } catch (const InputError& e) {
        err << "kestrel-cli: " << PlainText(e.what()) << '\n';
        return kExitUsage;
    } catch (const RunPlanError& e) {
        err << "kestrel-cli: " << PlainText(PlanErrorText(e, options.command)) << '\n';
        return kExitUsage;
    } catch (...) {
        err << "kestrel-cli: " << PlainText(ErrorText(std::current_exception())) << '\n';
        return kExitCameraFailed;
    }
}

}  // namespace cli
