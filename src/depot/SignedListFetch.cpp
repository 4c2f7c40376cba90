/*
 * Asks the depots in turn for a checksum list, with a key also for its signature, and ends with
 * one signal. start() clears m_current and requests the list; listArrived() settles the depot or
 * requests the signature, and signatureArrived() settles it after the checks. Both settle through
 * depotDone(), which reports or advances m_at and calls start() again. m_at and m_done are never
 * set back, so one object serves one run.
 */
#include "depot/SignedListFetch.h"

#include "depot/SignedList.h"
#include "download/FileSource.h"
#include "download/HttpDate.h"
#include "platform/Error.h"

namespace vela {

SignedListFetch::SignedListFetch(FileSource &source, std::optional<minisign::PublicKey> key,
                                 DepotListRecord *lists, TransferPolicy policy, QObject *parent)
    : QObject(parent), m_depots(source.depots()), m_key(std::move(key)), m_lists(lists), m_policy(policy) {
    qRegisterMetaType<SignedListOutcome>();
}

SignedListFetch::~SignedListFetch() {
    // Set before the cancel, so that an end signalled from inside it returns early and nothing is
    // emitted from an object being destroyed.
    m_done = true;
    if (m_handler)
        m_handler->cancel();
}

void SignedListFetch::start() {
    m_current = SignedListOutcome();
    // Read without a check of the size, so source.depots() has to give at least one depot.
    m_current.depot = m_depots.at(m_at)->location();
    fetch(kListPath);
}

void SignedListFetch::cancel() {
    if (m_done || m_cancel)
        return;
    m_cancel = true;
    if (m_handler)
        m_handler->cancel(); // its end reports the cancellation
}

void SignedListFetch::fetch(const QString &depotPath) {
    const bool list = depotPath == kListPath;
    auto arrived = list ? &SignedListFetch::listArrived : &SignedListFetch::signatureArrived;
    DownloadRequest request;
    request.maxBytes = list ? kMaxListSize : kMaxSignatureSize;
    request.policy = m_policy;
    try {
        m_handler = m_depots.at(m_at)->fetch(depotPath, request);
    } catch (const Error &error) {
        // A request that could not even begin becomes an ordinary failed result. Queuing it keeps
        // finished() out of start(), and a cancel() in between is still seen through m_cancel.
        DownloadResult failed;
        failed.errorText = error.text();
        QMetaObject::invokeMethod(
            this, [this, arrived, failed] { (this->*arrived)(failed); }, Qt::QueuedConnection);
        return;
    }
    connect(m_handler, &DownloadHandler::retrying, this,
            [this, depotPath](int attempt, int attempts, const QString &reason) {
                Q_EMIT retrying(depotPath, attempt, attempts, reason);
            });
    connect(m_handler, &DownloadHandler::finished, this, arrived);
}

void SignedListFetch::listArrived(const DownloadResult &result) {
    m_handler = nullptr;
    if (m_done)
        return;
    m_current.listFetch = result;
    m_current.listFetch.body.clear();
    using Status = SignedListOutcome::Status;
    if (m_cancel || result.status == DownloadStatus::Aborted) {
        m_current.status = Status::Cancelled;
    } else if (!m_key && result.status == DownloadStatus::HttpError && result.httpStatus == 404) {
        m_current.status = Status::Missing;
    } else if (!result.ok()) {
        m_current.status = Status::ListFailed;
    } else if (m_key) {
        m_current.listText = result.body;
        // m_at stays put, so the signature is asked of the depot that served these bytes.
        return fetch(kSignaturePath);
    } else {
        m_current.listText = result.body;
        m_current.list = ChecksumList::parse(result.body);
        // One malformed line makes the whole list unusable.
        m_current.status = m_current.list.malformedLines().isEmpty() ? Status::Plain : Status::Malformed;
    }
    depotDone();
}

void SignedListFetch::signatureArrived(const DownloadResult &result) {
    m_handler = nullptr;
    if (m_done)
        return;
    m_current.signatureFetch = result;
    m_current.signatureFetch.body.clear();
    using Status = SignedListOutcome::Status;
    // Stays empty on a 404, which does not count as a failed transfer: checkSignedList() is handed
    // the absence and decides.
    std::optional<QByteArray> signature;
    if (m_cancel || result.status == DownloadStatus::Aborted) {
        m_current.status = Status::Cancelled;
        return depotDone();
    }
    if (result.ok()) {
        signature = result.body;
    } else if (result.status != DownloadStatus::HttpError || result.httpStatus != 404) {
        m_current.status = Status::SignatureFailed;
        return depotDone();
    }
    const ListCheck check = checkSignedList(*m_key, m_current.listText, signature);
    if (!check.list) {
        m_current.status = Status::Refused;
        m_current.problem = check.problem;
        return depotDone();
    }
    // A date far ahead is refused before anything is kept of it; another depot may have a sound list.
    QDateTime server = parseHttpDate(m_current.listFetch.serverDate);
    // The later date counts: a list served at 10:00 and a signature at 10:05 give 10:05. One valid
    // date is enough; with neither, server is passed on invalid.
    if (const QDateTime later = parseHttpDate(result.serverDate);
        later.isValid() && (!server.isValid() || later > server))
        server = later;
    if (QString ahead = futureListProblem(check.signedAt, QDateTime::currentDateTimeUtc(), server);
        !ahead.isEmpty()) {
        m_current.status = Status::Refused;
        m_current.problem = std::move(ahead);
        return depotDone();
    }
    // An authentic list may still be an old one played back; another depot may have a newer one.
    if (m_lists) {
        if (QString older = olderListProblem(*m_lists, *m_key, check.signedAt); !older.isEmpty()) {
            m_current.status = Status::Refused;
            m_current.problem = std::move(older);
            return depotDone();
        }
    }
    // Reached only after the checks above, so a refused outcome carries no list or signature.
    // Dereferencing signature relies on checkSignedList() giving a list only when it was handed
    // one.
    m_current.status = Status::Checked;
    m_current.list = *check.list;
    m_current.signature = *signature;
    m_current.trustedComment = check.trustedComment;
    m_current.signedAt = check.signedAt;
    depotDone();
}

void SignedListFetch::depotDone() {
    if (m_current.usable() || m_current.status == SignedListOutcome::Status::Cancelled)
        return report(m_current);
    // Later failures are dropped. With two failing depots m_at goes from 0 to 2, and the outcome
    // saved at 0 is reported.
    if (!m_first)
        m_first = m_current;
    if (++m_at == m_depots.size())
        return report(*m_first);
    start();
}

void SignedListFetch::report(const SignedListOutcome &outcome) {
    // Set first, so that a cancel() from a slot of finished() does nothing.
    m_done = true;
    Q_EMIT finished(outcome);
}

} // namespace vela
