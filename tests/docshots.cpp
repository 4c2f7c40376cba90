// Renders the windows offscreen into PNG files for the README.
//
//   docshots OUTDIR [BASE_URL CONNECTION_INI]
//
// With a depot address and a database server (see scripts/docshots) it first runs a short visit, so
// the pictures show a filled log pane and a company record.
#include "support/BoxRecorder.h"
#include "support/FakePlatform.h"
#include "support/TestDatabase.h"
#include "support/Wait.h"

#include "database/Database.h"
#include "gate/AccessCode.h"
#include "ui/kod_FFirma.h"
#include "ui/kod_F_Vela_Install.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

// Drives one window through its states in order and saves a picture of each: the gate, the work
// page, the menu over it and, on a visit, the company window and the work page once more. The
// order matters, because later pictures build on what earlier clicks left in the same window.
int main(int argc, char *argv[]) {
    // Has to come before QApplication is constructed, which is when Qt picks its platform plugin.
    // A value already set is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) // a screen of a given size and scale may be asked for
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    const QString out = args.value(1, QStringLiteral("docs"));
    QDir().mkpath(out);

    // The program name counts too, so a visit needs all three arguments: with OUTDIR and BASE_URL
    // alone the size is 3, and the default settings are used.
    const bool visit = args.size() > 3;
    const vela::Settings settings =
        visit ? vela::test::settingsFor(vela::test::connectionSettingsFromIni(args[3]), args[2])
              : vela::Settings::defaults();
    // Declared before the platform and the window, so it is destroyed after them and the folder
    // outlasts both.
    QTemporaryDir driveC;
    vela::test::FakePlatform platform(driveC.path());
    vela::test::BoxRecorder boxes;
    vela::ui::TF_Vela_Install window(platform, settings, vela::FormatSettings{});
    window.resize(1024, 768);
    window.show();
    QApplication::processEvents();
    window.grab().save(out + QStringLiteral("/gate.png"));

    // Turns the page directly, with no access code typed; page indexes start at 0.
    window.findChild<QStackedWidget *>(QStringLiteral("Notebook1"))->setCurrentIndex(1);
    if (visit) {
        // A click can return while its job still runs. Waiting here keeps the next click from
        // meeting a busy window.
        auto settle = [&] { vela::test::waitUntil([&] { return !window.isJobRunning(); }); };
        auto trigger = [&](const char *name) {
            // The action is found by object name, and first() needs a non-empty list, so a renamed
            // menu item must be renamed here as well.
            window.PopupMenu1()->findChildren<QAction *>(QLatin1String(name)).first()->trigger();
            settle();
        };
        trigger("MenuItem6");
        for (const char *button : {"SpeedButton3", "SpeedButton4", "SpeedButton5", "SpeedButton6",
                                   "SpeedButton9", "SpeedButton13", "SpeedButton14"}) {
            window.findChild<QAbstractButton *>(QLatin1String(button))->click();
            settle();
        }
        for (const char *entry :
             {"MenuItem1", "MenuItem2", "MenuItem3", "MenuItem10", "MenuItem12", "MenuItem13"})
            trigger(entry);
        window.findChild<QWidget *>(QStringLiteral("Label24"))
            ->setProperty("text", QStringLiteral("Install MariaDB 64 bit"));
    }
    QApplication::processEvents();
    window.grab().save(out + QStringLiteral("/work.png"));

    QMenu *menu = window.PopupMenu1();
    // popup() returns at once, where exec() would block until the menu closed and the grab could
    // not follow.
    menu->popup(window.mapToGlobal(QPoint(120, 140)));
    QApplication::processEvents();
    QPixmap shot = window.grab();
    {
        // The menu is a top-level window of its own, so the window's grab lacks it. It is painted
        // in at the offset used for popup(), and the block ends the painter before the pixmap is
        // saved.
        QPainter p(&shot);
        p.drawPixmap(120, 140, menu->grab());
    }
    menu->hide();
    shot.save(out + QStringLiteral("/tools-menu.png"));

    if (visit) {
        window.Label26Click();
        // Label26 being enabled is taken as the end of the creation. The wait keeps the event loop
        // turning, so reports still reach the window.
        if (!QTest::qWaitFor(
                [&window] { return window.findChild<QWidget *>(QStringLiteral("Label26"))->isEnabled(); },
                30000)) {
            QTextStream(stderr) << "the database was not created within 30 seconds\n";
            return 1;
        }
        window.Panel9Click();
        // Fetched after the click, as the window's pointer to it starts out null.
        TFFirma *firma = window.companyWindow();
        // The steps run off the UI thread; each one ends before the next box is typed.
        const auto stepDone = [firma] { vela::test::waitUntil([firma] { return !firma->stepRunning(); }); };
        firma->OPCIJA52Click();
        stepDone();
        const QList<QPair<const char *, const char16_t *>> record{
            {"Edit2", u"Kafana Kod Mike"}, {"Edit3", u"Njegoševa 12"}, {"Edit4", u"11000"},
            {"Edit5", u"Beograd"},         {"Edit6", u"011/123-456"},  {"Edit7", u"kafana@example.rs"},
            {"Edit8", u"100200300"},       {"Edit9", u"12345678"},     {"Edit13", u"JID123"},
            {"Edit10", u"5610"},           {"Edit11", u"Mika Mikić"},  {"Edit23", u"160-1234-56"},
            {"Edit24", u"Banka Intesa"}};
        for (const auto &[name, text] : record)
            firma->findChild<QLineEdit *>(QLatin1String(name))->setText(QString::fromUtf16(text));
        firma->OPCIJA54Click();
        stepDone();
        firma->OPCIJA55Click();
        stepDone();
        firma->findChild<QLineEdit *>(QStringLiteral("Edit23"))->setText(QStringLiteral("265-777-88"));
        firma->findChild<QLineEdit *>(QStringLiteral("Edit24"))->setText(QStringLiteral("Raiffeisen"));
        firma->OPCIJA55Click();
        stepDone();
        QApplication::processEvents();
        firma->grab().save(out + QStringLiteral("/company.png"));
        firma->OPCIJA21Click();
        QApplication::processEvents();
        window.grab().save(out + QStringLiteral("/work-database.png"));
    }
    QTextStream(stdout) << "pictures in " << out
                        << ", boxes answered: " << boxes.texts().join(QStringLiteral(" | ")) << Qt::endl;
    return 0;
}
