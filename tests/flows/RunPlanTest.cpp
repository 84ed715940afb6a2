// What a run is before any camera: the results a camera can end with and the
// one rule that says which failed, and the plan's checks of files, folders
// and targets, with the ARP clean-up of typed addresses.
#include "flows/RunPlan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flows/CameraResult.h"
#include "settings/Producer.h"
#include "tests/support/FakeFlowClock.h"
#include "tests/support/TempDir.h"

namespace {

// What goes in (result and message) and what every function that judges a result must say about
// it. No case is both failed and skipped: a camera left out is skipped, while one never begun
// counts as failed.
struct ResultCase {
    CameraResult result;
    std::string message;
    std::string text;  // as reports, the record and the JSON lines carry it
    // The one failed rule: the totals, the count line, "Tick > All failed",
    // --failed and the exit status.
    bool failed;
    bool skipped;
};

TEST(CameraResult, OneTextAndOneFailedRulePerResult) {
    const std::vector<ResultCase> cases{
        {CameraResult::Success, "Firmware upgrade successful", "success", false, false},
        {CameraResult::Error, "timeout", "error", true, false},
        {CameraResult::Stopped, "stopped (12 of 300 words confirmed)", "stopped", true, false},
        {CameraResult::Interrupted, "interrupted", "interrupted", true, false},
        {CameraResult::InterruptedAfterRestart,
         "interrupted after all words and the restart command were sent", "interrupted", true,
         false},
        {CameraResult::LeftOut, "other model", "skipped (other model)", false, true},
        {CameraResult::LeftOut, "no file for this model", "skipped (no file for this model)", false,
         true},
        // A long reason stays in the message column alone.
        {CameraResult::LeftOut, std::string(40, 'x'), "skipped", false, true},
        {CameraResult::NotBegunStopped, "stopped", "not started (stopped)", true, false},
        {CameraResult::NotBegunInterrupted, "interrupted", "not started (interrupted)", true,
         false},
        {CameraResult::NotBegunAfterFailure, "not begun after a failure",
         "not started (after a failure)", true, false},
        // A camera never begun says why even without its message.
        {CameraResult::NotBegunStopped, "", "not started (stopped)", true, false},
    };
    // Each case goes through the free functions, the report, the parser and the totals, so that
    // none of them can judge a result differently from the others.
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CameraResultText(c.result, c.message), c.text);
        EXPECT_EQ(IsFailed(c.result), c.failed);
        // The leading :: is needed because a test body is a member of a class derived from
        // testing::Test, whose own static IsSkipped() would hide the global function.
        EXPECT_EQ(::IsSkipped(c.result), c.skipped);
        EXPECT_EQ(IsSuccess(c.result), c.text == "success");
        // A camera's report says the same.
        CameraReport report;
        report.result = c.result;
        report.message = c.message;
        EXPECT_EQ(report.ResultText(), c.text);
        EXPECT_EQ(report.Failed(), c.failed);
        EXPECT_EQ(report.Skipped(), c.skipped);
        EXPECT_EQ(report.Succeeded(), c.text == "success");
        // And the text reads back as the same result.
        const auto read = ParseCameraResult(c.text, c.message);
        // The value is dereferenced next, so an empty one must end the test here. Two results
        // share the text "interrupted", and the message passed along is what tells them apart.
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, c.result);
        // The totals count it under one heading, and say when it never began.
        FleetCounts counts;
        counts.Add(c.result);
        // notStarted stays out of this sum because it is a part of failed, not a fourth heading.
        EXPECT_EQ(counts.succeeded + counts.failed + counts.skipped, 1u);
        EXPECT_EQ(counts.failed, c.failed ? 1u : 0u);
        EXPECT_EQ(counts.skipped, c.skipped ? 1u : 0u);
        EXPECT_EQ(counts.notStarted, IsNotBegun(c.result) ? 1u : 0u);
    }
}

