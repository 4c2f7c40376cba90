#include "support/BoxRecorder.h"
#include "support/CompanyWindowFixture.h"
#include "support/FakePlatform.h"
#include "support/Heartbeat.h"
#include "support/TestDatabase.h"
#include "support/TestFiles.h"
#include "support/Wait.h"

#include "company/CompanySteps.h"
#include "company/CompanyStore.h"
#include "platform/Error.h"
#include "platform/FailureText.h"
#include "tools/DatabaseCreator.h"
#include "ui/MessageBoxes.h"
#include "ui/kod_F_Vela_Install.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTableView>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QToolButton>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

using namespace vela;
using vela::test::CompanyWindowFixture;
using vela::test::TestDatabase;

namespace {

// Box -> column, for the boxes of the record.
QString columnOf(const QString &box) {
    static const QHash<QString, QString> columns = {
        {QStringLiteral("Edit2"), QStringLiteral("firma_naziv")},
        {QStringLiteral("Edit3"), QStringLiteral("firma_adresa")},
        {QStringLiteral("Edit4"), QStringLiteral("firma_pbroj")},
        {QStringLiteral("Edit5"), QStringLiteral("firma_grad")},
        {QStringLiteral("Edit6"), QStringLiteral("firma_telefon")},
        {QStringLiteral("Edit7"), QStringLiteral("firma_email")},
        {QStringLiteral("Edit8"), QStringLiteral("firma_pib")},
        {QStringLiteral("Edit9"), QStringLiteral("firma_matbroj")},
        {QStringLiteral("Edit13"), QStringLiteral("firma_JID")},
        {QStringLiteral("Edit10"), QStringLiteral("firma_sifdel")},
        {QStringLiteral("Edit11"), QStringLiteral("firma_vlasnik")},
        {QStringLiteral("Edit23"), QStringLiteral("TEKUCIRACUN")},
        {QStringLiteral("Edit24"), QStringLiteral("Banka")},
    };
    return columns.value(box);
}

QString hexUtf8(const QString &s) {
    return QString::fromLatin1(s.toUtf8().toHex().toUpper());
}

// Asks the fixture's control server (scripts/test-mariadb-control) to stop, start or kill the
// database server; returns "" when done, else the reason. This machine's commands are out of reach of
// a Windows build under Wine, a port on 127.0.0.1 is not.
QString serverControl(const QStringList &command) {
    QFile portFile(TestDatabase::serverDir() + QStringLiteral("/control-port"));
    if (!portFile.open(QIODevice::ReadOnly))
        return QStringLiteral("the control server is not running: %1").arg(portFile.fileName());
    QTcpSocket control;
    control.connectToHost(QHostAddress::LocalHost, portFile.readAll().trimmed().toUShort());
    if (!control.waitForConnected(10000))
        return control.errorString();
    control.write(command.join(QLatin1Char(' ')).toUtf8() + '\n');
    QElapsedTimer clock;
    clock.start();
    while (!control.canReadLine() && clock.elapsed() < 200000 &&
           control.state() == QTcpSocket::ConnectedState)
        control.waitForReadyRead(1000);
    if (!control.canReadLine())
        return QStringLiteral("no answer to \"%1\"").arg(command.join(QLatin1Char(' ')));
    const QString answer = QString::fromUtf8(control.readLine()).trimmed();
    return answer == QLatin1String("ok") ? QString() : answer;
}

// Takes the fixture's server away and brings it back on the same port however the test ends, so
// that the tests after it still have it.
class ServerOutage {
public:
    ServerOutage() : m_port(TestDatabase::settings().port) {}
    ~ServerOutage() {
        const QString error = restart();
        if (!error.isEmpty())
            qWarning("could not restart the server: %s", qPrintable(error));
    }
    ServerOutage(const ServerOutage &) = delete;
    ServerOutage &operator=(const ServerOutage &) = delete;

    static QString pidFile() { return TestDatabase::serverDir() + QStringLiteral("/mysqld.pid"); }
    static qint64 serverPid() {
        QFile f(pidFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
    }

    QString stop() {
        m_down = true;
        return serverControl({QStringLiteral("stop")});
    }

    // Ended at once, as a crash or a power cut would leave it. Safe to call from another thread.
    static bool kill(qint64 pid) {
        return pid > 0 && serverControl({QStringLiteral("kill"), QString::number(pid)}).isEmpty();
    }
    void markDown() { m_down = true; }

    // Stopped as a host that hangs or loses its network would leave it: the connections stay open and
    // nothing answers.
    QString freeze() {
        m_frozen = serverPid();
        return serverControl({QStringLiteral("freeze"), QString::number(m_frozen)});
    }

    QString restart() {
        if (m_frozen > 0) {
            const qint64 pid = std::exchange(m_frozen, 0);
            return serverControl({QStringLiteral("thaw"), QString::number(pid)});
        }
        if (!m_down)
            return {};
        m_down = false;
        return serverControl({QStringLiteral("start"), QString::number(m_port)});
    }

private:
    int m_port;
    bool m_down = false;
    qint64 m_frozen = 0;
};

// Restores a global server variable that a test changed.
class GlobalVariable {
public:
    GlobalVariable(TestDatabase &side, QString name, const QString &value) : m_name(std::move(name)) {
        m_old = side.scalar(QStringLiteral("SELECT @@GLOBAL.%1").arg(m_name)).toString();
        side.exec(QStringLiteral("SET GLOBAL %1 = %2").arg(m_name, value));
    }
    ~GlobalVariable() {
        try {
            TestDatabase side;
            side.exec(QStringLiteral("SET GLOBAL %1 = %2").arg(m_name, m_old));
        } catch (const Error &e) {
            qWarning("could not restore %s: %s", qPrintable(m_name), qPrintable(e.text()));
        }
    }
    GlobalVariable(const GlobalVariable &) = delete;
    GlobalVariable &operator=(const GlobalVariable &) = delete;

private:
    QString m_name;
    QString m_old;
};

} // namespace

class TestDatabaseFaults : public QObject, protected CompanyWindowFixture {
    Q_OBJECT

public:
    TestDatabaseFaults()
        : CompanyWindowFixture(QStringLiteral("Kafana Zlatni lav"), QStringLiteral("lav@primer.rs")) {}

private:
    QString m_password;

