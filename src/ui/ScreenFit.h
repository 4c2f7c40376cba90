#pragma once

#include <QElapsedTimer>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <functional>
#include <vector>

class QWidget;

namespace vela::ui {

// The tool's forms are laid out in pixels of a 96-DPI screen. With the toolkit's high-DPI scaling
// a logical pixel is such a pixel on every screen; what remains is a screen whose work area is
// smaller than the form, or a toolkit that grows the fonts and not the geometry.
struct FitPlan {
    // Factor on every position, size, margin, icon and font size of the form: the fonts' own
    // growth (see planFit), times the shrink that makes the framed window fit the work area.
    double scale = 1.0;
    // Even at the smallest readable scale the window is larger than the work area: its content
    // scrolls.
    bool scrolls = false;
};

// Below this, 12 px text would drop under 9 px: the form stops shrinking and scrolls instead.
inline constexpr double kSmallestFit = 0.75;

// DESIGN: the client size in 96-DPI pixels; FRAME: the window manager's frame; AVAILABLE: the
// screen's work area (both in the toolkit's logical pixels); FONTDPI: the logical DPI fonts are
// drawn at. A toolkit that draws fonts at more than 96 logical DPI has grown them without the
// geometry (Qt 5 without high-DPI scaling): the geometry grows by as much. A form that fits is
// never enlarged past that; one that does not is shrunk, fonts and geometry by one factor, so that
// the layout stays the one designed.
FitPlan planFit(QSize design, QMargins frame, QSize available, double fontDpi);

// Keeps a top-level window of ours fitted to its screen: before it is first shown, on every show,
// once the window manager's frame is known, and when the window moves to another screen; each
// time the window is placed in the middle of the work area. It also names every control for
// accessibility (its text, else its tooltip, else its objectName). Owned by the window.
class ScreenFit : public QObject {
    Q_OBJECT
public:
    explicit ScreenFit(QWidget *window);
    ~ScreenFit() override;

    // Called after each change of scale (pictures drawn for a box's size are drawn anew).
    void onRescaled(std::function<void()> redraw);

    // The scale now applied.
    FitPlan plan() const { return m_plan; }

    // Brings the window to the screen it is on now (or the primary one).
    void refit();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Original;
    void record();
    void apply(const FitPlan &plan);
    void wrapInScrollArea();
    void placeWhenFramed(int triesLeft);
    QMargins frame() const;
    bool framed() const;
    QRect workArea() const;
    bool misplaced() const;
    void watchScreen();

    QWidget *m_window;
    QSize m_design;
    std::vector<Original> m_originals;
    FitPlan m_plan;
    std::vector<std::function<void()>> m_redraw;
    bool m_applied = false;
    bool m_wrapped = false;
    bool m_watching = false;
    bool m_refitting = false;
    QElapsedTimer m_sinceShown; // the window manager places and frames a window a while after it shows
};

} // namespace vela::ui
