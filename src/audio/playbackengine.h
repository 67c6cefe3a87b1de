#pragma once

#include "audiooutput.h"
#include "driftresampler.h"
#include "samplering.h"
#include "songsource.h"
#include "volumeramp.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace audio {

/// Plays one song at a time so that each of its frames sounds at the wall instant the caller
/// gave it, and keeps it there: it compares when the output says the next frame will be heard
/// with when the clock says it should be, pulls back into step by resampling a tiny bit when
/// they differ by more than half a millisecond, and restarts at the right frame when they differ by
/// more than RestartFrames (a wall-clock step, a stalled output).
///
/// Threads. With Threads::Own the constructor starts two threads, which live as long as the
/// engine (none is started per song): the decode thread opens, seeks and decodes the song into
/// a ring about 1.4 s ahead; the output thread moves frames from the ring through
/// the clock correction and the volume ramp into the output, and starts, restarts and stops the
/// output (so the output is only ever used from that thread). The public methods are for one
/// caller thread; play() and stop() block until both threads have done their part (an open, a
/// seek, a start: milliseconds). The ended callback runs on the output thread and must not call
/// play() or stop(). With Threads::None nothing runs by itself: every call does its work at once
/// on the caller's thread, and pump() does one round of both threads' work, reading the clock;
/// tests drive the engine so on a manual clock.
///
/// A song whose frames stop coming (a read error halfway) ends there, as at its end.
class PlaybackEngine {
public:
    /// The wall clock, in the instants of the output's time base.
    using WallClock = std::function<int64_t()>;
    enum class Threads { Own, None };

    /// How a play() went: the song plays, the file cannot be played (fileError says why), or the
    /// output cannot play anything.
    struct PlayResult {
        enum class Status { Playing, FileFailed, OutputFailed };
        Status status = Status::Playing;
        SongSource::Error fileError = SongSource::Error::None;
        std::string errorText;
    };

    /// Frames of difference from the clock beyond which the engine restarts rather than resamples.
    static constexpr int64_t RestartFrames = OutputRate / 5;

    /// `song`: what opens and decodes files (a SongDecoder when null).
    PlaybackEngine(AudioOutput &output, WallClock clock, std::unique_ptr<SongSource> song = {},
                   Threads threads = Threads::Own);
    ~PlaybackEngine();
    PlaybackEngine(const PlaybackEngine &) = delete;
    PlaybackEngine &operator=(const PlaybackEngine &) = delete;

    /// Frame `frame` of the file at `path` is to sound at wall instant `atNs`: silence until
    /// then, or, when that instant has passed, the song from as far in as it is late. Stops what
    /// played before. Returns once the file is open and the output started (or either failed).
    PlayResult play(const std::string &path, int64_t frame, int64_t atNs);
    /// Stops the output and closes the file; returns once both are done.
    void stop();

    /// Linear amplitude 0..1, reached in a 10 ms ramp. Any thread.
    void setVolume(float volume);
    /// Whether the song starts again at its end with no gap. Any thread.
    void setLoop(bool loop);
    /// Whether the clock correction by resampling runs (it does by default); restarts still happen.
    void setClockCorrection(bool on);
    /// Called on the output thread once the last frame of a song (not looping) has been heard.
    /// Set it before play().
    void setEndedCallback(std::function<void()> ended);

    /// From a successful play() until stop() or the end of the song.
    bool playing() const;
    /// The frame of the song sounding at `nowNs`, as the clock places it (the engine keeps the
    /// output within a couple of milliseconds of that).
    int64_t heardFrame(int64_t nowNs) const;
    /// Restarts since construction, for the log.
    int64_t restarts() const { return restarts_.load(); }

    /// Threads::None only: one round of the decode and output threads' work at the clock's now.
    void pump();

private:
    // What the caller asks for; a new epoch each time.
    struct Request {
        uint64_t epoch = 0;
        bool play = false;
        std::string path;
        int64_t frame = 0;
        int64_t atNs = 0;
    };
    // Where the decoder's frames for an epoch (and a seek within it) begin in the ring.
    struct Boundary {
        uint64_t epoch = 0;
        uint64_t seek = 0;
        uint64_t startsAt = 0;        // ring frames written before the first of them
        int64_t firstFrame = 0;       // the timeline frame they start with
        uint64_t endsAt = UINT64_MAX; // ring frames written when the song ended (no loop)
        SongSource::Error error = SongSource::Error::None;
        std::string errorText;
        int64_t duration = 0;
    };
    enum class Stage { Idle, Waiting, Playing, Draining };

    bool decodeStep();
    void openOrClose(const Request &request);
    void seekTo(int64_t timelineFrame);
    void publishSeek(uint64_t seek, int64_t timelineFrame);
    void outputStep(int64_t nowNs);
    void startOutput(int64_t nowNs, const Boundary &boundary);
    void feed(int64_t nowNs, const Boundary &boundary);
    void followClock();
    void skip(uint64_t frames);
    void reportStart(bool failed);
    void runDecodeThread();
    void runOutputThread();
    void waitFor(const std::function<bool()> &done);

    AudioOutput &output_;
    WallClock clock_;
    std::unique_ptr<SongSource> song_;
    const Threads threads_;
    SampleRing ring_;

    // Shared, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Request request_;
    uint64_t seekEpoch_ = 0;          // output → decode: in this request...
    uint64_t seekWanted_ = 0;         // ...seek number so many...
    int64_t seekFrame_ = 0;           // ...to this timeline frame
    Boundary boundary_;               // decode → output
    uint64_t decodeEpoch_ = 0;        // the request the decode thread has taken on
    uint64_t outputEpoch_ = 0;        // the request the output thread has taken on
    uint64_t outputStartedEpoch_ = 0; // the request whose start the output thread has tried
    bool outputFailed_ = false;
    bool quit_ = false;

    std::atomic<float> volume_{1.0f};
    std::atomic<bool> loop_{false};
    std::atomic<bool> correction_{true};
    std::atomic<bool> playing_{false};
    std::atomic<int64_t> restarts_{0};
    std::function<void()> ended_;

    // The decode thread's own.
    uint64_t decodeSeek_ = 0;
    uint64_t written_ = 0; // frames ever written to the ring
    bool songEnded_ = true;
    int64_t duration_ = 0;
    std::vector<float> chunk_;

    // The output thread's own.
    Stage stage_ = Stage::Idle;
    uint64_t seekAsked_ = 0;
    uint64_t consumed_ = 0; // frames ever read from the ring
    int64_t anchorFrame_ = 0;
    int64_t anchorNs_ = 0;
    int64_t silenceLeft_ = 0;
    int64_t endHeardAtNs_ = 0;
    bool correcting_ = false;
    DriftResampler resampler_;
    VolumeRamp volumeRamp_;
    std::vector<float> block_;
    std::vector<float> pending_; // resampled frames the output did not take yet
    size_t pendingOffset_ = 0;

    std::thread decodeThread_;
    std::thread outputThread_;
};

} // namespace audio
