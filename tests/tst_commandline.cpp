/*
 * Checks how a program and its arguments become one Windows command line. quoting() sends one
 * argument at a time through quoteArgument, while wholeLine() sends a program with its argument
 * list through buildCommandLine, which returns an optional line. Both are data-driven: the slot
 * ending in _data fills a table and its partner runs once per row. Text is kept as QString and
 * crosses to std::wstring for the call and back for the comparison, so a mismatch prints readably.
 */
#include "platform/CommandLine.h"

#include <QStringList>
#include <QTest>

using vela::cmdline::buildCommandLine;
using vela::cmdline::quoteArgument;

namespace {

// Decodes as UTF-8, which the non-ASCII rows rely on. Reading stops at the first NUL, so the rows
// with a NUL inside build their text with QStringLiteral instead.
QString fromRaw(const char *text) {
    return QString::fromUtf8(text);
}

std::vector<std::wstring> toStd(const QStringList &list) {
    std::vector<std::wstring> out;
    for (const QString &s : list)
        out.push_back(s.toStdWString());
    return out;
}

} // namespace

// Expected lines follow the C runtime's splitting rules: 2n backslashes before a quote give n and
// open/close; 2n+1 give n and a literal quote; backslashes elsewhere are literal. The same cases run
// through CreateProcessW and CommandLineToArgvW in tests/windows/win32_smoke.cpp.
class TstCommandLine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void quoting_data();
    void quoting();
    void wholeLine_data();
    void wholeLine();
};

void TstCommandLine::quoting_data() {
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("expected");
    auto row = [](const char *name, const char *argument, const char *expected) {
        QTest::newRow(name) << fromRaw(argument) << fromRaw(expected);
    };
    row("plain", "/passive", "/passive");
    row("path without blanks", R"(C:\Castell\tools\x.msi)", R"(C:\Castell\tools\x.msi)");
    row("empty", "", R"("")");
    row("blank", "a b", R"("a b")");
    row("only blanks", "  ", R"("  ")");
    row("tab", "a\tb", "\"a\tb\"");
    row("newline", "a\nb", "\"a\nb\"");
    row("vertical tab", "a\vb", "\"a\vb\"");
    row("quote alone is quoted and escaped", R"(a"b)", R"("a\"b")");
    row("lone quote", R"(")", R"("\"")");
    row("backslash before quote", R"(a\"b)", R"("a\\\"b")");
    // Both backslashes are doubled and one more escapes the quote: five in a row, which split back
    // into two backslashes and a literal quote.
    row("two backslashes before quote", R"(a\\"b)", R"("a\\\\\"b")");
    // With no blank and no quote the argument gets no surrounding quotes, so this backslash stands
    // before no quote and stays single.
    row("trailing backslash unquoted stays", R"(dir\)", R"(dir\)");
    // Here the closing quote follows the backslash. Left single, it would make that quote literal
    // and the argument would run on into the next one.
    row("trailing backslash in quotes doubled", R"(C:\Program Files\)", R"("C:\Program Files\\")");
    row("two trailing backslashes in quotes", R"(a b\\)", R"("a b\\\\")");
    row("inner backslashes stay single", R"(a\\b c)", R"("a\\b c")");
    row("shell characters untouched", "&|^<>%PATH%!()", "&|^<>%PATH%!()");
    row("non-ASCII", "šćž", "šćž");
    row("non-ASCII with blank", "Đurđevdan š", R"("Đurđevdan š")");
}

void TstCommandLine::quoting() {
    QFETCH(QString, argument);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdWString(quoteArgument(argument.toStdWString())), expected);
}

void TstCommandLine::wholeLine_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("expected");
    QTest::newRow("installer by name")
        << fromRaw("msiexec.exe")
        << QStringList{fromRaw("/i"), fromRaw(R"(C:\Castell\tools\mariadb-10.1.11-winx64.msi)"),
                       fromRaw("/passive")}
        << true << fromRaw(R"(msiexec.exe /i C:\Castell\tools\mariadb-10.1.11-winx64.msi /passive)");
    QTest::newRow("install root with a blank")
        << fromRaw("msiexec.exe") << QStringList{fromRaw("/i"), fromRaw(R"(C:\Moj Folder\tools\x.msi)")}
        << true << fromRaw(R"(msiexec.exe /i "C:\Moj Folder\tools\x.msi")");
    QTest::newRow("program without arguments")
        << fromRaw(R"(C:\Castell\tools\python-3.7.0.exe)") << QStringList{} << true
        << fromRaw(R"(C:\Castell\tools\python-3.7.0.exe)");
    // The program's name is read up to the next quote with no escapes, so a trailing backslash
    // must not be doubled.
    QTest::newRow("program with blank is quoted verbatim")
        << fromRaw(R"(C:\Program Files\x\setup.exe)") << QStringList{fromRaw("")} << true
        << fromRaw(R"("C:\Program Files\x\setup.exe" "")");
    QTest::newRow("program with trailing backslash")
        << fromRaw(R"(C:\a b\)") << QStringList{} << true << fromRaw(R"("C:\a b\")");
    QTest::newRow("empty program") << QString() << QStringList{} << false << QString();
    QTest::newRow("quote in program") << fromRaw(R"(a"b.exe)") << QStringList{} << false << QString();
    // QStringLiteral takes its length from the array, so the NUL stays inside the string. The
    // builder is expected to refuse such text as a whole, not to cut it at the NUL.
    QTest::newRow("NUL in program") << QStringLiteral("a\0b.exe") << QStringList{} << false << QString();
    QTest::newRow("NUL in argument") << fromRaw("x.exe")
                                     << QStringList{QStringLiteral("ok"), QStringLiteral("a\0b")} << false
                                     << QString();
}

void TstCommandLine::wholeLine() {
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(bool, valid);
    QFETCH(QString, expected);
    const auto line = buildCommandLine(program.toStdWString(), toStd(arguments));
    // Compared before the contents, because a refused row has no line to dereference; its expected
    // text is then not looked at.
    QCOMPARE(line.has_value(), valid);
    if (line)
        QCOMPARE(QString::fromStdWString(*line), expected);
}

QTEST_APPLESS_MAIN(TstCommandLine)

#include "tst_commandline.moc"
