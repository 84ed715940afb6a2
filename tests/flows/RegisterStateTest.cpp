// The register state save and load of one camera against virtual cameras on
// loopback, and the state file reader.
#include "flows/RegisterState.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "FlowsSupport.h"
#include "HardwareTestSupport.h"
#include "foundation/Exception.h"
#include "foundation/GException.h"
#include "foundation/RegularFile.h"

using namespace flowtest;
using kestrel::sim::CameraServer;
using kestrel::sim::VirtualCamera;

namespace {

// The pages of a camera's state and their registers.
PageRanges ExpectedPages() {
    // Pages 0 to 2 end at register 31 and pages 3 to 6 at 255, so a whole state is 3 * 32 + 4 *
    // 256 = 1120 registers, the figure the save and load tests count on.
    PageRanges pages;
    for (std::uint32_t page = 0; page <= 6; ++page) {
        pages[page] = {0u, page <= 2 ? 31u : 255u};
    }
    return pages;
}

std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute,
                                                int second, int millisecond) {
    // A tm counts years from 1900 and months from 0. With tm_isdst at -1 mktime itself decides
    // whether summer time holds; it knows whole seconds only, so the milliseconds are added
    // afterwards.
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local)) +
           std::chrono::milliseconds(millisecond);
}

struct Write {
    std::uint8_t reg;
    std::uint32_t value;
    bool operator==(const Write&) const = default;
};

// GoogleTest calls this when a comparison fails. The register is cast to int because a
// std::uint8_t would be streamed as a character.
void PrintTo(const Write& w, std::ostream* os) {
    *os << int(w.reg) << "=" << w.value;
}

// The binary register writes a camera received, in order.
std::vector<Write> BinaryWrites(const VirtualCamera& camera) {
    std::vector<Write> writes;
    for (const auto& c : camera.commands()) {
        // The three bytes are the register and its value, high byte first: 16, 1, 44 is register
        // 16 with 1 << 8 | 44 = 300. Writes of any other length are passed over.
        if (c.write && c.name == "reg_set" && c.data.size() == 3) {
            writes.push_back({c.data[0], std::uint32_t(c.data[1]) << 8 | c.data[2]});
        }
    }
    return writes;
}

class StateFlow : public ::testing::Test {
protected:
    void SetUp() override {
        InstallStreamMemory();
        server = std::make_unique<CameraServer>(std::vector<kestrel::sim::CameraConfig>{
            Loopback("127.0.0.1", 0, 0x01), Loopback("127.0.0.1", 0, 0x02)});
        // A client never used for identification speaks the binary form, so
        // every page select shows on the wire.
        client = std::make_unique<KS7000Client>(1);
        client->SetTimeout(kTimeout);
        client->SetTransferTimeout(kTimeout);
        Aim(0);
    }

    void Aim(std::size_t index) { client->SetPort(server->camera(index).tftpPort()); }
    VirtualCamera& camera(std::size_t index) { return server->camera(index); }

    // Distinct values in every register but the page selector.
    void Fill(VirtualCamera& target) {
        for (const auto& [page, range] : ExpectedPages()) {
            for (std::uint32_t reg = range.first; reg <= range.second; ++reg) {
                if (reg != 127) {
                    // No two registers share a value: a step of 31 per register could only meet a
                    // step of 4099 per page after 31 pages, as 4099 is no multiple of 31. The
                    // largest, 6 * 4099 + 255 * 31 + 5 = 32504, fits 16 bits. A register written
                    // to the wrong place therefore shows.
                    target.setReg(int(page), int(reg), std::uint16_t(page * 4099 + reg * 31 + 5));
                }
            }
        }
    }

    // Members are destroyed in reverse order, so the client goes before the server it talks to,
    // and the folder goes last.
    TempDir dir;
    std::unique_ptr<CameraServer> server;
    std::unique_ptr<KS7000Client> client;
    RecordingObserver observer;
};

