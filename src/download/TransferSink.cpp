#include "download/TransferSink.h"

#include "download/ByteSize.h"
#include "download/Downloader.h"
#include "download/HttpTransfer.h"
#include "platform/FileHolders.h"
#include "platform/Platform.h"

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

} // namespace

// Two consumers take the same queue, each at its own pace: the writer (writeLoop() on the pool) and the
// hasher (a thread of its own). A piece goes once both are done with it. The hash (SHA-256 above all)
// can be the slowest stage on a processor without SHA instructions, so neither may wait for the other: a
// batch handed from one to the other and waited for cost two thread wake-ups per batch, which on busy
// processors set the speed.
struct TransferSink::Worker {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Op> queue; // what the writer or the hasher has still to do; front() is number first
    qint64 first = 0;
    qint64 writeNext = 0; // the number of the op the writer does next
    qint64 hashNext = 0;  // the same for the hasher
    qint64 queued = 0;    // bytes in queue
    bool writing = false; // a writeLoop() is on the pool, or about to be
    bool wantRoom = false;
    bool wantDrained = false;
    bool quit = false;             // the hasher's thread ends
    std::vector<QByteArray> spare; // buffers both are done with
    qint64 spareBytes = 0;
    std::atomic<bool> abandoned{false};

    qint64 end() const { return first + qint64(queue.size()); }
    Op &at(qint64 number) { return queue[size_t(number - first)]; }
    bool isDrained() const { return writeNext == end() && hashNext == end(); }

    explicit Worker(DigestAlgorithm algorithm) : hash(algorithm) {}

