#include "ScreenFit.h"

#include <QAbstractButton>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cmath>

namespace vela::ui {

FitPlan planFit(QSize design, QMargins frame, QSize available, double fontDpi) {
    FitPlan plan;
    const double growth = fontDpi > 0 ? std::max(1.0, fontDpi / 96.0) : 1.0;
    if (design.isEmpty() || available.isEmpty()) {
        plan.scale = growth;
        return plan;
    }
    // A pixel to spare: the screen's pixels are rounded from logical ones, the frame's and the
    // window's each on its own.
    const double roomW = available.width() - frame.left() - frame.right() - 1;
    const double roomH = available.height() - frame.top() - frame.bottom() - 1;
    double fit = std::min({1.0, roomW / (design.width() * growth), roomH / (design.height() * growth)});
    // Whole logical pixels: a factor a hair too large would leave the frame one pixel over.
    if (fit < 1.0)
        fit = std::floor(fit * 1000.0) / 1000.0;
    if (fit < kSmallestFit) {
        fit = kSmallestFit;
        plan.scrolls = true;
    }
    plan.scale = growth * fit;
    return plan;
}

namespace {

int scaled(int value, double factor) {
    return int(std::lround(value * factor));
}

QSize scaledSize(QSize size, double factor) {
    // 0 (no minimum) and the largest size (no maximum) mean "none" and stay so.
    auto one = [factor](int v) { return v <= 0 || v >= QWIDGETSIZE_MAX ? v : scaled(v, factor); };
    return {one(size.width()), one(size.height())};
}

QMargins scaledMargins(const QMargins &m, double factor) {
    return {scaled(m.left(), factor), scaled(m.top(), factor), scaled(m.right(), factor),
            scaled(m.bottom(), factor)};
}

// A font's size in 96-DPI pixels, whether it was given in pixels or in points.
double designPixels(const QFont &font) {
    if (font.pixelSize() > 0)
        return font.pixelSize();
    return font.pointSizeF() * 96.0 / 72.0;
}

void nameForAccessibility(QWidget *w) {
    if (!w->accessibleName().isEmpty())
        return;
    if (auto *button = qobject_cast<QAbstractButton *>(w)) {
        if (!button->text().isEmpty())
            return;
        w->setAccessibleName(!w->toolTip().isEmpty() ? w->toolTip() : w->objectName());
        return;
    }
    if (auto *label = qobject_cast<QLabel *>(w)) {
        // A label's text names it, and changes with it; a picture names itself by its object.
        const bool picture = !label->pixmap().isNull();
        if (picture && label->text().isEmpty())
            w->setAccessibleName(!w->toolTip().isEmpty() ? w->toolTip() : w->objectName());
        return;
    }
    if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")))
        w->setAccessibleName(w->objectName());
}

const QMargins kUnknownFrame(8, 40, 8, 8);

} // namespace

struct ScreenFit::Original {
    QPointer<QWidget> widget;
    QRect geometry;
    bool placed = false; // positioned by hand, not by a layout
    QSize minimum, maximum;
    bool ownFont = false;
    QFont font;
    double fontPixels = 0;
    QSize iconSize;
    int labelMargin = 0, labelIndent = -1;
    QPointer<QLayout> layout; // the widget's own layout
    QMargins margins;
    int spacing = -1, horizontalSpacing = -1, verticalSpacing = -1;
    struct Spacer {
        QSpacerItem *item;
        QSize hint;
        QSizePolicy policy;
    };
    std::vector<Spacer> spacers;
};

ScreenFit::ScreenFit(QWidget *window) : QObject(window), m_window(window) {
    // A form whose content needs more than its designed size (fonts larger than the design's) gets
    // that room rather than squeezing its rows into one another.
    m_design = window->layout() ? window->size().expandedTo(window->layout()->minimumSize()) : window->size();
    record();
    window->installEventFilter(this);
    refit();
}

ScreenFit::~ScreenFit() = default;

void ScreenFit::onRescaled(std::function<void()> redraw) {
    m_redraw.push_back(std::move(redraw));
}

void ScreenFit::record() {
    std::vector<QWidget *> widgets{m_window};
    // Pre-order, parents before children; windows of their own (a box, a menu) keep their size.
    std::function<void(QWidget *)> walk = [&](QWidget *parent) {
        for (QObject *child : parent->children()) {
            auto *w = qobject_cast<QWidget *>(child);
            if (!w || w->isWindow())
                continue;
            widgets.push_back(w);
            walk(w);
        }
    };
    walk(m_window);
    for (QWidget *w : widgets) {
        nameForAccessibility(w);
        Original o;
        o.widget = w;
        o.geometry = w->geometry();
        o.placed = w != m_window && w->parentWidget() && !w->parentWidget()->layout();
        o.minimum = w->minimumSize();
        o.maximum = w->maximumSize();
        o.ownFont = w == m_window || w->testAttribute(Qt::WA_SetFont);
        o.font = w->font();
        o.fontPixels = designPixels(o.font);
        if (auto *button = qobject_cast<QAbstractButton *>(w))
            o.iconSize = button->iconSize();
        if (auto *label = qobject_cast<QLabel *>(w)) {
            o.labelMargin = label->margin();
            o.labelIndent = label->indent();
        }
        if (QLayout *l = w->layout()) {
            std::function<void(QLayout *)> layouts = [&](QLayout *layout) {
                for (int i = 0; i < layout->count(); ++i) {
                    QLayoutItem *item = layout->itemAt(i);
                    if (QSpacerItem *s = item->spacerItem())
                        o.spacers.push_back({s, s->sizeHint(), s->sizePolicy()});
                    else if (QLayout *inner = item->layout())
                        layouts(inner);
                }
            };
            layouts(l);
        }
        m_originals.push_back(std::move(o));
    }
    // Nested layouts have margins and spacing of their own.
    for (QLayout *l : m_window->findChildren<QLayout *>()) {
        if (!l->parentWidget() || l->parentWidget()->window() != m_window)
            continue;
        Original o;
        o.layout = l;
        o.margins = l->contentsMargins();
        o.spacing = l->spacing();
        if (auto *grid = qobject_cast<QGridLayout *>(l)) {
            o.horizontalSpacing = grid->horizontalSpacing();
            o.verticalSpacing = grid->verticalSpacing();
        }
        m_originals.push_back(std::move(o));
    }
}

void ScreenFit::apply(const FitPlan &plan) {
    const double f = plan.scale;
    if (plan.scrolls && !m_wrapped)
        wrapInScrollArea();
    const double dpi = m_window->logicalDpiY() > 0 ? m_window->logicalDpiY() : 96.0;
    for (const Original &o : m_originals) {
        if (o.widget && o.ownFont) {
            QFont font = o.font;
            font.setPointSizeF(std::max(1.0, o.fontPixels * f * 72.0 / dpi));
            o.widget->setFont(font);
        }
    }
    for (const Original &o : m_originals) {
        if (QWidget *w = o.widget) {
            w->setMinimumSize(scaledSize(o.minimum, f));
            w->setMaximumSize(scaledSize(o.maximum, f));
            if (o.iconSize.isValid())
                static_cast<QAbstractButton *>(w)->setIconSize(o.iconSize * f);
            if (auto *label = qobject_cast<QLabel *>(w)) {
                label->setMargin(scaled(o.labelMargin, f));
                if (o.labelIndent >= 0)
                    label->setIndent(scaled(o.labelIndent, f));
            }
            if (o.placed) // edges rounded, not sizes: neighbours stay edge to edge
                w->setGeometry(QRect(QPoint(scaled(o.geometry.x(), f), scaled(o.geometry.y(), f)),
                                     QPoint(scaled(o.geometry.x() + o.geometry.width(), f) - 1,
                                            scaled(o.geometry.y() + o.geometry.height(), f) - 1)));
            for (const auto &s : o.spacers)
                s.item->changeSize(scaled(s.hint.width(), f), scaled(s.hint.height(), f),
                                   s.policy.horizontalPolicy(), s.policy.verticalPolicy());
        } else if (QLayout *l = o.layout) {
            l->setContentsMargins(scaledMargins(o.margins, f));
            if (auto *grid = qobject_cast<QGridLayout *>(l)) {
                if (o.horizontalSpacing >= 0)
                    grid->setHorizontalSpacing(scaled(o.horizontalSpacing, f));
                if (o.verticalSpacing >= 0)
                    grid->setVerticalSpacing(scaled(o.verticalSpacing, f));
            } else if (o.spacing >= 0) {
                l->setSpacing(scaled(o.spacing, f));
            }
            l->invalidate();
        }
    }
    const QSize size = m_design * f;
    if (plan.scrolls) {
        if (auto *content = m_window->findChild<QWidget *>(QStringLiteral("ScreenFitContent")))
            content->setMinimumSize(size);
        m_window->setMinimumSize(QSize(0, 0));
    } else {
        m_window->setMinimumSize(size);
        m_window->setMaximumSize(m_window->maximumSize().expandedTo(size));
    }
    m_plan = plan;
    m_applied = true;
    for (const auto &redraw : m_redraw)
        redraw();
}

void ScreenFit::wrapInScrollArea() {
    QLayout *outer = m_window->layout();
    if (!outer)
        return;
    m_wrapped = true;
    auto *area = new QScrollArea(m_window);
    area->setObjectName(QStringLiteral("ScreenFitScroll"));
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("ScreenFitContent"));
    auto *inner = new QVBoxLayout(content);
    inner->setSpacing(outer->spacing());
    while (QLayoutItem *item = outer->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            inner->addWidget(w);
            delete item;
        } else {
            inner->addItem(item);
        }
    }
    area->setWidget(content);
    outer->addWidget(area);
    // The window's margins go to the content, where they scroll with it.
    for (Original &o : m_originals) {
        if (o.layout == outer) {
            Original moved = o;
            moved.widget = nullptr;
            moved.layout = inner;
            moved.spacers.clear();
            o.margins = QMargins();
            m_originals.push_back(moved);
            break;
        }
    }
}

