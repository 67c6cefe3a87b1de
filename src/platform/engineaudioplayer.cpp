#include "platform/engineaudioplayer.h"

#include "audio/playbackengine.h"
#include "audio/songdecoder.h"
#include "common/logging.h"
#include "platform/platformerror.h"
#ifdef Q_OS_LINUX
#include "audio/pulseaudiooutput_linux.h"
#include "platform/pulseoutputwatch_linux.h"
#endif
#ifdef Q_OS_WIN
#include "audio/wasapiaudiooutput_win.h"
#endif

#include <QCoroFuture>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent>

#include <algorithm>
#include <functional>
#include <string>

namespace {

// The one place that knows which output each platform has.
#if defined(Q_OS_LINUX)
using PlatformOutput = audio::PulseAudioOutput;
#elif defined(Q_OS_WIN)
using PlatformOutput = audio::WasapiAudioOutput;
#else
#error "no audio output for this platform"
#endif

constexpr qint64 FramesPerMs = audio::OutputRate / 1000;

// The decoder, telling at which frame of the file its reading stopped. In loop mode the engine
// goes round without a word; this is how the player still hears of the end (of a file cut short,
// too, which the engine plays as if it were the whole song).
class EndWatchingSong final : public audio::SongSource {
public:
    explicit EndWatchingSong(std::function<void(int64_t)> ended)
        : ended_(std::move(ended)) {}

    Error open(const std::string &path) override {
        position_ = 0;
        return decoder_.open(path);
    }
    void close() override { decoder_.close(); }
    bool isOpen() const override { return decoder_.isOpen(); }
    const std::string &errorText() const override { return decoder_.errorText(); }
    int64_t durationFrames() const override { return decoder_.durationFrames(); }

    bool seekToSample(int64_t frame) override {
        const bool reached = decoder_.seekToSample(frame);
        if (reached)
            position_ = frame;
        return reached;
    }

    int64_t read(float *out, int64_t frames) override {
        const int64_t got = decoder_.read(out, frames);
        position_ += std::max<int64_t>(got, 0);
        if (got < frames)
            ended_(position_);
        return got;
    }

private:
    audio::SongDecoder decoder_;
    std::function<void(int64_t)> ended_;
    int64_t position_ = 0;
};

} // namespace

// Made on the GUI thread (nothing in it blocks), opened, used and destroyed on the worker; the
// GUI thread only reads the engine's clocked position.
struct EngineAudioPlayer::PlayOutcome {
    audio::PlaybackEngine::PlayResult result;
    quint64 session = 0;
};

struct EngineAudioPlayer::Backend {
    Backend(std::function<void()> ended, std::function<void(int64_t)> fileEnded)
        : song(new EndWatchingSong(std::move(fileEnded)))
        , engine(output, &PlatformOutput::wallNowNs, std::unique_ptr<audio::SongSource>(song)) {
        engine.setEndedCallback(std::move(ended));
    }

    // The engine touches the output only for a play or stop, so opening it again after a
    // failure, between those, is safe.
    bool ensureOpen(std::string *error) {
        if (opened)
            return true;
        QElapsedTimer took;
        took.start();
        opened = output.open(error);
        qCDebug(lcAudio) << "output opened:" << opened << "in" << took.elapsed() << "ms";
        return opened;
    }

    PlatformOutput output;
    EndWatchingSong *song; // owned by the engine
    audio::PlaybackEngine engine;
    bool opened = false;
};

EngineAudioPlayer::EngineAudioPlayer(QObject *parent)
    : AudioPlayer(parent)
    , m_session(std::make_shared<std::atomic<quint64>>(0)) {
    m_worker.setMaxThreadCount(1);
    m_worker.setExpiryTimeout(-1); // the one thread lives as long as the player
    const auto session = m_session;
    m_backend = std::make_unique<Backend>(
        [this, session] {
            QMetaObject::invokeMethod(
                this, [this, s = session->load()] { onEnded(s); }, Qt::QueuedConnection);
        },
        [this, session](int64_t endFrame) {
            QMetaObject::invokeMethod(
                this, [this, s = session->load(), endFrame] { onFileEnded(s, endFrame); },
                Qt::QueuedConnection);
        });
    // Opening can take seconds (an idle sink wakes up); the first play waits for it if need be.
    (void)QtConcurrent::run(&m_worker, [backend = m_backend.get()] {
        std::string error;
        if (!backend->ensureOpen(&error))
            qCWarning(lcAudio) << "audio output cannot open:" << error.c_str();
    });
#ifdef Q_OS_LINUX
    // A start of the output after the default sink changed makes a new stream there; told of a
    // new default, the app plays again from the clock's position, and so on the new sink.
    auto *pulse = new PulseOutputWatch(this);
    connect(pulse, &PulseOutputWatch::defaultSinkChanged, this,
            &EngineAudioPlayer::followDefaultOutput);
#endif
}

