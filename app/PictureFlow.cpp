// The camera list's "Picture": a window per camera with its current picture.
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTreeView>

#include "app/PictureWindow.h"
#include "app/TTntForm1.h"
#include "foundation/Exception.h"

namespace {

// Address and MAC text together key pictureWindows_. A camera that comes back under another
// address gets a new window, because the old one keeps the address its client was given.
std::string PictureKey(const TTntForm1::Camera& camera) {
    return CameraListModel::CellText(camera, CameraListModel::colIp) + " " +
           CameraListModel::CellText(camera, CameraListModel::colMac);
}

}  // namespace

bool TTntForm1::WirePictures() {
    Picture1 = Options1->addAction("&Picture");
    Picture1->setObjectName("Picture1");
    ListMenu = new QMenu(this);
    ListMenu->setObjectName("ListMenu");
    ListPicture1 = ListMenu->addAction("Picture");
    ListPicture1->setObjectName("ListPicture1");
    // With this policy the view emits customContextMenuRequested, which the last connection below
    // waits for, instead of handling the right click itself.
    TntListView1->setContextMenuPolicy(Qt::CustomContextMenu);

    connect(Picture1, &QAction::triggered, this, [this] { Guarded([this] { Picture1Click(); }); });
    connect(TntListView1, &QTreeView::doubleClicked, this, [this](const QModelIndex& row) {
        Guarded([this, row] { PictureClick(CameraOfItem(row)); });
    });
    connect(TntListView1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex row = TntListView1->indexAt(at);
        if (!row.isValid()) {
            return;
        }
        // NoUpdate moves the current row but leaves the selection alone. A changed selection would
        // reach ListSelectionChanged and alter the ticks.
        TntListView1->selectionModel()->setCurrentIndex(row, QItemSelectionModel::NoUpdate);
        // exec blocks until the menu closes and returns null when nothing was chosen, so a
        // dismissed menu opens no window.
        if (ListMenu->exec(TntListView1->viewport()->mapToGlobal(at)) == ListPicture1) {
            Guarded([this, row] { PictureClick(CameraOfItem(row)); });
        }
    });
    return true;
}

PictureWindow* TTntForm1::PictureWindowOf(const Camera& camera) const {
    const auto found = pictureWindows_.find(PictureKey(camera));
    return found == pictureWindows_.end() ? nullptr : found->second;
}

// Opens the camera's window, or brings the existing one back, and asks for a new picture each
// time. A request made while a fetch is on its way is ignored by RefreshClick.
PictureWindow* TTntForm1::PictureClick(const Camera& camera) {
    PictureWindow* form = PictureWindowOf(camera);
    if (!form) {
        const auto text = [&camera](int column) {
            return CameraListModel::CellText(camera, column);
        };
        PictureWindow::Target target;
        target.title = text(CameraListModel::colModel) + " - " + text(CameraListModel::colIp) +
                       " - " + text(CameraListModel::colMac);
        target.ip = text(CameraListModel::colIp);
        target.port = services_.cameraPort;
        target.timeout = client.Pool().Timeout();
        target.transferTimeout = client.TransferTimeout();
        // Its own client: it works while a run goes on.
        form = new PictureWindow(target, *services_.fileDialog, {}, this);
        // Closing the window merely hides it, so the entry stays valid until the main window's
        // destructor deletes it.
        pictureWindows_[PictureKey(camera)] = form;
    }
    form->show();
    form->raise();
    form->activateWindow();
    form->RefreshClick();
    return form;
}

// The list's current row comes first, ticked or not. Without one the first ticked camera in the
// model's order is taken, which need not be the topmost row on screen.
void TTntForm1::Picture1Click() {
    const QModelIndex current = TntListView1->currentIndex();
    if (current.isValid()) {
        PictureClick(CameraOfItem(current));
        return;
    }
    for (int row = 0; row < cameras.Count(); ++row) {
        if (cameras.Ticked(row)) {
            PictureClick(cameras.At(row));
            return;
        }
    }
    ShowError("no camera selected");
}
