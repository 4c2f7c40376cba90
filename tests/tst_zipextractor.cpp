#include "download/ArchiveExtractor.h"
#include "platform/Error.h"
#include "platform/FileSystem.h"
#include "platform/Sha256.h"

#include <QDirIterator>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <zip.h>

#include <algorithm>
#include <atomic>

using namespace vela;

namespace {

// A folder tree: "a/b.txt" -> content, "dir/" -> folder, "link@" -> symlink target.
using Tree = QMap<QByteArray, QByteArray>;

const QString kDisplay = QStringLiteral("C:\\Castell\\Castell\\castell.zip");
// A symbolic link's Unix mode bits, as ZIP's external attributes carry them.
constexpr quint32 kUnixLink = 0120000;

// Whether QFile::link() makes a link the file system follows; on Windows it makes a shortcut file.
bool canLink() {
    static const bool can = [] {
        QTemporaryDir dir;
        const QString link = dir.filePath(QStringLiteral("link"));
        return QFile::link(dir.path(), link) && !QFileInfo(link).isShortcut() && QFileInfo(link).isDir();
    }();
    return can;
}

struct Item {
    QByteArray name;
    QByteArray data;
    zip_int32_t method = ZIP_CM_DEFLATE;
    quint32 unixMode = 0;
};

QByteArray text(int size, int seed = 1) {
    QByteArray data;
    for (int i = 0; data.size() < size; ++i)
        data += "line " + QByteArray::number(i * seed) + " of some package file\n";
    return data.left(size);
}

QByteArray buildZip(const QList<Item> &items) {
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("a.zip")));
    int error = 0;
    zip_t *zip = zip_open(path.constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    Q_ASSERT(zip);
    for (const Item &item : items) {
        zip_int64_t index;
        if (item.name.endsWith('/')) {
            index = zip_dir_add(zip, item.name.chopped(1).constData(), ZIP_FL_ENC_RAW);
        } else {
            zip_source_t *source =
                zip_source_buffer(zip, item.data.constData(), zip_uint64_t(item.data.size()), 0);
            index = zip_file_add(zip, item.name.constData(), source, ZIP_FL_ENC_RAW);
            if (index >= 0)
                zip_set_file_compression(zip, zip_uint64_t(index), item.method, 0);
        }
        Q_ASSERT(index >= 0);
        if (item.unixMode)
            zip_file_set_external_attributes(zip, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                             item.unixMode << 16);
    }
    const int closed = zip_close(zip);
    Q_ASSERT(closed == 0);
    QFile file(QFile::decodeName(path));
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Header fields as offsets into the local and the central header of an entry.
struct Field {
    int local, central, width;
};
const Field kFlags{6, 8, 2};
const Field kMethod{8, 10, 2};
const Field kCrc{14, 16, 4};
const Field kPackedSize{18, 20, 4};
const Field kSize{22, 24, 4};
const Field kFirstNameByte{30, 46, 1};

quint32 get(const QByteArray &zip, qsizetype at, int width) {
    quint32 value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | quint8(zip.at(at + i));
    return value;
}

void put(QByteArray &zip, int at, int width, quint32 value) {
    for (int i = 0; i < width; ++i, value >>= 8)
        zip[at + i] = char(value & 0xff);
}

// Changes a field of entry `entry` in both of its headers, so that the archive stays consistent.
QByteArray patch(QByteArray zip, int entry, Field field, const std::function<quint32(quint32)> &change) {
    const qsizetype end = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    qsizetype central = get(zip, end + 16, 4);
    for (int i = 0; i < entry; ++i)
        central += 46 + get(zip, central + 28, 2) + get(zip, central + 30, 2) + get(zip, central + 32, 2);
    const qsizetype local = get(zip, central + 42, 4);
    put(zip, local + field.local, field.width, change(get(zip, local + field.local, field.width)));
    put(zip, central + field.central, field.width, change(get(zip, central + field.central, field.width)));
    return zip;
}

QByteArray patchAll(QByteArray zip, int entries, Field field, quint32 value) {
    for (int i = 0; i < entries; ++i)
        zip = patch(zip, i, field, [value](quint32) { return value; });
    return zip;
}

// The central record of entry 0 once more, pointing at the same local header: two entries share bytes.
QByteArray overlapping(const QByteArray &zip, const QByteArray &secondName) {
    const qsizetype end = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    const qsizetype central = get(zip, end + 16, 4);
    QByteArray record = zip.mid(central, end - central);
    if (!secondName.isEmpty())
        record.replace(46, int(get(zip, central + 28, 2)), secondName);
    QByteArray out = zip.left(end) + record + zip.mid(end);
    const qsizetype newEnd = end + record.size();
    put(out, newEnd + 8, 2, get(out, newEnd + 8, 2) + 1);
    put(out, newEnd + 10, 2, get(out, newEnd + 10, 2) + 1);
    put(out, newEnd + 12, 4, quint32(newEnd - central));
    return out;
}

qsizetype centralOf(const QByteArray &zip, int entry) {
    const qsizetype end = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    qsizetype central = get(zip, end + 16, 4);
    for (int i = 0; i < entry; ++i)
        central += 46 + get(zip, central + 28, 2) + get(zip, central + 30, 2) + get(zip, central + 32, 2);
    return central;
}

// Changes a field of an entry's local header only, so that the headers disagree.
QByteArray patchLocal(QByteArray zip, int entry, Field field, quint32 value) {
    put(zip, get(zip, centralOf(zip, entry) + 42, 4) + field.local, field.width, value);
    return zip;
}

// Adds the central record of `from`'s only entry to `zip`, pointing at the local header at `offset`
// of zip: a second entry made of bytes that belong to the first.
QByteArray withEntryAt(const QByteArray &zip, const QByteArray &from, quint32 offset) {
    const qsizetype fromCentral = centralOf(from, 0);
    QByteArray record = from.mid(fromCentral, from.lastIndexOf(QByteArray("PK\x05\x06", 4)) - fromCentral);
    put(record, 42, 4, offset);
    const qsizetype end = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    const qsizetype central = get(zip, end + 16, 4);
    QByteArray out = zip.left(end) + record + zip.mid(end);
    const qsizetype newEnd = end + record.size();
    put(out, newEnd + 8, 2, get(out, newEnd + 8, 2) + 1);
    put(out, newEnd + 10, 2, get(out, newEnd + 10, 2) + 1);
    put(out, newEnd + 12, 4, quint32(newEnd - central));
    return out;
}

// Folders of 45 characters, "/"-joined, first to last.
QByteArray longFolders(const char *stem, int count) {
    QByteArrayList names;
    for (int i = 1; i <= count; ++i)
        names << QByteArray(stem).leftJustified(41, '-') + "-" + QByteArray::number(i).rightJustified(3, '0');
    return names.join('/');
}

// Every folder on the way to path ("a/b/c.txt": "a/", "a/b/"), as a snapshot lists them.
Tree foldersTo(const QByteArray &path) {
    Tree folders;
    for (qsizetype slash = path.indexOf('/'); slash > 0; slash = path.indexOf('/', slash + 1))
        folders.insert(path.left(slash + 1), QByteArray());
    return folders;
}

Tree operator+(Tree a, const Tree &b) {
    a.insert(b);
    return a;
}

void makeTree(const QString &root, const Tree &tree) {
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        QString path = root + QLatin1Char('/') + QString::fromUtf8(it.key());
        if (path.endsWith(QLatin1Char('/'))) {
            QDir().mkpath(path);
        } else if (path.endsWith(QLatin1Char('@'))) {
            path.chop(1);
            QDir().mkpath(QFileInfo(path).path());
            QVERIFY(QFile::link(QString::fromUtf8(it.value()), path));
        } else {
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(it.value());
        }
    }
}