TEST_F(StateFlow, SaveWritesEveryRegisterOfEveryPage) {
    Fill(camera(0));
    RegisterSnapshot snapshot;
    RegisterState state(*client, observer);
    const auto now = LocalTime(2008, 3, 15, 10, 5, 7, 42);
    const std::string path =
        state.SaveCameraState("127.0.0.1", ExpectedPages(), snapshot, now, dir.Path() + "/");

    // The folder text is put in front as it stands, which is why it is passed with its trailing
    // slash.
    EXPECT_EQ(path, dir.Path() + "/127.0.0.1#2008-03-15@10-05.07.042.dat");
    const std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 1120u);
    std::size_t i = 0;
    for (const auto& [page, range] : ExpectedPages()) {
        // The line index runs on across pages, so the file must list pages and registers in rising
        // order without a gap.
        for (std::uint32_t reg = range.first; reg <= range.second; ++reg, ++i) {
            // The page selector reads back the page being saved.
            const std::uint32_t value = reg == 127 ? page : camera(0).reg(int(page), int(reg));
            ASSERT_EQ(lines[i], std::to_string(page) + ", " + std::to_string(reg) + ", " +
                                    std::to_string(value));
            ASSERT_EQ(snapshot[page][reg], value);
        }
    }
    EXPECT_EQ(lines.front().rfind("0, 0, ", 0), 0u);
    EXPECT_EQ(lines.back().rfind("6, 255, ", 0), 0u);
    // Every 16 registers, then the end.
    EXPECT_EQ(observer.progress.size(), 1120u / 16 + 1);
    // Sixteen of 1120 registers are about 1.4 percent, hence a first report of 1.
    EXPECT_EQ(observer.progress[0], 1);
    EXPECT_EQ(observer.progress.back(), 100);
}

TEST_F(StateFlow, LoadWritesAllButThreeRegistersSelectingThePageEachTime) {
    Fill(camera(0));
    RegisterSnapshot saved;
    RegisterState state(*client, observer);
    const std::string path = state.SaveCameraState(
        "127.0.0.1", ExpectedPages(), saved, std::chrono::system_clock::now(), dir.Path() + "/");

    RegisterSnapshot loaded;
    ReadStateFile(path, loaded);
    EXPECT_EQ(loaded, saved);

    // The three registers a load leaves alone get a value of their own first. Fill gave camera 0
    // other values there, such as 3 * 4099 + 112 * 31 + 5 = 15774 for page 3, register 112, so a 7
    // that survives proves that no write came.
    for (int page = 3; page <= 6; ++page) {
        for (int reg : {112, 113, 126}) {
            camera(1).setReg(page, reg, 7);
        }
    }
    Aim(1);
    observer.progress.clear();
    state.WriteCameraState("127.0.0.1", loaded);

    std::vector<Write> expected;
    int written = 0;
    // The page select is expected before every register, even one that is then skipped. Register
    // 127 is not skipped: it is written a second time with its saved value, which is the page
    // itself, so the selection stays right.
    for (const auto& [page, registers] : loaded) {
        for (const auto& [reg, value] : registers) {
            expected.push_back({127, page});
            if (!SkippedOnLoad(reg)) {
                expected.push_back({std::uint8_t(reg), value});
                ++written;
            }
        }
    }
    // The skipped registers lie above 31 and so exist on pages 3 to 6 only: 1120 - 3 * 4 = 1108.
    EXPECT_EQ(written, 1108);
    EXPECT_EQ(BinaryWrites(camera(1)), expected);

    for (const auto& [page, registers] : loaded) {
        for (const auto& [reg, value] : registers) {
            // Register 127 is left out of the comparison because it holds the selected page. In
            // the span 118 to 123 of page 3, register 119 is the one that is still compared.
            if (SkippedOnLoad(reg)) {
                EXPECT_EQ(camera(1).reg(int(page), int(reg)), 7) << page << "/" << reg;
            } else if (reg != 127 && !(page == 0 && reg == 6) &&
                       !(page == 3 &&
                         (reg == 26 || reg == 98 || (reg >= 118 && reg <= 123 && reg != 119)))) {
                // Identity registers keep what the camera is.
                ASSERT_EQ(camera(1).reg(int(page), int(reg)), value) << page << "/" << reg;
            }
        }
    }
    EXPECT_EQ(observer.progress.back(), 100);
}

// Forty registers of page 0 for a load.
RegisterSnapshot FortyRegisters() {
    RegisterSnapshot snapshot;
    // Forty registers are enough to pass the 16-register mark where the observer is called, with
    // more left to load after it.
    for (std::uint32_t reg = 0; reg < 40; ++reg) {
        snapshot[0][reg] = 1000 + reg;
    }
    return snapshot;
}

