#include "playbackengine.h"

#include "clockedstart.h"
#include "songdecoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace audio {

namespace {

constexpr size_t RingFrames = size_t(1) << 16; // about 1.4 s ahead of the output
constexpr size_t ChunkFrames = 1024;
constexpr size_t BlockFrames = 1024;
// What the ring holds before the output starts (unless the song ends sooner).
constexpr size_t PrerollFrames = OutputRate / 4;
// How far beyond the output's latency the engine writes: enough to ride out a late pump, little
// enough that volume changes and corrections are heard soon.
constexpr int64_t LeadNs = 50'000'000;
// Resampling starts when the output is more than half a millisecond off the clock, so that the
// error wanders well within 2 ms over a long slot (the output's reports of when a frame is heard
// are themselves a few tenths of a millisecond uncertain), and stops once it is back within a
// tenth of a millisecond.
constexpr double CorrectAbove = OutputRate / 2000.0;
constexpr double CorrectedBelow = OutputRate / 10000.0;
// The step moves by the error over a second of frames, at most by 0.1 % (under 2 cents).
constexpr double CorrectionFrames = OutputRate;
constexpr double MaxStepOffset = 0.001;
// How often the threads look for work when nobody wakes them: the output thread well within the
// lead, the decode thread well within the ring's 1.4 s (a new song or seek wakes it at once).
constexpr auto OutputInterval = std::chrono::milliseconds(10);
constexpr auto DecodeInterval = std::chrono::milliseconds(100);

} // namespace

PlaybackEngine::PlaybackEngine(AudioOutput &output, WallClock clock,
                               std::unique_ptr<SongSource> song, Threads threads)
    : output_(output)
    , clock_(std::move(clock))
    , song_(song ? std::move(song) : std::make_unique<SongDecoder>())
    , threads_(threads)
    , ring_(RingFrames) {
    chunk_.resize(ChunkFrames * OutputChannels);
    block_.resize(BlockFrames * OutputChannels);
    if (threads_ == Threads::Own) {
        decodeThread_ = std::thread([this] { runDecodeThread(); });
        outputThread_ = std::thread([this] { runOutputThread(); });
    }
}

PlaybackEngine::~PlaybackEngine() {
    stop();
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    if (decodeThread_.joinable())
        decodeThread_.join();
    if (outputThread_.joinable())
        outputThread_.join();
}

PlaybackEngine::PlayResult PlaybackEngine::play(const std::string &path, int64_t frame,
                                                int64_t atNs) {
    uint64_t epoch = 0;
    {
        std::lock_guard lock(mutex_);
        epoch = request_.epoch + 1;
        request_ = Request{epoch, true, path, std::max<int64_t>(frame, 0), atNs};
    }
    changed_.notify_all();
    const auto done = [&] {
        return boundary_.epoch == epoch &&
               (boundary_.error != SongSource::Error::None || outputStartedEpoch_ == epoch);
    };
    if (threads_ == Threads::None) {
        // A start far from where the decoder stands takes a seek and another round.
        for (int round = 0; round < 3; ++round) {
            pump();
            std::lock_guard lock(mutex_);
            if (done())
                break;
        }
    } else {
        waitFor(done);
    }
    std::lock_guard lock(mutex_);
    PlayResult result;
    if (boundary_.epoch == epoch && boundary_.error != SongSource::Error::None) {
        result.status = PlayResult::Status::FileFailed;
        result.fileError = boundary_.error;
        result.errorText = boundary_.errorText;
    } else if (outputFailed_) {
        result.status = PlayResult::Status::OutputFailed;
        result.errorText = "the output cannot play";
    }
    return result;
}

void PlaybackEngine::stop() {
    uint64_t epoch = 0;
    {
        std::lock_guard lock(mutex_);
        epoch = request_.epoch + 1;
        request_ = Request{epoch, false, {}, 0, 0};
    }
    changed_.notify_all();
    if (threads_ == Threads::None) {
        decodeStep();
        outputStep(clock_());
        return;
    }
    waitFor([&] { return decodeEpoch_ == epoch && outputEpoch_ == epoch; });
}

void PlaybackEngine::setVolume(float volume) {
    volume_.store(std::clamp(volume, 0.0f, 1.0f));
}

