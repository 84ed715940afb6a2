#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>

#include "camera/KS7000Client.h"
#include "flows/FlowObserver.h"
#include "record/Record.h"

// Register values by page, then register.
using RegisterSnapshot = std::map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>>;
// The (first, last) register of each page that a state save reads.
using PageRanges = std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>;

inline constexpr int kRegisterAttempts = 3;
// Progress and message processing every this many registers.
inline constexpr unsigned kStateProgressStep = 16;

// The pages a state save reads: 0 to 2 with registers 0 to 31, 3 to 6 with 0 to 255.
PageRanges StatePages();

// Throws GException "page not found" for a page outside the table.
std::pair<std::uint32_t, std::uint32_t> PageRange(const PageRanges& pages, std::uint32_t page);

// The local time of a save as its file name shows it: 2008-03-15@10-05.07.042.
std::string StateTimeText(std::chrono::system_clock::time_point time);

// Registers a state load never writes: they start firmware and image
// applies and restarts.
bool SkippedOnLoad(std::uint32_t reg);

// Fills the snapshot (emptied first) from a state file: one "page, register,
// value" line per register, blanks allowed around numbers and commas. The
// whole file is checked here, before anything goes to a camera. Throws
// Exception "bad file" when it cannot be opened, "empty file" when it has no
// line, "line too big: N" for a line of 255 characters or more, "line
// corrupted: N" for a line that is not three numbers separated by commas or
// has text after the third number, and, for a well-formed line, "page must be
// from 0 to 6: line N" (the pages a save writes), "register must be from 0 to
// 255: line N" and "register value must be less then 65536: line N".
// The lines before the failing one stay in the snapshot.
// `read`, when given, gets the facts of the bytes read.
void ReadStateFile(const std::string& path, RegisterSnapshot& snapshot,
                   kestrel::record::FileFacts* read = nullptr);

// What a failed load adds to its error: how far it got, and that the camera
// now holds part of the state.
std::string PartlyLoadedText(std::size_t done, std::size_t total, bool nextMayBeWritten = false);

// The report of the snapshot: a block per page and the closing line.
void WriteSnapshotReport(std::ostream& out, const RegisterSnapshot& snapshot);

// The save and the load of one camera's registers.
class RegisterState {
public:
    RegisterState(KS7000Client& client, FlowObserver& observer)
        : client_(client), observer_(observer) {}

    // Three attempts each; only network failures are retried, and the third
    // one becomes GException "failed accessing camera registers".
    void SelectPageWithRetry(std::uint32_t page);
    std::uint32_t ReadRegisterWithRetry(std::uint8_t reg);

    // Reads every register of the pages of the camera at `address` into a new
    // file in `directory` (empty: the current directory) and into the
    // snapshot. `now` names the file. Returns the file's path; `written`,
    // when given, gets the facts of the bytes written.
    std::string SaveCameraState(const std::string& address, const PageRanges& pages,
                                RegisterSnapshot& snapshot,
                                std::chrono::system_clock::time_point now,
                                const std::string& directory = {},
                                kestrel::record::FileFacts* written = nullptr);

    // Writes the snapshot into the camera at `address`, selecting the page
    // before every register and leaving out the registers of SkippedOnLoad.
    // Each page select and register write gets three attempts on network
    // failures; a failure that ends the load throws GException with its text
    // and PartlyLoadedText.
    void WriteCameraState(const std::string& address, const RegisterSnapshot& snapshot);

private:
    void Progress(std::size_t done, std::size_t total);

    KS7000Client& client_;
    FlowObserver& observer_;
};