// Runs a hook whenever the flow lets the user interface catch up (every 16 registers).
struct HookedObserver : RecordingObserver {
    void ProcessMessages() override {
        // Calling an empty std::function throws, so an observer without a hook must do nothing
        // here.
        if (onProcess) {
            onProcess();
        }
    }
    std::function<void()> onProcess;
};

TEST_F(StateFlow, LoadRetriesAFailedPageSelectOrRegisterWrite) {
    Aim(1);
    // Page selects and register writes are both reg_set to the camera. Two failures are one short
    // of the three attempts an access gets, so the load must go on as if nothing had happened.
    camera(1).failNext("reg_set", 2);
    RegisterState state(*client, observer);
    state.WriteCameraState("127.0.0.1", FortyRegisters());
    for (int reg = 0; reg < 40; ++reg) {
        if (reg != 6) {  // the block size register tells what the camera is
            ASSERT_EQ(camera(1).reg(0, reg), 1000 + reg) << reg;
        }
    }
    EXPECT_EQ(observer.progress.back(), 100);
}

TEST_F(StateFlow, FailedLoadSaysHowFarItGot) {
    Aim(1);
    HookedObserver hooked;
    bool spoiled = false;
    hooked.onProcess = [&] {
        // The flag arms the failures once. They are set when registers 0 to 15 are loaded, so the
        // select before register 16 uses up all its attempts and the message says 16 of 40.
        if (!spoiled) {
            camera(1).failNext("reg_set", 3);  // three attempts of the next page select
            spoiled = true;
        }
    };
    RegisterState state(*client, hooked);
    try {
        state.WriteCameraState("127.0.0.1", FortyRegisters());
        FAIL() << "no exception";
    } catch (const GException& e) {
        EXPECT_STREQ(e.what(),
                     "Error From Destination On PutConnect, code: 0 (the load stopped after 16 of "
                     "40 registers loaded: the camera now holds a partly loaded state)");
    }
    EXPECT_EQ(camera(1).reg(0, 15), 1015);
    EXPECT_NE(camera(1).reg(0, 16), 1016);

    // Failing at once, nothing was loaded.
    camera(1).failNext("reg_set", 3);
    try {
        // The hook is already spent, so the failures just armed are the only ones, and they meet
        // the page select of register 0.
        state.WriteCameraState("127.0.0.1", FortyRegisters());
        FAIL() << "no exception";
    } catch (const GException& e) {
        EXPECT_STREQ(e.what(),
                     "Error From Destination On PutConnect, code: 0 (the load stopped at its "
                     "first register)");
    }
}

TEST_F(StateFlow, ThreeFailedAccessesEndTheSave) {
    RegisterState state(*client, observer);
    // Two failures leave the third attempt to succeed; three, further down, use up the access and
    // raise the flow's own exception.
    camera(0).failNext("reg_get", 2);
    EXPECT_NO_THROW(state.ReadRegisterWithRetry(5));
    camera(0).failNext("reg_set", 2);
    EXPECT_NO_THROW(state.SelectPageWithRetry(3));

    camera(0).failNext("reg_get", 3);
    // Handlers are tried in order, so the one for the network exception stands first; otherwise a
    // handler for a base class could take it and hide that it was passed on.
    try {
        state.ReadRegisterWithRetry(5);
        FAIL() << "no exception";
    } catch (const GIdException&) {
        FAIL() << "the network failure passed on";
    } catch (const GException& e) {
        EXPECT_STREQ(e.what(), "failed accessing camera registers");
    }

    // A save that fails leaves no file, not even one in the making; a file
    // of that name from before stays as it was.
    const std::string earlier = dir.File("127.0.0.1#2026-01-02@03-04.05.007.dat");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // saves below.
    std::ofstream(earlier) << "0, 0, 1\n";
    // A save can fail at a page select (reg_set) or at a register read (reg_get). Millisecond 6
    // gives a name that is still free and 7 the name of the earlier file, so both are tried with
    // both failures.
    for (const char* command : {"reg_set", "reg_get"}) {
        for (const int ms : {6, 7}) {
            camera(0).failNext(command, 3);
            RegisterSnapshot snapshot;
            const auto now = LocalTime(2026, 1, 2, 3, 4, 5, ms);
            EXPECT_THROW(state.SaveCameraState("127.0.0.1", ExpectedPages(), snapshot, now,
                                               dir.Path() + "/"),
                         GException);
        }
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"127.0.0.1#2026-01-02@03-04.05.007.dat"});
    std::ifstream in(earlier);
    // The extra parentheses keep this from being read as a function declaration; the empty braces
    // are the end iterator.
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "0, 0, 1\n");
}

