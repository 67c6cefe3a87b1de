#include "pulseaudiooutput_linux.h"

#include "framesource.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace audio {

namespace {

constexpr int64_t NsPerUs = 1000;
constexpr size_t FrameBytes = sizeof(float) * OutputChannels;
// The stream's target buffer: what the server keeps queued ahead of the sink.
constexpr uint32_t TargetBufferMs = 100;
// How long a new stream waits, at most, for the sink to take on the stream's latency.
constexpr auto SinkSettleStep = std::chrono::milliseconds(20);
constexpr int SinkSettleChecks = 150;
// Time for a first write to reach the server and start the stream.
constexpr int64_t StartMarginNs = 5'000'000;
// Silence a stream plays at its start while its timing settles, and how that is checked.
constexpr int64_t SettleSilenceNs = 60'000'000;
constexpr auto SettleCheckStep = std::chrono::milliseconds(3);
constexpr int SettleChecks = 15;
constexpr int64_t SettledWithinNs = 500'000;

// Holds the main loop's lock for a scope.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop *loop)
        : loop_(loop) {
        if (loop_)
            pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() {
        if (loop_)
            pa_threaded_mainloop_unlock(loop_);
    }
    LoopLock(const LoopLock &) = delete;
    LoopLock &operator=(const LoopLock &) = delete;

private:
    pa_threaded_mainloop *loop_;
};

std::string describe(const char *what, pa_context *context) {
    return std::string(what) + ": " + pa_strerror(pa_context_errno(context));
}

} // namespace

PulseAudioOutput::PulseAudioOutput() = default;

PulseAudioOutput::~PulseAudioOutput() {
    if (!loop_)
        return;
    {
        LoopLock lock(loop_);
        releaseStream();
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

int64_t PulseAudioOutput::wallNowNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool PulseAudioOutput::open(std::string *error) {
    if (loop_) {
        *error = "the output is already open";
        return false;
    }
    loop_ = pa_threaded_mainloop_new();
    if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) {
        *error = "cannot start PulseAudio's main loop";
        return false;
    }
    LoopLock lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Melodeck");
    if (!context_) {
        *error = "cannot create a PulseAudio context";
        return false;
    }
    pa_context_set_state_callback(context_, &PulseAudioOutput::onContextState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        *error = describe("cannot connect to PulseAudio", context_);
        return false;
    }
    while (true) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            *error = describe("cannot connect to PulseAudio", context_);
            return false;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    return connectStream(error);
}

bool PulseAudioOutput::connectStream(std::string *error) {
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, OutputRate, OutputChannels};
    stream_ = pa_stream_new(context_, "Melodeck playback", &sampleFormat, nullptr);
    if (!stream_) {
        *error = describe("cannot create a PulseAudio stream", context_);
        return false;
    }
    pa_stream_set_state_callback(stream_, &PulseAudioOutput::onStreamState, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(OutputRate / 1000 * TargetBufferMs * FrameBytes);
    // One frame starts the stream, so that it sounds from the first write (the sink's delay
    // later); silence written ahead places the first real frame.
    attr.prebuf = FrameBytes;
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    // Timing reports come when asked for (nextFrameHeardAtLocked), not on libpulse's own timer.
    const auto flags = PA_STREAM_ADJUST_LATENCY;
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
        *error = describe("cannot connect the playback stream", context_);
        releaseStream();
        return false;
    }
    while (true) {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY)
            break;
        if (!PA_STREAM_IS_GOOD(state)) {
            *error = describe("the playback stream failed", context_);
            releaseStream();
            return false;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    // The sink's delay is needed before the first start. An idle sink may have rendered a long
    // block ahead (a null sink two seconds), which a new stream has to wait out before the
    // latency it asked for applies; until then nothing it writes is heard sooner.
    updateTiming();
    for (int i = 0; i < SinkSettleChecks; ++i) {
        const pa_timing_info *timing = pa_stream_get_timing_info(stream_);
        if (!timing || timing->configured_sink_usec == 0 ||
            timing->sink_usec <= 2 * timing->configured_sink_usec)
            break;
        pa_threaded_mainloop_unlock(loop_);
        std::this_thread::sleep_for(SinkSettleStep);
        pa_threaded_mainloop_lock(loop_);
        updateTiming();
    }
    return true;
}

void PulseAudioOutput::updateTiming() const {
    if (pa_operation *operation =
            pa_stream_update_timing_info(stream_, &PulseAudioOutput::onSuccess, loop_)) {
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(operation);
    }
}

void PulseAudioOutput::releaseStream() {
    started_ = false;
    silenceLeft_ = 0;
    reportValid_ = false;
    if (!stream_)
        return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
        if (pa_operation *operation = pa_stream_flush(stream_, nullptr, nullptr))
            pa_operation_unref(operation);
        pa_stream_disconnect(stream_);
    }
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

int64_t PulseAudioOutput::sinkDelayNsLocked() const {
    const pa_timing_info *timing = stream_ ? pa_stream_get_timing_info(stream_) : nullptr;
    if (!timing)
        return 0;
    // An idle sink reports the silence it has rendered ahead; until this stream plays, the
    // latency configured for it is the delay it will see.
    const pa_usec_t sink = !timing->playing && timing->configured_sink_usec > 0
                               ? timing->configured_sink_usec
                               : timing->sink_usec;
    return int64_t(sink + timing->transport_usec) * NsPerUs;
}

int64_t PulseAudioOutput::latencyNs() const {
    LoopLock lock(loop_);
    return sinkDelayNsLocked() + SettleSilenceNs + StartMarginNs;
}

void PulseAudioOutput::start(int64_t atNs) {
    if (!loop_ || !context_)
        return;
    LoopLock lock(loop_);
    // The stream outlives a stop(); it is made anew when it broke or when the default sink is
    // another one now, so that each start plays on the default sink.
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY || !onDefaultSinkLocked()) {
        releaseStream();
        std::string ignored;
        if (!connectStream(&ignored))
            return; // nothing plays; write() takes no frames
    }
    started_ = true;
    silenceLeft_ = 0;
    settleOnSilence();
    // Silence from where the settled stream is up to the wanted instant.
    silenceLeft_ = std::max<int64_t>(framesNearest(atNs - freshNextFrameHeardAtLocked()), 0);
    writeSilence();
}

