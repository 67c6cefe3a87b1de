// The controller's 10 ms tick and what it starts: one second of ticks as a whole (the
// per-second work of a running player), the playback engine's per-tick step and the schedule
// store's once-a-second check.

#include "benchworld.h"

#include "env/era.h"
#include "services/files.h"
#include "services/player.h"
#include "services/playlist.h"

namespace {

using bench::Sizes;
using bench::TickWorld;

// 100 ticks of the controller, then whatever they started (the music store's download step
// with its listings and walks on workers) runs to its end. CPU is the whole process's.
void BM_SecondOfTicks(benchmark::State &state) {
    const Sizes sizes = Sizes::of(state);
    TickWorld world(sizes.days, sizes.files);
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i)
            world.tick();
        bench::drainEvents();
    }
    state.SetComplexityN(sizes.complexityN());
    state.counters["slots"] = double(world.state().playlist()->data().size());
}
MELODECK_BENCHMARK(BM_SecondOfTicks);

// The engine's step inside a running slot, as on almost every tick.
void BM_PlayerStimulusInSlot(benchmark::State &state) {
    const Sizes sizes = Sizes::of(state);
    TickWorld world(sizes.days, sizes.files);
    Player &player = *world.state().player();
    player.stimulus(); // takes the slot of 01:00
    if (!player.hasSongPart())
        state.SkipWithError("no current slot");
    for (auto _ : state)
        player.stimulus();
    state.SetComplexityN(sizes.complexityN());
}
MELODECK_BENCHMARK(BM_PlayerStimulusInSlot);

// The engine's slot search when no slot covers the time of day (a gap in the schedule, or a
// day without one): the search runs on every tick and finds nothing.
void BM_PlayerStimulusSlotSearch(benchmark::State &state) {
    const Sizes sizes = Sizes::of(state);
    TickWorld world(sizes.days, sizes.files);
    // Noon of the day before the schedule's first.
    world.clock.set(env::dayStart(bench::FirstDay - 1) + 43'200'000'000);
    Player &player = *world.state().player();
    for (auto _ : state)
        player.stimulus();
    if (player.hasSongPart())
        state.SkipWithError("a slot was found in the gap");
    state.SetComplexityN(sizes.complexityN());
}
MELODECK_BENCHMARK(BM_PlayerStimulusSlotSearch);

// The schedule store's check at a tick that is a multiple of 100 after a failed fetch: whether
// a fetch is due depends on how much schedule is left.
void BM_PlaylistStimulus(benchmark::State &state) {
    const Sizes sizes = Sizes::of(state);
    TickWorld world(sizes.days, sizes.files);
    Playlist &playlist = *world.state().playlist();
    playlist.setRequestHistoryForTest(world.clock.nowMicros(), playlist.lastRequestResult());
    for (auto _ : state)
        playlist.stimulus(100); // not due: completes without waiting
    if (playlist.isFetching())
        state.SkipWithError("a fetch started");
    state.SetComplexityN(sizes.complexityN());
}
MELODECK_BENCHMARK(BM_PlaylistStimulus);

} // namespace