// Hidden names included, so a staging folder left behind shows up.
Tree snapshot(const QString &root) {
    Tree tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QByteArray relative = QDir(root).relativeFilePath(info.filePath()).toUtf8();
        if (info.isSymLink()) {
            tree.insert(relative + '@', QFile::encodeName(info.symLinkTarget()));
        } else if (info.isDir()) {
            tree.insert(relative + '/', QByteArray());
        } else {
            QFile file(info.filePath());
            file.open(QIODevice::ReadOnly);
            tree.insert(relative, file.readAll());
        }
    }
    return tree;
}

} // namespace

class TestZipExtractor : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void extract_data();
    void extract();
    void unusualArchives_data();
    void unusualArchives();
    void damagedDataSameMessages_data();
    void damagedDataSameMessages();
    void missingArchive();
    void progress_data();
    void progress();
    void cancel_data();
    void cancel();
    void linkSwappedIn_data();
    void linkSwappedIn();
    void digestOnTheWay_data();
    void digestOnTheWay();
};

void TestZipExtractor::extract_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QByteArray>("output"); // relative to the test root
    QTest::addColumn<Tree>("before");       // the test root before the call
    QTest::addColumn<Tree>("after");        // the test root after a successful call
    QTest::addColumn<QString>("error");     // the exact message, empty for success

    const QByteArray big = text(300000);
    const QByteArray one = buildZip({{"a.txt", "alpha\n", ZIP_CM_STORE}});
    const QByteArray deflated = buildZip({{"big.txt", big}});
    const Tree none;
    const QString corrupt = QStringLiteral("Corrupt ZIP file %1.").arg(kDisplay);

    QTest::newRow("stored") << one << QByteArray("App") << Tree{{"App/", ""}}
                            << Tree{{"App/", ""}, {"App/a.txt", "alpha\n"}} << QString();
    QTest::newRow("deflated, folder created")
        << deflated << QByteArray("App") << none << Tree{{"App/", ""}, {"App/big.txt", big}} << QString();
    QTest::newRow("missing parents created")
        << one << QByteArray("x/y/App") << none
        << Tree{{"x/", ""}, {"x/y/", ""}, {"x/y/App/", ""}, {"x/y/App/a.txt", "alpha\n"}} << QString();
    QTest::newRow("nested folders, both separators, directory entries, empty file")
        << buildZip({{"bin/", ""},
                     {"bin/run.exe", "MZ"},
                     {"data\\sql\\tavor.sql", "create table firma;"},
                     {"docs/readme/", ""},
                     {"empty.txt", "", ZIP_CM_STORE},
                     {"./lib//x.dll", "dll"}})
        << QByteArray("App") << none << Tree{{"App/", ""},
                                             {"App/bin/", ""},
                                             {"App/bin/run.exe", "MZ"},
                                             {"App/data/", ""},
                                             {"App/data/sql/", ""},
                                             {"App/data/sql/tavor.sql", "create table firma;"},
                                             {"App/docs/", ""},
                                             {"App/docs/readme/", ""},
                                             {"App/empty.txt", ""},
                                             {"App/lib/", ""},
                                             {"App/lib/x.dll", "dll"}}
        << QString();
    QTest::newRow("over existing: others kept, same names replaced")
        << buildZip({{"a.txt", "new a"}, {"sub/b.txt", "new b"}, {"sub/deeper/c.txt", "c"}})
        << QByteArray("App")
        << Tree{{"App/a.txt", "old a"},
                {"App/keep.txt", "keep"},
                {"App/sub/b.txt", "old b"},
                {"App/sub/old.txt", "o"}}
        << Tree{{"App/", ""},
                {"App/a.txt", "new a"},
                {"App/keep.txt", "keep"},
                {"App/sub/", ""},
                {"App/sub/b.txt", "new b"},
                {"App/sub/old.txt", "o"},
                {"App/sub/deeper/", ""},
                {"App/sub/deeper/c.txt", "c"}}
        << QString();
    QTest::newRow("same path twice: the later entry wins")
        << buildZip({{"a.txt", "first"}, {"./a.txt", "second"}}) << QByteArray("App") << none
        << Tree{{"App/", ""}, {"App/a.txt", "second"}} << QString();
    QTest::newRow("archive without entries") << QByteArray("PK\x05\x06", 4).leftJustified(22, '\0')
                                             << QByteArray("App") << none << Tree{{"App/", ""}} << QString();
    {
        QList<Item> items;
        Tree after{{"App/", ""}};
        for (int i = 0; i < 200; ++i) {
            const QByteArray name = "d" + QByteArray::number(i % 7) + "/f" + QByteArray::number(i) + ".txt";
            items.append({name, text(100 + i, i), i % 2 ? ZIP_CM_STORE : ZIP_CM_DEFLATE});
            after.insert("App/d" + QByteArray::number(i % 7) + '/', "");
            after.insert("App/" + name, text(100 + i, i));
        }
        const QByteArray many = buildZip(items);
        QTest::newRow("many files") << many << QByteArray("App") << none << after << QString();
        QTest::newRow("many files, one bad CRC: first failing entry named")
            << patch(patch(many, 150, kCrc, [](quint32 crc) { return crc ^ 1; }), 170, kCrc,
                     [](quint32 crc) { return crc ^ 1; })
            << QByteArray("App") << Tree{{"App/keep.txt", "k"}} << Tree()
            << QStringLiteral("Invalid CRC checksum while unzipping d3/f150.txt.");
    }

    {
        // Large enough to be written by a second thread while the next piece is decompressed.
        const QByteArray large = text(9 << 20, 3);
        const QByteArray zip = buildZip({{"small.txt", "s"}, {"large.bin", large}});
        QTest::newRow("large entry") << zip << QByteArray("App") << none
                                     << Tree{{"App/", ""}, {"App/large.bin", large}, {"App/small.txt", "s"}}
                                     << QString();
        QTest::newRow("large entry, bad CRC")
            << patch(zip, 1, kCrc, [](quint32 crc) { return crc ^ 0x80000000u; }) << QByteArray("App") << none
            << Tree() << QStringLiteral("Invalid CRC checksum while unzipping large.bin.");
    }
    QTest::newRow("0-byte file") << QByteArray() << QByteArray("App") << Tree{{"App/keep.txt", "k"}} << Tree()
                                 << corrupt;
    QTest::newRow("shorter than the end record")
        << QByteArray("PK\x05\x06\0\0\0\0", 8) << QByteArray("App") << none << Tree() << corrupt;
    QTest::newRow("not a ZIP: an error page")
        << QByteArray("<html><body><h1>404 Not Found</h1></body></html>\n") << QByteArray("App") << none
        << Tree() << corrupt;
    QTest::newRow("truncated in the directory")
        << deflated.left(deflated.size() - 30) << QByteArray("App") << none << Tree() << corrupt;
    QTest::newRow("truncated in the data")
        << deflated.left(deflated.size() / 2) << QByteArray("App") << none << Tree() << corrupt;
    QTest::newRow("bad CRC, stored") << patch(one, 0, kCrc, [](quint32 crc) { return crc + 1; })
                                     << QByteArray("App") << Tree{{"App/a.txt", "old"}} << Tree()
                                     << QStringLiteral("Invalid CRC checksum while unzipping a.txt.");
    QTest::newRow("bad CRC, deflated, existing folder kept as it was")
        << patch(buildZip({{"x.txt", "x"}, {"sub/big.txt", big}}), 1, kCrc, [](quint32 crc) { return ~crc; })
        << QByteArray("App") << Tree{{"App/x.txt", "old x"}, {"App/other/", ""}} << Tree()
        << QStringLiteral("Invalid CRC checksum while unzipping sub/big.txt.");
    QTest::newRow("bad CRC of an empty file")
        << patch(buildZip({{"e.txt", "", ZIP_CM_STORE}}), 0, kCrc, [](quint32) { return 0x1234u; })
        << QByteArray("App") << none << Tree()
        << QStringLiteral("Invalid CRC checksum while unzipping e.txt.");
    QTest::newRow("declared size larger than the data")
        << patch(deflated, 0, kSize, [](quint32 size) { return size + 1; }) << QByteArray("App") << none
        << Tree() << corrupt;
    QTest::newRow("declared sizes over the cap")
        << patchAll(buildZip({{"a", "a"}, {"b", "b"}, {"c", "c"}}), 3, kSize, 0xfffffff0u)
        << QByteArray("App") << none << Tree()
        << QStringLiteral("The archive %1 unpacks to more than 8 GB; it is refused.").arg(kDisplay);
    QTest::newRow("method 14") << patch(one, 0, kMethod, [](quint32) { return 14u; }) << QByteArray("App")
                               << none << Tree() << QStringLiteral("Unsupported compression format 14");
    QTest::newRow("method 12 after a good entry")
        << patch(buildZip({{"ok.txt", "ok"}, {"b.bz2", "b"}}), 1, kMethod, [](quint32) { return 12u; })
        << QByteArray("App") << none << Tree() << QStringLiteral("Unsupported compression format 12");
    QTest::newRow("encrypted flag") << patch(one, 0, kFlags, [](quint32 flags) { return flags | 1; })
                                    << QByteArray("App") << none << Tree()
                                    << QStringLiteral(
                                           "Cannot unzip item \"a.txt\" : encryption is not supported.");

    {
        // Past MAX_PATH: the output folder alone is over 260 characters below the test's folder, and
        // the deepest file over 400, so every call by path the extractor makes (the output folder and
        // its missing parents, the existing tree's check, the free space, the removal) is long.
        const QByteArray output = "long/" + longFolders("folder-na-putu-do-izlaza", 5) + "/App";
        const QByteArray inside = longFolders("folder-unutar-paketa", 3) + "/poslednji-fajl.txt";
        const QByteArray deep = output + '/' + inside;
        const QList<Item> items{{"a.txt", "alpha\n"}, {inside, big}};
        QTest::newRow("past MAX_PATH: missing parents made")
            << buildZip(items) << output << none
            << foldersTo(deep) + Tree{{output + "/a.txt", "alpha\n"}, {deep, big}} << QString();
        QTest::newRow("past MAX_PATH: over an existing deep tree")
            << buildZip(items) << output << Tree{{deep, "old"}, {output + "/keep.txt", "k"}}
            << foldersTo(deep) +
                   Tree{{output + "/a.txt", "alpha\n"}, {output + "/keep.txt", "k"}, {deep, big}}
            << QString();
        // The damaged entry comes after the deep ones, which are unpacked by then.
        QTest::newRow("past MAX_PATH: bad CRC after the deep files, parents and all removed")
            << patch(buildZip(items + QList<Item>{{"zzz.txt", "last"}}), 2, kCrc,
                     [](quint32 crc) { return ~crc; })
            << output << none << Tree() << QStringLiteral("Invalid CRC checksum while unzipping zzz.txt.");
        QTest::newRow("past MAX_PATH: bad CRC after the deep files, existing tree kept")
            << patch(buildZip(items + QList<Item>{{"zzz.txt", "last"}}), 2, kCrc,
                     [](quint32 crc) { return ~crc; })
            << output << Tree{{deep, "old"}} << Tree()
            << QStringLiteral("Invalid CRC checksum while unzipping zzz.txt.");
    }

    const auto unsafe = [](const char *name) {
        return QStringLiteral("Unsafe entry name \"%1\" in %2.").arg(QString::fromUtf8(name), kDisplay);
    };
    // The entry is last, so nothing may be written before the whole directory is checked.
    // Windows forms too: the packages are made for Windows, so they are refused everywhere.
    const char *const names[] = {
        "../evil.txt", "a/../../evil.txt", "..\\evil.txt", "/etc/evil.txt", "\\evil.txt", "C:/evil.txt",
        "C:evil.txt", "./", "a/.. /evil", "a/...", "x:stream",
        // UNC and device paths, an alternate data stream
        "\\\\server\\share\\evil.txt", "\\\\?\\C:\\evil.txt", "//./C:/evil.txt", "a.txt:evil",
        // trailing dots and spaces, which Windows drops
        "evil.", "evil ", "dir./evil.txt", "dir /evil.txt",
        // characters Windows does not take in names
        "x?y", "a<b", "a>b", "a|b", "a\"b", "a*b", "tab\tname",
        // device names, each form
        "NUL", "con.txt", "NUL .txt", "nul.tar.gz", "COM0", "COM9.log", "COM\u00b9", "lpt\u00b3.txt", "LPT0",
        "CONIN$", "conout$.txt", "sub/aux/evil.txt", "PRN/evil.txt"};
    for (const char *name : names) {
        QTest::newRow(qPrintable(QStringLiteral("unsafe name %1").arg(QString::fromUtf8(name))))
            << buildZip({{"good.txt", "good"}, {name, "evil"}}) << QByteArray("deep/App")
            << Tree{{"deep/App/keep", "k"}} << Tree() << unsafe(name);
    }
    // Names that differ in case only are one file on Windows: the later would replace the earlier.
    QTest::newRow("case collision, two files") << buildZip({{"Readme.txt", "a"}, {"README.TXT", "b"}})
                                               << QByteArray("App") << none << Tree() << unsafe("README.TXT");
    QTest::newRow("case collision, in folders")
        << buildZip({{"docs/Readme.txt", "a"}, {"ok.txt", "ok"}, {"DOCS/readme.TXT", "b"}})
        << QByteArray("App") << none << Tree() << unsafe("DOCS/readme.TXT");
    QTest::newRow("case collision, file and folder")
        << buildZip({{"Setup", "file"}, {"setup/x.txt", "x"}}) << QByteArray("App") << none << Tree()
        << unsafe("setup/x.txt");
    QTest::newRow("case collision, folder entry and file")
        << buildZip({{"data/", ""}, {"DATA", "file"}}) << QByteArray("App") << none << Tree()
        << unsafe("DATA");
    QTest::newRow("symlink entry")
        << buildZip({{"ok.txt", "ok"}, {"link", "/etc/passwd", ZIP_CM_STORE, kUnixLink | 0777}})
        << QByteArray("App") << none << Tree()
        << QStringLiteral("Cannot unzip item \"link\" : symbolic links are not supported.");
    QTest::newRow("folder in the way of a file")
        << buildZip({{"a.txt", "a"}, {"sub", "file"}}) << QByteArray("App") << Tree{{"App/sub/x", "x"}}
        << Tree() << QStringLiteral("Cannot replace folder \"%1\" with a file.");
    QTest::newRow("file in the way of a folder")
        << buildZip({{"a.txt", "a"}, {"sub/b.txt", "b"}}) << QByteArray("App") << Tree{{"App/sub", "file"}}
        << Tree() << QStringLiteral("Cannot create folder \"%1\": a file of that name exists.");
    QTest::newRow("existing link leading outside")
        << buildZip({{"a.txt", "a"}, {"out/b.txt", "b"}}) << QByteArray("App")
        << Tree{{"App/out@", "../elsewhere"}, {"elsewhere/", ""}} << Tree()
        << QStringLiteral("The folder \"%1\" leads outside %2; nothing was unpacked.");
    QTest::newRow("overlapping entries, same name")
        << overlapping(buildZip({{"a.txt", big, ZIP_CM_STORE}}), {}) << QByteArray("App") << none << Tree()
        << corrupt;
    QTest::newRow("overlapping entries, other name")
        << overlapping(buildZip({{"a.txt", big, ZIP_CM_STORE}}), "b.txt") << QByteArray("App") << none
        << Tree() << corrupt;
    {
        // A second archive whose local header and data sit inside the first one's bytes.
        const QByteArray inner = buildZip({{"b.txt", text(5000, 2)}});
        const QByteArray innerEntry = inner.left(centralOf(inner, 0));
        const QByteArray sharing = buildZip({{"a.bin", innerEntry + big, ZIP_CM_STORE}});
        QTest::newRow("overlapping entries, one inside the other's data")
            << withEntryAt(sharing, inner, quint32(sharing.indexOf(innerEntry))) << QByteArray("App") << none
            << Tree() << corrupt;

        // The same entry carried in an extra field of the first entry's local header.
        QTemporaryDir dir;
        const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("x.zip")));
        zip_t *zip = zip_open(path.constData(), ZIP_CREATE, nullptr);
        zip_source_t *source = zip_source_buffer(zip, big.constData(), zip_uint64_t(big.size()), 0);
        zip_file_add(zip, "a.txt", source, 0);
        zip_file_extra_field_set(zip, 0, 0x6666, ZIP_EXTRA_FIELD_NEW,
                                 reinterpret_cast<const zip_uint8_t *>(innerEntry.constData()),
                                 zip_uint16_t(innerEntry.size()), ZIP_FL_LOCAL);
        QVERIFY(zip_close(zip) == 0);
        QFile file(QFile::decodeName(path));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray outer = file.readAll();
        const qsizetype at = outer.indexOf(innerEntry);
        QVERIFY(at > 0);
        QTest::newRow("entry starting inside another's local header")
            << withEntryAt(outer, inner, quint32(at)) << QByteArray("App") << none << Tree() << corrupt;
    }
    {
        // Sizes agree between the headers, but the data would run into the directory.
        const QByteArray two = buildZip({{"a.txt", "alpha"}, {"b.txt", "bravo\n", ZIP_CM_STORE}});
        QTest::newRow("data running into the directory")
            << patch(patch(two, 1, kPackedSize, [](quint32 n) { return n + 8; }), 1, kSize,
                     [](quint32 n) { return n + 8; })
            << QByteArray("App") << none << Tree() << corrupt;
        QTest::newRow("data running past the end of the file")
            << patch(patch(two, 1, kPackedSize, [](quint32) { return 1u << 20; }), 1, kSize,
                     [](quint32) { return 1u << 20; })
            << QByteArray("App") << none << Tree() << corrupt;
        // Disagreements that change what is read are refused; the first entry is sound.
        QTest::newRow("local header: other method")
            << patchLocal(two, 1, kMethod, ZIP_CM_DEFLATE) << QByteArray("App") << none << Tree() << corrupt;
        QTest::newRow("local header: other CRC")
            << patchLocal(two, 1, kCrc, 0x1234) << QByteArray("App") << none << Tree() << corrupt;
        QTest::newRow("local header: other size")
            << patchLocal(two, 1, kSize, 3) << QByteArray("App") << none << Tree() << corrupt;
        QTest::newRow("local header: other packed size")
            << patchLocal(two, 1, kPackedSize, 3) << QByteArray("App") << none << Tree() << corrupt;
        QTest::newRow("local header: other name")
            << patchLocal(two, 1, kFirstNameByte, 'c') << QByteArray("App") << none << Tree() << corrupt;
    }
}

