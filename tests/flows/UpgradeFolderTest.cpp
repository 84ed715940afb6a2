/*
 * Builds throwaway folders of small text files, makes an UpgradeFolder over them and checks which
 * file it gives for a camera model, or that it refuses the folder. The files all hold the same
 * "1\n", so the choice can rest only on names and relative paths. A model without a file is an
 * empty answer from FileFor, while a folder that is ambiguous, unreadable or without a file of the
 * kind already fails in the constructor.
 */
#include "flows/UpgradeFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/Producer.h"
#include "tests/support/TempDir.h"

namespace {

struct FolderCase {
    const char* name;
    std::vector<std::string> files;  // below the folder
    std::uint32_t model;
    std::string expected;  // below the folder; empty for none
};

TEST(UpgradeFolder, GivesEachModelTheFileBelowTheFolderThatNamesIt) {
    // The subfolder made and the path expected both use this text, so they agree whatever
    // ModelTextForCode gives for 7020.
    const std::string ks7020 = ModelTextForCode(7020);
    const std::vector<FolderCase> cases{
        {"code in the file name",
         {"fwupdate_7010.txt", "fwupdate_7020.txt"},
         7010,
         "fwupdate_7010.txt"},
        {"name in a subfolder",
         {ks7020 + "/fwupdate.txt", "KS7040/fwupdate.txt"},
         7020,
         ks7020 + "/fwupdate.txt"},
        {"no file for the model", {"fwupdate_7010.txt"}, 7040, ""},
        {"other kinds and prefixes do not count",
         {"hwupdate_7010.bin", "notes_7010.txt", "fwupdate_7020.txt"},
         7010,
         ""},
        {"the prefix in any case", {"FWUPDATE_7050.TXT"}, 7050, "FWUPDATE_7050.TXT"},
    };
    for (const FolderCase& c : cases) {
        TempDir dir("kestrel-folder");
        for (const std::string& file : c.files) {
            WriteText(dir.File(file), "1\n");
        }
        const UpgradeFolder folder(dir.Path(), UpgradeFileKind::Firmware);
        const std::string got = folder.FileFor(c.model);
        // An empty expectation must stay empty: joined to the folder it would become the folder's
        // path with a slash.
        EXPECT_EQ(got, c.expected.empty() ? "" : dir.Path() + "/" + c.expected) << c.name;
    }
}

// The folder's own name does not count: a folder named after a model fits
// nothing by itself, and only what lies below it decides.
TEST(UpgradeFolder, TheFoldersOwnPathNamesNoModel) {
    TempDir base("kestrel-folder");
    const std::string dir = base.Path() + "/KS7010-site";
    WriteText(base.File("KS7010-site/fwupdate.txt"), "1\n");
    const UpgradeFolder folder(dir, UpgradeFileKind::Firmware);
    EXPECT_EQ(folder.FileFor(7010), "");
    // The file is listed, so the empty answer above comes from the model match and not from a file
    // that was overlooked.
    EXPECT_EQ(folder.Files().size(), 1u);
}

TEST(UpgradeFolder, RefusesFoldersThatCannotChooseAFile) {
    struct Refused {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> named;  // texts the error must hold
    };
    const std::vector<Refused> cases{
        {"two files fit one model",
         {"fwupdate_7010.txt", "KS7010/fwupdate_new.txt"},
         {"7010", "fwupdate_7010.txt", "KS7010/fwupdate_new.txt"}},
        {"no file of the kind", {"hwupdate_7010.bin"}, {"holds no file", "fwupdate"}},
    };
    for (const Refused& c : cases) {
        TempDir dir("kestrel-folder");
        for (const std::string& file : c.files) {
            WriteText(dir.File(file), "1\n");
        }
        try {
            UpgradeFolder folder(dir.Path(), UpgradeFileKind::Firmware);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const UpgradeFolderError& e) {
            // All texts must occur, so the error for two fitting files has to name the model and
            // both paths.
            for (const std::string& text : c.named) {
                EXPECT_NE(std::string(e.what()).find(text), std::string::npos)
                    << c.name << ": " << e.what();
            }
        }
    }
    EXPECT_THROW(UpgradeFolder("/nonexistent/kestrel-folder", UpgradeFileKind::Hardware),
                 UpgradeFolderError);
}

}  // namespace
