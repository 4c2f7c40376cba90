#include "Mirror.h"

#include "depot/FolderSource.h"
#include "depot/SignedList.h"
#include "depot/SignedListFetch.h"
#include "download/Catalogue.h"
#include "download/Downloader.h"
#include "download/FileSource.h"
#include "platform/Error.h"
#include "platform/FileHolders.h"
#include "platform/FileSystem.h"
#include "tools/InstallPlan.h"
#include "tools/ToolCatalogue.h"

#include <QDir>
#include <QFileInfo>

namespace vela {

namespace {

QString megabytes(qint64 bytes) {
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

QString linkProblem(const QString &target, const QString &link) {
    return QStringLiteral("U folderu %1 je veza %2; kopija depoa ne ide kroz veze. Uklonite je pa pokrenite "
                          "kopiranje ponovo.")
        .arg(QDir::toNativeSeparators(target), QDir::toNativeSeparators(link));
}

// The first link or junction anywhere below folder (which may be missing), never followed; empty for none.
QString linkBelow(const QString &folder) {
    fs::Handle handle;
    if (!fs::openFolder(folder, handle, fs::FolderAccess::Read).ok())
        return {};
    for (const QByteArray &name : fs::namesIn(handle).value_or(QList<QByteArray>())) {
        const QString path = folder + QString::fromUtf8(name);
        const fs::Kind kind = fs::kindAt(path);
        if (kind == fs::Kind::Link)
            return path;
        if (kind == fs::Kind::Folder)
            if (QString below = linkBelow(path + QLatin1Char('/')); !below.isEmpty())
                return below;
    }
    return {};
}

} // namespace

QStringList fetchablePaths() {
    QStringList paths;
    for (const Package &p : packages())
        paths << QString::fromUtf16(p.urlPath);
    for (const ToolEntry &t : toolEntries())
        paths << QString::fromUtf16(t.urlPath);
    for (const PlannedDownload &d : foldersAndImagesPlan().downloads)
        paths << d.urlPath;
    paths.removeDuplicates();
    return paths;
}

Mirror::Mirror(const QString &source, const QString &targetFolder, const minisign::PublicKey &key,
               qint64 maxUnlistedBytes, DepotListRecord &lists, QObject *parent)
    : QObject(parent), m_target(QDir(targetFolder).absolutePath() + QLatin1Char('/')), m_key(key),
      m_maxUnlistedBytes(maxUnlistedBytes), m_lists(lists), m_paths(fetchablePaths()) {
    QString base = source;
    if (!base.endsWith(QLatin1Char('/')) && !base.endsWith(QLatin1Char('\\')))
        base += QLatin1Char('/');
    m_http = std::make_unique<Downloader>();
    m_source = depotSource(base, *m_http);
    // Several depots have no one base to put before the path; each is named without its user info.
    m_listWhere = source.contains(QLatin1Char('|'))
                      ? QStringLiteral("%1 (%2)").arg(kListPath, m_source->location())
                      : base + kListPath;
}

Mirror::~Mirror() {
    if (m_handler)
        m_handler->cancel();
    delete m_listFetch.data();
}

void Mirror::start() {
    // A link below the target would lead a copy, or the check of one already there, out of it.
    if (const QString link = linkBelow(m_target); !link.isEmpty())
        return fail(linkProblem(m_target, link));
    // The target itself is the caller's choice; below it, folders are walked and made by handle, so a
    // link put in meanwhile is met, not followed.
    if (!fs::makeFoldersAt(m_target).ok() || !fs::openFolder(m_target, m_root).ok())
        return fail(
            QStringLiteral("Folder %1 se ne može napraviti.").arg(QDir::toNativeSeparators(m_target)));
    // The list and its signature first: nothing is copied from a depot whose list is not signed by key.
    Q_EMIT line(QStringLiteral("Spisak datoteka: %1").arg(m_listWhere));
    m_listFetch = new SignedListFetch(*m_source, m_key, &m_lists, TransferPolicy(), this);
    connect(m_listFetch, &SignedListFetch::finished, this, &Mirror::listArrived);
    m_listFetch->start();
}

std::shared_ptr<fs::Handle> Mirror::folderBelow(const QString &relative, const QString &step) {
    auto folder = std::make_shared<fs::Handle>();
    QByteArray failed;
    const fs::Status status =
        fs::openFolderBelow(m_root, relative.toUtf8(), fs::FolderAccess::Write, true, *folder, &failed);
    if (status.ok())
        return folder;
    const QString at = m_target + QString::fromUtf8(failed);
    const QString prefix = step.isEmpty() ? QString() : step + QStringLiteral(": ");
    if (status.code() == fs::Status::link().code())
        fail(prefix + linkProblem(m_target, at));
    else
        fail(prefix + QStringLiteral("Folder %1 se ne može napraviti: %2")
                          .arg(QDir::toNativeSeparators(at), status.reason()));
    return nullptr;
}

void Mirror::listArrived(const SignedListOutcome &outcome) {
    m_listFetch->deleteLater();
    m_listFetch = nullptr;
    using Status = SignedListOutcome::Status;
    switch (outcome.status) {
    case Status::Checked:
        break;
    case Status::SignatureFailed:
        return fail(QStringLiteral("Potpis spiska datoteka se ne može preuzeti: %1")
                        .arg(outcome.signatureFetch.errorText));
    case Status::Refused:
        return fail(outcome.problem);
    default:
        return fail(
            QStringLiteral("Spisak datoteka se ne može preuzeti: %1").arg(outcome.listFetch.errorText));
    }
    m_list = outcome.listText;
    m_signature = outcome.signature;
    m_checked = outcome.list;
    Q_EMIT line(
        QStringLiteral("Potpis je ispravan (ključ %1): %2").arg(m_key.keyIdText(), outcome.trustedComment));
    if (m_source->depots().size() > 1)
        Q_EMIT line(QStringLiteral("Spisak datoteka preuzet sa: %1").arg(outcome.depot));
    // Where vela-depot runs without administrator rights the date cannot be kept; the copy is still
    // checked, and the tool on each computer keeps its own.
    if (outcome.signedAt) {
        try {
            m_lists.raise(m_key.keyIdText(), *outcome.signedAt);
        } catch (const Error &error) {
            Q_EMIT line(QStringLiteral("Napomena: ") + error.text());
        }
    }
    // An old list beside new files would vouch for a mix of both: it goes before the first file, and
    // the new one comes last.
    const std::shared_ptr<fs::Handle> install = folderBelow(QStringLiteral("install"), QString());
    if (!install)
        return;
    for (const QString &path : {kSignaturePath, kListPath}) {
        if (const fs::Status removed = fs::removeIn(*install, QFileInfo(path).fileName().toUtf8());
            !removed.ok())
            return fail(QStringLiteral("Stari %1 se ne može ukloniti: %2")
                            .arg(QDir::toNativeSeparators(m_target + path), removed.reason()) +
                        fs::heldBy(m_target + path, removed));
    }
    fetchNext();
}

void Mirror::fetchNext() {
    while (m_next < m_paths.size()) {
        const QString &path = m_paths.at(m_next);
        const QString step = QStringLiteral("[%1/%2] %3").arg(m_next + 1).arg(m_paths.size()).arg(path);
        const auto expected = m_checked.expectedFor(path);
        if (!expected)
            return fail(step + QStringLiteral(": ") + notListedMessage(path));
        const QString local = m_target + path;
        const std::shared_ptr<fs::Handle> folder = folderBelow(QFileInfo(path).path(), step);
        if (!folder)
            return;
        const QByteArray name = QFileInfo(path).fileName().toUtf8();
        fs::Handle existing;
        qint64 size = 0;
        if (fs::openRegularIn(*folder, name, QIODevice::ReadOnly, existing, &size).ok() &&
            digestOf(existing, expected->algorithm) == expected) {
            ++m_result.kept;
            ++m_next;
            Q_EMIT line(step + QStringLiteral(" – već postoji i ispravna je"));
            continue;
        }
        existing.reset();
        DownloadRequest request;
        request.localFile = local;
        request.localFolder = folder;
        request.expectedDigest = expected;
        // A file the list gives no size for may not run on until the disk is full.
        request.maxBytes = m_checked.sizeFor(path).value_or(m_maxUnlistedBytes);
        // A mirror runs over whatever line the office has: a file cut off is asked for again from where
        // it stopped, also by the next run.
        request.resumable = true;
        request.policy = {5, 1000, 30000};
        try {
            m_handler = m_source->fetch(path, request);
        } catch (const Error &error) {
            return fail(step + QStringLiteral(": ") + error.text());
        }
        m_shownTenth = 0;
        connect(m_handler, &DownloadHandler::progress, this, [this, step](qint64 done, qint64 total) {
            // A line per tenth of a large file, so that a long copy shows it is moving.
            if (total < 8 * 1024 * 1024 || done >= total)
                return;
            if (const int tenth = int(done * 10 / total); tenth > m_shownTenth) {
                m_shownTenth = tenth;
                Q_EMIT line(QStringLiteral("%1 – %2 %").arg(step).arg(tenth * 10));
            }
        });
        connect(m_handler, &DownloadHandler::retrying, this,
                [this, step](int attempt, int attempts, const QString &reason) {
                    Q_EMIT line(QStringLiteral("%1 – ponovni pokušaj %2/%3: %4")
                                    .arg(step)
                                    .arg(attempt)
                                    .arg(attempts)
                                    .arg(QString(reason).replace(QLatin1Char('\n'), QStringLiteral(" — "))));
                });
        connect(m_handler, &DownloadHandler::finished, this, &Mirror::fileArrived);
        return;
    }
    finish();
}

void Mirror::fileArrived(const DownloadResult &result) {
    const QString &path = m_paths.at(m_next);
    const QString step = QStringLiteral("[%1/%2] %3").arg(m_next + 1).arg(m_paths.size()).arg(path);
    if (result.status == DownloadStatus::ChecksumMismatch)
        return fail(step + QStringLiteral(": %1 se ne poklapa sa potpisanim spiskom; datoteka nije sačuvana.")
                               .arg(m_checked.expectedFor(path).value_or(Digest{}).name()));
    if (result.status == DownloadStatus::TooLarge)
        return fail(step + QStringLiteral(": datoteka je veća od dozvoljenih %1 bajtova%2; nije sačuvana.")
                               .arg(m_checked.sizeFor(path).value_or(m_maxUnlistedBytes))
                               .arg(m_checked.sizeFor(path)
                                        ? QString()
                                        : QStringLiteral(" (spisak ne navodi njenu veličinu, pa važi "
                                                         "podešavanje MaxDownloadBytes)")));
    if (!result.ok())
        return fail(step + QStringLiteral(": ") + result.errorText);
    ++m_result.fetched;
    ++m_next;
    Q_EMIT line(step + QStringLiteral(" – preuzeta, ") + megabytes(result.bytesReceived) +
                (result.depot.isEmpty() ? QString() : QStringLiteral(", sa ") + result.depot));
    fetchNext();
}

// The list and its signature last, so that an interrupted copy is not yet a depot.
void Mirror::finish() {
    const std::shared_ptr<fs::Handle> install = folderBelow(QStringLiteral("install"), QString());
    if (!install)
        return;
    if (!writeFileBeside(*install, QFileInfo(kListPath).fileName().toUtf8(), m_list) ||
        !writeFileBeside(*install, QFileInfo(kSignaturePath).fileName().toUtf8(), m_signature))
        return fail(QStringLiteral("Spisak datoteka se ne može upisati u %1.")
                        .arg(QDir::toNativeSeparators(m_target)));
    m_result.ok = true;
    Q_EMIT finished(m_result);
}

void Mirror::fail(const QString &problem) {
    m_result.ok = false;
    m_result.problem = problem;
    Q_EMIT finished(m_result);
}

} // namespace vela
