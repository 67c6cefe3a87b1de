#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>

/// The platform's player for local audio files, as the playback engine sees it: commands go in
/// as asynchronous operations, the playing state comes out as a signal.
///
/// Every operation completes later on the event loop and throws PlatformError when it fails;
/// SourceError when the file itself cannot be played (it is no audio, or its audio is broken).
/// The player holds one source at a time.
///
/// Handles: the player has its source's file open only between a load and the next stop(),
/// unload() or release(). Once one of these has completed it holds no handle on the file, so
/// that the file can be deleted (Windows refuses to delete a file that is open).
class AudioPlayer : public QObject {
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)

public:
    enum class State {
        Stopped, ///< Nothing plays (also before the first play and after release()).
        Playing, ///< The source is playing.
    };
    Q_ENUM(State)

    explicit AudioPlayer(QObject *parent = nullptr)
        : QObject(parent) {}
    ~AudioPlayer() override = default;

    /// The current state; Playing only while the source is actually playing.
    virtual State state() const = 0;

    /// How far the output has got in the source, in milliseconds. While the source sounds it
    /// moves with time; standing still while Playing means nothing is heard.
    virtual qint64 positionMs() const = 0;

    /// With loop mode on, reaching the end of the file starts it again from its beginning.
    virtual QCoro::Task<> setLoopMode(bool loop) = 0;

    /// Loads a local file as the source; completes once the file is loaded and ready to play.
    virtual QCoro::Task<> setSource(QString localPath) = 0;

    /// Plays a local file from a position in milliseconds (loading it first when it is not the
    /// current source); completes once playback runs from that position.
    virtual QCoro::Task<> playFrom(QString localPath, qint64 positionMs) = 0;

    /// Stops playing and closes the source's file; completes once the player is stopped. The next
    /// play loads the file again.
    virtual QCoro::Task<> stop() = 0;

    /// Stops and lets go of the source, so that the next play loads its file afresh (a decoder
    /// that stalled is not asked again).
    virtual QCoro::Task<> unload() = 0;

    /// Output volume, 0.0 (silent) to 1.0 (full), linear in amplitude.
    virtual QCoro::Task<> setVolume(double volume) = 0;

    /// Stops and gives the audio output back; every later operation fails.
    virtual QCoro::Task<> release() = 0;

Q_SIGNALS:
    void stateChanged(AudioPlayer::State state);
    /// The output moved to another device (the default changed, or the one in use went away).
    /// What plays may have been cut off; the engine starts it again from the clock's position.
    void outputDeviceChanged();
    /// The source, the file at `localPath`, played to its end (in loop mode it then starts again
    /// from its beginning).
    void reachedEnd(const QString &localPath);
};
