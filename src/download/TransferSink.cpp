#include "download/TransferSink.h"

#include "download/ByteSize.h"
#include "download/Downloader.h"
#include "platform/FileHolders.h"
#include "platform/Platform.h"
#include "platform/Sha256.h"

#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace vela {

namespace {

// What the worker may be behind by before the feeder has to wait: enough to ride out a slow write,
// little enough that the memory of a transfer stays flat whatever the file size.
constexpr qint64 kMostQueued = 8 * 1024 * 1024;
// The feeder goes on once the worker is down to this, so that it is not woken for every piece.
constexpr qint64 kRoomAgain = kMostQueued / 2;
// Buffers kept for reuse, at most this much; a buffer is made at least this large, so that one
// kept does for the pieces that follow.
constexpr qint64 kMostSpare = kMostQueued;
constexpr qint64 kLeastBuffer = 256 * 1024;
// The worker takes the pieces in hand up to this much at a time: its hash and its write then go at
// once, on two threads, and the feeder meanwhile fills the rest of the queue.
constexpr qint64 kMostBatch = kMostQueued / 4;

} // namespace

// Hashes batches of pieces on a thread of its own, in the order they came, while the worker writes
// them. SHA-256 is the slowest stage of a checked transfer, so the worker hands over the next batch
// before it waits for the last one: a hash that had to wait for every handoff (two thread wake-ups,
// slow on a virtual machine) lost a twentieth of its time.
class TransferSink::Hasher {
public:
    Hasher() : m_thread([this] { loop(); }) {}
    ~Hasher() {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_work.notify_all();
        m_thread.join();
    }

    // Queues pieces for hashing into hash; they stay untouched until wait() for the ticket returned.
    quint64 add(Sha256 *hash, std::vector<const QByteArray *> pieces) {
        quint64 ticket = 0;
        {
            std::lock_guard lock(m_mutex);
            m_batches.push_back({hash, std::move(pieces)});
            ticket = ++m_added;
        }
        m_work.notify_one();
        return ticket;
    }
    // Returns once the batch of ticket and every one before it are hashed.
    void wait(quint64 ticket) {
        std::unique_lock lock(m_mutex);
        m_hashedOne.wait(lock, [&] { return m_hashed >= ticket; });
    }

private:
    struct Batch {
        Sha256 *hash = nullptr;
        std::vector<const QByteArray *> pieces;
    };

    void loop() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_work.wait(lock, [this] { return !m_batches.empty() || m_quit; });
            if (m_batches.empty())
                return;
            const Batch batch = std::move(m_batches.front());
            m_batches.pop_front();
            lock.unlock();
            for (const QByteArray *piece : batch.pieces)
                batch.hash->addData(piece->constData(), piece->size());
            lock.lock();
            ++m_hashed;
            m_hashedOne.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_hashedOne;
    std::deque<Batch> m_batches;
    quint64 m_added = 0;  // batches queued so far
    quint64 m_hashed = 0; // batches done
    bool m_quit = false;
    std::thread m_thread; // last: it starts once the rest is made
};

struct TransferSink::Worker {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Op> queue;
    qint64 queued = 0;    // bytes in queue
    bool running = false; // a run() is on the pool, or about to be
    bool wantRoom = false;
    bool wantDrained = false;
    std::vector<QByteArray> spare; // buffers the worker is done with
    qint64 spareBytes = 0;
    std::atomic<bool> abandoned{false};

    // The worker's own while it runs; the sink's thread reads them once it is idle.
    Sha256 hash;
    QByteArray body;
    qint64 written = 0;
    std::atomic<bool> failed{false};
    QString writeError;
    bool noRoom = false;  // the write failed for want of room on the disk
    qint64 unwritten = 0; // bytes of the piece the failed write did not store
};