TEST_F(StateFlow, AFileThatCannotBeCreatedTouchesNoCamera) {
    RegisterState state(*client, observer);
    RegisterSnapshot snapshot;
    try {
        // The folder does not exist, so creating the file fails. It has to be tried before the
        // first register access, or the camera would have logged a command.
        state.SaveCameraState("127.0.0.1", ExpectedPages(), snapshot,
                              std::chrono::system_clock::now(), dir.Path() + "/missing/");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "error creating file");
    }
    EXPECT_TRUE(camera(0).commands().empty());
}

TEST(StateFile, PageRangeKnowsOnlyTheTable) {
    EXPECT_EQ(StatePages(), ExpectedPages());
    EXPECT_EQ(PageRange(ExpectedPages(), 3), std::make_pair(0u, 255u));
    EXPECT_EQ(PageRange(ExpectedPages(), 2), std::make_pair(0u, 31u));
    try {
        PageRange(ExpectedPages(), 7);
        FAIL() << "no exception";
    } catch (const GException& e) {
        EXPECT_STREQ(e.what(), "page not found");
    }
}

TEST(StateFile, TimeTextPadsEveryFieldButTheYear) {
    EXPECT_EQ(StateTimeText(LocalTime(2008, 3, 15, 10, 5, 7, 42)), "2008-03-15@10-05.07.042");
    EXPECT_EQ(StateTimeText(LocalTime(2026, 12, 31, 23, 59, 59, 999)), "2026-12-31@23-59.59.999");
}

