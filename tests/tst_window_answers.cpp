#include "support/BoxRecorder.h"
#include "support/Heartbeat.h"
#include "support/Wait.h"
#include "support/Wine.h"
#include "support/WorkPage.h"
#include "support/ZipBuilder.h"

#include "download/Catalogue.h"
#include "platform/FileHolders.h"
#include "tools/InstallPlan.h"
#include "tools/ToolCatalogue.h"

#include <QAction>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QToolButton>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace vela;

namespace {

QString u16(const char16_t *text) {
    return QString::fromUtf16(text);
}

// Holds the file at name for holdMs from the moment something first tries to replace it: in the Linux
// suite through the file layer's stand-in holder, under Wine with the hold_file helper on the file
// itself, as a scanner holds a new file on Windows. The helper holds it from the start, so there the
// replace is known to be next once the partial file beside it has all of the body's bytes.
class HeldTarget {
public:
    HeldTarget(const QString &path, int holdMs, qint64 bodyBytes)
        : m_name(QFileInfo(path).fileName().toUtf8()), m_partial(path + QStringLiteral(".partial")),
          m_bodyBytes(bodyBytes) {
        if (QSysInfo::kernelType() == QLatin1String("winnt")) {
            QVERIFY(test::writeFile(path, "held by the scanner"));
            m_helper.start(QStringLiteral(VELA_HOLD_FILE), {path, QString::number(holdMs)});
            QVERIFY(m_helper.waitForReadyRead(10000));
            m_native = true;
            return;
        }
        auto asked = std::make_shared<std::atomic<qint64>>(-1);
        m_asked = asked;
        auto clock = std::make_shared<QElapsedTimer>();
        clock->start();
        fs::setStandInHolder(
            [name = m_name, asked, clock, holdMs, released = m_released](const QByteArray &n) {
                if (n != name || released->load())
                    return false;
                qint64 expected = -1;
                asked->compare_exchange_strong(expected, clock->elapsed());
                return clock->elapsed() - asked->load() < holdMs;
            });
    }
    ~HeldTarget() {
        fs::setStandInHolder({});
        if (m_native) {
            m_helper.kill(); // a hold the tool quit from is of no more use
            m_helper.waitForFinished(10000);
        }
    }
    // The holder lets go before its time.
    void release() {
        *m_released = true;
        if (m_native) {
            m_helper.kill();
            m_helper.waitForFinished(10000);
        }
    }
    // The replace has met the held file, or under Wine is about to.
    bool met() const {
        if (m_native)
            return QFileInfo(m_partial).size() == m_bodyBytes;
        return m_asked && *m_asked >= 0;
    }

private:
    QByteArray m_name;
    QString m_partial;
    qint64 m_bodyBytes = 0;
    QProcess m_helper;
    bool m_native = false;
    std::shared_ptr<std::atomic<qint64>> m_asked;
    std::shared_ptr<std::atomic<bool>> m_released = std::make_shared<std::atomic<bool>>(false);
};

// The longest the window's thread may go without its events here. Under Wine every paint of the
// window costs several times what it does natively; a wait or a hash on that thread still shows as
// whole seconds.
double longestGapMs() {
    return test::underWine() ? 250 : test::kLongestUiGapMs;
}

} // namespace

// The window's thread keeps answering while the session waits for a held file or hashes a large
// installer, and the tool quits within a second from such a wait.
class TestWindowAnswers : public QObject {
    Q_OBJECT

    struct Visit : test::WorkPageVisit {
        Visit() {
            const PlannedDownload castell = planFor(package(PackageId::Castell)).downloads.first();
            const QByteArray body = test::makeZip({{QStringLiteral("castell.exe"), QByteArray(5000, 'c')}});
            archiveBytes = body.size();
            server.setRoute(QLatin1Char('/') + castell.urlPath, {.body = body, .etag = "castell-1"});
            archive = c(QStringLiteral("Castell/") +
                        QString(castell.localFile).replace(QLatin1Char('\\'), QLatin1Char('/')));
            open(true);
            // The first paint is the window's own work, not the session's.
            QVERIFY(QTest::qWaitForWindowExposed(window.get()));
            QTest::qWait(200);
        }
        QString archive;
        qint64 archiveBytes = 0;
    };

private Q_SLOTS:
    // The last rename of the package's download meets a file held for 3 s: the session waits it out
    // on its own thread and the job succeeds; closing the window meanwhile ends the tool within a
    // second, the arrived bytes kept for the next click and nothing put in the package's place.
    void heldLastRename_data() {
        QTest::addColumn<bool>("quit");
        QTest::newRow("waited out") << false;
        QTest::newRow("quit meanwhile") << true;
    }

