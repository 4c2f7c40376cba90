#include "install/InstallJob.h"

#include "download/DownloadFailure.h"

#include "depot/SignedList.h"
#include "depot/SignedListFetch.h"
#include "download/ArchiveExtractor.h"
#include "download/ByteSize.h"
#include "download/Downloader.h"
#include "download/FileSource.h"
#include "download/TransferSink.h"
#include "download/ZipProbe.h"
#include "install/VisitLog.h"
#include "platform/Error.h"
#include "platform/FileHolders.h"
#include "platform/FileSystem.h"
#include "platform/HeldFile.h"
#include "platform/InstallRoot.h"
#include "platform/PlainText.h"
#include "platform/Platform.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace vela {

namespace {

QString listProblem(const QString &reason) {
    return QStringLiteral(
               "Spisak kontrolnih suma %1 nije moguće pročitati: %2\n\nPreuzimanje je zaustavljeno, "
               "jer bez ispravnog spiska nijedna datoteka ne može biti proverena.")
        .arg(InstallJob::kChecksumListPath, escapeControls(reason));
}

} // namespace

InstallJob::InstallJob(InstallPlan plan, QString folderText, JobEnvironment environment, QObject *parent)
    : Job(parent), m_plan(std::move(plan)), m_folderText(std::move(folderText)),
      m_env(std::move(environment)) {
    qRegisterMetaType<JobProgress>();
    qRegisterMetaType<JobResult>();
    connect(&m_unpacking, &QFutureWatcher<Unpacked>::finished, this,
            [this] { unpacked(m_unpacking.result()); });
    connect(&m_placing, &QFutureWatcher<DownloadResult>::finished, this, [this] {
        if (m_ended)
            return;
        if (m_cancel)
            return end(JobResult::Outcome::Cancelled);
        downloadEnded(m_placing.result());
    });
}

InstallJob::~InstallJob() {
    m_ended = true; // nobody listens any more
    m_cancel = true;
    if (m_handler)
        m_handler->cancel();
    delete m_listFetch.data();
    delete m_probe.data();
    m_unpacking.waitForFinished();
    m_placing.waitForFinished();
}

QString InstallJob::native(const QString &windowsPath) const {
    return m_env.platform.nativePath(windowsPath);
}

QString InstallJob::root(const QString &drive) const {
    return installRoot(m_folderText, drive);
}

QString InstallJob::place(const QString &tail) const {
    return placeOf(root(m_plan.drive), tail, QString::fromUtf16(kInstallersFolder));
}

void InstallJob::start() {
    if (m_running || m_ended || m_cancel)
        return;
    m_running = true;
    m_started = visitTime();
    // The first step may end the job, and its end never comes from inside start().
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_cancel)
                return end(JobResult::Outcome::Cancelled);
            if (makeFolders())
                fetchChecksumList();
        },
        Qt::QueuedConnection);
}

void InstallJob::cancel() {
    if (m_ended || m_cancel)
        return;
    m_cancel = true;
    if (!m_running) {
        // Not started: it ends as cancelled, on the event loop's next turn, and start() does nothing.
        QMetaObject::invokeMethod(
            this, [this] { end(JobResult::Outcome::Cancelled); }, Qt::QueuedConnection);
        return;
    }
    if (m_handler)
        m_handler->cancel(); // its end reports the cancellation
    if (m_listFetch)
        m_listFetch->cancel(); // so does the list's
    if (m_probe)
        m_probe->cancel(); // so does the probe's
    if (m_parked) {
        m_parked.reset();
        // Never from inside the call.
        QMetaObject::invokeMethod(
            this, [this] { end(JobResult::Outcome::Cancelled); }, Qt::QueuedConnection);
    }
}

void InstallJob::answer(bool retry) {
    if (!m_parked || m_ended)
        return;
    const DownloadResult parked = *m_parked;
    m_parked.reset();
    if (!retry)
        return settleDownload(parked);
    // What the depot's folder copied is gone with its failure: that step is the copy itself.
    if (parked.partialKept <= 0)
        return nextDownload();
    placeAgain(parked);
}

