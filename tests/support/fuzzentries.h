#pragma once

// The inputs from outside that the fuzz targets (tests/fuzz) feed with arbitrary bytes. Each
// entry reads one input the way the player does and stops the program (std::abort) when a
// rule that must hold for every input is broken; an input that is merely refused is fine.
// The unit tests (fuzzcorpustest) run the seed inputs and every earlier finding through the
// same entries.

#include <QByteArrayView>
#include <QString>

#include <functional>

namespace fuzzentries {

/// The JSON reader of service answers and stored records.
void json(QByteArrayView input);
/// One day's schedule answer as the schedule store adds it.
void scheduleDay(QByteArrayView input);
/// The stored device record.
void deviceRecord(QByteArrayView input);
/// The stored schedule.
void storedSchedule(QByteArrayView input);
/// The update manifest: its first line is the Content-Type, the rest its body.
void manifest(QByteArrayView input);
/// The installer's file name from the manifest (UTF-8).
void installerName(QByteArrayView input);

using Entry = std::function<void(QByteArrayView)>;
/// The entry of a target by its name (the directory of its seed inputs), none for another name.
Entry byName(const QString &target);

} // namespace fuzzentries
