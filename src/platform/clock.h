#pragma once

#include <QtGlobal>

/// The one source of "now" for the whole player: microseconds since the Unix epoch.
class Clock {
public:
    virtual ~Clock() = default;
    virtual qint64 nowMicros() const = 0;
};

/// Reads the system's real-time clock.
class SystemClock final : public Clock {
public:
    qint64 nowMicros() const override;
};

/// A clock that only moves when told to; used by tests and simulated runs.
class ManualClock final : public Clock {
public:
    explicit ManualClock(qint64 startMicros = 0)
        : m_now(startMicros) {}
    qint64 nowMicros() const override { return m_now; }
    void set(qint64 micros) { m_now = micros; }
    void advance(qint64 micros) { m_now += micros; }

private:
    qint64 m_now;
};
