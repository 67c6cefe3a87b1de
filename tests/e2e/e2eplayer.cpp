/*
 * Starts the player on a private X display, drives it with xdotool and compares the sound it makes
 * with the local service's schedule. Harness checks the needed tools, starts the display and then
 * makes PlayerProcess objects, which read the display's name when they are made, so the display
 * has to come first. On the sound side, recorded samples are mapped to wall-clock time, heardMarks
 * turns short silences in the tone into positions in a song, and readMarks holds those against the
 * slots that SlotFinder looks up. Both sides meet in wall-clock milliseconds of the test process;
 * an offset is added where the player's clock differs.
 */
#include "e2eplayer.h"

#include "support/playerenvironment.h"

#include "songgenerator.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>

using namespace std::chrono_literals;
using localservice::RecordedRequest;
using localservice::ScheduleItem;

namespace e2e {

// Keeps the fraction of a millisecond (1,234,567 µs become 1234.567), because sound positions are
// compared with the schedule more finely than whole milliseconds would allow.
double nowMsExact() {
    using namespace std::chrono;
    return double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) /
           1000.0;
}

qint64 nowMs() {
    return qint64(std::floor(nowMsExact()));
}

qint64 msOf(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    return duration_cast<milliseconds>(at.time_since_epoch()).count();
}

