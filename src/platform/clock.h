#pragma once

#include <QtGlobal>

/// The one source of "now" for the whole player.
///
/// Two clocks: the wall clock places the schedule (slots are times of day), the monotonic clock
/// measures intervals (fetch cadence, download spacing, speeds). The wall clock may be stepped
/// by time synchronisation or by hand; the monotonic clock only ever moves forward with time.
class Clock {
public:
    virtual ~Clock() = default;
    /// Wall time: microseconds since the Unix epoch.
    virtual qint64 nowMicros() const = 0;
    /// Monotonic time in microseconds from an arbitrary origin; only differences mean anything.
    virtual qint64 monotonicMicros() const = 0;
};

/// Reads the system's real-time and monotonic clocks.
class SystemClock final : public Clock {
public:
    qint64 nowMicros() const override;
    qint64 monotonicMicros() const override;
};

/// A clock that only moves when told to; used by tests and simulated runs. `set` and `advance`
/// let time pass (both clocks move together); `stepWall` moves the wall clock alone, as a time
/// synchronisation does.
class ManualClock final : public Clock {
public:
    explicit ManualClock(qint64 startMicros = 0)
        : m_now(startMicros) {}
    qint64 nowMicros() const override { return m_now; }
    qint64 monotonicMicros() const override { return m_now + m_wallSteps; }
    void set(qint64 micros) { m_now = micros; }
    void advance(qint64 micros) { m_now += micros; }
    void stepWall(qint64 micros) {
        m_now += micros;
        m_wallSteps -= micros;
    }

private:
    qint64 m_now;
    qint64 m_wallSteps = 0; // undoes the wall steps for the monotonic reading
};

/// Notices steps of the wall clock: between two looks, the wall clock and the monotonic clock
/// moved by amounts that differ by more than `StepThresholdMicros`.
class WallClockStepWatch {
public:
    static constexpr qint64 StepThresholdMicros = 2'000'000;

    explicit WallClockStepWatch(const Clock &clock);
    /// The step since the last look (positive: forward), or 0 when there was none.
    qint64 look();

private:
    const Clock &m_clock;
    qint64 m_lastWall;
    qint64 m_lastMonotonic;
};
