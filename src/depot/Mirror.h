#pragma once

#include "depot/Minisign.h"
#include "platform/DepotLists.h"
#include "platform/FileSystem.h"
#include "tools/Checksums.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <memory>

namespace vela {

class DownloadHandler;
class Downloader;
class FileSource;
class SignedListFetch;
struct SignedListOutcome;
struct DownloadResult;

// Every depot path the tool can fetch: the application packages, the tools menu, the icons.
QStringList fetchablePaths();

struct MirrorResult {
    bool ok = false;
    int fetched = 0; // files copied this time
    int kept = 0;    // files already there and matching the list
    QString problem;
};

// Copies the depot at source (an HTTP base URL or a folder) into targetFolder: every fetchable path,
// then the list and its signature, so that the folder is itself a depot. The list must be signed by
// key and be no older than the newest one lists holds for it; every file is checked against it before
// it takes its place, and a file already in targetFolder that matches is kept. A file the list gives
// no size for stops at maxUnlistedBytes. Nothing is written through a link: a target holding one is
// refused, and everything below it is made and replaced through folders opened without following
// any. line() tells the person running it each step.
class Mirror : public QObject {
    Q_OBJECT
public:
    Mirror(const QString &source, const QString &targetFolder, const minisign::PublicKey &key,
           qint64 maxUnlistedBytes, DepotListRecord &lists, QObject *parent = nullptr);
    ~Mirror() override;

    void start();

Q_SIGNALS:
    void line(const QString &text);
    void finished(const vela::MirrorResult &result);

private:
    void fetchNext();
    void fileArrived(const DownloadResult &result);
    void listArrived(const SignedListOutcome &outcome);
    void finish();
    void fail(const QString &problem);
    // The folder at relative below the target, made when missing; on failure says why and fails.
    std::shared_ptr<fs::Handle> folderBelow(const QString &relative, const QString &step);

    QString m_target;
    fs::Handle m_root; // the target, opened once
    minisign::PublicKey m_key;
    qint64 m_maxUnlistedBytes;
    DepotListRecord &m_lists;
    QString m_listWhere; // where the list comes from, for the first line
    std::unique_ptr<Downloader> m_http;
    std::unique_ptr<FileSource> m_source;
    QPointer<DownloadHandler> m_handler;
    QPointer<SignedListFetch> m_listFetch;
    QByteArray m_list;
    QByteArray m_signature;
    ChecksumList m_checked;
    QStringList m_paths;
    int m_next = 0;
    int m_shownTenth = 0;
    MirrorResult m_result;
};

} // namespace vela
