#pragma once
// Text as a hostile camera, a careless file name and an odd workstation send
// it, written into a record and read back: no row may be lost, and CSV shows
// it as data.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "foundation/OutsideText.h"
#include "record/Record.h"
#include "record/RecordCsv.h"

namespace hostile {

inline const std::string kStatusLine =
    std::string("HTTP/1.1 500 \x1b]2;TITLE\a\x1b[31;1mRED <img src=\"file:///etc/passwd\"> ") +
    "\xff\xfe\r" + std::string(1, '\0') + "end";
inline const std::string kFilePath = "/fw/fwupdate\x1b[2J\nname\xc0.txt";
inline const std::string kWorkstation = "=HYPERLINK(\"http://x\")";

// Writes one run whose texts are all hostile; `keepsBytes` for a store that
// keeps them as received, else U+FFFD stands for what the store refuses.
inline void WriteAndReadBack(kestrel::record::Record& record, bool keepsBytes) {
    using namespace kestrel::record;
    const auto expected = [&](const std::string& text) {
        return keepsBytes ? text : Utf8Text(text);
    };
    const std::int64_t run = record.BeginRun({"firmware", 1, kWorkstation, "tech\xff", 77});
    CameraStart start;
    start.camera.mac = "02-00-00-0B-C2-77";
    start.camera.address = "10.0.0.77";
    start.camera.modelCode = 7010;
    start.camera.model = "KS7010\xfe";
    start.file = FileFacts{kFilePath, 3, std::string(64, 'b')};
    const std::int64_t id = record.CameraStarted(run, start);
    CameraEnd end;
    end.result = "error";
    end.message = kStatusLine;
    record.CameraFinished(id, end);
    // A second camera after it: the first one's text broke nothing.
    CameraStart plain;
    plain.camera.mac = "02-00-00-0B-C2-78";
    plain.camera.address = "10.0.0.78";
    const std::int64_t second = record.CameraStarted(run, plain);
    CameraEnd ok;
    ok.result = "success";
    record.CameraFinished(second, ok);
    record.EndRun(run, RunEnd::Finished);

    HistoryFilter all;
    const auto runs = record.Runs(all);
    const auto results = record.Results(all);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(runs[0].workstation, expected(kWorkstation));
    EXPECT_EQ(runs[0].user, expected("tech\xff"));
    const ResultRow& r = results[0].mac == start.camera.mac ? results[0] : results[1];
    EXPECT_EQ(r.message, expected(kStatusLine));
    EXPECT_EQ(r.filePath, expected(kFilePath));
    EXPECT_EQ(r.result, "error");
    const auto cameras = record.Cameras();
    ASSERT_EQ(cameras.size(), 2u);

    // The history's CSV: one line per result, no control byte, no formula.
    std::ostringstream csv;
    WriteResultsCsvHeader(csv);
    for (const ResultRow& row : results) {
        WriteResultCsvLine(csv, runs[0], row);
    }
    const std::string text = csv.str();
    std::size_t lines = 0;
    for (const char c : text) {
        lines += c == '\n' ? 1u : 0u;
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << text;
    }
    EXPECT_EQ(lines, 3u) << text;
    EXPECT_NE(text.find(",\"'=HYPERLINK(\"\"http://x\"\")\","), std::string::npos) << text;
    EXPECT_EQ(text.find(",=HYPERLINK"), std::string::npos) << text;
    EXPECT_NE(text.find("\\x1b]2;TITLE\\x07\\x1b[31;1mRED"), std::string::npos) << text;
}

}  // namespace hostile
