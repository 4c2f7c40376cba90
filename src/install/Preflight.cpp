/*
 * Finds out, before a visit, what on this computer could spoil the installations, and puts it into
 * lines for the log. start() sets four inquiries going side by side: system questions on a worker
 * thread, the depot's checksum list, a server's Date header and a connection to the local database
 * port. Their handlers fill m_facts, raise a done flag and call finishWhenDone(); the last of
 * them, or the deadline, reaches finish(), which has preflightFindings() turn the facts into text.
 * m_done is set before anything is stopped, so answers that come later change nothing.
 */
#include "install/Preflight.h"

#include "download/DownloadFailure.h"

#include "download/ByteSize.h"
#include "download/Catalogue.h"
#include "download/Downloader.h"
#include "download/FileSource.h"
#include "install/InstallJob.h"
#include "platform/Error.h"
#include "platform/PlainText.h"
#include "tools/Checksums.h"
#include "tools/ToolCatalogue.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#if QT_CONFIG(ssl)
#include <QSslError>
#endif

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace vela {

namespace {

using Check = PreflightFinding::Check;

// What each check says when it finds something, and what it is called when it cannot run.
struct CheckText {
    Check check;
    const char16_t *subject; // "- Provera <subject> nije urađena: <why>"
    const char16_t *warning;
};

// The order here is the order of the findings. The markers %1 and %2 are filled from
// Verdict::arguments in turn, so a text and the arguments verdictOf() gives for its check have to
// change together.
constexpr CheckText kTexts[] = {
    {Check::Administrator, u"administratorskih prava",
     u"- Program nije pokrenut kao administrator, a regionalna podešavanja, folder instalacije i "
     u"instalacije alata to traže. Zatvorite program i pokrenite ga ponovo desnim klikom, \"Run as "
     u"administrator\"."},
    {Check::PendingRestart, u"da li Windows čeka ponovno pokretanje",
     u"- Windows čeka ponovno pokretanje računara da bi završio instalaciju ili ažuriranje. Restartujte "
     u"računar pre instalacija, inače mogu da ne uspeju."},
    {Check::InstallerBusy, u"zauzetosti Windows Installer-a",
     u"- Windows Installer je zauzet drugom instalacijom. Sačekajte da se ona završi pre instalacije "
     u"MariaDB i ostalih alata."},
    {Check::FreeSpace, u"slobodnog prostora",
     u"- Na disku C: je slobodno %1, a paketima sa servera treba najmanje %2. Oslobodite prostor pre "
     u"preuzimanja."},
    {Check::DatabasePort, u"porta baze podataka",
     u"- Na portu %1 ovog računara već radi server baze podataka (MariaDB ili MySQL). Ne instalirajte "
     u"MariaDB ponovo: bazu napravite na postojećem serveru ili ga prvo uklonite."},
    {Check::Clock, u"sata računara",
     u"- Sat računara (%1) se od sata servera (%2) razlikuje za više od jednog dana. Podesite datum i "
     u"vreme pa pokrenite program ponovo: sa pogrešnim datumom ne rade HTTPS veze ni šifra dana."},
};

// A check's verdict: a problem (with the warning's arguments), none, or unknown and why.
struct Verdict {
    // Empty: the check could not run and gives a "nije urađena" line; true: the warning is shown;
    // false: no line at all.
    std::optional<bool> problem;
    QString why;
    QStringList arguments = {};
    QString detail = {}; // the system's words below ours
};

// problemWhen is the answer that deserves a warning: false for administrator rights, true for a
// pending restart, a busy installer or a taken port. An answer without a value hands on its reason
// instead.
Verdict fromAnswer(const SystemAnswer &answer, bool problemWhen) {
    if (!answer.value)
        return {std::nullopt, answer.unknownBecause};
    return {*answer.value == problemWhen, QString()};
}

// The suffix is fixed text and nothing is converted, so the time passed in has to be UTC already.
QString shownTime(const QDateTime &utc) {
    return utc.toString(QStringLiteral("dd.MM.yyyy HH:mm")) + QStringLiteral(" UTC");
}

Verdict verdictOf(Check check, const PreflightFacts &facts, const FormatSettings &formats) {
    switch (check) {
    case Check::Administrator:
        return fromAnswer(facts.administrator, false);
    case Check::PendingRestart:
        return fromAnswer(facts.restartPending, true);
    case Check::InstallerBusy:
        return fromAnswer(facts.installerBusy, true);
    case Check::FreeSpace: {
        // One unknown side is enough to make the comparison meaningless, so the check then counts
        // as not run.
        if (facts.freeBytes < 0 || facts.neededBytes < 0)
            return {std::nullopt, facts.spaceUnknownBecause, {}, facts.spaceDetail};
        auto size = [&formats](qint64 bytes) {
            return FormatByteSize(bytes, formats.thousandSeparator, formats.decimalSeparator);
        };
        // Exactly enough space is no problem: the warning needs free to be strictly below needed.
        // The arguments go free first, needed second, as the text has them.
        return {
            facts.freeBytes < facts.neededBytes, QString(), {size(facts.freeBytes), size(facts.neededBytes)}};
    }
    case Check::DatabasePort: {
        Verdict verdict = fromAnswer(facts.databasePortTaken, true);
        // Set whatever the answer was; preflightFindings() reads the arguments only when it shows
        // the warning.
        verdict.arguments = QStringList{QString::number(facts.databasePort)};
        return verdict;
    }
    case Check::Clock:
        if (!facts.serverTime.isValid() || !facts.localTime.isValid())
            return {std::nullopt, facts.clockUnknownBecause, {}, facts.clockDetail};
        // secsTo() is signed, so abs() catches a clock that is behind as well as one ahead. A
        // difference of 86400 seconds still passes, 86401 does not.
        return {std::abs(facts.serverTime.secsTo(facts.localTime)) > Preflight::kClockToleranceSeconds,
                QString(),
                {shownTime(facts.localTime), shownTime(facts.serverTime)}};
    }
    return {std::nullopt, QString()};
}

// Deleting a reply ends its transfer; abort() or close() would have Qt report an error already on its
// way (a 4xx, a cut connection) a second time.
void letGo(QNetworkReply *reply, QObject *receiver) {
    // Disconnected first, because the reply lives on until the event loop deletes it and could
    // still signal in between.
    reply->disconnect(receiver);
    reply->deleteLater();
}

} // namespace

// Goes through kTexts once, so a check gives one line at most; a check that ran and found nothing
// gives none.
QList<PreflightFinding> preflightFindings(const PreflightFacts &facts, const FormatSettings &formats) {
    QList<PreflightFinding> findings;
    for (const CheckText &text : kTexts) {
        const Verdict verdict = verdictOf(text.check, facts, formats);
        if (!verdict.problem) {
            const QString why = verdict.why.isEmpty() ? QStringLiteral("razlog nije poznat") : verdict.why;
            // Our words on the line, the system's on a line of their own below it.
            QString line = QStringLiteral("\r\n- Provera %1 nije urađena: %2")
                               .arg(QString::fromUtf16(text.subject), escapeControls(why));
            if (!verdict.detail.isEmpty())
                line += QStringLiteral("\r\n") + escapeControls(verdict.detail);
            findings.append({text.check, true, line});
        } else if (*verdict.problem) {
            // arg() replaces the lowest marker still in the text, so the first argument lands in
            // %1 and the next in %2. A text without markers comes with an empty list and stays as
            // it is.
            QString line = QString::fromUtf16(text.warning);
            for (const QString &argument : verdict.arguments)
                line = line.arg(argument);
            findings.append({text.check, false, QStringLiteral("\r\n") + line});
        }
    }
    return findings;
}

// Adds up the catalogue's files by looking up their sizes in the list. With an archive of 100
// bytes and a plain file of 30, the total is 100 + 100 + 30 = 230, and the largest archive once
// more makes 330.
qint64 neededForPackages(const QByteArray &checksumList) {
    const ChecksumList list = ChecksumList::parse(checksumList);
    QList<QPair<const char16_t *, bool>> files; // depot path, unpacked after the download
    for (const Package &package : packages())
        files.append({package.urlPath, package.extraction != nullptr});
    for (const ToolEntry &entry : toolEntries())
        files.append({entry.urlPath, entry.extraction != nullptr});
    const FoldersAndImages &images = foldersAndImages();
    files.append({images.imagesUrlPath, images.extraction != nullptr});
    files.append({images.anyDeskUrlPath, false});
    QSet<QString> counted;
    qint64 total = 0;
    qint64 largestArchive = 0;
    for (const auto &[urlPath, archive] : files) {
        // The depot path is both the key into the list and the mark of what has been counted, so
        // two entries that share a file take its space once. A file the list does not know is left
        // out, which is why the result is a lower bound.
        const QString path = QString::fromUtf16(urlPath);
        const std::optional<qint64> size = list.sizeFor(path);
        if (!size || counted.contains(path))
            continue;
        counted.insert(path);
        // An archive unpacks to at least what it holds packed.
        total = saturatingAdd(total, archive ? saturatingAdd(*size, *size) : *size);
        if (archive)
            largestArchive = std::max(largestArchive, *size);
    }
    // No match at all is "not known", which must not pass for a need of 0 bytes: that would make
    // any free space look sufficient.
    return counted.isEmpty() ? -1 : saturatingAdd(total, largestArchive);
}

Preflight::Preflight(PreflightSetup setup, QObject *parent) : Job(parent), m_setup(std::move(setup)) {
    qRegisterMetaType<PreflightResult>();
    m_facts.databasePort = m_setup.databasePort;
    // The depot's clock is asked the way the downloads go (useProxyChoice).
    m_network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // The port asked about is this computer's own; through a proxy the connection would be the
    // proxy's to make, and its answer would say nothing about this machine.
    m_port.setProxy(QNetworkProxy::NoProxy);
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &Preflight::finish);
    // The watcher signals on this object's thread, so the worker's answers enter m_facts without a
    // lock.
    connect(&m_system, &QFutureWatcher<SystemFacts>::finished, this, [this] {
        if (m_done)
            return;
        const SystemFacts facts = m_system.result();
        m_facts.administrator = facts.administrator;
        m_facts.restartPending = facts.restartPending;
        m_facts.installerBusy = facts.installerBusy;
        m_facts.freeBytes = facts.freeBytes;
        if (facts.freeBytes < 0)
            m_facts.spaceUnknownBecause = QStringLiteral("sistem ne kaže koliko je slobodno na disku C:");
        m_systemDone = true;
        finishWhenDone();
    });
}