TEST(CameraResult, TotalsSayHowManyNeverBegan) {
    FleetCounts counts;
    // The total is set by hand and Add leaves it alone: five cameras are added and the text still
    // says 5. The error and the two never begun make the 3 failed, and the two are named again in
    // brackets.
    counts.total = 5;
    for (const CameraResult r :
         {CameraResult::Success, CameraResult::Error, CameraResult::NotBegunStopped,
          CameraResult::NotBegunStopped, CameraResult::LeftOut}) {
        counts.Add(r);
    }
    EXPECT_EQ(TotalsText(counts), "5 cameras: 1 succeeded, 3 failed (2 not started), 1 skipped");
    // One camera takes the singular, and the bracket goes when every camera was begun.
    FleetCounts plain;
    plain.total = 1;
    plain.Add(CameraResult::Error);
    EXPECT_EQ(TotalsText(plain), "1 camera: 0 succeeded, 1 failed, 0 skipped");
}

// Rows of reports written by this and earlier versions.
TEST(CameraResult, ReportsOfEveryVersionReadBack) {
    // A plain "skipped" is settled by its message: "stopped" makes it a camera never begun, and an
    // unknown or empty message one that was left out. A reason in brackets is enough without a
    // message. An empty result means the text must be refused, as for an unknown reason after "not
    // started", another letter case or a missing blank before the bracket.
    const struct {
        std::string text;
        std::string message;
        std::optional<CameraResult> result;
    } cases[] = {
        {"skipped", "stopped", CameraResult::NotBegunStopped},
        {"skipped", "interrupted", CameraResult::NotBegunInterrupted},
        {"skipped", "not begun after a failure", CameraResult::NotBegunAfterFailure},
        {"skipped", "other model", CameraResult::LeftOut},
        {"skipped", "", CameraResult::LeftOut},
        {"skipped (on 62100, not below 62000)", "on 62100, not below 62000", CameraResult::LeftOut},
        {"skipped (stopped)", "", CameraResult::NotBegunStopped},
        {"skipped (interrupted)", "", CameraResult::NotBegunInterrupted},
        {"skipped (not begun after a failure)", "", CameraResult::NotBegunAfterFailure},
        {"not started (stopped)", "", CameraResult::NotBegunStopped},
        // The two ways a firmware upgrade is cut short share the word.
        {"interrupted", "interrupted while writing words (3 of 9 words confirmed)",
         CameraResult::Interrupted},
        {"interrupted", "interrupted after all words and the restart command were sent",
         CameraResult::InterruptedAfterRestart},
        {"interrupted", "", CameraResult::Interrupted},
        {"not started (after a failure)", "not begun after a failure",
         CameraResult::NotBegunAfterFailure},
        {"not started (other model)", "", std::nullopt},
        {"not started", "stopped", std::nullopt},
        {"running", "", std::nullopt},
        {"", "", std::nullopt},
        {"Success", "", std::nullopt},
        {"skipped(stopped)", "", std::nullopt},
        {"skippedx", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.message);
        EXPECT_EQ(ParseCameraResult(c.text, c.message), c.result);
    }
}

class RunPlanFiles : public ::testing::Test {
protected:
    // Names may hold a folder, as in "site/fwupdate_7010.txt". The full path comes back so that a
    // call can stand right where a plan takes a file.
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = dir_.File(name);
        WriteText(path, text);
        return path;
    }

    // GoogleTest makes a new fixture for each test, so tests can use the same file names without
    // meeting each other's files.
    TempDir dir_{"kestrel-plan"};
};

