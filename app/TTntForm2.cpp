/*
 * Builds two small fixed-size windows, a warning line and a version box, and defines the global
 * form pointers. The warning label starts empty for other code to fill, while the version box
 * fills its own label once, during construction.
 */
#include "app/TTntForm2.h"

#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>

#include "app/TTntForm1.h"
#include "settings/Producer.h"

TTntForm1* TntForm1 = nullptr;
TTntForm2* TntForm2 = nullptr;
// Created with TntForm1 as parent in main, so deleting TntForm1 frees it too; a separate delete
// afterwards would free it twice.
TFormVersion* FormVersion = nullptr;

namespace {

QColor FormColour() {
    const unsigned bgr = TTntForm1::kFormColour;
    // Red sits in the lowest byte: 0x0000FF gives pure red, 0xFF0000 pure blue.
    return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

}  // namespace

// CustomizeWindowHint drops the default title-bar hints, leaving just the title.
TTntForm2::TTntForm2(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName("TntForm2");
    setWindowTitle("Warning");
    setFixedSize(kClientWidth, kClientHeight);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, FormColour());
    palette.setColor(QPalette::WindowText, QColor(Qt::magenta));
    setPalette(palette);
    setAutoFillBackground(true);
    QFont font("Sans Serif");
    font.setPixelSize(11);
    font.setBold(true);
    setFont(font);

    TntPanel1 = new QLabel(this);
    TntPanel1->setObjectName("TntPanel1");
    // Shows markup characters in the text literally.
    TntPanel1->setTextFormat(Qt::PlainText);
    TntPanel1->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(TntPanel1);
}

TFormVersion::TFormVersion(const Producer& producer, QWidget* parent) : QDialog(parent) {
    setObjectName("FormVersion");
    setWindowTitle("Version");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(kClientWidth, kClientHeight);

    TntLabel1 = new QLabel("Version", this);
    TntLabel1->setObjectName("TntLabel1");
    TntLabel1->setGeometry(0, 0, kClientWidth, 57);
    TntLabel1->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);

    Label1 = new QLabel("Version Value", this);
    Label1->setObjectName("Label1");
    Label1->setGeometry(0, 57, kClientWidth, 40);
    Label1->setAlignment(Qt::AlignCenter);
    QFont bold = Label1->font();
    bold.setPixelSize(16);
    bold.setBold(true);
    Label1->setFont(bold);

    // Must follow the creation of Label1, which it writes to.
    FormCreate(producer);
}

void TFormVersion::FormCreate(const Producer& producer) {
    const std::vector<unsigned char> bytes = producer.FileVersion();
    // With no version bytes the label keeps "Version Value".
    if (bytes.empty()) {
        return;
    }
    QStringList parts;
    for (unsigned char b : bytes) {
        parts << QString::number(b);
    }
    Label1->setText(parts.join('.'));
}
