// history and inventory: what the record keeps, as tables, CSV or JSON.
#include <algorithm>
#include <cctype>
#include <map>

#include "cli/CliFleet.h"
#include "cli/CliSelect.h"
#include "record/RecordCsv.h"
#include "settings/Producer.h"

namespace cli {
namespace {

// An absent value gives an empty text, so a cell tells a number the record lacks from a recorded
// 0.
std::string Optional(const std::optional<unsigned>& n) {
    return n ? Number(*n) : std::string();
}

// Needs the whole table in memory, since the summary takes its total from Rows(). RunHistory adds
// no rows to its table and so counts and writes its own summary.
void Print(const Table& table, const Options& options, std::ostream& out) {
    if (options.json) {
        // As every command: JSON lines, the summary object last.
        table.PrintJsonLines(out);
        out << "{\"summary\": true, \"total\": " << table.Rows() << "}\n";
    } else {
        table.Print(out);
    }
}

// Without models every camera passes; with several, one match is enough. The record's own model
// name goes along, so a camera can also be matched by that name and not only by its code.
bool OfModel(const kestrel::record::CameraRow& camera, const std::vector<std::string>& models) {
    if (models.empty()) {
        return true;
    }
    return std::any_of(models.begin(), models.end(), [&](const std::string& m) {
        return ModelMatches(m, static_cast<std::uint32_t>(camera.modelCode), camera.model);
    });
}

}  // namespace

// Rows are written as the record gives them, never gathered: the text
// table's columns have fixed widths, the longest texts they hold.
int RunHistory(const Context& c) {
    using Cell = Column::Cell;
    using Shown = Column::Shown;
    // Both forms of output below use this one filter, so CSV and table cover the same results.
    kestrel::record::HistoryFilter filter;
    filter.mac = c.options.mac;
    filter.since = c.options.since;
    // Looked at before json, so CSV wins if both are set.
    if (c.options.csv) {
        kestrel::record::WriteResultsCsvHeader(c.out);
        c.record->EachResult(filter, [&](const auto& run, const auto& result) {
            kestrel::record::WriteResultCsvLine(c.out, run, result);
        });
        c.out << std::flush;
        return kExitSuccess;
    }
    // Only the columns are used here; no row is ever added. The cells built for each result below
    // must follow this order, all 19 of them, and a new column needs its cell at the same place.
    // Seven columns are not MachineOnly, and `widths` has one entry for each of those.
    const Table table(
        {{"Run", "run", Cell::Number},
         {"Kind", "kind"},
         {"Started", "started"},
         {"Ended", "ended", Cell::Text, Shown::MachineOnly},
         {"Ending", "ending", Cell::Text, Shown::MachineOnly},
         {"Workstation", "workstation", Cell::Text, Shown::MachineOnly},
         {"User", "user", Cell::Text, Shown::MachineOnly},
         {"Mac", "mac"},
         {"Ip", "ip"},
         {"Result", "result"},
         {"Message", "message"},
         {"File", "file", Cell::Text, Shown::MachineOnly},
         {"File size", "file_size", Cell::Number, Shown::MachineOnly},
         {"Sha256", "file_sha256", Cell::Text, Shown::MachineOnly},
         {"Version before", "version_before", Cell::Number, Shown::MachineOnly},
         {"Version after", "version_after", Cell::Number, Shown::MachineOnly},
         {"Confirmed", "confirmed", Cell::Number, Shown::MachineOnly},
         {"Total", "total", Cell::Number, Shown::MachineOnly},
         {"Next may have landed", "next_may_have_landed", Cell::Text, Shown::MachineOnly}});
    // Run, kind ("state save"), UTC time, MAC, address, result ("interrupted"), message.
    const std::vector<std::size_t> widths{6, 10, 24, 17, 15, 11, 0};
    // The line with no row comes once, ahead of the results, so it is written even when the filter
    // matches nothing. JSON does without it, as the keys are in every object.
    if (!c.options.json) {
        table.PrintFixedLine(c.out, widths, nullptr);
    }
    // Counted by hand because the table stays empty and its Rows() would not tell how many were
    // written.
    std::size_t rows = 0;
    c.record->EachResult(filter, [&](const kestrel::record::RunRow& run,
                                     const kestrel::record::ResultRow& r) {
        // One row per result, with the run's own fields repeated, so that each line can be read
        // without the others. A result still empty in the record is shown as "running"; numbers
        // the record lacks become empty cells.
        const std::vector<std::string> row{std::to_string(run.id),
                                           run.kind,
                                           run.started,
                                           run.ended,
                                           run.ending,
                                           run.workstation,
                                           run.user,
                                           r.mac,
                                           r.address,
                                           r.result.empty() ? std::string("running") : r.result,
                                           r.message,
                                           r.filePath,
                                           r.fileSize ? std::to_string(*r.fileSize) : std::string(),
                                           r.fileSha256,
                                           Optional(r.versionBefore),
                                           Optional(r.versionAfter),
                                           Optional(r.confirmed),
                                           Optional(r.total),
                                           r.nextMayHaveLanded ? "yes" : ""};
        if (c.options.json) {
            table.PrintJsonLine(c.out, row);
        } else {
            table.PrintFixedLine(c.out, widths, &row);
        }
        ++rows;
    });
    if (c.options.json) {
        // As every command: JSON lines, the summary object last.
        c.out << "{\"summary\": true, \"total\": " << rows << "}\n";
    }
    c.out << std::flush;
    return kExitSuccess;
}

// Unlike RunHistory this gathers first: the cameras are filtered, then joined with their last
// results by the camera's key, then written.
int RunInventory(const Context& c) {
    using Cell = Column::Cell;
    using Shown = Column::Shown;
    std::vector<kestrel::record::CameraRow> cameras;
    for (auto& camera : c.record->Cameras()) {
        // The limit itself is excluded: with `below` 62000 a camera on 61999 stays and one on
        // 62000 goes. A camera whose version is not known cannot be shown to be below it, so it is
        // left out too.
        if (OfModel(camera, c.options.models) &&
            (!c.options.below || (camera.version && *camera.version < *c.options.below))) {
            cameras.push_back(std::move(camera));
        }
    }
    // Not narrowed to the cameras kept above. For the table this does no harm, since results are
    // only looked up by the key of a listed camera.
    const auto last = c.record->LastResults();
    if (c.options.csv) {
        kestrel::record::WriteCamerasCsv(c.out, cameras, last);
        return kExitSuccess;
    }
    // Indexed once so that each camera needs one lookup instead of a walk through all results. If
    // a key came twice, the later entry would win.
    std::map<std::string, std::string> lastResult;
    for (const auto& r : last) {
        lastResult[r.cameraKey] = r.result;
    }
    Table table({{"Mac", "mac"},
                 {"Ip", "ip"},
                 {"Model", "model"},
                 {"Code", "code", Cell::Number, Shown::MachineOnly},
                 {"Version", "version", Cell::Number},
                 {"Proc", "proc", Cell::Number},
                 {"Net", "net", Cell::Number},
                 {"First seen", "first_seen", Cell::Text, Shown::MachineOnly},
                 {"Last seen", "last_seen"},
                 {"Last result", "last_result"}});
    for (const auto& camera : cameras) {
        const auto result = lastResult.find(camera.key);
        // The cells follow the column order above. A camera recorded without a model name gets the
        // text for its code, a code of 0 is shown as empty, and a camera with no result keeps its
        // row with an empty last cell.
        table.Add({camera.mac, camera.address,
                   camera.model.empty() ? ModelTextForCode(camera.modelCode) : camera.model,
                   camera.modelCode != 0 ? std::to_string(camera.modelCode) : std::string(),
                   Optional(camera.version), Optional(camera.proc), Optional(camera.net),
                   camera.firstSeen, camera.lastSeen,
                   result != lastResult.end() ? result->second : std::string()});
    }
    Print(table, c.options, c.out);
    return kExitSuccess;
}

}  // namespace cli