void TestZipExtractor::extract() {
    QFETCH(QByteArray, archive);
    QFETCH(QByteArray, output);
    QFETCH(Tree, before);
    QFETCH(Tree, after);
    QFETCH(QString, error);

    QTemporaryDir archiveDir;
    QTemporaryDir root;
    const QString archivePath = archiveDir.filePath(QStringLiteral("castell.zip"));
    {
        QFile file(archivePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(archive);
    }
    if (!canLink() &&
        std::any_of(before.keyBegin(), before.keyEnd(), [](const QByteArray &k) { return k.endsWith('@'); }))
        QSKIP("No symbolic links here: QFile::link() makes shortcut files");
    makeTree(root.path(), before);
    const Tree initial = snapshot(root.path());
    const QString outputPath = root.filePath(QString::fromUtf8(output));

    QString message;
    try {
        createZipExtractor(2)->extractAll(archivePath, outputPath, kDisplay);
    } catch (const Error &e) {
        message = e.text();
    }

    if (error.isEmpty()) {
        QCOMPARE(message, QString());
        QCOMPARE(snapshot(root.path()), after);
    } else {
        // Some messages name the path on this machine.
        const QString in = QDir::toNativeSeparators(outputPath + QStringLiteral("/sub"));
        const QString link = QDir::toNativeSeparators(outputPath + QStringLiteral("/out"));
        QString expected = error;
        if (expected.contains(QStringLiteral("leads outside")))
            expected = expected.arg(link, QDir::toNativeSeparators(outputPath));
        else if (expected.contains(QStringLiteral("%1")))
            expected = expected.arg(in);
        QCOMPARE(message, expected);
        // Nothing written anywhere, no staging folder left, missing folders not created.
        QCOMPARE(snapshot(root.path()), initial);
    }
    QCOMPARE(snapshot(archiveDir.path()), (Tree{{"castell.zip", archive}}));
}

// Archives other writers make, unusual but sound: we unpack them as the common tools do. And a few
// whose headers contradict each other or lead out of the folder, which we refuse where the tools
// differ or would unpack beside the folder.
void TestZipExtractor::unusualArchives_data() {
    QTest::addColumn<QString>("kind");
    // The tools that unpack the same files; for an archive we refuse, those that fail or warn.
    QTest::addColumn<QStringList>("agreeing");
    QTest::addColumn<QString>("error"); // the exact message, empty when it unpacks

    const QString unzip = QStringLiteral("unzip");
    const QString bsdtar = QStringLiteral("bsdtar");
    const QString sevenZip = QStringLiteral("7z");
    const QStringList all{unzip, bsdtar, sevenZip};
    const QString corrupt = QStringLiteral("Corrupt ZIP file %1.").arg(kDisplay);
    QTest::newRow("extra fields padded for alignment") << QStringLiteral("padded-extra") << all << QString();
    // bsdtar refuses filler too short to be an extra record.
    QTest::newRow("padding too short to be an extra field")
        << QStringLiteral("padded-extra-short-filler") << QStringList{unzip, sevenZip} << QString();
    QTest::newRow("central date differs from local date")
        << QStringLiteral("date-mismatch") << all << QString();
    QTest::newRow("comment shorter than announced") << QStringLiteral("comment-length") << all << QString();
    QTest::newRow("bytes after the archive") << QStringLiteral("trailing-bytes") << all << QString();
    QTest::newRow("self-extracting stub, offsets from the file's start")
        << QStringLiteral("sfx-stub-adjusted") << all << QString();
    // 7z does not look for a stub the offsets leave out.
    QTest::newRow("self-extracting stub, offsets from the archive's start")
        << QStringLiteral("sfx-stub") << QStringList{unzip, bsdtar} << QString();
    QTest::newRow("sizes in data descriptors") << QStringLiteral("data-descriptor") << all << QString();
    QTest::newRow("zip64 extra fields with zero sizes")
        << QStringLiteral("zip64-zero-sizes") << all << QString();
    QTest::newRow("zip64 end record, the end record marks its fields")
        << QStringLiteral("zip64-end-marks") << all << QString();
    QTest::newRow("zip64 end record, the end record marks its disk numbers too")
        << QStringLiteral("zip64-end-disk-marks") << all << QString();
    QTest::newRow("zip64 end record with extensible data, away from its locator")
        << QStringLiteral("zip64-end-extensible") << all << QString();
    QTest::newRow("zip64 end record, the end record repeats its values")
        << QStringLiteral("zip64-end-true-values") << all << QString();
    // The locator and the zip64 record hold together; unzip goes by the end record and fails, 7z
    // unpacks with a warning.
    QTest::newRow("zip64 end record, the end record's values wrong")
        << QStringLiteral("zip64-end-wrong-values") << QStringList{bsdtar, sevenZip} << QString();

    // Names in the DOS code page, with Serbian and Cyrillic letters in a Unicode Path record; the
    // code page has no Cyrillic, so the stored name holds '?' there.
    QTest::newRow("name in the DOS code page, Unicode Path in both headers")
        << QStringLiteral("unicode-path") << all << QString();
    // Renamed since by a tool that does not know the record: its CRC no longer matches the stored name,
    // so the stored name holds (unzip warns of the checksum).
    QTest::newRow("Unicode Path whose CRC does not match the name")
        << QStringLiteral("unicode-path-stale") << all << QString();
    // The local header stores the same bytes, which the directory's record spells in UTF-8: its name
    // holds, as for unzip (which warns) and 7z. bsdtar goes by the local header's stored bytes.
    QTest::newRow("Unicode Path in the central header only")
        << QStringLiteral("unicode-path-central-only") << QStringList{unzip, sevenZip} << QString();
    // The local header names the file otherwise than the directory: unzip (warning of the mismatch) and
    // 7z unpack the stored bytes as they are, bsdtar the record's name. No name is the archive's.
    QTest::newRow("Unicode Path in the local header only")
        << QStringLiteral("unicode-path-local-only") << QStringList{unzip} << corrupt;
    // Stored in two code pages, but read the same: the names as read agree, and so do the tools.
    QTest::newRow("stored names differ, Unicode Paths agree")
        << QStringLiteral("unicode-path-stored-apart") << all << QString();
    // unzip (warning) and 7z unpack the directory's name, bsdtar the local header's.
    QTest::newRow("Unicode Paths differ between the headers")
        << QStringLiteral("unicode-path-names-apart") << QStringList{unzip} << corrupt;
    // The stored name is harmless; the name as read is checked. unzip and 7z drop the "../" and
    // unpack x.
    QTest::newRow("Unicode Path leading out of the folder")
        << QStringLiteral("unicode-path-traversal") << QStringList{bsdtar}
        << QStringLiteral("Unsafe entry name \"../x\" in %1.").arg(kDisplay);

    QTest::newRow("extra field ends in filler after a whole record")
        << QStringLiteral("extra-remainder-after-record") << all << QString();
    // unzip and 7z (with a warning) unpack them, bsdtar refuses them.
    QTest::newRow("extra record running past the local header's field")
        << QStringLiteral("extra-record-past-local-end") << QStringList{bsdtar} << corrupt;
    QTest::newRow("extra record running past the central header's field")
        << QStringLiteral("extra-record-past-central-end") << QStringList{bsdtar} << corrupt;
}

void TestZipExtractor::unusualArchives() {
    QFETCH(QString, kind);
    QFETCH(QStringList, agreeing);
    QFETCH(QString, error);

    QTemporaryDir dir;
    // The Windows build runs where there is no Python: the run's script made the archives beforehand.
    QDir made(qEnvironmentVariable("VELA_UNUSUAL_ZIPS"));
    if (!qEnvironmentVariableIsSet("VELA_UNUSUAL_ZIPS")) {
        made = QDir(dir.path());
        QProcess python;
        python.start(QStringLiteral("python3"),
                     {QStringLiteral(VELA_SOURCE_DIR "/tests/support/unusual_zips.py"), dir.path()});
        QVERIFY2(python.waitForFinished(60000) && python.exitCode() == 0,
                 python.readAllStandardError().constData());
    }
    const QString archive = made.filePath(kind + QStringLiteral(".zip"));
    QVERIFY(QFileInfo::exists(archive));
    // An archive that names its files otherwise has a tree of its own.
    const QString own = made.filePath(QStringLiteral("expected-") + kind);
    const Tree expected = snapshot(QDir(own).exists() ? own : made.filePath(QStringLiteral("expected")));
    QVERIFY(expected.size() > 3);

    const QString ours = dir.filePath(QStringLiteral("ours"));
    QString message;
    try {
        createZipExtractor(2)->extractAll(archive, ours, kDisplay);
    } catch (const Error &e) {
        message = e.text();
    }
    QCOMPARE(message, error);
    if (error.isEmpty())
        QCOMPARE(snapshot(ours), expected);
    else
        QVERIFY(!QFileInfo::exists(ours));

    const QMap<QString, std::function<QStringList(const QString &)>> tools{
        {QStringLiteral("unzip"),
         [&](const QString &out) {
             return QStringList{QStringLiteral("-o"), QStringLiteral("-q"), archive, QStringLiteral("-d"),
                                out};
         }},
        {QStringLiteral("bsdtar"),
         [&](const QString &out) {
             return QStringList{QStringLiteral("-xf"), archive, QStringLiteral("-C"), out};
         }},
        {QStringLiteral("7z"),
         [&](const QString &out) {
             return QStringList{QStringLiteral("x"), QStringLiteral("-y"), QStringLiteral("-o") + out,
                                archive};
         }},
    };
    // The common tools are this system's: on Windows their verdict is the Linux run's.
    if (QSysInfo::kernelType() == QLatin1String("winnt"))
        return;
    for (auto tool = tools.cbegin(); tool != tools.cend(); ++tool) {
        const QString out = dir.filePath(tool.key());
        QDir().mkpath(out);
        QProcess peer;
        // Names outside ASCII are written as UTF-8 only under a UTF-8 locale.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        peer.setProcessEnvironment(environment);
        peer.start(tool.key(), tool.value()(out));
        QVERIFY2(peer.waitForFinished(60000), qPrintable(tool.key() + QStringLiteral(" did not run")));
        if (!error.isEmpty()) {
            const bool complains = peer.exitStatus() != QProcess::NormalExit || peer.exitCode() != 0;
            if (agreeing.contains(tool.key()))
                QVERIFY2(complains, qPrintable(tool.key() + QStringLiteral(" neither failed nor warned")));
            else
                qInfo("%s %s", qPrintable(tool.key()),
                      complains ? "fails or warns too" : "exits with status 0");
            continue;
        }
        const bool same = snapshot(out) == expected;
        if (agreeing.contains(tool.key()))
            QVERIFY2(same, qPrintable(tool.key() + QStringLiteral(" unpacked other files")));
        else
            qInfo("%s %s", qPrintable(tool.key()), same ? "unpacks it too" : "does not unpack it");
    }
}

// What libzip's stream says of an archive whose headers are sound: the first
// failing entry's message, in directory order, mapped as the extractor maps
// libzip's errors. Empty when every entry reads.
QString libzipVerdict(const QString &path) {
    zip_t *zip = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, nullptr);
    if (!zip)
        return QStringLiteral("cannot open");
    QString verdict;
    std::vector<char> buffer(1 << 20);
    for (zip_int64_t i = 0; verdict.isEmpty() && i < zip_get_num_entries(zip, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(zip, zip_uint64_t(i), 0, &st);
        const QString crcMessage =
            QStringLiteral("Invalid CRC checksum while unzipping %1.").arg(QString::fromUtf8(st.name));
        const QString corrupt = QStringLiteral("Corrupt ZIP file %1.").arg(kDisplay);
        zip_file_t *file = zip_fopen_index(zip, zip_uint64_t(i), 0);
        quint64 total = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
            if (n < 0) {
                verdict = zip_error_code_zip(zip_file_get_error(file)) == ZIP_ER_CRC ? crcMessage : corrupt;
                break;
            }
            total += quint64(n);
            if (total > st.size) {
                verdict = corrupt;
                break;
            }
            if (n == 0) {
                if (total != st.size)
                    verdict = corrupt;
                else if (st.size == 0 && st.crc != 0)
                    verdict = crcMessage;
                break;
            }
        }
        zip_fclose(file);
    }
    zip_discard(zip);
    return verdict;
}

