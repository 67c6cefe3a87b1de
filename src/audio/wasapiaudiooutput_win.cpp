#include "wasapiaudiooutput_win.h"

#include "framesource.h"

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace audio {

namespace {

constexpr int64_t NsPerSecond = 1'000'000'000;
constexpr int64_t NsPerReferenceTime = 100; // REFERENCE_TIME and FILETIME count 100 ns
constexpr size_t FrameBytes = sizeof(float) * OutputChannels;
// The endpoint buffer the stream asks for: what can be queued ahead of the audio engine.
constexpr REFERENCE_TIME BufferDuration = 100 * 10'000; // 100 ms
// Time for a first write to reach the engine and start the stream.
constexpr int64_t StartMarginNs = 5'000'000;
// How long start() waits, at most, for the stream clock to move.
constexpr ULONGLONG ClockStartTimeoutMs = 500;
// The IEEE float sample subtype (KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), spelt out so that no
// extra GUID library is needed.
constexpr GUID FloatSubtype = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
// A clock reading further than this (or three periods) from the estimate means the stream
// stood still or jumped.
constexpr int64_t MinimumStallNs = 20'000'000;
// How fast the estimate of the stream's start may move later: 1 ns per this many (200 ppm, more
// than a sound card's clock is off).
constexpr int64_t DriftAllowance = 5000;
// The silence open() plays once, after the output's latency: long enough for a stream to settle.
constexpr int64_t WarmUpNs = 100'000'000;
// 1601-01-01 (FILETIME's epoch) to 1970-01-01, in 100 ns.
constexpr int64_t FileTimeToUnixEpoch = 116'444'736'000'000'000;

std::string describe(const char *what, HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lx", static_cast<unsigned long>(result));
    return std::string(what) + " (HRESULT " + code + ")";
}

// The endpoint's ID string; empty when it cannot be read.
std::wstring idOf(IMMDevice *device) {
    LPWSTR id = nullptr;
    if (!device || FAILED(device->GetId(&id)) || !id)
        return {};
    std::wstring copy(id);
    CoTaskMemFree(id);
    return copy;
}

template <typename T> void releaseCom(T *&object) {
    if (object) {
        object->Release();
        object = nullptr;
    }
}

// value * numerator / denominator without overflow for the counters met here (days of ticks).
int64_t scale(int64_t value, int64_t numerator, int64_t denominator) {
    const int64_t whole = value / denominator;
    const int64_t rest = value % denominator;
    return whole * numerator + rest * numerator / denominator;
}

} // namespace

WasapiAudioOutput::WasapiAudioOutput() = default;

WasapiAudioOutput::~WasapiAudioOutput() {
    release();
    releaseCom(enumerator_);
    if (comInitialised_)
        CoUninitialize();
}

void WasapiAudioOutput::enterThread() {
    // S_FALSE (already in the apartment) counts too and is balanced by CoUninitialize as well;
    // a thread in a single-threaded apartment is left as it is.
    playingThreadInCom_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
}

void WasapiAudioOutput::leaveThread() {
    if (playingThreadInCom_)
        CoUninitialize();
    playingThreadInCom_ = false;
}

int64_t WasapiAudioOutput::wallNowNs() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    const int64_t ticks =
        static_cast<int64_t>((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    return (ticks - FileTimeToUnixEpoch) * NsPerReferenceTime;
}

void WasapiAudioOutput::release() {
    if (client_ && started_)
        client_->Stop();
    started_ = false;
    written_ = 0;
    silenceLeft_ = 0;
    epochKnown_ = false;
    releaseCom(clock_);
    releaseCom(render_);
    releaseCom(client_);
    releaseCom(device_);
    deviceId_.clear();
}

bool WasapiAudioOutput::open(std::string *error) {
    if (enumerator_) {
        *error = "the output is already open";
        return false;
    }
    if (!comInitialised_) {
        const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (SUCCEEDED(result)) {
            comInitialised_ = true;
        } else if (result != RPC_E_CHANGED_MODE) {
            *error = describe("cannot initialise COM", result);
            return false;
        }
    }

    const HRESULT result =
        CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                         __uuidof(IMMDeviceEnumerator), reinterpret_cast<void **>(&enumerator_));
    if (FAILED(result)) {
        *error = describe("cannot create the audio device enumerator", result);
        return false;
    }
    return connectDefault(error);
}

std::wstring WasapiAudioOutput::defaultDeviceId() const {
    IMMDevice *device = nullptr;
    if (!enumerator_ || FAILED(enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &device)))
        return {};
    std::wstring id = idOf(device);
    releaseCom(device);
    return id;
}

