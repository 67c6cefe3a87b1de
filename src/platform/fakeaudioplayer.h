#pragma once

#include "platform/audioplayer.h"

#include "platform/clock.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>

#include <memory>

/// AudioPlayer for tests: records every command, plays nothing.
///
/// It keeps the handles as the contract says (a loaded file is open until stop(), unload() or
/// release() completes) and notes every file that was deleted while it held it open: on Windows
/// that deletion would have failed.
///
/// By default an operation succeeds at once. setFailing() makes an operation throw;
/// setHolding() keeps its calls pending until the test completes them with completePending(),
/// so a test can interleave operations the way a slow backend would. An operation's effect on
/// the fake's state (state(), source(), volume(), ...) happens when it completes successfully.
class FakeAudioPlayer final : public AudioPlayer {
    Q_OBJECT

public:
    enum class Operation { SetLoopMode, SetSource, PlayFrom, Stop, Unload, SetVolume, Release };
    Q_ENUM(Operation)

    /// One call as received.
    struct Command {
        Operation operation;
        QString path;          ///< SetSource, PlayFrom
        qint64 positionMs = 0; ///< PlayFrom
        double value = 0;      ///< SetVolume: the volume; SetLoopMode: 1 for on, 0 for off
        /// Compact text for comparisons, e.g. "playFrom /music/7.mp3 120000", "setVolume 0.4".
        QString toString() const;
    };

    /// With a clock, the position moves with its monotonic time while the fake plays (unless
    /// stalled); without one it stays where the last play started.
    explicit FakeAudioPlayer(const Clock *clock = nullptr, QObject *parent = nullptr);
    ~FakeAudioPlayer() override { *m_alive = false; }

    State state() const override { return m_state; }
    QCoro::Task<> setLoopMode(bool loop) override;
    QCoro::Task<> setSource(QString localPath) override;
    QCoro::Task<> playFrom(QString localPath, qint64 positionMs) override;
    QCoro::Task<> stop() override;
    QCoro::Task<> unload() override;
    QCoro::Task<> setVolume(double volume) override;
    QCoro::Task<> release() override;

    /// Every command received, in order (failed and pending ones included).
    QList<Command> commands() const { return m_commands; }
    /// The commands as text (Command::toString()).
    QStringList log() const;
    void clearCommands() { m_commands.clear(); }

    /// While on, every call of the operation throws PlatformError (after being held, if held).
    void setFailing(Operation operation, bool failing = true);
    /// While on, calls of the operation stay pending until completePending().
    void setHolding(Operation operation, bool holding = true);
    /// Calls that are held and not completed yet, oldest first.
    QList<Command> pending() const;
    /// Completes the oldest pending call (or the one at index), successfully or with a failure.
    /// Returns false when there is no such call.
    bool completePending(bool succeed = true, int index = 0);

    /// Sets the state as a backend would on its own (e.g. playback stopped by the device).
    void setState(State state);

    bool loopMode() const { return m_loop; }
    QString source() const { return m_source; }
    qint64 positionMs() const override;
    /// While on, the position stands still as with a stalled decoder or a lost device.
    void setStalled(bool stalled);
    /// Reports a change of output device, as a real backend would.
    void changeOutputDevice() { Q_EMIT outputDeviceChanged(); }
    /// Reports that the source played to its end, as a real backend would.
    void reachEnd() { Q_EMIT reachedEnd(m_source); }
    /// While on, loading or playing this file throws SourceError, as for a file that is no audio.
    void setBrokenFile(const QString &path, bool broken = true);
    /// The file the fake holds open; empty for none.
    QString openFile() const { return m_openFile; }
    /// Files that were gone from the disk while the fake held them open.
    QStringList filesDeletedWhileOpen() const;
    double volume() const { return m_volume; }
    bool isReleased() const { return m_released; }

Q_SIGNALS:
    /// A call arrived (held or not).
    void commandReceived(const FakeAudioPlayer::Command &command);

    // A held call was completed; its waiter looks up its result.
    void pendingCompleted(QPrivateSignal);

private:
    QCoro::Task<> perform(Command command);
    void apply(const Command &command);
    void holdFile(const QString &path);

    struct Held {
        quint64 id;
        Command command;
    };

    State m_state = State::Stopped;
    bool m_loop = false;
    QString m_source;
    const Clock *m_clock;
    qint64 m_positionMs = 0;    // where the position stood at m_positionSince
    qint64 m_positionSince = 0; // monotonic µs
    bool m_stalled = false;
    double m_volume = 1.0;
    bool m_released = false;
    QString m_openFile;
    QStringList m_deletedWhileOpen;
    QSet<QString> m_brokenFiles;

    QList<Command> m_commands;
    QSet<Operation> m_failing;
    QSet<Operation> m_holding;
    QList<Held> m_held;
    QHash<quint64, bool> m_heldResults;
    quint64 m_nextHeldId = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