    QStringList boxTexts() const {
        QStringList out;
        for (const auto &[name, value] : typical())
            out << edit(QString::fromLatin1(name))->text();
        return out;
    }
    QStringList typedTexts() const {
        QStringList out;
        for (const auto &[name, value] : typical())
            out << value;
        return out;
    }
    QList<QStringList> table(const QString &name) {
        return m_side->rows(QStringLiteral("SELECT * FROM %1").arg(name));
    }
    // Everything the company window can change.
    QList<QList<QStringList>> snapshot() {
        return {table(QStringLiteral("firma")), table(QStringLiteral("cmd")),
                table(QStringLiteral("firmatekrac")), table(QStringLiteral("artikli ORDER BY id"))};
    }
    QStringList tables() {
        QStringList out;
        for (const QStringList &r : m_side->rows(QStringLiteral("SHOW TABLES")))
            out << r.value(0);
        return out;
    }
    // No box may show the password, whatever the client library put into its message.
    void checkNoPassword() const {
        for (const QString &text : m_boxes->texts())
            QVERIFY2(!text.contains(m_password), qPrintable(text));
    }

private Q_SLOTS:
    void init() {
        setUpWindow();
        if (QTest::currentTestFailed())
            return;
        m_password = TestDatabase::settings().password;
        QVERIFY(m_password.size() >= 3);
    }

    void cleanup() { tearDownWindow(); }

    // The technician restarts the database server while the window is open, or its host stops
    // answering: the click ends with the window's message in bounded time, and works again after.
    void serverStoppedBetweenLoadAndChange_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("frozen");
        QTest::addColumn<QStringList>("boxesWhileDown");
        for (const bool frozen : {false, true}) {
            const char *how = frozen ? "frozen" : "stopped";
            QTest::addRow("%s, save", how)
                << QStringLiteral("OPCIJA54") << frozen << QStringList{ui::box::kHandlerError};
            QTest::addRow("%s, load", how)
                << QStringLiteral("OPCIJA52") << frozen << QStringList{ui::box::kHandlerError};
            // The rollback message alone: one box for one failure.
            QTest::addRow("%s, add account", how)
                << QStringLiteral("OPCIJA55") << frozen << QStringList{ui::box::kDatabaseChange};
            QTest::addRow("%s, VAT switch", how)
                << QStringLiteral("SpeedButton1") << frozen
                << QStringList{ui::box::kConfirmVat, ui::box::kDatabaseChange};
        }
    }

