// The windows on the customers' screens: the gate, the work page and the company window, each at a
// screen size and scale in a process of its own (the scale is fixed when the toolkit starts). Each
// must lie, frame included, inside the work area; every showing control inside its parent and its
// window; no two sibling controls over each other; every text inside its control.
//
// Here (Qt 6) a screen of the offscreen platform of that size and QT_SCALE_FACTOR, or, for the fonts
// that grow without the geometry, QT_FONT_DPI with the toolkit's scaling off. Under Wine the child
// runs on Wine's own desktop of that size with the prefix's LogPixels (tests/windows/screens.sh).
#include "support/FakePlatform.h"
#include "support/Wine.h"

#include "gate/AccessCode.h"
#include "platform/HighDpi.h"
#include "ui/Artwork.h"
#include "ui/ScreenFit.h"
#include "ui/kod_FFirma.h"
#include "ui/kod_F_Vela_Install.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QStackedWidget>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QToolButton>
#include <QWindow>

#include <cmath>

using namespace vela;

namespace {

QString text(const QRect &r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

QString who(const QWidget *w) {
    QString name = w->objectName();
    if (name.isEmpty())
        name = QString::fromLatin1(w->metaObject()->className());
    return name;
}

// A control's own parts (a box's viewport and scroll bars, a combo box's line) are not controls.
bool opaque(const QWidget *w) {
    return qobject_cast<const QAbstractScrollArea *>(w) && !qobject_cast<const QScrollArea *>(w);
}

bool internal(const QWidget *w) {
    return w->objectName().startsWith(QLatin1String("qt_")) || w->isWindow();
}

bool pictureOnly(const QLabel *label) {
    return label->text().isEmpty() && !label->pixmap().isNull();
}

QSize pictureSize(const QLabel *label) {
    const QPixmap p = label->pixmap();
    return (QSizeF(p.size()) / p.devicePixelRatio()).toSize();
}

QString plain(QString caption) {
    return caption.remove(QRegularExpression(QStringLiteral("&(?!&)")));
}

// How much room a control's text needs, and how much it has: an empty "need" when it has no text.
struct TextRoom {
    QSize need, room;
};

TextRoom textRoom(QWidget *w) {
    const QFontMetrics fm = w->fontMetrics();
    const QStyle *style = w->style();
    if (auto *label = qobject_cast<QLabel *>(w)) {
        if (label->text().isEmpty() || pictureOnly(label))
            return {};
        QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                    -label->margin());
        const int flags = int(label->alignment()) | (label->wordWrap() ? int(Qt::TextWordWrap) : 0);
        return {fm.boundingRect(room, flags, label->text()).size(), room.size()};
    }
    if (auto *group = qobject_cast<QGroupBox *>(w)) {
        if (group->title().isEmpty())
            return {};
        return {QSize(fm.horizontalAdvance(plain(group->title())), fm.height()), group->size()};
    }
    if (auto *button = qobject_cast<QAbstractButton *>(w)) {
        if (button->text().isEmpty())
            return {};
        QSize need(fm.horizontalAdvance(plain(button->text())), fm.height());
        QSize room = button->contentsRect().size();
        if (qobject_cast<QCheckBox *>(w))
            room.rwidth() -= style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, w) +
                             style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, w);
        else if (qobject_cast<QRadioButton *>(w))
            room.rwidth() -= style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, w) +
                             style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, w);
        else if (auto *tool = qobject_cast<QToolButton *>(w)) {
            if (!tool->icon().isNull() && tool->toolButtonStyle() == Qt::ToolButtonTextBesideIcon)
                room.rwidth() -= tool->iconSize().width();
            if (!tool->icon().isNull() && tool->toolButtonStyle() == Qt::ToolButtonTextUnderIcon)
                room.rheight() -= tool->iconSize().height();
            if (tool->toolButtonStyle() == Qt::ToolButtonIconOnly)
                return {};
        }
        return {need, room};
    }
    if (auto *edit = qobject_cast<QLineEdit *>(w)) {
        // The characters' height inside the box; a long text scrolls sideways.
        return {QSize(0, fm.height()), edit->contentsRect().size()};
    }
    return {};
}

