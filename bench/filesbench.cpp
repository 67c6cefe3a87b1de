// The music store's work: the once-a-second download step and its parts (the buffer, the songs
// to download, the store listing), the deletion decision that a play session asks for at the
// end of every slot, and the eviction ranking of the store-size check.
//
// CPU is the whole process's: the listings and walks that the store awaits from workers count.

#include "benchworld.h"

#include "api/api.h"
#include "env/era.h"
#include "services/downloadscheduler.h"
#include "services/files.h"
#include "services/playlist.h"

#include <QCoroTask>
#include <QFile>

#include <stdexcept>

namespace {

using bench::Sizes;

// The music store on its own, with the schedule store it reads, at 01:00 of the first day. The
// store is one of the shared aged ones, or a store of its own for a benchmark that changes it.
struct StoreWorld {
    enum StoreUse { ReadsStore, ChangesStore };
    QTemporaryDir documents;
    ManualClock clock{env::dayStart(bench::FirstDay) + 3'600'000'000};
    QSettings preferences;
    Api api;
    Playlist playlist;
    Files files;
    DownloadScheduler scheduler;

    explicit StoreWorld(const Sizes &sizes, StoreUse use = ReadsStore)
        : preferences(documents.filePath(QStringLiteral("preferences.conf")), QSettings::IniFormat)
        , api(ApiSettings{QUrl(QStringLiteral("http://127.0.0.1:9")), 500, 500, {}}, clock)
        , playlist(api, preferences, clock, [](EDeviceStatus) {})
        , files(playlist, clock, [sizes] { return bench::documentsWithStore(sizes.files); })
        , scheduler(api, files, playlist, clock) {
        if (use == ChangesStore) {
            files.useDocumentsDirectory(documents.path());
            bench::createStore(files.storeDir(), sizes.files);
        } else {
            files.useDocumentsDirectory(bench::documentsWithStore(sizes.files));
        }
        bench::fillSchedule(playlist, sizes.days, sizes.files);
        QCoro::waitFor(files.openStore());
        // A fresh attempt and a download that is not due: the step lists, walks and maps, and
        // ends without a request, as it does most seconds.
        scheduler.setAttemptTimesForTest(clock.nowMicros(), clock.nowMicros());
        QCoro::waitFor(files.getStoreSize());
    }
    ~StoreWorld() { bench::drainEvents(); }
};

// A new list of the same slots: what the schedule is after a slot ended or a day came in, for
// every walk that the store keeps with the list it walked.
// Restoring it from its stored form is the change; that part is not timed.
void changeSchedule(Playlist &playlist, benchmark::State &state) {
    state.PauseTiming();
    playlist.fillFromString(QString::fromUtf8(playlist.toString()));
    state.ResumeTiming();
}

// An entry comes and goes: the same songs, but the directory's times no longer vouch for the
// last listing (for a few seconds after any change, none does).
void touchStore(const Files &files) {
    QFile probe(files.storeDir() + QStringLiteral("/probe.tmp"));
    if (!probe.open(QIODevice::WriteOnly) || !probe.remove())
        throw std::runtime_error("cannot touch the store");
}

// The step of a second in which nothing changed: the schedule and the store are as they were a
// second before, as they are most of the time.
void BM_DownloadStep(benchmark::State &state) {
    const Sizes sizes = Sizes::of(state);
    StoreWorld world(sizes);
    for (auto _ : state)
        QCoro::waitFor(world.scheduler.stimulus(100));
    state.SetComplexityN(sizes.complexityN());
}
MELODECK_BENCHMARK(BM_DownloadStep);

// The step after the schedule changed (once a slot, when the ended one is pruned): the walks
// over the schedule run anew.
void BM_DownloadStepScheduleChanged(benchmark::State &state) {
    const Sizes sizes = Sizes::of(state);
    StoreWorld world(sizes);
    for (auto _ : state) {
        changeSchedule(world.playlist, state);
        QCoro::waitFor(world.scheduler.stimulus(100));
    }
    state.SetComplexityN(sizes.complexityN());
}
MELODECK_BENCHMARK(BM_DownloadStepScheduleChanged);

// The step after a song came or went (a download, a deletion): the store is listed anew, and the
// walks run again on the new listing.
void BM_DownloadStepStoreChanged(benchmark::State &state) {
    const Sizes sizes = Sizes::of(state);
    StoreWorld world(sizes, StoreWorld::ChangesStore);
    for (auto _ : state) {
        touchStore(world.files);
        QCoro::waitFor(world.scheduler.stimulus(100));
    }
    state.SetComplexityN(sizes.complexityN());
}
MELODECK_BENCHMARK(BM_DownloadStepStoreChanged);

// The buffer walk on a changed schedule.
void BM_ContinuousPlayback(benchmark::State &state) {
    const Sizes sizes = Sizes::of(state);
    StoreWorld world(sizes);
    for (auto _ : state) {
        changeSchedule(world.playlist, state);
        benchmark::DoNotOptimize(QCoro::waitFor(world.files.continuousPlayback()));
    }
    state.SetComplexityN(sizes.complexityN());
}
MELODECK_BENCHMARK(BM_ContinuousPlayback);

// The songs to download, on a changed schedule.
void BM_NeedForDownloads(benchmark::State &state) {
    const Sizes sizes = Sizes::of(state);
    StoreWorld world(sizes);
    for (auto _ : state) {
        changeSchedule(world.playlist, state);
        const QList<PlayListItem> needed = QCoro::waitFor(world.files.needForDownloads());
        if (needed.size() != 1)
            state.SkipWithError("expected one song to download");
    }
    state.SetComplexityN(sizes.complexityN());
}
MELODECK_BENCHMARK(BM_NeedForDownloads);

// The listing of the store's song identifiers after the store changed.
void BM_StoreListing(benchmark::State &state) {
    const Sizes sizes = Sizes::of(state);
    StoreWorld world(sizes, StoreWorld::ChangesStore);
    for (auto _ : state) {
        touchStore(world.files);
        benchmark::DoNotOptimize(QCoro::waitFor(world.files.uniqSongIDFromFileStore()));
    }
    state.SetComplexityN(sizes.complexityN());
}
MELODECK_BENCHMARK(BM_StoreListing);

// Below the store pressure threshold: two buffers, with and without the song.
void BM_CanDeleteFileBufferRule(benchmark::State &state) {
    const Sizes sizes = Sizes::of(state);
    StoreWorld world(sizes);
    for (auto _ : state)
        benchmark::DoNotOptimize(QCoro::waitFor(world.files.canDeleteFile(bench::songName(0))));
    state.SetComplexityN(sizes.complexityN());
}
MELODECK_BENCHMARK(BM_CanDeleteFileBufferRule);

// Above it: whether the song begins within the hour.
void BM_CanDeleteFileHourRule(benchmark::State &state) {
    const Sizes sizes = Sizes::of(state);
    StoreWorld world(sizes, StoreWorld::ChangesStore);
    // A sparse file brings the counted store above the pressure threshold.
    QFile filler(world.files.storeDir() + QStringLiteral("/filler.bin"));
    if (!filler.open(QIODevice::WriteOnly) || !filler.resize(450'000'000))
        throw std::runtime_error("cannot fill the store");
    filler.close();
    QCoro::waitFor(world.files.getStoreSize());
    for (auto _ : state)
        benchmark::DoNotOptimize(QCoro::waitFor(world.files.canDeleteFile(bench::songName(0))));
    state.SetComplexityN(sizes.complexityN());
}
MELODECK_BENCHMARK(BM_CanDeleteFileHourRule);

// The store-size check's ranking of the cached songs, and its first song: what an eviction
// that deletes one song spends on choosing it.
void BM_EvictionRanking(benchmark::State &state) {
    const Sizes sizes = Sizes::of(state);
    StoreWorld world(sizes);
    const QStringList cached = QCoro::waitFor(world.files.uniqSongIDFromFileStore());
    const qint64 now = world.clock.nowMicros();
    for (auto _ : state) {
        EvictionRanking ranking(world.playlist.data(), cached, now);
        benchmark::DoNotOptimize(ranking.takeFirst());
    }
    state.SetComplexityN(sizes.complexityN());
}
MELODECK_BENCHMARK(BM_EvictionRanking);

} // namespace
