/*
 * Holds the camera list as a table, one row per MAC address, and sorts and filters it for the
 * view. rows_ stays in MAC order, so Insert and RowOf search it by halving. Setters such as
 * SetReport change a camera and widen one dirty range through Touch; the view follows once Flush
 * announces that range. Ticks, inserts and resets are announced at once. A search runs
 * SearchBegins, Found for cameras seen again, then SearchEnded. CameraListProxy asks Shown which
 * rows to keep and orders them by their SortRole values.
 */
#include "app/CameraListModel.h"

#include "app/ShownText.h"

#include "flows/CameraResult.h"

#include <QColor>
#include <QTextDocument>
#include <algorithm>
#include <cstdio>
#include <tuple>

#include "settings/Producer.h"

namespace {

constexpr std::size_t kMaxCellText = 63;

struct ColumnSpec {
    const char* title;
    int width;
};

// Titles and first widths, in the order of CameraListModel::Column.
constexpr ColumnSpec kColumnSpecs[] = {
    {"Mac", 130}, {"Ip", 90},  {"Model", 70},   {"Version", 50},
    {"Proc", 50}, {"Net", 50}, {"Result", 100}, {"Message", 400},
};
static_assert(std::size(kColumnSpecs) == CameraListModel::kColumns);

// Packs the bytes with ip[0] weighing most, so addresses sort as numbers: 10, 0, 0, 9 gives
// 167772169 and 10, 0, 0, 10 gives 167772170. Each shifted byte is widened first, since one
// promoted to int would overflow at << 24 from 128 up.
std::uint32_t AddressKey(const std::uint8_t (&ip)[4]) {
    return std::uint32_t{ip[0]} << 24 | std::uint32_t{ip[1]} << 16 | std::uint32_t{ip[2]} << 8 |
           ip[3];
}

bool SameMac(const KS7000Addr& a, const KS7000Addr& b) {
    return std::equal(std::begin(a.mac), std::end(a.mac), std::begin(b.mac));
}

}  // namespace

CameraListModel::CameraListModel(QObject* parent) : QAbstractTableModel(parent) {}

int CameraListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : Count();
}

int CameraListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QString CameraListModel::ColumnTitle(int column) {
    return column >= 0 && column < kColumns ? QString(kColumnSpecs[column].title) : QString();
}

int CameraListModel::ColumnWidth(int column) {
    return column >= 0 && column < kColumns ? kColumnSpecs[column].width : 0;
}

// Also feeds the filter in Shown and the text sort keys, so a new format here changes what matches
// and how rows sort. A column outside the enum gives an empty text.
std::string CameraListModel::CellText(const Camera& camera, int column) {
    std::string text;
    switch (column) {
        case colMac: {
            // Six pairs of digits, five dashes and the closing null: 12 + 5 + 1 = 18.
            char mac[18];
            std::snprintf(mac, sizeof mac, "%02X-%02X-%02X-%02X-%02X-%02X", camera.mac[0],
                          camera.mac[1], camera.mac[2], camera.mac[3], camera.mac[4],
                          camera.mac[5]);
            text = mac;
            break;
        }
        case colIp:
            text = camera.IpText().c_str();
            break;
        case colModel:
            text = ModelTextForCode(static_cast<int>(camera.info.model));
            break;
        case colVersion:
            text = std::to_string(camera.info.version);
            break;
        case colProc:
            text = std::to_string(camera.info.sensorA);
            break;
        case colNet:
            text = std::to_string(camera.info.sensorB);
            break;
        case colResult:
            text = camera.Result();
            break;
        case colMessage:
            // The whole message: the column is wide and the tooltip repeats it.
            return camera.message;
        default:
            break;
    }
    text.resize(std::min(text.size(), kMaxCellText));
    return text;
}

QString CameraListModel::ToolTip(const std::string& text) {
    // Outside text: never markup, never control characters.
    return ShownToolTip(text);
}

// The address and number columns become qulonglong, so version 9 sorts before 10. The other
// columns sort by their text, the model included. A column must keep to one type, because
// KeyBefore picks its comparison from the first key alone.
QVariant CameraListModel::SortKey(const Camera& camera, int column) {
    switch (column) {
        case colIp:
            return QVariant::fromValue<qulonglong>(AddressKey(camera.ip));
        case colVersion:
            return QVariant::fromValue<qulonglong>(camera.info.version);
        case colProc:
            return QVariant::fromValue<qulonglong>(camera.info.sensorA);
        case colNet:
            return QVariant::fromValue<qulonglong>(camera.info.sensorB);
        default:
            return QString::fromStdString(CellText(camera, column));
    }
}

