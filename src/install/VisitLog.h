#pragma once

#include <QDateTime>
#include <QString>

namespace vela {

class Platform;

// In the install root: one record per job and per installer run, for whoever looks into a visit
// afterwards.
inline const QString kVisitLogName = QStringLiteral("vela-visit.log");

// The time a record begins with, written with its offset from UTC.
QDateTime visitTime();

// Adds record (lines ending in '\n'; what came from outside already escaped) at the end of the visit
// log in the install root root ("C:\Castell\"). Nothing is written when the root is not a folder; a
// failed write is not reported, as nothing depends on the record.
void appendVisitRecord(Platform &platform, const QString &root, const QString &record);

} // namespace vela
