#pragma once

// What the whole-program tests of the player share: the real melodeck binary on a virtual X
// display, driven with xdotool, against the local service in the test process; recordings of a
// PulseAudio monitor tied to the wall clock; the second marks of the tone songs read from them;
// the service's schedule as slots on the wall clock; and what each such test sets up first
// (Harness).

#include "support/audiocapture.h"

#include "localservice.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// Audio levels at the player's initial volume of 0.5 (a tone of RMS about 5800): anything
// whose 1 ms RMS stays under QuietRms is a mark's silence; LoudRms is clearly the tone.
constexpr int SoundThreshold = 1500;
constexpr double QuietRms = 1000.0;
constexpr double LoudRms = 2500.0;
// Marks this close to a slot's start or end are not read: the fades and the change of song
// leave them ambiguous.
constexpr qint64 BoundaryMarginMs = 400;

/// Wall clock in milliseconds, to the microsecond.
double nowMsExact();
qint64 nowMs();
qint64 msOf(std::chrono::system_clock::time_point at);

/// The schedule's time base: days counted from local midnight at the start of 2 April 1971,
/// each 24 hours of absolute time.
qint64 eraMs();
qint64 dayOf(qint64 wallMs);

QString text(const std::string &s);
std::string headerOf(const localservice::RecordedRequest &request, const char *name);
/// "METHOD path?query".
QString describe(const localservice::RecordedRequest &request);
QByteArray readAll(const QString &path);

/// Waits, with the event loop running, until the condition holds or the time is up.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(25);
    }
    return true;
}

/// Paths of a player's HOME (XDG directories inside it, as PlayerProcess sets them).
QString settingsPath(const QString &home);
QString storePath(const QString &home);
/// A value of the player's preferences file, as a string.
QString storedValue(const QString &home, const char *key);

/// The requests the service recorded, of one path or (nullptr) all.
std::vector<localservice::RecordedRequest> requestsOf(const localservice::LocalService &service,
                                                      const char *path);

/// One slot of the service's schedule on the wall clock.
struct Slot {
    std::string id;
    std::string songID;
    qint64 beginMs = 0;
    qint64 endMs = 0;
    qint64 from = 0;
};

/// The service's schedule as slots on the wall clock; days are read once and kept.
class SlotFinder {
public:
    explicit SlotFinder(const localservice::LocalService &service)
        : m_service(service) {}

    std::optional<Slot> slotAt(qint64 wallMs);
    /// The first slot of a song that ends at or after the moment.
    std::optional<Slot> nextSlotOf(const std::string &songID, qint64 wallMs);

private:
    const localservice::LocalService &m_service;
    std::map<qint64, std::vector<localservice::ScheduleItem>> m_days;
};

/// A whole-second mark heard in a recording.
struct HeardMark {
    double wallMs;     // when it sounded
    int song;          // the song whose band the tone lies in
    double positionMs; // the song position of the mark: a whole second
};

/// Tone, mono, 16 bit, with the wall clock of its samples (AudioCapture::wallMsAt).
class TimedCapture {
public:
    explicit TimedCapture(const QString &monitor)
        : m_capture(monitor) {}

    bool start(QString *error) { return m_capture.start(error); }
    void recordUntil(double wallMs);
    void stop() { m_capture.stop(); }

    const std::vector<int16_t> &samples() const { return m_capture.samples(); }
    int rate() const { return m_capture.sampleRate(); }
    double wallMsAt(size_t sample) const { return m_capture.wallMsAt(sample); }
    size_t sampleAt(double wallMs) const { return m_capture.sampleAtWallMs(wallMs); }
    /// Wall clock of the first sample at or after `fromWallMs` that is sound; none for silence.
    std::optional<double> firstSoundAfter(double fromWallMs) const;
    /// Wall clock of the start of the first stretch of at least `minMs` of silence at or after
    /// `fromWallMs`; none when the sound goes on.
    std::optional<double> firstSilenceAfter(double fromWallMs, int minMs) const;

private:
    testsupport::AudioCapture m_capture;
};

/// The second marks of a recording of tone songs of the given durations (index: song number).
/// A mark counts only when another mark of the same song lies as far from it on the clock as in
/// the song, so that a short dropout of the output is not taken for a mark. Marks that cannot be
/// read cleanly (in a fade, too close to other sound changes) are left out.
std::vector<HeardMark> heardMarks(const TimedCapture &capture,
                                  const std::vector<int> &songDurationsMs);

/// The marks of a recording against the schedule: each one after `fromWallMs`, read at the
/// player's wall clock (real time plus `offsetMs`).
struct MarkReading {
    int matching = 0;
    std::optional<double> firstMatchingMs; // wall clock (real) of the first matching mark
    std::vector<double> deviationsMs;
    QStringList wrong;              // marks of another song or too far from the position
    std::vector<double> wrongAtMs;  // their wall clock (real)
    QStringList lines;              // every mark read, for the failure message
    std::vector<HeardMark> matched; // the matching marks themselves
};

/// Reads the marks of the capture after `fromWallMs` against the schedule; marks near a slot's
/// boundaries are left out. `toleranceMs`: how far from the schedule's position a mark may be.
MarkReading readMarks(const TimedCapture &capture, SlotFinder &schedule,
                      const std::vector<int> &songDurationsMs, double fromWallMs, qint64 offsetMs,
                      double toleranceMs, const char *what);

