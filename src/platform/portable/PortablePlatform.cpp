/*
 * Answers the platform questions from plain files and Qt. The regional settings go through one INI
 * file, which seedIfNew() fills before the first read or write, and each call opens it anew, so no
 * format is cached in the object. Program starts divide on the .exe suffix: such a program is
 * looked up through the drive map and added to a log in the drive's root, while any other is
 * really started. Failures come back as a false or null result, with the reason in the caller's
 * error string if one was given.
 */
#include "PortablePlatform.h"

#include "platform/FileSystem.h"
#include "platform/QtCompat.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QNetworkInterface>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTimer>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace vela {

namespace {

constexpr quint32 kLcid = 0x081A; // sr-Latn-RS, what a Serbian Windows reports

// A recorded Windows program "ends" at once, as an installer with nothing to do would.
class RecordedProgram : public WatchedProgram {
public:
    RecordedProgram() {
        // Reported from the event loop and not from the constructor, so that startWatched() has
        // returned the object before its end is told. Without a running event loop the end is
        // never reported.
        QTimer::singleShot(0, this, [this] { reportEnd(0); });
    }
};

// Takes the date separator out of a date pattern: "dd.MM.yyyy" gives "." and "yyyy-MM-dd" gives
// "-". A pattern of letters alone, or an empty one, gives "/".
QString firstNonLetter(const QString &format) {
    for (const QChar c : format) {
        if (!c.isLetter())
            return QString(c);
    }
    return QStringLiteral("/");
}

} // namespace

PortablePlatform::PortablePlatform(QString regionalStore, QString driveC, const QString &depotListStore)
    : m_store(std::move(regionalStore)), m_drive(std::move(driveC)),
      m_depotLists(makeDepotLists(depotListStore)) {}

QString PortablePlatform::defaultRegionalStore() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/VelaInstall/regional-settings.ini");
}

// Beside the regional store: a stand-in, which the user may write as any other file of theirs.
QString PortablePlatform::defaultDepotListStore() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/VelaInstall/depot-lists.ini");
}

std::unique_ptr<DepotListRecord> PortablePlatform::makeDepotLists(const QString &store) {
    return std::make_unique<SettingsDepotListRecord>(store, QSettings::IniFormat, store);
}

// These strings are the keys in stores already written: after a change to one, the old value would
// no longer be found and currentFormats() would fall back to its default.
QString PortablePlatform::keyOf(LocaleItem item) {
    switch (item) {
    case LocaleItem::ThousandSeparator:
        return QStringLiteral("LOCALE_STHOUSAND");
    case LocaleItem::DecimalSeparator:
        return QStringLiteral("LOCALE_SDECIMAL");
    case LocaleItem::FractionalDigits:
        return QStringLiteral("LOCALE_IDIGITS");
    case LocaleItem::TimeFormat:
        return QStringLiteral("LOCALE_STIMEFORMAT");
    case LocaleItem::DateSeparator:
        return QStringLiteral("LOCALE_SDATE");
    case LocaleItem::ShortDateFormat:
        return QStringLiteral("LOCALE_SSHORTDATE");
    }
    return {};
}

// A new store starts from the machine's own locale, as a fresh Windows user profile would.
void PortablePlatform::seedIfNew() {
    // The file's existence is the whole test. A store that lacks some keys is not completed here;
    // currentFormats() uses defaults for them.
    if (QFileInfo::exists(m_store))
        return;
    // The registry's stand-in beside the settings, written through QSettings: no folder of the install.
    QDir().mkpath(QFileInfo(m_store).absolutePath());
    const QLocale sys = QLocale::system();
    const QString shortDate = sys.dateFormat(QLocale::ShortFormat);
    QSettings ini(m_store, QSettings::IniFormat);
    useUtf8(ini);
    ini.setValue(keyOf(LocaleItem::ThousandSeparator), sys.groupSeparator());
    ini.setValue(keyOf(LocaleItem::DecimalSeparator), sys.decimalPoint());
    ini.setValue(keyOf(LocaleItem::FractionalDigits), QStringLiteral("2"));
    ini.setValue(keyOf(LocaleItem::TimeFormat), sys.timeFormat(QLocale::LongFormat));
    // Derived from the same pattern that is stored below, so the separator and the short date
    // format agree in a fresh store.
    ini.setValue(keyOf(LocaleItem::DateSeparator), firstNonLetter(shortDate));
    ini.setValue(keyOf(LocaleItem::ShortDateFormat), shortDate);
    ini.sync();
}

FormatSettings PortablePlatform::currentFormats() {
    seedIfNew();
    QSettings ini(m_store, QSettings::IniFormat);
    useUtf8(ini);
    FormatSettings f;
    // Only the first character of a stored value is used, and a missing or empty one leaves the
    // default that FormatSettings came with.
    auto ch = [&ini](LocaleItem item, QChar fallback) {
        const QString v = ini.value(keyOf(item)).toString();
        return v.isEmpty() ? fallback : v.at(0);
    };
    f.thousandSeparator = ch(LocaleItem::ThousandSeparator, f.thousandSeparator);
    f.decimalSeparator = ch(LocaleItem::DecimalSeparator, f.decimalSeparator);
    f.dateSeparator = ch(LocaleItem::DateSeparator, f.dateSeparator);
    // Unlike the separators, an empty format that is present in the store is taken as it is; the
    // default stands in only for a missing key.
    f.shortDateFormat = ini.value(keyOf(LocaleItem::ShortDateFormat), f.shortDateFormat).toString();
    return f;
}

