#include "platform/qtaudioplayer.h"

#include "common/logging.h"
#include "platform/platformerror.h"
#ifdef Q_OS_LINUX
#include "platform/pulseoutputwatch_linux.h"
#endif

#include <QAudioDevice>
#include <QAudioOutput>
#include <QCoroSignal>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QUrl>

#include <algorithm>

using namespace std::chrono;

void selectMediaBackend() {
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

QtAudioPlayer::QtAudioPlayer(QObject *parent)
    : AudioPlayer(parent)
    , m_player(new QMediaPlayer(this))
    , m_output(new QAudioOutput(this))
    , m_devices(new QMediaDevices(this)) {
    m_player->setAudioOutput(m_output);
    connect(m_devices, &QMediaDevices::audioOutputsChanged, this,
            &QtAudioPlayer::followDefaultOutput);
#ifdef Q_OS_LINUX
    // Qt does not hear of PulseAudio's changes (see PulseOutputWatch); the server tells them.
    auto *pulse = new PulseOutputWatch(this);
    connect(pulse, &PulseOutputWatch::defaultSinkChanged, this, [this](const QByteArray &sink) {
        const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
        const auto known = std::find_if(outputs.begin(), outputs.end(),
                                        [&sink](const QAudioDevice &d) { return d.id() == sink; });
        if (known == outputs.end()) {
            // Qt knows its devices from the start of the process only. The server moves what
            // plays now to the new default when the old sink goes away.
            qCWarning(lcAudio) << "the new default output" << sink
                               << "came after the start; the media backend cannot open it";
            return;
        }
        moveTo(*known);
    });
#endif
    connect(
        m_player, &QMediaPlayer::playbackStateChanged, this,
        [this](QMediaPlayer::PlaybackState state) {
            qCDebug(lcAudio) << "playback state" << state << "at" << m_player->position() << "ms";
            // The backend reports the stop at the end of the file before the end itself; in loop
            // mode a stop we did not ask for is the file going round.
            if (state == QMediaPlayer::StoppedState && m_loop && !m_stopRequested && !m_released)
                m_restarting = true;
            updateState();
            Q_EMIT backendChanged();
        });
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this,
            [this](QMediaPlayer::MediaStatus status) {
                qCDebug(lcAudio) << "media status" << status << "at" << m_player->position()
                                 << "ms";
                if (status == QMediaPlayer::EndOfMedia && !m_stopRequested && !m_released)
                    Q_EMIT reachedEnd(m_player->source().toLocalFile());
                if (status == QMediaPlayer::EndOfMedia && m_restarting) {
                    // Played again from inside this notification the backend ends at once once
                    // more; it takes the restart once it has settled.
                    QMetaObject::invokeMethod(this, &QtAudioPlayer::restartAfterEnd,
                                              Qt::QueuedConnection);
                }
                Q_EMIT backendChanged();
            });
    connect(m_player, &QMediaPlayer::errorOccurred, this,
            [this](QMediaPlayer::Error error, const QString &text) {
                qCWarning(lcAudio) << "media error" << error << text;
                m_error = text.isEmpty() ? QStringLiteral("error %1").arg(int(error)) : text;
                m_errorInSource =
                    error == QMediaPlayer::FormatError || error == QMediaPlayer::ResourceError;
                m_restarting = false;
                updateState();
                Q_EMIT backendChanged();
            });
}

QtAudioPlayer::~QtAudioPlayer() = default;

AudioPlayer::State QtAudioPlayer::state() const {
    return m_state;
}

qint64 QtAudioPlayer::positionMs() const {
    return m_player->position();
}

void QtAudioPlayer::followDefaultOutput() {
    moveTo(QMediaDevices::defaultAudioOutput());
}

void QtAudioPlayer::moveTo(const QAudioDevice &device) {
    // A QAudioOutput stays on the device it was given, even after that device is gone.
    if (m_released || device.isNull() || device == m_output->device())
        return;
    qCInfo(lcAudio) << "output moves to" << device.id();
    m_output->setDevice(device);
    Q_EMIT outputDeviceChanged();
}

QCoro::Task<> QtAudioPlayer::setLoopMode(bool loop) {
    checkUsable("set loop mode");
    // Looping is ours: the FFmpeg backend of Qt 6.4 stops at the end whatever setLoops() says.
    m_loop = loop;
    co_return;
}

QCoro::Task<> QtAudioPlayer::setSource(QString localPath) {
    checkUsable("set source");
    const quint64 command = ++m_lastCommand;
    m_restarting = false;
    co_await load(localPath, command);
}

QCoro::Task<> QtAudioPlayer::playFrom(QString localPath, qint64 positionMs) {
    checkUsable("play");
    const quint64 command = ++m_lastCommand;
    m_restarting = false;
    if (!co_await load(localPath, command))
        co_return;
    // Seeking before play() makes the FFmpeg backend start decoding at the position. Qt 6.4's
    // backend starts at a whole frame (an MP3 frame lasts 24 to 36 ms), and its output begins
    // some tens of milliseconds after play(), later on a busy machine. Measured against the
    // clock (scripts/run-bench, PulseAudio, quiet and busy), positions sounded from 20 ms early
    // to 39 ms late; asking for a position about the middle of that range ahead centres them.
    m_player->setPosition(std::max<qint64>(0, positionMs + m_startLead.count()));
    m_stopRequested = false;
    m_player->play();
    co_await waitFor(command, "starting playback",
                     [this] { return m_player->playbackState() == QMediaPlayer::PlayingState; });
    qCDebug(lcAudio) << "playing" << localPath << "from" << positionMs << "ms";
}

