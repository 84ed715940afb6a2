/*
 * Writes results and inventory cameras as comma-separated lines. Data rows go through one line
 * writer, which passes each field to CsvField, while the headings are fixed text written directly.
 * Column order is kept twice, in a heading and in the matching field list, so the two must change
 * together.
 */
#include "record/RecordCsv.h"

#include <map>
#include <string>

#include "foundation/OutsideText.h"

namespace kestrel::record {
namespace {

// An absent value becomes an empty field, which keeps it apart from a real 0.
template <class T>
std::string Number(const std::optional<T>& n) {
    return n ? std::to_string(*n) : std::string();
}

void Line(std::ostream& out, const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        out << (i != 0 ? "," : "") << CsvField(fields[i]);
    }
    out << '\n';
}

}  // namespace

void WriteResultsCsvHeader(std::ostream& out) {
    out << "run,kind,started,ended,ending,workstation,user,mac,ip,result,message,file,file_size,"
           "file_sha256,version_before,version_after,confirmed,total,next_may_have_landed,model,"
           "camera_started,camera_ended\n";
}

// `run` must be the run that `r` belongs to: the id and kind come from `r`, the times and
// workstation from `run`, and nothing compares them.
void WriteResultCsvLine(std::ostream& out, const RunRow& run, const ResultRow& r) {
    Line(out, {std::to_string(r.runId),
               r.kind,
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
               Number(r.fileSize),
               r.fileSha256,
               Number(r.versionBefore),
               Number(r.versionAfter),
               Number(r.confirmed),
               Number(r.total),
               r.nextMayHaveLanded ? "yes" : "",
               r.model,
               r.started,
               r.ended});
}

void WriteCamerasCsv(std::ostream& out, const std::vector<CameraRow>& cameras,
                     const std::vector<ResultRow>& last) {
    out << "mac,ip,model,code,version,proc,net,first_seen,last_seen,last_result\n";
    // Matching goes by camera key, not MAC, so a camera known by address alone still finds its
    // result. For a repeated key the later row wins.
    std::map<std::string, std::string> lastResult;
    for (const ResultRow& r : last) {
        lastResult[r.cameraKey] = r.result;
    }
    for (const CameraRow& c : cameras) {
        const auto result = lastResult.find(c.key);
        // A model code of 0 means unknown and is left blank, as is the result of a camera that has
        // none.
        Line(out, {c.mac, c.address, c.model,
                   c.modelCode != 0 ? std::to_string(c.modelCode) : std::string(),
                   Number(c.version), Number(c.proc), Number(c.net), c.firstSeen, c.lastSeen,
                   result != lastResult.end() ? result->second : std::string()});
    }
}

}  // namespace kestrel::record
