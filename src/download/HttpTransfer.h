#pragma once

#include "download/Downloader.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

namespace vela {

class TransferSink;

// The note beside a partial file: enough to ask the server for the rest, and to know the rest
// belongs to the same file.
struct PartialNote {
    QString url;
    qint64 length = -1;
    QByteArray etag; // as the server sent them, quotes included
    QByteArray lastModified;
    QByteArray validator() const { return etag.isEmpty() ? lastModified : etag; }
    bool usable() const { return length > 0 && !validator().isEmpty(); }
};

std::optional<PartialNote> readPartialNote(const fs::Handle &folder, const QByteArray &name);
// All or nothing, and never through a link planted at its name.
bool writePartialNote(const fs::Handle &folder, const QByteArray &name, const PartialNote &note);

// The names, in the target's folder, of the target, of its partial file and of the partial's note.
QByteArray targetNameOf(const QString &localFile);
QByteArray partialNameOf(const QString &localFile);
QByteArray noteNameOf(const QString &localFile);

// Where the body goes at the start: a partial file to continue (resumeFrom bytes in it), a new file,
// or nothing (the body is kept in memory).
struct TransferTarget {
    std::shared_ptr<const fs::Handle> folder;
    std::unique_ptr<QFile> file;
    QByteArray name; // of file, in folder
    PartialNote note;
    qint64 resumeFrom = 0;
};

// One GET, tried again on a bad line as its request's policy allows. Each attempt after the first asks
// only for what is missing when the server can say that the file is still the same one (Range with
// If-Range); otherwise it starts from nothing.
//
// A job like the tool's others (DownloadHandler). Everything happens on the thread that made it,
// through its event loop, with no assumption about which thread that is.
class HttpTransfer final : public DownloadHandler {
public:
    using Result = DownloadResult;

    HttpTransfer(QNetworkAccessManager &manager, DownloadRequest request, TransferTarget target,
                 QObject *parent = nullptr);
    ~HttpTransfer() override;

    void start() override;
    void cancel() override;

private:
    // Where the transfer is; each phase owns what the timer means in it.
    enum class Phase {
        Preparing,  // before the first request: the bytes a kept partial file holds are hashed
        Connecting, // the request is out; until it has been sent, the connect time-out runs
        Headers,    // sent; waiting for the status and headers, within the stall limit
        Body,       // the headers are in: the body is read (or, after a refused status, dropped)
        Ending,     // the attempt is over; what follows is decided on the event loop's next turn
        Settling,   // waiting for the sink to have all the attempt brought
        Pausing,    // before the next attempt
        Done,       // finished() has come
    };
    // Why an attempt was cut short, one reason at a time: a later one replaces an earlier one only when
    // it ranks higher (a cancel over everything, a time-out over what it cut short).
    enum class Cut {
        None,
        ForeignRange, // a 206 or 416 that does not fit our file: the same attempt again, whole
        TooLarge,
        Refused,  // admit()'s answer, in m_refusal
        Rejected, // a status other than 200 or the 206 asked for
        WriteFailed,
        Stalled,
        TooSlow, // stalled by the speed window
        TimedOut,
        InvalidUrl,
        Aborted,
    };

    void enter(Phase phase);
    bool attemptRunning() const;
    void cutFor(Cut reason) { m_cut = std::max(m_cut, reason); }
    bool cut() const { return m_cut != Cut::None; }
    void cutReply(Cut reason);

    void beginAttempt();
    void phaseTimeUp();
    void armSpeedWindow();
    void speedWindowEnded();
    void armStall();
    void restartFromZero();
    bool acceptStatus();
    bool statusAccepted() const;
    void noteValidators();
    void discardBody();
    qint64 received() const;
    bool keep(QByteArray piece);
    void readAvailable(bool all = false);
    void endAttemptLater();
    void dropReply();
    bool retryable(const DownloadResult &result) const;
    bool keepsPartial() const;
    void attemptEnded();
    void attemptSettled();
    DownloadResult attemptResult() const;
    void conclude(DownloadResult result);
    void removeNote();

    QNetworkAccessManager &m_manager;
    DownloadRequest m_request;
    QPointer<QNetworkReply> m_reply;
    std::shared_ptr<const fs::Handle> m_folder; // the target's, when there is a target
    PartialNote m_note;
    std::unique_ptr<TransferSink> m_sink; // with no folder, it keeps the body in memory
    bool m_toFile = false;                // the body goes to a file, whose writes tell the progress
    bool m_started = false;

    Phase m_phase = Phase::Preparing;
    Cut m_cut = Cut::None;
    QTimer m_phaseTimer;       // the connect time-out, the stall limit or the pause, after the phase
    QTimer m_speedWindow;      // the lowest speed, over a window that starts with each request
    bool m_reading = false;    // readAvailable() is on the stack: a handler it calls may bring Qt back
    bool m_wholeOnly = false;  // after a foreign 206 or 416, the whole file only
    bool m_wholeKept = false;  // this attempt's 416 says the kept file is all of it
    bool m_discardAll = false; // this attempt's body is the server's page on a 416

    std::vector<char> m_discardBuffer;
    int m_attempt = 0;
    int m_streak = 0;      // attempts in a row that got the file no further
    qint64 m_furthest = 0; // the most of the file any attempt has had
    int m_generation = 0;  // of the attempt, so that a queued end reaches its own attempt only
    int m_httpStatus = 0;
    QByteArray m_serverDate; // of the last answer
    qint64 m_expected = -1;
    qint64 m_discarded = 0;
    qint64 m_resumeFrom = 0;  // what the partial file held when the transfer began
    qint64 m_rangeFrom = 0;   // where this attempt's body starts
    qint64 m_resumedFrom = 0; // the same, for the last attempt, in the result
    qint64 m_transferred = 0;
    qint64 m_windowStartBytes = 0; // m_transferred when the speed window began
    QString m_refusal;             // admit()'s answer
};

} // namespace vela