// Damage in the entries' data, where only the inflaters and the CRC judge: the
// fast paths must give the message libzip's stream gives, on thousands of
// variants.
void TestZipExtractor::damagedDataSameMessages_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<int>("variants");
    // Inflated whole, stored, streamed, and streamed while a second thread
    // writes.
    QTest::newRow("small and medium entries") << buildZip({{"small.txt", text(20000, 5)},
                                                           {"stored.bin", text(3000, 7), ZIP_CM_STORE},
                                                           {"medium.txt", text(1500000, 9)}})
                                              << 2500;
    QTest::newRow("large entry") << buildZip({{"large.txt", text(5 << 20, 11)}}) << 150;
}

void TestZipExtractor::damagedDataSameMessages() {
    QFETCH(QByteArray, archive);
    QFETCH(int, variants);

    // The data ranges, from the local headers.
    QList<QPair<qsizetype, qsizetype>> ranges;
    for (int i = 0; i < int(get(archive, archive.lastIndexOf(QByteArray("PK\x05\x06", 4)) + 10, 2)); ++i) {
        const qsizetype central = centralOf(archive, i);
        const qsizetype local = get(archive, central + 42, 4);
        ranges.append({qsizetype(local + 30 + get(archive, local + 26, 2) + get(archive, local + 28, 2)),
                       qsizetype(get(archive, central + 20, 4))});
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("damaged.zip"));
    QRandomGenerator random(17);
    int failures = 0;
    for (int v = 0; v < variants; ++v) {
        QByteArray damaged = archive;
        const auto &[start, length] = ranges[int(random.bounded(int(ranges.size())))];
        const int kind = int(random.bounded(3));
        if (kind == 0) { // a few bits
            for (int k = 0, n = 1 + int(random.bounded(3)); k < n; ++k) {
                const int at = int(start + random.bounded(int(length)));
                damaged[at] = char(damaged.at(at) ^ (1 << random.bounded(8)));
            }
        } else if (kind == 1) { // a run of zeros
            const qsizetype at = start + random.bounded(int(length));
            const qsizetype run = std::min<qsizetype>(1 + random.bounded(64), start + length - at);
            damaged.replace(at, run, QByteArray(run, '\0'));
        } else { // bytes near the end of the stream, where it is finished and its
                 // last block closed
            const int at = int(start + length - 1 - random.bounded(int(std::min<qsizetype>(length, 8))));
            damaged[at] = char(random.bounded(256));
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(damaged);
        file.close();
        QString message;
        try {
            createZipExtractor(2)->extractAll(path, dir.filePath(QStringLiteral("out")), kDisplay);
        } catch (const Error &e) {
            message = e.text();
        }
        QDir(dir.filePath(QStringLiteral("out"))).removeRecursively();
        const QString expected = libzipVerdict(path);
        if (message != expected && ++failures <= 5)
            qWarning("variant %d: \"%s\", libzip: \"%s\"", v, qPrintable(message), qPrintable(expected));
    }
    QCOMPARE(failures, 0);
}

void TestZipExtractor::missingArchive() {
    QTemporaryDir root;
    const QString display = QStringLiteral("c:\\Castell\\Castell\\castell.zip");
    try {
        createZipExtractor()->extractAll(root.filePath(QStringLiteral("castell.zip")),
                                         root.filePath(QStringLiteral("Castell")), display);
        QFAIL("no error");
    } catch (const Error &e) {
        // The system's own words for a missing file.
        QFile missing(root.filePath(QStringLiteral("castell.zip")));
        QVERIFY(!missing.open(QIODevice::ReadOnly));
        QCOMPARE(e.text(),
                 QStringLiteral("Unable to open file \"%1\": %2").arg(display, missing.errorString()));
    }
    QCOMPARE(snapshot(root.path()), Tree());
}

namespace {

QString writeArchive(const QTemporaryDir &dir, const QByteArray &archive) {
    const QString path = dir.filePath(QStringLiteral("castell.zip"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(archive) != archive.size())
        qFatal("cannot write the archive");
    return path;
}

// Built once: both the progress and the cancel table use them.
constexpr int kManyFiles = 1500;
const QByteArray &manySmallFiles() {
    static const QByteArray zip = [] {
        QList<Item> items;
        for (int i = 0; i < kManyFiles; ++i)
            items.append({"d" + QByteArray::number(i % 5) + "/f" + QByteArray::number(i) + ".txt",
                          text(50 + i % 90, i)});
        return buildZip(items);
    }();
    return zip;
}

// Stored as a thousandth of its size, so the archive stays small while unpacking takes a while.
constexpr qint64 kLargeSize = 96 << 20;
const QByteArray &oneLargeEntry() {
    static const QByteArray zip = buildZip({{"large.bin", QByteArray(kLargeSize, 'x')}});
    return zip;
}

// Every report the extractor makes, checked for calls that overlap.
struct Reports {
    QMutex mutex;
    QList<ExtractionProgress> list;
    std::atomic<int> inside{0};
    bool overlapped = false;

    void add(const ExtractionProgress &progress) {
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        {
            QMutexLocker lock(&mutex);
            list.append(progress);
        }
        inside.fetch_sub(1);
    }
};

} // namespace

void TestZipExtractor::progress_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<qint64>("entries");
    QTest::addColumn<qint64>("bytes");

    qint64 manyBytes = 0;
    for (int i = 0; i < kManyFiles; ++i)
        manyBytes += 50 + i % 90;
    QTest::newRow("many small files") << manySmallFiles() << qint64(kManyFiles) << manyBytes;
    QTest::newRow("one large entry") << oneLargeEntry() << qint64(1) << kLargeSize;
    QTest::newRow("folders only") << buildZip({{"a/", ""}, {"a/b/", ""}}) << qint64(0) << qint64(0);
}

void TestZipExtractor::progress() {
    QFETCH(QByteArray, archive);
    QFETCH(qint64, entries);
    QFETCH(qint64, bytes);

    QTemporaryDir archiveDir;
    QTemporaryDir root;
    Reports reports;
    createZipExtractor(2)->extractAll(writeArchive(archiveDir, archive), root.filePath(QStringLiteral("App")),
                                      kDisplay, [&reports](const ExtractionProgress &p) { reports.add(p); });

    QVERIFY(!reports.overlapped);
    QVERIFY(!reports.list.isEmpty());
    const ExtractionProgress last = reports.list.last();
    QCOMPARE(last.entriesDone, entries);
    QCOMPARE(last.entriesTotal, entries);
    QCOMPARE(last.bytesDone, bytes);
    QCOMPARE(last.bytesTotal, bytes);
    // Workers report in any order, but what one report counts, a later one counts too.
    qint64 entriesSeen = 0, bytesSeen = 0;
    for (const ExtractionProgress &p : reports.list) {
        QCOMPARE(p.entriesTotal, entries);
        QCOMPARE(p.bytesTotal, bytes);
        QVERIFY(p.entriesDone >= entriesSeen && p.entriesDone <= entries);
        QVERIFY(p.bytesDone >= bytesSeen && p.bytesDone <= bytes);
        entriesSeen = p.entriesDone;
        bytesSeen = p.bytesDone;
    }
}

void TestZipExtractor::cancel_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<Tree>("before");
    QTest::addColumn<bool>("early"); // set before the call instead of at the first report

    const QByteArray many = manySmallFiles();
    const Tree existing{{"App/f1.txt", "old"}, {"App/keep.txt", "k"}};
    QTest::newRow("inside a large entry") << oneLargeEntry() << Tree() << false;
    QTest::newRow("inside a large entry, existing folder") << oneLargeEntry() << existing << false;
    QTest::newRow("between many small files") << many << Tree() << false;
    QTest::newRow("between many small files, existing folder") << many << existing << false;
    QTest::newRow("before the start") << many << existing << true;
}

