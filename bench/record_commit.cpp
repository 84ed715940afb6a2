// Camera results committed per second by the record, against a bare loop of
// SQLite inserts that each commit, with the same journal and durability.
//
//   kestrel-bench-record --dir DIR [--cameras N] [--reps R]
//
// Prints "record_per_s", "bare_per_s" and "ratio" (medians of R runs). A
// camera in the record is two commits, as in a run: its row when it starts
// and its result when it finishes.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "record/Record.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double RecordRun(const std::filesystem::path& file, int cameras) {
    std::filesystem::remove(file);
    auto record = kestrel::record::OpenSqliteRecord(file);
    const auto run = record->BeginRun({"firmware", 16, "bench", "bench", 1});
    const auto start = Clock::now();
    for (int i = 0; i < cameras; ++i) {
        kestrel::record::CameraStart s;
        s.camera.mac = "02-00-00-00-" + std::to_string(i / 256) + "-" + std::to_string(i % 256);
        s.camera.address = "10.251.1.1";
        s.camera.modelCode = 7024;
        s.camera.model = "KS7024";
        s.camera.version = 62000;
        s.versionBefore = 62000;
        kestrel::record::CameraEnd e;
        e.result = "success";
        e.message = "Firmware upgrade successful";
        e.versionAfter = 62400;
        e.confirmed = 120;
        e.total = 120;
        record->CameraFinished(record->CameraStarted(run, s), e);
    }
    return cameras / Seconds(start);
}

bool Exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

double BareRun(const std::filesystem::path& file, int cameras) {
    std::filesystem::remove(file);
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK || !Exec(db, "PRAGMA journal_mode = WAL") ||
        !Exec(db, "PRAGMA synchronous = FULL") ||
        !Exec(db,
              "CREATE TABLE results (id INTEGER PRIMARY KEY, mac TEXT, result TEXT, message "
              "TEXT, version_after INTEGER)")) {
        std::fprintf(stderr, "bare: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(
        db, "INSERT INTO results (mac, result, message, version_after) VALUES (?, ?, ?, ?)", -1,
        &insert, nullptr);
    const auto start = Clock::now();
    for (int i = 0; i < cameras; ++i) {
        const std::string mac =
            "02-00-00-00-" + std::to_string(i / 256) + "-" + std::to_string(i % 256);
        Exec(db, "BEGIN");
        sqlite3_bind_text(insert, 1, mac.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, "success", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, "Firmware upgrade successful", -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 4, 62400);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        Exec(db, "COMMIT");
    }
    const double rate = cameras / Seconds(start);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return rate;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    int cameras = 500;
    int reps = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--dir") {
            dir = argv[i + 1];
        } else if (arg == "--cameras") {
            cameras = std::atoi(argv[i + 1]);
        } else if (arg == "--reps") {
            reps = std::atoi(argv[i + 1]);
        }
    }
    if (dir.empty() || cameras <= 0 || reps <= 0) {
        std::fprintf(stderr, "usage: kestrel-bench-record --dir DIR [--cameras N] [--reps R]\n");
        return 2;
    }
    std::vector<double> record;
    std::vector<double> bare;
    try {
        // Taking turns, so both meet the same load.
        for (int r = 0; r < reps; ++r) {
            record.push_back(RecordRun(std::filesystem::path(dir) / "record.db", cameras));
            bare.push_back(BareRun(std::filesystem::path(dir) / "bare.db", cameras));
        }
    } catch (const kestrel::record::RecordError& e) {
        std::fprintf(stderr, "record: %s\n", e.message().c_str());
        return 1;
    }
    const double a = Median(record);
    const double b = Median(bare);
    std::printf("record_per_s %.1f\nbare_per_s %.1f\nratio %.3f\n", a, b, a / b);
    return 0;
}
