/*
 * Answers Qt's lookups of its own button and menu words from a fixed Serbian table. Once
 * installSerbianQtTexts has put the translator on the application, Qt calls translate with a
 * context and an English text. A linear search of kTexts then returns the first matching row.
 */
#include "QtTexts.h"

#include <QCoreApplication>
#include <cstring>

namespace vela::ui {

namespace {

struct Text {
    const char *context;
    // Compared byte for byte, mnemonic included: "OK" and "&OK" need a row each.
    const char *english;
    const char16_t *serbian;
};

// A context of nullptr: any of the toolkit's.
const Text kTexts[] = {
    {"QPlatformTheme", "OK", u"U redu"},
    {"QPlatformTheme", "&OK", u"&U redu"},
    {"QPlatformTheme", "Cancel", u"Otkaži"},
    {"QPlatformTheme", "&Cancel", u"&Otkaži"},
    {"QPlatformTheme", "&Yes", u"&Da"},
    {"QPlatformTheme", "Yes", u"Da"},
    {"QPlatformTheme", "&No", u"&Ne"},
    {"QPlatformTheme", "No", u"Ne"},
    {"QPlatformTheme", "Yes to &All", u"Da za &sve"},
    {"QPlatformTheme", "N&o to All", u"N&e za sve"},
    {"QPlatformTheme", "Close", u"Zatvori"},
    {"QPlatformTheme", "&Close", u"&Zatvori"},
    {"QPlatformTheme", "Abort", u"Prekini"},
    {"QPlatformTheme", "Retry", u"Pokušaj ponovo"},
    {"QPlatformTheme", "Ignore", u"Zanemari"},
    {"QPlatformTheme", "Apply", u"Primeni"},
    {"QPlatformTheme", "Save", u"Sačuvaj"},
    {"QPlatformTheme", "&Save", u"&Sačuvaj"},
    {"QPlatformTheme", "Help", u"Pomoć"},
    {"QMessageBox", "Show Details...", u"Prikaži detalje..."},
    {"QMessageBox", "Hide Details...", u"Sakrij detalje..."},
    {nullptr, "&Undo", u"&Poništi"},
    {nullptr, "&Redo", u"&Ponovi"},
    {nullptr, "Cu&t", u"Ise&ci"},
    {nullptr, "&Copy", u"&Kopiraj"},
    {nullptr, "Copy &Link Location", u"Kopiraj &adresu veze"},
    {nullptr, "&Paste", u"&Nalepi"},
    {nullptr, "Delete", u"Obriši"},
    {nullptr, "Select All", u"Izaberi sve"},
};

} // namespace

QString SerbianQtTexts::translate(const char *context, const char *sourceText, const char *, int) const {
    if (!context || !sourceText)
        return QString();
    for (const Text &t : kTexts) {
        if (t.context && std::strcmp(t.context, context) != 0)
            continue;
        // A row without a context still requires one starting with "Q": "Delete" asked for by
        // "QLineEdit" matches, by "TFFirma" it does not.
        if (!t.context && std::strncmp(context, "Q", 1) != 0)
            continue;
        if (std::strcmp(t.english, sourceText) == 0)
            return QString::fromUtf16(t.serbian);
    }
    // A null string means "not translated here": Qt tries its other translators, then shows the
    // source text.
    return QString();
}

void installSerbianQtTexts() {
    static SerbianQtTexts *installed = nullptr;
    if (installed)
        return;
    // The application owns the translator, so it must exist before this call.
    installed = new SerbianQtTexts(QCoreApplication::instance());
    QCoreApplication::installTranslator(installed);
}

} // namespace vela::ui