    void serverStoppedBetweenLoadAndChange() {
        QFETCH(QString, action);
        QFETCH(bool, frozen);
        QFETCH(QStringList, boxesWhileDown);
        const int waitSeconds = 2;
        if (frozen) {
            tearDownWindow();
            setUpWindow(waitSeconds);
        }
        m_side->exec(QStringLiteral("INSERT INTO firmatekrac (Banka, TEKUCIRACUN) VALUES ('A', '1')"));
        click(QStringLiteral("OPCIJA52"));
        QCOMPARE(edit(QStringLiteral("Edit2"))->text(), QStringLiteral("Novi korisnik"));
        QVERIFY(m_boxes->boxes.isEmpty());
        typeRecord();
        child<QComboBox>(QStringLiteral("ComboBox1"))->setCurrentText(QStringLiteral("5"));
        child<QRadioButton>(QStringLiteral("RadioGroup2Da"))->click();
        const auto typeAccount = [this] {
            edit(QStringLiteral("Edit23"))->setText(QStringLiteral("160-777"));
            edit(QStringLiteral("Edit24"))->setText(QStringLiteral("Nova banka"));
        };
        typeAccount();
        const QList<QList<QStringList>> before = snapshot();

        ServerOutage outage;
        {
            const QString stopped = frozen ? outage.freeze() : outage.stop();
            QVERIFY2(stopped.isEmpty(), qPrintable(stopped));
        }
        QElapsedTimer clock;
        clock.start();
        click(action);
        // One wait for each failed step: the statement, then the new connection of a re-read.
        if (frozen)
            QVERIFY2(clock.elapsed() < boxesWhileDown.size() * waitSeconds * 1000 + 1500,
                     qPrintable(QString::number(clock.elapsed())));

        QCOMPARE(m_boxes->ids(), boxesWhileDown);
        checkNoPassword();
        // Each box says in Serbian that the server is gone, then the server's and the driver's words,
        // each on a line of its own.
        const QStringList gone = {failureSentence({FailureKind::DatabaseUnreachable}),
                                  failureSentence({FailureKind::LostConnection})};
        for (const ui::MessageBox &b : m_boxes->boxes) {
            if (b.id == ui::box::kConfirmVat)
                continue;
            QString text = b.text;
            if (b.id == ui::box::kDatabaseChange) {
                QVERIFY2(text.startsWith(kChangeFailed + QStringLiteral("\n\n")), qPrintable(text));
                text.remove(0, kChangeFailed.size() + 2);
            }
            const QStringList lines = text.split(QLatin1Char('\n'));
            QVERIFY2(gone.contains(lines.first()) && lines.size() >= 2, qPrintable(b.text));
            QVERIFY2(!lines.contains(QString()), qPrintable(b.text));
        }
        QCOMPARE(boxTexts(), typedTexts());
        QCOMPARE(child<QLabel>(QStringLiteral("Label3"))->text(), QStringLiteral("nije"));

        {
            const QString started = outage.restart();
            QVERIFY2(started.isEmpty(), qPrintable(started));
        }
        m_side = std::make_unique<TestDatabase>();
        QCOMPARE(snapshot(), before);

        // The same click works again without restarting the tool.
        m_boxes->clear();
        typeAccount();
        click(action);
        checkNoPassword();
        QCOMPARE(m_boxes->ids(),
                 action == QLatin1String("SpeedButton1") ? QStringList{ui::box::kConfirmVat} : QStringList{});
        if (action == QLatin1String("OPCIJA54")) {
            QCOMPARE(
                m_side->rows(QStringLiteral("SELECT firma_naziv, firma_vlasnik FROM firma")),
                (QList<QStringList>{{QStringLiteral("Kafana Zlatni lav"), QStringLiteral("Mika Mikić")}}));
            QCOMPARE(m_side->rows(QStringLiteral("SELECT Broj_Kase FROM cmd")),
                     QList<QStringList>{{QStringLiteral("5")}});
        } else if (action == QLatin1String("OPCIJA52")) {
            QCOMPARE(edit(QStringLiteral("Edit2"))->text(), QStringLiteral("Novi korisnik"));
            QCOMPARE(gridRows(), QStringList{QStringLiteral("1|A")});
        } else if (action == QLatin1String("OPCIJA55")) {
            QCOMPARE(gridRows(), (QStringList{QStringLiteral("1|A"), QStringLiteral("160-777|Nova banka")}));
        } else {
            QCOMPARE(m_side->scalar(QStringLiteral("SELECT firma_sisPDV FROM firma")).toInt(), 2);
            QCOMPARE(child<QLabel>(QStringLiteral("Label3"))->text(), QStringLiteral("jeste"));
        }
    }

    // The window's buttons that start a step.
    QList<QToolButton *> stepButtons() const {
        QList<QToolButton *> out;
        for (const char *name : {"OPCIJA52", "OPCIJA54", "OPCIJA55", "OPCIJA51", "SpeedButton1"})
            out << button(QString::fromLatin1(name));
        return out;
    }
    bool stepButtonsEnabled(bool enabled) const {
        for (QToolButton *b : stepButtons())
            if (b->isEnabled() != enabled)
                return false;
        return true;
    }

    // A window on a frozen server, its boxes filled and an account listed, for the steps to wait on.
    void freezeUnderFilledWindow(ServerOutage &outage, int waitSeconds) {
        tearDownWindow();
        setUpWindow(waitSeconds);
        if (QTest::currentTestFailed())
            return;
        m_side->exec(QStringLiteral("INSERT INTO firmatekrac (Banka, TEKUCIRACUN) VALUES ('A', '1')"));
        click(QStringLiteral("OPCIJA52"));
        QCOMPARE(gridRows(), QStringList{QStringLiteral("1|A")});
        typeRecord();
        child<QRadioButton>(QStringLiteral("RadioGroup2Da"))->click();
        edit(QStringLiteral("Edit23"))->setText(QStringLiteral("160-777"));
        edit(QStringLiteral("Edit24"))->setText(QStringLiteral("Nova banka"));
        QVERIFY(m_boxes->boxes.isEmpty());
        const QString frozen = outage.freeze();
        QVERIFY2(frozen.isEmpty(), qPrintable(frozen));
    }

    // While a step waits out the connection's wait on a frozen server, the UI thread goes on with its
    // events; a second click starts nothing, and the step's failure boxes follow as before.
    void frozenServerLeavesWindowFree_data() {
        QTest::addColumn<QString>("action"); // a button, or "open": the window shown again
        QTest::addColumn<QStringList>("boxes");
        using namespace ui::box;
        QTest::newRow("load") << QStringLiteral("OPCIJA52") << QStringList{kHandlerError};
        QTest::newRow("save") << QStringLiteral("OPCIJA54") << QStringList{kHandlerError};
        QTest::newRow("VAT switch") << QStringLiteral("SpeedButton1")
                                    << QStringList{kConfirmVat, kDatabaseChange};
        QTest::newRow("add account") << QStringLiteral("OPCIJA55") << QStringList{kDatabaseChange};
        QTest::newRow("delete account")
            << QStringLiteral("OPCIJA51") << QStringList{kConfirmDeleteAccount, kDatabaseChange};
        QTest::newRow("open") << QStringLiteral("open") << QStringList{};
    }