TransferSink::TransferSink(const DownloadRequest &request, std::shared_ptr<const fs::Handle> folder,
                           QByteArray name, std::unique_ptr<QFile> file, qint64 startAt, QObject *parent)
    : QObject(parent), m_localFile(request.localFile), m_folder(std::move(folder)), m_name(std::move(name)),
      m_file(file ? std::make_unique<TDownloadStream>(std::move(file)) : nullptr),
      m_maxBytes(request.maxBytes), m_expectedSha256(request.expectedSha256), m_size(startAt),
      m_worker(std::make_unique<Worker>()) {
    m_worker->written = startAt;
    if (m_file) {
        m_file->open(QIODevice::WriteOnly);
        m_file->seek(startAt);
        connect(m_file.get(), &TDownloadStream::writeStream, this, &TransferSink::wroteUpTo);
    }
    m_pool.setMaxThreadCount(1);
}

TransferSink::~TransferSink() {
    release(false);
}

void TransferSink::release(bool keep) {
    abandon();
    m_pool.waitForDone();
    if (keep && m_file) {
        m_file->inner().close();
        m_file.reset();
        m_name.clear();
    }
    closeAndRemove();
}

qint64 TransferSink::written() const {
    return m_worker->written;
}

bool TransferSink::writeFailed() const {
    return m_worker->failed;
}

QByteArray TransferSink::buffer(qint64 size) {
    QByteArray bytes;
    {
        std::lock_guard lock(m_worker->mutex);
        if (!m_worker->spare.empty()) {
            bytes = std::move(m_worker->spare.back());
            m_worker->spare.pop_back();
            m_worker->spareBytes -= bytes.capacity();
        }
    }
    if (bytes.capacity() < size) {
        bytes = QByteArray();
        bytes.reserve(std::max(size, kLeastBuffer));
    }
    bytes.resize(size);
    return bytes;
}

bool TransferSink::add(QByteArray piece) {
    const qint64 n = piece.size();
    if (exceeds(m_size + n))
        return false;
    m_size += n;
    if (n > 0)
        push({Op::Kind::Piece, std::move(piece), n});
    return true;
}

bool TransferSink::hasRoom() {
    std::lock_guard lock(m_worker->mutex);
    if (m_worker->queued < kMostQueued)
        return true;
    m_worker->wantRoom = true;
    return false;
}

void TransferSink::waitForRoom() {
    std::unique_lock lock(m_worker->mutex);
    m_worker->changed.wait(lock, [this] { return m_worker->queued < kMostQueued || m_worker->abandoned; });
}

void TransferSink::hashExisting(qint64 length) {
    push({Op::Kind::Existing, {}, length});
}

void TransferSink::restart() {
    m_size = 0;
    push({Op::Kind::Restart, {}, 0});
}

void TransferSink::abandon() {
    std::lock_guard lock(m_worker->mutex);
    m_worker->abandoned = true;
    m_worker->queue.clear();
    m_worker->queued = 0;
    m_worker->changed.notify_all();
}

void TransferSink::whenDrained() {
    std::lock_guard lock(m_worker->mutex);
    if (m_worker->running)
        m_worker->wantDrained = true;
    else
        QMetaObject::invokeMethod(
            this, [this] { Q_EMIT drained(); }, Qt::QueuedConnection);
}

void TransferSink::waitUntilDrained() {
    std::unique_lock lock(m_worker->mutex);
    m_worker->changed.wait(lock, [this] { return !m_worker->running; });
}

void TransferSink::push(Op op) {
    std::lock_guard lock(m_worker->mutex);
    if (m_worker->abandoned)
        return;
    m_worker->queued += op.bytes.size();
    m_worker->queue.push_back(std::move(op));
    if (!m_worker->running) {
        m_worker->running = true;
        m_pool.start([this] { run(); });
    }
}