// The partial file holds the whole body: it is read again and put in place on a pool thread, whose
// waits for the holder end with a cancel.
void InstallJob::placeAgain(const DownloadResult &parked) {
    const PlannedDownload &planned = m_plan.downloads.at(m_next);
    const QString localFile = native(place(planned.localFile));
    const std::optional<Digest> expected = m_checksums.expectedFor(planned.urlPath);
    const qint64 bytes = parked.bytesReceived;
    m_placing.setFuture(QtConcurrent::run([this, parked, localFile, expected, bytes] {
        fs::stopWaitsWhen([this] { return m_cancel.load(); });
        DownloadResult placed = placeKeptBody(localFile, bytes, expected);
        fs::stopWaitsWhen({}); // the pool's thread serves others next
        // What the transfer said of its requests still holds.
        placed.httpStatus = parked.httpStatus;
        placed.attempts = parked.attempts;
        placed.resumedFrom = parked.resumedFrom;
        placed.bytesTransferred = parked.bytesTransferred;
        placed.depot = parked.depot;
        placed.serverDate = parked.serverDate;
        if (!placed.ok() && placed.bytesReceived == 0)
            placed.bytesReceived = parked.bytesReceived;
        return placed;
    }));
}

// The way to the root first, then the installers' folder when the plan puts anything there: each made
// when missing and held until the job ends, and a link on the way stops the job. Then each folder of
// the plan one level at a time; those results are ignored, as a missing folder shows itself when its
// file cannot be created. With the root of the drive itself the tool's own folder holds the installers
// and the records: the drive's root holds other software's folders, which are not the tool's to move.
bool InstallJob::makeFolders() {
    const QString installers = QString::fromUtf16(kInstallersFolder);
    bool usesInstallers = false;
    for (const QString &tail : m_plan.folders)
        usesInstallers = usesInstallers || tail.section(QLatin1Char('\\'), 0, 0, QString::SectionSkipEmpty)
                                                   .compare(installers, Qt::CaseInsensitive) == 0;
    const auto nativeOf = [this](const QString &path) { return native(path); };
    const QString rootC = root(QStringLiteral("C:"));
    const OwnPlaces places = ownPlaces(rootC);
    try {
        m_heldFolders = holdInstallFolders(wayTo(nativeOf, rootC, 0));
        QList<TreeFolder> own;
        if (places.separate)
            own = wayTo(nativeOf, places.records, 1);
        if (usesInstallers) {
            const QString folder = placeOf(rootC, installers + QLatin1Char('\\'), installers);
            own.append({native(folder), folder, true});
        }
        QStringList notes;
        for (fs::Handle &folder : holdInstallFolders(own, &notes))
            m_heldFolders.push_back(std::move(folder));
        m_rootHeld = true;
        for (const QString &note : notes)
            Q_EMIT logLine(QStringLiteral("\r\n") + note);
    } catch (const Error &error) {
        fail(JobResult::Step::LocalFile, error.text());
        return false;
    }
    if (places.separate)
        Q_EMIT logLine(QStringLiteral("\r\n- Naziv foldera je prazan, pa aplikacije idu direktno u %1. "
                                      "Instalacije se preuzimaju u %2%3\\, a zapis posete i dnevnici "
                                      "instalacija čuvaju se u %2.")
                           .arg(QStringLiteral("C:\\"), places.records, installers));
    for (const QString &tail : m_plan.folders) {
        QString path;
        for (const QString &part : tail.split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
            path += part + QLatin1Char('\\');
            (void)fs::makeFolderAt(native(placeOf(rootC, path, installers)));
        }
    }
    return true;
}

// The depot may publish SHA256SUMS; when it does, every file it lists must match before it is kept.
// Without a list (404) files are kept unchecked; a list that is there but cannot be read stops the job.
// Only a list the key signed, well formed and naming no path outside the depot, is used.
void InstallJob::fetchChecksumList() {
    m_current = kChecksumListPath;
    m_listFetch =
        new SignedListFetch(m_env.source, m_env.depotKey,
                            m_env.depotKey ? &m_env.platform.depotLists() : nullptr, m_env.transfers, this);
    connect(m_listFetch, &SignedListFetch::retrying, this,
            [this](const QString &path, int attempt, int attempts, const QString &reason) {
                logRetry(path, attempt, attempts, reason);
            });
    connect(m_listFetch, &SignedListFetch::finished, this, &InstallJob::checksumListArrived);
    m_listFetch->start();
}