    void frozenServerLeavesWindowFree() {
        QFETCH(QString, action);
        QFETCH(QStringList, boxes);
        const int waitSeconds = 2;
        ServerOutage outage;
        freezeUnderFilledWindow(outage, waitSeconds);
        if (QTest::currentTestFailed())
            return;
        const bool step = action != QLatin1String("open");
        const QHash<QString, void (TFFirma::*)()> handlers = {
            {QStringLiteral("OPCIJA52"), &TFFirma::OPCIJA52Click},
            {QStringLiteral("OPCIJA54"), &TFFirma::OPCIJA54Click},
            {QStringLiteral("OPCIJA55"), &TFFirma::OPCIJA55Click},
            {QStringLiteral("OPCIJA51"), &TFFirma::OPCIJA51Click},
            {QStringLiteral("SpeedButton1"), &TFFirma::SpeedButton1Click},
        };

        test::Heartbeat heartbeat;
        heartbeat.start();
        QElapsedTimer clock;
        clock.start();
        if (step) {
            button(action)->click();
            QVERIFY(m_window->stepRunning());
            QVERIFY(stepButtonsEnabled(false));
            // A second click, by the button or by its handler (Enter in the bank box), starts nothing.
            button(action)->click();
            (m_window.get()->*handlers.value(action))();
            QTest::keyClick(edit(QStringLiteral("Edit24")), Qt::Key_Return);
        } else {
            m_window->hide();
            m_window->show();
        }
        waitForStep();
        // The boxes come at the end of the step, answered at once.
        const double gap = heartbeat.stopAndLongestGapMs();
        const qint64 took = clock.elapsed();
        qInfo("%s: the UI thread's longest gap %.1f ms over %lld ms", qPrintable(action), gap, took);

        if (step)
            QVERIFY2(took >= waitSeconds * 1000 - 100, qPrintable(QString::number(took))); // it did wait
        QVERIFY2(gap < test::kLongestUiGapMs, qPrintable(QString::number(gap)));
        QCOMPARE(m_boxes->ids(), boxes);
        checkNoPassword();
        QVERIFY(stepButtonsEnabled(true));
        QCOMPARE(m_window->cursor().shape(), Qt::ArrowCursor);
        QCOMPARE(boxTexts(), typedTexts());
        QCOMPARE(gridRows(), QStringList{QStringLiteral("1|A")});
    }

    // The window closed or destroyed while its step waits on a frozen server: the step's result is
    // dropped without a box, and the worker stops before its next statement, so the pool (which the
    // application's end waits for) is free again within one wait.
    void closedDuringStep_data() {
        QTest::addColumn<bool>("destroyed"); // else quit by its button
        QTest::newRow("quit button") << false;
        QTest::newRow("window destroyed") << true;
    }

    void closedDuringStep() {
        QFETCH(bool, destroyed);
        const int waitSeconds = 2;
        ServerOutage outage;
        freezeUnderFilledWindow(outage, waitSeconds);
        if (QTest::currentTestFailed())
            return;
        QElapsedTimer clock;
        clock.start();
        // Two reads, each of which waits: the change, then the account list.
        button(QStringLiteral("OPCIJA51"))->click();
        QVERIFY(m_window->stepRunning());
        QTest::qWait(200);
        if (destroyed) {
            m_window.reset();
            m_db.reset();
        } else {
            button(QStringLiteral("OPCIJA21"))->click();
            QVERIFY(!m_window->isVisible());
            QVERIFY(!m_window->stepRunning());
            QVERIFY(stepButtonsEnabled(true));
        }
        QVERIFY(databasePool()->waitForDone((waitSeconds + 10) * 1000));
        const qint64 took = clock.elapsed();
        QVERIFY2(took < waitSeconds * 1000 + 1500, qPrintable(QString::number(took)));
        // Whatever the worker sent back has nobody to go to.
        QTest::qWait(300);
        QCOMPARE(m_boxes->ids(), QStringList{ui::box::kConfirmDeleteAccount});
        if (!destroyed) {
            m_window->show();
            QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
            QCOMPARE(m_boxes->ids(), QStringList{ui::box::kConfirmDeleteAccount});
        }
    }