void TestZipExtractor::cancel() {
    QFETCH(QByteArray, archive);
    QFETCH(Tree, before);
    QFETCH(bool, early);

    QTemporaryDir archiveDir;
    QTemporaryDir root;
    makeTree(root.path(), before);
    const Tree initial = snapshot(root.path());
    std::atomic<bool> cancel{early};
    Reports reports;
    ExtractionProgress atCancel;
    const auto onProgress = [&](const ExtractionProgress &p) {
        if (!cancel && p.bytesDone > 0) {
            atCancel = p;
            cancel = true;
        }
        reports.add(p);
    };
    bool cancelled = false;
    try {
        createZipExtractor(2)->extractAll(writeArchive(archiveDir, archive),
                                          root.filePath(QStringLiteral("App")), kDisplay, onProgress,
                                          &cancel);
    } catch (const Cancelled &) {
        cancelled = true;
    }
    QVERIFY(cancelled);
    QCOMPARE(snapshot(root.path()), initial);
    if (early) {
        QVERIFY(reports.list.isEmpty());
        return;
    }
    // After the request each of the two workers finishes at most the piece or the file it is in.
    for (const ExtractionProgress &p : reports.list) {
        QVERIFY2(p.bytesDone <= atCancel.bytesDone + (4 << 20), qPrintable(QString::number(p.bytesDone)));
        QVERIFY2(p.entriesDone <= atCancel.entriesDone + 4, qPrintable(QString::number(p.entriesDone)));
    }
}

