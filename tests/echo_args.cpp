// Started by the platform tests: writes the arguments it was given (after the first, which names the
// file) as UTF-8 lines into that file, then renames it into place so the test never reads half of it.
#include <QCoreApplication>
#include <QFile>

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2)
        return 2;
    const QString target = arguments.at(1);
    QFile out(target + QStringLiteral(".part"));
    if (!out.open(QIODevice::WriteOnly))
        return 3;
    for (const QString &argument : arguments.mid(2))
        out.write(argument.toUtf8() + '\n');
    out.close();
    QFile::remove(target);
    return out.rename(target) ? 0 : 4;
}