bool PulseAudioOutput::onDefaultSinkLocked() const {
    std::string defaultSink;
    struct Query {
        pa_threaded_mainloop *loop;
        std::string *name;
    } query{loop_, &defaultSink};
    pa_operation *operation = pa_context_get_server_info(
        context_,
        [](pa_context *, const pa_server_info *info, void *data) {
            auto *answer = static_cast<Query *>(data);
            if (info && info->default_sink_name)
                *answer->name = info->default_sink_name;
            pa_threaded_mainloop_signal(answer->loop, 0);
        },
        &query);
    if (!operation)
        return true; // cannot tell: the stream stays where it is
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(operation);
    const char *streamSink = pa_stream_get_device_name(stream_);
    return defaultSink.empty() || !streamSink || defaultSink == streamSink;
}

void PulseAudioOutput::settleOnSilence() {
    // A stream that starts from nothing is mixed in at once: the sink takes back what it had
    // rendered ahead and plays the stream's first frames sooner than the reports said just
    // before (by tens of milliseconds). So the stream first plays silence, until two reports in
    // a row agree on when the next frame will be heard.
    updateTiming();
    const pa_timing_info *timing = pa_stream_get_timing_info(stream_);
    if (timing && timing->playing)
        return;
    silenceLeft_ = framesNearest(SettleSilenceNs);
    writeSilence();
    int64_t previous = freshNextFrameHeardAtLocked();
    for (int i = 0; i < SettleChecks; ++i) {
        pa_threaded_mainloop_unlock(loop_);
        std::this_thread::sleep_for(SettleCheckStep);
        pa_threaded_mainloop_lock(loop_);
        const int64_t next = freshNextFrameHeardAtLocked();
        timing = pa_stream_get_timing_info(stream_);
        if (timing && timing->playing && std::abs(next - previous) <= SettledWithinNs)
            return;
        previous = next;
    }
}

bool PulseAudioOutput::failed() const {
    if (!loop_)
        return true;
    LoopLock lock(loop_);
    return !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY;
}

void PulseAudioOutput::writeSilence() {
    static const std::vector<float> silence(size_t(OutputRate / 100) * OutputChannels, 0.0f);
    while (silenceLeft_ > 0) {
        const auto want = static_cast<size_t>(std::min<int64_t>(silenceLeft_, OutputRate / 100));
        const size_t taken = writeLocked(silence.data(), want);
        silenceLeft_ -= static_cast<int64_t>(taken);
        if (taken < want)
            return;
    }
}