void TestZipExtractor::linkSwappedIn_data() {
    QTest::addColumn<bool>("inStaging"); // the unpacked tree beside the output, or the output itself

    QTest::newRow("folder of the output") << false;
    QTest::newRow("folder of the unpacked tree") << true;
}

// A local user swaps a folder for a link to elsewhere while a long extraction runs: nothing may be
// written through it, and the extraction fails with the folder as the user left it.
void TestZipExtractor::linkSwappedIn() {
    QFETCH(bool, inStaging);
    if (!canLink())
        QSKIP("No symbolic links here: QFile::link() makes shortcut files");

    QTemporaryDir archiveDir;
    QTemporaryDir root;
    makeTree(root.path(), Tree{{"App/sub/old.txt", "old"}, {"outside/", ""}});
    const QString archive = writeArchive(
        archiveDir, buildZip({{"sub/new.txt", "new"}, {"sub/old.txt", "replaced"}, {"top.txt", "top"}}));
    const auto isStaging = [](const QString &name) {
        return name.startsWith(QLatin1String(".App.unpacking-"));
    };
    Tree afterSwap;
    bool swapped = false;
    const auto swap = [&](const ExtractionProgress &) {
        if (swapped)
            return;
        swapped = true;
        QDir folder(root.filePath(QStringLiteral("App")));
        if (inStaging) {
            const QStringList staging =
                QDir(root.path()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
            for (const QString &name : staging) {
                if (isStaging(name))
                    folder.setPath(root.filePath(name));
            }
        }
        QVERIFY(folder.rename(QStringLiteral("sub"), QStringLiteral("sub-real")));
        QVERIFY(
            QFile::link(root.filePath(QStringLiteral("outside")), folder.filePath(QStringLiteral("sub"))));
        afterSwap = snapshot(root.path());
        for (auto it = afterSwap.begin(); it != afterSwap.end();)
            it = isStaging(QString::fromUtf8(it.key())) ? afterSwap.erase(it) : std::next(it);
    };

    QString message;
    try {
        createZipExtractor(2)->extractAll(archive, root.filePath(QStringLiteral("App")), kDisplay, swap);
    } catch (const Error &e) {
        message = e.text();
    }
    QVERIFY(swapped);
    QVERIFY2(!message.isEmpty(), "the extraction went through the link");
    QCOMPARE(snapshot(root.filePath(QStringLiteral("outside"))), Tree());
    QCOMPARE(snapshot(root.path()), afterSwap);
}

// The archive's digest, taken while it is unpacked: a different one leaves the folder as it was, and is
// what is reported even where the changed bytes make the unpacking fail on their own.
void TestZipExtractor::digestOnTheWay_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QByteArray>("digestOf");
    QTest::addColumn<QString>("error"); // empty: unpacked
    QTest::addColumn<QString>("file");  // what it unpacks
    QTest::addColumn<QByteArray>("content");
    const QByteArray small = text(40000, 3);
    const QByteArray big = text(6 << 20, 7); // written while the next piece is inflated
    const QByteArray sound = buildZip({{"Castell.exe", small}, {"data/a.txt", text(900, 5)}});
    const QByteArray large = buildZip({{"Castell.exe", big}});
    const QByteArray cut = sound.left(sound.size() - 30); // its end record gone
    const QString changed = ArchiveChanged(kDisplay).text();
    const QString exe = QStringLiteral("Castell.exe");
    QTest::newRow("its own digest") << sound << sound << QString() << exe << small;
    QTest::newRow("a large entry, its own digest") << large << large << QString() << exe << big;
    QTest::newRow("another digest") << sound << large << changed << exe << QByteArray("old");
    QTest::newRow("a large entry, another digest") << large << sound << changed << exe << QByteArray("old");
    QTest::newRow("damaged, the sound one's digest") << cut << sound << changed << exe << QByteArray("old");
    QTest::newRow("damaged, its own digest")
        << cut << cut << QStringLiteral("Corrupt ZIP file %1.").arg(kDisplay) << exe << QByteArray("old");
}