void PlaybackEngine::setLoop(bool loop) {
    loop_.store(loop);
}

void PlaybackEngine::setClockCorrection(bool on) {
    correction_.store(on);
}

void PlaybackEngine::setEndedCallback(std::function<void()> ended) {
    std::lock_guard lock(mutex_);
    ended_ = std::move(ended);
}

bool PlaybackEngine::playing() const {
    return playing_.load();
}

int64_t PlaybackEngine::heardFrame(int64_t nowNs) const {
    std::lock_guard lock(mutex_);
    if (!request_.play)
        return 0;
    int64_t frame = request_.frame + std::max<int64_t>(framesNearest(nowNs - request_.atNs), 0);
    const int64_t duration = boundary_.epoch == request_.epoch ? boundary_.duration : 0;
    if (duration > 0)
        frame = loop_.load() ? frame % duration : std::min(frame, duration);
    return frame;
}

void PlaybackEngine::pump() {
    while (decodeStep()) {
    }
    outputStep(clock_());
}

void PlaybackEngine::waitFor(const std::function<bool()> &done) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, done);
}

// ---- The decode thread -------------------------------------------------------------------

void PlaybackEngine::runDecodeThread() {
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (quit_)
                return;
        }
        if (decodeStep())
            continue;
        // Nothing to do until the output makes room or someone asks for something.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, DecodeInterval, [this] {
            return quit_ || request_.epoch != decodeEpoch_ ||
                   (seekEpoch_ == decodeEpoch_ && seekWanted_ != decodeSeek_);
        });
    }
}

bool PlaybackEngine::decodeStep() {
    Request request;
    bool newRequest = false;
    uint64_t seek = 0;
    int64_t seekFrame = 0;
    {
        std::lock_guard lock(mutex_);
        if (request_.epoch != decodeEpoch_) {
            request = request_;
            newRequest = true;
        } else if (seekEpoch_ == decodeEpoch_ && seekWanted_ != decodeSeek_) {
            seek = seekWanted_;
            seekFrame = seekFrame_;
        }
    }
    if (newRequest) {
        openOrClose(request);
        changed_.notify_all();
        return true;
    }
    if (seek != 0) {
        seekTo(seekFrame);
        publishSeek(seek, seekFrame);
        changed_.notify_all();
        return true;
    }
    if (songEnded_ || ring_.writable() < ChunkFrames)
        return false;
    const int64_t got = std::max<int64_t>(song_->read(chunk_.data(), ChunkFrames), 0);
    ring_.write(chunk_.data(), static_cast<size_t>(got));
    written_ += static_cast<uint64_t>(got);
    if (got < static_cast<int64_t>(ChunkFrames)) {
        // The end of the song: in a loop the first frame follows the last in the very next
        // chunk; otherwise the output learns where the song's frames stop.
        if (!(loop_.load() && duration_ > 0 && song_->seekToSample(0))) {
            songEnded_ = true;
            std::lock_guard lock(mutex_);
            boundary_.endsAt = written_;
        }
    }
    return true;
}

void PlaybackEngine::openOrClose(const Request &request) {
    song_->close();
    songEnded_ = true;
    duration_ = 0;
    Boundary boundary;
    boundary.epoch = request.epoch;
    boundary.startsAt = written_;
    boundary.firstFrame = request.frame;
    if (request.play) {
        boundary.error = song_->open(request.path);
        if (boundary.error == SongSource::Error::None) {
            duration_ = song_->durationFrames();
            boundary.duration = duration_;
            seekTo(request.frame);
            if (songEnded_)
                boundary.endsAt = written_;
        } else {
            boundary.errorText = song_->errorText();
            song_->close();
        }
    }
    std::lock_guard lock(mutex_);
    boundary_ = boundary;
    decodeEpoch_ = request.epoch;
    decodeSeek_ = 0;
}

void PlaybackEngine::seekTo(int64_t timelineFrame) {
    const int64_t frame = loop_.load() && duration_ > 0 ? timelineFrame % duration_ : timelineFrame;
    songEnded_ = !song_->isOpen() || !song_->seekToSample(frame);
}

