#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace vela {

// A program started through Platform::startWatched. ended() comes once, on the thread that started
// it, when the program has ended. Deleting the object only stops the watching: the program runs on,
// also after the tool has quit.
class WatchedProgram : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool hasEnded() const { return m_ended; }

Q_SIGNALS:
    // The exit code as the system gives it; nullopt when the system cannot say.
    void ended(std::optional<quint32> exitCode);

protected:
    // For the implementations: says it once, whatever calls follow.
    void reportEnd(std::optional<quint32> exitCode);

private:
    bool m_ended = false;
};

// Starts program (a path, or a bare name looked up as the system does) with arguments, without a
// shell and without waiting, and watches it. One implementation per system
// (portable/WatchedProgramPosix.cpp, windows/WatchedProgramWindows.cpp). nullptr with the system's
// reason in *error when it cannot be started.
std::unique_ptr<WatchedProgram> startProgramWatched(const QString &program, const QStringList &arguments,
                                                    QString *error);

} // namespace vela
