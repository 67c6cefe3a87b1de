#pragma once

#include <QObject>

class Files;
class Messenger;
class Player;
class QSettings;

/// When playback may run: the one owner of the operator's play and stop presses, of the armed
/// wait for the buffer, and of the automatic start and stop as the buffer crosses 360 s.
///
/// It listens to every recomputation of the buffer (`Files.bufferSignal`) for the whole run,
/// whatever screen is shown, and drives the playback engine. The screens only forward presses
/// and read `waitForBuffer`.
///
/// The operator's last choice, play or stop, is kept in the preferences (`playIntent`), so that
/// music comes back by itself after a restart or a buffer that ran low, with no one there.
class PlaybackPolicy : public QObject {
    Q_OBJECT
    /// The automatic start is armed: playback starts by itself once the buffer is enough.
    Q_PROPERTY(bool waitForBuffer READ waitForBuffer NOTIFY waitForBufferChanged)

public:
    /// The buffer that playback needs, in microseconds.
    static constexpr qint64 BufferThreshold = 360'000'000;
    /// Preferences key of the operator's last choice and its two values.
    static constexpr auto IntentKey = "playIntent";
    static constexpr auto IntentPlay = "play";
    static constexpr auto IntentStop = "stop";

    enum class BufferAction { none, play, stop };
    Q_ENUM(BufferAction)

    /// The rule applied to every recomputed buffer; clears `waitForBuffer` when it starts
    /// playback. The automatic start counts exactly the threshold as enough, the stop does not.
    static BufferAction onBuffer(bool &waitForBuffer, qint64 bufferMicros, bool playing);

    /// With a stored choice to play, the automatic start is armed at once (without the snack).
    PlaybackPolicy(Files &files, Player &player, Messenger &messenger, QSettings &preferences,
                   QObject *parent = nullptr);

    bool waitForBuffer() const { return m_waitForBuffer; }
    /// The operator's last choice was to play (pressing play or arming the automatic start).
    bool intendsToPlay() const { return m_intendsToPlay; }

    /// The play button. At or below the threshold it arms the wait (with a snack) or, pressed
    /// again, cancels it silently; above it, it starts or stops playback at once.
    void pressPlay();
    /// Playback ends on the operator's behalf, as for a clear of the schedule or of the music
    /// store, or a return to pairing: it stops when it runs, the armed wait is cancelled and
    /// the choice becomes stop.
    void stopForClear();

Q_SIGNALS:
    void waitForBufferChanged();

private:
    void bufferRecomputed();
    void setWaitForBuffer(bool wait);
    void setIntent(bool play);

    Files &m_files;
    Player &m_player;
    Messenger &m_messenger;
    QSettings &m_preferences;
    bool m_waitForBuffer = false;
    bool m_intendsToPlay = false;
};