size_t PulseAudioOutput::writeLocked(const float *frames, size_t count) {
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
        return 0;
    const size_t writable = pa_stream_writable_size(stream_);
    if (writable == static_cast<size_t>(-1))
        return 0;
    const size_t taken = std::min(count, writable / FrameBytes);
    if (taken == 0)
        return 0;
    if (pa_stream_write(stream_, frames, taken * FrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return 0;
    writtenSinceReport_ += static_cast<int64_t>(taken);
    return taken;
}

size_t PulseAudioOutput::write(const float *frames, size_t count) {
    if (!loop_)
        return 0;
    LoopLock lock(loop_);
    if (!started_)
        return 0;
    writeSilence();
    if (silenceLeft_ > 0)
        return 0;
    return writeLocked(frames, count);
}

int64_t PulseAudioOutput::nextFrameHeardAtNs() const {
    LoopLock lock(loop_);
    return nextFrameHeardAtLocked();
}

int64_t PulseAudioOutput::nextFrameHeardAtLocked() const {
    const int64_t now = wallNowNs();
    if (!started_ || !stream_)
        return now + sinkDelayNsLocked() + StartMarginNs;
    const bool fresh = !reportValid_ || now - reportTakenNs_ >= TimingReportMaxAgeNs;
    if (fresh)
        takeTimingReportLocked();
    int64_t next = instantOfFrame(reportNextNs_, writtenSinceReport_);
    // Sooner than the sink's delay from now: the sink may have run dry since the report (an
    // underrun), and then what is written now starts anew. A fresh report tells.
    if (!fresh && next < now + sinkDelayNsLocked()) {
        takeTimingReportLocked();
        next = reportNextNs_;
    }
    return instantOfFrame(next, silenceLeft_);
}

int64_t PulseAudioOutput::freshNextFrameHeardAtLocked() const {
    reportValid_ = false;
    return nextFrameHeardAtLocked();
}

void PulseAudioOutput::takeTimingReportLocked() const {
    // From a fresh timing report rather than libpulse's interpolation, which holds its clock
    // monotonic and so runs ahead for good after a sink that mixed frames as already played.
    // Queued bytes and the sink's delay after the report's instant; behind the sink (an
    // underrun) the next frame starts anew.
    updateTiming();
    const int64_t now = wallNowNs();
    const int64_t soonest = now + sinkDelayNsLocked();
    const pa_timing_info *timing = pa_stream_get_timing_info(stream_);
    int64_t next = soonest;
    if (timing && !timing->write_index_corrupt && !timing->read_index_corrupt) {
        const int64_t reportNs = int64_t(timing->timestamp.tv_sec) * 1'000'000'000 +
                                 int64_t(timing->timestamp.tv_usec) * NsPerUs;
        const int64_t queued =
            std::max<int64_t>(timing->write_index - timing->read_index, 0) / int64_t(FrameBytes);
        next = std::max(instantOfFrame(reportNs, queued) +
                            int64_t(timing->sink_usec + timing->transport_usec) * NsPerUs,
                        soonest);
    }
    reportValid_ = true;
    reportTakenNs_ = now;
    reportNextNs_ = next;
    writtenSinceReport_ = 0;
}

void PulseAudioOutput::stop() {
    if (!loop_)
        return;
    LoopLock lock(loop_);
    started_ = false;
    silenceLeft_ = 0;
    reportValid_ = false;
    // The stream stays connected, holding the sink to the latency it asked for: a new stream on
    // an idle sink waits out whatever the sink rendered ahead (a null sink: two seconds).
    if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
        if (pa_operation *operation =
                pa_stream_flush(stream_, &PulseAudioOutput::onSuccess, loop_)) {
            while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
                pa_threaded_mainloop_wait(loop_);
            pa_operation_unref(operation);
        }
    }
}

void PulseAudioOutput::onContextState(pa_context *, void *self) {
    pa_threaded_mainloop_signal(static_cast<PulseAudioOutput *>(self)->loop_, 0);
}

void PulseAudioOutput::onStreamState(pa_stream *, void *self) {
    pa_threaded_mainloop_signal(static_cast<PulseAudioOutput *>(self)->loop_, 0);
}

void PulseAudioOutput::onSuccess(pa_stream *, int, void *loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0);
}

} // namespace audio