QStringList problemsOf(QWidget *top, const QString &phase) {
    QStringList out;
    auto say = [&](const QString &line) { out << phase + QStringLiteral(": ") + line; };
    const QScreen *screen = top->screen();
    const QRect available = screen->availableGeometry();
    if (!available.contains(top->frameGeometry()))
        say(QStringLiteral("the window with its frame at %1 is not inside the work area %2")
                .arg(text(top->frameGeometry()), text(available)));

    std::function<void(QWidget *, bool)> walk = [&](QWidget *parent, bool scrolled) {
        QList<QWidget *> siblings;
        for (QObject *o : parent->children()) {
            auto *w = qobject_cast<QWidget *>(o);
            if (!w || internal(w) || !w->isVisible())
                continue;
            const QRect inParent = w->geometry();
            const QRect inWindow(w->mapTo(top, QPoint(0, 0)), w->size());
            auto *label = qobject_cast<QLabel *>(w);
            // A picture's box may be larger than the picture: what counts is where it is drawn.
            const bool picture = label && pictureOnly(label);
            QRect drawn = inParent;
            if (picture) {
                const QSize size = pictureSize(label);
                drawn = QRect(inParent.x() + (inParent.width() - size.width()) / 2,
                              inParent.y() + (inParent.height() - size.height()) / 2, size.width(),
                              size.height());
            }
            if (picture && !qFuzzyCompare(label->pixmap().devicePixelRatio(), label->devicePixelRatioF()))
                say(QStringLiteral("%1: its picture is drawn for %2 device pixels a pixel, the screen has %3")
                        .arg(who(w))
                        .arg(label->pixmap().devicePixelRatio())
                        .arg(label->devicePixelRatioF()));
            const bool viewport = qobject_cast<QScrollArea *>(parent->parentWidget()) != nullptr;
            if (!viewport && !QRect(QPoint(0, 0), parent->size()).contains(drawn))
                say(QStringLiteral("%1 at %2 lies outside its parent %3 (%4x%5)")
                        .arg(who(w), text(drawn), who(parent))
                        .arg(parent->width())
                        .arg(parent->height()));
            else if (!scrolled && !picture && !QRect(QPoint(0, 0), top->size()).contains(inWindow))
                say(QStringLiteral("%1 at %2 lies outside its window").arg(who(w), text(inWindow)));
            const TextRoom t = textRoom(w);
            if (t.need.width() > t.room.width() || t.need.height() > t.room.height())
                say(QStringLiteral("%1: its text needs %2x%3, it has %4x%5")
                        .arg(who(w))
                        .arg(t.need.width())
                        .arg(t.need.height())
                        .arg(t.room.width())
                        .arg(t.room.height()));
            if (auto *view = qobject_cast<QAbstractItemView *>(w)) {
                if (auto *table = view->findChild<QHeaderView *>();
                    table && table->isVisible() && view->model()) {
                    const int margin = table->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, table);
                    for (int i = 0; i < table->count(); ++i) {
                        const QString title = view->model()->headerData(i, table->orientation()).toString();
                        const int need = table->fontMetrics().horizontalAdvance(title) + 2 * margin;
                        if (!table->isSectionHidden(i) && need > table->sectionSize(i))
                            say(QStringLiteral("%1: the title \"%2\" needs %3 px, its column has %4")
                                    .arg(who(w), title)
                                    .arg(need)
                                    .arg(table->sectionSize(i)));
                        if (table->fontMetrics().height() > table->height())
                            say(QStringLiteral("%1: its titles are taller than their row").arg(who(w)));
                    }
                }
            }
            if (!picture && !(label && label->text().isEmpty()))
                siblings << w;
            if (!opaque(w) && !qobject_cast<QComboBox *>(w) && !qobject_cast<QAbstractSpinBox *>(w))
                walk(w, scrolled || viewport);
        }
        // Stacked pages lie on one another by design; only one shows.
        for (int i = 0; i < siblings.size(); ++i)
            for (int j = i + 1; j < siblings.size(); ++j)
                if (siblings[i]->geometry().intersects(siblings[j]->geometry()))
                    say(QStringLiteral("%1 at %2 and %3 at %4 overlap")
                            .arg(who(siblings[i]), text(siblings[i]->geometry()), who(siblings[j]),
                                 text(siblings[j]->geometry())));
    };
    walk(top, false);
    return out;
}

// Waits until the window is shown and placed (the fitting waits for the window manager's frame).
void settle(QWidget *w) {
    if (!QTest::qWaitForWindowExposed(w, 10000))
        QTextStream(stdout) << "FAIL " << who(w) << ": not shown within 10 s" << Qt::endl;
    QTest::qWait(1200);
}

