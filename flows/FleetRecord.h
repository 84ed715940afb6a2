#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "record/Record.h"

struct FleetCamera;
struct CameraReport;

// Writes the engine's runs into the record: a row per camera when it starts,
// completed when it finishes. The record never stops the work: its first
// failure is told once through `warn`, and the run goes on unrecorded.
class FleetRecorder {
public:
    using Warn = std::function<void(const std::string&)>;

    FleetRecorder(std::shared_ptr<kestrel::record::Record> record, Warn warn);

    // `kind` names the step ("firmware", "state save", ...).
    void BeginRun(const std::string& kind, unsigned atOnce, std::size_t cameras);
    void CameraStarted(std::size_t index, const FleetCamera& camera, const CameraReport& report);
    // A camera never started gets its row here.
    void CameraFinished(std::size_t index, const FleetCamera& camera, const CameraReport& report);
    void EndRun(kestrel::record::RunEnd end);
    // The cameras of a search, into the inventory.
    void NoteCamera(const kestrel::record::CameraFacts& camera);

    // The workstation's name and the user, as runs are recorded with them.
    static std::string Workstation();
    static std::string User();

private:
    // Runs `write`; a failure switches the recorder off and is told once.
    void Guarded(const std::function<void()>& write);

    std::shared_ptr<kestrel::record::Record> record_;
    Warn warn_;
    std::mutex mutex_;
    bool failed_ = false;
    std::int64_t run_ = 0;
    std::vector<std::int64_t> rows_;
};

// The facts of a camera for the record from what the engine knows of it.
kestrel::record::CameraFacts RecordFacts(const FleetCamera& camera, const CameraReport& report,
                                         bool after);

// Opens the record at its default place (or the file or PostgreSQL URL
// `path`) and, unless asked not
// to, marks this workstation's runs whose program is gone as interrupted.
// Returns null and tells `warn` why when it cannot be used.
std::shared_ptr<kestrel::record::Record> OpenFleetRecord(const FleetRecorder::Warn& warn,
                                                         const std::string& path = {},
                                                         bool markInterrupted = true);