void TestZipExtractor::digestOnTheWay() {
    QFETCH(QByteArray, archive);
    QFETCH(QByteArray, digestOf);
    QFETCH(QString, error);
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    const auto read = [](const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("castell.zip"));
    QFile zip(path);
    QVERIFY(zip.open(QIODevice::WriteOnly));
    zip.write(archive);
    zip.close();
    const QString out = dir.filePath(QStringLiteral("Castell"));
    QVERIFY(QDir().mkpath(out));
    QFile kept(out + QStringLiteral("/Castell.exe"));
    QVERIFY(kept.open(QIODevice::WriteOnly));
    kept.write("old");
    kept.close();

    fs::Handle handle;
    qint64 size = 0;
    QVERIFY(fs::openForReading(path, handle, &size).ok());
    QString message;
    try {
        createZipExtractor(2)->extractFrom(handle, size, out, kDisplay, {}, nullptr,
                                           Digest{DigestAlgorithm::Sha256, Sha256::hexOf(digestOf)});
    } catch (const Error &e) {
        message = e.text();
        QCOMPARE(dynamic_cast<const ArchiveChanged *>(&e) != nullptr, digestOf != archive);
    }
    QCOMPARE(message, error);
    QCOMPARE(read(out + u'/' + file), content);
    if (!error.isEmpty())
        QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{file});
    // No staging folder left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("Castell"), QStringLiteral("castell.zip")}));
}

QTEST_GUILESS_MAIN(TestZipExtractor)
#include "tst_zipextractor.moc"