    // A company step is a job: on a frozen server its cancel ends it at once with a cancelled outcome
    // (never from inside the call), the window's thread does not wait for the worker, and what the
    // worker finds after its wait is dropped: one finished() in all.
    void companyStepCancelledOnFrozenServer() {
        ConnectionSettings settings = TestDatabase::settings();
        settings.waitSeconds = 2;
        const company::CompanySteps steps(settings);
        ServerOutage outage;
        const QString frozen = outage.freeze();
        QVERIFY2(frozen.isEmpty(), qPrintable(frozen));

        QObject owner;
        QPointer<company::CompanyStep> step = steps.load(&owner);
        QList<company::StepOutcome> outcomes;
        int ended = 0;
        connect(step, &company::CompanyStep::finished, this,
                [&](const company::StepOutcome &outcome) { outcomes << outcome; });
        connect(step, &Job::ended, this, [&] { ++ended; });
        step->start();
        QTest::qWait(300); // the worker now waits on the server
        QVERIFY(outcomes.isEmpty());
        QElapsedTimer clock;
        clock.start();
        step->cancel();
        QVERIFY(outcomes.isEmpty());
        QVERIFY(test::waitUntil([&] { return !outcomes.isEmpty(); }, 1000));
        QVERIFY2(clock.elapsed() < 200, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(outcomes.first().cancelled);
        QVERIFY(!outcomes.first().stored);
        QCOMPARE(ended, 1);
        QVERIFY(step->hasEnded());
        step->cancel(); // after the end: nothing
        QVERIFY(QThreadPool::globalInstance()->waitForDone((settings.waitSeconds + 10) * 1000));
        QTest::qWait(200);
        QCOMPARE(outcomes.size(), 1);
        QCOMPARE(ended, 1);
    }

    // The database server stops answering while "Create tavor database" runs: the window keeps its
    // events, the creation ends with its box after the connection's wait, and closing the window
    // meanwhile takes under a second (the creation's result is dropped).
    void createDatabaseOnFrozenServer_data() {
        QTest::addColumn<bool>("quit");
        QTest::newRow("waited out") << false;
        QTest::newRow("quit meanwhile") << true;
    }

    void createDatabaseOnFrozenServer() {
        QFETCH(bool, quit);
        tearDownWindow();
        const int waitSeconds = 2;
        QTemporaryDir driveC;
        QVERIFY(QDir(driveC.path()).mkpath(QStringLiteral("Castell/Velasoftware")));
        const QList<SqlScript> scripts = TestDatabase::depotScripts();
        for (int i = 0; i < 2; ++i)
            QVERIFY(QFile::copy(scripts.at(i).path,
                                driveC.filePath(QStringLiteral("Castell/Velasoftware/") +
                                                (i == 0 ? QStringLiteral("ESIR_database.sql")
                                                        : QStringLiteral("ESIR_tables.sql")))));
        ConnectionSettings db = TestDatabase::settings();
        db.waitSeconds = waitSeconds;
        test::FakePlatform platform(driveC.path());
        test::BoxRecorder boxes;
        auto window = std::make_unique<ui::TF_Vela_Install>(
            platform, test::settingsFor(db, QStringLiteral("http://127.0.0.1:9/")), FormatSettings{});
        window->show();
        auto *link = window->findChild<QLabel *>(QStringLiteral("Label26"));
        ServerOutage outage;
        const QString frozen = outage.freeze();
        QVERIFY2(frozen.isEmpty(), qPrintable(frozen));

        test::Heartbeat heartbeat(10);
        heartbeat.start();
        QElapsedTimer clock;
        clock.start();
        window->Label26Click();
        if (quit) {
            QTest::qWait(500);
            QElapsedTimer closing;
            closing.start();
            window->close();
            QVERIFY(test::waitUntil([&] { return !window->isVisible(); }, 5000));
            window.reset();
            QVERIFY2(closing.elapsed() < 1000, qPrintable(QString::number(closing.elapsed())));
        } else {
            QVERIFY(test::waitUntil([&] { return link->isEnabled(); }, (waitSeconds + 15) * 1000));
            QVERIFY2(clock.elapsed() >= waitSeconds * 1000 - 100,
                     qPrintable(QString::number(clock.elapsed())));
        }
        const double gap = heartbeat.stopAndLongestGapMs();
        qInfo("the window's longest gap %.1f ms over %lld ms", gap, clock.elapsed());
        QVERIFY2(gap < test::kLongestUiGapMs, qPrintable(QString::number(gap)));
        QCOMPARE(boxes.ids(), quit ? QStringList() : QStringList{ui::box::kDatabaseCreation});
        // The pool's worker ends by the connection's wait, before the server comes back.
        QVERIFY(databasePool()->waitForDone((waitSeconds + 15) * 1000));
    }

    // The tool's end on a frozen server, with the connection's wait at its default: a statement that
    // waits is broken, and a step still connecting is left behind, so that neither holds the end (the
    // database steps' pool) beyond a second, nor what the application's end waits for (the global
    // pool). The step's result is dropped without a box.
    void toolEndsOnFrozenServer_data() {
        QTest::addColumn<bool>("creation"); // "Create tavor database" in its first statement, else a
                                            // company step connecting
        QTest::newRow("company step, connecting") << false;
        QTest::newRow("database creation, statement waiting") << true;
    }

    void toolEndsOnFrozenServer() {
        QFETCH(bool, creation);
        const int waitSeconds = ConnectionSettings().waitSeconds;
        QVERIFY(waitSeconds >= 10);
        ServerOutage outage;
        QTemporaryDir driveC;
        std::unique_ptr<test::FakePlatform> platform;
        test::BoxRecorder boxes;
        std::unique_ptr<ui::TF_Vela_Install> main;
        if (creation) {
            tearDownWindow();
            // A first statement that keeps the server busy long enough to freeze it meanwhile.
            const QString scripts = driveC.filePath(QStringLiteral("Castell/Velasoftware/"));
            QVERIFY(QDir().mkpath(scripts));
            QVERIFY(test::writeFile(scripts + QStringLiteral("ESIR_database.sql"), "DO SLEEP(5);\n"));
            QVERIFY(test::writeFile(scripts + QStringLiteral("ESIR_tables.sql"), "DO 1;\n"));
            platform = std::make_unique<test::FakePlatform>(driveC.path());
            main = std::make_unique<ui::TF_Vela_Install>(
                *platform, test::settingsFor(TestDatabase::settings(), QStringLiteral("http://127.0.0.1:9/")),
                FormatSettings{});
            main->show();
            main->Label26Click();
            TestDatabase side;
            QVERIFY(test::waitUntil(
                [&] {
                    return side.scalar(QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                                      "WHERE STATE = 'User sleep'"))
                               .toInt() > 0;
                },
                10000));
            const QString frozen = outage.freeze();
            QVERIFY2(frozen.isEmpty(), qPrintable(frozen));
        } else {
            freezeUnderFilledWindow(outage, waitSeconds);
            if (QTest::currentTestFailed())
                return;
            button(QStringLiteral("OPCIJA51"))->click();
            QVERIFY(m_window->stepRunning());
        }
        QTest::qWait(300);
        QElapsedTimer clock;
        clock.start();
        if (creation) {
            main->close();
            main.reset();
        } else {
            button(QStringLiteral("OPCIJA21"))->click();
        }
        const bool databaseDone = endDatabaseWork(500);
        const bool restDone = QThreadPool::globalInstance()->waitForDone(1000);
        const qint64 took = clock.elapsed();
        // Before any check: a failed one would leave the tests after it refused. What is left behind
        // ends by the connection's own wait.
        const bool leftEnds = databasePool()->waitForDone((std::min(10, waitSeconds) + 10) * 1000);
        allowDatabaseConnections();
        QVERIFY2(took < 1000, qPrintable(QString::number(took)));
        QVERIFY(restDone);
        QVERIFY(leftEnds);
        // The statement broken, the step ended at once.
        if (creation)
            QVERIFY(databaseDone);
        QTest::qWait(300);
        QCOMPARE(creation ? boxes.ids() : m_boxes->ids(),
                 creation ? QStringList() : QStringList{ui::box::kConfirmDeleteAccount});
        // The server answers again, and so does a new connection.
        {
            const QString thawed = outage.restart();
            QVERIFY2(thawed.isEmpty(), qPrintable(thawed));
        }
        QCOMPARE(TestDatabase().scalar(QStringLiteral("SELECT 1")).toInt(), 1);
    }

