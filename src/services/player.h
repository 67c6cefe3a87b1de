#pragma once

#include "services/playlog.h"
#include "services/songpart.h"

#include <QCoroTask>
#include <QObject>

#include <memory>
#include <optional>

class AudioPlayer;
class Battery;
class Clock;
class Files;
class Messenger;
class Playlist;
class WakeLock;

/// The playback engine: on every tick it finds the slot of the current time of day, starts a
/// play session when the slot changes while playback is on, seeks so the song sounds where the
/// schedule says, and shapes the volume with a fade-in and a fade-out.
class Player : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool playing READ isPlaying NOTIFY playingChanged)
    Q_PROPERTY(double volume READ volume WRITE setVolume NOTIFY volumeChanged)
    Q_PROPERTY(bool partToggle READ partToggle NOTIFY songPartChanged)
    Q_PROPERTY(bool hasSongPart READ hasSongPart NOTIFY songPartChanged)

public:
    static constexpr qint64 FadeInMs = 250;
    static constexpr qint64 FadeOutMs = 750;
    static constexpr int LowBatteryPercent = 20;
    static constexpr int VolumeRetries = 3;
    static constexpr int VolumeRetryPauseMs = 100;
    static constexpr int PartPollMs = 25;
    /// The output's position standing still this long while a slot plays is dead air.
    static constexpr qint64 DeadAirMicros = 3'000'000;
    /// Restarts of a play session for dead air within one slot before the engine gives up on it.
    static constexpr int DeadAirRestartsPerSlot = 3;
    /// A song whose audio ends this long or more before the slot's `to` is cut short.
    static constexpr qint64 EarlyEndToleranceMs = 2000;

    /// Why playback was switched off.
    enum class StopCause {
        operatorStop, ///< the operator pressed stop
        lowBuffer,    ///< the buffer of cached music fell below what playback needs
        cleared,      ///< the schedule or the music store was cleared, or the device unpaired
    };
    Q_ENUM(StopCause)

    /// What the engine takes from the platform. `batteryWakeLockRule` is true where the platform
    /// is Windows: a play session then holds the screen awake only on a low, discharging battery.
    struct Platform {
        std::unique_ptr<AudioPlayer> audioPlayer;
        std::unique_ptr<Battery> battery;
        WakeLock *wakeLock = nullptr;
        bool batteryWakeLockRule = false;
    };

    Player(Files &files, Playlist &playlist, Messenger &messenger, const Clock &clock,
           Platform platform, QObject *parent = nullptr);
    ~Player() override;

    AudioPlayer &audioPlayer() const { return *m_audioPlayer; }

    /// Switched on. While a stop is under way the engine is neither on nor off; readers take
    /// that as off.
    bool isPlaying() const { return m_playing == true; }
    std::optional<bool> playing() const { return m_playing; }
    const std::optional<SongPart> &songPart() const { return m_songPart; }
    bool hasSongPart() const { return m_songPart.has_value(); }
    /// Share of the current slot that has passed; 0 without one.
    Q_INVOKABLE double completeValue() const {
        return m_songPart ? m_songPart->completeValue() : 0.0;
    }
    double volume() const { return m_volume; }
    double volumeMultiplier() const { return m_volumeMultiplier; }
    bool partToggle() const { return m_partToggle; }

    /// Per-tick entry; runs to its end without waiting.
    void stimulus();
    Q_INVOKABLE void play();
    Q_INVOKABLE void stop(Player::StopCause cause = StopCause::operatorStop);
    /// The wall clock was stepped: the slot of the new time plays at once, from its position.
    void wallClockStepped();
    /// Stops the output and lets go of the song's file; completes once nothing holds it (the
    /// store may then delete it).
    QCoro::Task<> releaseSong();
    void setPlaying(bool on);
    void setVolume(double value);
    /// Sets the fade factor (none re-applies the current one) and applies volume × factor.
    void setVolumeMultiplier(std::optional<double> value);
    void fadeIn();
    void fadeOut();
    /// Starts playing the current part; `endedSongID` is the song whose slot just ended.
    QCoro::Task<> startPlaySession(std::optional<QString> endedSongID = std::nullopt,
                                   PlayLog::Start cause = PlayLog::Start::resume);
    /// Where play sessions are written down; none by default.
    void setPlayLog(PlayLog *log) { m_playLog = log; }
    /// The audio source of a part: its local file.
    static QString makeClipping(const SongPart &part) { return part.path(); }

Q_SIGNALS:
    /// The operator's music is on or off (set when the choice is made, before it sounds).
    void playingChanged();
    /// A play session's song started in the audio player: its first sample is due within the
    /// output's latency.
    void soundStarted();
    void volumeChanged();
    void songPartChanged();

private:
    QCoro::Task<> _init();
    QCoro::Task<> applyVolume();
    QCoro::Task<> stopAndSwitchOff(quint64 session);
    QCoro::Task<bool> stopPreviousSong(std::optional<QString> endedSongID);
    QCoro::Task<> applyWakeLockRule();
    void setPlayingState(std::optional<bool> value);
    void watchForDeadAir();
    void restartSession(PlayLog::Start cause);
    QCoro::Task<> restartFresh(PlayLog::Start cause);
    /// Writes the end of the session that sounds, if one does.
    void logEnd(PlayLog::End cause);
    void reportUnplayable(const PlayListItem &item);
    void sourceReachedEnd(const QString &localPath);
    /// Deletes the cached file of a slot's song that cannot be played, once per slot, so that it
    /// is downloaded again; playback stays on and comes back when the song is back.
    QCoro::Task<> repairSong(PlayListItem item);

    Files &m_files;
    Playlist &m_playlist;
    Messenger &m_messenger;
    const Clock &m_clock;
    std::unique_ptr<AudioPlayer> m_audioPlayer;
    std::unique_ptr<Battery> m_battery;
    WakeLock *m_wakeLock;
    bool m_batteryWakeLockRule;

    std::optional<bool> m_playing = false;
    std::optional<SongPart> m_songPart;
    double m_volume = 0.5;
    double m_volumeMultiplier = 1.0;
    bool m_partToggle = false;
    /// Advanced by every session start and every stop: a session that is no longer the latest
    /// gives up at its next step instead of switching playback back on.
    quint64 m_session = 0;
    /// The latest session that has done its start (played or failed to): from then on the
    /// output must move.
    quint64 m_startedSession = 0;

    /// Where the output's position last moved, for the dead-air watch.
    struct DeadAirWatch {
        quint64 session = 0;
        qint64 positionMs = -1;
        qint64 stillSinceMicros = 0; // monotonic
    };
    DeadAirWatch m_deadAir;
    PlayLog *m_playLog = nullptr;
    /// The slot and song of the session that sounds, as written to the play log.
    struct Sounding {
        QString slotID;
        QString songID;
    };
    std::optional<Sounding> m_sounding;
    /// Why the next session that a change of slot starts is started.
    PlayLog::Start m_startCause = PlayLog::Start::slot;
    QString m_restartedSlotID;
    int m_deadAirRestarts = 0;
    /// The last slot whose song was deleted as broken.
    QString m_repairedSlotID;
};
