/*
 * Replaces real files in temporary folders and reads back the content, the mode and the names left
 * in the folder, where a forgotten temporary file shows up as an extra entry. New content goes to
 * a temporary file, and Commit puts it in place by a rename; Replace does it all in one call.
 * FailureOf turns a failure into its message for comparison. Tests that give up rights or limit
 * file sizes do so in a forked child through InChild, as neither could be undone in the test
 * process, and the child's exit status brings back the verdict.
 */
#include "foundation/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Follows symbolic links, so a link gives the mode of its target. The mask drops the file type
// bits: 0100640 becomes 0640. A path that cannot be read gives 0.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names in a folder, in name order.
std::vector<std::string> SortedEntries(const TempDir& dir) {
    std::vector<std::string> names = dir.Entries();
    std::sort(names.begin(), names.end());
    return names;
}

// Sets the umask for one test and puts the old one back.
class Umask {
public:
    // umask returns the mask it replaces, which is the value the destructor needs. The mask
    // belongs to the whole process, so without the restore it would leak into later tests.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    // A copy would put the old mask back a second time, when the first of the two objects ends.
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

// Runs body in a child process (to limit file sizes without touching this
// process) and returns the child's exit status.
int InChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    // The child leaves through _exit, so it does not return into the test runner, and the TempDir
    // objects it inherited do not run their destructors on folders the parent still uses.
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        ::_exit(code);
    }
    int status = 0;
    // A failed fork, a failed wait and a death by signal all give -1, which no exit status (0 to
    // 255) can equal.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The message of the EAtomicFileError that `body` throws, or a note that it
// threw none.
std::string FailureOf(const std::function<void()>& body) {
    // Other exception types pass through: in a child, InChild turns them into status 98.
    try {
        body();
    } catch (const EAtomicFileError& e) {
        return e.message();
    }
    return "(no exception)";
}

TEST(AtomicFile, WritesANewFileWithTheUmasksMode) {
    TempDir dir;
    // 0666 without the bits of 027 is 0640, the mode expected below.
    const Umask mask(027);
    const std::string path = dir.File("new.txt");
    AtomicFile::Replace(path, "first\nsecond\n");
    EXPECT_EQ(ReadText(path), "first\nsecond\n");
    EXPECT_EQ(ModeOf(path), 0640u);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"new.txt"});
}

TEST(AtomicFile, WritesInPiecesAndOnlyCommitShowsThem) {
    TempDir dir;
    const std::string path = dir.File("report.csv");
    WriteText(path, "old\n");
    AtomicFile file(path);
    file.Write("a,b\n");
    // An empty piece is accepted and adds nothing to the result.
    file.Write("");
    file.Write("1,2\n");
    EXPECT_EQ(ReadText(path), "old\n");
    EXPECT_EQ(dir.Entries().size(), 2u);  // the old file and the temporary one
    file.Commit();
    EXPECT_EQ(ReadText(path), "a,b\n1,2\n");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"report.csv"});
}

// What each option changes when an existing file of mode 0600, reached
// through a symbolic link, is replaced under umask 022.
struct OptionsCase {
    std::string name;
    AtomicFileOptions options;
    bool linkKept;  // the link still points to the real file
    mode_t mode;    // of the file now named by the written path
};

// GoogleTest finds this overload by the argument's type and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const OptionsCase& c, std::ostream* os) {
    *os << c.name;
}

class AtomicFileOptionsTest : public testing::TestWithParam<OptionsCase> {};

