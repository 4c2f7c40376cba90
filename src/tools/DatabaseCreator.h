#pragma once

#include "database/Database.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace vela {

// One statement of a script, comments removed, with the line it starts on (1-based).
struct ScriptStatement {
    QString text;
    int line = 0;
};

// Splits an SQL script at the semicolons that end statements. Knows '…', "…" and `…` quoting
// (backslash escapes and doubled quotes), and -- , # and /* */ comments; /*! */ comments are kept,
// since the server runs them.
QList<ScriptStatement> splitSqlScript(const QString &script);

struct DatabaseCreation {
    bool ok = false;
    QStringList lines; // what ran, or where and why it stopped; never the password
};

// Applies SQL scripts in order, statement by statement, to the server of the given settings,
// without a default database (the scripts choose their own). Stops at the first failure.
class DatabaseCreator {
public:
    explicit DatabaseCreator(ConnectionSettings settings);

    // Runs on a worker thread with its own connection while the calling thread keeps processing
    // its events; returns when done.
    DatabaseCreation run(const QStringList &scriptPaths) const;

    // The same in the calling thread.
    DatabaseCreation runHere(const QStringList &scriptPaths) const;

private:
    ConnectionSettings m_settings;
};

} // namespace vela