quint32 PortablePlatform::userDefaultLcid() {
    return kLcid;
}
quint32 PortablePlatform::systemDefaultLcid() {
    return kLcid;
}

bool PortablePlatform::setLocaleInfo(quint32, LocaleItem item, const QByteArray &value) {
    // Seeding must come first: writing one item into a missing store would create the file with
    // that key alone, and seedIfNew() would then never add the others.
    seedIfNew();
    QSettings ini(m_store, QSettings::IniFormat);
    useUtf8(ini);
    // Each byte becomes the character with the same number, so 0xA0 is stored as a no-break space.
    ini.setValue(keyOf(item), QString::fromLatin1(value));
    ini.sync();
    // The status tells of a failed write only after sync() has tried it.
    return ini.status() == QSettings::NoError;
}

bool PortablePlatform::broadcastSettingChange() {
    // Nothing here listens for the change; readers open the store afresh.
    return true;
}

SystemAnswer PortablePlatform::runsAsAdministrator() {
#ifdef Q_OS_WIN
    return {std::nullopt, QStringLiteral("the stand-in cannot tell on Windows")};
#else
    return {geteuid() == 0, QString()};
#endif
}

SystemAnswer PortablePlatform::restartPending() {
    return {false, QString()};
}

SystemAnswer PortablePlatform::installerBusy() {
    return {false, QString()};
}

// Looks for an interface that is up, running and not the loopback, with an address that reaches
// past its own link. An interface that holds only 169.254.x.x or fe80:: addresses does not count.
// No traffic is sent, so true does not prove that the internet can be reached.
bool PortablePlatform::isConnected() {
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &nic : interfaces) {
        const auto flags = nic.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning) ||
            (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : nic.addressEntries()) {
            if (!entry.ip().isLoopback() && !entry.ip().isLinkLocal())
                return true;
        }
    }
    return false;
}

bool PortablePlatform::openWebAddress(const QString &url) {
    // True means that xdg-open was started, not that a page was shown.
    return QProcess::startDetached(QStringLiteral("xdg-open"), {url});
}

QString PortablePlatform::startedProgramsLog() const {
    return m_drive.root() + QStringLiteral("/started-programs.log");
}

bool PortablePlatform::startDetached(const QString &program, const QStringList &arguments, QString *error) {
    if (isWindowsProgram(program))
        return recordWindowsProgram(program, arguments, error);
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (process.startDetached())
        return true;
    if (error)
        *error = process.errorString();
    return false;
}

std::unique_ptr<WatchedProgram> PortablePlatform::startWatched(const QString &program,
                                                               const QStringList &arguments, QString *error) {
    if (!isWindowsProgram(program))
        return startProgramWatched(program, arguments, error);
    // A program that could not be recorded gives null, as a failed start does, so a
    // RecordedProgram exists only for one that is in the log.
    if (!recordWindowsProgram(program, arguments, error))
        return nullptr;
    return std::make_unique<RecordedProgram>();
}

bool PortablePlatform::isWindowsProgram(const QString &program) {
    // The name alone decides: "SETUP.EXE" is a Windows program, "setup.exe.sh" is not.
    return program.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive);
}

// A Windows program cannot run here: one that exists is recorded as started, like Windows would
// start it; one that does not fails with the system's reason.
bool PortablePlatform::recordWindowsProgram(const QString &program, const QStringList &arguments,
                                            QString *error) {
    // A bare name such as "msiexec.exe" is taken as one Windows would find on its search path, so
    // it is recorded without a check that it exists.
    const bool onPath = !program.contains(QLatin1Char('\\')) && !program.contains(QLatin1Char('/'));
    const QString local = onPath ? QString() : nativePath(program);
    // Followed through a link, as Windows' own start would.
    if (!onPath && (local.isEmpty() || !QFileInfo(local).isFile())) {
        if (error)
            *error = QStringLiteral(
                         "Failed to execute %1, error code: 2 (The system cannot find the file specified.)")
                         .arg(program);
        return false;
    }
    QStringList line{program};
    line += arguments;
    // The log lies in the drive's root folder, so that folder is made first; if this fails,
    // nothing is appended and its reason is the one reported.
    fs::Status status = fs::makeFoldersAt(m_drive.root());
    if (status.ok())
        status = fs::appendRecord(startedProgramsLog(), line.join(QLatin1Char('\t')).toUtf8() + '\n');
    if (!status.ok()) {
        if (error)
            *error = status.reason();
        return false;
    }
    return true;
}

QString PortablePlatform::nativePath(const QString &windowsPath) const {
    return m_drive.map(windowsPath);
}

// A failure is dropped here; recordWindowsProgram() makes the same folder again and reports what
// goes wrong.
void PortablePlatform::prepareDriveC() {
    (void)fs::makeFoldersAt(m_drive.root());
}

qint64 PortablePlatform::freeSpace(const QString &nativeFolder) {
    const QStorageInfo storage(nativeFolder);
    // -1 means unknown, which callers must keep apart from 0, a full volume.
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

} // namespace vela
