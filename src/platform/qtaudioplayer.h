#pragma once

#include "platform/audioplayer.h"

#include <QElapsedTimer>

#include <chrono>
#include <functional>

class QAudioDevice;
class QAudioOutput;
class QMediaDevices;
class QMediaPlayer;

/// Chooses Qt Multimedia's FFmpeg backend (the only one that decodes MP3 on our Linux targets)
/// unless QT_MEDIA_BACKEND is already set. Call it before the application object exists.
void selectMediaBackend();

/// AudioPlayer on QMediaPlayer and QAudioOutput. It plays on the system's default output device
/// and follows it when the default changes or the device in use goes away.
class QtAudioPlayer final : public AudioPlayer {
    Q_OBJECT

public:
    explicit QtAudioPlayer(QObject *parent = nullptr);
    ~QtAudioPlayer() override;

    State state() const override;
    qint64 positionMs() const override;
    QCoro::Task<> setLoopMode(bool loop) override;
    QCoro::Task<> setSource(QString localPath) override;
    QCoro::Task<> playFrom(QString localPath, qint64 positionMs) override;
    QCoro::Task<> stop() override;
    QCoro::Task<> unload() override;
    QCoro::Task<> setVolume(double volume) override;
    QCoro::Task<> release() override;

    /// Longest wait for the media backend (loading, starting, stopping) before an operation
    /// fails; 10 s unless set.
    void setOperationTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

    /// How far ahead of the requested position playFrom() asks the backend to start, so that
    /// the requested position sounds when the clock reaches it (see playFrom).
    static constexpr std::chrono::milliseconds DefaultStartLead{12};
    void setStartLead(std::chrono::milliseconds lead) { m_startLead = lead; }

Q_SIGNALS:
    // Any change of the backend's status, playback state or error; waits re-check on it. No
    // QPrivateSignal: the waits receive it through a queued connection, which cannot copy one.
    void backendChanged();

private:
    void checkUsable(const char *operation) const;
    void followDefaultOutput();
    void moveTo(const QAudioDevice &device);
    void updateState();
    void restartAfterEnd();
    /// Lets go of the source, and with it of the file.
    void closeSource();
    // Loads the file unless it is already the loaded source; false when a newer command took
    // over meanwhile.
    QCoro::Task<bool> load(const QString &localPath, quint64 command);
    // Waits until done() or until the command is superseded; false on supersession, throws on a
    // backend error or time-out.
    QCoro::Task<bool> waitFor(quint64 command, const char *what, std::function<bool()> done);
    void throwIfBackendFailed(const char *what) const;

    QMediaPlayer *m_player = nullptr;
    QAudioOutput *m_output = nullptr;
    QMediaDevices *m_devices = nullptr;
    QString m_error;              // the current source's error, empty while there is none
    bool m_errorInSource = false; // the error is the file's (its format or its reading)
    State m_state = State::Stopped;
    bool m_loop = false;
    bool m_restarting = false;   // going round in loop mode: the backend's stop is not reported
    bool m_stopRequested = true; // the backend's next stop is one we asked for
    QElapsedTimer m_lastRestart;
    int m_quickRestarts = 0;
    bool m_released = false;
    quint64 m_lastCommand = 0;
    std::chrono::milliseconds m_timeout{10000};
    std::chrono::milliseconds m_startLead = DefaultStartLead;
};