EngineAudioPlayer::~EngineAudioPlayer() {
    // The output is given back on the thread that opened it, after whatever is queued there.
    if (m_backend)
        dispose().waitForFinished();
    m_worker.waitForDone();
}

AudioPlayer::State EngineAudioPlayer::state() const {
    return m_state;
}

qint64 EngineAudioPlayer::positionMs() const {
    if (m_state != State::Playing || !m_backend)
        return m_stoppedAtMs;
    return m_backend->engine.heardFrame(PlatformOutput::wallNowNs()) / FramesPerMs;
}

QCoro::Task<> EngineAudioPlayer::setLoopMode(bool loop) {
    checkUsable("set loop mode");
    m_loop = loop;
    m_backend->engine.setLoop(loop);
    co_return;
}

QCoro::Task<> EngineAudioPlayer::setSource(QString localPath) {
    checkUsable("set source");
    ++m_lastCommand;
    // Opened and closed again: the file is checked, and no handle stays on it.
    const QPointer<EngineAudioPlayer> self(this);
    const QString failure = co_await checkFile(localPath);
    if (!self)
        co_return; // the player went while the worker checked
    if (!failure.isEmpty())
        throw SourceError(
            QStringLiteral("audio player: loading %1 failed: %2").arg(localPath, failure));
    m_path = localPath;
}

QCoro::Task<> EngineAudioPlayer::playFrom(QString localPath, qint64 positionMs) {
    checkUsable("play");
    const quint64 command = ++m_lastCommand;
    // The position is the one to be heard now; the engine makes up for the time until it runs.
    const int64_t atNs = PlatformOutput::wallNowNs();
    const int64_t frame = std::max<qint64>(positionMs, 0) * FramesPerMs;
    const QPointer<EngineAudioPlayer> self(this);
    const PlayOutcome outcome = co_await startPlaying(localPath, frame, atNs);
    if (!self)
        co_return;
    using Status = audio::PlaybackEngine::PlayResult::Status;
    if (outcome.result.status != Status::Playing) {
        // Whatever played before has stopped for this play.
        if (command == m_lastCommand)
            setState(State::Stopped);
        const QString reason = QString::fromStdString(outcome.result.errorText);
        if (outcome.result.status == Status::FileFailed)
            throw SourceError(
                QStringLiteral("audio player: playing %1 failed: %2").arg(localPath, reason));
        throw PlatformError(QStringLiteral("audio player: playing failed: %1").arg(reason));
    }
    if (command != m_lastCommand)
        co_return; // a newer command took over
    m_path = localPath;
    setState(State::Playing);
    if (m_endedSession == outcome.session)
        finishEnded(); // the song ended before this resumed
    qCDebug(lcAudio) << "playing" << localPath << "from" << positionMs << "ms";
}

QCoro::Task<> EngineAudioPlayer::stop() {
    checkUsable("stop");
    co_await stopEngine();
}

QCoro::Task<> EngineAudioPlayer::unload() {
    checkUsable("unload");
    // Nothing stays loaded after a stop: the next play opens the file afresh.
    co_await stopEngine();
}

QCoro::Task<> EngineAudioPlayer::stopEngine() {
    const quint64 command = ++m_lastCommand;
    m_stoppedAtMs = positionMs();
    const QPointer<EngineAudioPlayer> self(this);
    co_await stopPlaying();
    if (!self)
        co_return;
    if (command == m_lastCommand)
        setState(State::Stopped);
}