// The visit of one screen, in the child process: prints a line per problem.
int visit() {
    // Into a file where one is named: a program that Wine's desktop starts has no standard output
    // of ours.
    QFile report(qEnvironmentVariable("VELA_SCREENS_REPORT"));
    const bool toFile = !report.fileName().isEmpty() && report.open(QIODevice::WriteOnly);
    QFile console;
    if (!toFile)
        (void)console.open(stdout, QIODevice::WriteOnly);
    QTextStream out(toFile ? &report : &console);
    test::FakePlatform platform;
    const Settings settings = Settings::defaults();
    ui::TF_Vela_Install window(platform, settings, FormatSettings{});
    const QDate today(2026, 12, 18);
    window.setClock([today] { return today; });
    window.show();
    settle(&window);
    QStringList problems = problemsOf(&window, QStringLiteral("gate"));

    auto *code = window.findChild<QLineEdit *>(QStringLiteral("Edit1"));
    QTest::keyClicks(code, accessCodeOfDay(today));
    QTest::keyClick(code, Qt::Key_Return);
    auto *pages = window.findChild<QStackedWidget *>(QStringLiteral("Notebook1"));
    if (!QTest::qWaitFor([&] { return pages->currentIndex() == 1; }, 5000))
        problems << QStringLiteral("work: the code of the day did not open the work page");
    QTest::qWait(300);
    problems << problemsOf(&window, QStringLiteral("work"));

    window.Panel9Click();
    if (TFFirma *company = window.companyWindow()) {
        settle(company);
        problems << problemsOf(company, QStringLiteral("company"));
    } else {
        problems << QStringLiteral("company: the company window did not open");
    }
    const QScreen *screen = window.screen();
    out << "screen " << text(screen->geometry()) << " at " << screen->devicePixelRatio() << ", work area "
        << text(screen->availableGeometry()) << ", window " << text(window.frameGeometry()) << Qt::endl;
    for (const QString &p : problems)
        out << "FAIL " << p << Qt::endl;
    out << "DONE " << problems.size() << Qt::endl;
    return problems.isEmpty() ? 0 : 1;
}

} // namespace