QVariant CameraListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= Count() || index.column() >= kColumns) {
        return {};
    }
    const Camera& camera = At(index.row());
    switch (role) {
        case Qt::DisplayRole:
            return QString::fromStdString(CellText(camera, index.column()));
        case Qt::CheckStateRole:
            if (index.column() == colMac) {
                return camera.ticked ? Qt::Checked : Qt::Unchecked;
            }
            return {};
        case Qt::ToolTipRole:
            // Over the result, why it failed.
            if ((index.column() == colResult || index.column() == colMessage) && camera.report &&
                !camera.report->Succeeded()) {
                return ToolTip(camera.report->message);
            }
            return {};
        case SortRole:
            return SortKey(camera, index.column());
        case Qt::ForegroundRole:
            if (camera.missing) {
                return QColor(Qt::gray);
            }
            return {};
        default:
            return {};
    }
}

// Accepts a tick on the MAC column and refuses other edits. A state other than Checked unticks.
// True is returned even when the tick already had that value; SetTicked then emits nothing.
bool CameraListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.row() >= Count() || index.column() != colMac ||
        role != Qt::CheckStateRole) {
        return false;
    }
    SetTicked(At(index.row()), value.value<Qt::CheckState>() == Qt::Checked);
    return true;
}

Qt::ItemFlags CameraListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == colMac) {
        flags |= Qt::ItemIsUserCheckable;
    }
    return flags;
}

QVariant CameraListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
        return ColumnTitle(section);
    }
    return {};
}

// Finds the place by MAC order, then compares pointers: a copy of a listed camera is another
// camera and gives -1.
int CameraListModel::RowOf(const Camera& camera) const {
    const auto at = std::lower_bound(rows_.begin(), rows_.end(), camera,
                                     [](const std::unique_ptr<Camera>& row, const Camera& c) {
                                         return CompareKS7000Addr()(*row, c);
                                     });
    if (at == rows_.end() || at->get() != &camera) {
        return -1;
    }
    return static_cast<int>(at - rows_.begin());
}

// lower_bound gives the first row not before the new MAC: either the same camera or the place to
// insert. A duplicate leaves the listed camera as it was, old address included. The returned
// pointer survives later inserts, because rows_ moves the unique_ptrs and not the cameras.
std::pair<const CameraListModel::Camera*, bool> CameraListModel::Insert(const Camera& camera) {
    const auto at = std::lower_bound(rows_.begin(), rows_.end(), camera,
                                     [](const std::unique_ptr<Camera>& row, const Camera& c) {
                                         return CompareKS7000Addr()(*row, c);
                                     });
    if (at != rows_.end() && SameMac(**at, camera)) {
        return {at->get(), false};
    }
    const int row = static_cast<int>(at - rows_.begin());
    // Rows after it move: changes marked for them move along.
    Flush();
    beginInsertRows(QModelIndex(), row, row);
    const auto added = rows_.insert(at, std::make_unique<Camera>(camera));
    endInsertRows();
    emit countChanged();
    return {added->get(), true};
}

// Destroys the cameras, so pointers from Insert and At end here. Ticks are counted before the rows
// go, and the dirty range is dropped because its row numbers no longer exist.
void CameraListModel::Clear() {
    const bool anyTicked = TickedCount() > 0;
    beginResetModel();
    rows_.clear();
    dirtyFirstRow_ = dirtyLastRow_ = -1;
    endResetModel();
    emit countChanged();
    if (anyTicked) {
        emit ticksChanged();
    }
}

// The flags are set after Refill's reset and mark no cells: Found marks a row as it clears the
// flag, and SearchEnded marks those still missing.
void CameraListModel::SearchBegins() {
    Refill();
    for (const auto& camera : rows_) {
        camera->missing = true;
    }
}

void CameraListModel::Found(const Camera& camera, const KS7000AddrInherit& record,
                            const KS7000ClientInherit1::Camera& info) {
    Camera& c = Mutable(camera);
    // The address may differ from the last search. The MAC is left alone because rows_ is ordered
    // by it.
    std::copy(std::begin(record.ip), std::end(record.ip), std::begin(c.ip));
    c.info = info;
    c.report.reset();
    c.message.clear();
    c.percent = 0;
    c.missing = false;
    Touch(camera, 0, kColumns - 1);
}

void CameraListModel::SearchEnded() {
    for (const auto& camera : rows_) {
        if (camera->missing) {
            SetMessage(*camera, kNotFoundInSearch);
            // The whole row, since a missing camera is grey in each column; SetMessage marks the
            // message cell at most.
            Touch(*camera, 0, kColumns - 1);
        }
    }
    Flush();
}

void CameraListModel::Refill() {
    const bool anyTicked = TickedCount() > 0;
    beginResetModel();
    for (const auto& camera : rows_) {
        camera->ticked = false;
    }
    dirtyFirstRow_ = dirtyLastRow_ = -1;
    endResetModel();
    emit countChanged();
    if (anyTicked) {
        emit ticksChanged();
    }
}