    // The hasher's while it runs; the sink's thread reads it once the sink is drained.
    Hasher hash;
    // The writer's, the same way.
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
      m_maxBytes(request.maxBytes), m_expectedDigest(request.expectedDigest), m_size(startAt),
      m_worker(std::make_unique<Worker>(m_expectedDigest ? m_expectedDigest->algorithm
                                                         : DigestAlgorithm::Sha256)) {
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
    if (m_hasher.joinable()) {
        {
            std::lock_guard lock(m_worker->mutex);
            m_worker->quit = true;
        }
        m_worker->changed.notify_all();
        m_hasher.join();
    }
}

void TransferSink::release(bool keep) {
    abandon();
    waitUntilDrained();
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

// What is queued goes as the writer and the hasher pass it, at once: both skip it.
void TransferSink::abandon() {
    std::lock_guard lock(m_worker->mutex);
    m_worker->abandoned = true;
    m_worker->changed.notify_all();
}

void TransferSink::whenDrained() {
    std::lock_guard lock(m_worker->mutex);
    if (!m_worker->isDrained())
        m_worker->wantDrained = true;
    else
        QMetaObject::invokeMethod(
            this, [this] { Q_EMIT drained(); }, Qt::QueuedConnection);
}

void TransferSink::waitUntilDrained() {
    std::unique_lock lock(m_worker->mutex);
    m_worker->changed.wait(lock, [this] { return m_worker->isDrained(); });
}

void TransferSink::push(Op op) {
    Worker &w = *m_worker;
    std::lock_guard lock(w.mutex);
    if (w.abandoned)
        return;
    w.queued += op.bytes.size();
    w.queue.push_back(std::move(op));
    if (!m_hasher.joinable())
        m_hasher = std::thread([this] { hashLoop(); });
    if (!w.writing) {
        w.writing = true;
        m_pool.start([this] { writeLoop(); });
    }
    w.changed.notify_all();
}

// With the lock held, after the writer or the hasher finished an op: what both are done with goes,
// its buffer kept for reuse while there is room for it.
void TransferSink::passed() {
    Worker &w = *m_worker;
    const qint64 done = std::min(w.writeNext, w.hashNext);
    while (w.first < done) {
        Op &op = w.queue.front();
        w.queued -= op.bytes.size();
        if (op.bytes.isDetached() && op.bytes.capacity() >= kLeastBuffer &&
            w.spareBytes + op.bytes.capacity() <= kMostSpare) {
            w.spareBytes += op.bytes.capacity();
            w.spare.push_back(std::move(op.bytes));
        }
        w.queue.pop_front();
        ++w.first;
    }
    w.changed.notify_all();
    if (w.wantRoom && w.queued <= kRoomAgain) {
        w.wantRoom = false;
        QMetaObject::invokeMethod(
            this, [this] { Q_EMIT roomAgain(); }, Qt::QueuedConnection);
    }
    if (w.wantDrained && w.isDrained()) {
        w.wantDrained = false;
        QMetaObject::invokeMethod(
            this, [this] { Q_EMIT drained(); }, Qt::QueuedConnection);
    }
}

// On the pool's thread, until the writer has done every op queued.
void TransferSink::writeLoop() {
    Worker &w = *m_worker;
    std::unique_lock lock(w.mutex);
    while (w.writeNext < w.end()) {
        const qint64 number = w.writeNext;
        const Op &op = w.at(number); // stays: nothing goes before both passed it
        // The file's first bytes are read for the hash: nothing may change them meanwhile.
        if (op.kind == Op::Kind::Existing)
            w.changed.wait(lock, [&] { return w.hashNext > number; });
        const bool skip = w.abandoned;
        lock.unlock();
        if (!skip)
            write(op);
        lock.lock();
        w.writeNext = number + 1;
        passed();
    }
    w.writing = false;
}

void TransferSink::write(const Op &op) {
    Worker &w = *m_worker;
    switch (op.kind) {
    case Op::Kind::Piece:
        if (w.failed)
            return;
        if (!m_file) {
            w.body.append(op.bytes);
        } else if (const qint64 n = m_file->write(op.bytes.constData(), op.bytes.size());
                   n != op.bytes.size()) {
            w.noRoom = fs::lastFailureWasNoRoom();
            w.writeError = m_file->inner().errorString();
            w.unwritten = op.bytes.size() - std::max<qint64>(n, 0);
            w.written += std::max<qint64>(n, 0);
            w.failed = true;
            return;
        }
        w.written += op.bytes.size();
        return;
    case Op::Kind::Restart:
        w.body.clear();
        w.written = 0;
        if (m_file) {
            m_file->seek(0);
            m_file->inner().resize(0);
        }
        return;
    case Op::Kind::Existing:
        return;
    }
}

// On the hasher's thread, for the sink's whole life.
void TransferSink::hashLoop() {
    Worker &w = *m_worker;
    std::unique_lock lock(w.mutex);
    for (;;) {
        w.changed.wait(lock, [&] { return w.hashNext < w.end() || w.quit; });
        if (w.hashNext >= w.end())
            return;
        const qint64 number = w.hashNext;
        const Op &op = w.at(number);
        const bool skip = w.abandoned;
        lock.unlock();
        if (!skip)
            hash(op);
        lock.lock();
        w.hashNext = number + 1;
        passed();
    }
}

void TransferSink::hash(const Op &op) {
    Worker &w = *m_worker;
    switch (op.kind) {
    case Op::Kind::Piece:
        w.hash.addData(op.bytes.constData(), op.bytes.size());
        return;
    case Op::Kind::Restart:
        w.hash.reset();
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
        result.digest = w.hash.result();
        if (m_expectedDigest && *m_expectedDigest != result.digest) {
            result.status = DownloadStatus::ChecksumMismatch;
            result.errorText = result.digest.name() + QStringLiteral(" mismatch");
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
                result.placeHeld = fs::isHeld(m_localFile, moved);
            }
        }
    }
    if (result.ok())
        return false;
    result.digest = {};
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

DownloadResult placeKeptBody(const QString &localFile, qint64 bytes, const std::optional<Digest> &expected) {
    DownloadResult result;
    result.status = DownloadStatus::NetworkError;
    const QByteArray partial = partialNameOf(localFile);
    fs::Handle folder;
    fs::Handle file;
    qint64 size = 0;
    fs::Status opened = fs::openFolder(QFileInfo(localFile).absolutePath(), folder);
    if (opened.ok())
        opened = fs::openRegularIn(folder, partial, QIODevice::ReadOnly, file, &size);
    if (!opened.ok()) {
        result.errorText =
            QStringLiteral("Unable to open file \"%1\": %2").arg(partialFileFor(localFile), opened.reason());
        return result;
    }
    // It lay unheld while the question was open: what gets placed is what is read now.
    Hasher hash(expected ? expected->algorithm : DigestAlgorithm::Sha256);
    std::vector<char> buffer(1024 * 1024);
    qint64 offset = 0;
    while (offset < size) {
        if (fs::waitsStopped()) {
            result.status = DownloadStatus::Aborted;
            result.errorText = QStringLiteral("Operation canceled");
            return result;
        }
        fs::Status status;
        const qint64 n = fs::readAt(file, buffer.data(), qint64(buffer.size()), offset, &status);
        if (n <= 0) {
            result.errorText = QStringLiteral("Unable to read file \"%1\": %2")
                                   .arg(partialFileFor(localFile), status.reason());
            return result;
        }
        hash.addData(buffer.data(), n);
        offset += n;
    }
    file.reset();
    const Digest digest = hash.result();
    if (size != bytes || (expected && *expected != digest)) {
        // Not the body that passed its check: it goes, as any body that fails it.
        (void)fs::removeIn(folder, partial);
        (void)fs::removeIn(folder, noteNameOf(localFile));
        result.status = DownloadStatus::ChecksumMismatch;
        result.errorText = digest.name() + QStringLiteral(" mismatch");
        return result;
    }
    if (const fs::Status moved = fs::replaceIn(folder, partial, targetNameOf(localFile)); !moved.ok()) {
        result.errorText =
            QStringLiteral("Unable to replace file \"%1\": %2").arg(localFile, moved.reason()) +
            fs::heldBy(localFile, moved);
        result.placeHeld = fs::isHeld(localFile, moved);
        result.partialKept = size;
        return result;
    }
    (void)fs::removeIn(folder, noteNameOf(localFile));
    result.status = DownloadStatus::Ok;
    result.bytesReceived = size;
    result.expectedBytes = size;
    result.digest = digest;
    return result;
}

} // namespace vela
