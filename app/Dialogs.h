#pragma once

#include <QString>
#include <memory>
#include <optional>

class QWidget;

// The message boxes the windows show. Tests answer them instead of a user.
class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // A question with Yes and No and no owner window; true for Yes.
    virtual bool AskYesNo(const QString& title, const QString& text) = 0;
    // The application's display of an error that no flow handled.
    virtual void ShowException(const QString& text) = 0;
    // An error with an OK button, owned by `owner`; Qt's box unless replaced.
    virtual void ShowErrorBox(QWidget* owner, const QString& title, const QString& text);
    // Asks before a run that changes cameras, owned by `owner`; true to go
    // ahead. Qt's box with Yes and No unless replaced.
    virtual bool ConfirmRun(QWidget* owner, const QString& title, const QString& text);
};

// The open-file dialog of the flows. Tests answer it instead of a user.
class FileDialog {
public:
    virtual ~FileDialog() = default;
    // The chosen file's full path, or nothing when cancelled. `filter` lists
    // "name (*.ext)" entries separated by ";;", the first one selected.
    virtual std::optional<QString> ChooseFile(QWidget* parent, const QString& filter,
                                              const QString& directory) = 0;
    // The path to save to, or nothing when cancelled; Qt's save dialog
    // unless replaced. `name` is the suggested file.
    virtual std::optional<QString> ChooseSaveFile(QWidget* parent, const QString& filter,
                                                  const QString& name);
    // The chosen folder's full path, or nothing when cancelled; Qt's folder
    // dialog unless replaced.
    virtual std::optional<QString> ChooseFolder(QWidget* parent, const QString& directory);
};

std::unique_ptr<MessageBoxes> MakeQtMessageBoxes();
std::unique_ptr<FileDialog> MakeQtFileDialog();
