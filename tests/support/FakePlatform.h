#pragma once

#include "platform/DriveMap.h"
#include "platform/Platform.h"

#include <QDir>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>

namespace vela::test {

// A program the fake "started": it runs until the test ends it. Its end comes on the thread that
// started it, as a real program's does, also when the test ends it from another one.
class FakeProgram : public WatchedProgram {
public:
    void end(std::optional<quint32> exitCode) {
        if (thread() == QThread::currentThread())
            reportEnd(exitCode);
        else
            QMetaObject::invokeMethod(
                this, [this, exitCode] { reportEnd(exitCode); }, Qt::QueuedConnection);
    }
};

// The record of accepted depot lists, in memory.
class MemoryDepotLists : public DepotListRecord {
public:
    QMap<QString, qint64> dates; // key id -> date
    qint64 newest(const QString &keyId) override { return dates.value(keyId); }
    void raise(const QString &keyId, qint64 date) override {
        if (date > dates.value(keyId))
            dates[keyId] = date;
    }
};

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
    // What the checks before a visit find: all well unless the test says otherwise.
    SystemAnswer administrator{true, {}};
    SystemAnswer restart{false, {}};
    SystemAnswer installer{false, {}};
    SystemAnswer runsAsAdministrator() override { return administrator; }
    SystemAnswer restartPending() override { return restart; }
    SystemAnswer installerBusy() override { return installer; }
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
    // Recorded in starts as well; programs[i] belongs to the i-th watched start (null once its watcher
    // is gone).
    QList<QPointer<FakeProgram>> programs;
    std::unique_ptr<WatchedProgram> startWatched(const QString &program, const QStringList &arguments,
                                                 QString *error) override {
        if (!startDetached(program, arguments, error))
            return nullptr;
        auto started = std::make_unique<FakeProgram>();
        programs.append(started.get());
        return started;
    }
    QString nativePath(const QString &windowsPath) const override { return m_drive.map(windowsPath); }
    // What the drive has free, as the test says; plenty unless it says otherwise.
    qint64 freeBytes = qint64(1) << 50;
    QStringList freeSpaceAsked; // the folders asked about
    qint64 freeSpace(const QString &nativeFolder) override {
        freeSpaceAsked << nativeFolder;
        return freeBytes;
    }

    MemoryDepotLists lists;
    DepotListRecord &depotLists() override { return lists; }

private:
    DriveMap m_drive;
};

} // namespace vela::test
