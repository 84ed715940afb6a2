/*
 * Tests Setup2 as a store that is filled by Open or Load, changed through ValueOf and written back
 * by Save. Open throws when the file is missing, while Load accepts that and remembers the path
 * for a later Save. Many tests compare the exact bytes on disk, because the order of sections, the
 * blank lines and the dropped empty values are part of the behaviour. The rest make Save fail and
 * check that the old file is whole and that nothing is left beside it.
 */
#include "settings/Setup2.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "foundation/Exception.h"
#include "tests/support/TempDir.h"

namespace {

// Runs body in a child process (to drop privileges or limit file sizes
// without touching this process) and returns the child's exit status.
int InChild(const std::function<int()>& body) {
    // The child works on a copy of the process, so a lowered limit or a changed user id ends with
    // it. It leaves through _exit, which skips exit handlers and does not flush output buffers
    // inherited from the parent a second time.
    const pid_t pid = ::fork();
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
    // A failed fork is tested first, because waitpid with -1 would wait for any child. A child
    // killed by a signal also gives -1, which no body's result can equal after WEXITSTATUS.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// 0 when Save failed with "init not opened", else a code naming what happened.
int SaveExpectingFailure(Setup2& store) {
    // Returns 1 when Save succeeds and 2 for another message. Exceptions of other types pass
    // through, and inside InChild they become 98.
    try {
        store.Save();
        return 1;
    } catch (const EIniFileException& e) {
        return e.message() == "init not opened" ? 0 : 2;
    }
}

TEST(Setup2, RoundTripWritesTheFileAndReadsItBack) {
    TempDir dir;
    const std::string path = dir.File("Kestrel.ini");
    {
        Setup2 store;
        store.Load(path);
        store.ValueOf("misc", "last_ip", "192.168.1.10", false);
        // The value holds characters that mean something elsewhere in the format; after the first
        // equals sign they are plain text and are written without quotes.
        store.ValueOf("misc", "note", "spaces inside, a=b; [x] and \xC3\xA9", true);
        store.ValueOf("Other", "k", "v", true);
        store.Save();
    }
    const std::string written = ReadText(path);
    EXPECT_EQ(written,
              "[Other]\nk=v\n\n"
              "[misc]\nlast_ip=192.168.1.10\nnote=spaces inside, a=b; [x] and \xC3\xA9\n\n");

    Setup2 again;
    again.Open(path);
    ASSERT_NE(again.Find("misc", "last_ip"), nullptr);
    EXPECT_EQ(*again.Find("misc", "last_ip"), "192.168.1.10");
    EXPECT_EQ(*again.Find("misc", "note"), "spaces inside, a=b; [x] and \xC3\xA9");
    // Saving an unchanged store must give the same bytes, so repeated runs do not alter the file.
    again.Save();
    EXPECT_EQ(ReadText(path), written);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"Kestrel.ini"});  // no temporary left
}

TEST(Setup2, WritesSectionsAndKeysInByteOrder) {
    TempDir dir;
    const std::string path = dir.File("s.ini");
    WriteText(path, "[b]\nz=1\na=2\n[a]\nk=v\n");
    Setup2 store;
    store.Open(path);
    // 'Z' is 0x5A and 'a' is 0x61, so [Zulu] comes before [a], and K before a inside it. The order
    // in the old file is lost.
    store.ValueOf("Zulu", "a", "2", true);  // upper case sorts before lower case
    store.ValueOf("Zulu", "K", "1", true);
    store.Save();
    EXPECT_EQ(ReadText(path), "[Zulu]\nK=1\na=2\n\n[a]\nk=v\n\n[b]\na=2\nz=1\n\n");
}

TEST(Setup2, DropsEmptyValuesButKeepsTheirSectionHeader) {
    TempDir dir;
    const std::string path = dir.File("s.ini");
    WriteText(path, "[gone]\nk=\n[misc]\nlast_ip=1.2.3.4\n");
    Setup2 store;
    store.Open(path);
    ASSERT_NE(store.Find("gone", "k"), nullptr);
    // An empty value counts as present while in memory; only Save leaves it out. Replacing a value
    // with "" therefore removes its line from the file.
    EXPECT_EQ(*store.Find("gone", "k"), "");
    store.ValueOf("misc", "last_ip", "", true);
    store.Save();
    EXPECT_EQ(ReadText(path), "[gone]\n\n[misc]\n\n");
}

