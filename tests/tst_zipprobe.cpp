// The unpacked size of a package read from the end of its ZIP file on the server, before the download.
#include "platform/QtCompat.h"
#include "support/HttpFixtureServer.h"
#include "support/Wait.h"
#include "support/ZipBuilder.h"

#include "download/ZipLayout.h"
#include "download/ZipProbe.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTest>
#include <QtEndian>

#include <cstring>

using namespace vela;
using namespace Qt::StringLiterals;
using Server = test::HttpFixtureServer;

Q_DECLARE_METATYPE(Server::Response)
Q_DECLARE_METATYPE(TransferPolicy)

namespace {

using test::noise;

template <typename T> void put(QByteArray &out, T value) {
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

constexpr quint64 kHuge = quint64(6) << 30; // what big.bin unpacks to: past what 32 bits can say

// A ZIP64 archive: big.bin's unpacked size only in its zip64 records, the directory's place and
// count only in the zip64 end record. big.bin's packed bytes are noise that nothing inflates; they
// push its local header out of the tail the probe asks for.
// With marks the end record sends readers to the zip64 one; without, it holds wrong values of its own,
// which readers that find the zip64 record ignore.
QByteArray zip64Archive(bool marks = true) {
    // As many packed bytes as deflate needs at the least for what big.bin unpacks to.
    const QByteArray packed = noise(qsizetype(kHuge / 1032), 7);
    const QByteArray small = "small text\n";
    QByteArray out;
    auto local = [&out](const QByteArray &name, quint16 method, quint32 crc, const QByteArray &data,
                        std::optional<quint64> wideSize) {
        const quint64 offset = quint64(out.size());
        put<quint32>(out, 0x04034b50);
        put<quint16>(out, 45);
        put<quint16>(out, 0);
        put<quint16>(out, method);
        put<quint32>(out, 0); // time and date
        put<quint32>(out, crc);
        put<quint32>(out, wideSize ? 0xffffffff : quint32(data.size()));
        put<quint32>(out, wideSize ? 0xffffffff : quint32(data.size()));
        put<quint16>(out, quint16(name.size()));
        put<quint16>(out, wideSize ? 20 : 0);
        out += name;
        if (wideSize) {
            put<quint16>(out, 1);
            put<quint16>(out, 16);
            put<quint64>(out, *wideSize);
            put<quint64>(out, quint64(data.size()));
        }
        out += data;
        return offset;
    };
    const quint64 bigAt = local("big.bin", 8, 0x12345678, packed, kHuge);
    const quint64 smallAt = local("small.txt", 0, 0x4f0b6f2e, small, std::nullopt);
    auto central = [&out](const QByteArray &name, quint16 method, quint32 crc, quint64 packedSize,
                          quint64 size, quint64 offset) {
        const bool wide = size > 0xffffffffu;
        put<quint32>(out, 0x02014b50);
        put<quint16>(out, 45);
        put<quint16>(out, 45);
        put<quint16>(out, 0);
        put<quint16>(out, method);
        put<quint32>(out, 0);
        put<quint32>(out, crc);
        put<quint32>(out, quint32(packedSize));
        put<quint32>(out, wide ? 0xffffffff : quint32(size));
        put<quint16>(out, quint16(name.size()));
        put<quint16>(out, wide ? 12 : 0);
        put<quint16>(out, 0); // comment
        put<quint16>(out, 0); // disk
        put<quint16>(out, 0); // internal attributes
        put<quint32>(out, 0); // external attributes
        put<quint32>(out, quint32(offset));
        out += name;
        if (wide) {
            put<quint16>(out, 1);
            put<quint16>(out, 8);
            put<quint64>(out, size);
        }
    };
    const quint64 directoryAt = quint64(out.size());
    central("big.bin", 8, 0x12345678, quint64(packed.size()), kHuge, bigAt);
    central("small.txt", 0, 0x4f0b6f2e, quint64(small.size()), quint64(small.size()), smallAt);
    const quint64 directorySize = quint64(out.size()) - directoryAt;
    const quint64 end64At = quint64(out.size());
    put<quint32>(out, 0x06064b50);
    put<quint64>(out, 44);
    put<quint16>(out, 45);
    put<quint16>(out, 45);
    put<quint32>(out, 0);
    put<quint32>(out, 0);
    put<quint64>(out, 2);
    put<quint64>(out, 2);
    put<quint64>(out, directorySize);
    put<quint64>(out, directoryAt);
    put<quint32>(out, 0x07064b50);
    put<quint32>(out, 0);
    put<quint64>(out, end64At);
    put<quint32>(out, 1);
    put<quint32>(out, 0x06054b50);
    put<quint16>(out, 0);
    put<quint16>(out, 0);
    put<quint16>(out, marks ? 0xffff : 7);
    put<quint16>(out, marks ? 0xffff : 7);
    put<quint32>(out, marks ? 0xffffffff : 123);
    put<quint32>(out, marks ? 0xffffffff : 456);
    put<quint16>(out, 0);
    return out;
}

// The archive with its one entry's unpacked size in the directory set to size, as a lying depot may
// serve it; the local header keeps the true one.
QByteArray claiming(QByteArray zip, qint64 size) {
    const qsizetype central = zip.lastIndexOf("PK\x01\x02");
    qToLittleEndian(quint32(std::min<qint64>(size, 0xfffffffe)), zip.data() + central + 24);
    return zip;
}

// What every entry unpacks to, as the whole file's layout says.
qint64 unpackedOf(const QByteArray &archive) {
    const std::optional<ZipLayout> layout =
        readZipLayout(quint64(archive.size()), [&archive](quint64 offset, char *data, size_t length) {
            if (offset > quint64(archive.size()) || length > quint64(archive.size()) - offset)
                return false;
            std::memcpy(data, archive.constData() + offset, length);
            return true;
        });
    if (!layout)
        return -1;
    qint64 total = 0;
    for (const ZipEntryLayout &entry : layout->entries)
        total += qint64(entry.size);
    return total;
}

// Many entries with long names: a directory larger than the tail the first request asks for.
QByteArray manyEntries() {
    QList<QPair<QString, QByteArray>> files;
    for (int i = 0; i < 3000; ++i)
        files.append(
            {QStringLiteral("data/%1/").arg(i, 4, 10, QLatin1Char('0')) + QString(90, QLatin1Char('n')),
             QByteArray(1, char('a' + i % 26))});
    return test::makeZip(files, false);
}

const QByteArray kPackage = test::makeZip(
    {{QStringLiteral("Castell.exe"), noise(400000, 1)}, {QStringLiteral("config/app.ini"), "[app]\n"}},
    false);

ZipSize probe(const QUrl &url) {
    std::optional<ZipSize> size;
    QPointer<ZipProbe> probe = probeZipOverHttp(url, TransferPolicy{1, 0, 2000});
    QObject::connect(probe, &ZipProbe::finished, [&size](const ZipSize &s) { size = s; });
    if (!test::waitUntil([&size] { return size.has_value(); }, 10000))
        delete probe.data();
    return size.value_or(ZipSize{});
}

} // namespace

class TestZipProbe : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sizeFromTheEnd_data() {
        QTest::addColumn<Server::Response>("response");
        QTest::addColumn<qint64>("unpacked"); // -1: not known
        QTest::addColumn<int>("requests");