// On the pool's thread, until the queue is empty. The pieces in hand go as one batch, the others one
// at a time, in the order they came. A batch stays in hand, and counted as queued, until its hash is
// done; an operation other than a piece waits for every hash before it.
void TransferSink::run() {
    Worker &w = *m_worker;
    struct Hashing {
        std::vector<Op> batch;
        qint64 bytes = 0;
        quint64 ticket = 0;
    };
    std::deque<Hashing> hashing; // written, oldest first
    const auto release = [&](std::vector<Op> &batch, qint64 bytes) {
        if (!w.abandoned)
            w.queued -= bytes;
        for (Op &op : batch) {
            if (op.bytes.isDetached() && op.bytes.capacity() >= kLeastBuffer &&
                w.spareBytes + op.bytes.capacity() <= kMostSpare) {
                w.spareBytes += op.bytes.capacity();
                w.spare.push_back(std::move(op.bytes));
            }
        }
        w.changed.notify_all();
        if (w.wantRoom && w.queued <= kRoomAgain) {
            w.wantRoom = false;
            QMetaObject::invokeMethod(
                this, [this] { Q_EMIT roomAgain(); }, Qt::QueuedConnection);
        }
    };
    std::unique_lock lock(w.mutex);
    for (;;) {
        // The oldest batch is let go once the one after it is written, so that the hasher has the
        // next one in hand, or once no piece follows.
        while (!hashing.empty() &&
               (hashing.size() > 1 || w.queue.empty() || w.queue.front().kind != Op::Kind::Piece)) {
            lock.unlock();
            m_hasher->wait(hashing.front().ticket);
            lock.lock();
            release(hashing.front().batch, hashing.front().bytes);
            hashing.pop_front();
        }
        if (w.queue.empty())
            break;
        std::vector<Op> batch;
        qint64 batchBytes = 0;
        do {
            batchBytes += w.queue.front().bytes.size();
            batch.push_back(std::move(w.queue.front()));
            w.queue.pop_front();
        } while (batch.back().kind == Op::Kind::Piece && !w.queue.empty() &&
                 w.queue.front().kind == Op::Kind::Piece &&
                 batchBytes + w.queue.front().bytes.size() <= kMostBatch);
        lock.unlock();
        if (batch.front().kind != Op::Kind::Piece) {
            perform(batch.front());
            lock.lock();
            release(batch, batchBytes);
            continue;
        }
        const quint64 ticket = writePieces(batch);
        lock.lock();
        hashing.push_back({std::move(batch), batchBytes, ticket});
    }
    w.running = false;
    w.changed.notify_all();
    if (w.wantDrained) {
        w.wantDrained = false;
        QMetaObject::invokeMethod(
            this, [this] { Q_EMIT drained(); }, Qt::QueuedConnection);
    }
}

// Pieces that follow each other: handed to the hasher, then written here. Returns the hasher's
// ticket; the pieces stay untouched until it is done with it.
quint64 TransferSink::writePieces(const std::vector<Op> &pieces) {
    Worker &w = *m_worker;
    std::vector<const QByteArray *> bytes;
    bytes.reserve(pieces.size());
    for (const Op &op : pieces)
        bytes.push_back(&op.bytes);
    if (!m_hasher)
        m_hasher = std::make_unique<Hasher>();
    const quint64 ticket = m_hasher->add(&w.hash, std::move(bytes));
    for (const Op &op : pieces) {
        if (w.failed)
            break;
        if (!m_file) {
            w.body.append(op.bytes);
        } else if (const qint64 n = m_file->write(op.bytes.constData(), op.bytes.size());
                   n != op.bytes.size()) {
            w.noRoom = fs::lastFailureWasNoRoom();
            w.writeError = m_file->inner().errorString();
            w.unwritten = op.bytes.size() - std::max<qint64>(n, 0);
            w.written += std::max<qint64>(n, 0);
            w.failed = true;
            break;
        }
        w.written += op.bytes.size();
    }
    return ticket;
}

void TransferSink::perform(const Op &op) {
    Worker &w = *m_worker;
    switch (op.kind) {
    case Op::Kind::Piece:
        return; // run() writes the pieces
    case Op::Kind::Restart:
        w.hash.reset();
        w.body.clear();
        w.written = 0;
        if (m_file) {
            m_file->seek(0);
            m_file->inner().resize(0);
        }
        return;
    case Op::Kind::Existing: {
        const bool whole = hashFileStart(op.length);
        if (!w.abandoned)
            QMetaObject::invokeMethod(
                this, [this, whole] { Q_EMIT existingHashed(whole); }, Qt::QueuedConnection);
        return;
    }
    }
}