    // A crash of the server while the save's write block is half done.
    void serverKilledDuringSave() {
        m_side->exec(QStringLiteral("INSERT INTO firmatekrac (Banka, TEKUCIRACUN) VALUES ('A', '1')"));
        m_side->exec(QStringLiteral("INSERT INTO cmd (Broj_Kase, BrojCMD) VALUES (1, 55)"));
        // The station insert comes after the company update: the crash hits with the update done
        // but not committed.
        m_side->exec(
            QStringLiteral("CREATE TRIGGER cmd_slow BEFORE INSERT ON cmd FOR EACH ROW SET @x = SLEEP(5)"));
        click(QStringLiteral("OPCIJA52"));
        typeRecord();
        child<QComboBox>(QStringLiteral("ComboBox1"))->setCurrentText(QStringLiteral("6"));
        const QList<QList<QStringList>> before = snapshot();
        const qint64 pid = ServerOutage::serverPid();
        QVERIFY(pid > 0);

        ServerOutage outage;
        outage.markDown();
        const ConnectionSettings settings = TestDatabase::settings();
        std::atomic<int> killerState{0}; // 1 killed mid-block, 2 block never seen, 3 kill failed
        std::thread killer([&] {
            const QString name = QStringLiteral("vela-test-killer");
            bool seen = false;
            try {
                QSqlDatabase db = openConnection(settings, name);
                QSqlQuery q(db);
                // Only the station insert sleeps, after the company update of the same block.
                for (int i = 0; i < 500 && !seen; ++i) {
                    seen = q.exec(QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                                 "WHERE STATE = 'User sleep'")) &&
                           q.next() && q.value(0).toInt() > 0;
                    if (!seen)
                        QThread::msleep(20);
                }
                q = QSqlQuery();
                db.close();
            } catch (const Error &e) {
                qWarning("killer: %s", qPrintable(e.text()));
            }
            QSqlDatabase::removeDatabase(name);
            QThread::msleep(300);
            const bool killed = ServerOutage::kill(pid);
            killerState = !killed ? 3 : seen ? 1 : 2;
        });

        click(QStringLiteral("OPCIJA54"));
        killer.join();

        QCOMPARE(killerState.load(), 1);
        // The rollback message, with why, and no second box for the same failure.
        QCOMPARE(m_boxes->ids(), QStringList{ui::box::kDatabaseChange});
        QVERIFY(m_boxes->texts().first().startsWith(kChangeFailed));
        checkNoPassword();
        QCOMPARE(boxTexts(), typedTexts());

        {
            const QString started = outage.restart();
            QVERIFY2(started.isEmpty(), qPrintable(started));
        }
        m_side = std::make_unique<TestDatabase>();
        QCOMPARE(snapshot(), before);