        const qint64 tail = kZipTailBytes;
        auto ranged = [](const QByteArray &body) { return Server::Response{.body = body, .etag = "v1"}; };
        // A 206 as the server words it, whatever was asked.
        auto partial = [&](const QByteArray &range, const QByteArray &body) {
            return Server::Response{.status = 206, .body = body, .headers = {{"Content-Range", range}}};
        };
        const QByteArray size = QByteArray::number(kPackage.size());
        const QByteArray from = QByteArray::number(kPackage.size() - tail);
        const QByteArray many = manyEntries();
        const QByteArray zip64 = zip64Archive();
        QTest::newRow("ranged server") << ranged(kPackage) << qint64(400000 + 6) << 1;
        QTest::newRow("directory past the tail: the rest asked for") << ranged(many) << qint64(3000) << 2;
        QTest::newRow("file shorter than the tail")
            << ranged(test::makeZip({{QStringLiteral("a.txt"), "hello"}})) << qint64(5) << 1;
        QTest::newRow("ZIP64, local headers out of the tail") << ranged(zip64) << qint64(kHuge + 11) << 1;
        QTest::newRow("ZIP64, the end record's own values wrong")
            << ranged(zip64Archive(false)) << qint64(kHuge + 11) << 1;
        QTest::newRow("Range ignored: 200") << Server::Response{.body = kPackage} << qint64(-1) << 1;
        QTest::newRow("range not at the end")
            << partial("bytes 0-" + QByteArray::number(tail - 1) + '/' + size, kPackage.left(tail))
            << qint64(-1) << 1;
        QTest::newRow("range shorter than asked")
            << partial("bytes " + QByteArray::number(kPackage.size() - 100) + '-' +
                           QByteArray::number(kPackage.size() - 1) + '/' + size,
                       kPackage.right(100))
            << qint64(-1) << 1;
        QTest::newRow("Content-Range of another length")
            << partial("bytes " + from + '-' + QByteArray::number(kPackage.size() - 1) + '/' +
                           QByteArray::number(kPackage.size() + 1),
                       kPackage.right(tail))
            << qint64(-1) << 1;
        QTest::newRow("no Content-Range") << partial({}, kPackage.right(tail)) << qint64(-1) << 1;
        QTest::newRow("garbage tail")
            << partial("bytes " + from + '-' + QByteArray::number(kPackage.size() - 1) + '/' + size,
                       noise(tail, 3))
            << qint64(-1) << 1;
        QTest::newRow("not found") << Server::Response{.status = 404, .body = "no"} << qint64(-1) << 1;
        // A directory that says more than its entries can hold is not the file's, whoever serves it.
        QTest::newRow("a stored entry larger than its bytes")
            << ranged(claiming(test::makeZip({{u"a.txt"_s, QByteArray(1000, 'a')}}, false), 1001))
            << qint64(-1) << 1;
        QTest::newRow("deflated past what deflate can give")
            << ranged(claiming(test::makeZip({{u"a.txt"_s, QByteArray(100000, 'a')}}), qint64(1) << 40))
            << qint64(-1) << 1;
    }