class TestScreens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each screen a technician meets, in a process of its own.
    void everyWindowFits_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("percent");
        QTest::addColumn<bool>("fontsOnly");
        const struct {
            int width, height, percent;
        } screens[] = {{1024, 768, 100},  {1366, 768, 100},  {1920, 1080, 125},
                       {1920, 1080, 150}, {2560, 1440, 150}, {3840, 2160, 200}};
        for (const auto &s : screens) {
            const QByteArray name = QByteArray::number(s.width) + 'x' + QByteArray::number(s.height) + '@' +
                                    QByteArray::number(s.percent);
            QTest::newRow(name.constData()) << s.width << s.height << s.percent << false;
            // A toolkit that grows the fonts alone (Qt 5 without its high-DPI scaling).
            if (s.percent != 100 && !test::underWine())
                QTest::newRow((name + " fonts only").constData()) << s.width << s.height << s.percent << true;
        }
    }

    void everyWindowFits() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, percent);
        QFETCH(bool, fontsOnly);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI",
                                 "QT_ENABLE_HIGHDPI_SCALING", "QT_AUTO_SCREEN_SCALE_FACTOR"})
            env.remove(QLatin1String(name));
        QStringList arguments{QStringLiteral("--visit")};
        QString program = QCoreApplication::applicationFilePath();
        if (test::underWine()) {
            // Wine's desktop of the screen's size, at the DPI Windows gives that scale.
            QSettings desktop(QStringLiteral("HKEY_CURRENT_USER\\Control Panel\\Desktop"),
                              QSettings::NativeFormat);
            desktop.setValue(QStringLiteral("LogPixels"), 96 * percent / 100);
            desktop.sync();
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("windows"));
            arguments =
                QStringList{QStringLiteral("/desktop=vela%1x%2,%1x%2").arg(width).arg(height), program} +
                arguments;
            program = QStringLiteral("explorer.exe");
        } else {
            QFile config(dir.filePath(QStringLiteral("screen.json")));
            QVERIFY(config.open(QIODevice::WriteOnly));
            config.write(QStringLiteral(R"({"screens":[{"name":"S","x":0,"y":0,"width":%1,"height":%2,)"
                                        R"("logicalDpi":96,"dpr":1}]})")
                             .arg(width)
                             .arg(height)
                             .toUtf8());
            config.close();
            env.insert(QStringLiteral("QT_QPA_PLATFORM"),
                       QStringLiteral("offscreen:configfile=") + config.fileName());
            if (fontsOnly) {
                env.insert(QStringLiteral("QT_ENABLE_HIGHDPI_SCALING"), QStringLiteral("0"));
                env.insert(QStringLiteral("QT_FONT_DPI"), QString::number(96 * percent / 100));
            } else {
                env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(percent / 100.0));
            }
        }
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        const QString reportFile = dir.filePath(QStringLiteral("report.txt"));
        if (test::underWine()) {
            env.insert(QStringLiteral("VELA_SCREENS_REPORT"), reportFile);
            child.setProcessEnvironment(env);
        }
        child.start(program, arguments);
        QVERIFY2(child.waitForStarted(30000), qPrintable(child.errorString()));
        QVERIFY2(child.waitForFinished(120000), "the visit did not end within two minutes");
        QString report = QString::fromUtf8(child.readAll());
        if (test::underWine()) {
            // The desktop may return before the program it started has ended.
            auto done = [&] {
                QFile f(reportFile);
                return f.open(QIODevice::ReadOnly) && f.readAll().contains("DONE ");
            };
            QVERIFY2(QTest::qWaitFor(done, 120000),
                     qPrintable(QStringLiteral("no report from the visit: ") + report));
            QFile f(reportFile);
            QVERIFY(f.open(QIODevice::ReadOnly));
            report = QString::fromUtf8(f.readAll());
        }
        qInfo().noquote() << report.trimmed();
        QVERIFY2(report.contains(QLatin1String("screen ")), qPrintable(report));
        QVERIFY2(report.contains(QLatin1String("DONE 0")), qPrintable(report));
    }

    // The scale a form gets: the largest that fits the work area, never past the design, and never
    // below readable text, where the content scrolls instead.
    void fitPlan_data() {
        QTest::addColumn<QSize>("available");
        QTest::addColumn<double>("fontDpi");
        QTest::addColumn<double>("scale");
        QTest::addColumn<bool>("scrolls");
        // A 1024x768 form with a 30 px title bar and 4 px borders.
        QTest::newRow("room to spare") << QSize(1280, 984) << 96.0 << 1.0 << false;
        QTest::newRow("exactly the framed size, and the pixel kept spare")
            << QSize(1033, 803) << 96.0 << 1.0 << false;
        QTest::newRow("a 1024x768 terminal, taskbar below") << QSize(1024, 728) << 96.0 << 0.902 << false;
        QTest::newRow("1920x1080 at 150 %") << QSize(1280, 680) << 96.0 << 0.839 << false;
        QTest::newRow("too narrow rather than too low") << QSize(800, 1000) << 96.0 << 0.772 << false;
        QTest::newRow("fonts grown by 150 %, geometry follows") << QSize(1920, 1400) << 144.0 << 1.5 << false;
        QTest::newRow("fonts grown, then shrunk to fit") << QSize(1920, 1040) << 144.0 << 1.308 << false;
        QTest::newRow("a netbook: scrolls at the smallest scale")
            << QSize(1024, 560) << 96.0 << ui::kSmallestFit << true;
    }

    void fitPlan() {
        QFETCH(QSize, available);
        QFETCH(double, fontDpi);
        QFETCH(double, scale);
        QFETCH(bool, scrolls);
        const ui::FitPlan plan = ui::planFit(QSize(1024, 768), QMargins(4, 30, 4, 4), available, fontDpi);
        QCOMPARE(plan.scrolls, scrolls);
        QVERIFY2(std::abs(plan.scale - scale) < 0.002, qPrintable(QString::number(plan.scale)));
        if (!plan.scrolls) {
            const double growth = std::max(1.0, fontDpi / 96.0);
            QVERIFY(std::ceil(1024 * plan.scale) + 8 <= available.width());
            QVERIFY(std::ceil(768 * plan.scale) + 34 <= available.height());
            QVERIFY(plan.scale <= growth);
        }
    }

    // The pictures are drawn for the pixels of the screen, not blown up from 96-DPI bitmaps.
    void artworkIsDrawnAtTheScreensPixels_data() {
        QTest::addColumn<double>("dpr");
        QTest::newRow("100 %") << 1.0;
        QTest::newRow("125 %") << 1.25;
        QTest::newRow("150 %") << 1.5;
        QTest::newRow("200 %") << 2.0;
    }

    void artworkIsDrawnAtTheScreensPixels() {
        QFETCH(double, dpr);
        const QSize logical(40, 40);
        const QSize device = (QSizeF(logical) * dpr).toSize();
        for (const QIcon &icon :
             {ui::artwork::tile(QStringLiteral("F"), Qt::darkGreen, 40, 40), ui::artwork::check(),
              ui::artwork::menuEntry(Qt::red, QStringLiteral("M"))}) {
            const QPixmap pixmap = iconPixmap(icon, logical, dpr);
            QCOMPARE(pixmap.size(), device);
        }
        const QPixmap logo =
            ui::artwork::logo(QStringLiteral("Vela"), QStringLiteral("software"), Qt::blue, 192, 48, dpr);
        QCOMPARE(logo.size(), (QSizeF(192, 48) * dpr).toSize());
        QCOMPARE(logo.devicePixelRatio(), dpr);
    }
};

int main(int argc, char *argv[]) {
    if (argc > 1 && qstrcmp(argv[argc - 1], "--visit") == 0) {
        // As the tool starts.
        vela::useHighDpiScaling();
        QApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
        QApplication app(argc, argv);
        return visit();
    }
    QApplication app(argc, argv);
    TestScreens test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screens.moc"