bool CameraListModel::IsListed(const std::string& ip) const {
    return std::any_of(rows_.begin(), rows_.end(),
                       [&ip](const auto& camera) { return ip == camera->IpText().c_str(); });
}

CameraListModel::Camera& CameraListModel::Mutable(const Camera& camera) {
    // Only cameras of this list come here; their rows are the list's own.
    return const_cast<Camera&>(camera);
}

// Keeps one rectangle rather than a list of cells. Row 2, column 7, then row 9, columns 2 to 5,
// becomes rows 2 to 9, columns 2 to 7; the unchanged cells between are announced too. A first row
// of -1 means nothing is marked, whatever the columns say. A camera outside this list is ignored.
void CameraListModel::Touch(const Camera& camera, int firstColumn, int lastColumn) {
    const int row = RowOf(camera);
    if (row < 0) {
        return;
    }
    if (dirtyFirstRow_ < 0) {
        dirtyFirstRow_ = dirtyLastRow_ = row;
        dirtyFirstColumn_ = firstColumn;
        dirtyLastColumn_ = lastColumn;
    } else {
        dirtyFirstRow_ = std::min(dirtyFirstRow_, row);
        dirtyLastRow_ = std::max(dirtyLastRow_, row);
        dirtyFirstColumn_ = std::min(dirtyFirstColumn_, firstColumn);
        dirtyLastColumn_ = std::max(dirtyLastColumn_, lastColumn);
    }
}

void CameraListModel::Flush() {
    if (dirtyFirstRow_ < 0) {
        return;
    }
    const QModelIndex first = index(dirtyFirstRow_, dirtyFirstColumn_);
    const QModelIndex last = index(dirtyLastRow_, dirtyLastColumn_);
    // Emptied before the signals, so that a change made by a slot starts a new range instead of
    // being wiped.
    dirtyFirstRow_ = dirtyLastRow_ = -1;
    emit dataChanged(first, last);
    emit countChanged();
}

void CameraListModel::Changed(int row, int firstColumn, int lastColumn) {
    emit dataChanged(index(row, firstColumn), index(row, lastColumn));
}

void CameraListModel::SetMessage(const Camera& camera, const std::string& text) {
    if (camera.message != text) {
        Mutable(camera).message = text;
        Touch(camera, colMessage, colMessage);
    }
}

// Marks no cell, because no column shows the percentage.
void CameraListModel::SetPercent(const Camera& camera, int percent) {
    Mutable(camera).percent = percent;
}

void CameraListModel::SetInfo(const Camera& camera, const KS7000ClientInherit1::Camera& info) {
    Mutable(camera).info = info;
    Touch(camera, colModel, colNet);
}

// Without withMessage the Message cell keeps its text, yet the tooltip of a failed result still
// shows report.message.
void CameraListModel::SetReport(const Camera& camera, const CameraReport& report,
                                bool withMessage) {
    Camera& c = Mutable(camera);
    c.report = report;
    c.percent = report.percent;
    if (withMessage) {
        c.message = report.message;
    }
    Touch(camera, colResult, colMessage);
}

void CameraListModel::SetRecorded(const Camera& camera,
                                  const kestrel::record::ResultRow& recorded) {
    // The record keeps a result's text, read back as the value it names.
    CameraReport report;
    // A text that cannot be read back counts as an error rather than as no result.
    report.result =
        ParseCameraResult(recorded.result, recorded.message).value_or(CameraResult::Error);
    report.message = recorded.message;
    SetReport(camera, report, true);
}

// Tells the view at once instead of through Touch and Flush, so a dirty range still waiting stays
// as it is. An unchanged tick emits nothing.
void CameraListModel::SetTicked(const Camera& camera, bool ticked) {
    if (camera.ticked == ticked) {
        return;
    }
    Mutable(camera).ticked = ticked;
    const int row = RowOf(camera);
    if (row >= 0) {
        Changed(row, colMac, colMac);
    }
    emit countChanged();
    emit ticksChanged();
}

int CameraListModel::TickedCount() const {
    return static_cast<int>(
        std::count_if(rows_.begin(), rows_.end(), [](const auto& c) { return c->ticked; }));
}

// Makes one announcement for the whole batch: if rows 3 and 8 change, dataChanged covers 3 to 8
// and the count and tick signals go out once. pick is asked last, about shown rows whose tick
// would change.
void CameraListModel::TickShown(const std::function<bool(const Camera&)>& pick, bool tick) {
    int first = -1;
    int last = -1;
    for (int row = 0; row < Count(); ++row) {
        Camera& camera = *rows_[static_cast<std::size_t>(row)];
        if (camera.ticked != tick && Shown(row) && pick(camera)) {
            camera.ticked = tick;
            first = first < 0 ? row : first;
            last = row;
        }
    }
    if (first >= 0) {
        emit dataChanged(index(first, colMac), index(last, colMac));
        emit countChanged();
        emit ticksChanged();
    }
}

