// history and inventory read the record; a record that cannot be used is
// said once and stops no command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CliCommands.h"
#include "cli/CliFleet.h"
#include "flows/FleetEngine.h"
#include "record/Record.h"
#include "tests/support/TempDir.h"

using namespace kestrel::record;

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Points the record's default place into a folder of the test's own.
class RecordHome {
public:
    RecordHome() {
        const char* was = std::getenv("XDG_DATA_HOME");
        had_ = was != nullptr;
        saved_ = had_ ? was : "";
        setenv("XDG_DATA_HOME", dir_.Path().c_str(), 1);
    }
    ~RecordHome() {
        if (had_) {
            setenv("XDG_DATA_HOME", saved_.c_str(), 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
    }
    std::string Path() const { return dir_.Path() + "/kestrel/kestrel.db"; }

private:
    TempDir dir_{"kestrel-cli-record"};
    bool had_ = false;
    std::string saved_;
};

Outcome Cli(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    FleetStop stop;
    const int status = cli::Run(args, out, err, cli::Terminal{}, stop);
    return {status, out.str(), err.str()};
}

CameraFacts Camera(const std::string& mac, const std::string& ip, int code, unsigned version) {
    CameraFacts c;
    c.mac = mac;
    c.address = ip;
    c.modelCode = code;
    c.model = "KS" + std::to_string(code);
    c.version = version;
    c.proc = 21;
    c.net = 22;
    return c;
}

// Two runs: a firmware run of two cameras, one failed, and a state save.
void Fill(const std::string& path) {
    auto record = OpenSqliteRecord(path);
    const auto run = record->BeginRun({"firmware", 16, "bench-7", "tech", 1});
    CameraStart a;
    a.camera = Camera("02-00-00-0B-C2-10", "10.0.0.5", 7010, 62100);
    a.versionBefore = 62100;
    CameraEnd ok;
    ok.result = "success";
    ok.message = "Firmware upgrade successful";
    ok.versionAfter = 62400;
    ok.after = Camera("02-00-00-0B-C2-10", "10.0.0.5", 7010, 62400);
    record->CameraFinished(record->CameraStarted(run, a), ok);
    CameraStart b;
    b.camera = Camera("02-00-00-0B-C2-20", "10.0.0.6", 7024, 62000);
    CameraEnd failed;
    failed.result = "error";
    failed.message =
        "timeout, the camera was not restarted (48 of 120 words confirmed, the 49th "
        "may have been written)";
    failed.confirmed = 48;
    failed.total = 120;
    failed.nextMayHaveLanded = true;
    record->CameraFinished(record->CameraStarted(run, b), failed);
    record->EndRun(run, RunEnd::Finished);
    const auto save = record->BeginRun({"state save", 1, "bench-7", "tech", 1});
    CameraEnd saved;
    saved.result = "success";
    saved.message = "saved to 10.0.0.6#2026-12-16@10-00.00.000.dat";
    record->CameraFinished(record->CameraStarted(save, b), saved);
    record->EndRun(save, RunEnd::Stopped);
}

// The path with its folder made.
std::string TempDirFile(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return path;
}

int Lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST(CliRecord, HistoryListsEveryCameraOfEveryRun) {
    RecordHome home;
    Fill(home.Path());
    const Outcome table = Cli({"history"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(Lines(table.out), 4);  // header and three results
    EXPECT_NE(table.out.find("48 of 120 words confirmed, the 49th may have been written"),
              std::string::npos);

    const Outcome one = Cli({"history", "--mac", "02:00:00:0b:c2:20", "--csv"});
    EXPECT_EQ(one.status, 0);
    ASSERT_EQ(Lines(one.out), 3);
    EXPECT_EQ(one.out.substr(0, one.out.find('\n')),
              "run,kind,started,ended,ending,workstation,user,mac,ip,result,message,file,file_size,"
              "file_sha256,version_before,version_after,confirmed,total,next_may_have_landed,model,"
              "camera_started,camera_ended");
    EXPECT_NE(one.out.find(",firmware,"), std::string::npos);
    EXPECT_NE(one.out.find(",state save,"), std::string::npos);
    EXPECT_NE(one.out.find(",stopped,"), std::string::npos);
    EXPECT_NE(one.out.find(",48,120,yes"), std::string::npos);

    const Outcome json = Cli({"history", "--json", "--since", "2999-01-01"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "{\"summary\": true, \"total\": 0}\n");
    const Outcome all = Cli({"history", "--json"});
    EXPECT_NE(all.out.find("\"confirmed\": 48"), std::string::npos) << all.out;
    // JSON lines: one object per result, each on its line, the summary last.
    std::vector<std::string> lines;
    std::istringstream in(all.out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 2u);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].front(), '{') << lines[i];
        EXPECT_EQ(lines[i].back(), '}') << lines[i];
        EXPECT_NE(lines[i].find("\"run\": "), std::string::npos) << lines[i];
    }
    EXPECT_EQ(lines.back(),
              "{\"summary\": true, \"total\": " + std::to_string(lines.size() - 1) + "}");
}

namespace {

// The real record, noting how much of the output was written each time it
// hands over a row of history.
class WatchedRecord final : public Record {
public:
    WatchedRecord(std::unique_ptr<Record> record, const std::ostringstream& out)
        : record_(std::move(record)), out_(out) {}
    void NoteCamera(const CameraFacts& c) override { record_->NoteCamera(c); }
    std::int64_t BeginRun(const RunStart& r) override { return record_->BeginRun(r); }
    void EndRun(std::int64_t r, RunEnd e) override { record_->EndRun(r, e); }
    std::int64_t CameraStarted(std::int64_t r, const CameraStart& s) override {
        return record_->CameraStarted(r, s);
    }
    void CameraFinished(std::int64_t r, const CameraEnd& e) override {
        record_->CameraFinished(r, e);
    }
    int MarkInterrupted(const std::string& w, bool (*alive)(long)) override {
        return record_->MarkInterrupted(w, alive);
    }
    std::vector<RunRow> Runs(const HistoryFilter& f) override { return record_->Runs(f); }
    std::vector<ResultRow> Results(const HistoryFilter& f) override {
        ++gathered;
        return record_->Results(f);
    }
    std::vector<CameraRow> Cameras() override { return record_->Cameras(); }
    std::vector<ResultRow> LastResults() override { return record_->LastResults(); }
    void EachResult(const HistoryFilter& f, const ResultSink& each) override {
        record_->EachResult(f, [&](const RunRow& run, const ResultRow& result) {
            linesAtRow.push_back(Lines(out_.str()));
            each(run, result);
        });
    }
    std::vector<RunRow> RunsBelow(std::int64_t below, std::size_t count) override {
        return record_->RunsBelow(below, count);
    }
    std::vector<ResultRow> ResultsAbove(std::int64_t run, std::int64_t above,
                                        std::size_t count) override {
        return record_->ResultsAbove(run, above, count);
    }
    std::int64_t RunCount() override { return record_->RunCount(); }

    std::vector<int> linesAtRow;  // lines already written as each row came
    int gathered = 0;             // calls that read every result at once

private:
    std::unique_ptr<Record> record_;
    const std::ostringstream& out_;
};

}  // namespace

// history writes each row as the record hands it over, never gathering them
// first, in every form; the text table keeps fixed column widths.
TEST(CliRecord, HistoryWritesEachRowBeforeTheNextComes) {
    RecordHome home;
    Fill(home.Path());
    struct Case {
        std::vector<std::string> args;
        int before;  // lines written before the first row: a header, or none
    };
    for (const Case& c :
         {Case{{"history"}, 1}, Case{{"history", "--csv"}, 1}, Case{{"history", "--json"}, 0}}) {
        SCOPED_TRACE(c.args.back());
        std::ostringstream out;
        std::ostringstream err;
        auto record = std::make_shared<WatchedRecord>(OpenSqliteRecord(home.Path()), out);
        const cli::Options options = cli::ParseArguments(c.args);
        const cli::Terminal terminal;
        FleetStop stop;
        const cli::Context context{options, out, err, terminal, stop, nullptr, record};
        EXPECT_EQ(cli::RunHistory(context), 0) << err.str();
        EXPECT_EQ(record->gathered, 0);
        ASSERT_EQ(record->linesAtRow.size(), 3u);
        for (std::size_t row = 0; row < 3; ++row) {
            EXPECT_EQ(record->linesAtRow[row], c.before + static_cast<int>(row)) << out.str();
        }
        if (c.args.size() == 1) {
            // Each message starts in the same column, whatever the rows before held.
            std::istringstream lines(out.str());
            std::vector<std::size_t> starts;
            for (std::string line; std::getline(lines, line);) {
                for (const char* text :
                     {"Message", "Firmware upgrade successful", "timeout,", "saved to"}) {
                    if (line.find(text) != std::string::npos) {
                        starts.push_back(line.find(text));
                    }
                }
            }
            ASSERT_EQ(starts.size(), 4u) << out.str();
            EXPECT_EQ(std::count(starts.begin(), starts.end(), starts[0]), 4) << out.str();
        }
    }
}

TEST(CliRecord, InventorySelectsByModelAndVersion) {
    RecordHome home;
    Fill(home.Path());
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> macs;
    };
    const std::vector<Case> cases = {
        {{"inventory"}, {"02-00-00-0B-C2-10", "02-00-00-0B-C2-20"}},
        {{"inventory", "--model", "7024"}, {"02-00-00-0B-C2-20"}},
        {{"inventory", "--model", "ks7010"}, {"02-00-00-0B-C2-10"}},
        {{"inventory", "--model", "7010", "--model", "KS7024"},
         {"02-00-00-0B-C2-10", "02-00-00-0B-C2-20"}},
        {{"inventory", "--below", "62400"}, {"02-00-00-0B-C2-20"}},
        {{"inventory", "--below", "62100"}, {"02-00-00-0B-C2-20"}},
        {{"inventory", "--below", "62000"}, {}},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) {
            line += a + " ";
        }
        SCOPED_TRACE(line);
        const Outcome o = Cli(c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(Lines(o.out), static_cast<int>(c.macs.size()) + 1) << o.out;
        for (const auto& mac : c.macs) {
            EXPECT_NE(o.out.find(mac), std::string::npos) << o.out;
        }
    }
    // The last result of the camera that failed its firmware is the later save.
    const Outcome csv = Cli({"inventory", "--csv", "--model", "7024"});
    EXPECT_NE(csv.out.find(",success\n"), std::string::npos) << csv.out;
}

TEST(CliRecord, BadArgumentsAreUsageErrors) {
    RecordHome home;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"history", "--since", "yesterday"},
          {"history", "--since", "2026-13-45"},
          {"history", "--since", "2026-02-29"},
          {"history", "--since", "2026-12-16T24:00"},
          {"history", "--mac", "02-00"},
          {"inventory", "--below", "x"},
          {"inventory", "--mac", "02-00-00-0B-C2-10"},
          {"history", "extra"}}) {
        const Outcome o = Cli(args);
        EXPECT_EQ(o.status, 2) << args[1];
        EXPECT_FALSE(o.err.empty());
    }
}