// Setting m_done first makes the handlers return at once should cancelling the list call them. The
// wait is needed because the worker uses the platform by reference and must not outlast this
// object.
Preflight::~Preflight() {
    m_done = true;
    if (m_list)
        m_list->cancel();
    m_system.waitForFinished();
}

void Preflight::start() {
    // A second start() does nothing, nor does one that follows cancel().
    if (m_started || m_done)
        return;
    m_started = true;
    // One timer for all the checks, started before the first of them so that it covers the whole
    // run.
    m_deadline.start(m_setup.timeoutMs);

    Platform &platform = m_setup.platform;
    const QString driveC = platform.nativePath(QStringLiteral("C:\\"));
    // Captures the platform and the finished path, not this, so the worker touches no member. Its
    // result arrives through the event loop, so m_systemDone stays false while start() runs and
    // finish() cannot be reached from in here.
    m_system.setFuture(QtConcurrent::run([&platform, driveC] {
        SystemFacts facts;
        facts.administrator = platform.runsAsAdministrator();
        facts.restartPending = platform.restartPending();
        facts.installerBusy = platform.installerBusy();
        // Without a native path for the drive there is nothing to ask about, and -1 marks the
        // space as unknown.
        facts.freeBytes = driveC.isEmpty() ? -1 : platform.freeSpace(driveC);
        return facts;
    }));

    DownloadRequest request;
    request.maxBytes = InstallJob::kChecksumListLimit;
    // A single attempt, allowed to stall as long as the whole run may last: the deadline covers
    // all checks together and leaves no time for another.
    request.policy.attempts = 1;
    request.policy.stallMs = m_setup.timeoutMs;
    try {
        m_list = m_setup.depot.fetch(InstallJob::kChecksumListPath, request);
        connect(m_list, &DownloadHandler::finished, this, &Preflight::listArrived);
    } catch (const Error &error) {
        // A fetch that throws costs only the free space check. neededBytes is still -1, so the
        // reason given here is what the log shows, and the other checks go on.
        m_facts.spaceUnknownBecause = error.text();
        m_listDone = true;
    }

    for (const QUrl &url : m_setup.serverUrls)
        if (!url.isEmpty())
            m_servers << url;
    // Without a server the clock check is settled at once, and the log says why it was not done.
    if (m_servers.isEmpty()) {
        m_facts.clockUnknownBecause =
            QStringLiteral("depo je u folderu, pa nema servera sa čijim satom bi se "
                           "uporedio");
        m_dateDone = true;
    } else {
        askDate();
    }

    // An accepted connection counts as a taken port and a refused one as a free port. Other errors
    // say neither, so the answer stays unknown, with the socket's words as the reason.
    connect(&m_port, &QTcpSocket::connected, this, [this] { portAnswered({true, QString()}); });
    connect(&m_port, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::ConnectionRefusedError)
            portAnswered({false, QString()});
        else
            portAnswered({std::nullopt, m_port.errorString()});
    });
    // Connected after both signals are, so neither can be missed. The address is given as such and
    // needs no name lookup.
    m_port.connectToHost(QHostAddress(QHostAddress::LocalHost), m_setup.databasePort);
}

