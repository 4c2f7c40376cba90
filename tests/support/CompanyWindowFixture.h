#pragma once

#include "support/BoxRecorder.h"
#include "support/FakePlatform.h"
#include "support/TestDatabase.h"

#include "database/Database.h"
#include "ui/kod_FFirma.h"

#include <QLineEdit>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QToolButton>

#include <memory>
#include <utility>

namespace vela::test {

// The company window on a freshly rebuilt "tavor", shown and active, with a side connection for
// checks and a recorder that answers its message boxes. A test class inherits it, calls
// setUpWindow() from init() and tearDownWindow() from cleanup().
class CompanyWindowFixture {
public:
    // The boxes of the record in the window's order, with what a complete entry puts in them.
    using Record = QList<std::pair<const char *, QString>>;

    // What the window says when a change was rolled back; spelled out here so that the tests do
    // not merely compare the window with itself.
    static inline const QString kChangeFailed =
        QStringLiteral("Promena u bazi nije izvršena. Pozovite tehničku podršku");

    // A complete record with the given company name and e-mail address; the other boxes are the
    // same for every test.
    static Record typicalRecord(const QString &name, const QString &email);

protected:
    CompanyWindowFixture(const QString &name, const QString &email);
    ~CompanyWindowFixture();
    CompanyWindowFixture(const CompanyWindowFixture &) = delete;
    CompanyWindowFixture &operator=(const CompanyWindowFixture &) = delete;

    // Fails the current test through QVERIFY when something cannot be set up; the caller checks
    // QTest::currentTestFailed() before doing more.
    // waitSeconds: how long the window's connection waits for a silent server.
    void setUpWindow(int waitSeconds = ConnectionSettings().waitSeconds);
    void tearDownWindow();

    const Record &typical() const { return m_typical; }

    template <typename T> T *child(const QString &name) const {
        T *w = m_window->findChild<T *>(name);
        if (!w)
            qFatal("no widget %s", qPrintable(name));
        return w;
    }
    QLineEdit *edit(const QString &name) const { return child<QLineEdit>(name); }
    QToolButton *button(const QString &name) const { return child<QToolButton>(name); }

    // The window's steps run off the UI thread: runs the event loop until the step a click started
    // has ended and shown its result (at most timeoutMs); false when it has not.
    static bool stepEnded(TFFirma &window, int timeoutMs = 60000);
    // Clicks a button of the window and waits for the step it started, if any, to end.
    void click(const QString &name);
    void waitForStep();

    // Fills every box of the record with the typical values.
    void typeRecord();
    // The account list as "number|bank", one entry a row.
    QStringList gridRows() const;

    QTemporaryDir m_driveC;
    std::unique_ptr<TestDatabase> m_side;
    std::unique_ptr<Database> m_db;
    std::unique_ptr<FakePlatform> m_platform;
    std::unique_ptr<TFFirma> m_window;
    std::unique_ptr<BoxRecorder> m_boxes;

private:
    Record m_typical;
};

} // namespace vela::test