void CameraListModel::TickAll(bool tick) {
    const QString filter = filter_;
    filter_.clear();
    TickShown([](const Camera&) { return true; }, tick);
    filter_ = filter;
}

void CameraListModel::SetFilter(const QString& text) {
    if (text == filter_) {
        return;
    }
    // Stored before the signal, because the proxy calls Shown while handling it.
    filter_ = text;
    emit filterChanged();
    emit countChanged();
}

// The columns are tried one by one, so a text spanning two of them finds nothing. Proc, Net and
// Message are not searched. A MAC has to be typed with dashes, as CellText writes it; case does
// not matter.
bool CameraListModel::Shown(int row) const {
    if (filter_.isEmpty()) {
        return true;
    }
    const Camera& camera = At(row);
    for (const int column : {colMac, colIp, colModel, colVersion, colResult}) {
        if (QString::fromStdString(CellText(camera, column))
                .contains(filter_, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

// Ticks and failures of hidden rows count too. With three cameras, two shown, one shown and one
// hidden ticked and none failed, the text is "3 cameras (2 shown): 2 ticked (1 hidden by the
// filter), 0 failed".
std::string CameraListModel::CountText() const {
    std::size_t shown = 0;
    std::size_t ticked = 0;
    std::size_t tickedHidden = 0;
    std::size_t failed = 0;
    for (int row = 0; row < Count(); ++row) {
        const Camera& camera = At(row);
        const bool isShown = Shown(row);
        shown += isShown ? 1u : 0u;
        ticked += camera.ticked ? 1u : 0u;
        tickedHidden += camera.ticked && !isShown ? 1u : 0u;
        failed += camera.Failed() ? 1u : 0u;
    }
    const std::size_t listed = rows_.size();
    std::string text = std::to_string(listed) + (listed == 1 ? " camera" : " cameras");
    if (!filter_.isEmpty()) {
        text += " (" + std::to_string(shown) + " shown)";
    }
    text += ": " + std::to_string(ticked) + " ticked";
    if (tickedHidden > 0) {
        text += " (" + std::to_string(tickedHidden) + " hidden by the filter)";
    }
    return text + ", " + std::to_string(failed) + " failed";
}

// Keeps a reference to the model, which must stay alive as long as the proxy filters or sorts.
CameraListProxy::CameraListProxy(CameraListModel& model, QObject* parent)
    : QSortFilterProxyModel(parent), model_(model) {
    setSourceModel(&model);
    setSortRole(CameraListModel::SortRole);
    connect(&model, &CameraListModel::filterChanged, this, [this] { invalidateRowsFilter(); });
}

bool CameraListProxy::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
    return model_.Shown(sourceRow);
}

// The row breaks ties, so two different rows never compare as equal and the order does not depend
// on the sort algorithm. Strings compare by character code, not by language rules.
bool CameraListProxy::KeyBefore(const QVariant& a, int rowA, const QVariant& b, int rowB) {
    if (a == b) {
        // Rows are in MAC order.
        return rowA < rowB;
    }
    if (a.userType() == QMetaType::QString) {
        return a.toString() < b.toString();
    }
    return a.toULongLong() < b.toULongLong();
}

bool CameraListProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    return KeyBefore(left.data(CameraListModel::SortRole), left.row(),
                     right.data(CameraListModel::SortRole), right.row());
}

// Repeats the order lessThan gives the view, for rows the proxy may have filtered out and so
// cannot map. A negative column means that no sorting is set, and model order applies.
std::vector<int> CameraListProxy::InOrder(std::vector<int> rows) const {
    const int column = sortColumn();
    if (column < 0) {
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // Each key once: a cell's key is made from its text.
    std::vector<std::pair<QVariant, int>> keyed;
    keyed.reserve(rows.size());
    for (const int row : rows) {
        keyed.emplace_back(model_.index(row, column).data(CameraListModel::SortRole), row);
    }
    const bool ascending = sortOrder() == Qt::AscendingOrder;
    std::sort(keyed.begin(), keyed.end(), [ascending](const auto& a, const auto& b) {
        // Descending swaps the operands, as QSortFilterProxyModel does, instead of negating the
        // result: negation would put an element before itself, which std::sort forbids. Equal keys
        // therefore come in reverse row order when descending.
        const auto& [first, second] = ascending ? std::tie(a, b) : std::tie(b, a);
        return KeyBefore(first.first, first.second, second.first, second.second);
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        rows[i] = keyed[i].second;
    }
    return rows;
}
