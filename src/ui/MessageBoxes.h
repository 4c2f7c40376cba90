#pragma once

#include <QPointer>
#include <QString>
#include <functional>

class QWidget;

namespace vela::ui {

// Every message box of the tool goes through here, keyed by an identifier, so that a test can
// answer one particular box without a box being shown.
struct MessageBox {
    enum class Buttons { Ok, OkCancel };
    enum class Icon { None, Information, Warning, Question, Critical };

    QString id; // stable key, e.g. "download-error"
    QString title;
    QString text;
    Buttons buttons = Buttons::Ok;
    Icon icon = Icon::None;
};

class MessageBoxes {
public:
    // An answerer returns true for OK. Without one, real modal boxes are shown.
    using Answerer = std::function<bool(const MessageBox &)>;

    // Shows the box; returns true when the user chose OK.
    static bool show(QWidget *parent, const MessageBox &box);

    // Shorthands for the tool's two kinds of box, whose look is fixed: no icon; OK under the
    // application's name, OK/Cancel under "Obavestenje".
    static void inform(QWidget *parent, const QString &id, const QString &text);
    static bool confirm(QWidget *parent, const QString &id, const QString &text);

    // A box of our own: the icon of its kind under the title of the window it belongs to; OK/Cancel
    // for a question (returns true for OK), OK for the rest.
    static bool tell(QWidget *parent, const QString &id, const QString &text, MessageBox::Icon icon);

    // The confirmation box (OK/Cancel under "Obavestenje") without waiting for it: the call returns at
    // once and answered(ok) comes later from the event loop; a box closed otherwise counts as Cancel.
    // The box leaves its window usable, and is deleted once answered; its owner may close it sooner.
    // With an answerer, answered() comes queued (unless parent is gone by then) and no box is returned.
    static QPointer<QWidget> ask(QWidget *parent, const QString &id, const QString &text,
                                 std::function<void(bool)> answered);

    static void setAnswerer(Answerer answerer);
    static void clearAnswerer();
};

// Box identifiers shared by windows and tests.
namespace box {
inline const QString kNoConnection = QStringLiteral("no-connection");
inline const QString kDownloadError = QStringLiteral("download-error");
inline const QString kWrongPassword = QStringLiteral("wrong-password");
inline const QString kHandlerError = QStringLiteral("handler-error");
inline const QString kDatabaseChange = QStringLiteral("database-change-failed");
inline const QString kRequiredField = QStringLiteral("required-field");
inline const QString kConfirmDeleteAccount = QStringLiteral("confirm-delete-account");
inline const QString kConfirmVat = QStringLiteral("confirm-vat");
inline const QString kBusy = QStringLiteral("busy");
inline const QString kNoSpace = QStringLiteral("no-space");
inline const QString kInvalidFolder = QStringLiteral("invalid-folder");
inline const QString kDatabaseCreation = QStringLiteral("database-creation-failed");
inline const QString kVatNotChosen = QStringLiteral("vat-not-chosen");
inline const QString kInvalidStation = QStringLiteral("invalid-station");
inline const QString kInstallerFailed = QStringLiteral("installer-failed");
inline const QString kInstallerBusy = QStringLiteral("installer-busy");
inline const QString kInstallerRunning = QStringLiteral("installer-running");
inline const QString kFileHeld = QStringLiteral("file-held");
} // namespace box

// Runs a handler body the way the toolkit's default error handling does: an error raised inside ends
// the handler and its text is shown in one box; the window stays usable.
void runGuarded(QWidget *parent, const std::function<void()> &handler);

} // namespace vela::ui
