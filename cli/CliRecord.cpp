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

std::string Optional(const std::optional<unsigned>& n) {
    return n ? Number(*n) : std::string();
}

void Print(const Table& table, const Options& options, std::ostream& out) {
    if (options.json) {
        // As every command: JSON lines, the summary object last.
        table.PrintJsonLines(out);
        out << "{\"summary\": true, \"total\": " << table.Rows() << "}\n";
    } else {
        table.Print(out);
    }
}

bool OfModel(const kestrel::record::CameraRow& camera, const std::vector<std::string>& models) {
    if (models.empty()) {
        return true;
    }
    return std::any_of(models.begin(), models.end(), [&](const std::string& m) {
        return ModelMatches(m, static_cast<std::uint32_t>(camera.modelCode), camera.model);
    });
}

}  // namespace

int RunHistory(const Context& c) {
    using Cell = Column::Cell;
    using Shown = Column::Shown;
    kestrel::record::HistoryFilter filter;
    filter.mac = c.options.mac;
    filter.since = c.options.since;
    const auto runs = c.record->Runs(filter);
    const auto results = c.record->Results(filter);
    if (c.options.csv) {
        kestrel::record::WriteResultsCsv(c.out, runs, results);
        return kExitSuccess;
    }
    std::map<std::int64_t, std::vector<const kestrel::record::ResultRow*>> byRun;
    for (const auto& result : results) {
        byRun[result.runId].push_back(&result);
    }
    Table table({{"Run", "run", Cell::Number},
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
    for (const auto& run : runs) {
        const std::vector<std::string> head{
            std::to_string(run.id), run.kind, run.started, run.ended, run.ending,
            run.workstation,        run.user};
        const auto found = byRun.find(run.id);
        if (found == byRun.end()) {
            continue;
        }
        for (const auto* r : found->second) {
            std::vector<std::string> row = head;
            const std::vector<std::string> tail{
                r->mac,
                r->address,
                r->result.empty() ? std::string("running") : r->result,
                r->message,
                r->filePath,
                r->fileSize ? std::to_string(*r->fileSize) : std::string(),
                r->fileSha256,
                Optional(r->versionBefore),
                Optional(r->versionAfter),
                Optional(r->confirmed),
                Optional(r->total),
                r->nextMayHaveLanded ? "yes" : ""};
            row.insert(row.end(), tail.begin(), tail.end());
            table.Add(row);
        }
    }
    Print(table, c.options, c.out);
    return kExitSuccess;
}

int RunInventory(const Context& c) {
    using Cell = Column::Cell;
    using Shown = Column::Shown;
    std::vector<kestrel::record::CameraRow> cameras;
    for (auto& camera : c.record->Cameras()) {
        if (OfModel(camera, c.options.models) &&
            (!c.options.below || (camera.version && *camera.version < *c.options.below))) {
            cameras.push_back(std::move(camera));
        }
    }
    const auto last = c.record->LastResults();
    if (c.options.csv) {
        kestrel::record::WriteCamerasCsv(c.out, cameras, last);
        return kExitSuccess;
    }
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
