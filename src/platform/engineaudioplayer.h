#pragma once

#include "platform/audioplayer.h"

#include <QFuture>
#include <QThreadPool>

#include <atomic>
#include <cstdint>
#include <memory>

/// AudioPlayer on the project's own playback engine (src/audio): each position asked for is
/// heard at the wall instant of the request, and stays on the wall clock while it plays.
///
/// The engine's calls block for milliseconds (an open, a seek, the output's start) and opening
/// the output can take seconds, so all of them run on one worker thread that the player keeps
/// for its whole life; the GUI thread only awaits their results.
class EngineAudioPlayer final : public AudioPlayer {
    Q_OBJECT

public:
    explicit EngineAudioPlayer(QObject *parent = nullptr);
    ~EngineAudioPlayer() override;

    State state() const override;
    qint64 positionMs() const override;
    QCoro::Task<> setLoopMode(bool loop) override;
    QCoro::Task<> setSource(QString localPath) override;
    QCoro::Task<> playFrom(QString localPath, qint64 positionMs) override;
    QCoro::Task<> stop() override;
    QCoro::Task<> unload() override;
    QCoro::Task<> setVolume(double volume) override;
    QCoro::Task<> release() override;

    /// The worker's thread pool (one thread), for tests that check no thread is added per play.
    const QThreadPool &worker() const { return m_worker; }

private:
    struct Backend;
    struct PlayOutcome;

    void checkUsable(const char *operation) const;
    QCoro::Task<> stopEngine();
    // Jobs for the worker.
    QFuture<QString> checkFile(const QString &localPath); // the file's fault, empty when none
    QFuture<PlayOutcome> startPlaying(const QString &localPath, int64_t frame, int64_t atNs);
    QFuture<void> stopPlaying();
    QFuture<void> dispose(); // stops and closes the output
    void setState(State state);
    // From the engine's threads, queued to this one.
    void onEnded(quint64 session);
    void finishEnded();
    void onFileEnded(quint64 session, qint64 endFrame);
    void followDefaultOutput();

    QThreadPool m_worker;
    std::unique_ptr<Backend> m_backend;
    State m_state = State::Stopped;
    QString m_path; // what plays, or played last
    qint64 m_stoppedAtMs = 0;
    bool m_loop = false;
    bool m_released = false;
    quint64 m_lastCommand = 0;
    quint64 m_endedSession = 0; // the last play whose song the engine reported ended
    // Counts the engine's play and stop calls, bumped on the worker just before each; what the
    // engine reports is taken for the call it was made under.
    std::shared_ptr<std::atomic<quint64>> m_session;
};
