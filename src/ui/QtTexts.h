#pragma once

#include <QTranslator>

namespace vela::ui {

// The toolkit's own words (the buttons of a box, an edit's context menu) in Serbian, so that no
// English button shows in the window. Qt ships no Serbian translation of its own.
class SerbianQtTexts : public QTranslator {
public:
    using QTranslator::QTranslator;
    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *sourceText, const char *disambiguation = nullptr,
                      int n = -1) const override;
};

// Installs one SerbianQtTexts on the application (again: nothing more happens).
void installSerbianQtTexts();

} // namespace vela::ui
