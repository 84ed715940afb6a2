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
    // Escaped into a paragraph of rich text, the markup shows as its letters.
    return Qt::convertFromPlainText(ShownText(text), Qt::WhiteSpaceNormal);
}
