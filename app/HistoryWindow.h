#pragma once

#include <QDialog>
#include <cstdint>
#include <memory>
#include <vector>

#include "record/Record.h"

class FileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

// The record's runs, newest first, and for the chosen run every camera's
// result with its whole message; a run or the cameras known go out as CSV.
// Both lists show a page at a time, so a large record costs no more memory
// than a small one.
class HistoryWindow : public QDialog {
    Q_OBJECT

public:
    HistoryWindow(kestrel::record::Record& record, FileDialog& files, QWidget* parent = nullptr);

    static constexpr std::size_t kRunsPerPage = 200;
    static constexpr std::size_t kResultsPerPage = 500;

    // Reads the newest runs again.
    void Reload();
    // The page of runs after or before the one shown.
    void OlderRuns();
    void NewerRuns();
    // The first page of a run's results, and the pages after or before.
    void ShowRun(std::int64_t run);
    void LaterResults();
    void EarlierResults();
    std::int64_t ChosenRun() const;
    // Both ask for a file and write it; false when cancelled or not written.
    bool ExportRun();
    bool ExportInventory();

    // Hides the results shown whose MAC, address, message or file lacks `text`.
    void Search(const QString& text);

    QTreeWidget* RunList = nullptr;
    QTreeWidget* ResultList = nullptr;
    QLabel* Note = nullptr;
    QLineEdit* SearchBox = nullptr;
    QPushButton* ExportRunButton = nullptr;
    QPushButton* ExportInventoryButton = nullptr;
    QPushButton* OlderRunsButton = nullptr;
    QPushButton* NewerRunsButton = nullptr;
    QPushButton* LaterResultsButton = nullptr;
    QPushButton* EarlierResultsButton = nullptr;

private:
    bool Write(const QString& suggested, const std::function<void(std::ostream&)>& write);
    void ShowRuns();
    void ShowResults();
    // The cameras, successes and failures of each run listed.
    void ShowTotals();

    // Where each page shown so far began, the current one last: the id the
    // runs are below (0: the newest), the id the results are above.
    std::vector<std::int64_t> runPages_{0};
    std::vector<std::int64_t> resultPages_{0};
    std::int64_t lastRun_ = 0;     // the last of the runs shown
    std::int64_t lastResult_ = 0;  // the last of the results shown
    std::int64_t run_ = 0;         // whose results are shown

    kestrel::record::Record& record_;
    FileDialog& files_;
};
