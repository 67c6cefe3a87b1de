#include "screens/homescreen.h"

#include "app/appstate.h"
#include "app/detachedtask.h"
#include "env/era.h"
#include "services/files.h"
#include "services/player.h"

#include <QLoggingCategory>
#include <QPointer>

#include <algorithm>
#include <cmath>

// The masked token of a single tap is a debug line for developers; release builds drop it.
#ifdef MELODECK_DEVELOPMENT_BUILD
Q_LOGGING_CATEGORY(lcHome, "melodeck.home")
#else
Q_LOGGING_CATEGORY(lcHome, "melodeck.home", QtInfoMsg)
#endif

namespace {

constexpr auto ListenerName = "homeScreenBufferListener";

QCoro::Task<> clearStore(Files &files)
{
    co_await files.clear();
}

} // namespace

HomeScreen::Rings HomeScreen::rings(bool partToggle, std::optional<double> remaining)
{
    const double r = std::clamp(remaining.value_or(1.0), 0.0, 1.0);
    return partToggle ? Rings{1.0, r} : Rings{r, 0.0};
}

HomeScreen::PlayButton HomeScreen::playButton(qint64 bufferMicros, bool playing)
{
    PlayButton button;
    button.visible = bufferMicros / 1000 != 0;
    if (bufferMicros <= BufferThreshold)
        button = {button.visible, true, FaintAlpha};
    else if (playing)
        button = {button.visible, true, ButtonAlpha};
    else
        button = {button.visible, false, ButtonAlpha};
    return button;
}

HomeScreen::BufferAction HomeScreen::bufferListener(bool &waitForBuffer, qint64 bufferMicros, bool playing)
{
    if (waitForBuffer && bufferMicros >= BufferThreshold) {
        waitForBuffer = false;
        return BufferAction::play;
    }
    if (playing && bufferMicros < BufferThreshold)
        return BufferAction::stop;
    return BufferAction::none;
}

QString HomeScreen::maskToken(const QString &token)
{
    const qsizetype hidden = std::max<qsizetype>(0, token.size() - 4);
    return QString(hidden, QLatin1Char('*')) + token.right(token.size() - hidden);
}

QString HomeScreen::volumeLabel(double value)
{
    return QString::number(std::lround(value * 100));
}

