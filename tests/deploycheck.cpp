// Run from an unpacked portable folder (scripts/build-windows): loads every run-time part the tool
// needs the way the tool loads it, so that a DLL or plugin missing from the folder shows here and not
// on a technician's machine. Prints one line per part; exit 0 when all are there.
#include <QApplication>
#include <QSqlDatabase>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStyle>
#include <QTextStream>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QTextStream out(stdout);
    int failures = 0;
    auto check = [&](bool ok, const QString &what) {
        out << (ok ? "ok    " : "FAIL  ") << what << Qt::endl;
        failures += ok ? 0 : 1;
    };

    check(QGuiApplication::platformName() == QLatin1String("windows"),
          QStringLiteral("platform plugin: %1").arg(QGuiApplication::platformName()));
    check(QApplication::style()->objectName() == QLatin1String("windowsvista"),
          QStringLiteral("widget style: %1").arg(QApplication::style()->objectName()));

    {
        // The driver plugin loads libmariadb.dll only when a connection object is made.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("check"));
        check(db.isValid(), QStringLiteral("database driver QMYSQL"));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check"));

    // HTTPS: OpenSSL, loaded by name at run time, with the trusted roots of the Windows certificate
    // store (Qt reads the system's "ROOT" store on Windows).
    check(QSslSocket::supportsSsl(),
          QStringLiteral("TLS library: %1").arg(QSslSocket::sslLibraryVersionString()));
    const int roots = int(QSslConfiguration::systemCaCertificates().size());
    check(roots > 0, QStringLiteral("trusted roots from the Windows certificate store: %1").arg(roots));
    return failures == 0 ? 0 : 1;
}
