#pragma once

#include "audiooutput.h"

#include <cstdint>
#include <string>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace audio {

/// The output on Linux: a PulseAudio playback stream on the default sink (48 kHz stereo float),
/// driven by libpulse's threaded main loop. start() lets the stream play a little silence until
/// its timing reports settle, then writes silence up to the wanted instant, so that the first
/// frame written after it is heard then. A timing report at most TimingReportMaxAgeNs old, and
/// the frames written since, say when the next frame written will be heard. The stream stays
/// connected from open() to destruction (stop() only drops what is queued), so that the sink keeps
/// the short latency it asked for; a start after the default sink changed makes a new stream there.
/// Instants are CLOCK_REALTIME nanoseconds (wallNowNs()).
///
/// All methods are for one caller thread; libpulse's own thread runs the callbacks.
class PulseAudioOutput : public AudioOutput {
public:
    PulseAudioOutput();
    ~PulseAudioOutput() override;
    PulseAudioOutput(const PulseAudioOutput &) = delete;
    PulseAudioOutput &operator=(const PulseAudioOutput &) = delete;

    /// Connects to the server and creates the stream. False, with the reason in `error`,
    /// when there is no server or the stream cannot be made; the output then takes no frames.
    bool open(std::string *error);

    int64_t latencyNs() const override;
    void start(int64_t atNs) override;
    size_t write(const float *frames, size_t count) override;
    int64_t nextFrameHeardAtNs() const override;
    /// Drops what is queued; the stream stays connected, and takes no frames until start().
    void stop() override;
    bool failed() const override;

    /// The wall clock the instants are in.
    static int64_t wallNowNs();

    /// How old a timing report may be before the next frame's instant is asked of the server
    /// again. Between reports the instant moves on by the frames written; each report costs a
    /// round trip to the server, and a sink's rate drifts by well under a millisecond in this.
    static constexpr int64_t TimingReportMaxAgeNs = 100'000'000;

private:
    bool connectStream(std::string *error);
    void releaseStream();
    void updateTiming() const; // waits for a fresh timing report
    void settleOnSilence();
    bool onDefaultSinkLocked() const; // whether the stream plays on the server's default sink
    void writeSilence();
    size_t writeLocked(const float *frames, size_t count);
    int64_t sinkDelayNsLocked() const;
    int64_t nextFrameHeardAtLocked() const;
    int64_t freshNextFrameHeardAtLocked() const; // asks the server, whatever the report's age
    void takeTimingReportLocked() const;

    static void onContextState(pa_context *context, void *self);
    static void onStreamState(pa_stream *stream, void *self);
    static void onSuccess(pa_stream *stream, int success, void *loop);

    pa_threaded_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    pa_stream *stream_ = nullptr;
    bool started_ = false;
    int64_t silenceLeft_ = 0; // frames of silence still to write before the caller's frames
    // The last timing report: when it was taken, when the next frame written was to be heard
    // then, and the frames written since. Stale after a stop (nothing queued any more).
    mutable bool reportValid_ = false;
    mutable int64_t reportTakenNs_ = 0;
    mutable int64_t reportNextNs_ = 0;
    mutable int64_t writtenSinceReport_ = 0;
};

} // namespace audio