    // The size comes from the archive's end alone, and matches what the whole file's layout says;
    // anything but that end leaves it unknown.
    void sizeFromTheEnd() {
        QFETCH(Server::Response, response);
        QFETCH(qint64, unpacked);
        QFETCH(int, requests);
        Server server;
        server.setRoute(QStringLiteral("/p.zip"), response);
        const ZipSize size = probe(server.url(QStringLiteral("/p.zip")));
        QCOMPARE(size.unpackedBytes, unpacked);
        QCOMPARE(size.requests, requests);
        QCOMPARE(server.requests().size(), requests);
        QCOMPARE(server.requests().first().header("Range"), "bytes=-" + QByteArray::number(kZipTailBytes));
        if (unpacked < 0) {
            QVERIFY(!size.failure.isEmpty());
            return;
        }
        QVERIFY2(size.failure.isEmpty(), qPrintable(size.failure));
        QCOMPARE(size.fileBytes, qint64(response.body.size()));
        QCOMPARE(size.unpackedBytes, unpackedOf(response.body));
        if (requests == 2) {
            // Exactly the bytes between the directory's start and the tail, of the same file.
            const qint64 tailStart = response.body.size() - kZipTailBytes;
            const QByteArray second = server.requests().at(1).header("Range");
            QVERIFY2(second.startsWith("bytes=") && second.endsWith('-' + QByteArray::number(tailStart - 1)),
                     second.constData());
            QCOMPARE(server.requests().at(1).header("If-Range"), QByteArray("\"v1\""));
        }
    }

    // A server that never answers costs the download its answer limit only.
    void silentServerEndsTheProbe() {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QElapsedTimer clock;
        clock.start();
        const ZipSize size =
            probe(QUrl(QStringLiteral("http://127.0.0.1:%1/p.zip").arg(silent.serverPort())));
        QVERIFY(!size.known());
        QVERIFY(size.failure.startsWith(QLatin1String("no answer")));
        QVERIFY2(clock.elapsed() < 6000, qPrintable(QString::number(clock.elapsed())));
    }

    // An end that comes, only too slowly, ends the probe as a download would end, and within a few
    // seconds in any case: the probe only saves a download, it must not hold one up.
    void tricklingEndEndsTheProbe_data() {
        QTest::addColumn<TransferPolicy>("policy");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("withinMs");
        QTest::newRow("below the lowest speed over the window")
            << TransferPolicy{1, 0, 2000, 1024, 800} << u"less than 1024 bytes per second"_s << 3000;
        QTest::newRow("a speed no rule forbids: the deadline")
            << TransferPolicy{1, 0, 2000} << u"did not come within 5 s"_s << kZipProbeDeadlineMs + 2000;
    }

    void tricklingEndEndsTheProbe() {
        QFETCH(TransferPolicy, policy);
        QFETCH(QString, failure);
        QFETCH(int, withinMs);
        Server server;
        // A byte per 5 ms: never silent for the stall limit.
        server.setRoute(QStringLiteral("/p.zip"), {.body = kPackage, .etag = "v1", .rate = 1});
        QElapsedTimer clock;
        clock.start();
        std::optional<ZipSize> size;
        QPointer<ZipProbe> probe = probeZipOverHttp(server.url(QStringLiteral("/p.zip")), policy);
        QObject::connect(probe, &ZipProbe::finished, [&size](const ZipSize &s) { size = s; });
        const bool ended = test::waitUntil([&size] { return size.has_value(); }, withinMs + 5000);
        if (!ended)
            delete probe.data();
        QVERIFY(ended);
        QVERIFY2(clock.elapsed() < withinMs, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!size->known());
        QVERIFY2(size->failure.contains(failure), qPrintable(size->failure));
    }

    void cancelEndsWithoutASize() {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        std::optional<ZipSize> size;
        ZipProbe *probe =
            probeZipOverHttp(QUrl(QStringLiteral("http://127.0.0.1:%1/p.zip").arg(silent.serverPort())), {});
        QObject::connect(probe, &ZipProbe::finished, [&size](const ZipSize &s) { size = s; });
        QVERIFY(test::waitUntil([&silent] { return silent.hasPendingConnections(); }, 5000));
        probe->cancel();
        QVERIFY(!size); // never from inside the call
        QVERIFY(test::waitUntil([&size] { return size.has_value(); }, 5000));
        QVERIFY(size->cancelled);
        QVERIFY(!size->known());
    }
};

QTEST_GUILESS_MAIN(TestZipProbe)
#include "tst_zipprobe.moc"
