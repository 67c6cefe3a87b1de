#include "services/player.h"

#include "common/detachedtask.h"
#include "common/logging.h"
#include "env/era.h"
#include "platform/audioplayer.h"
#include "platform/battery.h"
#include "platform/clock.h"
#include "platform/platformerror.h"
#include "platform/wakelock.h"
#include "services/files.h"
#include "services/messenger.h"
#include "services/playlist.h"

#include <QCoroTimer>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace {

void logFailure(const char *what, const std::exception &error) {
    qCWarning(lcPlayer) << what << "failed:" << error.what();
}

QCoro::Task<> pause(int ms) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

} // namespace

Player::Player(Files &files, Playlist &playlist, Messenger &messenger, const Clock &clock,
               Platform platform, QObject *parent)
    : QObject(parent)
    , m_files(files)
    , m_playlist(playlist)
    , m_messenger(messenger)
    , m_clock(clock)
    , m_audioPlayer(std::move(platform.audioPlayer))
    , m_battery(std::move(platform.battery))
    , m_wakeLock(platform.wakeLock)
    , m_batteryWakeLockRule(platform.batteryWakeLockRule) {
    connect(m_audioPlayer.get(), &AudioPlayer::outputDeviceChanged, this,
            [this] { restartSession(PlayLog::Start::outputChange); });
    connect(m_audioPlayer.get(), &AudioPlayer::reachedEnd, this, &Player::sourceReachedEnd);
    startDetached(m_audioPlayer->setLoopMode(true), "audio loop mode");
    startDetached(_init(), "audio session");
}

Player::~Player() {
    logEnd(PlayLog::End::exit);
}

QCoro::Task<> Player::_init() {
    // Desktop systems have no shared audio session to configure for music (that is a mobile
    // notion); Qt's audio output already plays as ordinary media there.
    co_return;
}

void Player::stimulus() {
    if (m_playlist.data().isEmpty())
        return;
    if (m_songPart && m_songPart->msToEnd() > 0) {
        if (!isPlaying())
            return;
        if (m_songPart->msToEnd() <= FadeOutMs)
            fadeOut();
        else if (m_volumeMultiplier != 1.0 || m_songPart->msFromBegin() <= FadeInMs)
            fadeIn();
        watchForDeadAir();
        return;
    }

    const std::optional<QString> endedSongID =
        m_songPart ? std::optional<QString>(m_songPart->item().songID) : std::nullopt;
    const qint64 now = m_clock.nowMicros();
    const qint64 day = env::getDayByDate(now);
    const qint64 timeOfDay = (now - env::dayStart(day)) / 1000;
    // The schedule is in slot order (day, then dayMS): the first item in list order that covers
    // the time of day is among the items of its day that begin no later than it, and these follow
    // the last item of an earlier day. Searching for that point keeps a gap in the schedule, where
    // the search runs on every tick, from walking all days.
    const QList<PlayListItem> &data = m_playlist.data();
    const auto dayBegins = std::partition_point(
        data.begin(), data.end(), [day](const PlayListItem &item) { return item.day < day; });
    const PlayListItem *found = nullptr;
    for (auto item = dayBegins; item != data.end() && item->day == day && item->dayMS <= timeOfDay;
         ++item) {
        if (timeOfDay <= item->dayMS + item->lengthMs()) {
            found = &*item;
            break;
        }
    }
    if (!found) {
        if (m_songPart) {
            m_songPart.reset();
            Q_EMIT songPartChanged();
        }
        return;
    }
    if (m_songPart && m_songPart->item().id == found->id)
        return;
    m_songPart.emplace(*found, m_files.storeDir(), m_clock);
    if (isPlaying()) {
        logEnd(PlayLog::End::slotEnd);
        startDetached(startPlaySession(endedSongID, m_startCause), "play session");
    }
    m_partToggle = !m_partToggle;
    Q_EMIT songPartChanged();
}