QCoro::Task<> QtAudioPlayer::stop() {
    checkUsable("stop");
    const quint64 command = ++m_lastCommand;
    m_restarting = false;
    m_stopRequested = true;
    m_player->stop();
    co_await waitFor(command, "stopping",
                     [this] { return m_player->playbackState() == QMediaPlayer::StoppedState; });
    // The backend keeps its file open after a stop; an empty source closes it.
    if (command == m_lastCommand)
        closeSource();
}

void QtAudioPlayer::closeSource() {
    m_player->setSource(QUrl());
    m_error.clear();
    m_errorInSource = false;
}

QCoro::Task<> QtAudioPlayer::unload() {
    checkUsable("unload");
    ++m_lastCommand;
    m_restarting = false;
    m_stopRequested = true;
    m_player->stop();
    closeSource();
    updateState();
    co_return;
}

QCoro::Task<> QtAudioPlayer::setVolume(double volume) {
    checkUsable("set volume");
    // QAudioOutput's volume is linear in amplitude, like ours.
    m_output->setVolume(static_cast<float>(std::clamp(volume, 0.0, 1.0)));
    co_return;
}

QCoro::Task<> QtAudioPlayer::release() {
    if (m_released)
        co_return;
    ++m_lastCommand;
    m_released = true;
    m_restarting = false;
    m_stopRequested = true;
    m_player->stop();
    closeSource();
    m_player->setAudioOutput(nullptr);
    delete m_output;
    m_output = nullptr;
    updateState();
    qCDebug(lcAudio) << "released";
}

void QtAudioPlayer::checkUsable(const char *operation) const {
    if (m_released)
        throw PlatformError(
            QStringLiteral("audio player: %1 after release").arg(QLatin1String(operation)));
}

void QtAudioPlayer::restartAfterEnd() {
    if (!m_restarting)
        return; // a command came first
    // A file that ends as soon as it starts would go round without pause.
    if (m_lastRestart.isValid() && m_lastRestart.elapsed() < 100) {
        if (++m_quickRestarts >= 3) {
            qCWarning(lcAudio) << "source ends as soon as it starts; loop stopped";
            m_restarting = false;
            updateState();
            return;
        }
    } else {
        m_quickRestarts = 0;
    }
    m_lastRestart.start();
    m_player->setPosition(0);
    m_player->play();
}

void QtAudioPlayer::updateState() {
    if (m_restarting) {
        if (m_player->playbackState() != QMediaPlayer::PlayingState)
            return;
        m_restarting = false;
    }
    const State state = !m_released && m_player->playbackState() == QMediaPlayer::PlayingState
                            ? State::Playing
                            : State::Stopped;
    if (state == m_state)
        return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

QCoro::Task<bool> QtAudioPlayer::load(const QString &localPath, quint64 command) {
    const QUrl url = QUrl::fromLocalFile(localPath);
    const auto isLoaded = [this] {
        switch (m_player->mediaStatus()) {
        case QMediaPlayer::LoadedMedia:
        case QMediaPlayer::BufferingMedia:
        case QMediaPlayer::BufferedMedia:
        case QMediaPlayer::EndOfMedia:
            return true;
        default:
            return false;
        }
    };
    if (m_player->source() == url && isLoaded() && m_error.isEmpty())
        co_return true;
    // Setting the source it already has is ignored by QMediaPlayer, also after that source failed.
    if (m_player->source() == url)
        m_player->setSource(QUrl());
    // QMediaPlayer keeps reporting the previous source's error after a new source is set; ours
    // is cleared here, and the backend may report the new source's error during setSource().
    m_error.clear();
    m_errorInSource = false;
    m_stopRequested = true; // a new source stops the old one
    m_player->setSource(url);
    co_return co_await waitFor(command, "loading", isLoaded);
}

QCoro::Task<bool> QtAudioPlayer::waitFor(quint64 command, const char *what,
                                         std::function<bool()> done) {
    const auto deadline = steady_clock::now() + m_timeout;
    for (;;) {
        if (command != m_lastCommand)
            co_return false;
        throwIfBackendFailed(what);
        if (done())
            co_return true;
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0)
            throw PlatformError(QStringLiteral("audio player: %1 timed out (status %2)")
                                    .arg(QLatin1String(what))
                                    .arg(int(m_player->mediaStatus())));
        co_await qCoro(this, &QtAudioPlayer::backendChanged, left);
    }
}

void QtAudioPlayer::throwIfBackendFailed(const char *what) const {
    if (!m_error.isEmpty()) {
        const QString description =
            QStringLiteral("audio player: %1 failed: %2").arg(QLatin1String(what), m_error);
        if (m_errorInSource)
            throw SourceError(description);
        throw PlatformError(description);
    }
    if (m_player->mediaStatus() == QMediaPlayer::InvalidMedia)
        throw SourceError(QStringLiteral("audio player: %1 failed: invalid media %2")
                              .arg(QLatin1String(what), m_player->source().toString()));
}