bool WasapiAudioOutput::connectDefault(std::string *error) {
    HRESULT result = enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &device_);
    if (FAILED(result)) {
        *error = describe("there is no default audio output", result);
        return false;
    }
    deviceId_ = idOf(device_);
    result = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                               reinterpret_cast<void **>(&client_));
    if (FAILED(result)) {
        *error = describe("cannot activate the audio output", result);
        release();
        return false;
    }

    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = OutputChannels;
    format.Format.nSamplesPerSec = OutputRate;
    format.Format.wBitsPerSample = 32;
    format.Format.nBlockAlign = static_cast<WORD>(FrameBytes);
    format.Format.nAvgBytesPerSec = static_cast<DWORD>(OutputRate * FrameBytes);
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = 32;
    format.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    format.SubFormat = FloatSubtype;
    // The engine converts to its mix format (rate included) when that is not ours.
    const DWORD flags =
        AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    result = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, BufferDuration, 0, &format.Format,
                                 nullptr);
    if (FAILED(result)) {
        *error = describe("the audio output refuses 48 kHz stereo float", result);
        release();
        return false;
    }

    UINT32 bufferFrames = 0;
    UINT64 frequency = 0;
    REFERENCE_TIME streamLatency = 0;
    REFERENCE_TIME defaultPeriod = 0;
    REFERENCE_TIME minimumPeriod = 0;
    if (FAILED(result = client_->GetBufferSize(&bufferFrames)) ||
        FAILED(result = client_->GetService(__uuidof(IAudioRenderClient),
                                            reinterpret_cast<void **>(&render_))) ||
        FAILED(result = client_->GetService(__uuidof(IAudioClock),
                                            reinterpret_cast<void **>(&clock_))) ||
        FAILED(result = clock_->GetFrequency(&frequency)) ||
        FAILED(result = client_->GetStreamLatency(&streamLatency)) ||
        FAILED(result = client_->GetDevicePeriod(&defaultPeriod, &minimumPeriod))) {
        *error = describe("cannot set up the audio stream", result);
        release();
        return false;
    }
    if (frequency == 0 || bufferFrames == 0) {
        *error = "the audio stream reports no clock or no buffer";
        release();
        return false;
    }
    bufferFrames_ = bufferFrames;
    clockFrequency_ = frequency;
    streamLatencyNs_ = int64_t(streamLatency) * NsPerReferenceTime;
    periodNs_ = int64_t(defaultPeriod) * NsPerReferenceTime;
    playSilenceOnce();
    return true;
}

void WasapiAudioOutput::playSilenceOnce() {
    // The first play of a new stream can be off: through Wine's PulseAudio driver a stream's
    // first start was heard some 15 ms away from where its clock said, a start after 100 ms of
    // play was not. Silence played here takes that first play.
    start(wallNowNs() + latencyNs() + WarmUpNs);
    const int64_t heardUntil = nextFrameHeardAtNs();
    const int64_t waitMs = (heardUntil - wallNowNs()) / 1'000'000 + 1;
    if (waitMs > 0)
        Sleep(static_cast<DWORD>(std::min<int64_t>(waitMs, 1000)));
    stop();
}

int64_t WasapiAudioOutput::latencyNs() const {
    // A new stream plays from an empty buffer: the engine's next pass, then the device's delay;
    // start() also keeps two periods of silence queued while it waits for the clock.
    return streamLatencyNs_ + 2 * periodNs_ + StartMarginNs;
}

bool WasapiAudioOutput::readClock() const {
    UINT64 position = 0;
    UINT64 counterTime = 0; // performance counter instant of the position, in 100 ns
    if (!clock_ || FAILED(clock_->GetPosition(&position, &counterTime)))
        return epochKnown_;
    if (position == 0)
        return epochKnown_; // not playing yet: the reading says nothing about when it will
    LARGE_INTEGER counter{};
    LARGE_INTEGER counterFrequency{};
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&counterFrequency);
    const int64_t wallNow = wallNowNs();
    const int64_t counterNowNs = scale(counter.QuadPart, NsPerSecond, counterFrequency.QuadPart);
    const int64_t readAt = wallNow - (counterNowNs - int64_t(counterTime) * NsPerReferenceTime);
    const int64_t frame = scale(int64_t(position), OutputRate, int64_t(clockFrequency_));
    const int64_t epoch = instantOfFrame(readAt, -frame);

    // A clock that moves a period at a time (Wine's does) says only that a frame is heard
    // between the instants its step's two edges give: a reading just after a step gives the
    // earliest, one just before the next step the latest, and the middle is the best guess.
    // Both bounds may loosen slowly, for a device clock a little off the wall clock; a reading
    // far off the guess means the clock stood still (the buffer ran dry) or jumped, and starts
    // the bounds anew.
    const int64_t stallNs = std::max<int64_t>(3 * periodNs_, MinimumStallNs);
    if (!epochKnown_ || std::llabs(epoch - epochNs()) > stallNs) {
        earliestEpochNs_ = epoch;
        latestEpochNs_ = epoch;
    } else {
        const int64_t allowance = std::max<int64_t>(readAt - lastReadingAtNs_, 0) / DriftAllowance;
        earliestEpochNs_ = std::min(epoch, earliestEpochNs_ + allowance);
        latestEpochNs_ = std::max({epoch, latestEpochNs_ - allowance, earliestEpochNs_});
        // A step is one period: a reading later than that only means the engine was late.
        latestEpochNs_ = std::min(latestEpochNs_, earliestEpochNs_ + periodNs_);
    }
    epochKnown_ = true;
    lastReadingAtNs_ = readAt;
    if (position != lastPosition_) {
        lastPosition_ = position;
        ++clockSteps_;
    }
    return true;
}