void InstallJob::checksumListArrived(const SignedListOutcome &outcome) {
    m_listFetch->deleteLater();
    m_listFetch = nullptr;
    const DownloadResult &result = outcome.listFetch;
    m_httpStatus = result.httpStatus;
    m_attempts = result.attempts;
    if (m_ended)
        return;
    using Status = SignedListOutcome::Status;
    switch (outcome.status) {
    case Status::Cancelled:
        return end(JobResult::Outcome::Cancelled);
    case Status::Missing:
        m_checksums = ChecksumList();
        break;
    case Status::ListFailed:
        if (result.status == DownloadStatus::HttpError && result.httpStatus == 404)
            return fail(
                JobResult::Step::ChecksumList,
                QStringLiteral("Na serveru nema spiska datoteka (%1), a podešavanje DepotPublicKey ga "
                               "traži. Ništa nije preuzeto.")
                    .arg(kChecksumListPath));
        if (result.status == DownloadStatus::TooLarge)
            return fail(JobResult::Step::ChecksumList,
                        listProblem(QStringLiteral("veći je od %1 bajtova.").arg(kChecksumListLimit)));
        if (const QString sentence = failureSentence(failureOf(result)); !sentence.isEmpty())
            return fail(
                JobResult::Step::ChecksumList,
                QStringLiteral("Spisak kontrolnih suma %1 nije moguće pročitati. %2\n%3\n\nPreuzimanje "
                               "je zaustavljeno, jer bez ispravnog spiska nijedna datoteka ne može "
                               "biti proverena.")
                    .arg(kChecksumListPath, sentence, escapeControls(result.errorText)));
        return fail(JobResult::Step::ChecksumList, listProblem(result.errorText));
    case Status::Malformed:
        return fail(JobResult::Step::ChecksumList,
                    listProblem(QStringLiteral("red %1 nije u obliku \"<SHA-256>  <putanja>\".")
                                    .arg(outcome.list.malformedLines().first())));
    case Status::SignatureFailed:
        // A signature larger than any real one is not one: the check says so.
        if (outcome.signatureFetch.status == DownloadStatus::TooLarge)
            return fail(JobResult::Step::ChecksumList,
                        checkSignedList(*m_env.depotKey, outcome.listText, QByteArray()).problem);
        return fail(JobResult::Step::ChecksumList,
                    QStringLiteral("Potpis spiska datoteka (%1) nije moguće pročitati: %2")
                        .arg(kSignaturePath, escapeControls(outcome.signatureFetch.errorText)));
    case Status::Refused:
        return fail(JobResult::Step::ChecksumList, outcome.problem);
    case Status::Plain:
        m_checksums = outcome.list;
        break;
    case Status::Checked:
        // Kept as the newest only once it is used.
        if (const QString older =
                acceptListDate(m_env.platform.depotLists(), *m_env.depotKey, outcome.signedAt);
            !older.isEmpty())
            return fail(JobResult::Step::ChecksumList, older);
        m_checksums = outcome.list;
        Q_EMIT depotSigned(outcome.signedAt ? QStringLiteral("%1 (potpisan %2)")
                                                  .arg(escapeControls(outcome.trustedComment),
                                                       shownSigningDate(*outcome.signedAt))
                                            : escapeControls(outcome.trustedComment));
        break;
    }
    m_listDepot = outcome.depot;
    if (!outcome.depot.isEmpty() && m_env.source.depots().size() > 1)
        Q_EMIT logLine(
            QStringLiteral("\r\n- Spisak datoteka preuzet sa: %1").arg(escapeControls(outcome.depot)));
    nextDownload();
}

