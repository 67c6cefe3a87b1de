/*
 * Turns the state of the services behind AppState into two cached readings, the frame and the ring
 * fractions, and signals the view when a new reading differs from the cached one. The heartbeat
 * and the service signals lead to refresh(), while presses go the other way, to the playback
 * policy, the player or the stores. The service sheet and its confirmation are local state: a
 * question can be asked only over an open sheet, and an answer closes both. Services are fetched
 * from the state at each use and may be null, so each reader has a fallback.
 */
#include "screens/homescreen.h"

#include "app/appstate.h"
#include "common/detachedtask.h"
#include "common/logging.h"
#include "env/era.h"
#include "services/files.h"
#include "services/player.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

namespace {

// The player lets go of its song first: a file that is open cannot be deleted on Windows.
QCoro::Task<> clearStore(QPointer<Files> files, QPointer<Player> player) {
    if (player)
        co_await player->releaseSong();
    // The files object may be destroyed while the task waits for the player; the QPointer then
    // reads as null and the clear is skipped.
    if (files)
        co_await files->clear();
}

} // namespace

HomeScreen::Rings HomeScreen::rings(bool partToggle, std::optional<double> remaining) {
    // No slot counts as a whole one left. With 0.25 left the result is outer 0.25 and inner 0
    // while the toggle is false, outer 1 and inner 0.25 while it is true.
    const double r = std::clamp(remaining.value_or(1.0), 0.0, 1.0);
    return partToggle ? Rings{1.0, r} : Rings{r, 0.0};
}

HomeScreen::PlayButton HomeScreen::playButton(qint64 bufferMicros, bool playing) {
    PlayButton button;
    // Whole milliseconds decide: 999 microseconds divide down to 0 and hide the button, 1000 show
    // it.
    button.visible = bufferMicros / 1000 != 0;
    // Tested before `playing`, so a buffer at or below the threshold gives the faint error look
    // even during playback.
    if (bufferMicros <= BufferThreshold)
        button = {button.visible, true, FaintAlpha};
    else if (playing)
        button = {button.visible, true, ButtonAlpha};
    else
        button = {button.visible, false, ButtonAlpha};
    return button;
}

QString HomeScreen::maskToken(const QString &token) {
    // Ten characters give six stars and the last four; the floor of zero keeps the count from
    // going negative for shorter tokens.
    const qsizetype hidden = std::max<qsizetype>(0, token.size() - 4);
    return QString(hidden, QLatin1Char('*')) + token.right(token.size() - hidden);
}

QString HomeScreen::volumeLabel(double value) {
    // Rounded, not truncated: 0.29 * 100 is slightly below 29 in binary and would otherwise read
    // 28.
    return QString::number(std::lround(value * 100));
}

