// Cost of the music store's per-second download step with a full store: 2,000 cached songs and
// 30 days of 480 slots each. "CPU" is the time the calling (GUI) thread spends, that is what the
// step takes from the 10 ms tick; "Time" is the wall time until the step is done, including the
// listing and hashing that it awaits from a worker.

#include "api/api.h"
#include "env/era.h"
#include "platform/clock.h"
#include "services/files.h"
#include "services/playlist.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

namespace {

constexpr int CachedSongs = 2000;
constexpr int Days = 30;
constexpr int SlotsPerDay = 480;
constexpr qint64 SlotMs = 86'400'000 / SlotsPerDay;

struct Store {
    QTemporaryDir documents;
    ManualClock clock;
    QSettings preferences;
    Api api;
    Playlist playlist;
    Files files;

    Store()
        : preferences(documents.filePath(QStringLiteral("prefs.conf")), QSettings::IniFormat)
        , api(ApiSettings{QUrl(QStringLiteral("http://127.0.0.1:9")), 500, 500, {}}, clock)
        , playlist(api, preferences, clock, [](EDeviceStatus) {})
        , files(api, playlist, clock, [this] { return documents.path(); }) {
        const qint64 today = 20500;
        clock.set(env::dayStart(today) + 3'600'000'000); // 01:00, most of the first day ahead
        files.storeDir = Files::storeDirOf(documents.path());
        if (!QDir().mkpath(files.storeDir))
            throw std::runtime_error("cannot create the store");
        for (int i = 0; i < CachedSongs; ++i) {
            QFile song(files.storeDir + QStringLiteral("/song%1.mp3").arg(i));
            if (!song.open(QIODevice::WriteOnly) || !song.resize(200'000))
                throw std::runtime_error("cannot create a song");
        }
        playlist.data.reserve(Days * SlotsPerDay);
        for (int day = 0; day < Days; ++day) {
            for (int i = 0; i < SlotsPerDay; ++i) {
                const int song = (day * SlotsPerDay + i * 7) % CachedSongs;
                playlist.data.append(
                    PlayListItem{today + day, i * SlotMs, QStringLiteral("d%1-s%2").arg(day).arg(i),
                                 QStringLiteral("song%1").arg(song), 200'000, 0, SlotMs, SlotMs});
            }
        }
        files.ready = true;
        // Fresh attempt: the step takes the download branch, as it does while downloads go on.
        files.lastAttemptAt = clock.nowMicros();
    }

    void step() { QCoro::waitFor(files.stimulus(100)); }
};

// Every scheduled song cached: the buffer walk covers all 14,400 slots, nothing to download.
void BM_DownloadStepAllCached(benchmark::State &state) {
    Store store;
    for (auto _ : state)
        store.step();
    benchmark::DoNotOptimize(store.files.bufferDuration);
}
BENCHMARK(BM_DownloadStepAllCached)->Unit(benchmark::kMicrosecond);

// The last day's songs are missing and the next download is not due yet.
void BM_DownloadStepNotDue(benchmark::State &state) {
    Store store;
    for (int i = (Days - 1) * SlotsPerDay; i < store.playlist.data.size(); ++i)
        store.playlist.data[i].songID = QStringLiteral("new%1").arg(i);
    store.files.lastDownloadAt = store.clock.nowMicros();
    for (auto _ : state)
        store.step();
    benchmark::DoNotOptimize(store.files.bufferDuration);
}
BENCHMARK(BM_DownloadStepNotDue)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
