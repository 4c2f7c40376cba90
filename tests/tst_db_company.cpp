/*
 * Drives the company window as a user would, by typing, pressing keys and clicking buttons, and
 * checks what it stores and shows. init() and cleanup() give each test its own window through the
 * fixture. Tests prepare and inspect the tables through m_side, apart from the window's own work,
 * so they see what was really stored. Message boxes are not answered by hand: m_boxes records them
 * and gives the answers set beforehand. The later tests break the server, the schema or a single
 * statement and check that nothing is left half changed.
 */
#include "support/CompanyWindowFixture.h"

#include "company/CompanyStore.h"
#include "ui/kod_F_Vela_Install.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTableView>
#include <QThreadPool>
#include <QToolButton>
#include <QtTest>

#include <memory>

using namespace vela;
using vela::test::CompanyWindowFixture;
using vela::test::TestDatabase;

namespace {

// The order here is the order of storedRecord(). The registration number comes before JID, while
// the list of required boxes has JID (Edit13) before the registration number (Edit9).
const char *kFirmaColumns = "firma_naziv, firma_adresa, firma_pbroj, firma_grad, firma_telefon, firma_email, "
                            "firma_pib, firma_matbroj, firma_JID, firma_sifdel, firma_vlasnik";

} // namespace

// The fixture is a protected base, so its helpers are at hand in the tests but are not part of the
// public face. QObject has to come first for moc.
class TestCompanyWindow : public QObject, protected CompanyWindowFixture {
    Q_OBJECT

public:
    // The apostrophes in the name go through every save of the typed record, so a value pasted
    // unescaped into an SQL statement would break it.
    TestCompanyWindow()
        : CompanyWindowFixture(QStringLiteral("Kafana 'Kod Mike'"), QStringLiteral("kafana@primer.rs")) {}

private:
    QComboBox *station() const { return child<QComboBox>(QStringLiteral("ComboBox1")); }
    QWidget *focused() const { return QApplication::focusWidget(); }
    // A saved record is announced in this caption and a saved account in the next one. Tests check
    // both, so that a message in the wrong band is noticed.
    QLabel *recordCaption() const { return child<QLabel>(QStringLiteral("LabelOsnovniPodaci")); }
    QLabel *accountCaption() const { return child<QLabel>(QStringLiteral("LabelTekuciRacuni")); }

    // Gives the columns of one row as text. A row that does not exist gives an empty list instead
    // of a crash, so a comparison with it fails in the ordinary way.
    QStringList storedRecord(int row = 0) {
        const QList<QStringList> rows =
            m_side->rows(QStringLiteral("SELECT %1 FROM firma").arg(QLatin1String(kFirmaColumns)));
        return rows.value(row);
    }
    // One text per article, such as "20/3" for PDV 20 and Tarifa 3. The order by id makes two
    // calls comparable element by element.
    QStringList articles() {
        QStringList out;
        for (const QStringList &r :
             m_side->rows(QStringLiteral("SELECT PDV, Tarifa FROM artikli ORDER BY id")))
            out << r.join(QLatin1Char('/'));
        return out;
    }
    // A window on a database that cannot be used: another port or another password.
    std::unique_ptr<TFFirma> brokenWindow(Database &db) { return std::make_unique<TFFirma>(db, *m_platform); }

private Q_SLOTS:
    void init() { setUpWindow(); }
    void cleanup() { tearDownWindow(); }

    // Pins the state before any load or save: empty boxes, station 1 of 10, an empty list and
    // neither VAT option chosen, although the label already reads "nije".
    void firstOpening() {
        QCOMPARE(m_window->objectName(), QStringLiteral("FFirma"));
        QCOMPARE(m_window->size(), QSize(782, 628));
        for (const auto &[name, value] : typical())
            QVERIFY2(edit(QString::fromLatin1(name))->text().isEmpty(), name);
        QCOMPARE(station()->currentText(), QStringLiteral("1"));
        QCOMPARE(station()->count(), 10);
        QVERIFY(station()->isEditable());
        QVERIFY(!child<QRadioButton>(QStringLiteral("RadioGroup2Da"))->isChecked());
        QVERIFY(!child<QRadioButton>(QStringLiteral("RadioGroup2Ne"))->isChecked());
        QCOMPARE(child<QLabel>(QStringLiteral("Label3"))->text(), QStringLiteral("nije"));
        QCOMPARE(edit(QStringLiteral("Edit13"))->maxLength(), 10);
        QCOMPARE(button(QStringLiteral("OPCIJA21"))->toolTip(), QStringLiteral("Izadji"));
        QVERIFY(gridRows().isEmpty());

        // Pressing save at once names the first box.
        click(QStringLiteral("OPCIJA54"));
        // The whole list is compared, so a second box for the next empty field would fail the test
        // too.
        QCOMPARE(m_boxes->texts(), QStringList{QStringLiteral("Unesite naziv korisnika")});
        QCOMPARE(focused(), edit(QStringLiteral("Edit2")));
    }

