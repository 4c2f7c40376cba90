/*
 * Opens the company window on a rebuilt database and works it through its widgets, found by object
 * name. setUpWindow() builds each part before the one that is given it, and tearDownWindow() drops
 * recorder, window and connections in reverse. In between, click() returns only once the step it
 * started has ended, so a test can read the grid or the side connection right away.
 */
#include "support/CompanyWindowFixture.h"

#include <QAbstractItemModel>
#include <QTableView>
#include <QtTest>

#include "support/Wait.h"

namespace vela::test {

CompanyWindowFixture::Record CompanyWindowFixture::typicalRecord(const QString &name, const QString &email) {
    return {
        {"Edit2", name},
        {"Edit3", QStringLiteral("Njegoševa 12")},
        {"Edit4", QStringLiteral("11000")},
        {"Edit5", QStringLiteral("Beograd")},
        {"Edit6", QStringLiteral("011/123-456")},
        {"Edit7", email},
        {"Edit8", QStringLiteral("101234567")},
        {"Edit9", QStringLiteral("07654321")},
        {"Edit13", QStringLiteral("JID0000001")},
        {"Edit10", QStringLiteral("5610")},
        {"Edit11", QStringLiteral("Mika Mikić")},
    };
}

CompanyWindowFixture::CompanyWindowFixture(const QString &name, const QString &email)
    : m_typical(typicalRecord(name, email)) {}

CompanyWindowFixture::~CompanyWindowFixture() = default;

void CompanyWindowFixture::setUpWindow(int waitSeconds) {
    const QString error = TestDatabase::rebuild();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(m_driveC.isValid());
    m_side = std::make_unique<TestDatabase>();
    ConnectionSettings settings = TestDatabase::settings();
    settings.waitSeconds = waitSeconds;
    m_db = std::make_unique<Database>(settings);
    m_platform = std::make_unique<FakePlatform>(m_driveC.path());
    m_window = std::make_unique<TFFirma>(*m_db, *m_platform);
    // Installed before show(), so that a box raised while the window opens is answered instead of
    // waiting for a user.
    m_boxes = std::make_unique<BoxRecorder>();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
}

// Resetting an empty pointer does nothing, so this also works after a setUpWindow() that failed
// halfway. The platform stays until the next setUpWindow() replaces it.
void CompanyWindowFixture::tearDownWindow() {
    m_boxes.reset();
    m_window.reset();
    m_db.reset();
    m_side.reset();
}

bool CompanyWindowFixture::stepEnded(TFFirma &window, int timeoutMs) {
    return waitUntil([&window] { return !window.stepRunning(); }, timeoutMs);
}

void CompanyWindowFixture::waitForStep() {
    QVERIFY2(stepEnded(*m_window), "the step did not end");
}

// A click that starts no step passes the wait at once, because stepRunning() is already false.
void CompanyWindowFixture::click(const QString &name) {
    button(name)->click();
    waitForStep();
}

void CompanyWindowFixture::typeRecord() {
    for (const auto &[name, value] : m_typical)
        edit(QString::fromLatin1(name))->setText(value);
}

// Reads columns 0 and 1 from the grid's model, so it tells what the window shows, not what the
// database holds.
QStringList CompanyWindowFixture::gridRows() const {
    const auto *model = child<QTableView>(QStringLiteral("DBGrid4"))->model();
    QStringList out;
    for (int r = 0; r < model->rowCount(); ++r)
        out << model->index(r, 0).data().toString() + QLatin1Char('|') + model->index(r, 1).data().toString();
    return out;
}

} // namespace vela::test
