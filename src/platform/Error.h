#pragma once

#include <QString>
#include <stdexcept>

namespace vela {

// An error that ends the handler it is raised in; the window shows its text in the default error box.
class Error : public std::runtime_error {
public:
    explicit Error(const QString &text) : std::runtime_error(text.toStdString()), m_text(text) {}
    const QString &text() const noexcept { return m_text; }

private:
    QString m_text;
};

// The user stopped the work; what it had changed is undone.
class Cancelled : public Error {
public:
    Cancelled() : Error(QStringLiteral("Prekinuto na zahtev korisnika.")) {}
};

} // namespace vela