QCoro::Task<> EngineAudioPlayer::setVolume(double volume) {
    checkUsable("set volume");
    m_backend->engine.setVolume(static_cast<float>(std::clamp(volume, 0.0, 1.0)));
    co_return;
}

QCoro::Task<> EngineAudioPlayer::release() {
    if (m_released)
        co_return;
    ++m_lastCommand;
    m_released = true;
    m_stoppedAtMs = positionMs();
    setState(State::Stopped);
    // The engine stops as it goes; the output is closed on the thread that opened it.
    co_await dispose();
    qCDebug(lcAudio) << "released";
}

// The worker's jobs are made outside the coroutines: GCC 12 destroys the captures of a lambda
// that is a temporary inside a co_await expression twice.

QFuture<QString> EngineAudioPlayer::checkFile(const QString &localPath) {
    return QtConcurrent::run(&m_worker, [path = localPath.toStdString()] {
        audio::SongDecoder decoder;
        if (decoder.open(path) == audio::SongSource::Error::None)
            return QString();
        const std::string &text = decoder.errorText();
        return text.empty() ? QStringLiteral("cannot be played") : QString::fromStdString(text);
    });
}

QFuture<EngineAudioPlayer::PlayOutcome>
EngineAudioPlayer::startPlaying(const QString &localPath, int64_t frame, int64_t atNs) {
    return QtConcurrent::run(&m_worker, [backend = m_backend.get(), session = m_session, frame,
                                         atNs, path = localPath.toStdString()] {
        PlayOutcome outcome;
        std::string error;
        if (!backend->ensureOpen(&error)) {
            outcome.result.status = audio::PlaybackEngine::PlayResult::Status::OutputFailed;
            outcome.result.errorText = "the output cannot open: " + error;
            return outcome;
        }
        outcome.session = ++*session;
        QElapsedTimer took;
        took.start();
        outcome.result = backend->engine.play(path, frame, atNs);
        qCDebug(lcAudio) << "the engine started in" << took.elapsed() << "ms";
        return outcome;
    });
}

QFuture<void> EngineAudioPlayer::stopPlaying() {
    return QtConcurrent::run(&m_worker, [backend = m_backend.get(), session = m_session] {
        ++*session;
        backend->engine.stop();
    });
}

QFuture<void> EngineAudioPlayer::dispose() {
    return QtConcurrent::run(&m_worker, [backend = m_backend.release()] { delete backend; });
}

void EngineAudioPlayer::checkUsable(const char *operation) const {
    if (m_released)
        throw PlatformError(
            QStringLiteral("audio player: %1 after release").arg(QLatin1String(operation)));
}

void EngineAudioPlayer::setState(State state) {
    if (state == m_state)
        return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

void EngineAudioPlayer::onEnded(quint64 session) {
    if (session != m_session->load() || m_endedSession == session || !m_backend)
        return;
    // Reported in the instant a newer play was asked for: that one plays now.
    if (m_backend->engine.playing())
        return;
    m_endedSession = session;
    if (m_state == State::Playing)
        finishEnded(); // otherwise playFrom() finishes it once it resumes
}

void EngineAudioPlayer::finishEnded() {
    m_stoppedAtMs = positionMs();
    setState(State::Stopped);
    Q_EMIT reachedEnd(m_path);
}

void EngineAudioPlayer::onFileEnded(quint64 session, qint64 endFrame) {
    // Without loop mode the engine's own end report follows once the end is heard.
    if (!m_loop || session != m_session->load() || !m_backend)
        return;
    // The decoder is ahead of what is heard; the end is told when it sounds.
    const qint64 heard = m_backend->engine.heardFrame(PlatformOutput::wallNowNs());
    const qint64 untilMs = std::max<qint64>(endFrame - heard, 0) / FramesPerMs;
    QTimer::singleShot(untilMs, this, [this, session] {
        if (session == m_session->load() && m_state == State::Playing)
            Q_EMIT reachedEnd(m_path);
    });
}

void EngineAudioPlayer::followDefaultOutput() {
    if (m_released)
        return;
    qCInfo(lcAudio) << "the default output changed";
    Q_EMIT outputDeviceChanged();
}
