// The camera list's "Picture": a window per camera with its current picture.
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTreeWidget>

#include "app/TPictureForm.h"
#include "app/TTntForm1.h"
#include "foundation/Exception.h"

namespace {

std::string PictureKey(const TTntForm1::Camera& camera) {
    const std::array<std::string, 7> texts = TTntForm1::RowTexts(camera);
    return texts[1] + " " + texts[0];
}

}  // namespace

bool TTntForm1::WirePictures() {
    Picture1 = Options1->addAction("Picture");
    Picture1->setObjectName("Picture1");
    ListMenu = new QMenu(this);
    ListMenu->setObjectName("ListMenu");
    ListPicture1 = ListMenu->addAction("Picture");
    ListPicture1->setObjectName("ListPicture1");
    TntListView1->setContextMenuPolicy(Qt::CustomContextMenu);

    connect(Picture1, &QAction::triggered, this, [this] { Guarded([this] { Picture1Click(); }); });
    connect(TntListView1, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* row) {
        Guarded([this, row] { PictureClick(CameraOfItem(row)); });
    });
    connect(TntListView1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QTreeWidgetItem* row = TntListView1->itemAt(at);
        if (!row) {
            return;
        }
        TntListView1->setCurrentItem(row, 0, QItemSelectionModel::NoUpdate);
        if (ListMenu->exec(TntListView1->viewport()->mapToGlobal(at)) == ListPicture1) {
            Guarded([this, row] { PictureClick(CameraOfItem(row)); });
        }
    });
    return true;
}

TPictureForm* TTntForm1::PictureWindow(const Camera& camera) const {
    const auto found = pictureForms_.find(PictureKey(camera));
    return found == pictureForms_.end() ? nullptr : found->second;
}

TPictureForm* TTntForm1::PictureClick(const Camera& camera) {
    TPictureForm* form = PictureWindow(camera);
    if (!form) {
        const std::array<std::string, 7> texts = RowTexts(camera);
        TPictureForm::Target target;
        target.title = texts[2] + " - " + texts[1] + " - " + texts[0];
        target.ip = texts[1];
        target.port = services_.cameraPort;
        target.timeout = client.Pool().Timeout();
        target.transferTimeout = client.TransferTimeout();
        // Its own client: it works while a run goes on.
        form = new TPictureForm(target, *services_.fileDialog, {}, this);
        pictureForms_[PictureKey(camera)] = form;
    }
    form->show();
    form->raise();
    form->activateWindow();
    form->RefreshClick();
    return form;
}

void TTntForm1::Picture1Click() {
    QTreeWidgetItem* row = TntListView1->currentItem();
    if (!row) {
        for (const Camera& camera : cameras) {
            if (camera.item && camera.item->checkState(0) == Qt::Checked) {
                row = camera.item;
                break;
            }
        }
    }
    if (!row) {
        ShowError("no camera selected");
        return;
    }
    PictureClick(CameraOfItem(row));
}
