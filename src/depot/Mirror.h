#pragma once

#include "depot/Minisign.h"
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
// key; every file is checked against it before it takes its place, and a file already in
// targetFolder that matches is kept. line() tells the person running it each step.
class Mirror : public QObject {
    Q_OBJECT
public:
    Mirror(const QString &source, const QString &targetFolder, const minisign::PublicKey &key,
           QObject *parent = nullptr);
    ~Mirror() override;

    void start();

Q_SIGNALS:
    void line(const QString &text);
    void finished(const vela::MirrorResult &result);

private:
    void fetchNext();
    void fileArrived(const DownloadResult &result);
    void listArrived(const DownloadResult &result);
    void signatureArrived(const DownloadResult &result);
    void finish();
    void fail(const QString &problem);

    QString m_target;
    minisign::PublicKey m_key;
    QString m_sourceText;
    std::unique_ptr<Downloader> m_http;
    std::unique_ptr<FileSource> m_source;
    QPointer<DownloadHandler> m_handler;
    QByteArray m_list;
    QByteArray m_signature;
    ChecksumList m_checked;
    QStringList m_paths;
    int m_next = 0;
    int m_shownTenth = 0;
    MirrorResult m_result;
};

} // namespace vela