// One text for the reader and what must come of it. The content is a std::string because some
// cases hold a NUL byte.
struct FileCase {
    const char* name;
    std::string content;
    const char* error;  // nullptr: read whole
    // Registers in the snapshot afterwards. After a fault these are the ones from the lines before
    // it.
    std::size_t entries;
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class StateFileLines : public ::testing::TestWithParam<FileCase> {};

TEST_P(StateFileLines, AreReadOrRefusedWithTheirLineNumber) {
    const FileCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("state.dat");
    WriteText(path, c.content);
    // The entry for page 9 must be gone after any read; left behind, it would make the count one
    // too high.
    RegisterSnapshot snapshot{{9, {{9, 9}}}};
    if (c.error == nullptr) {
        EXPECT_NO_THROW(ReadStateFile(path, snapshot));
    } else {
        try {
            ReadStateFile(path, snapshot);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
    std::size_t entries = 0;
    for (const auto& page : snapshot) {
        entries += page.second.size();
    }
    EXPECT_EQ(entries, c.entries);
}

// Ten characters and 244 blanks make 254, the longest line that is read; one more blank gives the
// first length refused.
const std::string kLong254 = "3, 16, 300" + std::string(244, ' ');

// Where several numbers of a line are out of range the page is named first, then the register,
// then the value: "9, 300, 70000" is a page fault. A number too long for 32 bits is still a range
// fault and must not wrap round. Texts with a NUL are built with their length, since a std::string
// made from the bare literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, StateFileLines,
    ::testing::Values(
        FileCase{"without_blanks", "3,16,300\n", nullptr, 1},
        FileCase{"blanks_around", "  3 ,  16 ,\t300  \n0, 1, 2", nullptr, 2},
        FileCase{"crlf", "3, 16, 300\r\n3, 17, 301\r\n", nullptr, 2},
        FileCase{"later_line_wins", "3, 16, 300\n3, 16, 5\n", nullptr, 1},
        FileCase{"empty_file", "", "empty file", 0},
        FileCase{"semicolons", "0, 1, 2\n3;16;300\n", "line corrupted: 2", 1},
        FileCase{"empty_line", "0, 1, 2\n\n0, 2, 3\n", "line corrupted: 2", 1},
        FileCase{"two_numbers", "0, 1, 2\n5, 7\n", "line corrupted: 2", 1},
        FileCase{"not_a_number", "x, 1, 2\n", "line corrupted: 1", 0},
        FileCase{"register_above_255", "0, 1, 2\n3, 256, 1\n",
                 "register must be from 0 to 255: line 2", 1},
        FileCase{"value_above_65535", "3, 16, 65536\n",
                 "register value must be less then 65536: line 1", 0},
        FileCase{"value_beyond_32_bits", "0, 1, 2\n3, 16, 99999999999999999999\n",
                 "register value must be less then 65536: line 2", 1},
        FileCase{"last_saved_page_and_register", "6, 255, 65535\n0, 0, 0\n", nullptr, 2},
        FileCase{"page_7", "0, 1, 2\n6, 1, 1\n7, 1, 1\n", "page must be from 0 to 6: line 3", 2},
        FileCase{"page_before_register", "9, 300, 70000\n", "page must be from 0 to 6: line 1", 0},
        FileCase{"register_before_value", "4, 300, 70000\n",
                 "register must be from 0 to 255: line 1", 0},
        FileCase{"plus_sign", "+3, 16, 300\n", "line corrupted: 1", 0},
        FileCase{"only_blanks", "  \n", "line corrupted: 1", 0},
        FileCase{"value_65535", "3, 16, 65535\n", nullptr, 1},
        FileCase{"page_above_65535", "70000, 1, 1\n", "page must be from 0 to 6: line 1", 0},
        FileCase{"negative_page", "-1, 1, 1\n", "line corrupted: 1", 0},
        FileCase{"text_after_value", "3, 16, 300 4\n0, 1, 2\n", "line corrupted: 1", 0},
        FileCase{"comma_after_value", "3, 16, 300,\n", "line corrupted: 1", 0},
        FileCase{"nul_after_value", std::string("3, 1, 5\0garbage\n", 16), "line corrupted: 1", 0},
        FileCase{"nul_alone_after_value", std::string("0, 1, 2\n3, 1, 5\0\n", 17),
                 "line corrupted: 2", 1},
        FileCase{"nul_in_last_line", std::string("0, 1, 2\n3, 1, 5\0", 16), "line corrupted: 2", 1},
        FileCase{"nul_inside_number", std::string("3, 1\0, 5\n", 9), "line corrupted: 1", 0},
        FileCase{"line_of_254", kLong254 + "\n", nullptr, 1},
        FileCase{"line_of_255", "0, 1, 2\n" + kLong254 + " \n", "line too big: 2", 1},
        FileCase{"line_of_300", std::string(300, '1') + "\n", "line too big: 1", 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StateFile, AMissingFileIsABadFile) {
    TempDir dir;
    RegisterSnapshot snapshot{{9, {{9, 9}}}};
    try {
        ReadStateFile(dir.File("none.dat"), snapshot);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "bad file");
    }
    // The old entry goes even though nothing could be read.
    EXPECT_TRUE(snapshot.empty());
}

TEST(StateFile, OnlyARegularFileOfSensibleSizeIsRead) {
    TempDir dir;
    const std::string fifo = dir.File("fifo.dat");
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so the kind of
    // file has to be checked without such an open or the test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.File("folder.dat/x");
    const std::string folderPath = std::filesystem::path(folder).parent_path().string();
    const std::string big = dir.File("big.dat");
    std::ofstream(big) << "0, 1, 2\n";
    // The file becomes 1048577 bytes long, one over the limit. Its first line is valid, so the
    // empty snapshot below also shows that the size is checked before any line is taken.
    std::filesystem::resize_file(big, kStateFileLimit + 1);
    const std::pair<std::string, std::string> cases[] = {
        {fifo, "Not a regular file: " + fifo},
        {folderPath, "Not a regular file: " + folderPath},
        {"/dev/zero", "Not a regular file: /dev/zero"},
        {big, "File too big: " + big + " (over 1048576 bytes)"},
    };
    for (const auto& [path, message] : cases) {
        RegisterSnapshot snapshot{{9, {{9, 9}}}};
        try {
            ReadStateFile(path, snapshot);
            ADD_FAILURE() << "read " << path;
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), message);
        }
        EXPECT_TRUE(snapshot.empty());
    }
}

TEST(SnapshotReport, ListsEveryPageAndEndsTheBlock) {
    std::ostringstream out;
    // A blank line follows each page heading but not its registers, and the closing line comes
    // even when there are no pages.
    WriteSnapshotReport(out, {{0, {{1, 2}, {3, 65535}}}, {4, {{127, 4}}}});
    EXPECT_EQ(out.str(), "PAGE: 0\n\n1: 2\n3: 65535\nPAGE: 4\n\n127: 4\nend of file\n\n");
    std::ostringstream empty;
    WriteSnapshotReport(empty, {});
    EXPECT_EQ(empty.str(), "end of file\n\n");
}

}  // namespace
