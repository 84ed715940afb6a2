#pragma once

#include <ostream>
#include <vector>

#include "record/Record.h"

// The record's rows as CSV, headed by lower-case keys: a camera result per
// line with its run's columns, or a camera of the inventory per line. Fields
// are plain text, formulas guarded (CsvField).
namespace kestrel::record {

// A line at a time, as the rows come: the header, then one line per result
// with its run.
void WriteResultsCsvHeader(std::ostream& out);
void WriteResultCsvLine(std::ostream& out, const RunRow& run, const ResultRow& result);
// `last` gives each camera its last result (LastResults).
void WriteCamerasCsv(std::ostream& out, const std::vector<CameraRow>& cameras,
                     const std::vector<ResultRow>& last);

}  // namespace kestrel::record