void Player::wallClockStepped() {
    if (isPlaying()) {
        logEnd(PlayLog::End::clockStep);
        m_startCause = PlayLog::Start::clockStep;
    }
    // The part in hand belongs to the old time; searching again from nothing finds the slot of
    // the new time even when it is the same one, and starts it from its new position. No song
    // is deleted for this: its slot did not end.
    if (m_songPart) {
        m_songPart.reset();
        Q_EMIT songPartChanged();
    }
    stimulus();
    m_startCause = PlayLog::Start::slot;
}

void Player::restartSession(PlayLog::Start cause) {
    if (!isPlaying() || !m_songPart)
        return;
    const bool outputChange = cause == PlayLog::Start::outputChange;
    qCInfo(lcPlayer) << "play session restarts after"
                     << (outputChange ? "a change of output device" : "dead air");
    logEnd(outputChange ? PlayLog::End::outputChange : PlayLog::End::watchdogRestart);
    startDetached(restartFresh(cause), "play session restart");
}

QCoro::Task<> Player::restartFresh(PlayLog::Start cause) {
    // The source is loaded anew: the same decoder, told to seek and play again, may stall again.
    const QPointer<Player> self(this);
    try {
        co_await m_audioPlayer->unload();
    } catch (const std::exception &error) {
        logFailure("unloading the song", error);
    }
    if (self && isPlaying())
        co_await startPlaySession(std::nullopt, cause);
}

void Player::logEnd(PlayLog::End cause) {
    if (m_playLog && m_sounding)
        m_playLog->ended(m_sounding->slotID, m_sounding->songID, cause);
    m_sounding.reset();
}

void Player::watchForDeadAir() {
    if (m_startedSession != m_session)
        return; // a session is still starting
    const qint64 now = m_clock.monotonicMicros();
    const qint64 position = m_audioPlayer->positionMs();
    if (m_deadAir.session != m_session || m_deadAir.positionMs != position) {
        m_deadAir = {m_session, position, now};
        return;
    }
    if (now - m_deadAir.stillSinceMicros < DeadAirMicros)
        return;
    m_deadAir.stillSinceMicros = now;
    const PlayListItem &item = m_songPart->item();
    if (m_restartedSlotID != item.id) {
        m_restartedSlotID = item.id;
        m_deadAirRestarts = 0;
    }
    if (m_deadAirRestarts > DeadAirRestartsPerSlot)
        return; // given up on this slot; the next one tries again
    if (m_deadAirRestarts == DeadAirRestartsPerSlot) {
        ++m_deadAirRestarts;
        qCWarning(lcPlayer) << "no sound in slot" << item.id << "after" << DeadAirRestartsPerSlot
                            << "restarts; waiting for the next slot";
        if (m_playLog)
            m_playLog->watchdog(item.id, item.songID, DeadAirRestartsPerSlot, true);
        reportUnplayable(item);
        return;
    }
    ++m_deadAirRestarts;
    if (m_playLog)
        m_playLog->watchdog(item.id, item.songID, m_deadAirRestarts, false);
    restartSession(PlayLog::Start::watchdogRestart);
}

void Player::sourceReachedEnd(const QString &localPath) {
    if (!isPlaying() || !m_songPart || localPath != m_songPart->path())
        return;
    // The file says the song is longer than this (the player believed its header): it was cut
    // short, and would otherwise go round from its beginning while the clock is far beyond.
    const qint64 clockPositionMs = m_songPart->msFromBegin() + m_songPart->item().from;
    if (clockPositionMs >= m_songPart->item().to - EarlyEndToleranceMs)
        return;
    startDetached(repairSong(m_songPart->item()), "repairing a song");
}

