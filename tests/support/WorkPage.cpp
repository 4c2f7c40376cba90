#include "support/WorkPage.h"

#include "support/Wait.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QStackedWidget>
#include <QTest>

namespace vela::test {

WorkPageVisit::WorkPageVisit() : platform(drive.filePath(QStringLiteral("c"))) {
    QDir().mkpath(driveC());
    settings = Settings::defaults();
    settings.downloadBaseUrl = server.baseUrl();
}

WorkPageVisit::~WorkPageVisit() = default;

void WorkPageVisit::open(bool shown) {
    window.reset();
    window = std::make_unique<ui::TF_Vela_Install>(platform, settings, FormatSettings{});
    window->findChild<QStackedWidget *>(QStringLiteral("Notebook1"))->setCurrentIndex(1);
    if (shown)
        window->show();
}

void WorkPageVisit::settle() const {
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
    QStringList texts;
    for (qsizetype i = 0; i < lines.size(); i += 2)
        texts << (lines[i].isEmpty() && i + 1 < lines.size()
                      ? lines[i + 1]
                      : QStringLiteral("(no blank line before) ") + lines[i]);
    return texts;
}

} // namespace vela::test
