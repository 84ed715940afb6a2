#include "flows/RegisterState.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "flows/FirmwareUpgrade.h"
#include "foundation/AtomicFile.h"
#include "foundation/Exception.h"
#include "foundation/GException.h"
#include "foundation/GString.h"
#include "foundation/RegularFile.h"

namespace {

constexpr char kAccessFailed[] = "failed accessing camera registers";
// Lines of this length or more are refused; shorter ones fit the reader's
// buffer with their line end.
constexpr std::size_t kLineLimit = 255;
constexpr std::uint32_t kLargestRegister = 255;
constexpr std::uint32_t kLargestValue = 65535;

template <class Operation>
auto WithRetries(Operation operation) {
    for (int attempt = 1;; ++attempt) {
        try {
            return operation();
        } catch (const GIdException&) {
            if (attempt == kRegisterAttempts) {
                throw GException(kAccessFailed);
            }
        }
    }
}

// Up to three attempts on network failures; the last failure passes on.
template <class Operation>
void LoadWithRetries(Operation operation) {
    for (int attempt = 1;; ++attempt) {
        try {
            operation();
            return;
        } catch (const GIdException&) {
            if (attempt == kRegisterAttempts) {
                throw;
            }
        }
    }
}

std::string LineNumbered(const char* text, unsigned lineNo) {
    return text + std::to_string(lineNo);
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// An unsigned decimal number after optional blanks. Numbers too large for
// any field are kept as kTooLarge: the line is well formed, its number is not.
constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 32;

bool ReadNumber(const std::string& line, std::size_t& at, std::uint64_t& number) {
    while (at < line.size() && IsBlank(line[at])) {
        ++at;
    }
    const std::size_t begin = at;
    number = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
        number = std::min(number * 10 + static_cast<std::uint64_t>(line[at] - '0'), kTooLarge);
        ++at;
    }
    return at > begin;
}

bool ReadComma(const std::string& line, std::size_t& at) {
    while (at < line.size() && IsBlank(line[at])) {
        ++at;
    }
    return at < line.size() && line[at++] == ',';
}

// One line of a state file: page, register, value. Throws "line corrupted: N"
// when it is not three numbers separated by commas with nothing after them.
// A well-formed line whose numbers a save never writes is refused as such: a
// register number is one byte on the wire, a value sixteen bits, and a page
// outside the saved ones would land in registers a save never read.
void ParseStateLine(const std::string& line, unsigned lineNo, std::uint32_t& page,
                    std::uint32_t& reg, std::uint32_t& value) {
    std::size_t at = 0;
    std::uint64_t numbers[3] = {};
    bool ok = ReadNumber(line, at, numbers[0]) && ReadComma(line, at) &&
              ReadNumber(line, at, numbers[1]) && ReadComma(line, at) &&
              ReadNumber(line, at, numbers[2]);
    while (ok && at < line.size()) {
        ok = IsBlank(line[at++]);
    }
    if (!ok) {
        throw Exception(LineNumbered("line corrupted: ", lineNo));
    }
    static const PageRanges saved = StatePages();
    const std::uint32_t firstPage = saved.begin()->first;
    const std::uint32_t lastPage = saved.rbegin()->first;
    if (numbers[0] < firstPage || numbers[0] > lastPage) {
        throw Exception("page must be from " + std::to_string(firstPage) + " to " +
                        std::to_string(lastPage) + LineNumbered(": line ", lineNo));
    }
    if (numbers[1] > kLargestRegister) {
        throw Exception("register must be from 0 to " + std::to_string(kLargestRegister) +
                        LineNumbered(": line ", lineNo));
    }
    if (numbers[2] > kLargestValue) {
        throw Exception(LineNumbered("register value must be less then 65536: line ", lineNo));
    }
    page = static_cast<std::uint32_t>(numbers[0]);
    reg = static_cast<std::uint32_t>(numbers[1]);
    value = static_cast<std::uint32_t>(numbers[2]);
}

}  // namespace