QCoro::Task<> Player::repairSong(PlayListItem item) {
    if (m_repairedSlotID == item.id)
        co_return; // once per slot: the next slot tries the song again
    m_repairedSlotID = item.id;
    qCWarning(lcPlayer) << "song" << item.songID << "of slot" << item.id
                        << "cannot be played; its file goes so that it is downloaded again";
    logEnd(PlayLog::End::error);
    ++m_session; // a session still starting gives up
    const QPointer<Player> self(this);
    try {
        co_await m_audioPlayer->unload();
    } catch (const std::exception &error) {
        logFailure("unloading the song", error);
    }
    if (!self)
        co_return;
    // Playback stays on: the buffer now ends at this slot, so the buffer rule stops it and
    // starts it again, at the clock's position, once the song is back.
    co_await m_files.deleteFileById(item.songID);
}

QCoro::Task<> Player::releaseSong() {
    try {
        co_await m_audioPlayer->unload();
    } catch (const std::exception &error) {
        logFailure("unloading the song", error);
    }
}

void Player::reportUnplayable(const PlayListItem &item) {
    m_messenger.addMessage(Message{EMessageUserType::snack, QStringLiteral("Ошибка"),
                                   QStringLiteral("Невозможно воспроизвести трек SID: ") +
                                       item.songID + QStringLiteral(" | PID: ") + item.id});
}

void Player::fadeIn() {
    const double x = static_cast<double>(m_songPart->msFromBegin()) / FadeInMs;
    if (x < 0)
        setVolumeMultiplier(0.0);
    else if (x > 1)
        setVolumeMultiplier(std::min(m_volumeMultiplier + 0.1, 1.0));
    else
        setVolumeMultiplier(x);
}

void Player::fadeOut() {
    const double x = static_cast<double>(m_songPart->msToEnd()) / FadeOutMs;
    setVolumeMultiplier(std::clamp(x, 0.0, 1.0));
}

void Player::setVolumeMultiplier(std::optional<double> value) {
    if (value)
        m_volumeMultiplier = *value;
    startDetached(applyVolume(), "volume");
}

QCoro::Task<> Player::applyVolume() {
    // A failed change applies the then current values again, a bounded number of times with a
    // pause, so a released or broken output does not make it spin.
    const QPointer<Player> self(this);
    for (int attempt = 0; attempt <= VolumeRetries; ++attempt) {
        if (attempt > 0)
            co_await pause(VolumeRetryPauseMs);
        if (!self)
            co_return;
        bool applied = true;
        try {
            co_await m_audioPlayer->setVolume(m_volume * m_volumeMultiplier);
        } catch (const std::exception &error) {
            logFailure("volume change", error);
            applied = false;
        }
        if (applied || !self)
            co_return;
    }
    qCDebug(lcPlayer) << "volume change given up after" << VolumeRetries << "retries";
}

void Player::setVolume(double value) {
    m_volume = value;
    Q_EMIT volumeChanged();
    setVolumeMultiplier(std::nullopt);
}

void Player::setPlayingState(std::optional<bool> value) {
    if (value == m_playing)
        return;
    const bool wasOn = isPlaying();
    m_playing = value;
    if (wasOn != isPlaying())
        Q_EMIT playingChanged();
}

void Player::setPlaying(bool on) {
    if (on && m_songPart) {
        setPlayingState(true);
        startDetached(startPlaySession(), "play session");
        return;
    }
    const quint64 session = ++m_session; // abandons a session still preparing
    setPlayingState(std::nullopt);
    startDetached(stopAndSwitchOff(session), "stop");
}

QCoro::Task<> Player::stopAndSwitchOff(quint64 session) {
    const QPointer<Player> self(this);
    try {
        co_await m_audioPlayer->stop();
    } catch (const std::exception &error) {
        logFailure("stop", error);
    }
    // A play() after this stop owns the state now.
    if (self && session == m_session)
        setPlayingState(false);
}

void Player::play() {
    setVolumeMultiplier(1.0);
    if (!m_songPart)
        stop();
    else
        setPlaying(true);
}

void Player::stop(StopCause cause) {
    qCDebug(lcPlayer) << "stop:" << cause;
    switch (cause) {
    case StopCause::operatorStop:
        logEnd(PlayLog::End::operatorStop);
        break;
    case StopCause::lowBuffer:
        logEnd(PlayLog::End::lowBuffer);
        break;
    case StopCause::cleared:
        logEnd(PlayLog::End::cleared);
        break;
    }
    setPlaying(false);
    setVolumeMultiplier(1.0);
}

