// kestrel-cli as a program: a report target it could block on or never finish
// writing is refused before any work.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

TEST(CliReportTarget, OnlyARegularOrNewFileIsTaken) {
    TempDir dir{"kestrel-cli-report"};
    const std::string words = dir.File("fwupdate.txt");
    WriteText(words, "1\n");
    const std::string fifo = dir.File("report.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.File("folder/x");
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
    const std::string folderPath = std::filesystem::path(folder).parent_path().string();
    const std::string linked = dir.File("linked.csv");
    std::filesystem::create_symlink(fifo, linked);
    const std::pair<std::string, std::string> refused[] = {
        {fifo, "the report file " + fifo + " is not a regular file"},
        {linked, "the report file " + linked + " is not a regular file"},
        {"/dev/null", "the report file /dev/null is not a regular file"},
        {folderPath, "the report file " + folderPath + " is not a regular file"},
    };
    for (const auto& [target, message] : refused) {
        SCOPED_TRACE(target);
        proc::Options options;
        options.limit = std::chrono::seconds(20);
        // The camera is never asked; were it asked, only loopback would hear.
        const proc::Outcome o = proc::Run(
            {KESTREL_CLI, "firmware", words, "127.0.0.1", "--report", target, "--timeout", "100"},
            options);
        EXPECT_FALSE(o.timedOut);
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_EQ(o.err, "kestrel-cli: " + message + "\n");
        EXPECT_TRUE(o.out.empty()) << o.out;
    }
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
