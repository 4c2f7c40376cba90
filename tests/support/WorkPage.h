#pragma once

#include "support/FakePlatform.h"
#include "support/HttpFixtureServer.h"

#include "platform/Settings.h"
#include "ui/kod_F_Vela_Install.h"

#include <QStringList>
#include <QTemporaryDir>
#include <memory>

class QAction;
class QLabel;

namespace vela::test {

// A technician's visit past the gate: drive C in a folder of its own, the stand-in platform, a depot
// served from memory on 127.0.0.1 and the main window on its work page. Tests add the depot's routes
// and change the settings before open().
struct WorkPageVisit {
    WorkPageVisit();
    ~WorkPageVisit();

    // A new window from the settings, on the work page (and shown when asked).
    void open(bool shown = false);
    // Runs events until no job runs.
    void settle() const;
    // A link below the log pane clicked, then settle(): its installer has started or been refused.
    void clickLink(QLabel *link) const;
    // An entry of the tools menu or of one of its submenus, triggered, then settle().
    void trigger(const char *action) const;
    QAction *action(const char *name) const;
    template <typename T> T *find(const char *name) const {
        return window->findChild<T *>(QLatin1String(name));
    }
    template <typename T> T *find(const QString &name) const { return window->findChild<T *>(name); }

    QString driveC() const { return drive.filePath(QStringLiteral("c")); }
    QString c(const QString &tail) const { return driveC() + QLatin1Char('/') + tail; }
    // The log pane's entries, each after its blank line, with its detail lines (joined by "\n"); a first
    // line without a blank line before it is marked.
    QStringList log() const;

    QTemporaryDir drive; // drive C is its folder "c"; the rest is the test's own
    FakePlatform platform;
    HttpFixtureServer server;
    Settings settings;
    std::unique_ptr<ui::TF_Vela_Install> window;
};

} // namespace vela::test
