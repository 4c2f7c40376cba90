#pragma once

#include "download/TDownloadStream.h"
#include "platform/Digest.h"
#include "platform/FileSystem.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vela {

struct DownloadRequest;
struct DownloadResult;

// Where the body of one transfer goes, whichever way it comes (HTTP, a depot folder). It keeps the
// size limit at once; one thread writes while another hashes, each in the order the pieces came and
// neither waiting for the other, so that the thread that reads is held up by neither. At the end it
// checks the digest and puts the file in the target's place, or removes it. It is made, asked and
// ended on one thread (its own); add() and the blocking waits may also come from one other thread at
// a time.
class TransferSink : public QObject {
    Q_OBJECT
public:
    // file: open for writing, at name beside the request's localFile in folder, positioned at startAt
    // (what a resumed file holds already); null: the body is kept in memory.
    TransferSink(const DownloadRequest &request, std::shared_ptr<const fs::Handle> folder, QByteArray name,
                 std::unique_ptr<QFile> file, qint64 startAt = 0, QObject *parent = nullptr);
    // Waits for the piece in hand and removes the file, unless complete() kept or placed it.
    ~TransferSink() override;

    // Bytes taken so far, a resumed file's included; the limit counts them.
    qint64 size() const { return m_size; }
    // Bytes in the file (or the body) once the worker is idle.
    qint64 written() const;
    // Whether a body of total bytes passes the request's limit.
    bool exceeds(qint64 total) const { return m_maxBytes >= 0 && total > m_maxBytes; }
    // A buffer of size bytes for the next piece, one the worker is done with when there is one: a
    // fresh allocation per piece costs, past malloc's threshold, a fresh mapping and its page faults.
    QByteArray buffer(qint64 size);
    // Takes the next piece; false, with nothing taken, when it would pass the limit.
    bool add(QByteArray piece);
    // False while the worker is behind by more than it may hold; roomAgain() follows once it caught up.
    bool hasRoom();
    // For a feeder on a worker thread: returns once there is room, or the sink was abandoned.
    void waitForRoom();
    // Hashes the first length bytes the file already holds (a resumed transfer) before the pieces
    // that follow; existingHashed() says whether all of them could be read.
    void hashExisting(qint64 length);
    // Drops what was taken: the next piece is the body's first.
    void restart();
    // Drops what is still queued and stops hashing the file's bytes: the transfer ends unfinished.
    void abandon();
    // Abandons the transfer and waits for the piece in hand; with keep the file stays, closed, else it
    // goes. For an end that cannot wait for drained(): a destructor's.
    void release(bool keep);
    // A write failed; the transfer is lost (see failWrite()).
    bool writeFailed() const;

    // drained() follows, asynchronously, once every piece taken so far is hashed and written.
    void whenDrained();
    // For a feeder on a worker thread: returns once the worker is idle.
    void waitUntilDrained();

    // The texts of the sink's own ends, set into result.
    void failTooLarge(DownloadResult &result) const;
    void failWrite(DownloadResult &result) const;
    // Once drained, on the sink's thread. A result that is Ok on entry has the whole body: its digest
    // is checked, and the file takes the target's place or the body goes into the result. A result
    // that is not Ok (on entry or now) loses its digest and body, and the file goes, unless keepFailed
    // says to keep it for a later try: then it stays, closed, and complete() returns true.
    bool complete(DownloadResult &result, const std::function<bool(const DownloadResult &)> &keepFailed = {});

Q_SIGNALS:
    // The file's position after a write, once that write reached it.
    void wroteUpTo(qint64 position);
    void roomAgain();
    void drained();
    void existingHashed(bool whole);

private:
    struct Op {
        enum class Kind { Piece, Restart, Existing } kind = Kind::Piece;
        QByteArray bytes;
        qint64 length = 0;
    };
    struct Worker;

    void push(Op op);
    void passed();
    void writeLoop();
    void write(const Op &op);
    void hashLoop();
    void hash(const Op &op);
    bool hashFileStart(qint64 length);
    void closeAndRemove();

    QString m_localFile;
    std::shared_ptr<const fs::Handle> m_folder;
    QByteArray m_name;                       // in m_folder; empty once placed or removed
    std::unique_ptr<TDownloadStream> m_file; // the file, through the stream that tells its position
    qint64 m_maxBytes = -1;
    std::optional<Digest> m_expectedDigest;
    qint64 m_size = 0;
    std::unique_ptr<Worker> m_worker;
    std::thread m_hasher; // made with the first op; it waits for the next one meanwhile
    QThreadPool m_pool;   // one thread, the writer's, while it has ops to do
};

// The sink's last step once more, for a transfer whose place was held (DownloadResult::placeHeld) and
// whose whole body of bytes stayed in localFile's partial file: the file is read again and checked
// (against expected when given, else by its size), then put in localFile's place and its note
// removed. The calling thread's stop (fs::stopWaitsWhen) ends the read (Aborted) and the wait early.
// Ok with the digest; a changed file goes (ChecksumMismatch); a place still held keeps it (placeHeld,
// partialKept).
DownloadResult placeKeptBody(const QString &localFile, qint64 bytes, const std::optional<Digest> &expected);

} // namespace vela
