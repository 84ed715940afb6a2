#pragma once

#include <QDialog>
#include <QWidget>

class QLabel;

// The warning window: one line of text in a small window without title-bar
// buttons, shown beside the main window while a camera must not be touched.
class TTntForm2 : public QWidget {
    Q_OBJECT

public:
    static constexpr int kClientWidth = 321;
    static constexpr int kClientHeight = 40;

    explicit TTntForm2(QWidget* parent = nullptr);

    QLabel* TntPanel1 = nullptr;
};

// The version window of Help, About.
class Producer;

class TFormVersion : public QDialog {
    Q_OBJECT

public:
    static constexpr int kClientWidth = 276;
    static constexpr int kClientHeight = 153;

    TFormVersion(const Producer& producer, QWidget* parent = nullptr);

    QLabel* TntLabel1 = nullptr;
    QLabel* Label1 = nullptr;

private:
    void FormCreate(const Producer& producer);
};

extern class TTntForm1* TntForm1;
extern TTntForm2* TntForm2;
extern TFormVersion* FormVersion;
