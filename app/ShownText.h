#pragma once

#include <QString>
#include <string>

// Outside text (a camera's message, a file name, the record's server) as the
// window shows it: plain text, never markup; control characters and bytes
// that are not UTF-8 as \xNN, as a terminal shows them.
QString ShownText(const std::string& text);
// The same as a tooltip, which Qt would otherwise take for rich text when it
// looks like markup.
QString ShownToolTip(const std::string& text);
