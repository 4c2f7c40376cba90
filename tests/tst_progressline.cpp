// The line beside the status label: what it says for a run of progress reports on a given clock.
#include "install/ProgressLine.h"
#include "platform/QtCompat.h"

#include <QTest>

using namespace vela;
using namespace Qt::StringLiterals;
using Stage = JobProgress::Stage;

namespace {

constexpr qint64 MiB = 1024 * 1024;

struct Report {
    qint64 atMs;
    Stage stage;
    qint64 done;
    qint64 total;
};

} // namespace

Q_DECLARE_METATYPE(QList<Report>)

class TstProgressLine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each report in turn; the texts shown, "-" where none is due.
    void line_data() {
        QTest::addColumn<QList<Report>>("reports");
        QTest::addColumn<QStringList>("shown");

        const auto D = Stage::Downloading;
        QTest::newRow("ten a second at most; the end always shows")
            << QList<Report>{{0, D, 0, 4 * MiB},
                             {40, D, MiB / 8, 4 * MiB},
                             {99, D, MiB / 4, 4 * MiB},
                             {100, D, MiB / 2, 4 * MiB},
                             {110, D, 4 * MiB, 4 * MiB}}
            << QStringList{u"Preuzimanje castell.zip: 0 Bytes od 4.0 MB (0 %)"_s, u"-"_s, u"-"_s,
                           u"Preuzimanje castell.zip: 512.0 KB od 4.0 MB (12 %)"_s,
                           u"Preuzimanje castell.zip: 4.0 MB od 4.0 MB (100 %)"_s};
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
        QTest::newRow("a resumed file starts its speed afresh")
            << QList<Report>{{0, D, 50 * MiB, 100 * MiB}, {1000, D, 51 * MiB, 100 * MiB}}
            << QStringList{u"Preuzimanje castell.zip: 50.0 MB od 100.0 MB (50 %)"_s,
                           u"Preuzimanje castell.zip: 51.0 MB od 100.0 MB (51 %) — 1.0 MB/s, još 49 s"_s};
        QTest::newRow("a restart from nothing shows at once")
            << QList<Report>{{0, D, 10 * MiB, 20 * MiB}, {50, D, 0, 20 * MiB}}
            << QStringList{u"Preuzimanje castell.zip: 10.0 MB od 20.0 MB (50 %)"_s,
                           u"Preuzimanje castell.zip: 0 Bytes od 20.0 MB (0 %)"_s};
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
        for (const Report &r : reports)
            texts << line.update({r.stage, 0, u"c:\\Castell\\Castell\\castell.zip"_s, r.done, r.total},
                                 r.atMs)
                         .value_or(u"-"_s);
        QCOMPARE(texts, shown);
    }
};

QTEST_GUILESS_MAIN(TstProgressLine)
#include "tst_progressline.moc"