PageRanges StatePages() {
    PageRanges pages;
    for (std::uint32_t page = 0; page <= 2; ++page) {
        pages.emplace(page, std::make_pair(0u, 31u));
    }
    for (std::uint32_t page = 3; page <= 6; ++page) {
        pages.emplace(page, std::make_pair(0u, 255u));
    }
    return pages;
}

std::pair<std::uint32_t, std::uint32_t> PageRange(const PageRanges& pages, std::uint32_t page) {
    const auto found = pages.find(page);
    if (found == pages.end()) {
        throw GException("page not found");
    }
    return found->second;
}

std::string StateTimeText(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    const auto since = time.time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since) -
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::duration_cast<std::chrono::seconds>(since));
    char text[64];
    std::snprintf(text, sizeof text, "%d-%02d-%02d@%02d-%02d.%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis.count()));
    return text;
}

bool SkippedOnLoad(std::uint32_t reg) {
    return reg == 112 || reg == 113 || reg == 126;
}

void ReadStateFile(const std::string& path, RegisterSnapshot& snapshot,
                   kestrel::record::FileFacts* read) {
    snapshot.clear();
    const FileBytes file = ReadRegularFile(path, kStateFileLimit);
    if (file.fault == FileFault::CannotOpen) {
        throw Exception("bad file");
    }
    if (file.fault != FileFault::None) {
        throw Exception(FileFaultText(file.fault, path, kStateFileLimit));
    }
    if (read) {
        *read = kestrel::record::DescribeBytes(path, file.bytes.data(), file.bytes.size());
    }
    std::istringstream in(file.bytes);
    char buffer[kLineLimit + 1];
    for (unsigned lineNo = 1;; ++lineNo) {
        in.getline(buffer, sizeof buffer);
        const bool full = in.fail() && in.gcount() == static_cast<std::streamsize>(kLineLimit);
        if (in.fail() && !full) {
            if (lineNo == 1) {
                // Loading nothing would report success with no camera changed.
                throw Exception("empty file");
            }
            return;  // no line left
        }
        // Counted, not measured up to a NUL: a NUL byte makes the line corrupt.
        std::size_t length = static_cast<std::size_t>(in.gcount());
        if (!full && !in.eof() && length > 0) {
            --length;  // the newline
        }
        // Files written on another system end their lines with CR LF.
        if (!full && length > 0 && buffer[length - 1] == '\r') {
            buffer[--length] = '\0';
        }
        if (full || length >= kLineLimit) {
            throw Exception(LineNumbered("line too big: ", lineNo));
        }
        std::uint32_t page = 0;
        std::uint32_t reg = 0;
        std::uint32_t value = 0;
        ParseStateLine(std::string(buffer, length), lineNo, page, reg, value);
        snapshot[page][reg] = value;
        if (in.eof()) {
            return;
        }
    }
}

void WriteSnapshotReport(std::ostream& out, const RegisterSnapshot& snapshot) {
    for (const auto& [page, registers] : snapshot) {
        out << "PAGE: " << page << "\n\n";
        for (const auto& [reg, value] : registers) {
            out << reg << ": " << value << "\n";
        }
    }
    out << "end of file\n\n";
}

void RegisterState::SelectPageWithRetry(std::uint32_t page) {
    WithRetries([&] {
        client_.SetPage(page);
        return 0;
    });
}

std::uint32_t RegisterState::ReadRegisterWithRetry(std::uint8_t reg) {
    return WithRetries([&] { return client_.GetRegister(reg); });
}

void RegisterState::Progress(std::size_t done, std::size_t total) {
    if (done % kStateProgressStep == 0) {
        observer_.SetProgress(
            static_cast<int>(static_cast<double>(done) * 100 / static_cast<double>(total) + 0.5));
        observer_.ProcessMessages();
    }
}

namespace {

// A state file in the making: a file of its own in the target folder,
// renamed to its name once every register is in it, removed otherwise. So
// no file is left for a camera whose registers were not all read.
class StateFileInMaking {
public:
    StateFileInMaking(const std::string& directory, const std::string& name)
        : path_(directory + name), file_(Open(path_)) {}

