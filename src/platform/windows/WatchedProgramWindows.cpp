#include "platform/WatchedProgram.h"

#include "Win32Api.h"
#include "platform/windows/WindowsHeaders.h"

#include <QWinEventNotifier>

#include <string>
#include <vector>

namespace vela {

namespace {

// The process handle is signalled when the program ends; the notifier waits for that off the UI
// thread and reports it on it.
class StartedProcess : public WatchedProgram {
public:
    explicit StartedProcess(HANDLE process)
        : m_process(process), m_notifier(new QWinEventNotifier(process, this)) {
        connect(m_notifier, &QWinEventNotifier::activated, this, [this] {
            // A process handle stays signalled: without this the notifier would fire again.
            m_notifier->setEnabled(false);
            const std::optional<unsigned long> code = win32::exitCode(m_process);
            reportEnd(code ? std::optional<quint32>(quint32(*code)) : std::nullopt);
        });
    }

    ~StartedProcess() override {
        // The wait goes before the handle it waits on; closing the handle leaves the program running.
        delete m_notifier;
        win32::closeHandle(m_process);
    }

private:
    HANDLE m_process;
    QWinEventNotifier *m_notifier;
};

} // namespace

std::unique_ptr<WatchedProgram> startProgramWatched(const QString &program, const QStringList &arguments,
                                                    QString *error) {
    std::vector<std::wstring> args;
    args.reserve(static_cast<std::size_t>(arguments.size()));
    for (const QString &argument : arguments)
        args.push_back(argument.toStdWString());
    std::wstring why;
    void *process = win32::startWatched(program.toStdWString(), args, &why);
    if (!process) {
        if (error)
            *error = QString::fromStdWString(why);
        return nullptr;
    }
    return std::make_unique<StartedProcess>(static_cast<HANDLE>(process));
}

} // namespace vela
