#pragma once

#include "support/TestFiles.h"
#include "support/Wine.h"

#include "platform/FileHolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <atomic>
#include <memory>

namespace vela::test {

// Another program holds the file at path, as a scanner holds a new file on Windows, until release():
// under Wine the hold_file helper (at helper) holds the file itself, made first when missing; in the
// Linux suite the file layer's stand-in holds every file of its name. The file layer gives up on a
// held file after patienceMs instead of 10 s meanwhile.
class FileHold {
public:
    FileHold(const QString &path, const QString &helper, int patienceMs) : m_patience(fs::holdPatience()) {
        fs::setHoldPatience(patienceMs);
        if (underWine()) {
            if (!QFile::exists(path) && !writeFile(path, "held by the scanner"))
                return;
            m_helper.start(helper, {QDir::toNativeSeparators(path), QStringLiteral("600000")});
            QByteArray said;
            while (!said.contains('\n') && m_helper.waitForReadyRead(30000))
                said += m_helper.readAllStandardOutput();
            m_holding = said.startsWith("held");
            return;
        }
        fs::setStandInHolder([name = QFileInfo(path).fileName().toUtf8(),
                              held = m_held](const QByteArray &n) { return n == name && held->load(); });
        m_holding = true;
    }
    ~FileHold() {
        release();
        fs::setStandInHolder({});
        fs::setHoldPatience(m_patience);
    }
    FileHold(const FileHold &) = delete;
    FileHold &operator=(const FileHold &) = delete;

    bool holding() const { return m_holding; }
    void release() {
        *m_held = false;
        if (m_helper.state() != QProcess::NotRunning) {
            m_helper.kill();
            m_helper.waitForFinished(10000);
        }
    }

private:
    int m_patience;
    bool m_holding = false;
    QProcess m_helper;
    std::shared_ptr<std::atomic<bool>> m_held = std::make_shared<std::atomic<bool>>(true);
};

} // namespace vela::test
