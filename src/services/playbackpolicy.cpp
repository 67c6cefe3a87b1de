#include "services/playbackpolicy.h"

#include "common/logging.h"
#include "common/preferences.h"
#include "services/files.h"
#include "services/messenger.h"
#include "services/player.h"

#include <QSettings>

PlaybackPolicy::BufferAction PlaybackPolicy::onBuffer(bool &waitForBuffer, qint64 bufferMicros,
                                                      bool playing) {
    if (waitForBuffer && bufferMicros >= BufferThreshold) {
        waitForBuffer = false;
        return BufferAction::play;
    }
    if (playing && bufferMicros < BufferThreshold)
        return BufferAction::stop;
    return BufferAction::none;
}

PlaybackPolicy::PlaybackPolicy(Files &files, Player &player, Messenger &messenger,
                               QSettings &preferences, QObject *parent)
    : QObject(parent)
    , m_files(files)
    , m_player(player)
    , m_messenger(messenger)
    , m_preferences(preferences) {
    m_intendsToPlay =
        m_preferences.value(QLatin1String(IntentKey)).toString() == QLatin1String(IntentPlay);
    m_waitForBuffer = m_intendsToPlay;
    connect(&files, &Files::bufferSignalChanged, this, &PlaybackPolicy::bufferRecomputed);
    // A start held back for want of a slot goes ahead once the player has one.
    connect(&player, &Player::songPartChanged, this, [this] {
        if (m_waitForBuffer)
            bufferRecomputed();
    });
}

void PlaybackPolicy::bufferRecomputed() {
    bool wait = m_waitForBuffer;
    const BufferAction action = onBuffer(wait, m_files.bufferDuration(), m_player.isPlaying());
    switch (action) {
    case BufferAction::play:
        // Without a current slot (the buffer may be known before the first tick found one)
        // there is nothing to play yet: the wait stays armed rather than being spent.
        if (!m_player.hasSongPart())
            break;
        setWaitForBuffer(wait);
        m_player.play();
        break;
    case BufferAction::stop:
        m_player.stop(Player::StopCause::lowBuffer);
        // The operator still wants music: it comes back once the buffer is enough again.
        setWaitForBuffer(wait || m_intendsToPlay);
        break;
    case BufferAction::none:
        setWaitForBuffer(wait);
        break;
    }
}

void PlaybackPolicy::pressPlay() {
    if (m_files.bufferDuration() <= BufferThreshold) {
        setWaitForBuffer(!m_waitForBuffer);
        setIntent(m_waitForBuffer);
        if (m_waitForBuffer) {
            m_messenger.addMessage(Message{
                EMessageUserType::snack, tr("Ожидание буфера"),
                tr("Музыка начнёт играть автоматически, когда размер буфера превысит 360 секунд")});
        }
        return;
    }
    if (m_player.isPlaying()) {
        setIntent(false);
        m_player.stop(Player::StopCause::operatorStop);
    } else {
        setIntent(true);
        m_player.play();
    }
}

void PlaybackPolicy::stopForClear() {
    setIntent(false);
    setWaitForBuffer(false);
    if (m_player.isPlaying())
        m_player.stop(Player::StopCause::cleared);
}

void PlaybackPolicy::setWaitForBuffer(bool wait) {
    if (m_waitForBuffer == wait)
        return;
    m_waitForBuffer = wait;
    Q_EMIT waitForBufferChanged();
}

void PlaybackPolicy::setIntent(bool play) {
    m_intendsToPlay = play;
    m_preferences.setValue(QLatin1String(IntentKey), QLatin1String(play ? IntentPlay : IntentStop));
    m_preferences.sync();
    // Playback goes on as chosen; only the next start would not know the choice.
    if (m_preferences.status() != QSettings::NoError)
        qCWarning(lcPlayer) << "the operator's choice to" << (play ? "play" : "stop")
                            << "could not be stored";
}