void PlaybackEngine::publishSeek(uint64_t seek, int64_t timelineFrame) {
    std::lock_guard lock(mutex_);
    boundary_.seek = seek;
    boundary_.startsAt = written_;
    boundary_.firstFrame = timelineFrame;
    boundary_.endsAt = songEnded_ ? written_ : UINT64_MAX;
    decodeSeek_ = seek;
}

// ---- The output thread -------------------------------------------------------------------

void PlaybackEngine::runOutputThread() {
    output_.enterThread();
    while (true) {
        outputStep(clock_());
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, OutputInterval,
                              [this] { return quit_ || request_.epoch != outputEpoch_; }) &&
            quit_)
            break;
    }
    output_.leaveThread();
}

void PlaybackEngine::outputStep(int64_t nowNs) {
    Request request;
    bool newRequest = false;
    {
        std::lock_guard lock(mutex_);
        if (request_.epoch != outputEpoch_) {
            request = request_;
            newRequest = true;
        }
    }
    if (newRequest) {
        output_.stop();
        playing_ = false;
        stage_ = request.play ? Stage::Waiting : Stage::Idle;
        anchorFrame_ = request.frame;
        anchorNs_ = request.atNs;
        seekAsked_ = 0;
        pending_.clear();
        pendingOffset_ = 0;
        std::lock_guard lock(mutex_);
        outputEpoch_ = request.epoch;
        outputFailed_ = false;
    }
    if (newRequest)
        changed_.notify_all();
    if (stage_ == Stage::Idle)
        return;

    Boundary boundary;
    {
        std::lock_guard lock(mutex_);
        boundary = boundary_;
    }
    if (boundary.epoch != outputEpoch_ || boundary.seek != seekAsked_)
        return; // the decoder has not got there yet
    // Whatever the ring holds before the boundary belongs to an earlier song or position.
    while (consumed_ < boundary.startsAt && ring_.readable() > 0)
        skip(std::min<uint64_t>(boundary.startsAt - consumed_, ring_.readable()));
    if (consumed_ < boundary.startsAt)
        return;
    if (boundary.error != SongSource::Error::None) {
        stage_ = Stage::Idle;
        return;
    }
    if (stage_ == Stage::Waiting) {
        if (ring_.readable() < PrerollFrames && boundary.endsAt == UINT64_MAX)
            return;
        startOutput(nowNs, boundary);
    }
    if (stage_ == Stage::Playing)
        feed(nowNs, boundary);
    if (stage_ == Stage::Draining && nowNs >= endHeardAtNs_) {
        output_.stop();
        stage_ = Stage::Idle;
        playing_ = false;
        std::function<void()> ended;
        {
            std::lock_guard lock(mutex_);
            ended = ended_;
        }
        if (ended)
            ended();
    }
}

void PlaybackEngine::skip(uint64_t frames) {
    while (frames > 0) {
        const size_t got = ring_.read(block_.data(), std::min<uint64_t>(frames, BlockFrames));
        if (got == 0)
            return;
        consumed_ += got;
        frames -= got;
    }
}

void PlaybackEngine::reportStart(bool failed) {
    {
        std::lock_guard lock(mutex_);
        outputFailed_ = failed;
        outputStartedEpoch_ = outputEpoch_;
    }
    changed_.notify_all();
}

void PlaybackEngine::startOutput(int64_t nowNs, const Boundary &boundary) {
    // The output starts from silence: the volume set meanwhile applies from the first frame
    // (a ramp from the last song's gain would let a volume of 0 through for 10 ms).
    volumeRamp_.jumpTo(volume_.load());
    output_.start(nowNs + output_.latencyNs());
    if (output_.failed()) {
        output_.stop();
        stage_ = Stage::Idle;
        reportStart(true);
        return;
    }
    const StartPlan plan = planStart(anchorFrame_, anchorNs_, output_.nextFrameHeardAtNs());
    const int64_t first = plan.firstFrame;
    const int64_t head = boundary.firstFrame + static_cast<int64_t>(consumed_ - boundary.startsAt);
    const auto inRing = static_cast<int64_t>(ring_.readable());
    const bool endInRing = boundary.endsAt != UINT64_MAX;
    // Without the song's end in the ring, the interpolation needs two frames beyond the first.
    if (first < head || (!endInRing && first + 3 > head + inRing)) {
        output_.stop();
        stage_ = Stage::Waiting;
        ++seekAsked_;
        {
            std::lock_guard lock(mutex_);
            seekEpoch_ = outputEpoch_;
            seekWanted_ = seekAsked_;
            seekFrame_ = first;
        }
        changed_.notify_all();
        return;
    }
    skip(static_cast<uint64_t>(std::min(first - head, inRing)));
    silenceLeft_ = plan.silenceFrames;
    resampler_.reset(first);
    resampler_.setStep(1.0);
    correcting_ = false;
    pending_.clear();
    pendingOffset_ = 0;
    stage_ = Stage::Playing;
    playing_ = true;
    reportStart(false);
}

