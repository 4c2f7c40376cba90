#pragma once

#include "platform/Digest.h"
#include "platform/FileSystem.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace vela {

// A file opened for reading and held until this object is gone, so that what was checked is what gets
// used. On Windows nobody may write, rename or delete it meanwhile (it is shared for reading only);
// elsewhere it is opened without following a link, and stillAtPath() tells whether the path has been
// pointed at another file since. Everything read goes through the held handle.
class HeldFile {
public:
    // nullptr with the reason (Serbian) in *error.
    static std::unique_ptr<HeldFile> open(const QString &path, QString *error);
    ~HeldFile();
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;

    const QString &path() const { return m_path; }
    // Of the whole file, from its start: its digest, or the bytes; nullopt on a read error, and for the
    // digest also once stop() says so (asked between megabytes).
    std::optional<Digest> digest(DigestAlgorithm algorithm, const std::function<bool()> &stop = {});
    std::optional<QByteArray> readAll();
    // Whether the path still names the held file.
    bool stillAtPath() const;
    // Whether nobody can write to the held file while it is held (Windows: it is not shared for
    // writing); elsewhere its bytes may change under the hold, and only reading them tells.
    static bool keepsWritersOut();
    // Removes the held file's name while the hold stays, where the system allows that (not on
    // Windows: the hold shares no deleting) and the name is still the held file's. False when the
    // name stays; then it may be removed once the hold is gone.
    bool removeName();
    // A handle of its own to the held file, for fs::readAt() from any thread; the hold lasts until
    // it and this object are both gone. *size gets the file's size.
    fs::Status reader(fs::Handle &handle, qint64 *size) const;
    // Authenticode signature of a held program or package (Windows): true with the signer's name;
    // false with the reason (Serbian), also where no such check exists.
    bool verifySignature(QString *signer, QString *error);

private:
    HeldFile() = default;
    bool rewind();
    // Opens m_path the system's way and fills in what identifies the file: a C runtime descriptor
    // for m_file, or -1 with the reason (Serbian).
    int openNative(QString *reason);

    QString m_path;
    QFile m_file;
    void *m_handle = nullptr; // Windows: the HANDLE behind m_file
    qintptr m_native = -1;    // the descriptor, or that HANDLE
    quint64 m_device = 0;
    quint64 m_inode = 0;
};

// Holds path for use and checks it once more through the held handle: its digest against expected
// when the checksum list names it, its signature when required.
// nullptr with the reason (Serbian) when it cannot be held or a check fails; *signer gets the
// signer's name when the signature was checked. The calling thread's stop (fs::stopWaitsWhen) ends
// the hash early, as a failed check.
std::unique_ptr<HeldFile> holdForUse(const QString &path, const std::optional<Digest> &expected,
                                     bool requireSignature, QString *signer, QString *error);

} // namespace vela
