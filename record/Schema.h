/*
 * Holds the SQL that builds the SQLite tables, one script per schema version, behind a function
 * that returns the same array on each call. The array's length is kSchemaVersion, so raising that
 * constant without adding a script leaves a null pointer at the end.
 */
#pragma once

#include <array>

#include "record/Record.h"

namespace kestrel::record {

// Step i takes a record of schema i to schema i + 1. Times are UTC text in
// ISO 8601, which sorts as time does.
inline const std::array<const char*, kSchemaVersion>& SqliteMigrations() {
    // A result must name a run, but its camera_key is no foreign key, so it can stand without an
    // inventory row. An insert that leaves out `id` gets one from SQLite. The partial index holds
    // just the runs without an ending.
    static const std::array<const char*, kSchemaVersion> steps = {
        R"sql(
CREATE TABLE cameras (
    camera_key TEXT PRIMARY KEY,
    mac TEXT,
    address TEXT NOT NULL,
    model_code INTEGER NOT NULL DEFAULT 0,
    model TEXT NOT NULL DEFAULT '',
    version INTEGER,
    proc INTEGER,
    net INTEGER,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL
);
CREATE TABLE runs (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    started TEXT NOT NULL,
    ended TEXT,
    ending TEXT,
    cameras_at_once INTEGER NOT NULL,
    workstation TEXT NOT NULL,
    user_name TEXT NOT NULL,
    pid INTEGER NOT NULL
);
CREATE TABLE results (
    id INTEGER PRIMARY KEY,
    run_id INTEGER NOT NULL REFERENCES runs (id),
    camera_key TEXT NOT NULL,
    mac TEXT,
    address TEXT NOT NULL,
    started TEXT NOT NULL,
    ended TEXT,
    result TEXT,
    message TEXT,
    file_path TEXT,
    file_size INTEGER,
    file_sha256 TEXT,
    version_before INTEGER,
    version_after INTEGER,
    confirmed INTEGER,
    total INTEGER,
    next_may_have_landed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX results_by_run ON results (run_id);
CREATE INDEX results_by_camera ON results (camera_key);
CREATE INDEX runs_unfinished ON runs (workstation) WHERE ending IS NULL;
)sql",
    };
    return steps;
}

}  // namespace kestrel::record
