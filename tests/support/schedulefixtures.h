#pragma once

// Schedule slots around noon of a fixed test day, for the tests of the schedule's users.

#include "env/playlistitem.h"

#include <QString>
#include <QtGlobal>

namespace testsupport {

/// The test day, counted from the schedule's era.
constexpr qint64 TestDay = 20500;

/// Noon of the test day in microseconds since the epoch, the tests' usual "now".
qint64 noon();

/// A slot of `songID` beginning `offsetMs` after noon of the test day (before it when negative)
/// and lasting `lengthMs` from the song's start. Its id is `songID@offsetMs` unless given.
PlayListItem slot(const QString &songID, qint64 offsetMs, qint64 lengthMs,
                  const QString &id = QString());

} // namespace testsupport