// Day 0 of the schedule begins at this local midnight, so the value depends on the time zone of
// the test process, which has to agree with the zone the schedule is planned in.
qint64 eraMs() {
    return QDateTime(QDate(1971, 4, 2), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
}

// Days are counted as fixed spans of DayMs from the era. The division truncates towards zero, so
// the result is meaningful only for times at or after the era.
qint64 dayOf(qint64 wallMs) {
    return (wallMs - eraMs()) / localservice::DayMs;
}

QString text(const std::string &s) {
    return QString::fromStdString(s);
}

// The placeholder keeps an absent header apart from one that was sent empty.
std::string headerOf(const RecordedRequest &request, const char *name) {
    return request.header(name).value_or(std::string("<none>"));
}

QString describe(const RecordedRequest &request) {
    return text(request.method + " " + request.path +
                (request.query.empty() ? "" : "?" + request.query));
}

// A file that cannot be opened and an empty file both give an empty array; callers that need the
// difference must check for the file themselves.
QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString settingsPath(const QString &home) {
    return home + QStringLiteral("/.config/Melodeck/Melodeck.conf");
}

QString storePath(const QString &home) {
    return home + QStringLiteral("/Documents/.MusicStore");
}

// A missing file or key gives an empty string, the same as a stored empty value.
QString storedValue(const QString &home, const char *key) {
    const QSettings settings(settingsPath(home), QSettings::IniFormat);
    return settings.value(QLatin1String(key)).toString();
}

// A null path selects every request. The order of arrival in the service's list is kept, and the
// matches are moved out of the list that this call obtained.
std::vector<RecordedRequest> requestsOf(const localservice::LocalService &service,
                                        const char *path) {
    std::vector<RecordedRequest> found;
    for (RecordedRequest &request : service.requests()) {
        if (!path || request.path == path)
            found.push_back(std::move(request));
    }
    return found;
}

// Each day's items are asked from the service once and then kept in m_days, so a schedule changed
// later is not noticed for a day already looked up. The answer is empty when no item covers the
// time.
std::optional<Slot> SlotFinder::slotAt(qint64 wallMs) {
    const qint64 day = dayOf(wallMs);
    auto [it, added] = m_days.try_emplace(day);
    if (added)
        it->second = m_service.schedule()->day(day);
    // Items carry times relative to the start of their day; adding dayStart turns them back into
    // wall-clock times for the Slot.
    const qint64 dayStart = eraMs() + day * localservice::DayMs;
    const qint64 timeOfDay = wallMs - dayStart;
    for (const ScheduleItem &item : it->second) {
        // An item plays the part of the song between from and to, so its length is their
        // difference. With dayMS 60,000, from 5,000 and to 35,000 it covers 60,000 up to but not
        // including 90,000; the moment 90,000 belongs to the item that follows.
        const qint64 length = item.to - item.from;
        if (item.dayMS <= timeOfDay && timeOfDay < item.dayMS + length)
            return Slot{item.id, item.songID, dayStart + item.dayMS, dayStart + item.dayMS + length,
                        item.from};
    }
    return std::nullopt;
}

// The slot running at wallMs counts too, so the result may have begun before that time. The walk
// looks up each slot's end to find its successor, and therefore stops at the first gap in the
// schedule. It cannot stand still: a slot that was found contains the time asked for, so its end
// is later.
std::optional<Slot> SlotFinder::nextSlotOf(const std::string &songID, qint64 wallMs) {
    for (std::optional<Slot> slot = slotAt(wallMs); slot; slot = slotAt(slot->endMs)) {
        if (slot->songID == songID)
            return slot;
        // Bounds the search for a song that is not scheduled soon. The check follows the
        // comparison of songs, so one slot beginning past the two days can still be returned.
        if (slot->beginMs > wallMs + 2 * localservice::DayMs)
            break;
    }
    return std::nullopt;
}

// Records in steps of 10 ms, so the capture may run slightly past wallMs. A time already past
// records nothing.
void TimedCapture::recordUntil(double wallMs) {
    while (nowMsExact() < wallMs)
        m_capture.recordFor(10);
}

// Looks at samples already recorded and does not wait for more; an empty result means no sound so
// far.
std::optional<double> TimedCapture::firstSoundAfter(double fromWallMs) const {
    const auto at = testsupport::firstSoundAt(samples(), sampleAt(fromWallMs), SoundThreshold);
    if (!at)
        return std::nullopt;
    return wallMsAt(*at);
}

// Silence must last at least minMs to count, which lets a caller skip the short marks inside a
// song by asking for a longer gap.
std::optional<double> TimedCapture::firstSilenceAfter(double fromWallMs, int minMs) const {
    const auto at =
        testsupport::nextQuietAt(samples(), sampleAt(fromWallMs), rate(), minMs, QuietRms);
    if (!at)
        return std::nullopt;
    return wallMsAt(*at);
}

// Works in three passes: the loudness of each millisecond, then quiet runs that have the shape of
// a mark and a readable tone before them, then a check of the candidates against each other. The
// returned marks hold the wall time at which the silence began and the position in the song that
// it stands for.
std::vector<HeardMark> heardMarks(const TimedCapture &capture,
                                  const std::vector<int> &songDurationsMs) {
    const std::vector<int16_t> &samples = capture.samples();
    // Samples in one millisecond, rounded down: 48 at 48,000 Hz. From here on w, start and end
    // count these windows, and a rest shorter than a window at the end of the recording is left
    // out.
    const size_t perMs = size_t(capture.rate() / 1000);
    const size_t windows = samples.size() / perMs;
    std::vector<double> level(windows);
    for (size_t w = 0; w < windows; ++w)
        level[w] = testsupport::rms(samples, w * perMs, perMs);

    std::vector<HeardMark> marks;
    for (size_t w = 0; w < windows;) {
        if (level[w] >= QuietRms) {
            ++w;
            continue;
        }
        // Extends the quiet run to its first loud window. w moves on to that window before any of
        // the checks below, so a rejected run is skipped whole and not examined again from its
        // middle.
        size_t end = w;
        while (end < windows && level[end] < QuietRms)
            ++end;
        const size_t start = w;
        w = end;
        // A mark is 20 ms of silence between two stretches of full tone.
        if (end - start < 12 || end - start > 35 || start < 120 || end + 45 > windows)
            continue;
        // The tone must be loud from 115 to 5 ms before the silence and from 5 to 40 ms after it;
        // the 5 ms on either side keep the edges out of the measurement. The limits of 120 and 45
        // windows above keep these ranges inside the recording.
        if (testsupport::rms(samples, (start - 115) * perMs, 110 * perMs) < LoudRms ||
            testsupport::rms(samples, (end + 5) * perMs, 35 * perMs) < LoudRms)
            continue;
        // The tone over the 100 ms that end 10 ms before the mark; its middle is 60 ms before.
        const double frequency = testsupport::toneFrequencyHz(samples, (start - 110) * perMs,
                                                              100 * perMs, capture.rate());
        // Each song has a frequency band of its own, with a gap between neighbours. Adding half a
        // gap puts the border between two songs in the middle of that gap. With bands 100 Hz wide
        // and gaps of 20 Hz, song 1 spans 120 to 220 Hz above the base, and readings from 110 up
        // to 230 are taken for it.
        const double bandStep = songgen::BandWidthHz + songgen::BandGapHz;
        // floor matters below the first band: a value of -0.3 becomes -1 and is rejected, where a
        // plain cast would make it song 0.
        const int song =
            int(std::floor((frequency - songgen::BandBaseHz + songgen::BandGapHz / 2) / bandStep));
        if (song < 0 || song >= int(songDurationsMs.size()))
            continue;
        // Within its band the frequency tells the position in the song. The 60 ms move the reading
        // from the middle of the measured tone to the start of the silence.
        const double roughMs =
            songgen::positionForFrequency(song, frequency, songDurationsMs[size_t(song)]) + 60.0;
        // The tone only has to tell which second it is; the mark then gives the exact position. A
        // rough 12,010 becomes 12,000, while 12,400 is 400 ms from the nearest second and is
        // dropped. Second 0 is rejected as well.
        const double second = std::round(roughMs / 1000.0);
        // A rough reading half a second off a whole second is no reading at all.
        if (second < 1 || std::abs(roughMs - second * 1000.0) > 350.0)
            continue;
        marks.push_back({capture.wallMsAt(start * perMs), song, second * 1000.0});
    }

    // A dropout of the output in the middle of the tone looks like a mark, but is not a whole
    // second of the song away from the real ones.
    std::vector<HeardMark> confirmed;
    // A mark is kept when another of the same song lies at most 3 s away and the time between
    // them, as heard, agrees with their distance in the song within 30 ms. Marks for 12,000 and
    // 13,000 heard 1,004 ms apart confirm each other; a dropout read as 12,000 but heard 700 ms
    // before the 13,000 mark differs by 300 and gets no support from it. A mark without such a
    // neighbour is lost even if it is real.
    for (const HeardMark &mark : marks) {
        const bool partnered = std::any_of(marks.begin(), marks.end(), [&](const HeardMark &other) {
            // Signed, so a partner may come before or after. Zero excludes the mark itself and
            // repeats of the same position.
            const double apartInSong = other.positionMs - mark.positionMs;
            return other.song == mark.song && apartInSong != 0.0 &&
                   std::abs(apartInSong) <= 3000.0 &&
                   std::abs(other.wallMs - mark.wallMs - apartInSong) <= 30.0;
        });
        if (partnered)
            confirmed.push_back(mark);
        else
            qInfo("a silence at %.0f ms of %s is not a mark", mark.positionMs,
                  songgen::songID(mark.song).c_str());
    }
    return confirmed;
}

// Meant for messages. The sound ends at the first 300 ms of quiet, so marks inside a song do not
// cut it short; a sound that is still going is measured up to the end of the recording.
QString describeSound(const TimedCapture &capture, double fromWallMs) {
    const std::optional<double> begin = capture.firstSoundAfter(fromWallMs);
    if (!begin)
        return QStringLiteral("silence");
    const double end =
        capture.firstSilenceAfter(*begin, 300).value_or(capture.wallMsAt(capture.samples().size()));
    int peak = 0;
    for (size_t i = capture.sampleAt(*begin); i < capture.sampleAt(end); ++i)
        peak = std::max(peak, std::abs(int(capture.samples()[i])));
    return QStringLiteral("sound %1 ms after, %2 ms long, peak %3")
        .arg(*begin - fromWallMs, 0, 'f', 0)
        .arg(end - *begin, 0, 'f', 0)
        .arg(peak);
}

// Finds where the last uninterrupted stretch begins: each gap of at least gapMs discards the start
// found so far and the search resumes behind it. Sound at 100 ms, a gap from 400 and sound again
// from 900 to the end give 900. A recording that ends in such a gap gives nothing.
std::optional<double> soundStaysFrom(const TimedCapture &capture, double fromWallMs, int gapMs) {
    std::optional<double> start = capture.firstSoundAfter(fromWallMs);
    while (start) {
        const std::optional<double> gap = capture.firstSilenceAfter(*start, gapMs);
        if (!gap)
            return start;
        start = capture.firstSoundAfter(*gap);
    }
    return std::nullopt;
}

// Compares each mark heard since fromWallMs with what the schedule wants at that moment. Marks
// that cannot be judged are passed over without a trace in the result, so a caller should look at
// the number of matches as well as at the wrong ones.
MarkReading readMarks(const TimedCapture &capture, SlotFinder &schedule,
                      const std::vector<int> &songDurationsMs, double fromWallMs, qint64 offsetMs,
                      double toleranceMs, const char *what) {
    MarkReading reading;
    for (const HeardMark &mark : heardMarks(capture, songDurationsMs)) {
        if (mark.wallMs < fromWallMs)
            continue;
        // offsetMs is how far the player's clock is ahead of the test's. The schedule is looked up
        // in the player's time, while the times stored in the reading stay in the test's.
        const double playerWallMs = mark.wallMs + double(offsetMs);
        const std::optional<Slot> slot = schedule.slotAt(qint64(playerWallMs));
        // Close to a slot's edge a small timing difference could put the mark into the
        // neighbouring slot, so such marks count neither as matching nor as wrong.
        if (!slot || playerWallMs - double(slot->beginMs) < BoundaryMarginMs ||
            double(slot->endMs) - playerWallMs < BoundaryMarginMs)
            continue;
        // A slot that begins at 1,000,000 with from 5,000 should be at 12,040 when the player's
        // clock shows 1,007,040. Hearing the 12,000 mark then gives a deviation of -40: negative
        // means that the sound is behind the schedule.
        const double expectedMs = double(slot->from) + playerWallMs - double(slot->beginMs);
        const double deviation = mark.positionMs - expectedMs;
        const std::string heardSong = songgen::songID(mark.song);
        const QString line =
            QStringLiteral("%1: %2 ms after the start of the reading, slot %3 (%4): heard %5 at "
                           "%6 ms, schedule %7 ms, deviation %8 ms")
                .arg(QLatin1String(what))
                .arg(mark.wallMs - fromWallMs, 0, 'f', 0)
                .arg(text(slot->id), text(slot->songID), text(heardSong))
                .arg(mark.positionMs, 0, 'f', 0)
                .arg(expectedMs, 0, 'f', 1)
                .arg(deviation, 0, 'f', 1);
        qInfo("%s", qPrintable(line));
        reading.lines << line;
        if (heardSong != slot->songID || std::abs(deviation) > toleranceMs) {
            reading.wrong << line;
            reading.wrongAtMs.push_back(mark.wallMs);
            continue;
        }
        ++reading.matching;
        reading.deviationsMs.push_back(deviation);
        reading.matched.push_back(mark);
        if (!reading.firstMatchingMs)
            reading.firstMatchingMs = mark.wallMs;
    }
    return reading;
}

// Gives the player the chance to start by itself, then presses play up to twice and allows 3 s
// after each press. The result is the wall time of the first sound, or empty when it stayed
// silent.
std::optional<double> ensurePlaying(TimedCapture &capture, const PlayerProcess &player,
                                    double sinceMs, std::chrono::milliseconds autoWait,
                                    const char *what) {
    // Recording and waiting are the same step here: the capture grows by 50 ms a round and is
    // searched again from fromMs.
    auto soundAfter = [&](double fromMs, double untilMs) -> std::optional<double> {
        while (nowMsExact() < untilMs) {
            capture.recordUntil(nowMsExact() + 50.0);
            if (const auto sound = capture.firstSoundAfter(fromMs))
                return sound;
        }
        return std::nullopt;
    };
    // The wait is counted from sinceMs and not from this call, so time that has passed since then
    // uses up part of autoWait.
    if (const auto sound = soundAfter(sinceMs, sinceMs + double(autoWait.count())))
        return sound;
    // A press that met the play button hidden moved the focus past it; the next Tab comes round.
    for (int press = 1; press <= 2; ++press) {
        qInfo("%s: no sound; pressing play", what);
        // Taken before the press, because sending the keys takes time and the sound may begin
        // meanwhile.
        const double pressedAt = nowMsExact();
        player.pressPlay();
        if (const auto sound = soundAfter(pressedAt, pressedAt + 3000.0))
            return sound;
    }
    return std::nullopt;
}

// Process id 12,345 gives 345 + 300, so the numbers 645 to 684 are tried in turn.
bool VirtualDisplay::start(QString *error) {
    // Other people's X servers come and go on this machine and take the lowest free numbers;
    // one of them once took over the socket of a low display under a running test. A number
    // from the high range, derived from the process id, keeps out of their way.
    const int first = 300 + int(QCoreApplication::applicationPid() % 600);
    for (int number = first; number < first + 40; ++number) {
        const QString lock = QStringLiteral("/tmp/.X%1-lock").arg(number);
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
        // Finding both files absent does not reserve the number. If another server takes it in
        // between, Xvfb exits and the loop goes on with the next one.
        if (QFileInfo::exists(lock) || QFileInfo::exists(socket))
            continue;
        // Xvfb writes the display's number to the descriptor it is given once it accepts
        // clients.
        m_process.start(QStringLiteral("Xvfb"),
                        // -noreset: the server would reset when its last client goes (a
                        // killed player) and refuse the next player meanwhile.
                        {QStringLiteral(":%1").arg(number), QStringLiteral("-noreset"),
                         QStringLiteral("-displayfd"), QStringLiteral("1"),
                         QStringLiteral("-screen"), QStringLiteral("0"),
                         QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                         QStringLiteral("tcp")});
        // A program that cannot be launched at all will not launch with another number either, so
        // this ends the search at once.
        if (!m_process.waitForStarted(10'000)) {
            *error = QStringLiteral("Xvfb did not start: ") + m_process.errorString();
            return false;
        }
        // Also ends when the server exits, which spares the full 30 s for a number that turned out
        // to be taken.
        waitUntil([&] { return m_process.canReadLine() || m_process.state() != QProcess::Running; },
                  30s);
        if (m_process.state() == QProcess::Running && m_process.canReadLine()) {
            m_name = QStringLiteral(":") + QString::fromLatin1(m_process.readLine().trimmed());
            return true;
        }
        *error = QString::fromLocal8Bit(m_process.readAllStandardError());
        // A server that is still running without having reported its number has to go before
        // m_process can be started again.
        stop();
    }
    if (error->isEmpty())
        *error = QStringLiteral("no free display number");
    return false;
}

// The polite signal comes first because it lets Xvfb remove its lock and socket files; after a
// hard kill they can stay behind and make the number look taken.
void VirtualDisplay::stop() {
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate(); // our own child, by its PID
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(1000);
    }
}

// Returns true once the player's window is visible and has the keyboard focus, so that keys sent
// afterwards reach it. A run still going from an earlier start is killed first. The log is
// truncated at the start, so a log name used twice keeps the later run only.
bool PlayerProcess::start(const QString &home, const QString &logName,
                          const QProcessEnvironment &extra) {
    kill();
    QDir().mkpath(home);
    m_logPath = m_logDirectory + QLatin1Char('/') + logName;
    m_process = std::make_unique<QProcess>();
    // A HOME of its own; the session bus (keychain) and the sound server stay the test's.
    QProcessEnvironment environment = testsupport::playerEnvironment(home);
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // No GPU under Xvfb: the software renderer costs the least.
    environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    // Inserted last, so a caller can override the settings above.
    environment.insert(extra);
    m_process->setProcessEnvironment(environment);
    m_process->setWorkingDirectory(home);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setStandardOutputFile(m_logPath);
    // MELODECK_E2E_PLAYER_ARGS: more arguments for the player (split at spaces).
    QStringList arguments{QStringLiteral("--service-url"), m_serviceUrl};
    arguments += QString::fromLocal8Bit(qgetenv("MELODECK_E2E_PLAYER_ARGS"))
                     .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    m_process->start(m_program, arguments);
    if (!m_process->waitForStarted(10'000)) {
        qWarning() << "the player did not start:" << m_process->errorString();
        return false;
    }

    // Its window, found by its process, then given the keyboard focus (there is no window
    // manager to do that).
    const QString pid = QString::number(m_process->processId());
    m_window.clear();
    // A player that has died also ends the wait, with m_window still empty; the check below
    // therefore tests the window and not just the result of the wait.
    const bool shown = waitUntil(
        [&] {
            QString found;
            if (m_process->state() != QProcess::Running)
                return true;
            // Several windows may match, one id a line; the first is taken.
            if (xdo({QStringLiteral("search"), QStringLiteral("--all"),
                     QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), pid,
                     QStringLiteral("--name"), QStringLiteral("^MELODECK$")},
                    &found))
                m_window = found.section(QLatin1Char('\n'), 0, 0).trimmed();
            return !m_window.isEmpty();
        },
        60s);
    if (!shown || m_window.isEmpty()) {
        qWarning() << "the player showed no window titled MELODECK";
        return false;
    }
    return xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), m_window});
}

