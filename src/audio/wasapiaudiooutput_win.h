#pragma once

#include "audiooutput.h"

#include <cstdint>
#include <string>

struct IMMDevice;
struct IMMDeviceEnumerator;
struct IAudioClient;
struct IAudioRenderClient;
struct IAudioClock;

namespace audio {

/// The output on Windows: a WASAPI shared-mode stream on the default render endpoint (48 kHz
/// stereo float; the audio engine converts when its mix format differs), fed by polling the
/// endpoint buffer. start() writes silence up to the wanted instant, so that the first frame
/// written after it is heard then; the stream clock (IAudioClock position and its performance
/// counter time) says when the next frame written will be heard. A start finds the default
/// endpoint anew: when it is another one than the stream's (the operator chose another output,
/// or the one in use went away), the stream is made again there. Instants are Unix-epoch
/// nanoseconds from GetSystemTimePreciseAsFileTime (wallNowNs()).
///
/// Threading: open and destroy the output on one thread, and start, feed and stop it on one
/// thread (the same or another). open() initialises COM on its thread (multithreaded apartment)
/// and the destructor uninitialises it again; enterThread() and leaveThread() do the same for
/// the thread that plays (the engine's output thread). A thread that is already in a
/// single-threaded apartment works as well and is left as it was.
class WasapiAudioOutput : public AudioOutput {
public:
    WasapiAudioOutput();
    ~WasapiAudioOutput() override;
    WasapiAudioOutput(const WasapiAudioOutput &) = delete;
    WasapiAudioOutput &operator=(const WasapiAudioOutput &) = delete;

    /// Opens the default render endpoint and sets up the stream. False, with the reason in
    /// `error`, when there is no endpoint or it refuses the format; the output then takes no
    /// frames.
    bool open(std::string *error);

    int64_t latencyNs() const override;
    void start(int64_t atNs) override;
    size_t write(const float *frames, size_t count) override;
    int64_t nextFrameHeardAtNs() const override;
    /// Stops the stream and drops what is queued; a later start() plays again.
    void stop() override;
    void enterThread() override;
    void leaveThread() override;

    /// The wall clock the instants are in.
    static int64_t wallNowNs();

private:
    void release();
    bool connectDefault(std::string *error);
    std::wstring defaultDeviceId() const; // empty when there is no default output
    void playSilenceOnce();
    size_t writeFrames(const float *frames, size_t count);
    size_t writeSilence(int64_t maxFrames);
    // Takes a reading of the stream clock; false while the clock has not started moving.
    bool readClock() const;
    // The wall instant at which the stream's frame 0 is heard, as the readings say.
    int64_t epochNs() const;
    void waitForRunningClock();

    bool comInitialised_ = false;     // on the thread of open()
    bool playingThreadInCom_ = false; // on the thread of enterThread()
    IMMDeviceEnumerator *enumerator_ = nullptr;
    IMMDevice *device_ = nullptr;
    std::wstring deviceId_; // the endpoint device_ is
    IAudioClient *client_ = nullptr;
    IAudioRenderClient *render_ = nullptr;
    IAudioClock *clock_ = nullptr;
    uint32_t bufferFrames_ = 0;
    uint64_t clockFrequency_ = 0; // stream clock units per second
    int64_t streamLatencyNs_ = 0;
    int64_t periodNs_ = 0;
    bool started_ = false;
    int64_t written_ = 0;     // frames given to the endpoint since start, silence included
    int64_t silenceLeft_ = 0; // frames of silence still to write before the caller's frames
    // What the clock's readings say of the instant the stream's frame 0 is heard: no earlier
    // than one, no later than the other (a clock that moves in steps leaves that much open).
    mutable bool epochKnown_ = false;
    mutable int64_t earliestEpochNs_ = 0;
    mutable int64_t latestEpochNs_ = 0;
    mutable int64_t lastReadingAtNs_ = 0;
    mutable uint64_t lastPosition_ = 0;
    mutable int clockSteps_ = 0; // times the position moved since the start
};

} // namespace audio
