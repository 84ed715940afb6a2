#include "app/ShownText.h"

#include <QTextDocument>

#include "foundation/OutsideText.h"

QString ShownText(const std::string& text) {
    return QString::fromStdString(PlainText(text));
}

QString ShownToolTip(const std::string& text) {
    if (text.empty()) {
        return QString();  // no tooltip at all
    }
    // Where Qt would take it for rich text, it is escaped into a paragraph of
    // rich text, so that the markup shows as its letters.
    const QString plain = ShownText(text);
    return Qt::mightBeRichText(plain) ? Qt::convertFromPlainText(plain, Qt::WhiteSpaceNormal)
                                      : plain;
}