// A handle of its own, so that the file's position, where the next piece goes, stays where it is.
bool TransferSink::hashFileStart(qint64 length) {
    Worker &w = *m_worker;
    fs::Handle file;
    qint64 size = 0;
    if (!m_folder || !fs::openRegularIn(*m_folder, m_name, QIODevice::ReadOnly, file, &size).ok())
        return false;
    std::vector<char> buffer(1024 * 1024);
    fs::Status status;
    qint64 done = 0;
    while (done < length && !w.abandoned) {
        const qint64 n = fs::readAt(file, buffer.data(),
                                    std::min<qint64>(length - done, qint64(buffer.size())), done, &status);
        if (n <= 0)
            return false;
        w.hash.addData(buffer.data(), n);
        done += n;
    }
    return done == length;
}

void TransferSink::failTooLarge(DownloadResult &result) const {
    result.status = DownloadStatus::TooLarge;
    result.errorText = QStringLiteral("The response is larger than %1 bytes.").arg(m_maxBytes);
}

// Windows words a full disk as "Unknown error" through Qt: the room is asked of the system instead.
void TransferSink::failWrite(DownloadResult &result) const {
    const Worker &w = *m_worker;
    result.status = DownloadStatus::NetworkError;
    const qint64 free = fs::freeSpace(QFileInfo(m_localFile).absolutePath());
    // What the file still needed when the write failed: the rest of its announced length, at least
    // the piece that did not fit.
    const qint64 needed =
        std::max(w.unwritten, result.expectedBytes >= 0 ? result.expectedBytes - w.written : qint64(0));
    if (w.noRoom || (free >= 0 && free < needed)) {
        result.noRoom = true;
        auto size = [](qint64 bytes) {
            const FormatSettings formats;
            return FormatByteSize(bytes, formats.thousandSeparator, formats.decimalSeparator);
        };
        result.errorText = QStringLiteral("Nema mesta na disku za datoteku \"%1\": potrebno je još %2, a "
                                          "slobodno je %3. Oslobodite prostor pa pokušajte ponovo.")
                               .arg(m_localFile, size(needed), size(std::max<qint64>(free, 0)));
        return;
    }
    result.errorText = QStringLiteral("Unable to write file \"%1\": %2").arg(m_localFile, w.writeError);
}

bool TransferSink::complete(DownloadResult &result,
                            const std::function<bool(const DownloadResult &)> &keepFailed) {
    Worker &w = *m_worker;
    if (result.ok() && w.failed) {
        failWrite(result);
    } else if (result.ok()) {
        result.sha256 = w.hash.hexResult();
        if (m_expectedSha256 && *m_expectedSha256 != result.sha256) {
            result.status = DownloadStatus::ChecksumMismatch;
            result.errorText = QStringLiteral("SHA-256 mismatch");
        } else if (!m_file) {
            result.body = std::move(w.body);
        } else {
            m_file->inner().close();
            // No fsync: the rename alone gives all-or-nothing for readers, and forcing a large file out
            // to disk would double the time of a transfer for a guarantee nothing here needs.
            const QByteArray target = QFileInfo(m_localFile).fileName().toUtf8();
            if (const fs::Status moved = fs::replaceIn(*m_folder, m_name, target); moved.ok()) {
                m_name.clear();
                m_file.reset();
            } else {
                result.status = DownloadStatus::NetworkError;
                result.errorText =
                    QStringLiteral("Unable to replace file \"%1\": %2").arg(m_localFile, moved.reason()) +
                    fs::heldBy(m_localFile, moved);
            }
        }
    }
    if (result.ok())
        return false;
    result.sha256.clear();
    result.body.clear();
    if (m_file && keepFailed && keepFailed(result)) {
        m_file->inner().close();
        m_file.reset();
        m_name.clear();
        return true;
    }
    closeAndRemove();
    return false;
}

void TransferSink::closeAndRemove() {
    if (m_file) {
        m_file->inner().close();
        m_file.reset();
    }
    if (!m_name.isEmpty() && m_folder)
        (void)fs::removeIn(*m_folder, m_name);
    m_name.clear();
}

} // namespace vela
