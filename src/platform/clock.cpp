/*
 * Reads the system's two clocks in microseconds and detects wall-clock steps by comparing how far
 * each clock moved between two looks.
 */
#include "platform/clock.h"

#include <chrono>
#include <cstdlib>

qint64 SystemClock::nowMicros() const {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

qint64 SystemClock::monotonicMicros() const {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

WallClockStepWatch::WallClockStepWatch(const Clock &clock)
    : m_clock(clock)
    , m_lastWall(clock.nowMicros())
    , m_lastMonotonic(clock.monotonicMicros()) {}

qint64 WallClockStepWatch::look() {
    const qint64 wall = m_clock.nowMicros();
    const qint64 monotonic = m_clock.monotonicMicros();
    // If the wall clock moved 5,000,000 and the monotonic clock 1,000,000, the step is 4,000,000
    // and is reported; a difference of exactly 2,000,000 gives 0.
    const qint64 step = (wall - m_lastWall) - (monotonic - m_lastMonotonic);
    m_lastWall = wall;
    m_lastMonotonic = monotonic;
    return std::llabs(step) > StepThresholdMicros ? step : 0;
}
