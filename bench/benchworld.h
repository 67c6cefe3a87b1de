#pragma once

// What the benchmarks run against: schedules of whole days of 480 slots, a music store of
// sparse song files on a temporary directory, the real components, fakes for the platform and
// a manual clock.
//
// Every benchmark is registered twice, as two families: one grows the schedule (1, 7 and 30
// days with 2,000 cached files), the other the store (100, 500 and 2,000 files with 30 days).
// Google Benchmark fits each family's growth on its own (BigO, RMS).

#include "app/appstate.h"
#include "env/playlistitem.h"
#include "platform/clock.h"
#include "platform/credentialstore.h"
#include "platform/darkmode.h"
#include "platform/wakelock.h"

#include <QList>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

class Playlist;

namespace bench {

constexpr int SlotsPerDay = 480;
constexpr qint64 SlotMs = 86'400'000 / SlotsPerDay; // 3 minutes
constexpr qint64 FirstDay = 20500;
/// Bytes of each song file; sparse, so a store of 2,000 songs takes no real space. 2,000 of them
/// stay below the store pressure threshold (309 MB), so nothing is evicted behind our back.
constexpr qint64 SongBytes = 100'000;

enum Family : int64_t { ScheduleGrows = 0, StoreGrows = 1 };

/// The sizes of one benchmark run: arguments {days, files, family}.
struct Sizes {
    int days;
    int files;
    Family family;

    static Sizes of(const benchmark::State &state);
    int slotCount() const { return days * SlotsPerDay; }
    /// What the family's growth is measured against: slots, or files.
    int64_t complexityN() const { return family == ScheduleGrows ? slotCount() : files; }
};

void scheduleGrows(benchmark::internal::Benchmark *benchmark);
void storeGrows(benchmark::internal::Benchmark *benchmark);

/// Name of cached song i.
QString songName(int i);

/// Fills the schedule store as fetching does, one day per Playlist::add: `days` days of 480
/// adjacent 3-minute slots from FirstDay on. Slot j of the whole schedule plays cached song
/// (7 j mod files), so songs recur when there are more slots than songs. The very last slot
/// plays a song that is not cached: the download step always has one song to map, and the
/// buffer walk covers every other slot.
void fillSchedule(Playlist &playlist, int days, int files);

/// A documents directory whose music store holds `files` sparse song files song0 ... The stores
/// are made once per size and shared: benchmarks only read them. They are made at least a few
/// seconds before use (prepareStores), as a running player's store is: the store reuses a
/// listing only while the directory's times are older than that.
QString documentsWithStore(int files);
/// Makes the stores of every size used and waits until they have aged.
void prepareStores();
/// Creates `files` sparse song files in `directory`, for a benchmark that changes its store.
void createStore(const QString &directory, int files);

/// Runs the event loop until no worker of the global thread pool is busy and no event is left;
/// bounded, so a component that never settles does not hang the benchmark.
void drainEvents();

/// The controller as the player builds it, with the real schedule and music stores and the
/// playback engine, a fake audio player and a manual clock at 01:00 of FirstDay. The device is
/// active and start-up has completed; the tick timer is stopped, the benchmark ticks by hand.
///
/// The state is the steady one of a running player: every scheduled song but one is cached,
/// the last download attempt is fresh and the next download not due, and the last schedule
/// fetch failed, so the schedule store checks once a second whether to fetch again.
class TickWorld {
public:
    TickWorld(int days, int files);
    ~TickWorld();
    TickWorld(const TickWorld &) = delete;
    TickWorld &operator=(const TickWorld &) = delete;

    AppState &state() { return *m_state; }
    ManualClock clock;

    /// One 10 ms tick: the clock moves on and the controller ticks.
    void tick();

private:
    QTemporaryDir m_dir;
    FakeDarkMode m_darkMode;
    FakeCredentialStore m_credentials;
    FakeWakeLock m_wakeLock;
    std::unique_ptr<AppState> m_state;
};

} // namespace bench

/// Registers a benchmark function as its two families, measuring the CPU time of the whole
/// process (the music store's workers included).
#define MELODECK_BENCHMARK(function)                                                               \
    BENCHMARK(function)                                                                            \
        ->Name(#function "/schedule")                                                              \
        ->Apply(bench::scheduleGrows)                                                              \
        ->MeasureProcessCPUTime()                                                                  \
        ->Unit(benchmark::kMicrosecond)                                                            \
        ->Complexity(benchmark::oAuto);                                                            \
    BENCHMARK(function)                                                                            \
        ->Name(#function "/store")                                                                 \
        ->Apply(bench::storeGrows)                                                                 \
        ->MeasureProcessCPUTime()                                                                  \
        ->Unit(benchmark::kMicrosecond)                                                            \
        ->Complexity(benchmark::oAuto)