void PlaybackEngine::feed(int64_t nowNs, const Boundary &boundary) {
    if (boundary.endsAt != UINT64_MAX)
        resampler_.setEnd(boundary.firstFrame +
                          static_cast<int64_t>(boundary.endsAt - boundary.startsAt));
    if (const float volume = volume_.load(); volume != volumeRamp_.target())
        volumeRamp_.setTarget(volume);
    const auto pull = [this](float *out, size_t frames) {
        const size_t got = ring_.read(out, frames);
        consumed_ += got;
        return got;
    };
    static const std::vector<float> silence(BlockFrames * OutputChannels, 0.0f);
    const int64_t horizon = nowNs + output_.latencyNs() + LeadNs;
    // Writes until the horizon is reached or the output's buffer is full, whichever comes first.
    while (true) {
        const int64_t room = framesNearest(horizon - output_.nextFrameHeardAtNs());
        if (room <= 0)
            break;
        const auto want = static_cast<size_t>(std::min<int64_t>(room, BlockFrames));
        if (silenceLeft_ > 0) {
            const auto count = static_cast<size_t>(std::min<int64_t>(silenceLeft_, want));
            const size_t taken = output_.write(silence.data(), count);
            silenceLeft_ -= static_cast<int64_t>(taken);
            if (taken < count)
                break;
            continue;
        }
        if (pendingOffset_ < pending_.size()) {
            const size_t count = (pending_.size() - pendingOffset_) / OutputChannels;
            const size_t taken = output_.write(pending_.data() + pendingOffset_, count);
            pendingOffset_ += taken * OutputChannels;
            if (taken < count)
                break;
            continue;
        }
        if (resampler_.finished()) {
            stage_ = Stage::Draining;
            endHeardAtNs_ = output_.nextFrameHeardAtNs();
            return;
        }
        const size_t made = resampler_.process(block_.data(), want, pull);
        if (made == 0)
            break; // the decoder is behind; the output underruns
        volumeRamp_.apply(block_.data(), made);
        const size_t taken = output_.write(block_.data(), made);
        if (taken < made) {
            pending_.assign(block_.begin() + static_cast<ptrdiff_t>(taken * OutputChannels),
                            block_.begin() + static_cast<ptrdiff_t>(made * OutputChannels));
            pendingOffset_ = 0;
            break;
        }
    }
    // Measure only when the next frame written is a song frame.
    if (silenceLeft_ == 0)
        followClock();
}

void PlaybackEngine::followClock() {
    // Where the clock says the next frame written should be in the song, against where it is.
    const int64_t heardAt = output_.nextFrameHeardAtNs();
    const double due = static_cast<double>(anchorFrame_) +
                       static_cast<double>(heardAt - anchorNs_) * OutputRate / 1e9;
    // Frames the output did not take yet come before the resampler's position.
    const double pendingFrames =
        static_cast<double>(pending_.size() - pendingOffset_) / OutputChannels;
    const double next = resampler_.position() - pendingFrames * resampler_.step();
    const double error = due - next; // > 0: behind the clock
    if (std::abs(error) > static_cast<double>(RestartFrames)) {
        ++restarts_;
        output_.stop();
        stage_ = Stage::Waiting;
        return;
    }
    if (!correction_.load()) {
        correcting_ = false;
    } else if (!correcting_ && std::abs(error) > CorrectAbove) {
        correcting_ = true;
    } else if (correcting_ && std::abs(error) < CorrectedBelow) {
        correcting_ = false;
    }
    const double offset =
        correcting_ ? std::clamp(error / CorrectionFrames, -MaxStepOffset, MaxStepOffset) : 0.0;
    resampler_.setStep(1.0 + offset);
}

} // namespace audio