    void heldLastRename() {
        QFETCH(bool, quit);
        test::BoxRecorder boxes;
        Visit v;
        QVERIFY(QDir().mkpath(QFileInfo(v.archive).path()));
        // Quitting cuts the hold short: under Wine, where it runs from before the click, a long one
        // outlasts a slow start of the transfer.
        HeldTarget held(v.archive, quit ? 20000 : 3000, v.archiveBytes);
        if (QTest::currentTestFailed())
            return;
        test::Heartbeat heartbeat(10);
        heartbeat.start();
        QElapsedTimer clock;
        clock.start();
        v.find<QToolButton>("SpeedButton3")->click();
        if (quit) {
            QVERIFY(test::waitUntil([&] { return held.met(); }));
            QTest::qWait(300);
            QElapsedTimer closing;
            closing.start();
            v.window->close();
            QVERIFY(
                test::waitUntil([&] { return !v.window->isVisible() && !v.window->isJobRunning(); }, 5000));
            const qint64 took = closing.elapsed();
            QVERIFY2(took < 1000, qPrintable(QString::number(took)));
            v.window.reset(); // the session's thread ends with the window
            QVERIFY2(closing.elapsed() < 1000, qPrintable(QString::number(closing.elapsed())));
        } else {
            QVERIFY(test::waitUntil([&] { return !v.window->isJobRunning(); }));
            QVERIFY2(clock.elapsed() >= 2500, qPrintable(QString::number(clock.elapsed()))); // it did wait
        }
        const double gap = heartbeat.stopAndLongestGapMs();
        qInfo("the window's longest gap %.1f ms over %lld ms", gap, clock.elapsed());
        QVERIFY2(gap < longestGapMs(), qPrintable(QString::number(gap)));
        QCOMPARE(boxes.texts(), QStringList());
        if (quit) {
            QCOMPARE(QFileInfo(v.archive + QStringLiteral(".partial")).size(), v.archiveBytes);
            QVERIFY(!QFile::exists(v.c(QStringLiteral("Castell/Castell/castell.exe"))));
        } else {
            QVERIFY(QFile::exists(v.c(QStringLiteral("Castell/Castell/castell.exe"))));
            QVERIFY(!QFile::exists(v.archive + QStringLiteral(".partial")));
        }
    }

    // A click on an installer link holds and hashes a 200 MB package against the depot's list before
    // it starts; the window answers meanwhile and the link turns green once it has started. Closing
    // the window during the hash ends the tool within a second, and nothing is started.
    void largeInstallerHashedOnClick_data() {
        QTest::addColumn<bool>("quit");
        QTest::newRow("started") << false;
        QTest::newRow("quit meanwhile") << true;
    }

    void largeInstallerHashedOnClick() {
        QFETCH(bool, quit);
        test::BoxRecorder boxes;
        Visit v;
        const ToolEntry &entry = toolEntry(ToolId::MariaDb64);
        const QByteArray body(200 * 1024 * 1024, 'm');
        const QByteArray digest = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
        v.server.setRoute(QLatin1Char('/') + u16(entry.urlPath), {.body = body});
        v.server.setRoute(QStringLiteral("/install/SHA256SUMS"),
                          {.body = digest + "  " + u16(entry.urlPath).toUtf8() + '\n'});
        // 200 MB through the test's own server, which answers on this thread: slow under Wine.
        v.action("MenuItem2")->trigger();
        QVERIFY(test::waitUntil([&] { return !v.window->isJobRunning(); }, 300000));
        QCOMPARE(boxes.texts(), QStringList());
        auto *link = v.find<QLabel>("Label24");
        QVERIFY(link->isVisible());
        QTest::qWait(200); // the link's first paint

        test::Heartbeat heartbeat(10);
        heartbeat.start();
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(link, Qt::LeftButton);
        if (quit) {
            QTest::qWait(50);
            v.window->close();
            QVERIFY(test::waitUntil([&] { return !v.window->isVisible(); }, 5000));
            v.window.reset();
            QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        } else {
            QVERIFY(test::waitUntil([&] { return !v.window->isJobRunning(); }));
        }
        const double gap = heartbeat.stopAndLongestGapMs();
        qInfo("the window's longest gap %.1f ms over %lld ms", gap, clock.elapsed());
        QVERIFY2(gap < longestGapMs(), qPrintable(QString::number(gap)));
        QCOMPARE(boxes.texts(), QStringList());
        QCOMPARE(v.platform.starts.size(), quit ? 0 : 1);
        if (!quit)
            QCOMPARE(link->palette().color(QPalette::Window), QColor(0, 128, 0));
    }

