#pragma once

#include "depot/Minisign.h"
#include "download/Downloader.h"
#include "platform/DepotLists.h"
#include "tools/Checksums.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

namespace vela {

class FileSource;

// What fetching a depot's list came to. The callers word the failures themselves.
struct SignedListOutcome {
    enum class Status {
        Checked,         // the key signed it, it is well formed and no older than the record allows
        Plain,           // no key: the list as published, every line in form
        Missing,         // no key and no list (404): files go unchecked
        ListFailed,      // the list did not come; listFetch says why (a 404 too when a key is set)
        SignatureFailed, // the signature did not come, for a reason other than a 404; signatureFetch says why
        Refused,         // the signature, the list's lines or its date do not hold; problem says why
        Malformed,       // no key and a line out of form (list.malformedLines())
        Cancelled,
    };
    Status status = Status::ListFailed;
    ChecksumList list;
    QByteArray listText;
    QByteArray signature; // as served, for a copy of the depot
    QString trustedComment;
    std::optional<qint64> signedAt;
    QString problem;
    DownloadResult listFetch;
    DownloadResult signatureFetch;
    QString depot; // the location of the depot the list came from
    bool usable() const { return status == Status::Checked || status == Status::Plain; }
};

// Fetches install/SHA256SUMS and, with a key, its signature from the same depot, and checks them:
// the signature, every line, and with lists the date against the newest accepted (only checked
// there, the caller keeps it). With several depots each is asked in turn for the pair until one
// gives a list that holds; when none does, the first depot's outcome is reported. finished() comes
// once, never from inside start().
class SignedListFetch : public QObject {
    Q_OBJECT
public:
    SignedListFetch(FileSource &source, std::optional<minisign::PublicKey> key, DepotListRecord *lists,
                    TransferPolicy policy, QObject *parent = nullptr);
    ~SignedListFetch() override;

    void start();
    // finished() follows with Cancelled.
    void cancel();

Q_SIGNALS:
    // The list's or the signature's request tries again.
    void retrying(const QString &depotPath, int attempt, int attempts, const QString &reason);
    void finished(const vela::SignedListOutcome &outcome);

private:
    void fetch(const QString &depotPath);
    void listArrived(const DownloadResult &result);
    void signatureArrived(const DownloadResult &result);
    void depotDone();
    void report(const SignedListOutcome &outcome);

    QList<FileSource *> m_depots;
    std::optional<minisign::PublicKey> m_key;
    DepotListRecord *m_lists;
    TransferPolicy m_policy;
    QPointer<DownloadHandler> m_handler;
    int m_at = 0;
    SignedListOutcome m_current;
    std::optional<SignedListOutcome> m_first;
    bool m_cancel = false;
    bool m_done = false;
};

} // namespace vela

Q_DECLARE_METATYPE(vela::SignedListOutcome)
