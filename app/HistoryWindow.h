#pragma once

#include <QDialog>
#include <cstdint>
#include <memory>

#include "record/Record.h"

class FileDialog;
class QLabel;
class QPushButton;
class QTreeWidget;

// The record's runs, newest first, and for the chosen run every camera's
// result with its whole message; a run or the cameras known go out as CSV.
class HistoryWindow : public QDialog {
    Q_OBJECT

public:
    HistoryWindow(kestrel::record::Record& record, FileDialog& files, QWidget* parent = nullptr);

    // Reads the runs again.
    void Reload();
    void ShowRun(std::int64_t run);
    std::int64_t ChosenRun() const;
    // Both ask for a file and write it; false when cancelled or not written.
    bool ExportRun();
    bool ExportInventory();

    QTreeWidget* RunList = nullptr;
    QTreeWidget* ResultList = nullptr;
    QLabel* Note = nullptr;
    QPushButton* ExportRunButton = nullptr;
    QPushButton* ExportInventoryButton = nullptr;

private:
    bool Write(const QString& suggested, const std::function<void(std::ostream&)>& write);

    kestrel::record::Record& record_;
    FileDialog& files_;
};
