/*
 * Shows the recorded runs page by page, with the results of the selected run below them, and
 * exports either to CSV. Selecting a run row drives the lower list: the row carries the run's id,
 * and ShowRun loads the first page of its results. Both lists page by a stack of ids whose top
 * bounds the page on show, so going back is a pop. The search box only hides rows of the loaded
 * result page. Errors in reading the record end up as text in the note line.
 */
#include "app/HistoryWindow.h"

#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "app/Dialogs.h"
#include "app/ShownText.h"
#include "flows/CameraResult.h"
#include "record/RecordCsv.h"

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// A value the record does not hold gives an empty cell, which keeps it apart from a recorded 0.
template <class T>
QString Number(const std::optional<T>& n) {
    return n ? QString::number(*n) : QString();
}

// How far a camera got: "48 of 120", with the unconfirmed one.
QString Progress(const kestrel::record::ResultRow& r) {
    if (!r.confirmed || !r.total) {
        return {};
    }
    QString text = QString("%1 of %2").arg(*r.confirmed).arg(*r.total);
    // With 48 confirmed of 120 and the next one in doubt, the cell reads "48 of 120 (+1?)".
    if (r.nextMayHaveLanded) {
        text += " (+1?)";
    }
    return text;
}

// The id sits in column 0 under this role as a number, so selection, totals and export do not
// parse the shown text.
constexpr int kRunId = Qt::UserRole;
// Columns of the run list and of the result list.
constexpr int kRunCameras = 5;
constexpr int kRunSucceeded = 6;
constexpr int kRunFailed = 7;
// These indexes follow the header labels and the order of the strings in ShowResults; a column
// moved there must be moved here too.
constexpr int kSearched[] = {0, 1, 3, 4};  // MAC, address, message, file

}  // namespace