QCoro::Task<bool> Player::stopPreviousSong(std::optional<QString> endedSongID) {
    try {
        // (Each co_await stands alone: g++ 12 mishandles one inside a condition.)
        co_await m_audioPlayer->stop();
        if (!endedSongID)
            co_return true;
        const bool deletable = co_await m_files.canDeleteFile(*endedSongID);
        if (deletable)
            startDetached(m_files.deleteFileById(*endedSongID), "delete ended song");
        co_return true;
    } catch (const std::exception &error) {
        logFailure("stopping the previous song", error);
        co_return false;
    }
}

QCoro::Task<> Player::applyWakeLockRule() {
    const std::optional<int> level = co_await m_battery->batteryLevel();
    const EBatteryState state = co_await m_battery->batteryState();
    const bool low = state == EBatteryState::discharging && level && *level <= LowBatteryPercent;
    co_await m_wakeLock->setEnabled(low);
}

QCoro::Task<> Player::startPlaySession(std::optional<QString> endedSongID, PlayLog::Start cause) {
    const QPointer<Player> self(this);
    const quint64 session = ++m_session;
    auto abandoned = [&] {
        return !self || session != m_session;
    };

    if (m_audioPlayer->state() == AudioPlayer::State::Playing) {
        const bool stopped = co_await stopPreviousSong(endedSongID);
        if (!stopped)
            co_return;
    }
    while (!abandoned() && !m_songPart)
        co_await pause(PartPollMs);
    if (abandoned())
        co_return;

    const SongPart part = *m_songPart;
    bool prepared = true;
    bool brokenFile = false;
    try {
        co_await m_audioPlayer->setSource(makeClipping(part));
        if (m_batteryWakeLockRule && !abandoned())
            co_await applyWakeLockRule();
    } catch (const SourceError &error) {
        logFailure("loading the song", error);
        brokenFile = true;
    } catch (const std::exception &error) {
        logFailure("loading the song", error);
        prepared = false;
    }
    if (abandoned())
        co_return;
    if (brokenFile) {
        startDetached(repairSong(part.item()), "repairing a song");
        co_return;
    }
    if (!prepared) {
        try {
            co_await m_audioPlayer->stop();
        } catch (const std::exception &error) {
            logFailure("stop", error);
        }
        if (self && session == m_session)
            setPlayingState(false);
        co_return;
    }

    setPlayingState(true);
    // The part may have changed while loading; play the one current now, from where it is now.
    const SongPart current = m_songPart ? *m_songPart : part;
    bool played = true;
    bool brokenAudio = false;
    const qint64 fromMs = current.msFromBegin() + current.item().from;
    try {
        co_await m_audioPlayer->playFrom(current.path(), fromMs);
    } catch (const SourceError &error) {
        logFailure("play", error);
        played = false;
        brokenAudio = true;
    } catch (const std::exception &error) {
        logFailure("play", error);
        played = false;
    }
    if (abandoned())
        co_return;
    if (played)
        Q_EMIT soundStarted();
    if (brokenAudio)
        startDetached(repairSong(current.item()), "repairing a song");
    // Played or not, the output must move from here on; the dead-air watch restarts it if not.
    m_startedSession = session;
    if (m_playLog) {
        if (played) {
            m_playLog->started(current.item().id, current.item().songID, fromMs, cause);
            m_sounding = Sounding{current.item().id, current.item().songID};
        } else {
            m_playLog->ended(current.item().id, current.item().songID, PlayLog::End::error);
        }
    }
    // Restarts for dead air stay quiet; the watch tells the operator once it gives up.
    const bool restarting = m_restartedSlotID == current.item().id && m_deadAirRestarts > 0;
    if (!played && !restarting)
        reportUnplayable(current.item());
}
