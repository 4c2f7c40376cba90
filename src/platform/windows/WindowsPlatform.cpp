#include "WindowsPlatform.h"

#include "platform/DriveMap.h"

#include "Win32Api.h"
#include "Win32Checks.h"

#include <string>
#include <vector>

namespace vela {

namespace {

// Item values are the LCTYPE constants themselves.
win32::LcType lcType(LocaleItem item) {
    return static_cast<win32::LcType>(item);
}

QString readItem(LocaleItem item) {
    const auto value = win32::localeInfo(win32::userDefaultLocale(), lcType(item));
    return value ? QString::fromStdWString(*value) : QString();
}

QChar firstOr(const QString &text, QChar fallback) {
    return text.isEmpty() ? fallback : text.at(0);
}

SystemAnswer answerOf(const std::optional<bool> &value, unsigned long code, const QString &what) {
    if (value)
        return {*value, QString()};
    return {std::nullopt,
            QStringLiteral("%1: %2").arg(what, QString::fromStdWString(win32::errorText(code)))};
}

} // namespace

WindowsPlatform::WindowsPlatform() : m_depotLists(makeDepotLists()) {}

// HKEY_LOCAL_MACHINE\SOFTWARE lets administrators and the system change it, everyone else only read,
// and a key made below it inherits that. The 64-bit view on a 64-bit Windows, so that the 32-bit tool
// and a 64-bit build share one record.
std::unique_ptr<DepotListRecord> WindowsPlatform::makeDepotLists() {
    const QString key = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vela\\VelaInstall\\DepotLists");
    return std::make_unique<SettingsDepotListRecord>(key, QSettings::Registry64Format, key);
}

FormatSettings WindowsPlatform::currentFormats() {
    FormatSettings f;
    f.thousandSeparator = firstOr(readItem(LocaleItem::ThousandSeparator), f.thousandSeparator);
    f.decimalSeparator = firstOr(readItem(LocaleItem::DecimalSeparator), f.decimalSeparator);
    f.dateSeparator = firstOr(readItem(LocaleItem::DateSeparator), f.dateSeparator);
    const QString shortDate = readItem(LocaleItem::ShortDateFormat);
    if (!shortDate.isEmpty())
        f.shortDateFormat = shortDate;
    return f;
}

quint32 WindowsPlatform::userDefaultLcid() {
    return static_cast<quint32>(win32::userDefaultLcid());
}

quint32 WindowsPlatform::systemDefaultLcid() {
    return static_cast<quint32>(win32::systemDefaultLcid());
}

bool WindowsPlatform::setLocaleInfo(quint32 lcid, LocaleItem item, const QByteArray &value) {
    return win32::setLocaleInfo(lcid, lcType(item), value.toStdString());
}

bool WindowsPlatform::broadcastSettingChange() {
    return win32::broadcastSettingChange();
}

SystemAnswer WindowsPlatform::runsAsAdministrator() {
    unsigned long code = 0;
    const std::optional<bool> administrator = win32::isAdministrator(&code);
    return answerOf(administrator, code, QStringLiteral("CheckTokenMembership"));
}

// The three places where Windows and its installers note that a restart must finish their work.
SystemAnswer WindowsPlatform::restartPending() {
    struct Place {
        const wchar_t *key;
        const wchar_t *value; // null: the key's being there says it
    };
    static constexpr Place kPlaces[] = {
        {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending", nullptr},
        {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired",
         nullptr},
        {L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", L"PendingFileRenameOperations"},
    };
    QStringList unreadable;
    for (const Place &place : kPlaces) {
        unsigned long code = 0;
        const std::optional<bool> pending = place.value
                                                ? win32::machineValueHasData(place.key, place.value, &code)
                                                : win32::machineKeyExists(place.key, &code);
        if (pending && *pending)
            return {true, QString()};
        if (!pending) {
            QString where = QStringLiteral("HKLM\\") + QString::fromWCharArray(place.key);
            if (place.value)
                where += QStringLiteral(" (%1)").arg(QString::fromWCharArray(place.value));
            unreadable << answerOf(pending, code, where).unknownBecause;
        }
    }
    if (!unreadable.isEmpty())
        return {std::nullopt, unreadable.join(QStringLiteral("; "))};
    return {false, QString()};
}

// Windows Installer holds this mutex while it installs anything; a second installation waits or fails.
SystemAnswer WindowsPlatform::installerBusy() {
    unsigned long code = 0;
    const std::optional<bool> busy = win32::mutexExists(L"Global\\_MSIExecute", &code);
    return answerOf(busy, code, QStringLiteral("Global\\_MSIExecute"));
}

bool WindowsPlatform::isConnected() {
    return win32::isConnected();
}

bool WindowsPlatform::openWebAddress(const QString &url) {
    return win32::openUrl(url.toStdWString());
}

bool WindowsPlatform::startDetached(const QString &program, const QStringList &arguments, QString *error) {
    std::vector<std::wstring> args;
    args.reserve(static_cast<std::size_t>(arguments.size()));
    for (const QString &argument : arguments)
        args.push_back(argument.toStdWString());
    std::wstring why;
    if (win32::startDetached(program.toStdWString(), args, &why))
        return true;
    if (error)
        *error = QString::fromStdWString(why);
    return false;
}

std::unique_ptr<WatchedProgram> WindowsPlatform::startWatched(const QString &program,
                                                              const QStringList &arguments, QString *error) {
    return startProgramWatched(program, arguments, error);
}

// Already native: only the spelling is made canonical ("C:\a\b", one backslash between names, "." and
// ".." resolved without climbing above the drive), as Windows itself reads the path. Drive C, and the
// drive the system keeps its shared program data on, where the tool's own folder lies.
QString WindowsPlatform::nativePath(const QString &windowsPath) const {
    const std::optional<DrivePath> path = DriveMap::driveNames(windowsPath);
    return path ? path->letter + QStringLiteral(":\\") + path->names.join(QLatin1Char('\\')) : QString();
}

qint64 WindowsPlatform::freeSpace(const QString &nativeFolder) {
    const std::optional<unsigned long long> bytes = win32::freeSpace(nativeFolder.toStdWString());
    return bytes ? static_cast<qint64>(*bytes) : -1;
}

} // namespace vela