HistoryWindow::HistoryWindow(kestrel::record::Record& record, FileDialog& files, QWidget* parent)
    : QDialog(parent), record_(record), files_(files) {
    setObjectName("HistoryWindow");
    setWindowTitle("History");
    resize(900, 560);
    RunList = new QTreeWidget(this);
    RunList->setObjectName("RunList");
    RunList->setRootIsDecorated(false);
    RunList->setHeaderLabels({"Run", "Kind", "Started (UTC)", "Ended", "How it ended", "Cameras",
                              "Succeeded", "Failed", "At once", "Workstation", "User"});
    ResultList = new QTreeWidget(this);
    ResultList->setObjectName("ResultList");
    ResultList->setRootIsDecorated(false);
    ResultList->setHeaderLabels({"Mac", "Ip", "Result", "Message", "File", "Version before",
                                 "Version after", "Confirmed", "Model", "Started (UTC)", "Ended"});
    ResultList->setWordWrap(true);
    Note = new QLabel(this);
    // The note shows paths and error messages; without this the label could take markup in them as
    // rich text.
    Note->setTextFormat(Qt::PlainText);
    SearchBox = new QLineEdit(this);
    SearchBox->setObjectName("SearchBox");
    SearchBox->setPlaceholderText("Search MAC, address, message, file");
    SearchBox->setClearButtonEnabled(true);
    ExportRunButton = new QPushButton("Export run...", this);
    ExportInventoryButton = new QPushButton("Export cameras...", this);
    NewerRunsButton = new QPushButton("Newer runs", this);
    OlderRunsButton = new QPushButton("Older runs", this);
    EarlierResultsButton = new QPushButton("Earlier results", this);
    LaterResultsButton = new QPushButton("Later results", this);
    auto* close = new QPushButton("Close", this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(Note, 1);
    for (QPushButton* pager :
         {NewerRunsButton, OlderRunsButton, EarlierResultsButton, LaterResultsButton}) {
        buttons->addWidget(pager);
    }
    buttons->addWidget(ExportRunButton);
    buttons->addWidget(ExportInventoryButton);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(RunList, 2);
    layout->addWidget(SearchBox);
    layout->addWidget(ResultList, 3);
    layout->addLayout(buttons);
    connect(RunList, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* item, QTreeWidgetItem*) {
                // The current item may be null, when no row is current; there is no run to show
                // then.
                if (item) {
                    ShowRun(item->data(0, kRunId).toLongLong());
                }
            });
    connect(SearchBox, &QLineEdit::textChanged, this,
            [this](const QString& text) { Search(text); });
    connect(NewerRunsButton, &QPushButton::clicked, this, [this] { NewerRuns(); });
    connect(OlderRunsButton, &QPushButton::clicked, this, [this] { OlderRuns(); });
    connect(EarlierResultsButton, &QPushButton::clicked, this, [this] { EarlierResults(); });
    connect(LaterResultsButton, &QPushButton::clicked, this, [this] { LaterResults(); });
    connect(ExportRunButton, &QPushButton::clicked, this, [this] { ExportRun(); });
    connect(ExportInventoryButton, &QPushButton::clicked, this, [this] { ExportInventory(); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    // Comes last: filling the list selects its first row, and only the connection made above turns
    // that into a filled result list.
    Reload();
}

void HistoryWindow::Reload() {
    // The 0 at the bottom stands for the first page, which has no run above it to start below.
    runPages_ = {0};
    ShowRuns();
}

void HistoryWindow::OlderRuns() {
    // lastRun_ is the lowest id on the page. If the page ends at run 41, the stack grows from {0}
    // to {0, 41} and the next page holds the runs below 41.
    runPages_.push_back(lastRun_);
    ShowRuns();
}

void HistoryWindow::NewerRuns() {
    // The bottom entry must stay, because ShowRuns reads the top of the stack without checking
    // that there is one.
    if (runPages_.size() > 1) {
        runPages_.pop_back();
    }
    ShowRuns();
}

void HistoryWindow::ShowRuns() {
    RunList->clear();
    ResultList->clear();
    bool more = false;
    try {
        // One run more than fits is asked for: if it comes, there is an older page. It is not
        // shown and opens the next page instead.
        const auto runs = record_.RunsBelow(runPages_.back(), kRunsPerPage + 1);
        more = runs.size() > kRunsPerPage;
        const std::size_t shown = std::min(runs.size(), kRunsPerPage);
        for (std::size_t i = 0; i < shown; ++i) {
            const auto& run = runs[i];
            auto* item = new QTreeWidgetItem(
                RunList,
                {QString::number(run.id), Q(run.kind), Q(run.started), Q(run.ended),
                 run.ending.empty() ? QString("running") : Q(run.ending), QString(), QString(),
                 QString(), QString::number(run.camerasAtOnce), Q(run.workstation), Q(run.user)});
            item->setData(0, kRunId, static_cast<qlonglong>(run.id));
            // Ends as the id of the last run shown, not of the extra one; taking the extra one
            // would make the next page skip it.
            lastRun_ = run.id;
        }
        // Counts the earlier pages as full, which holds because the button for older runs is
        // enabled only when more runs follow. With 50 to a page, a third page of 7 runs would read
        // "runs 101 to 107".
        const std::size_t before = (runPages_.size() - 1) * kRunsPerPage;
        Note->setText(shown == 0 ? QString("0 runs")
                                 : QString("runs %1 to %2 of %3")
                                       .arg(before + 1)
                                       .arg(before + shown)
                                       .arg(record_.RunCount()));
        // Needs the rows in place, since it takes the run ids from the list and writes its sums
        // back into it.
        ShowTotals();
    } catch (const kestrel::record::RecordError& e) {
        Note->setText(ShownText("cannot read the record: " + e.message()));
    }
    OlderRunsButton->setEnabled(more);
    NewerRunsButton->setEnabled(runPages_.size() > 1);
    if (RunList->topLevelItemCount() > 0) {
        // This fires currentItemChanged, and through it ShowRun fills the result list for the top
        // run.
        RunList->setCurrentItem(RunList->topLevelItem(0));
    }
    ExportRunButton->setEnabled(RunList->topLevelItemCount() > 0);
}

void HistoryWindow::ShowTotals() {
    const int rows = RunList->topLevelItemCount();
    if (rows == 0) {
        return;
    }
    // Newest first: the last row holds the lowest id.
    const std::int64_t first = RunList->topLevelItem(rows - 1)->data(0, kRunId).toLongLong();
    // The ids of the bottom and top rows let one query cover the page: rows 90 down to 41 ask for
    // Tallies(41, 90).
    const std::int64_t last = RunList->topLevelItem(0)->data(0, kRunId).toLongLong();
    struct Totals {
        std::int64_t cameras = 0;
        std::int64_t succeeded = 0;
        std::int64_t failed = 0;
    };
    std::map<std::int64_t, Totals> totals;
    for (const auto& tally : record_.Tallies(first, last)) {
        Totals& t = totals[tally.runId];
        t.cameras += tally.count;
        // A result text that cannot be parsed still counts as a camera, but as neither success nor
        // failure. Tallies of 10 succeeded, 2 failed and 1 unparsed give 13, 10 and 2, so the
        // columns need not add up.
        if (const auto result = ParseCameraResult(tally.result, tally.message)) {
            t.succeeded += IsSuccess(*result) ? tally.count : 0;
            t.failed += IsFailed(*result) ? tally.count : 0;
        }
    }
    for (int i = 0; i < rows; ++i) {
        QTreeWidgetItem* item = RunList->topLevelItem(i);
        // A run without tallies gets a fresh entry here and shows three zeros.
        const Totals t = totals[item->data(0, kRunId).toLongLong()];
        item->setText(kRunCameras, QString::number(t.cameras));
        item->setText(kRunSucceeded, QString::number(t.succeeded));
        item->setText(kRunFailed, QString::number(t.failed));
        if (t.failed > 0) {
            item->setForeground(kRunFailed, QColor(Qt::red));
        }
    }
}

void HistoryWindow::Search(const QString& text) {
    const QString wanted = text.trimmed();
    for (int i = 0; i < ResultList->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = ResultList->topLevelItem(i);
        // A MAC typed with colons finds the record's dashes.
        bool found = wanted.isEmpty() ||
                     item->text(0).contains(QString(wanted).replace(':', '-'), Qt::CaseInsensitive);
        // The text as typed is tried as well, so an address or path with colons is still found;
        // for the MAC column alone "00:1a" also matches as "00-1a".
        for (const int column : kSearched) {
            found = found || item->text(column).contains(wanted, Qt::CaseInsensitive);
        }
        item->setHidden(!found);
    }
}

std::int64_t HistoryWindow::ChosenRun() const {
    const QTreeWidgetItem* item = RunList->currentItem();
    // 0 means that no run is chosen; ExportRun relies on it to write nothing.
    return item ? item->data(0, kRunId).toLongLong() : 0;
}

void HistoryWindow::ShowRun(std::int64_t run) {
    run_ = run;
    // The bounds on the stack are result ids of the run shown before, so each run starts with a
    // new stack.
    resultPages_ = {0};
    ShowResults();
}

void HistoryWindow::LaterResults() {
    // Results page upward, the reverse of the runs: lastResult_ is the last id shown, and the next
    // page holds those above it.
    resultPages_.push_back(lastResult_);
    ShowResults();
}

void HistoryWindow::EarlierResults() {
    if (resultPages_.size() > 1) {
        resultPages_.pop_back();
    }
    ShowResults();
}

void HistoryWindow::ShowResults() {
    ResultList->clear();
    bool more = false;
    try {
        // As with the runs, one result beyond the page tells whether a later page exists.
        const auto results = record_.ResultsAbove(run_, resultPages_.back(), kResultsPerPage + 1);
        more = results.size() > kResultsPerPage;
        for (std::size_t i = 0; i < std::min(results.size(), kResultsPerPage); ++i) {
            const auto& r = results[i];
            auto* item = new QTreeWidgetItem(
                ResultList,
                {Q(r.mac), Q(r.address), r.result.empty() ? QString("running") : Q(r.result),
                 Q(r.message), Q(r.filePath), Number(r.versionBefore), Number(r.versionAfter),
                 Progress(r), Q(r.model), Q(r.started), Q(r.ended)});
            // The whole message, however long.
            item->setToolTip(3, ShownToolTip(r.message));
            lastResult_ = r.id;
        }
    } catch (const kestrel::record::RecordError& e) {
        Note->setText(ShownText("cannot read the record: " + e.message()));
    }
    LaterResultsButton->setEnabled(more);
    EarlierResultsButton->setEnabled(resultPages_.size() > 1);
    ResultList->resizeColumnToContents(0);
    ResultList->resizeColumnToContents(1);
    // The rows are new and all visible, so the text still in the search box has to be applied
    // again on each page.
    Search(SearchBox->text());
}

// Returns true only when the file was written to the end; a cancelled dialog returns false and
// leaves the note as it was.
bool HistoryWindow::Write(const QString& suggested,
                          const std::function<void(std::ostream&)>& write) {
    const std::optional<QString> path =
        files_.ChooseSaveFile(this, "CSV files (*.csv);;All files (*)", suggested);
    if (!path) {
        return false;
    }
    try {
        std::ofstream out(path->toStdString(), std::ios::out | std::ios::trunc);
        if (out) {
            write(out);
        }
        // Closing flushes what is still buffered, and that can fail too, so the stream is tested
        // only afterwards. A file that did not open ends in the same test.
        out.close();
        if (!out) {
            Note->setText("cannot write " + *path);
            return false;
        }
    } catch (const kestrel::record::RecordError& e) {
        // Comes from the callback, which reads the record while it writes.
        Note->setText(ShownText("cannot read the record: " + e.message()));
        return false;
    }
    Note->setText("written to " + *path);
    return true;
}

bool HistoryWindow::ExportRun() {
    const std::int64_t run = ChosenRun();
    if (run == 0) {
        return false;
    }
    // Reads the run from the record again rather than from the list, so results on other pages and
    // rows hidden by the search are exported too.
    return Write(QString("run-%1.csv").arg(run), [this, run](std::ostream& out) {
        kestrel::record::HistoryFilter filter;
        filter.runId = run;
        kestrel::record::WriteResultsCsvHeader(out);
        record_.EachResult(filter, [&out](const auto& runRow, const auto& result) {
            kestrel::record::WriteResultCsvLine(out, runRow, result);
        });
    });
}

bool HistoryWindow::ExportInventory() {
    // Does not depend on the chosen run, so it works with an empty run list as well.
    return Write("cameras.csv", [this](std::ostream& out) {
        kestrel::record::WriteCamerasCsv(out, record_.Cameras(), record_.LastResults());
    });
}
