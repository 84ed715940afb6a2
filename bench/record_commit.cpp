// Camera results committed per second by the record, against a bare loop of
// SQLite inserts that each commit, with the same journal and durability.
//
//   kestrel-bench-record --dir DIR [--cameras N] [--reps R]
//
// Prints "record_per_s", "bare_per_s" and "ratio" (medians of R runs; the
// ratio is the median of each run's ratio). A camera in the record is two
// commits, as in a run: its row when it starts and its result when it
// finishes. Record and bare loop take turns camera by camera.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "record/Record.h"

namespace {

using Clock = std::chrono::steady_clock;

// The record's side: one run, a camera at a time (two commits each).
class RecordSide {
public:
    explicit RecordSide(const std::filesystem::path& file) {
        std::filesystem::remove(file);
        record_ = kestrel::record::OpenSqliteRecord(file);
        run_ = record_->BeginRun({"firmware", 16, "bench", "bench", 1});
    }
    void Camera(int i) {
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
        record_->CameraFinished(record_->CameraStarted(run_, s), e);
    }

private:
    std::unique_ptr<kestrel::record::Record> record_;
    std::int64_t run_ = 0;
};

bool Exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The bare loop's side: an insert that commits, with the same journal and durability.
class BareSide {
public:
    explicit BareSide(const std::filesystem::path& file) {
        std::filesystem::remove(file);
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK ||
            !Exec(db_, "PRAGMA journal_mode = WAL") || !Exec(db_, "PRAGMA synchronous = FULL") ||
            !Exec(db_,
                  "CREATE TABLE results (id INTEGER PRIMARY KEY, mac TEXT, result TEXT, message "
                  "TEXT, version_after INTEGER)") ||
            sqlite3_prepare_v2(
                db_,
                "INSERT INTO results (mac, result, message, version_after) VALUES (?, ?, ?, ?)", -1,
                &insert_, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "bare: %s\n", sqlite3_errmsg(db_));
            std::exit(1);
        }
    }
    ~BareSide() {
        sqlite3_finalize(insert_);
        sqlite3_close(db_);
    }
    BareSide(const BareSide&) = delete;
    BareSide& operator=(const BareSide&) = delete;
    void Camera(int i) {
        const std::string mac =
            "02-00-00-00-" + std::to_string(i / 256) + "-" + std::to_string(i % 256);
        Exec(db_, "BEGIN");
        sqlite3_bind_text(insert_, 1, mac.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert_, 2, "success", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert_, 3, "Firmware upgrade successful", -1, SQLITE_STATIC);
        sqlite3_bind_int(insert_, 4, 62400);
        sqlite3_step(insert_);
        sqlite3_reset(insert_);
        Exec(db_, "COMMIT");
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

struct Rates {
    double record;
    double bare;
};

// The two take turns camera by camera: the disk's flushes take from tens of
// microseconds to tens of milliseconds as other work on the machine comes and
// goes, and two loops run one after the other each meet a different disk.
Rates Run(const std::filesystem::path& dir, int cameras) {
    RecordSide record(dir / "record.db");
    BareSide bare(dir / "bare.db");
    Clock::duration recordTime{};
    Clock::duration bareTime{};
    for (int i = 0; i < cameras; ++i) {
        // Which goes first alternates too.
        for (int turn = 0; turn < 2; ++turn) {
            const auto start = Clock::now();
            if ((turn == 0) == (i % 2 == 0)) {
                record.Camera(i);
                recordTime += Clock::now() - start;
            } else {
                bare.Camera(i);
                bareTime += Clock::now() - start;
            }
        }
    }
    return {cameras / std::chrono::duration<double>(recordTime).count(),
            cameras / std::chrono::duration<double>(bareTime).count()};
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
    std::vector<double> ratios;
    try {
        for (int r = 0; r < reps; ++r) {
            const Rates rates = Run(dir, cameras);
            record.push_back(rates.record);
            bare.push_back(rates.bare);
            ratios.push_back(rates.record / rates.bare);
        }
    } catch (const kestrel::record::RecordError& e) {
        std::fprintf(stderr, "record: %s\n", e.message().c_str());
        return 1;
    }
    std::printf("record_per_s %.1f\nbare_per_s %.1f\nratio %.3f\n", Median(record), Median(bare),
                Median(ratios));
    return 0;
}
