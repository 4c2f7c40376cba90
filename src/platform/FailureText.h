#pragma once

#include <QString>

namespace vela {

// What went wrong, as far as the tool can tell it apart; each kind has one Serbian sentence that says
// what happened and what to do.
enum class FailureKind {
    Unknown,
    ConnectionRefused,
    TimedOut,
    HostNotFound,
    HttpStatus,
    ConnectionCut,
    Stalled,
    ServerUnreachable,
    ProxyRefused,
    ProxyCredentials,
    FileMissing,
    PathInTheWay,
    AccessDenied,
    DatabaseUnreachable,
    WrongPassword,
    UnknownDatabase,
    LostConnection,
};

struct Failure {
    FailureKind kind = FailureKind::Unknown;
    int httpStatus = 0; // HttpStatus: the server's code
    qint64 bytes = -1;  // ConnectionCut: what arrived before the cut, -1 when not known
};

// The sentence for the user; empty for Unknown, whose detail has to speak for itself.
QString failureSentence(const Failure &failure);

// The sentence, then the system's own text on a line of its own; only the detail when there is no
// sentence, only the sentence when there is no detail.
QString explainedFailure(const QString &sentence, const QString &detail);
QString explainedFailure(const Failure &failure, const QString &detail);

// From a QNetworkReply::NetworkError.
FailureKind networkFailureKind(int networkError);
// From a MySQL/MariaDB client or server error number (QSqlError::nativeErrorCode()).
FailureKind databaseFailureKind(const QString &nativeCode);
// From the system's own words on a file (strerror, FormatMessage): missing or refused.
FailureKind fileFailureKind(const QString &systemText);

} // namespace vela
