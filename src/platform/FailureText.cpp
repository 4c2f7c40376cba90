/*
 * Turns failures of the network, the database and the file system into Serbian sentences for the
 * user. Three classifiers reduce a Qt network error, a database error number or the system's text
 * to a FailureKind; failureSentence() picks the sentence for that kind, and explainedFailure()
 * joins it with the raw detail. What cannot be classified stays Unknown, which has no sentence, so
 * the detail is shown alone. Nothing here keeps state between calls.
 */
#include "platform/FailureText.h"

#include <QNetworkReply>

namespace vela {

namespace {

// Tests single codes first, then ranges, and puts the code into the text. Of the 4xx codes just
// 401, 403 and 404 have their own wording, so 410 ends at the last sentence, as does 0, the
// default of httpStatus.
QString statusSentence(int status) {
    if (status == 404)
        return QStringLiteral("Server nema ovu datoteku (greška 404: nije pronađena). Proverite adresu "
                              "servera u podešavanjima ili se javite podršci.");
    if (status == 403 || status == 401)
        return QStringLiteral("Server ne dozvoljava preuzimanje ove datoteke (greška %1: pristup "
                              "zabranjen). Javite se podršci.")
            .arg(status);
    if (status >= 500 && status < 600)
        return QStringLiteral("Server je prijavio sopstvenu grešku (%1). Pokušajte ponovo za nekoliko "
                              "minuta; ako se ponavlja, javite se podršci.")
            .arg(status);
    // A redirect that gets this far counts as a failure: 302 gives "kod 302" and points the user
    // to the server address setting.
    if (status >= 300 && status < 400)
        return QStringLiteral("Server šalje na drugu adresu (kod %1) umesto da da datoteku. Proverite "
                              "adresu servera u podešavanjima.")
            .arg(status);
    return QStringLiteral("Server je odgovorio kodom %1 umesto da da datoteku. Javite se podršci.")
        .arg(status);
}

} // namespace

QString failureSentence(const Failure &failure) {
    // There is no default label, so a compiler that checks enum switches can report a new
    // FailureKind that has no sentence yet.
    switch (failure.kind) {
    case FailureKind::Unknown:
        return QString();
    case FailureKind::ConnectionRefused:
        return QStringLiteral("Server ne prihvata vezu: ne radi ili ga zaštitni zid ne propušta. Proverite "
                              "adresu servera i da li server radi, pa pokušajte ponovo.");
    case FailureKind::TimedOut:
        return QStringLiteral("Server se nije javio na vreme. Proverite vezu sa internetom i adresu "
                              "servera, pa pokušajte ponovo.");
    case FailureKind::HostNotFound:
        return QStringLiteral("Ime servera nije pronađeno. Proverite adresu servera u podešavanjima i "
                              "vezu sa internetom.");
    case FailureKind::HttpStatus:
        return statusSentence(failure.httpStatus);
    case FailureKind::ConnectionCut:
        // Zero is a known count and is shown; only a negative value, such as the default -1,
        // selects the wording without a number. With 1500 the text reads "posle 1500 bajtova".
        if (failure.bytes >= 0)
            return QStringLiteral("Veza je prekinuta posle %1 bajtova. Proverite vezu pa kliknite ponovo — "
                                  "preuzimanje se nastavlja gde je stalo.")
                .arg(failure.bytes);
        return QStringLiteral("Veza je prekinuta usred prenosa. Proverite vezu pa kliknite ponovo — "
                              "preuzimanje se nastavlja gde je stalo.");
    case FailureKind::Stalled:
        return QStringLiteral("Server je prestao da šalje podatke, ili ih šalje presporo. Proverite vezu "
                              "pa kliknite ponovo — preuzimanje se nastavlja gde je stalo.");
    case FailureKind::ServerUnreachable:
        return QStringLiteral("Server nije dostupan. Proverite vezu sa internetom i adresu servera, pa "
                              "pokušajte ponovo.");
    case FailureKind::ProxyRefused:
        return QStringLiteral("Proksi server ne prihvata vezu ili ga nema. Proverite podešavanje "
                              "DownloadProxy ili Internet podešavanja Windows-a.");
    case FailureKind::ProxyCredentials:
        return QStringLiteral("Proksi server traži prijavu (korisničko ime i lozinku), a alat se proksiju ne "
                              "prijavljuje. Podesite DownloadProxy na proksi bez prijave ili na „none“.");
    case FailureKind::FileMissing:
        return QStringLiteral("Datoteka ili fascikla ne postoji. Proverite fasciklu u polju za fasciklu "
                              "pa pokušajte ponovo.");
    case FailureKind::PathInTheWay:
        return QStringLiteral("Na putu do datoteke je nešto drugo: fascikla na mestu datoteke ili datoteka "
                              "na mestu fascikle. Uklonite je ili izaberite drugu fasciklu, pa pokušajte "
                              "ponovo.");
    case FailureKind::AccessDenied:
        return QStringLiteral("Pristup datoteci je odbijen. Pokrenite alat kao administrator ili zatvorite "
                              "program koji drži datoteku, pa pokušajte ponovo.");
    case FailureKind::DatabaseUnreachable:
        return QStringLiteral("Server baze podataka nije dostupan: ne radi ili nije na adresi iz "
                              "podešavanja. Pokrenite server baze pa pokušajte ponovo.");
    case FailureKind::WrongPassword:
        return QStringLiteral("Server baze podataka je odbio prijavu: korisnik ili lozinka nisu ispravni "
                              "(podešavanja DatabaseUser i DatabasePassword).");
    case FailureKind::UnknownDatabase:
        return QStringLiteral("Baza tavor ne postoji na serveru. Napravite je vezom „Create tavor "
                              "database“.");
    case FailureKind::LostConnection:
        return QStringLiteral("Veza sa serverom baze podataka je prekinuta ili server ne odgovara. "
                              "Proverite da li server radi pa pokušajte ponovo.");
    }
    // Reached only by a value outside the enumerators, which is then treated like Unknown.
    return QString();
}

// The line break is added only when both parts have text, so a lone sentence or detail comes back
// unchanged and two empty parts give an empty string.
QString explainedFailure(const QString &sentence, const QString &detail) {
    if (sentence.isEmpty())
        return detail;
    if (detail.isEmpty())
        return sentence;
    return sentence + QLatin1Char('\n') + detail;
}

QString explainedFailure(const Failure &failure, const QString &detail) {
    return explainedFailure(failureSentence(failure), detail);
}

// HttpStatus and Stalled are never returned: a caller has to set those kinds itself, the first
// together with httpStatus. ConnectionCut comes back as the bare kind, so the byte count stays
// unknown unless the caller fills Failure::bytes.
FailureKind networkFailureKind(int networkError) {
    switch (QNetworkReply::NetworkError(networkError)) {
    case QNetworkReply::ConnectionRefusedError:
        return FailureKind::ConnectionRefused;
    case QNetworkReply::TimeoutError:
        return FailureKind::TimedOut;
    case QNetworkReply::HostNotFoundError:
        return FailureKind::HostNotFound;
    case QNetworkReply::RemoteHostClosedError:
        return FailureKind::ConnectionCut;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return FailureKind::ServerUnreachable;
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownProxyError:
        return FailureKind::ProxyRefused;
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return FailureKind::ProxyCredentials;
    // Takes in NoError and the errors Qt derives from HTTP replies, such as ContentNotFoundError,
    // whose sentence depends on the status code instead.
    default:
        return FailureKind::Unknown;
    }
}

FailureKind databaseFailureKind(const QString &nativeCode) {
    bool ok = false;
    const int code = nativeCode.toInt(&ok);
    // toInt() returns 0 for text that is not a number, so ok is what tells an unreadable code from
    // a real one.
    if (!ok)
        return FailureKind::Unknown;
    // A server that was never reached (2003) is kept apart from a connection lost later (2013),
    // because the advice to the user differs.
    switch (code) {
    case 2002: // no socket
    case 2003: // no server at the address
    case 2005: // unknown host
        return FailureKind::DatabaseUnreachable;
    case 1044:
    case 1045:
    case 1698:
        return FailureKind::WrongPassword;
    case 1049:
        return FailureKind::UnknownDatabase;
    case 2006:
    case 2013:
    case 2055:
        return FailureKind::LostConnection;
    default:
        return FailureKind::Unknown;
    }
}

// Looks for known English phrases anywhere in the text, whatever their case, so "open: Permission
// denied" gives AccessDenied. The groups are tried in order and the first match wins. Text with
// none of the phrases stays Unknown, and the user then sees just the system's words.
FailureKind fileFailureKind(const QString &systemText) {
    const auto has = [&](const char *words) {
        return systemText.contains(QLatin1String(words), Qt::CaseInsensitive);
    };
    if (has("No such file or directory") || has("cannot find the file") || has("cannot find the path"))
        return FailureKind::FileMissing;
    // Both mix-ups share one kind: a file where a folder belongs, and a folder where a file
    // belongs.
    if (has("Not a directory") || has("Is a directory") || has("directory name is invalid") ||
        has("Directory name invalid"))
        return FailureKind::PathInTheWay;
    if (has("Permission denied") || has("Access is denied") || has("being used by another process"))
        return FailureKind::AccessDenied;
    return FailureKind::Unknown;
}

} // namespace vela
