#include "platform/WatchedProgram.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QTemporaryFile>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vela {

namespace {

// An exit status carries only 8 bits here. A stand-in for a Windows installer, which has codes such
// as 3010, writes its code in decimal into the file this variable names before it exits.
constexpr char kExitCodeFile[] = "VELA_EXIT_CODE_FILE";

class SpawnedProgram : public WatchedProgram {
public:
    SpawnedProgram(pid_t pid, std::unique_ptr<QTemporaryFile> codeFile)
        : m_pid(pid), m_codeFile(std::move(codeFile)) {
        // A descriptor that becomes readable when the child ends; kernels without one are polled.
#ifdef SYS_pidfd_open
        m_pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
#endif
        if (m_pidfd >= 0) {
            m_notifier = new QSocketNotifier(m_pidfd, QSocketNotifier::Read, this);
            connect(m_notifier, &QSocketNotifier::activated, this, [this] { check(); });
        } else {
            m_poll = new QTimer(this);
            connect(m_poll, &QTimer::timeout, this, [this] { check(); });
            m_poll->start(100);
        }
    }

    ~SpawnedProgram() override {
        // The child is left to run; it is reaped by whoever inherits it once the tool is gone.
        delete m_notifier;
        if (m_pidfd >= 0)
            ::close(m_pidfd);
    }

private:
    void check() {
        int status = 0;
        const pid_t reaped = ::waitpid(m_pid, &status, WNOHANG);
        if (reaped == 0)
            return;
        if (m_notifier)
            m_notifier->setEnabled(false);
        if (m_poll)
            m_poll->stop();
        if (reaped < 0)
            return reportEnd(std::nullopt); // reaped by someone else: the code is gone
        if (WIFSIGNALED(status))
            return reportEnd(quint32(128 + WTERMSIG(status))); // as a shell reports it
        quint32 code = quint32(WEXITSTATUS(status));
        QFile written(m_codeFile->fileName());
        bool ok = false;
        if (written.open(QIODevice::ReadOnly)) {
            const quint32 full = written.read(32).trimmed().toUInt(&ok);
            if (ok)
                code = full;
        }
        reportEnd(code);
    }

    pid_t m_pid;
    std::unique_ptr<QTemporaryFile> m_codeFile;
    int m_pidfd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_poll = nullptr;
};

QString failure(const QString &program, int code) {
    return QStringLiteral("Failed to execute %1, error code: %2 (%3)")
        .arg(program)
        .arg(code)
        .arg(qt_error_string(code));
}

} // namespace

std::unique_ptr<WatchedProgram> startProgramWatched(const QString &program, const QStringList &arguments,
                                                    QString *error) {
    auto codeFile = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/vela-exit-XXXXXX"));
    if (!codeFile->open()) {
        if (error)
            *error = QStringLiteral("Failed to execute %1: %2").arg(program, codeFile->errorString());
        return nullptr;
    }
    codeFile->close();

    std::vector<QByteArray> argumentBytes{QFile::encodeName(program)};
    for (const QString &argument : arguments)
        argumentBytes.push_back(argument.toLocal8Bit());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kExitCodeFile), codeFile->fileName());
    std::vector<QByteArray> environmentBytes;
    for (const QString &entry : environment.toStringList())
        environmentBytes.push_back(entry.toLocal8Bit());
    auto pointers = [](std::vector<QByteArray> &bytes) {
        std::vector<char *> out;
        for (QByteArray &b : bytes)
            out.push_back(b.data());
        out.push_back(nullptr);
        return out;
    };
    std::vector<char *> argv = pointers(argumentBytes);
    std::vector<char *> envp = pointers(environmentBytes);

    // A group of its own, so that a signal meant for the tool's group (Ctrl+C in its terminal) does
    // not reach the installer; no signal blocked, SIGPIPE as a fresh program has it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    pid_t pid = 0;
    const int code = ::posix_spawnp(&pid, argv.front(), nullptr, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (code != 0) {
        if (error)
            *error = failure(program, code);
        return nullptr;
    }
    return std::make_unique<SpawnedProgram>(pid, std::move(codeFile));
}

} // namespace vela