/// Where sound begins after a moment, how long it lasts and how loud it is, for failure messages.
QString describeSound(const TimedCapture &capture, double fromWallMs);

/// The start of the sound that lasts from then to the end of the recording without a silence of
/// `gapMs` or more, after `fromWallMs`; none when the recording ends in such a silence.
std::optional<double> soundStaysFrom(const TimedCapture &capture, double fromWallMs, int gapMs);

/// An Xvfb of the test's own; the display number comes from Xvfb itself (-displayfd).
class VirtualDisplay {
public:
    ~VirtualDisplay() { stop(); }
    bool start(QString *error);
    void stop();
    QString name() const { return m_name; }

private:
    QProcess m_process;
    QString m_name;
};

/// The real player on the test's display, with a HOME of its own, pointed at the local service.
class PlayerProcess {
public:
    /// `program`: the melodeck binary; output of each start goes to a log in `logDirectory`.
    PlayerProcess(QString program, QString display, QString serviceUrl, QString logDirectory)
        : m_program(std::move(program))
        , m_display(std::move(display))
        , m_serviceUrl(std::move(serviceUrl))
        , m_logDirectory(std::move(logDirectory)) {}
    ~PlayerProcess() { kill(); }

    /// Starts the player (ending one that runs), waits for its window and gives it the keyboard
    /// focus. `extra` is added to its environment.
    bool start(const QString &home, const QString &logName,
               const QProcessEnvironment &extra = QProcessEnvironment());
    /// SIGTERM, as a service manager stops the player; false when it does not exit in time.
    bool terminate(int *exitCode, QProcess::ExitStatus *status);
    /// SIGKILL, to our own child by its process id.
    void kill();
    bool running() const { return m_process && m_process->state() == QProcess::Running; }
    /// The running player's process id; 0 when none runs.
    qint64 pid() const { return running() ? m_process->processId() : 0; }
    QString log() const;

    bool xdo(const QStringList &arguments, QString *output = nullptr) const;
    /// Types the code into the activation screen and submits it, as often as needed until the
    /// service sees the code: keys sent while another screen shows go nowhere.
    bool pairThroughActivationScreen(const localservice::LocalService &service, const char *code,
                                     std::chrono::milliseconds timeout);
    /// Clicks the left button `count` times at a point of the window (window coordinates).
    bool clickAt(int x, int y, int count = 1) const;
    /// Moves the keyboard focus to the play button (the first control) and presses it.
    bool pressPlay() const {
        return xdo({QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("space")});
    }

private:
    QString m_program;
    QString m_display;
    QString m_serviceUrl;
    QString m_logDirectory;
    std::unique_ptr<QProcess> m_process;
    QString m_logPath;
    QString m_window;
};

/// Records until sound is heard after `sinceMs`; when none comes within `autoWait`, presses
/// play (twice at most, 3 s apart). The wall clock of the first sound, or none.
std::optional<double> ensurePlaying(TimedCapture &capture, const PlayerProcess &player,
                                    double sinceMs, std::chrono::milliseconds autoWait,
                                    const char *what);

/// What a test program of the whole player sets up once around its players: the checks of what
/// it needs, a work directory for the players' HOMEs and output, the monitor source of the sink
/// the players play into, and a virtual display.
class Harness {
public:
    /// Whether the test records what the player plays.
    enum class Sound {
        NotRecorded,
        /// Without a monitor source the cases that listen skip (noSoundReason()).
        RecordedWhenPossible,
        /// pactl, parec and a monitor source are needed.
        Recorded,
    };
    struct Needs {
        Sound sound = Sound::Recorded;
        /// The player keeps its token in the session's keychain: a D-Bus session bus.
        bool sessionBus = true;
    };

    /// `builtPlayerPath`: the melodeck binary built with the test (MELODECK_PLAYER overrides it).
    explicit Harness(const QString &builtPlayerPath);

    /// Checks the player binary, Xvfb, xdotool and what `needs` names, makes the work directory
    /// (kept afterwards with MELODECK_E2E_KEEP=1), finds the monitor source and starts the
    /// display. False, with the reason, when something is missing.
    bool start(Needs needs, QString *error);
    /// Ends the display.
    void stop() { m_display.stop(); }

    QString playerPath() const { return m_playerPath; }
    QString workPath() const { return m_work.path(); }
    QString workFilePath(const QString &name) const { return m_work.filePath(name); }
    /// The monitor source to record; empty when there is none, with the reason in
    /// noSoundReason().
    QString monitor() const { return m_monitor; }
    QString noSoundReason() const { return m_noSoundReason; }
    QString displayName() const { return m_display.name(); }

    /// A player on the display, pointed at the service, its output logged in the work directory.
    std::unique_ptr<PlayerProcess> makePlayer(const std::string &serviceUrl) const;

private:
    QString m_playerPath;
    QTemporaryDir m_work;
    VirtualDisplay m_display;
    QString m_monitor;
    QString m_noSoundReason;
};

/// In a test's cleanup(): when the case failed, the last lines of the player's output as a
/// warning. `player` may be null.
void logPlayerOnFailure(const PlayerProcess *player);

/// The monitor source of a PulseAudio sink.
inline QString monitorOf(const QString &sink) {
    return sink + QStringLiteral(".monitor");
}

} // namespace e2e