    // Writes the whole text and gives the file its name, replacing a file
    // of that name.
    void Keep(const std::string& text) {
        try {
            file_->Write(text);
            file_->Commit();
        } catch (const EAtomicFileError&) {
            throw Exception("output file - bad state");
        }
    }
    const std::string& Path() const { return path_; }

private:
    static std::unique_ptr<AtomicFile> Open(const std::string& path) {
        try {
            return std::make_unique<AtomicFile>(path);
        } catch (const EAtomicFileError&) {
            throw Exception("error creating file");
        }
    }

    std::string path_;
    std::unique_ptr<AtomicFile> file_;
};

}  // namespace

std::string RegisterState::SaveCameraState(const std::string& address, const PageRanges& pages,
                                           RegisterSnapshot& snapshot,
                                           std::chrono::system_clock::time_point now,
                                           const std::string& directory,
                                           kestrel::record::FileFacts* written) {
    StateFileInMaking file(directory, address + "#" + StateTimeText(now) + ".dat");
    std::ostringstream out;
    client_.SetIP(GString(address.c_str()));

    std::size_t total = 0;
    for (const auto& [page, range] : pages) {
        SelectPageWithRetry(page);
        total += range.second - range.first + 1;
    }

    std::size_t done = 0;
    for (const auto& [page, range] : pages) {
        SelectPageWithRetry(page);
        for (std::uint32_t reg = range.first; reg <= range.second; ++reg) {
            const std::uint32_t value = ReadRegisterWithRetry(static_cast<std::uint8_t>(reg));
            snapshot[page][reg] = value;
            out << page << ", " << reg << ", " << value << "\n";
            ++done;
            Progress(done, total);
        }
    }

    if (!out.good()) {
        throw Exception("output file - bad state");
    }
    const std::string bytes = out.str();
    file.Keep(bytes);
    if (written) {
        *written = kestrel::record::DescribeBytes(file.Path(), bytes.data(), bytes.size());
    }
    observer_.SetProgress(100);
    return file.Path();
}

void RegisterState::WriteCameraState(const std::string& address, const RegisterSnapshot& snapshot) {
    client_.SetIP(GString(address.c_str()));
    std::size_t total = 0;
    for (const auto& entry : snapshot) {
        total += entry.second.size();
    }
    std::size_t done = 0;
    // A write whose answer never came may still have reached the camera.
    bool mayHaveWritten = false;
    try {
        for (const auto& pageEntry : snapshot) {
            const auto page = pageEntry.first;
            for (const auto& regEntry : pageEntry.second) {
                const auto reg = regEntry.first;
                const auto value = regEntry.second;
                // Writing a register or selecting a page twice leaves the
                // camera as writing it once, so lost datagrams are retried.
                LoadWithRetries([&] { client_.SetPage(page); });
                if (!SkippedOnLoad(reg)) {
                    try {
                        LoadWithRetries(
                            [&] { client_.SetRegister(static_cast<std::uint8_t>(reg), value); });
                    } catch (const GIdException& e) {
                        mayHaveWritten = KS7000ClientBase::LostAnswer(e);
                        throw;
                    }
                }
                ++done;
                Progress(done, total);
            }
        }
    } catch (const GException& e) {
        throw GException(e.what() + PartlyLoadedText(done, total, mayHaveWritten));
    }
    observer_.SetProgress(100);
}

std::string PartlyLoadedText(std::size_t done, std::size_t total, bool nextMayBeWritten) {
    const std::string next =
        nextMayBeWritten ? ", the " + Ordinal(done + 1) + " may have been written" : "";
    if (done == 0) {
        return " (the load stopped at its first register" + next + ")";
    }
    return " (the load stopped after " + std::to_string(done) + " of " + std::to_string(total) +
           " registers loaded" + next + ": the camera now holds a partly loaded state)";
}