HomeScreen::HomeScreen(AppState &state, const PackageInfo &packageInfo, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_packageInfo(packageInfo)
{
    connect(&state, &AppState::heartbeatChanged, this, &HomeScreen::refresh);
    if (Device *device = state.device())
        connect(device, &Device::statusChanged, this, &HomeScreen::refresh);
    if (Api *api = state.api())
        connect(api, &Api::isConnectedChanged, this, &HomeScreen::refresh);
    Files *files = state.files();
    Player *player = state.player();
    if (player) {
        connect(player, &Player::playingChanged, this, &HomeScreen::refresh);
        connect(player, &Player::volumeChanged, this, &HomeScreen::refresh);
        connect(player, &Player::songPartChanged, this, &HomeScreen::refresh);
    }
    if (files)
        connect(files, &Files::bufferSignalChanged, this, &HomeScreen::refresh);
    if (files && player) {
        // The listener belongs to the music store, not to this screen: it keeps acting on this
        // screen's flag for the rest of the run. Once the screen is gone and its flag is down it
        // does exactly what the newest listener does, so it gives way to that one.
        auto *listener = new QObject(files);
        listener->setObjectName(QLatin1String(ListenerName));
        const QPointer<HomeScreen> screen(this);
        const std::shared_ptr<bool> wait = m_waitForBuffer;
        connect(files, &Files::bufferSignalChanged, listener, [files, player, listener, screen, wait] {
            if (!screen && !*wait) {
                const auto listeners =
                    files->findChildren<QObject *>(QLatin1String(ListenerName), Qt::FindDirectChildrenOnly);
                if (listeners.size() > 1 && listeners.last() != listener) {
                    listener->deleteLater();
                    return;
                }
            }
            switch (bufferListener(*wait, files->bufferDuration(), player->isPlaying())) {
            case BufferAction::play:
                if (screen)
                    Q_EMIT screen->waitForBufferChanged();
                player->play();
                break;
            case BufferAction::stop:
                player->stop();
                break;
            case BufferAction::none:
                break;
            }
        });
    }
    m_frame = readFrame();
}

HomeScreen::~HomeScreen() = default;

qint64 HomeScreen::bufferMicros() const
{
    const Files *files = m_state.files();
    return files ? files->bufferDuration() : 0;
}

HomeScreen::Frame HomeScreen::readFrame() const
{
    Frame frame;
    const Device *device = m_state.device();
    frame.active = device && device->status() == EDeviceStatus::active;
    const Api *api = m_state.api();
    frame.connected = !api || api->isConnected();
    const Player *player = m_state.player();
    const qint64 buffer = bufferMicros();
    frame.playing = player && player->isPlaying();
    frame.rings = rings(player && player->partToggle(),
                        player && player->hasSongPart() ? std::optional(1.0 - player->completeValue())
                                                        : std::nullopt);
    frame.button = playButton(buffer, frame.playing);
    frame.bufferDays = env::formatDurationDD(buffer);
    frame.bufferTime = env::formatDurationHHMMSS(buffer);
    frame.volume = player ? player->volume() : 0.0;
    return frame;
}

void HomeScreen::refresh()
{
    Frame frame = readFrame();
    if (frame == m_frame)
        return;
    m_frame = std::move(frame);
    Q_EMIT frameChanged();
}

void HomeScreen::setWaitForBuffer(bool wait)
{
    if (*m_waitForBuffer == wait)
        return;
    *m_waitForBuffer = wait;
    Q_EMIT waitForBufferChanged();
}

void HomeScreen::pressPlay()
{
    Player *player = m_state.player();
    if (!player)
        return;
    if (bufferMicros() <= BufferThreshold) {
        setWaitForBuffer(!*m_waitForBuffer);
        if (*m_waitForBuffer) {
            m_state.messenger()->addMessage(
                Message{EMessageUserType::snack, QStringLiteral("Ожидание буфера"),
                        QStringLiteral("Музыка начнёт играть автоматически, когда размер буфера превысит 360 секунд")});
        }
        return;
    }
    if (player->isPlaying())
        player->stop();
    else
        player->play();
}

void HomeScreen::tapReadout()
{
    const Device *device = m_state.device();
    const QString token = device ? device->token().value_or(QString()) : QString();
    qCDebug(lcHome).noquote() << maskToken(token);
}

void HomeScreen::openServiceSheet()
{
    const Files *files = m_state.files();
    m_sheetOpen = true;
    m_clearBufferDimmed = files && files->isClearing();
    m_confirmation = Confirmation::none;
    Q_EMIT sheetChanged();
}

void HomeScreen::takeSheetFrom(const HomeScreen &previous)
{
    m_sheetOpen = previous.m_sheetOpen;
    m_clearBufferDimmed = previous.m_clearBufferDimmed;
    m_confirmation = previous.m_confirmation;
    Q_EMIT sheetChanged();
}

void HomeScreen::closeServiceSheet()
{
    closeSheet();
}

void HomeScreen::closeSheet()
{
    if (!m_sheetOpen && m_confirmation == Confirmation::none)
        return;
    m_sheetOpen = false;
    m_confirmation = Confirmation::none;
    Q_EMIT sheetChanged();
}

void HomeScreen::askClearPlaylist()
{
    if (!m_sheetOpen)
        return;
    m_confirmation = Confirmation::playlist;
    Q_EMIT sheetChanged();
}

void HomeScreen::askClearBuffer()
{
    const Files *files = m_state.files();
    if (!m_sheetOpen || (files && files->isClearing()))
        return;
    m_confirmation = Confirmation::buffer;
    Q_EMIT sheetChanged();
}

void HomeScreen::answerConfirmation(bool yes)
{
    const Confirmation asked = m_confirmation;
    if (asked == Confirmation::none)
        return;
    if (yes) {
        if (Player *player = m_state.player(); player && player->isPlaying())
            player->stop();
        if (asked == Confirmation::playlist) {
            if (Playlist *playlist = m_state.playlist())
                playlist->clear();
        } else if (Files *files = m_state.files()) {
            startDetached(clearStore(*files), "clearing the music store");
        }
    }
    closeSheet();
}

void HomeScreen::setVolume(double value)
{
    if (Player *player = m_state.player())
        player->setVolume(value);
}

QString HomeScreen::confirmationName() const
{
    switch (m_confirmation) {
    case Confirmation::none:
        return {};
    case Confirmation::playlist:
        return QStringLiteral("playlist");
    case Confirmation::buffer:
        return QStringLiteral("buffer");
    }
    return {};
}

QString HomeScreen::confirmationTitle() const
{
    return m_confirmation == Confirmation::none ? QString() : QStringLiteral("Подтверждение");
}

QString HomeScreen::confirmationText() const
{
    switch (m_confirmation) {
    case Confirmation::none:
        return {};
    case Confirmation::playlist:
        return QStringLiteral("Действительно хотите очистить плейлист? За действием последует повторная "
                              "загрузка актуальных плейлистов.");
    case Confirmation::buffer:
        return QStringLiteral("Действительно хотите очистить буфер? За действием последует повторная "
                              "загрузка актуального потока.");
    }
    return {};
}