void InstallJob::nextDownload() {
    if (m_next == m_plan.downloads.size())
        return downloadsDone();
    if (m_next == 0 && m_plan.extraction && !m_probed)
        return probeArchive();
    const PlannedDownload &planned = m_plan.downloads.at(m_next);
    const QString display = place(planned.localFile);
    m_current = display;
    DownloadRequest request;
    request.localFile = native(display);
    request.expectedDigest = m_checksums.expectedFor(planned.urlPath);
    if (m_env.depotKey && !request.expectedDigest)
        return fail(JobResult::Step::Checksum, notListedMessage(display));
    request.maxBytes = m_checksums.sizeFor(planned.urlPath).value_or(m_env.maxFileBytes);
    request.policy = m_env.transfers;
    request.resumable = true;
    request.admit = [this](qint64 bytesToCome) { return spaceProblem(bytesToCome); };
    if (request.localFile.isEmpty())
        return fail(
            JobResult::Step::LocalFile,
            QStringLiteral("Unable to create file \"%1\": %2").arg(display, QStringLiteral("invalid path")));
    Q_EMIT progress({JobProgress::Stage::Downloading, m_next, display, 0, -1});
    try {
        m_handler = m_env.source.fetch(planned.urlPath, request);
    } catch (const Error &error) {
        return fail(JobResult::Step::LocalFile, escapeControls(error.text()));
    }
    connect(m_handler, &DownloadHandler::progress, this, [this, display](qint64 position, qint64 total) {
        Q_EMIT progress({JobProgress::Stage::Downloading, m_next, display, position, total});
    });
    watchRetries(display);
    connect(m_handler, &DownloadHandler::finished, this, &InstallJob::downloadEnded);
}

// The archive's unpacked size from its end, so that one check covers the download and the unpacking,
// made before a byte of the body comes. Without it the check counts the download alone. Only one
// depot is asked: the one whose list the job took, else the one the download goes to first; another
// depot's word on the archive is worth no more than its list was.
void InstallJob::probeArchive() {
    m_probed = true;
    m_current = place(m_plan.downloads.first().localFile);
    const QList<FileSource *> depots = m_env.source.depots();
    FileSource *asked = depots.isEmpty() ? nullptr : depots.first();
    for (FileSource *depot : depots)
        if (!m_listDepot.isEmpty() && depot->location() == m_listDepot)
            asked = depot;
    m_probe = asked ? asked->probeZip(m_plan.downloads.first().urlPath, m_env.transfers) : nullptr;
    if (!m_probe)
        return nextDownload();
    connect(m_probe, &ZipProbe::finished, this, &InstallJob::archiveProbed);
}

void InstallJob::archiveProbed(const ZipSize &size) {
    m_probe = nullptr;
    if (m_ended)
        return;
    if (m_cancel)
        return end(JobResult::Outcome::Cancelled);
    // The list is signed, the depot's answer is not: an end of another length is not this archive's.
    const std::optional<qint64> listed = m_checksums.sizeFor(m_plan.downloads.first().urlPath);
    if (size.known() && listed && *listed != size.fileBytes) {
        Q_EMIT logLine(QStringLiteral("\r\n- Kraj arhive %1 na serveru govori o datoteci od %2 bajtova, a "
                                      "spisak datoteka navodi %3: ne uzima se u obzir, prostor se proverava "
                                      "prema veličinama sa spiska i servera.")
                           .arg(m_current)
                           .arg(size.fileBytes)
                           .arg(*listed));
    } else if (size.known()) {
        m_unpackedBytes = size.unpackedBytes;
        // What a partial file holds will not come again; the download's own check counts exactly.
        fs::Handle partial;
        qint64 kept = 0;
        if (!fs::openRegular(partialFileFor(native(m_current)), QIODevice::ReadOnly, partial, &kept).ok())
            kept = 0;
        partial.reset();
        if (const QString problem = spaceProblem(std::max<qint64>(0, size.fileBytes - kept));
            !problem.isEmpty())
            return fail(JobResult::Step::Space, problem);
    }
    nextDownload();
}

void InstallJob::watchRetries(const QString &what) {
    connect(m_handler, &DownloadHandler::retrying, this,
            [this, what](int attempt, int attempts, const QString &reason) {
                logRetry(what, attempt, attempts, reason);
            });
}

void InstallJob::logRetry(const QString &what, int attempt, int attempts, const QString &reason) {
    // Our sentence on the line of the entry, the engine's words on a line of their own below it.
    const qsizetype cut = reason.indexOf(QLatin1Char('\n'));
    const QString sentence = cut < 0 ? QStringLiteral("prethodni pokušaj nije uspeo.") : reason.left(cut);
    const QString detail = cut < 0 ? reason : reason.mid(cut + 1);
    Q_EMIT logLine(QStringLiteral("\r\n- Ponovni pokušaj %1/%2: %3 — %4\r\n%5")
                       .arg(attempt)
                       .arg(attempts)
                       .arg(what, escapeControls(sentence), escapeControls(detail)));
}

