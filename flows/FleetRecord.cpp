/*
 * Turns what the engine knows of a run and its cameras into rows of the record. The public writing
 * calls take one mutex and pass their write through a guard that turns the recorder off at its
 * first record error. BeginRun must come first: it yields the run's number and clears the row
 * numbers that CameraStarted fills and CameraFinished completes. Opening the record is a separate
 * step that can also close off runs left behind by dead programs.
 */
#include "flows/FleetRecord.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "flows/FleetEngine.h"
#include "settings/Producer.h"

using kestrel::record::CameraFacts;
using kestrel::record::RecordError;

namespace {

std::string Mac(const MacAddress& mac) {
    // Six pairs of hex digits, five dashes and the closing null make exactly 18 characters.
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

bool ProcessAlive(long pid) {
    // Signal 0 delivers nothing and only asks whether the process exists. EPERM means it exists
    // but belongs to another user, so it counts as alive. Zero and negative numbers are ruled out
    // first because kill takes them as process groups.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

}  // namespace

CameraFacts RecordFacts(const FleetCamera& camera, const CameraReport& report, bool after) {
    CameraFacts facts;
    // The report goes first since a typed camera may learn its MAC address during the run; the
    // list's own entry is the fallback. With neither, the field keeps its default.
    if (report.mac) {
        facts.mac = Mac(*report.mac);
    } else if (camera.mac) {
        facts.mac = Mac(*camera.mac);
    }
    facts.address = camera.ip;
    const std::optional<CameraInfo>& info = after ? report.after : report.before;
    // Without a matching identification the model, version and sensor fields keep their defaults,
    // and the address and MAC address are still recorded.
    if (info) {
        facts.modelCode = static_cast<int>(info->model);
        facts.model = ModelTextForCode(static_cast<int>(info->model));
        facts.version = info->version;
        facts.proc = info->sensorA;
        facts.net = info->sensorB;
    }
    return facts;
}

// A null record is allowed: Guarded then skips each write without a warning.
FleetRecorder::FleetRecorder(std::shared_ptr<kestrel::record::Record> record, Warn warn)
    : record_(std::move(record)), warn_(std::move(warn)) {}

std::string FleetRecorder::Workstation() {
    char name[256] = {};
    // One byte is held back from the zeroed buffer, so a name cut to fit still ends in a null.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return "localhost";
    }
    return name;
}

std::string FleetRecorder::User() {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    // getpwuid_r also returns 0 when the user has no entry, leaving `found` null, so both are
    // tested. The number of the effective user then stands in for the name.
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(::geteuid());
}

void FleetRecorder::Guarded(const std::function<void()>& write) {
    // Callers hold `mutex_` already. `failed_` is never cleared, so one failure also silences
    // later runs of this recorder. Exceptions other than RecordError pass through to the caller.
    if (failed_ || !record_) {
        return;
    }
    try {
        write();
    } catch (const RecordError& e) {
        failed_ = true;
        if (warn_) {
            warn_("this run is not being recorded: " + e.message());
        }
    }
}

void FleetRecorder::BeginRun(const std::string& kind, unsigned atOnce, std::size_t cameras) {
    std::scoped_lock guard(mutex_);
    // Zero stands for "no row yet" and, in `run_`, for "no run". Both are reset before the write,
    // so if it fails, the camera calls and EndRun return early.
    rows_.assign(cameras, 0);
    run_ = 0;
    Guarded([&] {
        run_ =
            record_->BeginRun({kind, atOnce, Workstation(), User(), static_cast<long>(::getpid())});
    });
}

void FleetRecorder::CameraStarted(std::size_t index, const FleetCamera& camera,
                                  const CameraReport& report) {
    std::scoped_lock guard(mutex_);
    if (run_ == 0 || index >= rows_.size()) {
        return;
    }
    Guarded([&] {
        kestrel::record::CameraStart start;
        start.camera = RecordFacts(camera, report, false);
        if (report.before) {
            start.versionBefore = report.before->version;
        }
        start.file = report.fileFacts;
        rows_[index] = record_->CameraStarted(run_, start);
    });
}

void FleetRecorder::CameraFinished(std::size_t index, const FleetCamera& camera,
                                   const CameraReport& report) {
    std::scoped_lock guard(mutex_);
    if (run_ == 0 || index >= rows_.size()) {
        return;
    }
    Guarded([&] {
        // A camera that ended without a started row, for example one never begun, gets its row
        // first so that the end has something to complete.
        if (rows_[index] == 0) {
            kestrel::record::CameraStart start;
            start.camera = RecordFacts(camera, report, false);
            if (report.before) {
                start.versionBefore = report.before->version;
            }
            rows_[index] = record_->CameraStarted(run_, start);
        }
        kestrel::record::CameraEnd end;
        end.result = report.ResultText();
        end.message = report.message;
        if (report.after) {
            end.versionAfter = report.after->version;
        }
        if (report.after || report.before) {
            // The facts come from the identification after the step if there is one, otherwise
            // from the one before it. A camera never identified leaves `end.after` unset.
            end.after = RecordFacts(camera, report, report.after.has_value());
        }
        if (report.before) {
            end.versionBefore = report.before->version;
        }
        // What the step read and sent; the file may hold something else by now.
        end.file = report.fileFacts;
        end.confirmed = report.confirmed;
        end.total = report.total;
        end.nextMayHaveLanded = report.nextMayHaveLanded;
        record_->CameraFinished(rows_[index], end);
    });
}

void FleetRecorder::EndRun(kestrel::record::RunEnd end) {
    std::scoped_lock guard(mutex_);
    if (run_ == 0) {
        return;
    }
    Guarded([&] { record_->EndRun(run_, end); });
}

void FleetRecorder::NoteCamera(const CameraFacts& camera) {
    std::scoped_lock guard(mutex_);
    // Needs no run: the inventory is written whether or not BeginRun was called.
    Guarded([&] { record_->NoteCamera(camera); });
}

std::shared_ptr<kestrel::record::Record> OpenFleetRecord(const FleetRecorder::Warn& warn,
                                                         const std::string& path,
                                                         bool markInterrupted) {
    try {
        std::shared_ptr<kestrel::record::Record> record = kestrel::record::OpenRecord(path);
        if (markInterrupted) {
            // The workstation's name goes along because a process number can only be tested on the
            // machine that gave it.
            record->MarkInterrupted(FleetRecorder::Workstation(), &ProcessAlive);
        }
        return record;
    } catch (const RecordError& e) {
        if (warn) {
            warn(e.message());
        }
        return nullptr;
    }
}
