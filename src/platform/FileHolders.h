#pragma once

#include "platform/FileSystem.h"

#include <QByteArray>
#include <QString>

#include <functional>

// Antivirus scanners and indexers open a file for a moment, and on Windows a rename, replace or
// delete fails meanwhile. The file layer waits for them (replaceFile, replaceIn, removeIn, renameNew,
// mergeInto, removeTree); what still holds the file afterwards is named in the message.
namespace vela::fs {

// How long those calls keep trying a file someone holds, in all: ten seconds unless a test shortens it.
void setHoldPatience(int milliseconds);
int holdPatience();

// From now on the calling thread's waits for a held file end as soon as stop() says so (it is asked
// from this thread, and is set from any): the call then fails as it would once its patience ran out.
// Empty: the waits run their course.
void stopWaitsWhen(std::function<bool()> stop);
// The calling thread's stop() has come: a failure since may be the end of a wait it cut short.
bool waitsStopped();
// Pauses the calling thread for milliseconds, less when its stop() comes; false when it came.
bool pauseForHolder(int milliseconds);

// Where an open file blocks nothing (the portable layer), a stand-in for the scanner that would hold
// one: while held(name) says so, replaceIn() and removeIn() of that name in any folder find it held
// and wait for it as the Windows layer does. Empty: nothing is held.
void setStandInHolder(std::function<bool(const QByteArray &name)> held);

// The programs that hold the file at path open, as the system names them ("program „X“",
// "proces 1234"); empty when the system cannot tell, and always where an open file blocks nothing.
QString whoHolds(const QString &path);

// Whether status, of a call on the file at path that the waits above ended, says that someone still
// holds the file (a scanner, an indexer): the same call may succeed later. Not for a file that no
// waiting cures (a read-only one, a folder in the way).
bool isHeld(const QString &path, const Status &status);

// For a failure message about path: " (drži je program „X“)" when status says that someone holds
// the file and the holder is known, else empty.
QString heldBy(const QString &path, const Status &status);

} // namespace vela::fs