// A damaged record is left alone; the command still runs and says once that
// it is not recorded; history cannot read it and says so.
TEST(CliRecord, ADamagedRecordIsSaidOnceAndLeftAlone) {
    RecordHome home;
    WriteText(TempDirFile(home.Path()), std::string(4096, 'z'));
    const Outcome run = Cli({"identify", "--timeout", "10", "127.0.0.1"});
    EXPECT_EQ(run.status, 1);
    const std::string said = "kestrel-cli: nothing is being recorded: ";
    ASSERT_NE(run.err.find(said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(said, run.err.find(said) + 1), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("damaged"), std::string::npos) << run.err;
    EXPECT_EQ(ReadText(home.Path()), std::string(4096, 'z'));

    const Outcome history = Cli({"history"});
    EXPECT_EQ(history.status, 1);
    EXPECT_NE(history.err.find("kestrel-cli: cannot read the record: "), std::string::npos);
}

// A team record that cannot be reached, or a URL that carries a password:
// the command still runs and says once why it is not recorded.
TEST(CliRecord, AnUnusableTeamRecordIsSaidOnceAndTheWorkGoesOn) {
    RecordHome home;
    struct Case {
        std::string url;
        std::string says;
    };
    for (const Case& c : {Case{"postgresql:///record?host=/nonexistent-kestrel-dir&user=kestrel",
                               "nothing is being recorded: cannot reach the record database"},
                          Case{"postgresql://tech:secret@db.example/record", "~/.pgpass"}}) {
        SCOPED_TRACE(c.url);
        const Outcome run = Cli({"identify", "--timeout", "10", "--database", c.url, "127.0.0.1"});
        EXPECT_EQ(run.status, 1);
        const auto first = run.err.find("kestrel-cli: nothing is being recorded: ");
        ASSERT_NE(first, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("nothing is being recorded", first + 20), std::string::npos);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // The camera's own failure is still told.
        EXPECT_NE(run.err.find("127.0.0.1: "), std::string::npos) << run.err;
    }
}
