#pragma once

#include <QObject>

class Files;
class Messenger;
class Player;

/// When playback may run: the one owner of the operator's play and stop presses, of the armed
/// wait for the buffer, and of the automatic start and stop as the buffer crosses 360 s.
///
/// It listens to every recomputation of the buffer (`Files.bufferSignal`) for the whole run,
/// whatever screen is shown, and drives the playback engine. The screens only forward presses
/// and read `waitForBuffer`.
class PlaybackPolicy : public QObject {
    Q_OBJECT
    /// The faint play button was pressed: playback starts by itself once the buffer is enough.
    Q_PROPERTY(bool waitForBuffer READ waitForBuffer NOTIFY waitForBufferChanged)

public:
    /// The buffer that playback needs, in microseconds.
    static constexpr qint64 BufferThreshold = 360'000'000;

    enum class BufferAction { none, play, stop };
    Q_ENUM(BufferAction)

    /// The rule applied to every recomputed buffer; clears `waitForBuffer` when it starts
    /// playback. The automatic start counts exactly the threshold as enough, the stop does not.
    static BufferAction onBuffer(bool &waitForBuffer, qint64 bufferMicros, bool playing);

    PlaybackPolicy(Files &files, Player &player, Messenger &messenger, QObject *parent = nullptr);

    bool waitForBuffer() const { return m_waitForBuffer; }

    /// The play button. At or below the threshold it arms the wait (with a snack) or, pressed
    /// again, cancels it silently; above it, it starts or stops playback at once.
    void pressPlay();
    /// The operator's stop for a clear of the schedule or of the music store: playback stops
    /// when it runs.
    void stopForClear();

Q_SIGNALS:
    void waitForBufferChanged();

private:
    void bufferRecomputed();
    void setWaitForBuffer(bool wait);

    Files &m_files;
    Player &m_player;
    Messenger &m_messenger;
    bool m_waitForBuffer = false;
};