    // The file layer gives up on the held file before its holder does: the session asks the window in
    // the confirmation box, and the window keeps its events while the box is open. OK, once the file is
    // free, puts the arrived package in place without fetching it again and unpacks it; "Prekini" or
    // closing the window meanwhile ends the job within a second (and the tool with the window), the
    // body kept and nothing put in its place. After "Prekini" the next click goes on from the kept
    // body as the log pane says, and not a byte of the package comes again.
    void heldPlaceAsksTheWindow_data() {
        QTest::addColumn<QString>("end"); // "ok", "prekini", "close"
        QTest::newRow("OK") << u16(u"ok");
        QTest::newRow("Prekini") << u16(u"prekini");
        QTest::newRow("window closed") << u16(u"close");
    }

    void heldPlaceAsksTheWindow() {
        QFETCH(QString, end);
        const int patience = fs::holdPatience();
        fs::setHoldPatience(500);
        const auto restore = qScopeGuard([patience] { fs::setHoldPatience(patience); });
        Visit v; // the boxes are real here: the one asked is found and clicked
        QVERIFY(QDir().mkpath(QFileInfo(v.archive).path()));
        HeldTarget held(v.archive, 60000, v.archiveBytes);
        if (QTest::currentTestFailed())
            return;
        v.find<QToolButton>("SpeedButton3")->click();
        QPointer<QMessageBox> box;
        QVERIFY(test::waitUntil(
            [&] {
                box = v.window->findChild<QMessageBox *>(ui::box::kFileHeld);
                return box && box->isVisible();
            },
            30000));
        QCOMPARE(box->windowTitle(), u16(u"Obavestenje"));
        QVERIFY2(box->text().contains(QFileInfo(v.archive).fileName()), qPrintable(box->text()));
        QVERIFY(box->button(QMessageBox::Ok) && box->button(QMessageBox::Cancel));

        test::Heartbeat heartbeat(10);
        heartbeat.start();
        QTest::qWait(500);
        const double gap = heartbeat.stopAndLongestGapMs();
        qInfo("the window's longest gap %.1f ms while asked", gap);
        QVERIFY2(gap < longestGapMs(), qPrintable(QString::number(gap)));
        QVERIFY(v.window->isJobRunning());

        if (end != QLatin1String("ok")) {
            const bool close = end == QLatin1String("close");
            QElapsedTimer closing;
            closing.start();
            if (close)
                v.window->close();
            else
                v.find<QToolButton>("SpeedButton15")->click();
            QVERIFY(test::waitUntil(
                [&] { return (!close || !v.window->isVisible()) && !v.window->isJobRunning(); }, 5000));
            QVERIFY2(closing.elapsed() < 1000, qPrintable(QString::number(closing.elapsed())));
            QTRY_VERIFY(!box);
            if (close) {
                v.window.reset();
                QVERIFY2(closing.elapsed() < 1000, qPrintable(QString::number(closing.elapsed())));
            } else {
                QVERIFY2(v.window->logLines().join(QString()).contains(u16(u"sledeći klik nastavlja odatle")),
                         qPrintable(v.window->logLines().join(QLatin1Char('|'))));
            }
            QCOMPARE(QFileInfo(v.archive + QStringLiteral(".partial")).size(), v.archiveBytes);
            QVERIFY(!QFile::exists(v.c(QStringLiteral("Castell/Castell/castell.exe"))));
            if (close)
                return;
            held.release();
            v.server.clearRequests();
            v.find<QToolButton>("SpeedButton3")->click();
            QVERIFY(test::waitUntil(
                [&] {
                    return !v.window->isJobRunning() &&
                           QFile::exists(v.c(QStringLiteral("Castell/Castell/castell.exe")));
                },
                30000));
            QVERIFY(!QFile::exists(v.archive + QStringLiteral(".partial")));
            QVERIFY2(v.window->logLines().join(QString()).contains(u16(u"je već cela preuzeta")),
                     qPrintable(v.window->logLines().join(QLatin1Char('|'))));
            for (const auto &request : v.server.requests())
                QVERIFY2(!request.path.endsWith(".zip") || request.hasHeader("Range"),
                         request.path.constData());
            // Neither the archive's end nor its body came again.
            const qint64 sent = v.server.bodyBytesSent();
            QVERIFY2(sent < v.archiveBytes, qPrintable(QString::number(sent)));
            return;
        }
        held.release();
        box->button(QMessageBox::Ok)->click();
        QVERIFY(test::waitUntil([&] { return !v.window->isJobRunning(); }, 30000));
        QTRY_VERIFY(!box); // deleted once answered
        QVERIFY(QFile::exists(v.c(QStringLiteral("Castell/Castell/castell.exe"))));
        QVERIFY(!QFile::exists(v.archive + QStringLiteral(".partial")));
        int wholeFetches = 0; // the check of the archive's end asks for a range
        for (const auto &request : v.server.requests())
            wholeFetches += request.path.endsWith(".zip") && !request.hasHeader("Range");
        QCOMPARE(wholeFetches, 1);
    }
};

QTEST_MAIN(TestWindowAnswers)
#include "tst_window_answers.moc"