TEST_P(AtomicFileOptionsTest, ReplacesAsAsked) {
    const OptionsCase& c = GetParam();
    TempDir dir;
    // A file created under this mask gets 0644, which differs from the 0600 of the real file, so
    // the final mode tells which of the two was used.
    const Umask mask(022);
    const std::string real = dir.File("real/settings.ini");
    const std::string link = dir.File("settings.ini");
    WriteText(real, "old\n");
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    fs::create_symlink(real, link);

    AtomicFile::Replace(link, "new\n", c.options);

    EXPECT_EQ(ReadText(link), "new\n");
    EXPECT_EQ(fs::is_symlink(link), c.linkKept);
    // When the link is kept, the new text went through it into the real file. Otherwise a regular
    // file took the link's place and the real file still holds the old text.
    EXPECT_EQ(ReadText(real), c.linkKept ? "new\n" : "old\n");
    // Keeping the mode without following the link still gives 0644, because the 0600 belongs to
    // the real file and not to the link being replaced.
    EXPECT_EQ(ModeOf(link), c.mode);
    // A temporary file could be left beside the link or beside the real file, so both folders are
    // checked.
    EXPECT_EQ(SortedEntries(dir), (std::vector<std::string>{"real", "settings.ini"}));
    std::vector<std::string> inReal;
    for (const auto& entry : fs::directory_iterator(dir.File("real"))) {
        inReal.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(inReal, std::vector<std::string>{"settings.ini"});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, AtomicFileOptionsTest,
    testing::Values(
        OptionsCase{"Plain", {}, false, 0644},
        OptionsCase{"KeepModeReplacesTheLink", {.keepMode = true}, false, 0644},
        OptionsCase{"FollowSymlink", {.followSymlink = true}, true, 0644},
        OptionsCase{"FollowAndKeepMode", {.followSymlink = true, .keepMode = true}, true, 0600},
        OptionsCase{"AllWithFolderSync",
                    {.followSymlink = true, .keepMode = true, .syncFolder = true}, true, 0600}),
    [](const testing::TestParamInfo<OptionsCase>& p) { return p.param.name; });
// clang-format on

TEST(AtomicFile, KeepModeKeepsAPlainFilesMode) {
    TempDir dir;
    const Umask mask(022);
    const std::string path = dir.File("state.dat");
    WriteText(path, "old\n");
    // chmod ignores the umask, and 022 alone would lead to 0644, so a 0604 afterwards can only
    // come from the old file.
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    AtomicFile::Replace(path, "new\n", {.keepMode = true});
    EXPECT_EQ(ModeOf(path), 0604u);
    // Without the option the kept mode is lost again: the replacement gets 0644 from the umask.
    AtomicFile::Replace(path, "newer\n");
    EXPECT_EQ(ModeOf(path), 0644u);
    EXPECT_EQ(ReadText(path), "newer\n");
}

// Targets that fail for every user, root too: nothing is made, nothing changed.
TEST(AtomicFile, RefusesWhatItCannotReplaceWithAClearError) {
    TempDir dir;
    const std::string plain = dir.File("plain.txt");
    WriteText(plain, "kept\n");
    const std::string fifo = dir.File("pipe");
    // Opening a FIFO for writing waits for a reader, and none comes here, so the refusal has to
    // rest on the file's type.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.File("folder/inside");
    WriteText(folder, "kept too\n");
    const std::string folderPath = dir.File("folder");
    const std::string missing = dir.File("missing");
    const std::pair<std::string, std::string> cases[] = {
        {plain + "/x.txt", "cannot make a temporary file in " + plain + ": Not a directory"},
        {missing + "/x.txt",
         "cannot make a temporary file in " + missing + ": No such file or directory"},
        {folderPath, "not a regular file"},
        {fifo, "not a regular file"},
        {"/dev/null", "not a regular file"},
        {dir.Path() + "/", "not a file name"},
        {"", "not a file name"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        const std::string message = "cannot write " + path + ": " + reason;
        EXPECT_EQ(FailureOf([&] { AtomicFile::Replace(path, "new\n"); }), message);
        // All three options are on here: they must change neither the refusal nor its wording.
        EXPECT_EQ(FailureOf([&] {
                      AtomicFile::Replace(path, "new\n", {true, true, true});
                  }),
                  message);
        // The constructor alone must refuse, before anything is written. reason() is the message
        // without the "cannot write <path>: " in front.
        try {
            const AtomicFile file(path);
            ADD_FAILURE() << "made";
        } catch (const EAtomicFileError& e) {
            EXPECT_EQ(e.reason(), reason);
        }
    }
    // The absence of "missing" shows that a parent folder is not created on the way to the error.
    EXPECT_EQ(SortedEntries(dir), (std::vector<std::string>{"folder", "pipe", "plain.txt"}));
    EXPECT_EQ(ReadText(plain), "kept\n");
    EXPECT_EQ(ReadText(folder), "kept too\n");
}

TEST(AtomicFile, AFolderWithoutWriteRightSaysSo) {
    TempDir dir;
    const std::string path = dir.File("settings.ini");
    WriteText(path, "kept\n");
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0555), 0);
    // root ignores a folder's rights, so the child gives them up first; it
    // enters the folder before that, as the folders above may be closed to
    // others.
    const int result = InChild([&] {
        if (::chdir(dir.Path().c_str()) != 0) {
            return 96;
        }
        // The group has to go first: once the user is no longer root, setgid would be refused.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            return 97;
        }
        // The relative name makes the folder in the message ".", whatever the temporary folder is
        // called.
        const std::string message = FailureOf([] { AtomicFile::Replace("settings.ini", "new\n"); });
        return message ==
                       "cannot write settings.ini: cannot make a temporary file in .: "
                       "Permission denied"
                   ? 0
                   : 1;
    });
    ::chmod(dir.Path().c_str(), 0700);
    // 0 means the expected message, 1 another one, 96 a failed chdir, 97 rights that could not be
    // given up. The folder is writable again by now, which removing its file requires.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadText(path), "kept\n");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"settings.ini"});
}

