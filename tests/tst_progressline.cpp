// The line beside the status label: what it says for a run of progress reports on a given clock.
#include "install/ProgressLine.h"
#include "platform/QtCompat.h"

#include <QTest>

using namespace vela;
using namespace Qt::StringLiterals;
using Stage = JobProgress::Stage;

namespace {

// Typed as qint64 so that the products in the rows are worked out in 64 bits.
constexpr qint64 MiB = 1024 * 1024;

// One progress report and the time it arrives on the test's own clock, so no row has to wait. A
// total of -1 means the length is not known.
struct Report {
    qint64 atMs;
    Stage stage;
    qint64 done;
    qint64 total;
};

} // namespace

// Lets the list travel through QTest's data table. The macro specialises a Qt template, so it has
// to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(QList<Report>)

class TstProgressLine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each report in turn; the texts shown, "-" where none is due.
    void line_data() {
        QTest::addColumn<QList<Report>>("reports");
        QTest::addColumn<QStringList>("shown");

        const auto D = Stage::Downloading;
        // The reports at 40 and 99 ms fall within 100 ms of the first and are held back, while the
        // one at 100 ms is due. The one at 110 ms comes only 10 ms later but shows because done
        // has reached the total. Shares are cut, not rounded: 512 KB of 4 MB is 12.5 and shows as
        // 12 %.
        QTest::newRow("ten a second at most; the end always shows")
            << QList<Report>{{0, D, MiB / 16, 4 * MiB},
                             {40, D, MiB / 8, 4 * MiB},
                             {99, D, MiB / 4, 4 * MiB},
                             {100, D, MiB / 2, 4 * MiB},
                             {110, D, 4 * MiB, 4 * MiB}}
            << QStringList{u"Preuzimanje castell.zip: 64.0 KB od 4.0 MB (1 %)"_s, u"-"_s, u"-"_s,
                           u"Preuzimanje castell.zip: 512.0 KB od 4.0 MB (12 %)"_s,
                           u"Preuzimanje castell.zip: 4.0 MB od 4.0 MB (100 %)"_s};
        // The step from 0 to 4096 bytes shows after 5 ms despite the interval; the next one, 5 ms
        // later, is held back again.
        QTest::newRow("the first bytes show at once")
            << QList<Report>{{0, D, 0, -1}, {5, D, 4096, -1}, {10, D, 8192, -1}}
            << QStringList{u"Preuzimanje castell.zip: 0 Bytes"_s, u"Preuzimanje castell.zip: 4.0 KB"_s,
                           u"-"_s};
        // At 1000 ms, 10 MB in 1 s leaves 90 MB, or 9 s. At 4000 ms the speed is (13 - 10) MB over
        // 3 s, so the remaining 87 MB take 87 s, shown as 1 min 27 s. An average from the start
        // would give 3.3 MB/s instead.
        QTest::newRow("speed of the last seconds and the time left")
            << QList<Report>{{0, D, 0, 100 * MiB},
                             {1000, D, 10 * MiB, 100 * MiB},
                             {4000, D, 13 * MiB, 100 * MiB},
                             {5000, D, 14 * MiB, 100 * MiB}}
            << QStringList{
                   u"Preuzimanje castell.zip: 0 Bytes od 100.0 MB (0 %)"_s,
                   u"Preuzimanje castell.zip: 10.0 MB od 100.0 MB (10 %) — 10.0 MB/s, još 9 s"_s,
                   // the first second has left the window: 3 MiB in the last 3 s
                   u"Preuzimanje castell.zip: 13.0 MB od 100.0 MB (13 %) — 1.0 MB/s, još 1 min 27 s"_s,
                   u"Preuzimanje castell.zip: 14.0 MB od 100.0 MB (14 %) — 1.0 MB/s, još 1 min 26 s"_s};
        QTest::newRow("no length: no share, no time left")
            << QList<Report>{{0, D, 0, -1}, {1000, D, 2 * MiB, -1}}
            << QStringList{u"Preuzimanje castell.zip: 0 Bytes"_s,
                           u"Preuzimanje castell.zip: 2.0 MB — 2.0 MB/s"_s};
        // The 50 MB already there at the first report do not count as speed: 1 MB came in 1 s, so
        // the 49 MB left take 49 s.
        QTest::newRow("a resumed file starts its speed afresh")
            << QList<Report>{{0, D, 50 * MiB, 100 * MiB}, {1000, D, 51 * MiB, 100 * MiB}}
            << QStringList{u"Preuzimanje castell.zip: 50.0 MB od 100.0 MB (50 %)"_s,
                           u"Preuzimanje castell.zip: 51.0 MB od 100.0 MB (51 %) — 1.0 MB/s, još 49 s"_s};
        // The count falls from 10 MB to 0, which shows after 50 ms although the interval has not
        // passed.
        QTest::newRow("a restart from nothing shows at once")
            << QList<Report>{{0, D, 10 * MiB, 20 * MiB}, {50, D, 0, 20 * MiB}}
            << QStringList{u"Preuzimanje castell.zip: 10.0 MB od 20.0 MB (50 %)"_s,
                           u"Preuzimanje castell.zip: 0 Bytes od 20.0 MB (0 %)"_s};
        // A change of stage shows at once, 10 ms after the last text, and without bytes or a total
        // it is just the name. The report at 20 ms is held back and the one at 200 ms shows 2 of 8
        // MB, with no speed.
        QTest::newRow("unpacking") << QList<Report>{{0, D, 4 * MiB, 4 * MiB},
                                                    {10, Stage::Unpacking, 0, -1},
                                                    {20, Stage::Unpacking, 0, 8 * MiB},
                                                    {200, Stage::Unpacking, 2 * MiB, 8 * MiB}}
                                   << QStringList{u"Preuzimanje castell.zip: 4.0 MB od 4.0 MB (100 %)"_s,
                                                  u"Raspakivanje castell.zip"_s, u"-"_s,
                                                  u"Raspakivanje castell.zip: 2.0 MB od 8.0 MB (25 %)"_s};
    }

    void line() {
        QFETCH(QList<Report>, reports);
        QFETCH(QStringList, shown);
        ProgressLine line({});
        QStringList texts;
        for (const Report &r : reports) {
            // update() gives a snapshot when a text is due and nothing when the report is held
            // back. The full path goes in, and the text shows the file name alone.
            const auto snapshot =
                line.update({r.stage, 0, u"c:\\Castell\\Castell\\castell.zip"_s, r.done, r.total}, r.atMs);
            texts << (snapshot ? line.text(*snapshot) : u"-"_s);
        }
        QCOMPARE(texts, shown);
    }

    // How a job ended, after its last report: the line says so and drops the speed and the time
    // left; the status label names the size the line names.
    void end_data() {
        QTest::addColumn<QList<Report>>("reports");
        QTest::addColumn<int>("end");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("status");

        using End = ProgressSnapshot::End;
        const auto D = Stage::Downloading;
        // Held back by the interval, yet what the end shows.
        const QList<Report> cut{
            {0, D, 0, 60 * MiB}, {1000, D, 12 * MiB, 60 * MiB}, {1050, D, 13 * MiB, 60 * MiB}};
        // The report at 1050 ms came 50 ms after the one before and was held back, yet the end
        // uses its 13 MB: 13 / 60 is 21.6, cut to 21 %.
        QTest::newRow("cancelled") << cut << int(End::Cancelled)
                                   << u"Preuzimanje castell.zip: prekinuto, 13.0 MB od 60.0 MB (21 %)"_s
                                   << u"Downloaded so far: 13.0 MB"_s;
        QTest::newRow("failed") << cut << int(End::Failed)
                                << u"Preuzimanje castell.zip: greška, 13.0 MB od 60.0 MB (21 %)"_s
                                << u"Downloaded so far: 13.0 MB"_s;
        QTest::newRow("failed before a byte") << QList<Report>{{0, D, 0, -1}} << int(End::Failed)
                                              << u"Preuzimanje castell.zip: greška, 0 Bytes"_s << QString();
        // The size named at the end is the 4 MB downloaded, not the 8 MB unpacked.
        QTest::newRow("finished after unpacking")
            << QList<Report>{{0, D, 4 * MiB, 4 * MiB}, {10, Stage::Unpacking, 8 * MiB, 8 * MiB}}
            << int(End::Finished) << u"castell.zip: završeno, 4.0 MB"_s << u"Downloaded so far: 4.0 MB"_s;
        // The two texts part here: the line counts the unpacked bytes, the status label keeps to
        // the downloaded ones.
        QTest::newRow("unpacking cancelled")
            << QList<Report>{{0, D, 4 * MiB, 4 * MiB}, {10, Stage::Unpacking, 2 * MiB, 8 * MiB}}
            << int(End::Cancelled) << u"Raspakivanje castell.zip: prekinuto, 2.0 MB od 8.0 MB (25 %)"_s
            << u"Downloaded so far: 4.0 MB"_s;
        QTest::newRow("nothing reported") << QList<Report>{} << int(End::Failed) << QString() << QString();
    }

    void end() {
        QFETCH(QList<Report>, reports);
        QFETCH(int, end);
        QFETCH(QString, shown);
        QFETCH(QString, status);
        ProgressLine line({});
        qint64 now = 0;
        for (const Report &r : reports) {
            line.update({r.stage, 0, u"c:\\Castell\\Castell\\castell.zip"_s, r.done, r.total}, r.atMs);
            // Keeps the time of the last report so that the end comes after it; with no reports it
            // stays 0.
            now = r.atMs;
        }
        const ProgressSnapshot last = line.ended(ProgressSnapshot::End(end), now + 5000);
        // Here -1 means there is no value to show.
        QCOMPARE(last.bytesPerSecond, -1);
        QCOMPARE(last.secondsLeft, -1);
        QCOMPARE(line.text(last), shown);
        QCOMPARE(line.statusText(last), status);
        // Once the job has ended nothing may still be pending, or a report held back earlier would
        // overwrite the closing text.
        QCOMPARE(line.pending(now + 6000).has_value(), false);
    }

    // A report held back by the interval comes out once asked for, and only once.
    void heldBackReportComesOut() {
        ProgressLine line({});
        const QString file = u"c:\\Castell\\tools\\AnyDesk.exe"_s;
        QVERIFY(line.update({Stage::Downloading, 0, file, 4096, 100000}, 0));
        QVERIFY(!line.pending(10));
        QVERIFY(!line.update({Stage::Downloading, 0, file, 50000, 100000}, 40));
        // 140 ms after the text shown at 0 the interval is over, so the report from 40 ms is
        // released: 50000 / 1024 is 48.8 KB.
        const auto held = line.pending(140);
        QVERIFY(held);
        QCOMPARE(line.text(*held), u"Preuzimanje AnyDesk.exe: 48.8 KB od 97.7 KB (50 %)"_s);
        QCOMPARE(line.statusText(*held), u"Downloaded so far: 48.8 KB"_s);
        // The held report was handed out above, so asking again gives nothing, however late.
        QVERIFY(!line.pending(300));
    }
};

QTEST_GUILESS_MAIN(TstProgressLine)
#include "tst_progressline.moc"
