#pragma once

#include <QString>
#include <optional>
#include <span>

namespace vela {

// What the end of an installer means for the technician.
enum class InstallerOutcome {
    Finished,
    RestartNeeded, // finished; Windows must restart before the installation is complete
    Cancelled,     // the user stopped it
    Busy,          // another installation was running: worth another try later
    Failed,        // any other code, known or not
    NotStarted,    // the system did not start it: there is no code
};

// The exit codes the tool knows: those of the Windows installer service, which the other installers
// of the catalogue report too.
struct ExitCodeMeaning {
    quint32 code;
    InstallerOutcome outcome;
    const char16_t *meaning; // Serbian, for the log pane, the box and the visit log
};

std::span<const ExitCodeMeaning> exitCodeMeanings();

struct ExitCodeVerdict {
    InstallerOutcome outcome = InstallerOutcome::Failed;
    QString meaning; // empty for a code outside the table, and when there is no code
};

// The verdict on an exit code; no code at all (the system could not say) is a failure, and so is
// every code outside the table.
ExitCodeVerdict verdictOn(std::optional<quint32> exitCode);

// An exit code as the user is shown it: decimal, and as Windows writes a status code too when it is
// one ("3221225477 (0xC0000005)").
QString exitCodeText(quint32 code);

} // namespace vela