    void requiredFields_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("message");
        // Each row empties its box and every box tested after it: the message must still be the
        // one of this box, which shows the order of the checks.
        QTest::newRow("name") << QStringLiteral("Edit2") << QStringLiteral("Unesite naziv korisnika");
        QTest::newRow("street") << QStringLiteral("Edit3") << QStringLiteral("Unesite ulicu i broj");
        QTest::newRow("postal code") << QStringLiteral("Edit4") << QStringLiteral("Unesite poštanski broj");
        QTest::newRow("town") << QStringLiteral("Edit5") << QStringLiteral("Unesite grad");
        QTest::newRow("telephone") << QStringLiteral("Edit6") << QStringLiteral("Unesite telefon korisnika");
        QTest::newRow("e-mail") << QStringLiteral("Edit7") << QStringLiteral("Unesite email korisnika");
        QTest::newRow("PIB") << QStringLiteral("Edit8") << QStringLiteral("Unesite PIB korisnika");
        QTest::newRow("JID") << QStringLiteral("Edit13") << QStringLiteral("Unesite JID korisnika");
        QTest::newRow("registration")
            << QStringLiteral("Edit9") << QStringLiteral("Unesite matični broj korisnika");
        QTest::newRow("owner") << QStringLiteral("Edit11") << QStringLiteral("Unesite ime vlasnika");
    }

    // Leaves the boxes before the tested one filled and empties the rest. For Edit8 that clears
    // Edit8, Edit13, Edit9 and Edit11, and the PIB message must appear. A refused save must show a
    // single box, focus the empty field and write nothing.
    void requiredFields() {
        QFETCH(QString, box);
        QFETCH(QString, message);
        // This is the order of the checks, not of the Enter key: Edit13 comes before Edit9. Edit10
        // is absent because it may be left empty, as saveStoresWhatWasTyped() shows.
        const QStringList order = {QStringLiteral("Edit2"), QStringLiteral("Edit3"),  QStringLiteral("Edit4"),
                                   QStringLiteral("Edit5"), QStringLiteral("Edit6"),  QStringLiteral("Edit7"),
                                   QStringLiteral("Edit8"), QStringLiteral("Edit13"), QStringLiteral("Edit9"),
                                   QStringLiteral("Edit11")};
        typeRecord();
        for (qsizetype i = order.indexOf(box); i < order.size(); ++i)
            edit(order.at(i))->clear();
        const QStringList before = storedRecord();
        // A valid station with no row in cmd yet. If the save went on in spite of the missing
        // field, the row count below would become 1.
        station()->setCurrentText(QStringLiteral("5"));

        click(QStringLiteral("OPCIJA54"));

        QCOMPARE(m_boxes->ids(), QStringList{ui::box::kRequiredField});
        QCOMPARE(m_boxes->texts(), QStringList{message});
        QCOMPARE(focused(), edit(box));
        QCOMPARE(storedRecord(), before);
        QCOMPARE(m_side->scalar(QStringLiteral("SELECT COUNT(*) FROM cmd")).toInt(), 0);
    }

    // Covers the values in both directions: what the save changes on the way to the table, what it
    // leaves in the boxes, and what the next load brings back.
    void saveStoresWhatWasTyped() {
        typeRecord();
        // Only PIB, JID and registration number lose blanks and control characters at both ends.
        edit(QStringLiteral("Edit8"))->setText(QStringLiteral("\t10123456 "));
        edit(QStringLiteral("Edit13"))->setText(QStringLiteral("  JID77 "));
        edit(QStringLiteral("Edit9"))->setText(QStringLiteral("\t07654321 "));
        edit(QStringLiteral("Edit11"))->setText(QStringLiteral("Mika O'Brien "));
        // A single blank is not empty, so it passes the check for a required field and is stored
        // untrimmed.
        edit(QStringLiteral("Edit2"))->setText(QStringLiteral(" "));
        edit(QStringLiteral("Edit10"))->clear();

        click(QStringLiteral("OPCIJA54"));

        // Said in the band's caption for a moment, without a box.
        QVERIFY2(m_boxes->boxes.isEmpty(), qPrintable(m_boxes->texts().join(QLatin1Char('\n'))));
        QCOMPARE(recordCaption()->text(), QStringLiteral("Sačuvano"));
        // As large as the band's text (the window's), not the small caption's size.
        recordCaption()->ensurePolished();
        QCOMPARE(QFontInfo(recordCaption()->font()).pixelSize(), QFontInfo(m_window->font()).pixelSize());
        QCOMPARE(accountCaption()->text(), QStringLiteral("Tekući računi"));
        // The caption goes back by itself after a while, so the test polls for up to 10 seconds
        // instead of expecting it at once.
        QTRY_COMPARE_WITH_TIMEOUT(recordCaption()->text(), QStringLiteral("Osnovni podaci"), 10000);
        // In column order: "07654321" is the registration number from Edit9 and "JID77" comes from
        // Edit13. The empty text is the cleared Edit10, and the owner keeps the trailing blank.
        QCOMPARE(storedRecord(),
                 (QStringList{QStringLiteral(" "), QStringLiteral("Njegoševa 12"), QStringLiteral("11000"),
                              QStringLiteral("Beograd"), QStringLiteral("011/123-456"),
                              QStringLiteral("kafana@primer.rs"), QStringLiteral("10123456"),
                              QStringLiteral("07654321"), QStringLiteral("JID77"), QStringLiteral(""),
                              QStringLiteral("Mika O'Brien ")}));
        // The boxes keep what was typed; a load then shows what is stored.
        QCOMPARE(edit(QStringLiteral("Edit8"))->text(), QStringLiteral("\t10123456 "));
        click(QStringLiteral("OPCIJA52"));
        QCOMPARE(edit(QStringLiteral("Edit8"))->text(), QStringLiteral("10123456"));
        QCOMPARE(edit(QStringLiteral("Edit11"))->text(), QStringLiteral("Mika O'Brien "));
        QCOMPARE(edit(QStringLiteral("Edit10"))->text(), QString());
    }

    void trim_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::newRow("blanks") << QStringLiteral("  12 34  ") << QStringLiteral("12 34");
        // QChar(0) puts a real NUL at the front. The blank after \x1f also ends that escape, which
        // would otherwise take in the digits 1 and 2.
        QTest::newRow("controls 0..32")
            << QString(QChar(0)) + QStringLiteral("\x01\x1f 12\r\n\x20") << QStringLiteral("12");
        // The text is joined from pieces because "\x7f12" would be read as one long hexadecimal
        // escape. Trimming goes by code 32 and below, so neither 127 nor the no-break space 0xA0
        // counts, though both look blank.
        QTest::newRow("code 127 and no-break space stay")
            << QStringLiteral("\x7f") + QStringLiteral("12") + QChar(0xA0)
            << QStringLiteral("\x7f") + QStringLiteral("12") + QChar(0xA0);
        QTest::newRow("only blanks") << QStringLiteral("   ") << QString();
    }

    // Calls the trimming function directly, which allows characters such as NUL that are awkward
    // to pass through a line edit.
    void trim() {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QCOMPARE(company::trimControl(typed), stored);
    }

    // The save addresses the table as a whole, not a particular row. With a second row present,
    // both end up holding the typed record and no third one is added.
    void saveOverwritesEveryRow() {
        m_side->exec(QStringLiteral("INSERT INTO firma (firma_naziv) VALUES ('Druga')"));
        typeRecord();
        click(QStringLiteral("OPCIJA54"));
        QVERIFY(m_boxes->boxes.isEmpty());
        QCOMPARE(m_side->scalar(QStringLiteral("SELECT COUNT(*) FROM firma")).toInt(), 2);
        QCOMPARE(storedRecord(0), storedRecord(1));
        QCOMPARE(storedRecord(0).first(), QStringLiteral("Kafana 'Kod Mike'"));
    }

    // A load from an empty table clears the text boxes but has no VAT status to show, so the
    // option from the earlier load stays. The first save then inserts a row, and the second must
    // update it instead of adding another.
    void emptyTableLoadsEmptyAndSaveInserts() {
        click(QStringLiteral("OPCIJA52")); // stored status 1
        m_side->exec(QStringLiteral("DELETE FROM firma"));
        // Fills the boxes first. Without this, finding them empty after the load would prove
        // nothing.
        typeRecord();
        click(QStringLiteral("OPCIJA52"));
        for (const auto &[name, value] : typical())
            QVERIFY2(edit(QString::fromLatin1(name))->text().isEmpty(), name);
        QVERIFY(child<QRadioButton>(QStringLiteral("RadioGroup2Ne"))->isChecked()); // left as it was

        typeRecord();
        click(QStringLiteral("OPCIJA54"));
        QVERIFY(m_boxes->boxes.isEmpty());
        QCOMPARE(m_side->scalar(QStringLiteral("SELECT COUNT(*) FROM firma")).toInt(), 1);
        QCOMPARE(storedRecord().first(), QStringLiteral("Kafana 'Kod Mike'"));
        click(QStringLiteral("OPCIJA54"));
        QCOMPARE(m_side->scalar(QStringLiteral("SELECT COUNT(*) FROM firma")).toInt(), 1);
    }

    // The 55 in the existing row shows that a save leaves a known station's numbers alone. Station
    // 7 is saved twice and must appear once, with both numbers at 0.
    void stationRowAddedOnce() {
        m_side->exec(QStringLiteral("INSERT INTO cmd (Broj_Kase, BrojCMD) VALUES (1, 55)"));
        typeRecord();
        click(QStringLiteral("OPCIJA54")); // station 1 exists already
        QCOMPARE(m_side->scalar(QStringLiteral("SELECT COUNT(*) FROM cmd")).toInt(), 1);

        station()->setCurrentText(QStringLiteral("7"));
        click(QStringLiteral("OPCIJA54"));
        click(QStringLiteral("OPCIJA54"));
        QVERIFY(m_boxes->boxes.isEmpty());
        QCOMPARE(m_side->rows(
                     QStringLiteral("SELECT Broj_Kase, BrojCMD, BrojCMDServis FROM cmd ORDER BY Broj_Kase")),
                 (QList<QStringList>{{QStringLiteral("1"), QStringLiteral("55"), QStringLiteral("0")},
                                     {QStringLiteral("7"), QStringLiteral("0"), QStringLiteral("0")}}));
    }

    // The accepted range is 1 to 10, with blanks around the number allowed. The other rows are
    // refused as a whole: "3.5" is not rounded, and text after a leading number is not dropped.
    void stationBox_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("stored"); // 0: refused
        QTest::newRow("10") << QStringLiteral("10") << 10;
        QTest::newRow("blanks around") << QStringLiteral(" 3 ") << 3;
        QTest::newRow("0") << QStringLiteral("0") << 0;
        QTest::newRow("11") << QStringLiteral("11") << 0;
        QTest::newRow("negative") << QStringLiteral("-1") << 0;
        QTest::newRow("fraction") << QStringLiteral("3.5") << 0;
        QTest::newRow("letters") << QStringLiteral("dva") << 0;
        QTest::newRow("empty") << QString() << 0;
        QTest::newRow("injection") << QStringLiteral("1); DROP TABLE cmd; --") << 0;
    }

    // One body for both outcomes, chosen by whether the expected number is 0. A refusal must leave
    // the company record as it was too, so an invalid station may not let the first half of the
    // save through.
    void stationBox() {
        QFETCH(QString, typed);
        QFETCH(int, stored);
        typeRecord();
        const QStringList before = storedRecord();
        station()->setCurrentText(typed);
        click(QStringLiteral("OPCIJA54"));
        const QList<QStringList> cmd = m_side->rows(QStringLiteral("SELECT Broj_Kase FROM cmd"));
        if (stored) {
            QVERIFY(m_boxes->boxes.isEmpty());
            QCOMPARE(cmd, QList<QStringList>{{QString::number(stored)}});
            QCOMPARE(storedRecord().first(), QStringLiteral("Kafana 'Kod Mike'"));
        } else {
            QCOMPARE(m_boxes->ids(), QStringList{ui::box::kInvalidStation});
            QCOMPARE(m_boxes->texts(), QStringList{QStringLiteral("Unesite broj stanice (1 - 10)")});
            QCOMPARE(m_boxes->boxes.first().icon, ui::MessageBox::Icon::Warning);
            QCOMPARE(m_boxes->boxes.first().title, QStringLiteral("Podaci o korisniku"));
            QVERIFY(cmd.isEmpty());
            QCOMPARE(storedRecord(), before);
            // QCOMPARE needs both sides to have the same type, hence the cast to the type that
            // focused() returns.
            QCOMPARE(focused(), static_cast<QWidget *>(station()));
        }
    }

    // Up is not simply the reverse of Down: Down from Edit13 leads to Edit10, but Up from Edit10
    // leads to Edit9. At the ends, Up in Edit2 and Down in Edit11 stay put, while Enter in Edit11
    // goes back to Edit10.
    void navigation_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("to"); // empty: the focus stays
        const struct {
            const char *box, *up, *down, *enter;
        } moves[] = {
            {"Edit2", "", "Edit3", "Edit3"},         {"Edit3", "Edit2", "Edit4", "Edit4"},
            {"Edit4", "Edit3", "Edit5", "Edit5"},    {"Edit5", "Edit4", "Edit6", "Edit6"},
            {"Edit6", "Edit5", "Edit7", "Edit7"},    {"Edit7", "Edit6", "Edit8", "Edit8"},
            {"Edit8", "Edit7", "Edit9", "Edit9"},    {"Edit9", "Edit8", "Edit13", "Edit13"},
            {"Edit13", "Edit9", "Edit10", "Edit10"}, {"Edit10", "Edit9", "Edit11", "Edit11"},
            {"Edit11", "Edit10", "", "Edit10"},
        };
        // Three rows for each of the 11 boxes make 33. The two added below cover the keypad's own
        // Enter code and a key that must not move the focus.
        for (const auto &m : moves) {
            QTest::addRow("%s up", m.box)
                << QString::fromLatin1(m.box) << int(Qt::Key_Up) << QString::fromLatin1(m.up);
            QTest::addRow("%s down", m.box)
                << QString::fromLatin1(m.box) << int(Qt::Key_Down) << QString::fromLatin1(m.down);
            QTest::addRow("%s enter", m.box)
                << QString::fromLatin1(m.box) << int(Qt::Key_Return) << QString::fromLatin1(m.enter);
        }
        QTest::newRow("Edit5 keypad enter")
            << QStringLiteral("Edit5") << int(Qt::Key_Enter) << QStringLiteral("Edit6");
        QTest::newRow("Edit5 left") << QStringLiteral("Edit5") << int(Qt::Key_Left) << QString();
    }

    // Presses one key in one box and looks at where the focus went. A box reached this way must
    // have its text selected, so that typing replaces it.
    void navigation() {
        QFETCH(QString, from);
        QFETCH(int, key);
        QFETCH(QString, to);
        // Gives the boxes text. With empty ones the comparison of selected text and text would
        // hold even if nothing were selected.
        typeRecord();
        QLineEdit *start = edit(from);
        start->setFocus();
        // Focus arrives through the event loop and needs an active window, so it is waited for
        // before the key is sent.
        QTRY_COMPARE(focused(), start);
        QTest::keyClick(start, Qt::Key(key));
        QLineEdit *target = to.isEmpty() ? start : edit(to);
        QCOMPARE(focused(), target);
        if (!to.isEmpty())
            QCOMPARE(target->selectedText(), target->text());
        QVERIFY(m_boxes->boxes.isEmpty());
    }

    // Follows Qt's focus chain from Edit2 and notes the widgets where Tab can stop. Here ComboBox1
    // lies between Edit11 and Edit13, unlike in the order of the Enter key.
    void tabOrder() {
        const QStringList expected = {
            QStringLiteral("Edit2"),  QStringLiteral("Edit3"),     QStringLiteral("Edit4"),
            QStringLiteral("Edit5"),  QStringLiteral("Edit6"),     QStringLiteral("Edit7"),
            QStringLiteral("Edit8"),  QStringLiteral("Edit9"),     QStringLiteral("Edit10"),
            QStringLiteral("Edit11"), QStringLiteral("ComboBox1"), QStringLiteral("Edit13")};
        QWidget *w = edit(QStringLiteral("Edit2"));
        QStringList got;
        // The chain is a ring, so the size limit is what ends the walk. With too few stops it
        // would come round again and the repeated names would fail the comparison.
        while (w && got.size() < expected.size()) {
            // The chain also holds labels, hidden widgets and inner parts. The line edit inside an
            // editable combo box passes its focus on to the box, and the test for a focus proxy
            // keeps it from being counted as a second stop.
            if (!w->focusProxy() && w->focusPolicy() != Qt::NoFocus && w->isVisible())
                got << w->objectName();
            w = w->nextInFocusChain();
        }
        QCOMPARE(got, expected);
    }

    // Loads over a window with its own contents, to tell apart what a load replaces and what it
    // leaves: the station stays at 4, while the two account boxes are emptied and the list is
    // filled.
    void loadShowsStoredRecord() {
        // The doubled apostrophe is SQL's way of writing one, so the name is stored as Č'as.
        // Status 2 is the value that selects "Da".
        m_side->exec(QStringLiteral(
            "UPDATE firma SET firma_naziv='Č''as', firma_adresa='A 1', firma_pbroj='21000', firma_grad='Novi "
            "Sad', "
            "firma_telefon='021', firma_email='x@y.rs', firma_pib='100200300', firma_JID='J1', "
            "firma_matbroj='123', firma_sifdel='4711', firma_vlasnik='Žika', firma_sisPDV=2"));
        m_side->exec(QStringLiteral(
            "INSERT INTO firmatekrac (Banka, TEKUCIRACUN) VALUES ('B1', '160-1'), ('B2', '205-2')"));
        station()->setCurrentText(QStringLiteral("4"));
        edit(QStringLiteral("Edit23"))->setText(QStringLiteral("x"));
        edit(QStringLiteral("Edit24"))->setText(QStringLiteral("y"));

        click(QStringLiteral("OPCIJA52"));

        QVERIFY(m_boxes->boxes.isEmpty());
        // In the order of the boxes, so Edit13 (JID) stands before Edit9 (registration number),
        // unlike in storedRecord().
        const QStringList shown = {
            QStringLiteral("Edit2"),  QStringLiteral("Edit3"),  QStringLiteral("Edit4"),
            QStringLiteral("Edit5"),  QStringLiteral("Edit6"),  QStringLiteral("Edit7"),
            QStringLiteral("Edit8"),  QStringLiteral("Edit13"), QStringLiteral("Edit9"),
            QStringLiteral("Edit10"), QStringLiteral("Edit11")};
        QStringList texts;
        for (const QString &name : shown)
            texts << edit(name)->text();
        QCOMPARE(texts,
                 (QStringList{QStringLiteral("Č'as"), QStringLiteral("A 1"), QStringLiteral("21000"),
                              QStringLiteral("Novi Sad"), QStringLiteral("021"), QStringLiteral("x@y.rs"),
                              QStringLiteral("100200300"), QStringLiteral("J1"), QStringLiteral("123"),
                              QStringLiteral("4711"), QStringLiteral("Žika")}));
        QCOMPARE(station()->currentText(), QStringLiteral("4"));
        QVERIFY(child<QRadioButton>(QStringLiteral("RadioGroup2Da"))->isChecked());
        QCOMPARE(child<QLabel>(QStringLiteral("Label3"))->text(), QStringLiteral("jeste"));
        // The list shows the account number first and then the bank, the reverse of the column
        // order in the insert.
        QCOMPARE(gridRows(), (QStringList{QStringLiteral("160-1|B1"), QStringLiteral("205-2|B2")}));
        QVERIFY(edit(QStringLiteral("Edit23"))->text().isEmpty());
        QVERIFY(edit(QStringLiteral("Edit24"))->text().isEmpty());

        // Loading again reads what is committed now, not what was read before.
        m_side->exec(QStringLiteral("UPDATE firma SET firma_naziv='Novo ime'"));
        click(QStringLiteral("OPCIJA52"));
        QCOMPARE(edit(QStringLiteral("Edit2"))->text(), QStringLiteral("Novo ime"));
    }

    // Just 1 and 2 are known values. NULL and 3 leave the option and the word from the load
    // before, which is why the test loads twice.
    void loadVatStatus_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("da");
        QTest::addColumn<bool>("ne");
        QTest::addColumn<QString>("word");
        // The first load stores 2 ("Da", "jeste"); the second load reads the row's value.
        QTest::newRow("1") << QStringLiteral("1") << false << true << QStringLiteral("nije");
        QTest::newRow("2") << QStringLiteral("2") << true << false << QStringLiteral("jeste");
        QTest::newRow("NULL keeps") << QStringLiteral("NULL") << true << false << QStringLiteral("jeste");
        QTest::newRow("3 keeps") << QStringLiteral("3") << true << false << QStringLiteral("jeste");
    }

    void loadVatStatus() {
        QFETCH(QString, stored);
        QFETCH(bool, da);
        QFETCH(bool, ne);
        QFETCH(QString, word);
        m_side->exec(QStringLiteral("UPDATE firma SET firma_sisPDV = 2"));
        click(QStringLiteral("OPCIJA52"));
        // The value is pasted in without quotes, so the row "NULL" sets a real SQL NULL and not a
        // text.
        m_side->exec(QStringLiteral("UPDATE firma SET firma_sisPDV = %1").arg(stored));
        click(QStringLiteral("OPCIJA52"));
        QCOMPARE(child<QRadioButton>(QStringLiteral("RadioGroup2Da"))->isChecked(), da);
        QCOMPARE(child<QRadioButton>(QStringLiteral("RadioGroup2Ne"))->isChecked(), ne);
        QCOMPARE(child<QLabel>(QStringLiteral("Label3"))->text(), word);
    }

    // Enter adds the account from the bank name but not from the account number, since at that
    // point the bank has yet to be typed.
    void addAccount_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("adds");
        QTest::newRow("button") << QStringLiteral("button") << true;
        QTest::newRow("Enter in bank name") << QStringLiteral("enter-bank") << true;
        QTest::newRow("Enter in account number") << QStringLiteral("enter-number") << false;
    }

    // The account that is there beforehand shows that an add appends and that the list is read
    // again as a whole: both rows must appear although nothing was loaded before.
    void addAccount() {
        QFETCH(QString, how);
        QFETCH(bool, adds);
        m_side->exec(QStringLiteral("INSERT INTO firmatekrac (Banka, TEKUCIRACUN) VALUES ('Stara', '111')"));
        QLineEdit *number = edit(QStringLiteral("Edit23"));
        QLineEdit *bank = edit(QStringLiteral("Edit24"));
        number->setText(QStringLiteral("160-0000123-45"));
        bank->setText(QStringLiteral("Banka 'Intesa'"));

        if (how == QLatin1String("button")) {
            click(QStringLiteral("OPCIJA55"));
        } else {
            QLineEdit *target = how == QLatin1String("enter-bank") ? bank : number;
            target->setFocus();
            QTest::keyClick(target, Qt::Key_Return);
            // The key press goes straight to the widget, so the test has to wait for the step it
            // may have started before it reads the table.
            waitForStep();
        }

        QVERIFY(m_boxes->boxes.isEmpty());
        const QList<QStringList> stored =
            m_side->rows(QStringLiteral("SELECT Banka, TEKUCIRACUN FROM firmatekrac ORDER BY rbr"));
        // For the number box it is enough that no second row appeared and the typed text is still
        // there to be completed.
        if (!adds) {
            QCOMPARE(stored.size(), 1);
            QCOMPARE(number->text(), QStringLiteral("160-0000123-45"));
            return;
        }
        QCOMPARE(stored,
                 (QList<QStringList>{{QStringLiteral("Stara"), QStringLiteral("111")},
                                     {QStringLiteral("Banka 'Intesa'"), QStringLiteral("160-0000123-45")}}));
        QCOMPARE(gridRows(),
                 (QStringList{QStringLiteral("111|Stara"), QStringLiteral("160-0000123-45|Banka 'Intesa'")}));
        QVERIFY(number->text().isEmpty());
        QVERIFY(bank->text().isEmpty());
        // The window is ready for the next account: both boxes are empty and the cursor is back in
        // the number.
        QCOMPARE(focused(), number);
        QCOMPARE(accountCaption()->text(), QStringLiteral("Sačuvano"));
        QCOMPARE(recordCaption()->text(), QStringLiteral("Osnovni podaci"));
    }

    // Four accounts fit in the band at once, each name on one line and whole; the other bands keep
    // their heights.
    void accountGridShowsFourRows() {
        // Five accounts for a list that must show four, so the fifth proves that the fit does not
        // come from a short list. The names differ in length, which the width check below needs.
        const QStringList banks = {QStringLiteral("Komercijalna banka"), QStringLiteral("Banca Intesa"),
                                   QStringLiteral("Raiffeisen banka"), QStringLiteral("Poštanska štedionica"),
                                   QStringLiteral("OTP banka")};
        // The index completes the number: for 0 it becomes 205-000000012340-78, so the five
        // numbers are distinct and equally long.
        for (qsizetype i = 0; i < banks.size(); ++i)
            m_side->exec(QStringLiteral("INSERT INTO firmatekrac (Banka, TEKUCIRACUN) VALUES (:b, :n)"),
                         {{QStringLiteral("b"), banks.at(i)},
                          {QStringLiteral("n"), QStringLiteral("205-00000001234%1-78").arg(i)}});
        click(QStringLiteral("OPCIJA52"));
        QCOMPARE(gridRows().size(), 5);

        // Fixed heights in pixels. Room gained for the list by squeezing one of these bands would
        // fail here.
        const std::pair<const char *, int> bands[] = {
            {"PanelNaslov", 21}, {"PanelOsnovni", 299}, {"PanelPDV", 52}, {"PanelDno", 54}};
        for (const auto &[band, height] : bands)
            QCOMPARE(child<QWidget>(QLatin1String(band))->height(), height);
        // The button bands are as tall as their caption and buttons.
        for (const char *band : {"PanelOsnovniDugmad", "PanelRacuniDugmad"}) {
            auto *frame = child<QWidget>(QLatin1String(band));
            // geometry() is given in the coordinates of the button's parent, so it can be held
            // against the band's own rectangle. A button that sticks out by one pixel fails.
            for (auto *button : frame->findChildren<QToolButton *>())
                QVERIFY2(frame->rect().contains(button->geometry()), band);
        }

        auto *grid = child<QTableView>(QStringLiteral("DBGrid4"));
        const QFontMetrics metrics(grid->font());
        const int viewportWidth = grid->viewport()->width();
        // A row fits when its top is not above the visible area and its bottom is not below it.
        // With rows of 25 pixels, the fourth starts at 75 and needs a height of at least 100.
        for (int row = 0; row < 4; ++row) {
            QVERIFY2(grid->rowViewportPosition(row) >= 0 &&
                         grid->rowViewportPosition(row) + grid->rowHeight(row) <= grid->viewport()->height(),
                     qPrintable(QStringLiteral("row %1 of %2 px: %3 + %4")
                                    .arg(row)
                                    .arg(grid->viewport()->height())
                                    .arg(grid->rowViewportPosition(row))
                                    .arg(grid->rowHeight(row))));
            // A row lower than the font's line height would fit more easily but cut the letters.
            QVERIFY(grid->rowHeight(row) >= metrics.height());
        }
        // Measures the widest text of all five rows, the scrolled-out one included. The column
        // must be strictly wider, as text that fills it exactly leaves no room for the cell's
        // margins and would be cut short.
        for (int column = 0; column < 2; ++column) {
            int widest = 0;
            for (int row = 0; row < 5; ++row)
                widest = std::max(
                    widest, metrics.horizontalAdvance(grid->model()->index(row, column).data().toString()));
            QVERIFY2(grid->columnWidth(column) > widest, qPrintable(QStringLiteral("column %1: %2 px for %3")
                                                                        .arg(column)
                                                                        .arg(grid->columnWidth(column))
                                                                        .arg(widest)));
        }
        // The second column must end inside the visible width. Otherwise the wide columns would be
        // paid for with sideways scrolling.
        QVERIFY(grid->columnViewportPosition(1) + grid->columnWidth(1) <= viewportWidth);
    }

    // Adding an account has no required fields, unlike saving the record. The count of 1 at the
    // end shows that "Otkaži" stored nothing of the "1" and "2" typed before it.
    void accountBoxes() {
        // An add with both boxes empty stores an empty account; "Otkaži" only empties the boxes.
        click(QStringLiteral("OPCIJA55"));
        // QString treats null and empty as equal, so this accepts an empty text in the columns as
        // well as NULL.
        QCOMPARE(m_side->rows(QStringLiteral("SELECT Banka, TEKUCIRACUN FROM firmatekrac")),
                 (QList<QStringList>{{QString(), QString()}}));
        edit(QStringLiteral("Edit23"))->setText(QStringLiteral("1"));
        edit(QStringLiteral("Edit24"))->setText(QStringLiteral("2"));
        click(QStringLiteral("OPCIJA53"));
        QVERIFY(edit(QStringLiteral("Edit23"))->text().isEmpty());
        QVERIFY(edit(QStringLiteral("Edit24"))->text().isEmpty());
        QCOMPARE(m_side->scalar(QStringLiteral("SELECT COUNT(*) FROM firmatekrac")).toInt(), 1);
        QVERIFY(m_boxes->boxes.isEmpty());
    }

    void deleteAccount_data() {
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("OK") << true;
        QTest::newRow("Cancel") << false;
    }

    // Deletes the middle one of three accounts, so that removing the first or the last by mistake
    // would show. Typed text and the focus are set up beforehand, because a cancelled deletion
    // must leave both alone.
    void deleteAccount() {
        QFETCH(bool, confirmed);
        m_side->exec(QStringLiteral(
            "INSERT INTO firmatekrac (Banka, TEKUCIRACUN) VALUES ('A', '1'), ('B', '2'), ('C', '3')"));
        click(QStringLiteral("OPCIJA52"));
        auto *grid = child<QTableView>(QStringLiteral("DBGrid4"));
        // Rows count from 0, so this chooses account B.
        grid->selectRow(1);
        QLineEdit *bank = edit(QStringLiteral("Edit24"));
        bank->setText(QStringLiteral("kucano"));
        bank->setFocus();
        QTRY_COMPARE(focused(), bank);
        // The answer has to be in place before the click, since the question is asked and answered
        // while the click is handled.
        m_boxes->answers[ui::box::kConfirmDeleteAccount] = confirmed;

        click(QStringLiteral("OPCIJA51"));

        QCOMPARE(m_boxes->ids(), QStringList{ui::box::kConfirmDeleteAccount});
        QCOMPARE(m_boxes->boxes.first().title, QStringLiteral("Obavestenje"));
        QCOMPARE(m_boxes->texts(), QStringList{QStringLiteral("Da li zelite da obrisete tekuci racun ?")});
        const QList<QStringList> left =
            m_side->rows(QStringLiteral("SELECT Banka FROM firmatekrac ORDER BY rbr"));
        if (confirmed) {
            // The remaining accounts keep their order, and the list must show the same two rows as
            // the table.
            QCOMPARE(left, (QList<QStringList>{{QStringLiteral("A")}, {QStringLiteral("C")}}));
            QCOMPARE(gridRows(), (QStringList{QStringLiteral("1|A"), QStringLiteral("3|C")}));
            QVERIFY(bank->text().isEmpty());
            QCOMPARE(focused(), edit(QStringLiteral("Edit23")));
        } else {
            QCOMPARE(left.size(), 3);
            QCOMPARE(gridRows().size(), 3);
            // After a cancel the same account is still current, so a second try at deleting would
            // meet the same row.
            QCOMPARE(grid->currentIndex().row(), 1);
            QCOMPARE(bank->text(), QStringLiteral("kucano"));
            QCOMPARE(focused(), bank);
        }
    }

    // The table has an account but the list is empty, so no row is chosen. The question is still
    // asked and answered, and the account must survive it.
    void deleteWithNothingListed() {
        m_side->exec(QStringLiteral("INSERT INTO firmatekrac (Banka, TEKUCIRACUN) VALUES ('A', '1')"));
        click(QStringLiteral("OPCIJA51")); // the list was never loaded
        QCOMPARE(m_boxes->ids(), QStringList{ui::box::kConfirmDeleteAccount});
        QCOMPARE(m_side->scalar(QStringLiteral("SELECT COUNT(*) FROM firmatekrac")).toInt(), 1);
    }

    // Status 2 goes with "Da" and 20/3, status 1 with "Ne" and 0/0. The article value is expected
    // of the existing articles and of one inserted after the switch.
    void vatSwitch_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("article"); // every article, and one inserted afterwards
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("word");
        QTest::newRow("Da") << QStringLiteral("RadioGroup2Da") << QStringLiteral("20/3") << 2
                            << QStringLiteral("jeste");
        QTest::newRow("Ne") << QStringLiteral("RadioGroup2Ne") << QStringLiteral("0/0") << 1
                            << QStringLiteral("nije");
    }

    // Switches from the opposite status, then once more to the same one, and checks the status,
    // the articles and the label each time. Afterwards it looks at the account list and at a newly
    // inserted article.
    void vatSwitch() {
        QFETCH(QString, option);
        QFETCH(QString, article);
        QFETCH(int, status);
        QFETCH(QString, word);
        {
            const QStringList rates = articles();
            // If all articles had the same rates from the start, the comparison after the switch
            // might hold without any update.
            QVERIFY(QSet<QString>(rates.begin(), rates.end()).size() > 1);
        } // the depot rows start with different rates
        // 3 minus the target gives the other status: 1 when switching to 2, and 2 when switching
        // to 1. The load that follows puts the matching word into the label.
        m_side->exec(QStringLiteral("UPDATE firma SET firma_sisPDV = %1").arg(3 - status));
        click(QStringLiteral("OPCIJA52"));
        // Inserted after the load, so the list does not know it yet. Its appearance at the end
        // proves that the switch reads the accounts again.
        m_side->exec(QStringLiteral("INSERT INTO firmatekrac (Banka, TEKUCIRACUN) VALUES ('Nova', '9')"));
        child<QRadioButton>(option)->click();
        QVERIFY(child<QLabel>(QStringLiteral("Label3"))->text() != word); // a click alone changes no word

        // Twice: switching to what is stored already gives the same result.
        for (int round = 0; round < 2; ++round) {
            // Forgets the boxes of the previous round, as the comparison below expects exactly one
            // confirmation.
            m_boxes->clear();
            click(QStringLiteral("SpeedButton1"));
            QCOMPARE(m_boxes->ids(), QStringList{ui::box::kConfirmVat});
            QCOMPARE(m_boxes->boxes.first().title, QStringLiteral("Obavestenje"));
            QCOMPARE(m_boxes->texts(),
                     QStringList{QStringLiteral("Da li zelite da promenite poresku obavezu ?")});
            QCOMPARE(m_side->scalar(QStringLiteral("SELECT firma_sisPDV FROM firma")).toInt(), status);
            for (const QString &a : articles())
                QCOMPARE(a, article);
            QCOMPARE(child<QLabel>(QStringLiteral("Label3"))->text(), word);
        }
        QCOMPARE(gridRows(), QStringList{QStringLiteral("9|Nova")});

        // Names neither PDV nor Tarifa, so the row takes the column defaults. They must have been
        // changed by the switch along with the existing rows.
        m_side->exec(QStringLiteral("INSERT INTO artikli (sifra, naziv) VALUES ('9999', 'Bez stope')"));
        QCOMPARE(m_side->rows(QStringLiteral("SELECT PDV, Tarifa FROM artikli WHERE sifra = '9999'"))
                     .value(0)
                     .join(QLatin1Char('/')),
                 article);
    }

    void vatSwitchRefused_data() {
        QTest::addColumn<bool>("chosen");
        QTest::newRow("no option chosen") << false;
        QTest::newRow("confirmation cancelled") << true;
    }

    // Covers the two ways out before any change: no option chosen, and the question answered with
    // no. Status, articles, column defaults and label must all be as before.
    void vatSwitchRefused() {
        QFETCH(bool, chosen);
        const QStringList before = articles();
        // The defaults live in the schema, not in a row, so they are read from information_schema.
        // Sorting by column name fixes the order as PDV, then Tarifa, and makes the two readings
        // comparable.
        const QString defaults =
            m_side
                ->rows(QStringLiteral(
                    "SELECT GROUP_CONCAT(COLUMN_DEFAULT ORDER BY COLUMN_NAME) FROM "
                    "information_schema.COLUMNS WHERE "
                    "TABLE_SCHEMA='tavor' AND TABLE_NAME='artikli' AND COLUMN_NAME IN ('PDV','Tarifa')"))
                .value(0)
                .value(0);
        if (chosen)
            child<QRadioButton>(QStringLiteral("RadioGroup2Da"))->click();
        // Set for both rows of the table. Without a chosen option the question is not reached, so
        // the answer goes unused there.
        m_boxes->answers[ui::box::kConfirmVat] = false;

        click(QStringLiteral("SpeedButton1"));

        if (chosen) {
            QCOMPARE(m_boxes->ids(), QStringList{ui::box::kConfirmVat});
        } else {
            QCOMPARE(m_boxes->ids(), QStringList{ui::box::kVatNotChosen});
            QVERIFY(m_boxes->texts().first().startsWith(QStringLiteral("Unesite")));
        }
        QCOMPARE(m_side->scalar(QStringLiteral("SELECT firma_sisPDV FROM firma")).toInt(), 1);
        QCOMPARE(articles(), before);
        QCOMPARE(m_side
                     ->rows(QStringLiteral(
                         "SELECT GROUP_CONCAT(COLUMN_DEFAULT ORDER BY COLUMN_NAME) FROM "
                         "information_schema.COLUMNS WHERE "
                         "TABLE_SCHEMA='tavor' AND TABLE_NAME='artikli' AND COLUMN_NAME IN ('PDV','Tarifa')"))
                     .value(0)
                     .value(0),
                 defaults);
        QCOMPARE(child<QLabel>(QStringLiteral("Label3"))->text(), QStringLiteral("nije"));
    }

    // The quit removes the leftovers from "c:\\Castell\\Python" alone, whatever folder the main window
    // names; the same names elsewhere stay.
    void quitRemovesLeftovers_data() {
        QTest::addColumn<QString>("folder"); // as typed in the main window
        QTest::newRow("default folder") << QStringLiteral("Castell");
        QTest::newRow("another folder") << QStringLiteral("Vela 2");
        QTest::newRow("drive root") << QString();
        QTest::newRow("folder it cannot name") << QStringLiteral("Vela|2");
    }

    void quitRemovesLeftovers() {
        QFETCH(QString, folder);
        const QString python = QStringLiteral("Castell/Python");
        // The fixture's window is closed first, because this test works with the one that the main
        // window opens.
        tearDownWindow();
        const QStringList leftovers = {
            QStringLiteral("Py_Prodati_Artikli.py"), QStringLiteral("Py_Sifarnik_Artikli.py"),
            QStringLiteral("Py_Lager.py"), QStringLiteral("Py_Predlog_Primedba.py"),
            QStringLiteral("prodati_artikli.csv")};
        // The same names in the other folders stay.
        const QStringList places = {QStringLiteral("Castell/Python"), QStringLiteral("Vela 2/Python"),
                                    QStringLiteral("Python")};
        for (const QString &place : places) {
            const QString dir = m_driveC.filePath(place) + QLatin1Char('/');
            QVERIFY(QDir().mkpath(dir));
            // The added Py_Ostaje.py resembles the leftovers but is not one of them. It must
            // survive in all three folders, which shows that files are chosen by exact name and
            // not by a pattern.
            for (const QString &name : leftovers + QStringList{QStringLiteral("Py_Ostaje.py")}) {
                QFile f(dir + name);
                QVERIFY(f.open(QIODevice::WriteOnly));
            }
        }
        const QString missing = m_driveC.filePath(QStringLiteral("Castell/Python/Py_Lager.py"));
        // The removal must carry on past the gap and still take prodati_artikli.csv, which comes
        // later in the list.
        QFile::remove(missing); // a missing one is passed over

        test::FakePlatform platform(m_driveC.path());
        test::BoxRecorder boxes;
        ui::TF_Vela_Install main(
            platform, test::settingsFor(TestDatabase::settings(), QStringLiteral("http://127.0.0.1:9/")),
            FormatSettings{});
        // Edit2 of the main window, not the company window's box of the same name. It holds the
        // folder that must have no influence on the removal.
        main.findChild<QLineEdit *>(QStringLiteral("Edit2"))->setText(folder);
        main.Panel9Click();
        TFFirma *window = main.companyWindow();
        QVERIFY(window && window->isVisible());
        // The removal begins with this click and runs on the global thread pool, so the files may
        // be looked at only after the pool has finished.
        window->findChild<QToolButton *>(QStringLiteral("OPCIJA21"))->click();
        // Removed off the window's thread.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(5000));

        for (const QString &place : places) {
            for (const QString &name : leftovers) {
                const QString path = m_driveC.filePath(place) + QLatin1Char('/') + name;
                // The two sides must differ: in Castell/Python the file has to be gone, in the
                // other two folders it has to be there. The file deleted beforehand is left out,
                // since its absence says nothing.
                if (path != missing)
                    QVERIFY2(QFile::exists(path) != (place == python),
                             qPrintable(place + QLatin1Char('/') + name));
            }
            QVERIFY(QFile::exists(m_driveC.filePath(place) + QStringLiteral("/Py_Ostaje.py")));
        }
        QVERIFY(!window->isVisible());
        QCOMPARE(window->result(), int(QDialog::Rejected));
        QVERIFY(boxes.boxes.isEmpty());
    }

    // Closing hides the window and keeps the object, so unsaved input is there again when it is
    // shown. Nothing is saved or loaded in between, and the quit asks no question about it.
    void reopeningKeepsEverything() {
        typeRecord();
        station()->setCurrentText(QStringLiteral("6"));
        child<QRadioButton>(QStringLiteral("RadioGroup2Da"))->click();
        edit(QStringLiteral("Edit23"))->setText(QStringLiteral("160-9"));
        click(QStringLiteral("OPCIJA21"));
        QVERIFY(!m_window->isVisible());

        m_window->show();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        for (const auto &[name, value] : typical())
            QCOMPARE(edit(QString::fromLatin1(name))->text(), value);
        QCOMPARE(station()->currentText(), QStringLiteral("6"));
        QVERIFY(child<QRadioButton>(QStringLiteral("RadioGroup2Da"))->isChecked());
        QCOMPARE(edit(QStringLiteral("Edit23"))->text(), QStringLiteral("160-9"));
        QVERIFY(m_boxes->boxes.isEmpty());
    }

    void unreachableServer_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("wrongPort"); // else a wrong password
        QTest::newRow("load, wrong port") << QStringLiteral("OPCIJA52") << true;
        QTest::newRow("load, wrong password") << QStringLiteral("OPCIJA52") << false;
        QTest::newRow("save, wrong port") << QStringLiteral("OPCIJA54") << true;
        QTest::newRow("save, wrong password") << QStringLiteral("OPCIJA54") << false;
    }

    // Builds a second window on a database that cannot be reached. The error must appear once,
    // tell the two causes apart and not contain the password, while the typed record stays in the
    // boxes even when the button was "load".
    void unreachableServer() {
        QFETCH(QString, button);
        QFETCH(bool, wrongPort);
        const QString password = QStringLiteral("tajna-lozinka-42");
        ConnectionSettings settings = TestDatabase::settings();
        if (wrongPort)
            settings.port = 1;
        else
            settings.password = password;
        // Declared before the window, which holds a reference to it, so the window is destroyed
        // first. The separate connection name keeps it apart from other connections.
        Database broken(settings, QStringLiteral("broken"));
        const std::unique_ptr<TFFirma> window = brokenWindow(broken);
        // edit() and child() look in the fixture's window, so the boxes of this one are found by
        // hand. They are filled so that the save passes its own checks and gets as far as the
        // server.
        for (const auto &[name, value] : typical())
            window->findChild<QLineEdit *>(QString::fromLatin1(name))->setText(value);
        const QStringList before = storedRecord();

        window->findChild<QToolButton *>(button)->click();
        // The click can return before the attempt to connect has ended, so the recorded boxes are
        // complete only after this wait.
        QVERIFY(stepEnded(*window));

        QCOMPARE(m_boxes->ids(), QStringList{ui::box::kHandlerError});
        const QString text = m_boxes->texts().first();
        QVERIFY2(!text.isEmpty() && !text.contains(password), qPrintable(text));
        QVERIFY2(text.contains(wrongPort ? QStringLiteral("connect") : QStringLiteral("Access denied")),
                 qPrintable(text));
        for (const auto &[name, value] : typical())
            QCOMPARE(window->findChild<QLineEdit *>(QString::fromLatin1(name))->text(), value);
        QCOMPARE(storedRecord(), before);
        QCOMPARE(m_side->scalar(QStringLiteral("SELECT COUNT(*) FROM cmd")).toInt(), 0);
    }

    // Three places where a save can fail: at the station's row, on a missing column, and on a
    // value that does not fit. In the first, the company record may already have been written and
    // must be undone.
    void failingSaveRollsBack_data() {
        QTest::addColumn<QString>("sabotage");
        QTest::newRow("station insert refused")
            << QStringLiteral("CREATE TRIGGER cmd_ne BEFORE INSERT ON cmd FOR EACH ROW "
                              "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'stanica odbijena'");
        QTest::newRow("column gone") << QStringLiteral("ALTER TABLE firma DROP COLUMN firma_vlasnik");
        QTest::newRow("JID longer than its column")
            << QStringLiteral("ALTER TABLE firma MODIFY firma_JID VARCHAR(3)");
    }

    // After a failed save there is one error box, no success caption, no new station and the typed
    // text is still in place.
    void failingSaveRollsBack() {
        QFETCH(QString, sabotage);
        // An account the window has not loaded yet. Finding it in the list at the end shows that a
        // failed save reads the accounts too.
        m_side->exec(QStringLiteral("INSERT INTO firmatekrac (Banka, TEKUCIRACUN) VALUES ('A', '1')"));
        // Taken before the sabotage and compared over all columns, so a changed value outside the
        // typed record would be noticed as well.
        const QList<QStringList> before = m_side->rows(QStringLiteral("SELECT * FROM firma"));
        m_side->exec(sabotage);
        typeRecord();
        // Station 8 has no row, so the save has to insert one. With a known station the trigger on
        // cmd would not fire.
        station()->setCurrentText(QStringLiteral("8"));

        click(QStringLiteral("OPCIJA54"));

        QCOMPARE(m_boxes->ids(), QStringList{ui::box::kDatabaseChange});
        QCOMPARE(m_boxes->texts().size(), 1);
        QVERIFY2(m_boxes->texts().first().startsWith(kChangeFailed), qPrintable(m_boxes->texts().first()));
        QCOMPARE(recordCaption()->text(), QStringLiteral("Osnovni podaci"));
        // Without the dropped column the rows have one value fewer and could not equal the earlier
        // reading, so that case is left out here.
        if (!sabotage.contains(QStringLiteral("DROP COLUMN")))
            QCOMPARE(m_side->rows(QStringLiteral("SELECT * FROM firma")), before);
        QCOMPARE(m_side->scalar(QStringLiteral("SELECT COUNT(*) FROM cmd")).toInt(), 0);
        QCOMPARE(edit(QStringLiteral("Edit2"))->text(), QStringLiteral("Kafana 'Kod Mike'"));
        QCOMPARE(gridRows(), QStringList{QStringLiteral("1|A")}); // the list is read again all the same
    }

    // The trigger refuses the update of the articles after the user has confirmed. The status, the
    // rates and the label must keep agreeing with each other, so all of them have to stay at the
    // old state.
    void failingVatSwitchRollsBack() {
        m_side->exec(QStringLiteral("CREATE TRIGGER artikli_ne BEFORE UPDATE ON artikli FOR EACH ROW "
                                    "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'artikli zakljucani'"));
        const QStringList before = articles();
        child<QRadioButton>(QStringLiteral("RadioGroup2Da"))->click();

        click(QStringLiteral("SpeedButton1"));

        // The order counts: first the question, then the error.
        QCOMPARE(m_boxes->ids(), (QStringList{ui::box::kConfirmVat, ui::box::kDatabaseChange}));
        QVERIFY(m_boxes->texts().last().startsWith(kChangeFailed));
        QCOMPARE(m_side->scalar(QStringLiteral("SELECT firma_sisPDV FROM firma")).toInt(), 1);
        QCOMPARE(articles(), before);
        QCOMPARE(child<QLabel>(QStringLiteral("Label3"))->text(), QStringLiteral("nije"));
    }

    // Lets an add and then a deletion fail in the same window. Both report an error, the list
    // still shows the one stored account and the caption does not claim a success.
    void failingAccountChanges() {
        m_side->exec(QStringLiteral("INSERT INTO firmatekrac (Banka, TEKUCIRACUN) VALUES ('A', '1')"));
        // Loaded before the triggers exist, so the list has a row to delete.
        click(QStringLiteral("OPCIJA52"));
        m_side->exec(QStringLiteral("CREATE TRIGGER tr_ins BEFORE INSERT ON firmatekrac FOR EACH ROW "
                                    "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'ne'"));
        m_side->exec(QStringLiteral("CREATE TRIGGER tr_del BEFORE DELETE ON firmatekrac FOR EACH ROW "
                                    "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'ne'"));
        edit(QStringLiteral("Edit23"))->setText(QStringLiteral("2"));
        click(QStringLiteral("OPCIJA55"));
        click(QStringLiteral("OPCIJA51"));
        QCOMPARE(m_boxes->ids(), (QStringList{ui::box::kDatabaseChange, ui::box::kConfirmDeleteAccount,
                                              ui::box::kDatabaseChange}));
        QCOMPARE(gridRows(), QStringList{QStringLiteral("1|A")});
        // The box is emptied although the account was not stored, so the number has to be typed
        // again for another try.
        QVERIFY(edit(QStringLiteral("Edit23"))->text().isEmpty());
        QCOMPARE(accountCaption()->text(), QStringLiteral("Tekući računi"));
    }
};

// Widgets, focus and fonts need a full QApplication, which this macro creates before it runs the
// slots.
QTEST_MAIN(TestCompanyWindow)
#include "tst_db_company.moc"
