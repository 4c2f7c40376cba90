#pragma once

#include "download/HttpDate.h"
#include "platform/Job.h"
#include "platform/Platform.h"

#include <QDateTime>
#include <QFutureWatcher>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <optional>

class QNetworkReply;

namespace vela {

class DownloadHandler;
class FileSource;
struct DownloadResult;

// One thing the checks before a visit found: a warning, or a check that could not run. None stops
// the visit.
struct PreflightFinding {
    enum class Check { Administrator, PendingRestart, InstallerBusy, FreeSpace, DatabasePort, Clock };
    Check check = Check::Administrator;
    bool skipped = false; // the check could not run; the line says why
    QString line;         // for the log pane, "\r\n" first
};

struct PreflightResult {
    QList<PreflightFinding> findings; // in the order of the checks
    bool cancelled = false;           // cancel() ended the checks; findings is empty
};

// What the checks start from. An unknown value comes with the reason it is unknown.
struct PreflightFacts {
    SystemAnswer administrator;
    SystemAnswer restartPending;
    SystemAnswer installerBusy;
    qint64 freeBytes = -1;   // on drive C; -1: not known
    qint64 neededBytes = -1; // what the depot's packages take at least; -1: not known
    QString spaceUnknownBecause;
    QString spaceDetail; // the system's own words on it, for a line of their own
    quint16 databasePort = 3306;
    SystemAnswer databasePortTaken;
    QDateTime localTime;  // UTC, when the server's answer came
    QDateTime serverTime; // the server's Date; invalid: not known
    QString clockUnknownBecause;
    QString clockDetail;
};

// The findings the facts give, one at most per check, in the order of the checks.
QList<PreflightFinding> preflightFindings(const PreflightFacts &facts, const FormatSettings &formats);

// At least what the packages of the catalogue take on the drive, from the sizes the depot's list
// gives: each file, each archive once more for what it unpacks to, and the largest archive a third
// time, as it stays until its unpacking is done. -1 when the list gives none of them.
qint64 neededForPackages(const QByteArray &checksumList);

struct PreflightSetup {
    Platform &platform;
    FileSource &depot; // its list gives the packages' sizes
    // Whose Date header the clock is compared with, the first that answers; none for depots in folders.
    QList<QUrl> serverUrls = {};
    quint16 databasePort = 3306;
    FormatSettings formats = {};
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };
    int timeoutMs = 4000; // for every check together
};

// The checks before a visit. The system's own answers come from a worker thread, the list, the
// server's clock and the database port over the network without blocking; whatever has not answered
// when the time is up is skipped. A job: finished() comes once, never from inside start().
class Preflight : public Job {
    Q_OBJECT
public:
    using Result = PreflightResult;
    static constexpr qint64 kClockToleranceSeconds = 24 * 3600;

    explicit Preflight(PreflightSetup setup, QObject *parent = nullptr);
    // Waits for the system's answers, each a single call that returns at once.
    ~Preflight() override;

    void start() override;
    // Stops every check; finished() follows with a cancelled result and no findings.
    void cancel() override;

Q_SIGNALS:
    void finished(const vela::PreflightResult &result);

private:
    struct SystemFacts {
        SystemAnswer administrator;
        SystemAnswer restartPending;
        SystemAnswer installerBusy;
        qint64 freeBytes = -1;
    };

    void listArrived(const DownloadResult &result);
    void askDate();
    void dateArrived();
    void portAnswered(const SystemAnswer &taken);
    void finishWhenDone();
    void finish();
    void stopChecks();
    void end(const PreflightResult &result);

    PreflightSetup m_setup;
    PreflightFacts m_facts;
    QFutureWatcher<SystemFacts> m_system;
    QPointer<DownloadHandler> m_list;
    QNetworkAccessManager m_network;
    QPointer<QNetworkReply> m_date;
    QList<QUrl> m_servers;
    qsizetype m_server = 0;
    QTcpSocket m_port;
    QTimer m_deadline;
    bool m_systemDone = false;
    bool m_listDone = false;
    bool m_dateDone = false;
    bool m_portDone = false;
    bool m_started = false;
    bool m_done = false;
};

static_assert(JobKind<Preflight>);

} // namespace vela

Q_DECLARE_METATYPE(vela::PreflightResult)
