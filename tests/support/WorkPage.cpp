/*
 * Drives the main window through one visit in a test. The constructor prepares the drive folder
 * and settings, open() builds the window from them, and clicks and menu entries then run until no
 * job is left. These helpers and log() dereference window, so open() has to come first.
 */
#include "support/WorkPage.h"

#include "support/Wait.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QStackedWidget>
#include <QTest>

namespace vela::test {

// platform takes its path from drive, so drive must stay declared before it in the struct.
WorkPageVisit::WorkPageVisit() : platform(drive.filePath(QStringLiteral("c"))) {
    QDir().mkpath(driveC());
    settings = Settings::defaults();
    settings.downloadBaseUrl = server.baseUrl();
}

WorkPageVisit::~WorkPageVisit() = default;

void WorkPageVisit::open(bool shown) {
    // Destroys the old window before the new one is constructed; the assignment alone would have
    // both alive for a moment.
    window.reset();
    window = std::make_unique<ui::TF_Vela_Install>(platform, settings, FormatSettings{});
    window->findChild<QStackedWidget *>(QStringLiteral("Notebook1"))->setCurrentIndex(1);
    if (shown)
        window->show();
}

void WorkPageVisit::settle() const {
    // On a timeout QVERIFY records the failure and leaves settle() only; the calling test runs on.
    QVERIFY(waitUntil([this] { return !window->isJobRunning(); }));
}

void WorkPageVisit::clickLink(QLabel *link) const {
    QTest::mouseClick(link, Qt::LeftButton);
    settle();
}

QAction *WorkPageVisit::action(const char *name) const {
    if (QAction *a = window->PopupMenu1()->findChild<QAction *>(QLatin1String(name)))
        return a;
    // Submenu entries live in their submenu.
    for (QMenu *menu : window->PopupMenu1()->findChildren<QMenu *>())
        if (QAction *a = menu->findChild<QAction *>(QLatin1String(name)))
            return a;
    return nullptr;
}

void WorkPageVisit::trigger(const char *name) const {
    QAction *a = action(name);
    QVERIFY2(a, name);
    a->trigger();
    settle();
}

QStringList WorkPageVisit::log() const {
    const QStringList lines = window->logLines();
    if (lines == QStringList{QString()})
        return {};
    // An entry is a blank line, then its text; a detail line of it follows without a blank line.
    QStringList texts;
    // Lines "", "A", "a1", "", "B" give two entries, "A\na1" and "B". Several blank lines in a row
    // count as one, and a trailing one adds nothing.
    bool afterBlank = false;
    for (const QString &line : lines) {
        if (line.isEmpty()) {
            afterBlank = true;
            continue;
        }
        if (afterBlank)
            texts << line;
        else if (texts.isEmpty())
            texts << QStringLiteral("(no blank line before) ") + line;
        else
            texts.last() += QLatin1Char('\n') + line;
        afterBlank = false;
    }
    return texts;
}

} // namespace vela::test
