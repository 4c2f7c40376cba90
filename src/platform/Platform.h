#pragma once

#include <QByteArray>
#include <QChar>
#include <QString>
#include <QStringList>
#include <optional>

#include "platform/DepotLists.h"
#include "platform/WatchedProgram.h"
#include "platform/WebAddress.h"

#include <memory>

namespace vela {

// Regional-settings items the tool writes at start; the values are the Win32 LCTYPE constants.
enum class LocaleItem : quint32 {
    ThousandSeparator = 0x0F,
    DecimalSeparator = 0x0E,
    FractionalDigits = 0x11,
    TimeFormat = 0x1003,
    DateSeparator = 0x1D,
    ShortDateFormat = 0x1F,
};

// The number and date formats the tool itself uses, read once at start before anything is written.
struct FormatSettings {
    QChar thousandSeparator = QLatin1Char(',');
    QChar decimalSeparator = QLatin1Char('.');
    QString shortDateFormat = QStringLiteral("dd.MM.yyyy"); // Windows picture: d, dd, M, MM, yy, yyyy
    QChar dateSeparator = QLatin1Char('.');
};

// The system's answer to a yes-or-no question, or why it has none (for the log pane).
struct SystemAnswer {
    std::optional<bool> value;
    QString unknownBecause;
};

// Everything the tool asks of the operating system. The windows get one instance passed in; tests
// pass a fake.
class Platform {
public:
    virtual ~Platform() = default;

    // Regional settings.
    virtual FormatSettings currentFormats() = 0;
    virtual quint32 userDefaultLcid() = 0;
    virtual quint32 systemDefaultLcid() = 0;
    virtual bool setLocaleInfo(quint32 lcid, LocaleItem item, const QByteArray &value) = 0;
    virtual bool broadcastSettingChange() = 0;

    // Internet connection state as the system sees it.
    virtual bool isConnected() = 0;

    // What a visit should know before it starts; asked off the UI thread.
    // Whether the tool runs with administrator rights in effect (elevated, where the system asks).
    virtual SystemAnswer runsAsAdministrator() = 0;
    // Whether an installation or an update waits for the computer to restart.
    virtual SystemAnswer restartPending() = 0;
    // Whether Windows Installer is busy with another installation.
    virtual SystemAnswer installerBusy() = 0;

    // Opens an http: or https: address in the default browser; the result may be ignored. Anything
    // else (a path, a UNC name, a file: address) never reaches the system: raises vela::Error.
    bool openUrl(const QString &url) {
        requireWebAddress(url);
        return openWebAddress(url);
    }

    // Starts a program with its arguments, without a shell and without waiting. On failure returns
    // false and puts the reason into *error.
    virtual bool startDetached(const QString &program, const QStringList &arguments, QString *error) = 0;

    // Starts a program as startDetached does and watches it without waiting: the object says when the
    // program has ended and with which exit code. The program is never ended by the tool, not even
    // when the tool quits. On failure returns nullptr and puts the reason into *error.
    virtual std::unique_ptr<WatchedProgram> startWatched(const QString &program, const QStringList &arguments,
                                                         QString *error) = 0;

    // Maps a path of the system's own form ("C:\Castell\x.zip", "c:\\...") to a path on this machine.
    // Returns an empty string for a path without a drive letter; the stand-in for drive C maps that
    // drive alone.
    virtual QString nativePath(const QString &windowsPath) const = 0;

    // Makes the folder that stands for drive C where the system has none of its own (the stand-in);
    // the session's thread calls it before its first job. A failure shows at that job.
    virtual void prepareDriveC() {}

    // Bytes this user may still write on the drive that holds nativeFolder (an existing folder); -1
    // when the system cannot say.
    virtual qint64 freeSpace(const QString &nativeFolder) = 0;

    // The signed depot lists this machine has accepted, where only administrators can write.
    virtual DepotListRecord &depotLists() = 0;

protected:
    // Only ever given what isWebAddress accepts.
    virtual bool openWebAddress(const QString &url) = 0;
};

} // namespace vela