void Preflight::listArrived(const DownloadResult &result) {
    // The transfer is over, so stopChecks() must find nothing left to cancel.
    m_list = nullptr;
    if (m_done)
        return;
    if (result.ok()) {
        m_facts.neededBytes = neededForPackages(result.body);
        if (m_facts.neededBytes < 0)
            m_facts.spaceUnknownBecause =
                QStringLiteral("spisak datoteka na serveru (%1) ne navodi veličine paketa")
                    .arg(InstallJob::kChecksumListPath);
    } else if (result.status == DownloadStatus::HttpError && result.httpStatus == 404) {
        // A depot that has no list gets a plain sentence of its own instead of the general wording
        // for failed downloads.
        m_facts.spaceUnknownBecause =
            QStringLiteral("na serveru nema spiska datoteka (%1)").arg(InstallJob::kChecksumListPath);
    } else {
        // With a sentence of ours, the download's own error text goes below it as the detail.
        // Without one, the error text takes the sentence's place and the detail stays empty, so it
        // is not shown twice.
        const QString sentence = failureSentence(failureOf(result));
        m_facts.spaceUnknownBecause =
            QStringLiteral("spisak datoteka %1 nije stigao: %2")
                .arg(InstallJob::kChecksumListPath, sentence.isEmpty() ? result.errorText : sentence);
        if (!sentence.isEmpty())
            m_facts.spaceDetail = result.errorText;
    }
    m_listDone = true;
    finishWhenDone();
}

