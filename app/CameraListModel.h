#pragma once

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QString>
#include <QVariant>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "discovery/SetCamera.h"
#include "flows/FleetEngine.h"
#include "record/Record.h"

// The message of a listed camera that the last search did not find.
inline constexpr char kNotFoundInSearch[] = "not found in the last search";

// The cameras of the main window's list: each camera's addresses, record,
// tick, last outcome and what its flow says right now. The list widget is a
// view over it, sorted and filtered by CameraListProxy.
class CameraListModel : public QAbstractTableModel {
    Q_OBJECT

public:
    // A new column is one entry here, its title in kColumnTitles and its text
    // in CellText.
    enum Column {
        colMac,
        colIp,
        colModel,
        colVersion,
        colProc,
        colNet,
        colResult,
        colMessage,
        kColumns
    };

    // One camera. Rows are kept in MAC order, one per MAC address.
    struct Camera : KS7000AddrInherit {
        Camera() = default;
        Camera(const KS7000AddrInherit& record, const KS7000ClientInherit1::Camera& identity)
            : KS7000AddrInherit(record), info(identity) {}

        KS7000ClientInherit1::Camera info;
        // How its last flow ended; none since it was listed.
        std::optional<CameraReport> report;
        // What its flow says now, or said last.
        std::string message;
        bool ticked = false;
        // How far its flow got.
        int percent = 0;
        // Listed before the last search and not found by it: shown grey.
        bool missing = false;

        // The Result column's text: empty until a flow ended on it.
        std::string Result() const { return report ? report->ResultText() : std::string(); }
        bool Failed() const { return report && report->Failed(); }
    };

    // The sort key of a column's cell (numbers sort as numbers).
    static constexpr int SortRole = Qt::UserRole + 1;

    explicit CameraListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    static QString ColumnTitle(int column);
    static int ColumnWidth(int column);
    // A cell's text, at most 63 characters.
    static std::string CellText(const Camera& camera, int column);
    // Every tooltip of the list goes through here: outside text shows as
    // it is, never as markup.
    static QString ToolTip(const std::string& text);

    // The cameras, in MAC order.
    int Count() const { return static_cast<int>(rows_.size()); }
    const Camera& At(int row) const { return *rows_[static_cast<std::size_t>(row)]; }
    // The row of a camera of this list; -1 for another camera.
    int RowOf(const Camera& camera) const;
    // The listed camera with this camera's MAC address, else the camera
    // added in MAC order; second: whether it was added.
    std::pair<const Camera*, bool> Insert(const Camera& camera);
    void Clear();
    // A search begins: every camera counts as missing until found again;
    // the ticks go.
    void SearchBegins();
    // A search found this camera again: its address and record as found, no
    // result of this window; no longer missing.
    void Found(const Camera& camera, const KS7000AddrInherit& record,
               const KS7000ClientInherit1::Camera& info);
    // The search ended: the cameras it did not find say so.
    void SearchEnded();
    // The rows rebuilt from the cameras: every tick taken away.
    void Refill();
    bool IsListed(const std::string& ip) const;

    // Changes of one camera. The view learns of them at the next Flush, so a
    // burst of a run's events costs one repaint.
    void SetMessage(const Camera& camera, const std::string& text);
    void SetPercent(const Camera& camera, int percent);
    void SetInfo(const Camera& camera, const KS7000ClientInherit1::Camera& info);
    void SetReport(const Camera& camera, const CameraReport& report, bool withMessage);
    // The record's last result of a camera without one of this window.
    void SetRecorded(const Camera& camera, const kestrel::record::ResultRow& recorded);
    // Every cell of the camera's row.
    void Refresh(const Camera& camera) { Touch(camera, 0, kColumns - 1); }
    // Tells the view of every change since the last Flush.
    void Flush();

    // Ticks.
    void SetTicked(const Camera& camera, bool ticked);
    bool Ticked(int row) const { return At(row).ticked; }
    int TickedCount() const;
    // Ticks or unticks the cameras the filter shows that `pick` chooses.
    void TickShown(const std::function<bool(const Camera&)>& pick, bool tick);
    void TickAll(bool tick);

    // The filter: a text found in the MAC, address, model, version or result.
    void SetFilter(const QString& text);
    const QString& Filter() const { return filter_; }
    bool Shown(int row) const;
    // "205 cameras: 12 ticked, 2 failed", with the rows shown and the ticked
    // rows the filter hides when a filter is set.
    std::string CountText() const;

signals:
    // The filter changed: the proxy filters again.
    void filterChanged();
    // Ticks or results changed: the count line is out of date.
    void countChanged();
    // Some camera was ticked or unticked.
    void ticksChanged();

private:
    static QVariant SortKey(const Camera& camera, int column);
    Camera& Mutable(const Camera& camera);
    // Marks cells of a row as changed until the next Flush.
    void Touch(const Camera& camera, int firstColumn, int lastColumn);
    void Changed(int row, int firstColumn, int lastColumn);

    std::vector<std::unique_ptr<Camera>> rows_;
    QString filter_;
    // The changed cells since the last Flush: rows and columns, first to last.
    int dirtyFirstRow_ = -1;
    int dirtyLastRow_ = -1;
    int dirtyFirstColumn_ = 0;
    int dirtyLastColumn_ = 0;
};

// The list's order and filter: a column's values as the model sorts them,
// equal values in MAC order; rows the model's filter shows.
class CameraListProxy : public QSortFilterProxyModel {
    Q_OBJECT

public:
    explicit CameraListProxy(CameraListModel& model, QObject* parent = nullptr);
    CameraListModel& Cameras() const { return model_; }
    // Model rows, shown or hidden by the filter, in the order the list shows.
    std::vector<int> InOrder(std::vector<int> rows) const;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    // The order of two cells' sort keys; equal keys in MAC order.
    static bool KeyBefore(const QVariant& a, int rowA, const QVariant& b, int rowB);

    CameraListModel& model_;
};
