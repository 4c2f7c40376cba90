// The office's depot command: publishes a depot folder (lists and signs its files) and mirrors a
// depot into a folder that a technician carries to a site without internet.
#include "depot/DepotKey.h"
#include "depot/Minisign.h"
#include "depot/Mirror.h"
#include "depot/Publisher.h"
#include "platform/Console.h"
#include "platform/Settings.h"
#include "platform/SystemPlatform.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTextStream>

#include <cstdio>

namespace {

// The whole help text: main() prints it for --help and for wrong usage, and the descriptions given
// to the parser's options are not shown. A command or option added in main() has to be written
// here too. The literal is read as UTF-8, so it goes through fromUtf8 before printing.
const char kUsage[] =
    "Upotreba:\n"
    "  vela-depot publish FOLDER --key TAJNI_KLJUČ [--password-file DATOTEKA] [--comment TEKST]\n"
    "                    [--timestamp SEKUNDE]\n"
    "      upisuje install/SHA256SUMS za sve datoteke foldera (veličina, BLAKE2b i SHA-256 svake)\n"
    "      i potpisuje ga ključem minisign\n"
    "  vela-depot sign FOLDER --key TAJNI_KLJUČ [--password-file DATOTEKA] [--comment TEKST]\n"
    "                 [--timestamp SEKUNDE]\n"
    "      potpisuje postojeći install/SHA256SUMS, ako se sve navedene datoteke slažu s njim;\n"
    "      potpisani komentar nosi datum potpisa (sada, ili --timestamp u sekundama od 1970, UTC):\n"
    "      računar koji je prihvatio spisak odbija svaki stariji\n"
    "  vela-depot mirror IZVOR FOLDER [--public-key RW…]\n"
    "      kopira depo (URL ili folder) u FOLDER i proverava svaku datoteku potpisanim spiskom;\n"
    "      bez --public-key važi ključ ugrađen u program, inače DepotPublicKey iz podešavanja\n";

// Flushes after each text, so that the progress of a long mirror run shows at once even when the
// output goes to a pipe or a file.
void print(FILE *to, const QString &text) {
    std::fputs(text.toUtf8().constData(), to);
    std::fputc('\n', to);
    std::fflush(to);
}

// Returns 1 so that a caller can write "return fail(…)": exit code 1 is a command that failed, 2
// is wrong usage.
int fail(const QString &text) {
    print(stderr, QStringLiteral("vela-depot: ") + text);
    return 1;
}

// Prints its own reason on each path that returns nothing, so main() only has to end with 1.
std::optional<vela::minisign::SecretKey> loadSecretKey(const QString &keyFile, const QString &passwordFile) {
    // The office's own key on its own machine, named on the command line: read where it is.
    QFile file(keyFile);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("tajni ključ %1 se ne može pročitati: %2").arg(keyFile, file.errorString()));
        return std::nullopt;
    }
    const QByteArray text = file.read(64 * 1024);
    QByteArray password;
    // A password is asked for only when the key says it is encrypted; with an unencrypted key
    // --password-file is ignored and parse() gets an empty password.
    if (vela::minisign::SecretKey::isEncrypted(text)) {
        // Stays empty when no password could be had, as with a password file that does not open.
        // An empty first line still counts as a given password and goes on to parse().
        std::optional<QByteArray> line;
        if (!passwordFile.isEmpty()) {
            QFile pw(passwordFile); // the office's own input, as the key
            if (pw.open(QIODevice::ReadOnly))
                line = pw.readLine(4096).trimmed();
        } else {
            line = vela::readSecretLine(QStringLiteral("Lozinka tajnog ključa: "));
        }
        if (!line) {
            fail(QStringLiteral("ključ %1 je zaštićen lozinkom, a lozinka nije data").arg(keyFile));
            return std::nullopt;
        }
        password = *line;
    }
    QString problem;
    auto key = vela::minisign::SecretKey::parse(text, password, &problem);
    password.fill('\0');
    if (!key)
        fail(QStringLiteral("%1: %2").arg(keyFile, problem));
    return key;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    // The same names as the installer's main() sets. Qt derives its default settings and data
    // locations from them, so they have to be set before Settings::load() in the mirror branch.
    QCoreApplication::setOrganizationName(QStringLiteral("Vela"));
    QCoreApplication::setApplicationName(QStringLiteral("VelaInstall"));

    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("publish, sign ili mirror"));
    const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("tajni ključ minisign"),
                                 QStringLiteral("file"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"), QStringLiteral("lozinka ključa"),
                                          QStringLiteral("file"));
    const QCommandLineOption comment(QStringLiteral("comment"), QStringLiteral("potpisani komentar"),
                                     QStringLiteral("text"));
    const QCommandLineOption publicKey(QStringLiteral("public-key"), QStringLiteral("javni ključ (RW…)"),
                                       QStringLiteral("key"));
    const QCommandLineOption timestamp(QStringLiteral("timestamp"), QStringLiteral("datum potpisa"),
                                       QStringLiteral("seconds"));
    parser.addOptions({key, passwordFile, comment, publicKey, timestamp});
    parser.addHelpOption();
    // parse() and not process(): process() would print Qt's own message and end the program
    // itself, while here the usage text and exit code 2 are chosen by this code.
    if (!parser.parse(QCoreApplication::arguments())) {
        print(stderr, parser.errorText() + QLatin1Char('\n') + QString::fromUtf8(kUsage));
        return 2;
    }
    const QStringList args = parser.positionalArguments();
    if (parser.isSet(QStringLiteral("help")) || args.isEmpty()) {
        // Help that was asked for goes to stdout with exit code 0; a call without a command is
        // wrong usage and goes to stderr with 2.
        print(args.isEmpty() && !parser.isSet(QStringLiteral("help")) ? stderr : stdout,
              QString::fromUtf8(kUsage));
        return args.isEmpty() && !parser.isSet(QStringLiteral("help")) ? 2 : 0;
    }
    const QString command = args.first();

    // The two positional arguments are the command and its folder. With another count, or without
    // --key, neither branch matches and the call ends at the usage text below.
    if ((command == QLatin1String("publish") || command == QLatin1String("sign")) && args.size() == 2 &&
        parser.isSet(key)) {
        qint64 signedAt = QDateTime::currentSecsSinceEpoch();
        if (parser.isSet(timestamp)) {
            bool ok = false;
            signedAt = parser.value(timestamp).toLongLong(&ok);
            // 999999999999 passes and 1000000000000 does not; "abc", or a number too large for 64
            // bits, leaves ok false.
            if (!ok || signedAt < 0 || signedAt > 999999999999) // as many digits as the tool reads
                return fail(QStringLiteral("--timestamp traži broj sekundi od 1970. (UTC), a dato je \"%1\"")
                                .arg(parser.value(timestamp)));
        }
        const auto secret = loadSecretKey(parser.value(key), parser.value(passwordFile));
        if (!secret)
            return 1;
        const QByteArray text = parser.value(comment).toUtf8();
        const vela::PublishResult result = command == QLatin1String("publish")
                                               ? vela::publishDepot(args.at(1), *secret, text, signedAt)
                                               : vela::signDepotList(args.at(1), *secret, text, signedAt);
        if (!result.ok)
            return fail(result.problem);
        print(stdout, QStringLiteral("Potpisan install/SHA256SUMS (%1 datoteka), ključ %2")
                          .arg(result.files.size())
                          .arg(secret->publicKey().keyIdText()));
        return 0;
    }
    if (command == QLatin1String("mirror") && args.size() == 3) {
        vela::Settings settings = vela::Settings::load();
        if (parser.isSet(publicKey)) {
            // The built-in key comes before DepotPublicKey in the choice, so it is emptied for
            // --public-key to count. Only this run's settings object changes; no save is called.
            settings.pinnedDepotKey.clear();
            settings.depotPublicKey = parser.value(publicKey);
        }
        const vela::DepotKeyChoice choice = vela::depotKeyOf(settings);
        if (!choice.problem.isEmpty())
            return fail(choice.problem);
        if (!choice.key)
            return fail(QStringLiteral(
                "nema javnog ključa: zadajte --public-key ili DepotPublicKey u podešavanjima"));
        const vela::minisign::PublicKey *parsed = &*choice.key;
        // Declared before mirror, which is handed the object behind it: locals are destroyed in
        // reverse order, so the records outlive the mirror.
        const std::unique_ptr<vela::DepotListRecord> lists = vela::makeSystemDepotLists();
        vela::Mirror mirror(args.at(1), args.at(2), *parsed, settings.maxDownloadBytes, *lists);
        QObject::connect(&mirror, &vela::Mirror::line, &app,
                         [](const QString &line) { print(stdout, line); });
        // Capturing args by reference holds because exec() below returns before main()'s locals
        // go. The number given to exit() becomes the return value of exec(), so a failed mirror
        // ends the program with 1.
        QObject::connect(&mirror, &vela::Mirror::finished, &app, [&args](const vela::MirrorResult &result) {
            if (!result.ok) {
                QCoreApplication::exit(fail(result.problem));
                return;
            }
            print(stdout, QStringLiteral("Depo je kopiran u %1: preuzeto %2, već ispravno %3.")
                              .arg(args.at(2))
                              .arg(result.fetched)
                              .arg(result.kept));
            QCoreApplication::exit(0);
        });
        // Queued, so that start() runs inside the event loop. Called directly, a mirror that
        // finished at once would call exit() before exec() had begun, where it has no effect, and
        // the program would then wait without end.
        QMetaObject::invokeMethod(&mirror, &vela::Mirror::start, Qt::QueuedConnection);
        return QCoreApplication::exec();
    }
    print(stderr, QString::fromUtf8(kUsage));
    return 2;
}
