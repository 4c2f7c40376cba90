#pragma once

#include "platform/DriveMap.h"
#include "platform/Platform.h"

#include <QDir>
#include <QList>
#include <QString>
#include <QStringList>

namespace vela::test {

// A platform that records what the tool asks of it. Drive C is a folder of the test's choice.
class FakePlatform : public Platform {
public:
    explicit FakePlatform(QString driveC = QString()) : m_drive(std::move(driveC)) {}

    struct LocaleWrite {
        quint32 lcid;
        LocaleItem item;
        QByteArray value;
    };
    struct Start {
        QString program;
        QStringList arguments;
    };

    FormatSettings formats;
    bool connected = true;
    bool startFails = false;
    quint32 userLcid = 0x081A;
    quint32 systemLcid = 0x0409;
    QList<LocaleWrite> writes;
    int broadcasts = 0;
    QStringList openedUrls;
    QList<Start> starts;
    QStringList calls; // every call in order, for sequence checks

    FormatSettings currentFormats() override {
        calls << QStringLiteral("currentFormats");
        return formats;
    }
    quint32 userDefaultLcid() override {
        calls << QStringLiteral("userDefaultLcid");
        return userLcid;
    }
    quint32 systemDefaultLcid() override {
        calls << QStringLiteral("systemDefaultLcid");
        return systemLcid;
    }
    bool setLocaleInfo(quint32 lcid, LocaleItem item, const QByteArray &value) override {
        calls << QStringLiteral("setLocaleInfo");
        writes.append({lcid, item, value});
        return true;
    }
    bool broadcastSettingChange() override {
        calls << QStringLiteral("broadcast");
        ++broadcasts;
        return true;
    }
    bool isConnected() override { return connected; }
    bool openWebAddress(const QString &url) override {
        openedUrls << url;
        return true;
    }
    bool startDetached(const QString &program, const QStringList &arguments, QString *error) override {
        if (startFails) {
            *error = QStringLiteral("Failed to execute %1, error code: 2").arg(program);
            return false;
        }
        starts.append({program, arguments});
        return true;
    }
    QString nativePath(const QString &windowsPath) const override { return m_drive.map(windowsPath); }
    // What the drive has free, as the test says; plenty unless it says otherwise.
    qint64 freeBytes = qint64(1) << 50;
    QStringList freeSpaceAsked; // the folders asked about
    qint64 freeSpace(const QString &nativeFolder) override {
        freeSpaceAsked << nativeFolder;
        return freeBytes;
    }

private:
    DriveMap m_drive;
};

} // namespace vela::test
