// Stand-ins for the outside world of the main window: answered message boxes
// and file dialog, a fake clock, and adapters and an ARP table that touch
// nothing of the machine.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/TTntForm1.h"
#include "tests/support/FakeFlowClock.h"

namespace apptest {

struct Record {
    QStringList questions;  // "title|text" of every Yes/No question
    QStringList exceptions;
    std::deque<bool> answers;         // answers to the next questions; No when empty
    QStringList confirmations;        // "title|text" of every question before a run
    std::deque<bool> confirmAnswers;  // answers to the next ones; Yes when empty
    std::vector<MIB_IPNETROW> arpRows;
    std::vector<std::string> arpDeleted;
    int adapterLists = 0;
};

class ScriptedMessageBoxes : public MessageBoxes {
public:
    explicit ScriptedMessageBoxes(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    bool AskYesNo(const QString& title, const QString& text) override {
        record_->questions << title + "|" + text;
        if (record_->answers.empty()) {
            return false;
        }
        const bool answer = record_->answers.front();
        record_->answers.pop_front();
        return answer;
    }
    void ShowException(const QString& text) override { record_->exceptions << text; }
    bool ConfirmRun(QWidget*, const QString& title, const QString& text) override {
        record_->confirmations << title + "|" + text;
        if (record_->confirmAnswers.empty()) {
            return true;
        }
        const bool answer = record_->confirmAnswers.front();
        record_->confirmAnswers.pop_front();
        return answer;
    }

private:
    std::shared_ptr<Record> record_;
};

// Keeps the "title|text" of every error box instead of showing it.
class RecordedBoxes : public ScriptedMessageBoxes {
public:
    RecordedBoxes(std::shared_ptr<Record> record, QStringList* boxes)
        : ScriptedMessageBoxes(std::move(record)), boxes_(boxes) {}
    void ShowErrorBox(QWidget*, const QString& title, const QString& text) override {
        *boxes_ << title + "|" + text;
    }

private:
    QStringList* boxes_;
};

class CancelledFileDialog : public FileDialog {
public:
    std::optional<QString> ChooseFile(QWidget*, const QString&, const QString&) override {
        return std::nullopt;
    }
    std::optional<QString> ChooseFolder(QWidget*, const QString&) override { return std::nullopt; }
};

// Answers the dialog with a path and remembers the filters it was shown; a
// folder's dialog shows "folder".
class ChosenFile : public FileDialog {
public:
    ChosenFile(std::optional<QString>* answer, QStringList* filters)
        : answer_(answer), filters_(filters) {}
    std::optional<QString> ChooseFile(QWidget*, const QString& filter, const QString&) override {
        *filters_ << filter;
        return *answer_;
    }
    std::optional<QString> ChooseSaveFile(QWidget*, const QString& filter,
                                          const QString&) override {
        *filters_ << filter;
        return *answer_;
    }
    std::optional<QString> ChooseFolder(QWidget*, const QString&) override {
        *filters_ << "folder";
        return *answer_;
    }

private:
    std::optional<QString>* answer_;
    QStringList* filters_;
};

// A workstation with no adapters: nothing is ever added or deleted.
class NoAdapters : public AdapterPlatform {
public:
    explicit NoAdapters(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    bool ListAdapters(std::vector<AdapterInfo>& adapters) override {
        ++record_->adapterLists;
        adapters.clear();
        return true;
    }
    bool AddAddress(uint32_t, uint32_t, uint32_t, uint32_t&) override { return false; }
    bool DeleteAddress(uint32_t) override { return false; }

private:
    std::shared_ptr<Record> record_;
};

// An ARP table of the test's rows that records what was deleted.
class RecordingArp : public ArpPlatform {
public:
    explicit RecordingArp(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    bool ListEntries(std::vector<MIB_IPNETROW>& rows) override {
        rows = record_->arpRows;
        return true;
    }
    bool DeleteEntry(const MIB_IPNETROW& row) override {
        in_addr a{};
        a.s_addr = row.dwAddr;
        record_->arpDeleted.push_back(inet_ntoa(a));
        return true;
    }

private:
    std::shared_ptr<Record> record_;
};

// A record of the window's own in a folder removed with it: results that
// other tests recorded for the same MAC addresses never show in its list.
inline std::shared_ptr<kestrel::record::Record> FreshRecord() {
    auto dir = std::make_shared<QTemporaryDir>();
    if (!dir->isValid()) {
        return nullptr;
    }
    std::unique_ptr<kestrel::record::Record> record =
        kestrel::record::OpenSqliteRecord((dir->path() + "/kestrel.db").toStdString());
    // The folder goes after the record is closed.
    return std::shared_ptr<kestrel::record::Record>(
        record.release(), [dir](kestrel::record::Record* r) { delete r; });
}

inline TTntForm1::Services Services(const std::shared_ptr<Record>& record,
                                    std::uint16_t cameraPort = 69) {
    TTntForm1::Services s;
    s.record = FreshRecord();
    s.messageBoxes = std::make_unique<ScriptedMessageBoxes>(record);
    s.fileDialog = std::make_unique<CancelledFileDialog>();
    s.clock = std::make_unique<FakeFlowClock>();
    s.adapters = std::make_unique<NoAdapters>(record);
    s.arp = std::make_unique<RecordingArp>(record);
    s.cameraPort = cameraPort;
    return s;
}

// Services answering the file dialog with `*answer` (the filters it was
// shown go to `filters`); with `clock`, the fake clock the window gets.
inline TTntForm1::Services ChosenFileServices(const std::shared_ptr<Record>& record,
                                              std::uint16_t cameraPort,
                                              std::optional<QString>* answer, QStringList* filters,
                                              FakeFlowClock** clock = nullptr) {
    TTntForm1::Services s = Services(record, cameraPort);
    s.fileDialog = std::make_unique<ChosenFile>(answer, filters);
    if (clock) {
        auto fake = std::make_unique<FakeFlowClock>();
        *clock = fake.get();
        s.clock = std::move(fake);
    }
    return s;
}

// Loopback addresses of this process, so parallel tests do not meet.
inline QString LoopbackAddress(int host) {
    const unsigned pid = static_cast<unsigned>(getpid());
    return QString("127.%1.%2.%3").arg((pid >> 8) & 0xFF).arg(pid & 0xFF).arg(host);
}

// Types `ip` into the window's four address boxes.
inline void TypeAddress(TTntForm1& window, const QString& ip) {
    const QStringList parts = ip.split('.');
    QLineEdit* boxes[] = {window.Edit1, window.Edit2, window.Edit3, window.Edit4};
    for (int i = 0; i < 4; ++i) {
        boxes[i]->setText(parts.value(i));
    }
}

// Types `ip` into the address boxes key by key, as the technician does: the
// ticks go, and a run with none ticked goes to this address.
inline void TypeByHand(TTntForm1& window, const QString& ip) {
    const QStringList parts = ip.split('.');
    QLineEdit* boxes[] = {window.Edit1, window.Edit2, window.Edit3, window.Edit4};
    for (int i = 0; i < 4; ++i) {
        boxes[i]->selectAll();
        QTest::keyClick(boxes[i], Qt::Key_Delete);
        QTest::keyClicks(boxes[i], parts.value(i));
    }
}

// Points the settings directory into a directory of the test's own.
class ConfigHome {
public:
    ConfigHome() { qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8()); }
    ~ConfigHome() { qunsetenv("XDG_CONFIG_HOME"); }
    QString SettingsFile() const { return dir_.path() + "/Video Storage/Application/Kestrel.ini"; }
    QString Path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
};

// A row of the camera list as the list shows it (sorted and filtered), read
// and ticked through the list's models; false when there is none.
class ListRow {
public:
    ListRow() = default;
    explicit ListRow(const QModelIndex& index) : index_(index) {}
    explicit operator bool() const { return index_.isValid(); }
    QModelIndex Index(int column = CameraListModel::colMac) const {
        const QModelIndex index = index_;
        return index.siblingAtColumn(column);
    }
    QString text(int column) const { return Index(column).data().toString(); }
    QString toolTip(int column) const { return Index(column).data(Qt::ToolTipRole).toString(); }
    Qt::CheckState checkState(int column) const {
        return static_cast<Qt::CheckState>(Index(column).data(Qt::CheckStateRole).toInt());
    }
    void setCheckState(int column, Qt::CheckState state) {
        QAbstractItemModel* model = const_cast<QAbstractItemModel*>(index_.model());
        model->setData(Index(column), state, Qt::CheckStateRole);
    }
    // The seven texts of the list's first columns, Mac to Result.
    QStringList Texts() const {
        QStringList texts;
        for (int c = CameraListModel::colMac; c <= CameraListModel::colResult; ++c) {
            texts << text(c);
        }
        return texts;
    }

private:
    QPersistentModelIndex index_;
};

// Row i of the list as shown.
inline ListRow ShownRow(TTntForm1& window, int i) {
    return ListRow(window.ShownCameras().index(i, CameraListModel::colMac));
}

// The cameras listed, shown or not.
inline int ListedCount(const TTntForm1& window) {
    return window.CameraList().Count();
}

// The row that shows the camera at `ip`; none when it is not listed or hidden.
inline ListRow ShownRowOf(TTntForm1& window, const QString& ip) {
    const CameraListProxy& shown = window.ShownCameras();
    for (int i = 0; i < shown.rowCount(); ++i) {
        const QModelIndex index = shown.index(i, CameraListModel::colIp);
        if (index.data().toString() == ip) {
            return ListRow(index);
        }
    }
    return {};
}

// Lets the window's event loop run until its run ended (bounded).
inline bool WaitForRun(const TTntForm1& window, int timeoutMs = 120000) {
    QElapsedTimer timer;
    timer.start();
    while (window.RunActive() && timer.elapsed() < timeoutMs) {
        QTest::qWait(5);
    }
    return !window.RunActive();
}

// Lists the camera at `ip` through its typed address, as "Add" does; false
// when the run did not end in time.
inline bool ListTyped(TTntForm1& window, const QString& ip) {
    TypeAddress(window, ip);
    window.Button5->click();
    return WaitForRun(window);
}

}  // namespace apptest
