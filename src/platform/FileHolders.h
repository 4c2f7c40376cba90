#pragma once

#include "platform/FileSystem.h"

#include <QString>

// Antivirus scanners and indexers open a file for a moment, and on Windows a rename, replace or
// delete fails meanwhile. The file layer waits for them (replaceFile, replaceIn, removeIn, renameNew,
// mergeInto, removeTree); what still holds the file afterwards is named in the message.
namespace vela::fs {

// How long those calls keep trying a file someone holds, in all: ten seconds unless a test shortens it.
void setHoldPatience(int milliseconds);
int holdPatience();

// The programs that hold the file at path open, as the system names them ("program „X“",
// "proces 1234"); empty when the system cannot tell, and always where an open file blocks nothing.
QString whoHolds(const QString &path);

// For a failure message about path: " (drži je program „X“)" when status says that someone holds
// the file and the holder is known, else empty.
QString heldBy(const QString &path, const Status &status);

} // namespace vela::fs