TEST(Setup2, ValueOfDefaultsOrReplaces) {
    TempDir dir;
    const std::string path = dir.File("s.ini");
    WriteText(path, "[misc]\nlast_ip=10.0.0.1\n");
    Setup2 store;
    store.Open(path);

    const Setup2::Value* kept = store.ValueOf("misc", "last_ip", "192.168.1.10", false);
    EXPECT_EQ(*kept, "10.0.0.1");
    EXPECT_EQ(kept, store.Find("misc", "last_ip"));  // the stored value itself

    const Setup2::Value* added = store.ValueOf("new", "key", "default", false);
    EXPECT_EQ(*added, "default");
    EXPECT_EQ(store.Find("new", "key"), added);

    const Setup2::Value* replaced = store.ValueOf("misc", "last_ip", "10.9.9.9", true);
    EXPECT_EQ(*replaced, "10.9.9.9");
    // Replacing changes the stored value in place, so a pointer obtained earlier stays good, even
    // though another section was added in between.
    EXPECT_EQ(replaced, kept);

    store.Save();
    EXPECT_EQ(ReadText(path), "[misc]\nlast_ip=10.9.9.9\n\n[new]\nkey=default\n\n");
}

TEST(Setup2, FindIsCaseSensitiveLikeTheStore) {
    TempDir dir;
    const std::string path = dir.File("s.ini");
    WriteText(path, "[Misc]\nLast_IP=1.1.1.1\n");
    Setup2 store;
    store.Open(path);
    EXPECT_NE(store.Find("Misc", "Last_IP"), nullptr);
    // Unlike IniFile, whose lookups ignore case, Setup2 treats misc and Misc as different
    // sections.
    EXPECT_EQ(store.Find("misc", "last_ip"), nullptr);
}

TEST(Setup2, OpenOnAMissingFileThrowsThenLoadAndSaveCreateIt) {
    TempDir dir;
    const std::string path = dir.File("Kestrel.ini");
    Setup2 store;
    try {
        store.Open(path);
        FAIL() << "Open did not throw";
    } catch (const ESETException& e) {
        EXPECT_EQ(e.message(), path + " - not found");
    }
    // The failed Open must leave the store empty and create nothing; the same object is then used
    // again with Load.
    EXPECT_EQ(store.Text(), "");
    EXPECT_FALSE(std::filesystem::exists(path));

    store.Load(path);
    store.ValueOf("misc", "last_ip", "192.168.1.10", false);
    store.Save();
    EXPECT_EQ(ReadText(path), "[misc]\nlast_ip=192.168.1.10\n\n");
}

TEST(Setup2, OpenOnADirectoryCountsAsNotFound) {
    TempDir dir;
    Setup2 store;
    EXPECT_THROW(store.Open(dir.Path()), ESETException);
}

TEST(Setup2, SaveBeforeLoadThrowsInitNotOpened) {
    Setup2 store;
    // Values alone are not enough for Save: without Open or Load there is no path to write to.
    store.ValueOf("misc", "last_ip", "1.2.3.4", true);
    EXPECT_EQ(SaveExpectingFailure(store), 0);
}

TEST(Setup2, UnwritableDirectoryKeepsTheOldFile) {
    TempDir dir;
    const std::string path = dir.File("Kestrel.ini");
    const std::string old = "[misc]\nlast_ip=10.1.1.1\n";
    WriteText(path, old);
    ::chmod(path.c_str(), 0644);
    ::chmod(dir.Path().c_str(), 0555);

    // root ignores directory permissions, so the child gives them up first;
    // it enters the directory before that, as the folders above it may be
    // closed to others (a private TMPDIR).
    const int result = InChild([&] {
        if (::chdir(dir.Path().c_str()) != 0) {
            return 96;
        }
        // The group goes first, since after setuid the process no longer has the right to change
        // it. Codes 96 and 97 mark a failed preparation, apart from the results of
        // SaveExpectingFailure.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            return 97;
        }
        Setup2 store;
        // The name is relative because the child, as another user, may be unable to walk the full
        // path.
        store.Open("Kestrel.ini");
        store.ValueOf("misc", "last_ip", "10.2.2.2", true);
        return SaveExpectingFailure(store);
    });
    ::chmod(dir.Path().c_str(), 0700);

    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadText(path), old);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"Kestrel.ini"});
}