TEST(AtomicFile, AnAbandonedFileLeavesTheOldOneAndNoTemporary) {
    TempDir dir;
    const std::string path = dir.File("state.dat");
    WriteText(path, "old\n");
    {
        // Leaving the block without Commit runs the destructor, which has to remove the temporary
        // file.
        AtomicFile file(path);
        file.Write("half of the new");
    }
    EXPECT_EQ(ReadText(path), "old\n");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"state.dat"});
}

TEST(AtomicFile, AFailedRenameLeavesNoTemporary) {
    TempDir dir;
    const std::string path = dir.File("report.json");
    AtomicFile file(path);
    file.Write("{}\n");
    // Taken in the meantime by a folder that is not empty: the rename fails.
    WriteText(dir.File("report.json/keep"), "kept\n");
    const std::string message = FailureOf([&] { file.Commit(); });
    // Only the start is compared, because the system's reason for the failed rename may differ.
    EXPECT_EQ(message.rfind("cannot write " + path + ": ", 0), 0u) << message;
    // `file` is still alive here, so the failed Commit itself must have removed the temporary
    // file, not the destructor.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"report.json"});
    EXPECT_EQ(ReadText(dir.File("report.json/keep")), "kept\n");
    // A failed Commit also closes the object: a later Write throws instead of starting again.
    EXPECT_EQ(FailureOf([&] { file.Write("more"); }),
              "cannot write " + path + ": the file is closed");
}

TEST(AtomicFile, AFailedWriteKeepsTheOldFileWhole) {
    TempDir dir;
    const std::string path = dir.File("settings.ini");
    const std::string old(100, 'o');
    WriteText(path, old);
    // A file size limit makes the write fail half way, for root too.
    const int result = InChild([&] {
        // Passing the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
        // lets the write fail with EFBIG, the "File too large" expected below.
        std::signal(SIGXFSZ, SIG_IGN);
        // At most 64 bytes of the 4096 can be stored. The old file has 100 and is not touched by
        // the limit, which applies to writing only.
        const rlimit limit{64, 64};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 97;
        }
        const std::string message = FailureOf([&] {
            AtomicFile::Replace(path, std::string(4096, 'n'), {true, true, true});
        });
        return message == "cannot write " + path + ": File too large" ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadText(path), old);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"settings.ini"});
}

}  // namespace