QMargins ScreenFit::frame() const {
    if (m_window->windowFlags().testFlag(Qt::FramelessWindowHint))
        return {};
    // Asked of the window system: the widget's own idea of its frame is updated only when the
    // window next moves or changes size.
    if (const QWindow *handle = m_window->windowHandle(); handle && handle->isVisible()) {
        const QMargins margins = handle->frameMargins();
        if (!margins.isNull())
            return margins;
    }
    // Not yet known (the window is not shown): a title bar and borders as large as any system's.
    return kUnknownFrame;
}

bool ScreenFit::framed() const {
    return m_window->windowFlags().testFlag(Qt::FramelessWindowHint) || frame() != kUnknownFrame;
}
QRect ScreenFit::workArea() const {
    QScreen *screen = m_window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return {};
    // A work area that is being changed can be read as empty, or larger than its screen.
    const QRect available = screen->availableGeometry().intersected(screen->geometry());
    return available.isEmpty() ? screen->geometry() : available;
}

// Framed, but not inside the work area, or at a scale made for another one.
bool ScreenFit::misplaced() const {
    if (!framed())
        return false;
    const QRect area = workArea();
    if (area.isEmpty())
        return false;
    const QScreen *screen = m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen();
    const FitPlan plan = planFit(m_design, frame(), area.size(), screen->logicalDotsPerInchY());
    return !area.contains(m_window->geometry().marginsAdded(frame())) ||
           std::abs(plan.scale - m_plan.scale) > 0.0005;
}
void ScreenFit::refit() {
    if (m_refitting)
        return;
    m_refitting = true;
    const QScreen *screen = m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen();
    const QRect available = workArea();
    if (!screen || available.isEmpty()) {
        m_refitting = false;
        return;
    }
    FitPlan plan = planFit(m_design, frame(), available.size(), screen->logicalDotsPerInchY());
    if (!m_applied || std::abs(plan.scale - m_plan.scale) > 0.0005 || plan.scrolls != m_plan.scrolls)
        apply(plan);
    // Text drawn larger than in proportion at this scale (hinting, another font) can need more room
    // than the design has: the form gets it, and is fitted once more.
    if (QLayout *l = m_window->layout(); l && !plan.scrolls) {
        const QSize need = l->totalMinimumSize();
        const QSize have = m_design * plan.scale;
        if (need.width() > have.width() || need.height() > have.height()) {
            m_design = m_design.expandedTo((QSizeF(need) / plan.scale).toSize() + QSize(1, 1));
            plan = planFit(m_design, frame(), available.size(), screen->logicalDotsPerInchY());
            apply(plan);
        }
    }
    const QMargins f = frame();
    QSize size = m_design * plan.scale;
    if (plan.scrolls)
        size = size.boundedTo(available.size().shrunkBy(f));
    // The client's own rectangle: what a move of the window means for its frame differs between
    // window systems, and before the frame is known.
    const QSize outer = size.grownBy(f);
    m_window->setGeometry(
        QRect(QPoint(available.x() + std::max(0, (available.width() - outer.width()) / 2) + f.left(),
                     available.y() + std::max(0, (available.height() - outer.height()) / 2) + f.top()),
              size));
    m_refitting = false;
}

