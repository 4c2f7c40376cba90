/*
 * Shows message boxes, or hands them to a replacement answerer when one is set. The inform,
 * confirm and tell calls fill in a MessageBox and go through show, which blocks until the box is
 * closed; ask returns at once and delivers its answer later through a callback. Both ways consult
 * the same answerer first, so a set one keeps the dialog from appearing. runGuarded turns
 * exceptions from a handler into an error box.
 */
#include "MessageBoxes.h"

#include "platform/Error.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>
#include <exception>

namespace vela::ui {

namespace {
// Shared by show, ask and the two setters, and created on first use. An empty function means real
// dialogs.
MessageBoxes::Answerer &answerer() {
    static MessageBoxes::Answerer instance;
    return instance;
}
} // namespace

bool MessageBoxes::show(QWidget *parent, const MessageBox &box) {
    if (answerer())
        return answerer()(box);

    QMessageBox dialog(parent);
    dialog.setObjectName(box.id);
    dialog.setWindowTitle(box.title.isEmpty() ? QApplication::applicationDisplayName() : box.title);
    dialog.setText(box.text);
    switch (box.icon) {
    case MessageBox::Icon::None:
        dialog.setIcon(QMessageBox::NoIcon);
        break;
    case MessageBox::Icon::Information:
        dialog.setIcon(QMessageBox::Information);
        break;
    case MessageBox::Icon::Warning:
        dialog.setIcon(QMessageBox::Warning);
        break;
    case MessageBox::Icon::Question:
        dialog.setIcon(QMessageBox::Question);
        break;
    case MessageBox::Icon::Critical:
        dialog.setIcon(QMessageBox::Critical);
        break;
    }
    if (box.buttons == MessageBox::Buttons::OkCancel) {
        dialog.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        dialog.setDefaultButton(QMessageBox::Ok);
    } else {
        dialog.setStandardButtons(QMessageBox::Ok);
    }
    // Cancel, Escape and closing an OkCancel box all give false. A box whose only button is Ok
    // gives true however the user closes it, since Qt makes a sole button the escape button.
    return dialog.exec() == QMessageBox::Ok;
}

void MessageBoxes::inform(QWidget *parent, const QString &id, const QString &text) {
    show(parent, MessageBox{id, QString(), text, MessageBox::Buttons::Ok, MessageBox::Icon::None});
}

bool MessageBoxes::confirm(QWidget *parent, const QString &id, const QString &text) {
    return show(parent, MessageBox{id, QStringLiteral("Obavestenje"), text, MessageBox::Buttons::OkCancel,
                                   MessageBox::Icon::None});
}

bool MessageBoxes::tell(QWidget *parent, const QString &id, const QString &text, MessageBox::Icon icon) {
    // Without a parent the title stays empty, and show puts the application's display name in its
    // place.
    const QString title = parent ? parent->window()->windowTitle() : QString();
    const auto buttons =
        icon == MessageBox::Icon::Question ? MessageBox::Buttons::OkCancel : MessageBox::Buttons::Ok;
    return show(parent, MessageBox{id, title, text, buttons, icon});
}

QPointer<QWidget> MessageBoxes::ask(QWidget *parent, const QString &id, const QString &text,
                                    std::function<void(bool)> answered) {
    const MessageBox box{id, QStringLiteral("Obavestenje"), text, MessageBox::Buttons::OkCancel,
                         MessageBox::Icon::None};
    if (answerer()) {
        const bool ok = answerer()(box);
        // Queued, so the callback does not run inside ask, just as with a real dialog. If the
        // parent is destroyed first, the call is dropped.
        QMetaObject::invokeMethod(
            parent ? static_cast<QObject *>(parent) : qApp,
            [answered = std::move(answered), ok] { answered(ok); }, Qt::QueuedConnection);
        return nullptr;
    }
    auto *dialog = new QMessageBox(parent);
    // The dialog deletes itself once closed, and the returned QPointer then turns null.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(box.id);
    dialog->setWindowTitle(box.title);
    dialog->setText(box.text);
    dialog->setIcon(QMessageBox::NoIcon);
    dialog->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    dialog->setDefaultButton(QMessageBox::Ok);
    // Closing the box by any way other than Ok counts as a no.
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, answered = std::move(answered)] {
        answered(dialog->clickedButton() == dialog->button(QMessageBox::Ok));
    });
    // Not modal: "Prekini" and the window's own close stay at hand while it is open.
    dialog->setWindowModality(Qt::NonModal);
    dialog->show();
    return dialog;
}

void MessageBoxes::setAnswerer(Answerer a) {
    answerer() = std::move(a);
}
void MessageBoxes::clearAnswerer() {
    answerer() = nullptr;
}

// Exceptions must not travel up through Qt's event loop, so handlers are run through here. The
// parent is used again after a throw, so the handler must not have destroyed it by then. Types
// other than the two caught pass through.
void runGuarded(QWidget *parent, const std::function<void()> &handler) {
    try {
        handler();
    } catch (const vela::Error &e) {
        MessageBoxes::show(parent, {box::kHandlerError, QString(), e.text(), MessageBox::Buttons::Ok,
                                    MessageBox::Icon::Critical});
    } catch (const std::exception &e) {
        MessageBoxes::show(parent, {box::kHandlerError, QString(), QString::fromUtf8(e.what()),
                                    MessageBox::Buttons::Ok, MessageBox::Icon::Critical});
    }
}

} // namespace vela::ui