void InstallJob::downloadEnded(const DownloadResult &result) {
    m_handler = nullptr;
    m_httpStatus = result.httpStatus;
    m_partialKept = result.partialKept;
    m_attempts = result.attempts;
    if (m_ended)
        return;
    const QString display = place(m_plan.downloads.at(m_next).localFile);
    // A wait for a held file cut short by a cancel fails the transfer before the cancel arrives.
    if (!result.ok() && fs::waitsStopped())
        return end(JobResult::Outcome::Cancelled);
    if (result.placeHeld && !m_cancel) {
        m_parked = result;
        const QString kept =
            result.partialKept > 0 ? QStringLiteral(" Preuzeto ostaje sačuvano.") : QString();
        Q_EMIT asked(QStringLiteral("Datoteku %1 još uvek koristi drugi program (možda antivirus koji je "
                                    "proverava).%2\n\nPokušati ponovo?")
                         .arg(display, kept));
        return;
    }
    settleDownload(result);
}

void InstallJob::settleDownload(const DownloadResult &result) {
    const PlannedDownload &planned = m_plan.downloads.at(m_next);
    const QString display = place(planned.localFile);
    switch (result.status) {
    case DownloadStatus::Ok:
        break;
    case DownloadStatus::Aborted:
        return end(JobResult::Outcome::Cancelled);
    case DownloadStatus::Refused:
        return fail(JobResult::Step::Space, result.errorText); // the job's own text
    case DownloadStatus::NetworkError:
        if (result.noRoom)
            return fail(JobResult::Step::Space, escapeControls(result.errorText));
        return fail(JobResult::Step::Download, escapeControls(result.errorText));
    case DownloadStatus::ChecksumMismatch: {
        const QString digest = m_checksums.expectedFor(planned.urlPath).value_or(Digest{}).name();
        // What was kept from an earlier try went into the digest too: the server's part may be sound.
        if (result.resumedFrom > 0)
            return fail(JobResult::Step::Checksum,
                        QStringLiteral("Deo datoteke %1 sačuvan od ranijeg pokušaja (%2 bajtova) bio je "
                                       "oštećen: sa njim se %3 ne poklapa sa objavljenim na serveru. "
                                       "Sačuvani deo je obrisan, pa sledeće preuzimanje kreće iz početka.")
                            .arg(display)
                            .arg(result.resumedFrom)
                            .arg(digest));
        return fail(JobResult::Step::Checksum,
                    QStringLiteral("Preuzeta datoteka %1 nije ispravna: %2 se ne poklapa sa objavljenim "
                                   "na serveru. Datoteka nije sačuvana.")
                        .arg(display, digest));
    }
    case DownloadStatus::TooLarge:
        return fail(JobResult::Step::Download,
                    QStringLiteral("Datoteka %1 je veća od dozvoljenih %2 bajtova. Preuzimanje je prekinuto, "
                                   "datoteka nije sačuvana.")
                        .arg(display)
                        .arg(m_checksums.sizeFor(planned.urlPath).value_or(m_env.maxFileBytes)));
    default:
        return fail(JobResult::Step::Download, explainedDownloadFailure(result));
    }
    const bool listed = m_checksums.expectedFor(planned.urlPath).has_value();
    m_files.append({planned.urlPath, native(display), result.bytesReceived, result.digest, listed,
                    result.attempts, result.resumedFrom, display, result.depot});
    if (!result.depot.isEmpty())
        Q_EMIT logLine(
            QStringLiteral("\r\n- Preuzeto sa: %1 (%2)").arg(escapeControls(result.depot), display));
    // The archive is held from here to the end of its unpacking, which reads it through this handle.
    if (m_next == 0 && m_plan.extraction) {
        QString error;
        m_archive = HeldFile::open(native(display), &error);
        if (!m_archive)
            return fail(JobResult::Step::LocalFile, escapeControls(error));
    }
    if (listed)
        Q_EMIT progress(
            {JobProgress::Stage::Verifying, m_next, display, result.bytesReceived, result.bytesReceived});
    if (m_cancel)
        return end(JobResult::Outcome::Cancelled);
    ++m_next;
    nextDownload();
}

void InstallJob::downloadsDone() {
    Q_EMIT downloaded();
    Q_EMIT logLine(m_plan.logLine);
    if (m_plan.extraction)
        unpack();
    else
        end(JobResult::Outcome::Succeeded);
}