HomeScreen::HomeScreen(AppState &state, const QString &version, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_version(version) {
    connect(&state, &AppState::heartbeatChanged, this, &HomeScreen::refresh);
    // A service that is null now gets no connection. Its values still reach the frame on a
    // heartbeat, because refresh() asks the state for the services again.
    if (Device *device = state.device())
        connect(device, &Device::statusChanged, this, &HomeScreen::refresh);
    if (Api *api = state.api())
        connect(api, &Api::isConnectedChanged, this, &HomeScreen::refresh);
    if (Player *player = state.player()) {
        connect(player, &Player::playingChanged, this, &HomeScreen::refresh);
        connect(player, &Player::volumeChanged, this, &HomeScreen::refresh);
        connect(player, &Player::songPartChanged, this, &HomeScreen::refresh);
    }
    if (Files *files = state.files())
        connect(files, &Files::bufferSignalChanged, this, &HomeScreen::refresh);
    // This value is not part of the frame, so the policy's signal is passed straight on instead of
    // going through refresh().
    if (PlaybackPolicy *policy = state.playbackPolicy())
        connect(policy, &PlaybackPolicy::waitForBufferChanged, this,
                &HomeScreen::waitForBufferChanged);
    // Read directly and not through refresh(), so the getters are right from the start and no
    // signal is emitted during construction.
    m_frame = readFrame();
    m_rings = readRings();
}

HomeScreen::~HomeScreen() = default;

qint64 HomeScreen::bufferMicros() const {
    const Files *files = m_state.files();
    return files ? files->bufferDuration() : 0;
}

HomeScreen::Frame HomeScreen::readFrame() const {
    Frame frame;
    const Device *device = m_state.device();
    frame.active = device && device->status() == EDeviceStatus::active;
    const Api *api = m_state.api();
    // Without an API object the screen counts as connected, whereas a missing device or player
    // reads as inactive or not playing.
    frame.connected = !api || api->isConnected();
    const Player *player = m_state.player();
    const qint64 buffer = bufferMicros();
    frame.playing = player && player->isPlaying();
    frame.button = playButton(buffer, frame.playing);
    frame.bufferDays = env::formatDurationDD(buffer);
    frame.bufferTime = env::formatDurationHHMMSS(buffer);
    frame.volume = player ? player->volume() : 0.0;
    return frame;
}

HomeScreen::Rings HomeScreen::readRings() const {
    const Player *player = m_state.player();
    // The player reports the part already played, so 0.25 complete becomes 0.75 remaining.
    return rings(player && player->partToggle(), player && player->hasSongPart()
                                                     ? std::optional(1.0 - player->completeValue())
                                                     : std::nullopt);
}

void HomeScreen::refresh() {
    // The new value is stored before the signal, because bindings read the getters while it is
    // being emitted.
    if (const Rings now = readRings(); now != m_rings) {
        m_rings = now;
        Q_EMIT ringsChanged();
    }
    if (Frame frame = readFrame(); frame != m_frame) {
        m_frame = std::move(frame);
        Q_EMIT frameChanged();
    }
}

void HomeScreen::setVersion(const QString &version) {
    if (version == m_version)
        return;
    m_version = version;
    Q_EMIT versionTextChanged();
}

bool HomeScreen::waitForBuffer() const {
    const PlaybackPolicy *policy = m_state.playbackPolicy();
    return policy && policy->waitForBuffer();
}

void HomeScreen::pressPlay() {
    if (PlaybackPolicy *policy = m_state.playbackPolicy())
        policy->pressPlay();
}

void HomeScreen::tapReadout() {
    const Device *device = m_state.device();
    const QString token = device ? device->token().value_or(QString()) : QString();
    qCDebug(lcHome).noquote() << maskToken(token);
}

void HomeScreen::openServiceSheet() {
    const Files *files = m_state.files();
    m_sheetOpen = true;
    // A snapshot from the moment of opening. askClearBuffer() asks the files again, so a dimmed
    // entry works once the running clear has ended.
    m_clearBufferDimmed = files && files->isClearing();
    m_confirmation = Confirmation::None;
    Q_EMIT sheetChanged();
}

void HomeScreen::closeServiceSheet() {
    closeSheet();
}

void HomeScreen::closeSheet() {
    // With nothing open there is nothing to announce, so repeated closing emits no signal.
    if (!m_sheetOpen && m_confirmation == Confirmation::None)
        return;
    m_sheetOpen = false;
    m_confirmation = Confirmation::None;
    Q_EMIT sheetChanged();
}

void HomeScreen::askClearPlaylist() {
    if (!m_sheetOpen)
        return;
    m_confirmation = Confirmation::Playlist;
    Q_EMIT sheetChanged();
}

void HomeScreen::askClearBuffer() {
    const Files *files = m_state.files();
    if (!m_sheetOpen || (files && files->isClearing()))
        return;
    m_confirmation = Confirmation::Buffer;
    Q_EMIT sheetChanged();
}

void HomeScreen::answerConfirmation(bool yes) {
    // The first answer resets the question through closeSheet(), so a second one finds None and
    // does nothing.
    const Confirmation asked = m_confirmation;
    if (asked == Confirmation::None)
        return;
    if (yes) {
        // The policy is told before the playlist or the files are touched, for both questions.
        if (PlaybackPolicy *policy = m_state.playbackPolicy())
            policy->stopForClear();
        if (asked == Confirmation::Playlist) {
            if (Playlist *playlist = m_state.playlist())
                playlist->clear();
        } else if (Files *files = m_state.files()) {
            // Nothing here waits for the clear, so the sheet closes while it may still be running.
            startDetached(clearStore(files, m_state.player()), "clearing the music store");
        }
    }
    closeSheet();
}

void HomeScreen::setVolume(double value) {
    // The frame is not changed here; the new volume comes back through volumeChanged and
    // refresh().
    if (Player *player = m_state.player())
        player->setVolume(value);
}

QString HomeScreen::confirmationTitle() const {
    return m_confirmation == Confirmation::None ? QString() : tr("Подтверждение");
}

QString HomeScreen::confirmationText() const {
    switch (m_confirmation) {
    case Confirmation::None:
        return {};
    case Confirmation::Playlist:
        return tr("Действительно хотите очистить плейлист? За действием последует повторная "
                  "загрузка актуальных плейлистов.");
    case Confirmation::Buffer:
        return tr("Действительно хотите очистить буфер? За действием последует повторная "
                  "загрузка актуального потока.");
    }
    return {};
}
