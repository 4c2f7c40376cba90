#pragma once

#include "platform/Platform.h"
#include "platform/SystemPlatform.h"

#include <memory>

namespace vela {

// The version Windows gives for itself (not the one it shows a program whose manifest does not
// name the system).
std::optional<WindowsVersion> windowsVersion();

// The real thing: regional settings, connectivity, the browser and program starts of Windows itself.
class WindowsPlatform : public Platform {
public:
    WindowsPlatform();

    // The record of accepted depot lists under HKEY_LOCAL_MACHINE, which only administrators may write.
    static std::unique_ptr<DepotListRecord> makeDepotLists();

    FormatSettings currentFormats() override;
    quint32 userDefaultLcid() override;
    quint32 systemDefaultLcid() override;
    bool setLocaleInfo(quint32 lcid, LocaleItem item, const QByteArray &value) override;
    bool broadcastSettingChange() override;
    SystemAnswer runsAsAdministrator() override;
    SystemAnswer restartPending() override;
    SystemAnswer installerBusy() override;
    bool isConnected() override;
    bool startDetached(const QString &program, const QStringList &arguments, QString *error) override;
    std::unique_ptr<WatchedProgram> startWatched(const QString &program, const QStringList &arguments,
                                                 QString *error) override;
    QString nativePath(const QString &windowsPath) const override;
    qint64 freeSpace(const QString &nativeFolder) override;
    DepotListRecord &depotLists() override { return *m_depotLists; }

protected:
    bool openWebAddress(const QString &url) override;

private:
    std::unique_ptr<DepotListRecord> m_depotLists;
};

} // namespace vela