void InstallJob::unpack() {
    const QString unzipRoot = root(QStringLiteral("c:"));
    const QString installers = QString::fromUtf16(kInstallersFolder);
    const QString archive = placeOf(unzipRoot, QString::fromUtf16(m_plan.extraction->archive), installers);
    const QString nativeFolder =
        native(placeOf(unzipRoot, QString::fromUtf16(m_plan.extraction->outputFolder), installers));
    std::shared_ptr<ArchiveExtractor> extractor =
        m_env.makeExtractor ? m_env.makeExtractor() : createZipExtractor();
    m_current = archive;
    m_inUnpacking = true;
    Q_EMIT progress({JobProgress::Stage::Unpacking, 0, archive, 0, -1});
    const Digest digest = m_files.first().digest;
    m_unpacking.setFuture(QtConcurrent::run([extractor, held = std::move(m_archive), digest, nativeFolder,
                                             archive, this]() mutable {
        Unpacked outcome;
        // Called on worker threads; the job outlives them, as its destructor waits for the unpacking.
        auto report = [this, archive](const ExtractionProgress &p) {
            QMetaObject::invokeMethod(
                this,
                [this, archive, p] {
                    if (!m_ended)
                        Q_EMIT progress(
                            {JobProgress::Stage::Unpacking, 0, archive, p.bytesDone, p.bytesTotal});
                },
                Qt::QueuedConnection);
        };
        try {
            if (m_cancel)
                throw Cancelled();
            fs::Handle reader;
            qint64 size = 0;
            if (const fs::Status status = held->reader(reader, &size); !status.ok())
                throw Error(QStringLiteral("Unable to open file \"%1\": %2").arg(archive, status.reason()));
            // What the download checked is what gets unpacked. Where the hold keeps writers out
            // (Windows), the download's digest is enough; elsewhere the extractor hashes the held file
            // as it reads it and refuses the result before anything is moved into place.
            extractor->extractFrom(reader, size, nativeFolder, archive, report, &m_cancel,
                                   HeldFile::keepsWritersOut() ? Digest() : digest);
        } catch (const ArchiveChanged &error) {
            outcome.changed = true;
            outcome.error = error.text();
        } catch (const Cancelled &) {
            outcome.cancelled = true;
        } catch (const Error &error) {
            outcome.error = error.text();
        } catch (const std::exception &error) {
            outcome.error = QString::fromUtf8(error.what());
        }
        // Unpacked: the job removes the archive, still held (see unpacked()).
        if (!outcome.cancelled && outcome.error.isEmpty())
            m_unpackedArchive = std::move(held);
        // Otherwise let go before the job hears of the end.
        held.reset();
        return outcome;
    }));
}

void InstallJob::unpacked(const Unpacked &outcome) {
    std::shared_ptr<HeldFile> archive = std::move(m_unpackedArchive); // let go at any end here
    if (m_ended)
        return;
    if (outcome.cancelled)
        return end(JobResult::Outcome::Cancelled);
    if (!outcome.error.isEmpty())
        return fail(outcome.changed ? JobResult::Step::Checksum : JobResult::Step::Unpack,
                    escapeControls(outcome.error));
    // The name goes first where that can be done while the archive is held: the system frees a large
    // file's blocks at its last close, which on a busy disk takes tens of milliseconds, and that
    // close then happens on a pool thread, off the job's way.
    if (archive && archive->removeName()) {
        QThreadPool::globalInstance()->start([last = std::move(archive)]() mutable { last.reset(); });
        return end(JobResult::Outcome::Succeeded);
    }
    archive.reset();
    (void)fs::removeFileAt(native(place(m_plan.downloads.first().localFile)));
    end(JobResult::Outcome::Succeeded);
}