// The first server that answers at all tells the time.
void Preflight::askDate() {
    // HEAD is enough, as the answer sought is in the headers.
    m_date = m_network.head(plainRequest(m_servers.at(m_server)));
    // Both signals lead to dateArrived(): the first settles the check as soon as the headers are
    // in, the second is for requests that end without any.
    connect(m_date, &QNetworkReply::metaDataChanged, this, &Preflight::dateArrived);
    connect(m_date, &QNetworkReply::finished, this, &Preflight::dateArrived);
#if QT_CONFIG(ssl)
    // A clock far off shows as a certificate out of its time. Nothing is sent and only the Date is
    // read, so such a certificate may still tell the time; any other fault ends the check.
    connect(m_date, &QNetworkReply::sslErrors, this, [this](const QList<QSslError> &errors) {
        // Returning leaves the fault to Qt, which fails the request; dateArrived() then hears of
        // it through finished and turns to the next server, if there is one.
        for (const QSslError &error : errors)
            if (error.error() != QSslError::CertificateExpired &&
                error.error() != QSslError::CertificateNotYetValid)
                return;
        if (m_date)
            m_date->ignoreSslErrors();
    });
#endif
}

void Preflight::dateArrived() {
    if (m_done || m_dateDone || !m_date)
        return;
    const QVariant status = m_date->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No HTTP status means no server has answered yet. While the request still runs there is more
    // to come; once it is finished, it has failed.
    if (!status.isValid()) {
        if (!m_date->isFinished())
            return;
        // With two servers, a failure at index 0 goes on to index 1, and a failure there records
        // the reason. The old reply is let go before askDate() overwrites m_date, and the deadline
        // is not extended.
        if (m_server + 1 < m_servers.size()) {
            letGo(m_date, this);
            ++m_server;
            return askDate();
        }
        const QString sentence = failureSentence(Failure{networkFailureKind(int(m_date->error()))});
        m_facts.clockUnknownBecause = sentence.isEmpty() ? m_date->errorString() : sentence;
        if (!sentence.isEmpty())
            m_facts.clockDetail = m_date->errorString();
    } else {
        // Whatever the status, a 404 or a redirect too, the answer is used for its Date header.
        const QByteArray date = m_date->rawHeader("Date");
        // Read as the answer comes in, so that the two times compared belong to the same moment.
        m_facts.localTime = m_setup.clock();
        m_facts.serverTime = parseHttpDate(date);
        // serverTime is invalid in both cases below, which makes verdictOf() skip the check. The
        // second quotes what the server sent, cut to 64 bytes to keep the log line short.
        if (date.isEmpty())
            m_facts.clockUnknownBecause = QStringLiteral("server nije poslao svoje vreme (zaglavlje Date)");
        else if (!m_facts.serverTime.isValid())
            m_facts.clockUnknownBecause =
                QStringLiteral("vreme servera \"%1\" nije u obliku koji HTTP propisuje")
                    .arg(QString::fromLatin1(date.left(64)));
    }
    m_dateDone = true;
    letGo(m_date, this);
    // Cleared before finishWhenDone(), whose stopChecks() would otherwise let go of the same reply
    // again.
    m_date = nullptr;
    finishWhenDone();
}