int64_t WasapiAudioOutput::epochNs() const {
    return earliestEpochNs_ + (latestEpochNs_ - earliestEpochNs_) / 2;
}

int64_t WasapiAudioOutput::nextFrameHeardAtNs() const {
    const int64_t now = wallNowNs();
    if (!started_)
        return now + latencyNs();
    int64_t next = now + latencyNs();
    // Whatever was written, a frame written now waits for the engine's next pass.
    if (readClock())
        next = std::max(instantOfFrame(epochNs(), written_), now + periodNs_);
    return instantOfFrame(next, silenceLeft_);
}

void WasapiAudioOutput::start(int64_t atNs) {
    if (!enumerator_)
        return;
    // Each start plays on the default output: after the operator chose another one, or the one
    // in use went away, the stream is made anew there.
    if (const std::wstring current = defaultDeviceId();
        !current.empty() && (current != deviceId_ || !client_)) {
        release();
        std::string ignored;
        if (!connectDefault(&ignored))
            release(); // nothing plays; write() takes no frames
    }
    if (!client_)
        return;
    if (started_ || written_ > 0) {
        client_->Stop();
        client_->Reset();
    }
    started_ = false;
    written_ = 0;
    epochKnown_ = false;
    lastPosition_ = 0;
    clockSteps_ = 0;
    // Until the clock runs, the device's reported latency is the best guess of when the first
    // frame sounds. Only a little of the silence goes in before the clock can say better: more
    // can be added then, but none taken back.
    silenceLeft_ = std::max<int64_t>(framesNearest(atNs - (wallNowNs() + streamLatencyNs_)), 0);
    const int64_t periodFrames = std::max<int64_t>(framesNearest(periodNs_), 1);
    writeSilence(2 * periodFrames);
    if (FAILED(client_->Start())) {
        silenceLeft_ = 0;
        return; // nothing plays; write() takes no frames
    }
    started_ = true;
    waitForRunningClock();
    if (epochKnown_)
        silenceLeft_ =
            std::max<int64_t>(framesNearest(atNs - instantOfFrame(epochNs(), written_)), 0);
    writeSilence(silenceLeft_);
}

void WasapiAudioOutput::waitForRunningClock() {
    const int64_t periodFrames = std::max<int64_t>(framesNearest(periodNs_), 1);
    const ULONGLONG deadline = GetTickCount64() + ClockStartTimeoutMs;
    while (GetTickCount64() < deadline) {
        // Two moves: readings across one whole step of a clock that moves in steps.
        readClock();
        if (clockSteps_ >= 2)
            return;
        UINT32 padding = 0;
        if (FAILED(client_->GetCurrentPadding(&padding)))
            return;
        if (silenceLeft_ == 0 && padding == 0)
            return; // nothing left to play: the clock stands still
        // Keeps two periods queued so that the engine does not run dry meanwhile.
        writeSilence(std::max<int64_t>(2 * periodFrames - int64_t(padding), 0));
        Sleep(1);
    }
}

size_t WasapiAudioOutput::writeSilence(int64_t maxFrames) {
    UINT32 padding = 0;
    if (!client_ || FAILED(client_->GetCurrentPadding(&padding)))
        return 0;
    const int64_t room = int64_t(bufferFrames_) - int64_t(padding);
    const auto count = static_cast<UINT32>(std::min({silenceLeft_, maxFrames, room}));
    if (count == 0)
        return 0;
    BYTE *data = nullptr;
    if (FAILED(render_->GetBuffer(count, &data)))
        return 0;
    render_->ReleaseBuffer(count, AUDCLNT_BUFFERFLAGS_SILENT);
    written_ += count;
    silenceLeft_ -= count;
    return count;
}

size_t WasapiAudioOutput::writeFrames(const float *frames, size_t count) {
    UINT32 padding = 0;
    if (!client_ || FAILED(client_->GetCurrentPadding(&padding)))
        return 0;
    const auto taken = static_cast<UINT32>(std::min<size_t>(count, bufferFrames_ - padding));
    if (taken == 0)
        return 0;
    BYTE *data = nullptr;
    if (FAILED(render_->GetBuffer(taken, &data)))
        return 0;
    std::memcpy(data, frames, taken * FrameBytes);
    render_->ReleaseBuffer(taken, 0);
    written_ += taken;
    return taken;
}

size_t WasapiAudioOutput::write(const float *frames, size_t count) {
    if (!started_)
        return 0;
    readClock(); // frequent readings keep the estimate of the stream's start close
    writeSilence(silenceLeft_);
    if (silenceLeft_ > 0)
        return 0;
    return writeFrames(frames, count);
}

void WasapiAudioOutput::stop() {
    if (!client_)
        return;
    client_->Stop();
    client_->Reset();
    started_ = false;
    written_ = 0;
    silenceLeft_ = 0;
    epochKnown_ = false;
}

} // namespace audio