// Asked when the server has said how much is to come, before a byte of it is written: that, the
// sizes the depot's list gives for the files after it and what the archive unpacks to (it stays until
// the unpacking is done) must fit on the install root's drive.
QString InstallJob::spaceProblem(qint64 bytesToCome) const {
    qint64 needed = saturatingAdd(bytesToCome, m_unpackedBytes);
    for (qsizetype i = m_next + 1; i < m_plan.downloads.size(); ++i)
        needed = saturatingAdd(needed, m_checksums.sizeFor(m_plan.downloads.at(i).urlPath).value_or(0));
    const qint64 free = m_env.platform.freeSpace(native(root(QStringLiteral("C:"))));
    if (free < 0 || free >= needed)
        return QString();
    auto size = [this](qint64 bytes) {
        return FormatByteSize(bytes, m_env.formats.thousandSeparator, m_env.formats.decimalSeparator);
    };
    return QStringLiteral("Na disku %1 nema dovoljno mesta za %2: potrebno je %3, a slobodno je %4. "
                          "Oslobodite prostor pa kliknite ponovo.")
        .arg(root(m_plan.drive).left(2).toUpper(), m_current, size(needed), size(free));
}

// Support reads these afterwards. Every field is one line: what came from outside has its control
// characters escaped.
void InstallJob::writeVisitRecord(const JobResult &result) const {
    // Only into a root that was held as a real folder: never through a link.
    if (!m_rootHeld)
        return;
    QString outcome;
    switch (result.outcome) {
    case JobResult::Outcome::Succeeded:
        outcome = QStringLiteral("uspešno");
        break;
    case JobResult::Outcome::Cancelled:
        outcome = QStringLiteral("prekinuto");
        break;
    case JobResult::Outcome::Failed:
        // The system's words, where they follow ours, belong in the record too.
        outcome =
            QStringLiteral("neuspešno: ") + escapeControls(result.message.section(QLatin1Char('\n'), 0, 0));
        if (const QString detail = result.message.section(QLatin1Char('\n'), 1, 1); !detail.isEmpty())
            outcome += QStringLiteral(" — ") + escapeControls(detail);
        break;
    }
    QString record = QStringLiteral("%1  %2  izvor %3\n")
                         .arg(m_started.toString(Qt::ISODate), outcome,
                              result.source.isEmpty() ? QStringLiteral("-") : escapeControls(result.source));
    for (const FetchedFile &file : result.files) {
        record +=
            QStringLiteral("  %1  %2 B  %3 %4  iz %5  pokušaja %6")
                .arg(escapeControls(file.shown))
                .arg(file.bytes)
                .arg(file.digest.name(), QString::fromLatin1(file.digest.hex), escapeControls(file.urlPath))
                .arg(file.attempts);
        if (file.resumedFrom > 0)
            record += QStringLiteral(", nastavljeno od %1 B").arg(file.resumedFrom);
        if (!file.depot.isEmpty())
            record += QStringLiteral("  sa %1").arg(escapeControls(file.depot));
        record += QLatin1Char('\n');
    }
    if (!result.ok() && !result.file.isEmpty() && !result.unpacking &&
        (result.files.isEmpty() || result.files.last().shown != result.file)) {
        record += QStringLiteral("  %1  nije preuzeto  pokušaja %2")
                      .arg(escapeControls(result.file))
                      .arg(m_attempts);
        if (result.partialKept > 0)
            record += QStringLiteral(", sačuvano %1 B za nastavak").arg(result.partialKept);
        record += QLatin1Char('\n');
    }
    appendVisitRecord(m_env.platform, ownPlaces(root(QStringLiteral("C:"))).records, record);
}

void InstallJob::fail(JobResult::Step step, const QString &message) {
    // A file the system would not make or open: its words follow ours.
    if (step == JobResult::Step::LocalFile)
        return end(JobResult::Outcome::Failed, step,
                   explainedFailure(Failure{fileFailureKind(message)}, message));
    end(JobResult::Outcome::Failed, step, message);
}

void InstallJob::end(JobResult::Outcome outcome, JobResult::Step step, const QString &message) {
    if (m_ended)
        return;
    m_ended = true;
    m_running = false;
    JobResult result;
    result.outcome = outcome;
    result.step = step;
    result.message = message;
    result.file = m_current;
    result.unpacking = m_inUnpacking;
    result.partialKept = m_partialKept;
    result.source = m_env.source.location();
    result.httpStatus = m_httpStatus;
    result.files = m_files;
    if (m_started.isValid()) // a job cancelled before it started did nothing to record
        writeVisitRecord(result);
    m_archive.reset();
    m_heldFolders.clear();
    if (!beginEnd())
        return;
    Q_EMIT finished(result);
    Q_EMIT ended();
}

} // namespace vela