// Files are read whole when given; a fault names the file as the window and
// the tool need to say it.
TEST_F(RunPlanFiles, EveryFileIsCheckedWhenGiven) {
    using Fault = RunPlanError::Fault;
    // Three folders with one fault each: "site" has a bad second line in one of two firmware files
    // and no hardware file, "two" has two files for model 7010, one by file name and one by folder
    // name, and "hw" has an empty image.
    const std::string site = dir_.File("site");
    Write("site/fwupdate_7010.txt", "0001\n");
    Write("site/fwupdate_7024.txt", "0002\nzz\n");
    Write("two/fwupdate_7010.txt", "0001\n");
    Write("two/" + ModelTextForCode(7010) + "/fwupdate.txt", "0001\n");
    Write("hw/hwupdate_7010.bin", "");
    const struct {
        const char* name;
        // Run inside the try below, so files written by the call itself appear only when their
        // case is reached.
        std::function<void(RunPlan&)> give;
        Fault fault;
        // Left empty where the wording is checked elsewhere, as for two files that fit one model.
        std::string message;
        // The path at fault: a single file, or the folder when the folder as a whole is refused.
        std::string file;
        // True only when the fault lies in one file found in a given folder, not when the folder
        // itself is refused.
        bool ofFolder;
    } cases[] = {
        {"a firmware file of another name",
         [&](RunPlan& p) { p.Firmware(Write("firmware.txt", "0001\n"), nullptr); }, Fault::FileName,
         "Incorrect file", dir_.File("firmware.txt"), false},
        {"a hardware file of another name",
         [&](RunPlan& p) { p.Hardware(Write("image.bin", "x")); }, Fault::FileName,
         "Incorrect file", dir_.File("image.bin"), false},
        {"a bad word", [&](RunPlan& p) { p.Firmware(Write("fwupdate.txt", "1\nxyz\n"), nullptr); },
         Fault::FileContent, "Error reading file at line: 2", dir_.File("fwupdate.txt"), false},
        {"a bad word in one of a folder's files",
         [&](RunPlan& p) { p.FirmwareFolder(site, nullptr); }, Fault::FileContent,
         "Error reading file at line: 2 in " + site + "/fwupdate_7024.txt",
         site + "/fwupdate_7024.txt", true},
        {"two files fit one model",
         [&](RunPlan& p) { p.FirmwareFolder(dir_.File("two"), nullptr); }, Fault::Folder, "",
         dir_.File("two"), false},
        {"an empty image in a folder", [&](RunPlan& p) { p.HardwareFolder(dir_.File("hw")); },
         Fault::FileContent, "File is empty: " + dir_.File("hw") + "/hwupdate_7010.bin",
         dir_.File("hw") + "/hwupdate_7010.bin", true},
        {"a folder with no file of the kind", [&](RunPlan& p) { p.HardwareFolder(site); },
         Fault::Folder, "the folder " + site + " holds no file whose name begins with \"hwupdate\"",
         site, false},
        {"a state file with a bad line",
         [&](RunPlan& p) {
             RegisterSnapshot snapshot;
             p.StateLoad(Write("camera.dat", "3, 16, 300\n5, 7\n"), snapshot);
         },
         Fault::FileContent, "line corrupted: 2", dir_.File("camera.dat"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunPlan plan("firmware");
        try {
            c.give(plan);
            // ADD_FAILURE notes the failure and goes on, so the remaining cases still run; FAIL
            // would return from the test.
            ADD_FAILURE() << "accepted";
        } catch (const RunPlanError& e) {
            EXPECT_EQ(e.Which(), c.fault);
            if (!c.message.empty()) {
                EXPECT_EQ(e.message(), c.message);
            }
            EXPECT_EQ(e.File(), c.file);
            EXPECT_EQ(e.OfFolder(), c.ofFolder);
        }
        // A refused file must leave the plan without a step, so nothing can be run with
        // half-checked input.
        EXPECT_FALSE(plan.Step());
    }
}

// The window keeps what a faulty state file held before its fault.
TEST_F(RunPlanFiles, AFaultyStateFileLeavesTheRegistersBeforeIt) {
    // The entry for page 5 must be gone, the first line kept, and the second, with register 256,
    // not taken in.
    RegisterSnapshot snapshot{{5, {{1, 1}}}};
    RunPlan plan("state load");
    EXPECT_THROW(plan.StateLoad(Write("state.dat", "0, 1, 2\n3, 256, 1\n"), snapshot),
                 RunPlanError);
    EXPECT_EQ(snapshot, (RegisterSnapshot{{0, {{1, 2}}}}));
    EXPECT_FALSE(plan.Step());
}

TEST_F(RunPlanFiles, TwoFilesForOneModelAreNamedBoth) {
    const std::string a = Write("two/fwupdate_7010.txt", "0001\n");
    const std::string b = Write("two/" + ModelTextForCode(7010) + "/fwupdate.txt", "0001\n");
    RunPlan plan("firmware");
    try {
        plan.FirmwareFolder(dir_.File("two"), nullptr);
        FAIL() << "accepted";
    } catch (const RunPlanError& e) {
        // Both paths and the model must be in the text, so that the user can tell which file to
        // remove; the rest of the wording is free.
        EXPECT_NE(e.message().find(a), std::string::npos) << e.message();
        EXPECT_NE(e.message().find(b), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("7010"), std::string::npos) << e.message();
    }
}

// The tool says why a file cannot be read before its reader does; the
// window leaves it to the reader.
TEST_F(RunPlanFiles, UnreadableFilesAreNamedWithTheReasonWhenAsked) {
    // The name begins as a firmware file's should, so the missing file and not its name is what is
    // at fault.
    const std::string missing = dir_.File("fwupdate_none.txt");
    RunPlan plain("firmware");
    EXPECT_THROW(plain.Firmware(missing, nullptr), RunPlanError);
    try {
        // This try would let a call that throws nothing pass; the EXPECT_THROW above covers that
        // case.
        plain.Firmware(missing, nullptr);
    } catch (const RunPlanError& e) {
        EXPECT_NE(e.Which(), RunPlanError::Fault::Unreadable);
    }
    const struct {
        std::function<void(RunPlan&)> give;
        std::string message;
    } cases[] = {
        {[&](RunPlan& p) { p.Firmware(missing, nullptr); },
         "cannot read the firmware file " + missing + ": No such file or directory"},
        {[&](RunPlan& p) { p.Hardware(dir_.File("hwupdate_none.bin")); },
         "cannot read the hardware file " + dir_.File("hwupdate_none.bin") +
             ": No such file or directory"},
        {[&](RunPlan& p) {
             RegisterSnapshot snapshot;
             p.StateLoad(dir_.File("none.dat"), snapshot);
         },
         "cannot read the state file " + dir_.File("none.dat") + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        RunPlan plan("firmware");
        // Must be set before the file is given, since the check happens in that call.
        plan.NameUnreadableFiles(true);
        try {
            c.give(plan);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const RunPlanError& e) {
            EXPECT_EQ(e.Which(), RunPlanError::Fault::Unreadable);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

// A folder that fits the site gives each camera its model's file, and a
// camera with none is left out, not failed.
TEST_F(RunPlanFiles, AFolderThatFitsServesEachModel) {
    const std::string site = dir_.File("site");
    Write("site/fwupdate_7010.txt", "0001\n0002\n");
    // A model's file is found by the code in its name or, as here, by the model text of the folder
    // it lies in.
    Write("site/" + ModelTextForCode(7024) + "/fwupdate.txt", "0003\n");
    RunPlan plan("firmware");
    plan.FirmwareFolder(site, nullptr);
    // Folder() is dereferenced below, so the test must stop here if there is none.
    ASSERT_TRUE(plan.Folder());
    EXPECT_EQ(plan.Folder()->Files().size(), 2u);
    EXPECT_EQ(plan.Folder()->FileFor(7010), site + "/fwupdate_7010.txt");
    EXPECT_TRUE(plan.Folder()->FileFor(7040).empty());
    // The step is there although model 7040 has no file, so a gap in the folder does not refuse
    // the plan.
    EXPECT_TRUE(plan.Step());
}

// The addresses differ in the last byte only; where a camera also has an IP address, the tests
// give both the same last number.
MacAddress Mac(std::uint8_t last) {
    return {0x02, 0x00, 0x00, 0x0B, 0xC2, last};
}

CameraInfo Info(std::uint32_t model, std::uint32_t version) {
    // The braces set every field not named here to zero or empty.
    CameraInfo info{};
    info.model = model;
    info.version = version;
    return info;
}

// An ARP table that records the addresses whose entries went.
class RecordingArp : public ArpPlatform {
public:
    bool ListEntries(std::vector<MIB_IPNETROW>& rows) override {
        rows = entries;
        return true;
    }
    // A deleted entry is noted but stays in entries. inet_ntoa returns a buffer that its next call
    // may overwrite, so the text is copied into the vector at once.
    bool DeleteEntry(const MIB_IPNETROW& row) override {
        in_addr a{};
        a.s_addr = row.dwAddr;
        deleted.push_back(inet_ntoa(a));
        return true;
    }
    void Learned(const std::string& ip) {
        MIB_IPNETROW row;
        // inet_addr gives network byte order, and DeleteEntry hands dwAddr to inet_ntoa in that
        // same order, so no bytes are swapped on the way.
        row.dwAddr = inet_addr(ip.c_str());
        row.dwType = MIB_IPNET_TYPE_DYNAMIC;
        entries.push_back(row);
    }

    std::vector<MIB_IPNETROW> entries;
    std::vector<std::string> deleted;
};

// Typed addresses are identified first and their stale ARP entries go before
// the run; cameras with a record keep theirs. Each camera is worked once.
TEST(RunPlan, TypedAddressesAreClearedFromTheArpTableBeforeTheRun) {
    RecordingArp arp;
    // One entry each for a typed camera, a found camera and an address the plan never hears of;
    // only the first may be deleted.
    for (const char* ip : {"10.0.0.5", "10.0.0.6", "10.0.0.7"}) {
        arp.Learned(ip);
    }
    RunPlan plan("identify");
    // Identifying needs no file, so the step is handed over directly instead of coming from a file
    // the plan has read.
    plan.Work(IdentifyStep());
    plan.AddTyped("10.0.0.5");
    plan.AddFound("10.0.0.6", Mac(6), Info(7010, 62100));
    plan.AddTyped("10.0.0.5");
    plan.AddFound("10.0.0.6", Mac(6), Info(7010, 62100));
    plan.AddMissing(Mac(9));
    plan.AddMissing(Mac(9));
    // Six additions make three cameras. A repeated typed address, found camera or missing MAC is
    // taken once, and the order of first mention is kept.
    ASSERT_EQ(plan.Cameras().size(), 3u);
    // Adding targets touches nothing; the ARP table is first changed by Prepare.
    EXPECT_TRUE(arp.deleted.empty());

    plan.Prepare(&arp);

    EXPECT_EQ(arp.deleted, std::vector<std::string>{"10.0.0.5"});
    const std::vector<FleetCamera>& cameras = plan.Cameras();
    EXPECT_TRUE(cameras[0].typed);
    EXPECT_FALSE(cameras[0].before);
    EXPECT_FALSE(cameras[1].typed);
    EXPECT_EQ(cameras[1].mac, Mac(6));
    EXPECT_EQ(cameras[1].before->version, 62100u);
    // A camera known by its MAC alone stays in the list with the reason it cannot be worked, so
    // the run can still report it.
    EXPECT_EQ(cameras[2].refused, kCameraNotFound);
    EXPECT_EQ(cameras[2].mac, Mac(9));
    EXPECT_EQ(plan.Kind(), "identify");
}

// A state file goes into one camera: more are refused before any ARP entry
// or camera is touched.
TEST_F(RunPlanFiles, OneCameraTakesAStateFile) {
    const std::string state = Write("camera.dat", "3, 16, 300\n3, 17, 65535\n");
    for (const bool two : {false, true}) {
        SCOPED_TRACE(two ? "two cameras" : "one camera");
        RecordingArp arp;
        arp.Learned("10.0.0.5");
        RunPlan plan("state load");
        RegisterSnapshot snapshot;
        // Loading the state file is enough to bind the plan to one camera; SingleCamera is not
        // called here.
        plan.StateLoad(state, snapshot);
        EXPECT_EQ(snapshot, (RegisterSnapshot{{3, {{16, 300}, {17, 65535}}}}));
        plan.AddTyped("10.0.0.5");
        if (two) {
            // The second camera is accepted when added and refused in Prepare, where the count is
            // checked before the typed address is cleared from the ARP table.
            plan.AddFound("10.0.0.6", Mac(6), Info(7010, 62100));
            try {
                plan.Prepare(&arp);
                ADD_FAILURE() << "two cameras taken";
            } catch (const RunPlanError& e) {
                EXPECT_EQ(e.Which(), RunPlanError::Fault::Targets);
                EXPECT_EQ(e.message(), "only single camera for this operation");
            }
            EXPECT_TRUE(arp.deleted.empty());
        } else {
            plan.Prepare(&arp);
            EXPECT_EQ(arp.deleted, std::vector<std::string>{"10.0.0.5"});
        }
    }
    // Any other work may take the rule with its own words.
    RunPlan picture("picture");
    picture.Work(IdentifyStep());
    picture.SingleCamera("only single camera for -o FILE");
    picture.AddFound("10.0.0.6", Mac(6), Info(7010, 62100));
    picture.AddFound("10.0.0.7", Mac(7), Info(7010, 62100));
    try {
        // No ARP table is passed: both cameras were found with a record, so there is no typed
        // address to clear.
        picture.Prepare(nullptr);
        ADD_FAILURE() << "two cameras taken";
    } catch (const RunPlanError& e) {
        EXPECT_EQ(e.message(), "only single camera for -o FILE");
    }
}

// The selection leaves out cameras with a record before the run; a typed
// camera is selected by the step once the engine identified it.
TEST(RunPlan, TheSelectionLeavesOutCamerasBeforeAndTypedOnesInTheStep) {
    RecordingArp arp;
    RunPlan plan("firmware");
    int worked = 0;
    // Counts the cameras that get past the selection; the check at the end needs exactly one.
    plan.Work([&worked](CameraWork& work) {
        ++worked;
        work.report.result = CameraResult::Success;
    });
    // An empty text keeps the camera, and any other text is the reason it is left out.
    plan.Select([](const CameraInfo& info) {
        return info.model == 7010 ? std::string() : std::string("other model");
    });
    plan.AddFound("10.0.0.6", Mac(6), Info(7010, 62100));
    plan.AddFound("10.0.0.7", Mac(7), Info(7024, 62100));
    plan.AddTyped("10.0.0.8");
    plan.AddMissing(Mac(9));
    plan.Prepare(&arp);

    const std::vector<FleetCamera>& cameras = plan.Cameras();
    EXPECT_TRUE(cameras[0].skipped.empty());
    EXPECT_EQ(cameras[1].skipped, "other model");
    // Neither the typed nor the missing camera has a record yet, so the selection cannot judge
    // them here and must not mark them.
    EXPECT_TRUE(cameras[2].skipped.empty());
    EXPECT_TRUE(cameras[3].skipped.empty());

    // The typed camera as the engine identified it.
    KS7000Client client(1);
    FakeFlowClock clock;
    // The step needs an observer, but nothing it shows matters to this test.
    struct : FlowObserver {
        void ShowError(const std::string&) override {}
        void ShowStatus(const std::string&, StatusColour) override {}
        void SetProgress(int) override {}
    } observer;
    // The step handed out is more than the one given to Work: it applies the selection to the
    // identified camera first and calls the given step only if the camera is kept.
    const CameraStep step = plan.Step();
    for (const std::uint32_t model : {7024u, 7010u}) {
        CameraReport report = ReportBefore(cameras[2]);
        // Stands in for the engine, which identifies a typed camera before its step. The selection
        // reads the model from this record.
        report.before = Info(model, 62100);
        // The 2 is the camera's place in the plan. The step writes its outcome through
        // work.report, which refers to the report above, so that one is checked afterwards.
        CameraWork work{2, cameras[2], client, clock, observer, report};
        step(work);
        if (model == 7010) {
            EXPECT_EQ(report.result, CameraResult::Success);
        } else {
            EXPECT_EQ(report.ResultText(), "skipped (other model)");
            EXPECT_EQ(report.result, CameraResult::LeftOut);
        }
    }
    // Model 7024 was left out by the selection and never reached the counting step; model 7010
    // did.
    EXPECT_EQ(worked, 1);
}

}  // namespace
