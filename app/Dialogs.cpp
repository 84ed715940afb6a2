/*
 * Shows Qt's modal message boxes and file dialogs behind two replaceable interfaces. The boxes
 * with an owner and the save and folder dialogs are default methods of the base classes; the rest
 * sit in two local subclasses handed out by the Make functions. A call blocks until the user
 * answers, so the answer comes back as a plain return value.
 */
#include "app/Dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace {

class QtMessageBoxes : public MessageBoxes {
public:
    bool AskYesNo(const QString& title, const QString& text) override {
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No);
        box.setTextFormat(Qt::PlainText);
        // Pressing Enter at once answers No, and closing the box does not count as Yes either.
        box.setDefaultButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    }
    void ShowException(const QString& text) override {
        QMessageBox box(QMessageBox::Critical, QApplication::applicationDisplayName(), text,
                        QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
};

class QtFileDialog : public FileDialog {
public:
    std::optional<QString> ChooseFile(QWidget* parent, const QString& filter,
                                      const QString& directory) override {
        // Qt expects the preselected filter as one entry of the list: "A (*.a);;All files (*)"
        // gives "A (*.a)". Qt writes the user's last choice back here, and it is dropped.
        QString selected = filter.section(";;", 0, 0);
        const QString path =
            QFileDialog::getOpenFileName(parent, QString(), directory, filter, &selected);
        // Qt reports a cancelled dialog as an empty path.
        if (path.isEmpty()) {
            return std::nullopt;
        }
        return path;
    }
};

}  // namespace

// Its text may carry a camera's or a file's: plain text, never markup.
void MessageBoxes::ShowErrorBox(QWidget* owner, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool MessageBoxes::ConfirmRun(QWidget* owner, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, owner);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

// The name goes in as Qt's starting path, so a bare file name opens the dialog with that name
// filled in.
std::optional<QString> FileDialog::ChooseSaveFile(QWidget* parent, const QString& filter,
                                                  const QString& name) {
    const QString path = QFileDialog::getSaveFileName(parent, QString(), name, filter);
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path;
}

std::optional<QString> FileDialog::ChooseFolder(QWidget* parent, const QString& directory) {
    const QString path = QFileDialog::getExistingDirectory(parent, QString(), directory);
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path;
}

std::unique_ptr<MessageBoxes> MakeQtMessageBoxes() {
    return std::make_unique<QtMessageBoxes>();
}

std::unique_ptr<FileDialog> MakeQtFileDialog() {
    return std::make_unique<QtFileDialog>();
}