// Needs a process started before. On a timeout the player keeps running and neither output is
// written, so the caller must not read them after false.
bool PlayerProcess::terminate(int *exitCode, QProcess::ExitStatus *status) {
    m_process->terminate(); // SIGTERM to our own child, by its PID
    if (!m_process->waitForFinished(20'000))
        return false;
    *exitCode = m_process->exitCode();
    *status = m_process->exitStatus();
    return true;
}

// May be called with no player or an ended one. The player gets no chance to save or clean up.
void PlayerProcess::kill() {
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    m_process->kill(); // our own child, by its PID
    m_process->waitForFinished(5000);
}

// Output goes straight to the file, so this works while the player runs and after it has ended.
QString PlayerProcess::log() const {
    return QString::fromUtf8(readAll(m_logPath));
}

// Runs one xdotool command and waits for it. True needs a normal exit with code 0; a search
// without a match therefore counts as false.
bool PlayerProcess::xdo(const QStringList &arguments, QString *output) const {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without this the keys and clicks would go to the display the tests were launched from.
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("xdotool"), arguments);
    // The limit matters for commands that wait for the window, such as those with --sync. The same
    // branch handles an xdotool that could not be started.
    if (!process.waitForFinished(15'000)) {
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    if (output)
        *output = QString::fromUtf8(process.readAllStandardOutput());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool PlayerProcess::clickAt(int x, int y, int count) const {
    // Clicks of a double click come within the double-click interval (400 ms by default).
    return xdo({QStringLiteral("mousemove"), QStringLiteral("--window"), m_window,
                QString::number(x), QString::number(y), QStringLiteral("click"),
                QStringLiteral("--repeat"), QString::number(count), QStringLiteral("--delay"),
                QStringLiteral("120"), QStringLiteral("1")});
}

// Success means that the service received a token request with this code, not that the player has
// stored the token or left the screen. Requests recorded before the call count too, so a code used
// earlier against the same service would be taken for a success at once.
bool PlayerProcess::pairThroughActivationScreen(const localservice::LocalService &service,
                                                const char *code,
                                                std::chrono::milliseconds timeout) {
    auto codeSeen = [&] {
        for (const RecordedRequest &request : requestsOf(service, localservice::paths::GetToken)) {
            if (request.header("code") == std::string(code))
                return true;
        }
        return false;
    };
    // Each try empties the field first: a try that met the screen half-way leaves a part.
    QDeadlineTimer deadline(timeout);
    // The deadline is looked at between tries, so the last one may run past it: with a timeout of
    // 20 s, a try begun at 17 s still waits up to 8 s for its request.
    while (!deadline.hasExpired()) {
        xdo({QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("BackSpace")});
        xdo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"),
             QLatin1String(code)});
        xdo({QStringLiteral("key"), QStringLiteral("Return")});
        if (waitUntil(codeSeen, 8s))
            return true;
        if (!running())
            return false;
    }
    return false;
}

Harness::Harness(const QString &builtPlayerPath)
    : m_playerPath(testsupport::playerPath(builtPlayerPath)) {}

// The checks come before the display is started, so a failed check leaves no process behind. On
// false, error holds the reason.
bool Harness::start(Needs needs, QString *error) {
    if (!QFileInfo(m_playerPath).isExecutable()) {
        *error = m_playerPath + QStringLiteral(" is no executable");
        return false;
    }
    QStringList tools{QStringLiteral("Xvfb"), QStringLiteral("xdotool")};
    if (needs.sound == Sound::Recorded)
        tools << QStringLiteral("pactl") << QStringLiteral("parec");
    for (const QString &tool : tools) {
        if (QStandardPaths::findExecutable(tool).isEmpty()) {
            *error =
                QStringLiteral("%1 is missing (Debian: xvfb, xdotool, pulseaudio-utils)").arg(tool);
            return false;
        }
    }
    // Checks only that an address is set; whether the bus answers shows when the keychain is used.
    if (needs.sessionBus && qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        *error = QStringLiteral(
            "no D-Bus session bus for the keychain: run inside scripts/lib/test-env.sh");
        return false;
    }
    if (!m_work.isValid()) {
        *error = QStringLiteral("no work directory: ") + m_work.errorString();
        return false;
    }
    // The players' HOMEs and output stay for a look afterwards when asked for.
    if (qEnvironmentVariableIntValue("MELODECK_E2E_KEEP") != 0) {
        m_work.setAutoRemove(false);
        qInfo("keeping %s", qPrintable(m_work.path()));
    }
    // With Sound::Recorded a missing monitor source is an error. In the remaining mode that asks
    // for sound, the start goes on, m_monitor stays empty and m_noSoundReason says why.
    if (needs.sound != Sound::NotRecorded) {
        m_monitor = testsupport::findMonitorSource(&m_noSoundReason);
        if (m_monitor.isEmpty() && needs.sound == Sound::Recorded) {
            *error = m_noSoundReason;
            return false;
        }
    }
    return m_display.start(error);
}

// The player is made but not started. Players from one harness share the display and the log
// directory, so those whose output matters need different log names.
std::unique_ptr<PlayerProcess> Harness::makePlayer(const std::string &serviceUrl) const {
    return std::make_unique<PlayerProcess>(m_playerPath, m_display.name(),
                                           QString::fromStdString(serviceUrl), m_work.path());
}

// Has to be called while the test is still current, as in its cleanup, because the failure asked
// about is that of the running test. A null player is allowed.
void logPlayerOnFailure(const PlayerProcess *player) {
    if (QTest::currentTestFailed() && player)
        qWarning().noquote() << "player output (last lines):\n" << player->log().right(6000);
}

} // namespace e2e
