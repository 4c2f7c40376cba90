// Renders the windows offscreen into PNG files for the README: docshots <output folder>.
#include "support/FakePlatform.h"
#include "ui/kod_F_Vela_Install.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QStackedWidget>
#include <QTimer>

int main(int argc, char *argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs");
    QDir().mkpath(out);

    vela::test::FakePlatform platform;
    vela::ui::TF_Vela_Install window(platform, vela::Settings::defaults(), vela::FormatSettings{});
    window.resize(1024, 768);
    window.show();
    QApplication::processEvents();
    window.grab().save(out + QStringLiteral("/gate.png"));

    window.findChild<QStackedWidget *>(QStringLiteral("Notebook1"))->setCurrentIndex(1);
    QApplication::processEvents();
    window.grab().save(out + QStringLiteral("/work.png"));

    QMenu *menu = window.PopupMenu1();
    menu->popup(window.mapToGlobal(QPoint(120, 140)));
    QApplication::processEvents();
    QPixmap shot = window.grab();
    {
        QPainter p(&shot);
        p.drawPixmap(120, 140, menu->grab());
    }
    menu->hide();
    shot.save(out + QStringLiteral("/tools-menu.png"));
    return 0;
}