void ScreenFit::placeWhenFramed(int triesLeft) {
    if (framed())
        refit();
    else if (triesLeft > 0)
        QTimer::singleShot(50, this, [this, triesLeft] { placeWhenFramed(triesLeft - 1); });
    // A frame still unknown: the window stays where it is, at the size fitted for the largest frame.
}
void ScreenFit::watchScreen() {
    QWindow *handle = m_window->windowHandle();
    if (m_watching || !handle)
        return;
    m_watching = true;
    auto follow = [this](QScreen *screen) {
        if (screen)
            connect(screen, &QScreen::availableGeometryChanged, this, &ScreenFit::refit,
                    Qt::UniqueConnection);
    };
    follow(handle->screen());
    connect(handle, &QWindow::screenChanged, this, [this, follow](QScreen *screen) {
        follow(screen);
        refit();
    });
}

bool ScreenFit::eventFilter(QObject *watched, QEvent *event) {
    if (watched != m_window)
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::Show) {
        watchScreen();
        refit();
        m_sinceShown.start();
        // The window's own show handler may place it after this; the frame is known only once the
        // window manager has framed it.
        QTimer::singleShot(0, this, [this] { placeWhenFramed(100); });
    } else if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && !m_refitting &&
               m_sinceShown.isValid() && m_sinceShown.elapsed() < 5000) {
        // While the window manager places it; later the technician may move it where he likes.
        QTimer::singleShot(0, this, [this] {
            if (misplaced())
                refit();
        });
    }
    return QObject::eventFilter(watched, event);
}

} // namespace vela::ui
