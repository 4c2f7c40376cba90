#pragma once

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QStringList>

namespace vela {

// What goes into the support bundle besides the files read from the install root.
struct SupportBundleInput {
    QString root;         // the install root on this machine, where vela-visit.log is
    QString rootShown;    // as the user knows it ("C:\Castell\")
    QStringList findings; // the checks before the visit, one line each
    QString windowsVersion;
    QString toolVersion;
    // The tool's settings as stored (key, value); the bundle blanks DatabasePassword.
    QList<QPair<QString, QString>> settings;
    QDateTime now;
};

struct SupportBundleResult {
    bool ok = false;
    QString file;        // this machine's path of the ZIP
    QString fileShown;   // as the user knows it
    QStringList missing; // what could not be read, as the summary lists it
    QString problem;     // !ok: why no ZIP was written
};

// "vela-podrska-<date>-<time>.zip"
QString supportBundleName(const QDateTime &when);

// Writes one ZIP beside the visit log: vela-visit.log, the installers' logs of this root (logs\*.log),
// the findings, the versions and the settings, and a summary (sadrzaj.txt) that lists whatever could
// not be read. Runs on the calling thread.
SupportBundleResult writeSupportBundle(const SupportBundleInput &input);

// The log pane's line on it: the file, and how much could not be read; or why there is none.
QString supportBundleLine(const SupportBundleResult &result);

// This build's version ("3.0").
QString toolVersionText();

// The stored settings of organization/application: every key and its text.
QList<QPair<QString, QString>> settingsForBundle(const QString &organization, const QString &application);

} // namespace vela

Q_DECLARE_METATYPE(vela::SupportBundleResult)
