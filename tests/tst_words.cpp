// The words the technician reads: the toolkit's own buttons and menus in Serbian, and which of the
// system's texts on a file get which sentence of ours.
#include "platform/FailureText.h"
#include "ui/QtTexts.h"

#include <QAbstractButton>
#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace vela;

class TestWords : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { ui::installSerbianQtTexts(); }

    void boxButtons_data() {
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("text");
        QTest::newRow("OK") << int(QMessageBox::Ok) << QStringLiteral("U redu");
        QTest::newRow("Cancel") << int(QMessageBox::Cancel) << QStringLiteral("Otkaži");
        QTest::newRow("Yes") << int(QMessageBox::Yes) << QStringLiteral("&Da");
        QTest::newRow("No") << int(QMessageBox::No) << QStringLiteral("&Ne");
        QTest::newRow("Close") << int(QMessageBox::Close) << QStringLiteral("&Zatvori");
    }

    // Whatever box the tool or the toolkit shows, its standard buttons speak Serbian.
    void boxButtons() {
        QFETCH(int, button);
        QFETCH(QString, text);
        QMessageBox box;
        box.setStandardButtons(QMessageBox::StandardButton(button));
        QAbstractButton *shown = box.button(QMessageBox::StandardButton(button));
        QVERIFY(shown);
        // "Close" is "&Close" on some platforms, "Close" on others.
        QCOMPARE(shown->text().remove(QLatin1Char('&')), QString(text).remove(QLatin1Char('&')));
    }

    // An edit's right-click menu has no English entry.
    void editMenu() {
        QLineEdit edit(QStringLiteral("tekst"));
        const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
        QStringList texts;
        for (const QAction *a : menu->actions())
            if (!a->isSeparator())
                texts << a->text().section(QLatin1Char('\t'), 0, 0).remove(QLatin1Char('&'));
        QCOMPARE(texts,
                 (QStringList{QStringLiteral("Poništi"), QStringLiteral("Ponovi"), QStringLiteral("Iseci"),
                              QStringLiteral("Kopiraj"), QStringLiteral("Nalepi"), QStringLiteral("Obriši"),
                              QStringLiteral("Izaberi sve")}));
    }

    // The systems' own texts on a file, Linux's and Windows' alike, as they arrive in a message.
    void fileTexts_data() {
        QTest::addColumn<QString>("systemText");
        QTest::addColumn<int>("kind");
        using K = FailureKind;
        QTest::newRow("missing, Linux")
            << QStringLiteral("Unable to create file \"C:\\a\\b.zip\": No such file or directory")
            << int(K::FileMissing);
        QTest::newRow("missing path, Windows")
            << QStringLiteral("The system cannot find the path specified.") << int(K::FileMissing);
        QTest::newRow("missing file, Windows")
            << QStringLiteral("The system cannot find the file specified.") << int(K::FileMissing);
        QTest::newRow("refused, Linux") << QStringLiteral("Permission denied") << int(K::AccessDenied);
        QTest::newRow("refused, Windows") << QStringLiteral("Access is denied.") << int(K::AccessDenied);
        QTest::newRow("held, Windows")
            << QStringLiteral(
                   "The process cannot access the file because it is being used by another process.")
            << int(K::AccessDenied);
        QTest::newRow("a file for a folder") << QStringLiteral("Not a directory") << int(K::PathInTheWay);
        QTest::newRow("a file for a folder, Windows")
            << QStringLiteral("The directory name is invalid.") << int(K::PathInTheWay);
        QTest::newRow("a file for a folder, Wine")
            << QStringLiteral("Directory name invalid.") << int(K::PathInTheWay);
        QTest::newRow("a folder for a file") << QStringLiteral("Is a directory") << int(K::PathInTheWay);
        QTest::newRow("our own words")
            << QStringLiteral("Folder C:\\Castell\\tools\\ ne može da se otvori") << int(K::Unknown);
    }

    void fileTexts() {
        QFETCH(QString, systemText);
        QFETCH(int, kind);
        QCOMPARE(int(fileFailureKind(systemText)), kind);
        // A known kind leads with its sentence, the system's text on the line below.
        const QString shown = explainedFailure(Failure{fileFailureKind(systemText)}, systemText);
        QCOMPARE(shown.endsWith(QLatin1Char('\n') + systemText), kind != int(FailureKind::Unknown));
    }
};

QTEST_MAIN(TestWords)
#include "tst_words.moc"
