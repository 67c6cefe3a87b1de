#include "services/playbackpolicy.h"

#include "services/files.h"
#include "services/messenger.h"
#include "services/player.h"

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

PlaybackPolicy::PlaybackPolicy(Files &files, Player &player, Messenger &messenger, QObject *parent)
    : QObject(parent)
    , m_files(files)
    , m_player(player)
    , m_messenger(messenger) {
    connect(&files, &Files::bufferSignalChanged, this, &PlaybackPolicy::bufferRecomputed);
}

void PlaybackPolicy::bufferRecomputed() {
    bool wait = m_waitForBuffer;
    const BufferAction action = onBuffer(wait, m_files.bufferDuration(), m_player.isPlaying());
    setWaitForBuffer(wait);
    switch (action) {
    case BufferAction::play:
        m_player.play();
        break;
    case BufferAction::stop:
        m_player.stop();
        break;
    case BufferAction::none:
        break;
    }
}

void PlaybackPolicy::pressPlay() {
    if (m_files.bufferDuration() <= BufferThreshold) {
        setWaitForBuffer(!m_waitForBuffer);
        if (m_waitForBuffer) {
            m_messenger.addMessage(Message{
                EMessageUserType::snack, tr("Ожидание буфера"),
                tr("Музыка начнёт играть автоматически, когда размер буфера превысит 360 секунд")});
        }
        return;
    }
    if (m_player.isPlaying())
        m_player.stop();
    else
        m_player.play();
}

void PlaybackPolicy::stopForClear() {
    if (m_player.isPlaying())
        m_player.stop();
}

void PlaybackPolicy::setWaitForBuffer(bool wait) {
    if (m_waitForBuffer == wait)
        return;
    m_waitForBuffer = wait;
    Q_EMIT waitForBufferChanged();
}