TEST(Setup2, FailedWriteKeepsTheOldFileWhole) {
    TempDir dir;
    const std::string path = dir.File("Kestrel.ini");
    const std::string old = "[misc]\nlast_ip=10.1.1.1\n";
    WriteText(path, old);

    // A file-size limit makes the write fail part-way, as a full disk would.
    const int result = InChild([&] {
        Setup2 store;
        store.Open(path);
        store.ValueOf("misc", "note", std::string(4096, 'x'), true);
        // By default SIGXFSZ kills the process; when ignored, the write fails with an error that
        // Save can report. The new text has over 4096 bytes against a limit of 64, while the old
        // file is read before the limit applies.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64, 64};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 97;
        }
        return SaveExpectingFailure(store);
    });

    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadText(path), old);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"Kestrel.ini"});
}

TEST(Setup2, SaveKeepsPermissionsAndFollowsASymbolicLink) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("real"));
    const std::string real = dir.File("real/Kestrel.ini");
    const std::string link = dir.File("Kestrel.ini");
    WriteText(real, "[misc]\nlast_ip=1.1.1.1\n");
    ::chmod(real.c_str(), 0640);
    std::filesystem::create_symlink(real, link);

    Setup2 store;
    store.Open(link);
    store.ValueOf("misc", "last_ip", "2.2.2.2", true);
    store.Save();

    // Replacing the link itself with a new file would leave the real file stale, so both the link
    // and its target are checked.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadText(real), "[misc]\nlast_ip=2.2.2.2\n\n");
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(Setup2, ReadsBackEveryFileItWrites) {
    TempDir dir;
    const std::string path = dir.File("s.ini");
    Setup2 store;
    store.Load(path);
    const char* values[] = {"plain", "with = sign", "; not a comment", "[not a section]",
                            "#hash", "tab\tinside", "\xE2\x82\xAC"};
    // n runs on across the sections, giving 28 different keys, key0 to key27, for 4 sections of 7
    // values. Several values begin with a comment sign or a bracket, which must not matter after
    // the equals sign.
    int n = 0;
    for (const char* section : {"A", "misc", "x y", "1"}) {
        for (const char* value : values) {
            store.ValueOf(section, "key" + std::to_string(n++), value, true);
        }
    }
    store.Save();

    Setup2 again;
    again.Open(path);
    EXPECT_EQ(again.Text(), store.Text());
}

// A file the store refused to read is not written over with what the store
// holds: not with defaults, and not with the little it could have made out.
TEST(Setup2, RefusedFileIsLeftAlone) {
    TempDir dir;
    const std::string big = dir.File("big.ini");
    WriteText(big, "[misc]\nlast_ip=1.2.3.4\n");
    // Grows the file to 2147483648 bytes; the wide type is needed because 2 << 30 does not fit in
    // a 32-bit int.
    std::filesystem::resize_file(big, std::uintmax_t{2} << 30);
    const std::string line = dir.File("line.ini");
    WriteText(line, "[misc]\nnote=" + std::string(10u << 20, 'x') + "\nlast_ip=1.2.3.4\n");
    const std::string binary = dir.File("binary.ini");
    const std::string junk("[misc]\nlast_ip=1.2.3.4\n\x01\x02junk\xFF\n");
    WriteText(binary, junk);
    for (const std::string& path : {big, line, binary}) {
        SCOPED_TRACE(path);
        // Size and time are taken before Load, so a rewrite would show without reading 2 GiB back.
        // The small binary file is compared in full at the end.
        const auto size = std::filesystem::file_size(path);
        const auto written = std::filesystem::last_write_time(path);
        Setup2 store;
        store.Load(path);
        // Load does not throw for a refused file but keeps the reason, and Save then fails as if
        // nothing had been opened.
        EXPECT_FALSE(store.LoadProblem().empty());
        store.ValueOf("misc", "last_ip", "10.2.2.2", true);
        EXPECT_EQ(SaveExpectingFailure(store), 0);
        EXPECT_EQ(std::filesystem::file_size(path), size);
        EXPECT_EQ(std::filesystem::last_write_time(path), written);
    }
    EXPECT_EQ(ReadText(binary), junk);
    EXPECT_EQ(dir.Entries().size(), 3u);
}

}  // namespace
