// Clocked starts of the WASAPI output, cross-compiled with mingw-w64 and run under Wine, whose
// audio goes to a PulseAudio sink that windows-checks.sh records. Each start plays a 1 kHz burst
// after silence, to be heard at a wall instant 300 ms ahead; this program prints the instants
// and the recording tells when the bursts were really heard. What it checks itself: the output's
// own account of the start, and that its clock advances by one second per 48000 frames.
//
// Usage: wasapicheck.exe [STARTS]
// Prints "start I requested NS" (Unix-epoch nanoseconds) for each start, then
// "N passed, M failed".

#include "checks.h"

#include "audio/framesource.h"
#include "audio/wasapiaudiooutput_win.h"

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using audio::WasapiAudioOutput;

namespace {

constexpr int64_t Ms = 1'000'000;
constexpr int Rate = audio::OutputRate;
constexpr int64_t StartAheadNs = 300 * Ms;
constexpr int BurstFrames = Rate / 10;
// How far the output may say its next frame moved from one second, after a second of frames.
constexpr int64_t AdvanceToleranceNs = 5 * Ms;

using checks::check;

double toMs(int64_t ns) {
    return double(ns) / double(Ms);
}

// One second: a burst of 1 kHz at half scale from its zero crossing, then silence.
std::vector<float> burstThenSilence() {
    std::vector<float> frames(size_t(Rate) * audio::OutputChannels, 0.0f);
    const double step = 2.0 * 3.14159265358979323846 * 1000.0 / Rate;
    for (int i = 0; i < BurstFrames; ++i) {
        const auto value = static_cast<float>(0.5 * std::sin(step * i));
        frames[size_t(i) * 2] = value;
        frames[size_t(i) * 2 + 1] = value;
    }
    return frames;
}

// Writes all frames, waiting for room when the output is full; false at the deadline.
bool writeAll(WasapiAudioOutput &output, const std::vector<float> &frames, ULONGLONG deadlineMs) {
    const size_t total = frames.size() / audio::OutputChannels;
    size_t done = 0;
    const ULONGLONG deadline = GetTickCount64() + deadlineMs;
    while (done < total && GetTickCount64() < deadline) {
        const size_t taken =
            output.write(frames.data() + done * audio::OutputChannels, total - done);
        done += taken;
        if (done < total)
            Sleep(5);
    }
    return done == total;
}

void checkUnusableOutput(WasapiAudioOutput &output) {
    std::string error;
    check(!output.open(&error) && !error.empty(), "a second open() is refused with a reason");
    WasapiAudioOutput unopened;
    const float frame[2] = {0.5f, 0.5f};
    unopened.start(WasapiAudioOutput::wallNowNs());
    check(unopened.write(frame, 1) == 0, "an output that is not open takes no frames");
}

// The soonest start the output offers (what a clocked start asks for) is met, not late.
void checkStartAtLatency(WasapiAudioOutput &output) {
    const int64_t requested = WasapiAudioOutput::wallNowNs() + output.latencyNs();
    output.start(requested);
    const int64_t late = output.nextFrameHeardAtNs() - requested;
    std::printf("a start at the output's latency: first frame %+.3f ms from the request\n",
                toMs(late));
    check(late <= Ms, "a start at the output's latency is met");
    output.stop();
}

void playClockedStart(WasapiAudioOutput &output, int index, const std::vector<float> &sound) {
    const int64_t requested = WasapiAudioOutput::wallNowNs() + StartAheadNs;
    output.start(requested);
    const int64_t claimed = output.nextFrameHeardAtNs();
    std::printf("start %d requested %lld\n", index, static_cast<long long>(requested));
    std::printf("start %d: the output says its first frame sounds %+.3f ms from the request\n",
                index, toMs(claimed - requested));
    // A start well ahead is met to the frame by the output's own account.
    check(std::llabs(claimed - requested) <= Ms,
          "start " + std::to_string(index) + " is placed at the requested instant");

    const bool wrote = writeAll(output, sound, 5000);
    check(wrote, "start " + std::to_string(index) + ": a second of frames is taken");
    const int64_t after = output.nextFrameHeardAtNs();
    const int64_t drift = after - claimed - 1000 * Ms;
    std::printf("start %d: a second of frames moved the next frame by 1 s %+.3f ms\n", index,
                toMs(drift));
    check(wrote && std::llabs(drift) <= AdvanceToleranceNs,
          "start " + std::to_string(index) + ": 48000 frames are one second");

    // Lets the second play out before the next start.
    const int64_t waitMs = (after - WasapiAudioOutput::wallNowNs()) / Ms + 100;
    if (waitMs > 0)
        Sleep(static_cast<DWORD>(std::min<int64_t>(waitMs, 3000)));
    output.stop();
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    const int starts = argc > 1 ? std::max(1, _wtoi(argv[1])) : 5;
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    WasapiAudioOutput output;
    std::string error;
    if (!output.open(&error)) {
        std::printf("FAIL: the WASAPI output does not open: %s\n0 passed, 1 failed\n",
                    error.c_str());
        return 1;
    }
    std::printf("latency %.3f ms\n", toMs(output.latencyNs()));
    checkUnusableOutput(output);
    checkStartAtLatency(output);

    // The clocked starts run on a thread of their own, as in the playback engine: the output is
    // opened on one thread and played on another, which joins COM through enterThread().
    struct Playing {
        WasapiAudioOutput *output;
        int starts;
        std::vector<float> sound;
    } playing{&output, starts, burstThenSilence()};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void *data) -> DWORD {
            auto *run = static_cast<Playing *>(data);
            run->output->enterThread();
            for (int i = 0; i < run->starts; ++i)
                playClockedStart(*run->output, i, run->sound);
            run->output->leaveThread();
            return 0;
        },
        &playing, 0, nullptr);
    check(thread != nullptr, "a playing thread starts");
    if (thread) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }

    return checks::summary();
}