        m_side->exec(QStringLiteral("DROP TRIGGER cmd_slow"));
        m_boxes->clear();
        click(QStringLiteral("OPCIJA54"));
        QCOMPARE(m_boxes->ids(), QStringList{});
        QCOMPARE(m_side->scalar(QStringLiteral("SELECT firma_naziv FROM firma")).toString(),
                 QStringLiteral("Kafana Zlatni lav"));
    }

    // The station insert refused after the company record was written in the same block.
    void stationRefusedAfterRecordWritten_data() {
        QTest::addColumn<int>("records");   // 0: the save inserts the record, and that must go again
        QTest::addColumn<bool>("lockWait"); // else a new cmd column without a default
        QTest::newRow("no default, one record") << 1 << false;
        QTest::newRow("no default, no record") << 0 << false;
        QTest::newRow("no default, two records") << 2 << false;
        // The server undoes only the timed-out statement, not the block.
        QTest::newRow("lock wait timeout, one record") << 1 << true;
        QTest::newRow("lock wait timeout, no record") << 0 << true;
    }

    void stationRefusedAfterRecordWritten() {
        QFETCH(int, records);
        QFETCH(bool, lockWait);
        if (records == 0)
            m_side->exec(QStringLiteral("DELETE FROM firma"));
        if (records == 2)
            m_side->exec(QStringLiteral("INSERT INTO firma (firma_naziv, firma_sisPDV) VALUES ('Druga', 2)"));
        std::unique_ptr<GlobalVariable> timeout;
        std::unique_ptr<TestDatabase> holder;
        if (lockWait) {
            // Before the window's connection opens: a new session takes the global value.
            timeout = std::make_unique<GlobalVariable>(*m_side, QStringLiteral("innodb_lock_wait_timeout"),
                                                       QStringLiteral("1"));
            holder = std::make_unique<TestDatabase>();
            holder->exec(QStringLiteral("START TRANSACTION"));
            holder->exec(QStringLiteral("SELECT * FROM cmd WHERE Broj_Kase >= 0 FOR UPDATE"));
        } else {
            m_side->exec(QStringLiteral("ALTER TABLE cmd ADD COLUMN obavezno INT NOT NULL"));
        }
        const QList<QList<QStringList>> before = snapshot();
        typeRecord();
        child<QComboBox>(QStringLiteral("ComboBox1"))->setCurrentText(QStringLiteral("8"));

        click(QStringLiteral("OPCIJA54"));

        QCOMPARE(m_boxes->ids(), QStringList{ui::box::kDatabaseChange});
        QCOMPARE(m_boxes->texts().size(), 1);
        QVERIFY2(m_boxes->texts().first().startsWith(kChangeFailed), qPrintable(m_boxes->texts().first()));
        QCOMPARE(boxTexts(), typedTexts());
        if (holder)
            holder->exec(QStringLiteral("ROLLBACK"));
        holder.reset();
        QCOMPARE(snapshot(), before);

        // A block left open on the connection would be committed by the next one.
        m_boxes->clear();
        edit(QStringLiteral("Edit23"))->setText(QStringLiteral("160-1"));
        click(QStringLiteral("OPCIJA55"));
        QCOMPARE(m_boxes->ids(), QStringList{});
        QCOMPARE(table(QStringLiteral("firma")), before.at(0));
        QCOMPARE(table(QStringLiteral("cmd")), before.at(1));
        QCOMPARE(gridRows(), QStringList{QStringLiteral("160-1|")});
    }

    void textAsTyped_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept"); // what the box holds; stored and read back as such

        const auto same = [](const char *name, const char *box, const QString &text) {
            QTest::newRow(name) << QString::fromLatin1(box) << text << text;
        };
        same("quotes and backslash", "Edit2", QStringLiteral("O'Brien \"Zlatni\" \\ kutak"));
        same("statement end and comment", "Edit2", QStringLiteral("'; DROP TABLE firma; --"));
        same("always true", "Edit3", QStringLiteral("1 OR 1=1"));
        same("escaped quote", "Edit5", QStringLiteral("\\' OR ''='"));
        same("double-quoted end", "Edit6", QStringLiteral("\"); DELETE FROM cmd; --"));
        same("parameter name", "Edit7", QStringLiteral(":firma_pibP"));
        same("question mark placeholder", "Edit10", QStringLiteral("?, ?"));
        same("comment and backtick", "Edit11", QStringLiteral("x`); /* */ DROP TABLE cmd;#"));
        same("NULL as text", "Edit10", QStringLiteral("NULL"));
        same("backslash N", "Edit9", QStringLiteral("\\N"));
        same("percent and underscore", "Edit6", QStringLiteral("100% _x_"));
        same("Cyrillic", "Edit2", QStringLiteral("Ћирилица д.о.о. Ђурђевак"));
        same("Serbian Latin", "Edit5", QStringLiteral("šđčćž ŠĐČĆŽ"));
        same("emoji", "Edit11", QStringLiteral("Mika 😀🍕"));
        same("name at its size, two-byte letters", "Edit2", QString(50, QChar(0x0416)));
        same("owner at its size", "Edit11", QString(30, QChar(0x0161)));
        same("JID at its size, Cyrillic", "Edit13", QStringLiteral("ЈИД1234567"));
        same("postal code at its size", "Edit4", QStringLiteral("21000"));
        // The box counts UTF-16 units, the column characters: 25 emoji fill a box of 50.
        same("name full of emoji", "Edit2", QStringLiteral("😀").repeated(25));
        // The box cuts at 5 UTF-16 units, which would leave half of the emoji.
        QTest::newRow("emoji cut by the postal code box")
            << QStringLiteral("Edit4") << QStringLiteral("1234😀") << QStringLiteral("1234");
        QTest::newRow("emoji cut by the account box")
            << QStringLiteral("Edit23") << QString(29, QLatin1Char('1')) + QStringLiteral("😀")
            << QString(29, QLatin1Char('1'));
        QTest::newRow("name over its size")
            << QStringLiteral("Edit2") << QString(51, QLatin1Char('a')) << QString(50, QLatin1Char('a'));
        QTest::newRow("JID over its size")
            << QStringLiteral("Edit13") << QStringLiteral("12345678901") << QStringLiteral("1234567890");
        QTest::newRow("postal code over its size")
            << QStringLiteral("Edit4") << QStringLiteral("210001") << QStringLiteral("21000");
        // Trimmed at save only; the rest of the text stays as typed.
        same("PIB with quotes and blanks", "Edit8", QStringLiteral(" 1'2\"3\\4 "));

        same("account: quotes and backslash", "Edit23", QStringLiteral("160-'1\"\\2"));
        same("bank: statement end and comment", "Edit24", QStringLiteral("'; DROP TABLE firmatekrac; --"));
        same("bank: always true", "Edit24", QStringLiteral("1 OR 1=1"));
        same("account: escaped quote", "Edit23", QStringLiteral("\\' OR ''='"));
        same("bank: Cyrillic", "Edit24", QStringLiteral("Поштанска штедионица"));
        same("bank: Serbian Latin and emoji", "Edit24", QStringLiteral("Banka šđčćž 💶"));
        same("account at the box's size", "Edit23", QString(30, QChar(0x0107)));
        QTest::newRow("account over the box's size")
            << QStringLiteral("Edit23") << QString(31, QLatin1Char('7')) << QString(30, QLatin1Char('7'));
    }

    void textAsTyped() {
        QFETCH(QString, box);
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        const bool account = box == QLatin1String("Edit23") || box == QLatin1String("Edit24");
        const bool trimmed =
            box == QLatin1String("Edit8") || box == QLatin1String("Edit13") || box == QLatin1String("Edit9");
        const QString stored = trimmed ? company::trimControl(kept) : kept;
        const QString column = columnOf(box);
        m_side->exec(QStringLiteral("INSERT INTO cmd (Broj_Kase) VALUES (1)"));
        const QStringList tablesBefore = tables();
        const QList<QList<QStringList>> before = snapshot();

        if (account) {
            edit(box)->setText(typed);
            QCOMPARE(edit(box)->text(), kept);
            click(QStringLiteral("OPCIJA55"));
        } else {
            typeRecord();
            edit(box)->setText(typed);
            QCOMPARE(edit(box)->text(), kept);
            click(QStringLiteral("OPCIJA54"));
        }

        QCOMPARE(m_boxes->ids(), QStringList{});
        QCOMPARE(tables(), tablesBefore);
        const QString from = account ? QStringLiteral("firmatekrac") : QStringLiteral("firma");
        // Bytes, not only texts: a wrong character set on both connections would still compare equal.
        QCOMPARE(m_side->rows(QStringLiteral("SELECT HEX(%1) FROM %2").arg(column, from)),
                 QList<QStringList>{{hexUtf8(stored)}});
        QCOMPARE(m_side->scalar(QStringLiteral("SELECT COUNT(*) FROM firma")).toInt(), before.at(0).size());
        QCOMPARE(m_side->scalar(QStringLiteral("SELECT COUNT(*) FROM cmd")).toInt(), before.at(1).size());
        QCOMPARE(table(QStringLiteral("artikli ORDER BY id")), before.at(3));

        if (account) {
            const QString row =
                box == QLatin1String("Edit23") ? stored + QLatin1Char('|') : QLatin1Char('|') + stored;
            QCOMPARE(gridRows(), QStringList{row});
            return;
        }
        QCOMPARE(edit(box)->text(), kept);
        for (const auto &[name, value] : typical())
            edit(QString::fromLatin1(name))->clear();
        click(QStringLiteral("OPCIJA52"));
        QCOMPARE(edit(box)->text(), stored);
        QCOMPARE(m_boxes->ids(), QStringList{});
    }
};

// QTEST_MAIN, except that the end does not wait without bound for a database step still busy on a
// server the tests froze (the steps' own waits should have ended them all by now): such a step fails
// the run instead of holding it.
int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setAttribute(Qt::AA_Use96Dpi, true);
    TestDatabaseFaults test;
    QTEST_SET_MAIN_SOURCE_PATH
    const int rc = QTest::qExec(&test, argc, argv);
    if (!databasePool()->waitForDone(20000) || !QThreadPool::globalInstance()->waitForDone(20000)) {
        std::fprintf(stderr, "FAIL!  : tst_db_faults: a database step was still busy 20 s after the tests\n");
        std::fflush(nullptr);
        std::_Exit(rc != 0 ? rc : 1);
    }
    return rc;
}
#include "tst_db_faults.moc"