void Preflight::portAnswered(const SystemAnswer &taken) {
    if (m_done || m_portDone)
        return;
    m_facts.databasePortTaken = taken;
    m_portDone = true;
    // Disconnected first, so that nothing abort() sets off comes back here. The connection has
    // served its purpose once it is made or refused.
    m_port.disconnect(this);
    m_port.abort();
    finishWhenDone();
}

void Preflight::finishWhenDone() {
    if (m_systemDone && m_listDone && m_dateDone && m_portDone)
        finish();
}

// Whatever has not answered by now is skipped, and what still runs is stopped.
void Preflight::finish() {
    if (m_done)
        return;
    // Set before stopChecks(), since cancelling the list may call listArrived(), which must not
    // change the facts any more.
    m_done = true;
    m_deadline.stop();
    // Divided by 1000.0 to keep fractions: 4000 ms reads "4 s", 2500 ms reads "2.5 s".
    const QString late = QStringLiteral("nema odgovora posle %1 s").arg(m_setup.timeoutMs / 1000.0);
    // Each check still open is set back to "not known" with the same reason, while checks that did
    // answer keep their findings.
    if (!m_systemDone) {
        m_facts.administrator = m_facts.restartPending = m_facts.installerBusy = {std::nullopt, late};
        m_facts.freeBytes = -1;
        m_facts.spaceUnknownBecause = late;
    }
    if (!m_listDone) {
        m_facts.neededBytes = -1;
        m_facts.spaceUnknownBecause = late;
    }
    if (!m_dateDone) {
        m_facts.serverTime = QDateTime();
        m_facts.clockUnknownBecause = late;
    }
    if (!m_portDone)
        m_facts.databasePortTaken = {std::nullopt, late};
    stopChecks();
    end({preflightFindings(m_facts, m_setup.formats)});
}

// Ends the run without findings. m_done is set here, so neither the deadline nor a late answer can
// also reach end().
void Preflight::cancel() {
    if (m_done)
        return;
    m_done = true;
    m_deadline.stop();
    stopChecks();
    PreflightResult cancelled;
    cancelled.cancelled = true;
    // Never from inside the call.
    QMetaObject::invokeMethod(
        this, [this, cancelled] { end(cancelled); }, Qt::QueuedConnection);
}

// The system's answers cannot be stopped; they are dropped when they come.
void Preflight::stopChecks() {
    if (m_list)
        m_list->cancel();
    // m_date may already be null: dateArrived() clears it once the clock check is settled.
    if (m_date)
        letGo(m_date, this);
    m_port.disconnect(this);
    m_port.abort();
}

void Preflight::end(const PreflightResult &result) {
    // When beginEnd() says no, neither signal goes out. Otherwise the result goes first and the
    // plain ended() after it.
    if (!beginEnd())
        return;
    Q_EMIT finished(result);
    Q_EMIT ended();
}

} // namespace vela
