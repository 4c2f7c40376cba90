#pragma once

#include "platform/DriveMap.h"
#include "platform/Platform.h"

#include <memory>

namespace vela {

// The stand-in used where there is no Windows: regional settings kept in an INI file, drive C in a
// folder, connectivity from the network interfaces, Windows programs started as a record only (a
// watched one ends at once with exit code 0). Other programs are run; as an exit status carries only
// 8 bits here, a watched program may write a larger code in decimal into the file named by the
// environment variable VELA_EXIT_CODE_FILE before it ends, as a stand-in for a Windows installer does.
class PortablePlatform : public Platform {
public:
    // regionalStore: the INI file standing for the user's regional settings; driveC: the folder for C:\;
    // depotListStore: the INI file standing for the administrators' record of accepted depot lists.
    PortablePlatform(QString regionalStore, QString driveC,
                     const QString &depotListStore = defaultDepotListStore());

    static QString defaultRegionalStore();
    static QString defaultDepotListStore();
    static std::unique_ptr<DepotListRecord> makeDepotLists(const QString &store);

    FormatSettings currentFormats() override;
    quint32 userDefaultLcid() override;
    quint32 systemDefaultLcid() override;
    bool setLocaleInfo(quint32 lcid, LocaleItem item, const QByteArray &value) override;
    bool broadcastSettingChange() override;
    // Root stands for an administrator; no restart or installer is ever pending here.
    SystemAnswer runsAsAdministrator() override;
    SystemAnswer restartPending() override;
    SystemAnswer installerBusy() override;
    bool isConnected() override;
    bool startDetached(const QString &program, const QStringList &arguments, QString *error) override;
    std::unique_ptr<WatchedProgram> startWatched(const QString &program, const QStringList &arguments,
                                                 QString *error) override;
    QString nativePath(const QString &windowsPath) const override;
    void prepareDriveC() override;
    qint64 freeSpace(const QString &nativeFolder) override;
    DepotListRecord &depotLists() override { return *m_depotLists; }

    // Key of an item in the store, named after its Windows constant.
    static QString keyOf(LocaleItem item);
    // The file in which Windows programs "started" here are recorded, one line each.
    QString startedProgramsLog() const;

protected:
    bool openWebAddress(const QString &url) override;

private:
    void seedIfNew();
    static bool isWindowsProgram(const QString &program);
    bool recordWindowsProgram(const QString &program, const QStringList &arguments, QString *error);

    QString m_store;
    DriveMap m_drive;
    std::unique_ptr<DepotListRecord> m_depotLists;
};

} // namespace vela
