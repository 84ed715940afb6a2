// --version of every program: the version and company of the block the
// program file carries, read back here with the settings reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/Producer.h"
#include "tests/support/Process.h"

namespace {

struct Program {
    const char* name;
    const char* path;
};

const Program kPrograms[] = {
    {"kestrel-cli", KESTREL_CLI},
    {"kestrel-camsim", KESTREL_CAMSIM},
#ifdef KESTREL_WINDOW
    {"kestrel", KESTREL_WINDOW},
#endif
};

TEST(ProgramVersion, EveryProgramPrintsTheVersionOfItsBlock) {
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.name);
        const proc::Outcome o = proc::Run({program.path, "--version"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(o.err.empty()) << o.err;
        const Producer fromFile(program.path);
        EXPECT_EQ(o.out, VersionText(program.name, fromFile));
        if (KESTREL_HAS_BLOCK) {
            EXPECT_EQ(
                o.out.rfind(std::string(program.name) + " (Kestrel) " KESTREL_FILE_VERSION "\n", 0),
                0u)
                << o.out;
            EXPECT_FALSE(fromFile.CompanyName().empty());
        }
    }
}

#ifdef KESTREL_WINDOW
// Without a display Qt would abort, and with one the window would open.
TEST(ProgramHelp, WindowAnswersHelpWithoutADisplay) {
    const proc::Outcome o = proc::Run({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                                       "QT_QPA_PLATFORM", KESTREL_WINDOW, "--help"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.err.empty()) << o.err;
    EXPECT_EQ(o.out.rfind("usage: kestrel [--help | --version]\n", 0), 0u) << o.out;
}
#endif

}  // namespace
