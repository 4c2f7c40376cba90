#pragma once

#include <QString>

namespace vela {

// Text from outside (names in an archive, a server's words, a signed comment) made safe for one
// line of the log pane or of vela-visit.log: control characters (CR and LF included), the Unicode
// line and paragraph separators and the bidirectional marks are written as escapes ("\r", "\x1b",
// "\u202e"), so that such text can neither start a line of its own nor turn a line around.
QString escapeControls(const QString &text);

} // namespace vela
