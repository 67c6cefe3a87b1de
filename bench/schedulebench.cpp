// The controller's tick while a large schedule answer arrives and is read. The answer comes
// over loopback from the local service; the schedule store fetches and adds it as in the
// player, while a 10 ms timer on the same thread stands for the controller's tick. The figure
// is the latest that timer came, over the whole fetch: reading on the GUI thread would show
// as a tick late by the reading's time.

#include "api/api.h"
#include "env/era.h"
#include "localservice.h"
#include "platform/clock.h"
#include "services/playlist.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

using namespace localservice;

constexpr qint64 TickMs = 10;

// One whole day of equal slots in about `bytes` of JSON, valid throughout.
std::string largeDay(qint64 day, size_t bytes) {
    const auto item = [day](qint64 slot, qint64 slotMs) {
        return "{\"day\":" + std::to_string(day) + ",\"dayMS\":" + std::to_string(slot * slotMs) +
               ",\"id\":\"slot-" + std::to_string(slot) + "-7f3c2a9e41b6\",\"songID\":\"song" +
               std::to_string(slot % 500) +
               "\",\"size\":4812345,\"from\":0,\"to\":" + std::to_string(slotMs) +
               ",\"duration\":" + std::to_string(slotMs) + "}";
    };
    const qint64 count = std::max<qint64>(1, qint64(bytes / (item(100'000, 999).size() + 1)));
    const qint64 slotMs = 86'400'000 / count;
    std::string text = "[";
    for (qint64 slot = 0; slot < count; ++slot) {
        if (slot > 0)
            text += ',';
        text += item(slot, slotMs);
    }
    return text + "]";
}

void BM_TickWhileLargeScheduleArrives(benchmark::State &state) {
    const size_t bytes = size_t(state.range(0)) * 1'000'000; // within the 16 MiB cap
    SystemClock clock;
    const qint64 today = env::getDayByDate(clock);
    LocalService service;
    ScriptedAnswer answer;
    answer.contentType = "application/json";
    answer.chunkSize = 256 * 1024;
    answer.body = largeDay(today, bytes);
    service.script(paths::Playlist, answer);
    service.start();

    ApiSettings settings;
    settings.baseUrl = QUrl(QString::fromStdString(service.baseUrl()));
    Api api(settings, clock);
    api.setTokenProvider([] { return QStringLiteral("bench-token"); });
    QTemporaryDir dir;
    QSettings preferences(dir.filePath(QStringLiteral("prefs.ini")), QSettings::IniFormat);

    qint64 worstLateMs = 0;
    qint64 slotCount = 0;
    for (auto _ : state) {
        Playlist playlist(api, preferences, clock, [](EDeviceStatus) {});
        playlist.clear();

        QEventLoop loop;
        QElapsedTimer sinceTick;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(int(TickMs));
        QObject::connect(&tick, &QTimer::timeout, &tick, [&] {
            worstLateMs = std::max(worstLateMs, sinceTick.restart() - TickMs);
        });
        sinceTick.start();
        tick.start();
        bool added = false;
        auto fetch = [](Playlist &store, bool &result, QEventLoop &done) -> QCoro::Task<> {
            result = co_await store.tryToAddFromApi();
            done.quit();
        };
        QCoro::Task<> running = fetch(playlist, added, loop);
        if (!running.isReady())
            loop.exec();
        tick.stop();
        if (!added)
            state.SkipWithError("the schedule was not added");
        slotCount = playlist.data().size();
    }
    state.counters["worst_tick_late_ms"] = double(worstLateMs);
    state.counters["slots"] = double(slotCount);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(answer.body.size()));
}
BENCHMARK(BM_TickWhileLargeScheduleArrives)
    ->Arg(1)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace
