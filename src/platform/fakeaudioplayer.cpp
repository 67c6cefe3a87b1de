/*
 * Stands in for an audio player in tests. Each asynchronous operation is packed into a Command and
 * sent through perform(), which logs it, may hold it, decides whether it fails and only then lets
 * apply() change the state. The position is a base value plus the clock time since that base was
 * taken, so code that changes the state or the stall flag settles the base first. The file held
 * open is tracked alongside, so that a deletion during playback can be reported afterwards.
 */
#include "platform/fakeaudioplayer.h"

#include <QCoroTimer>

#include "platform/platformerror.h"

#include <QCoroSignal>
#include <QFileInfo>

QString FakeAudioPlayer::Command::toString() const {
    switch (operation) {
    case Operation::SetLoopMode:
        return QStringLiteral("setLoopMode %1").arg(value != 0 ? "on" : "off");
    case Operation::SetSource:
        return QStringLiteral("setSource %1").arg(path);
    case Operation::PlayFrom:
        return QStringLiteral("playFrom %1 %2").arg(path).arg(positionMs);
    case Operation::Stop:
        return QStringLiteral("stop");
    case Operation::Unload:
        return QStringLiteral("unload");
    case Operation::SetVolume:
        return QStringLiteral("setVolume %1").arg(value);
    case Operation::Release:
        return QStringLiteral("release");
    }
    return {};
}

FakeAudioPlayer::FakeAudioPlayer(const Clock *clock, QObject *parent)
    : AudioPlayer(parent)
    , m_clock(clock) {}

qint64 FakeAudioPlayer::positionMs() const {
    if (!m_clock || m_stalled || m_state != State::Playing)
        return m_positionMs;
    // The clock counts microseconds and the position milliseconds: a base of 1000 taken at
    // 5,000,000 µs reads as 3500 at 7,500,000 µs.
    return m_positionMs + (m_clock->monotonicMicros() - m_positionSince) / 1000;
}

void FakeAudioPlayer::setStalled(bool stalled) {
    // Settled before the flag changes: entering a stall banks the time played so far, and leaving
    // one restarts the count from now, so the stalled time is not added.
    m_positionMs = positionMs();
    m_positionSince = m_clock ? m_clock->monotonicMicros() : 0;
    m_stalled = stalled;
}

QCoro::Task<> FakeAudioPlayer::setLoopMode(bool loop) {
    return perform({Operation::SetLoopMode, {}, 0, loop ? 1.0 : 0.0});
}

QCoro::Task<> FakeAudioPlayer::setSource(QString localPath) {
    return perform({Operation::SetSource, localPath, 0, 0});
}

QCoro::Task<> FakeAudioPlayer::playFrom(QString localPath, qint64 positionMs) {
    return perform({Operation::PlayFrom, localPath, positionMs, 0});
}

QCoro::Task<> FakeAudioPlayer::stop() {
    return perform({Operation::Stop, {}, 0, 0});
}

QCoro::Task<> FakeAudioPlayer::unload() {
    return perform({Operation::Unload, {}, 0, 0});
}

QCoro::Task<> FakeAudioPlayer::setVolume(double volume) {
    return perform({Operation::SetVolume, {}, 0, volume});
}

QCoro::Task<> FakeAudioPlayer::release() {
    return perform({Operation::Release, {}, 0, 0});
}

void FakeAudioPlayer::setBrokenFile(const QString &path, bool broken) {
    if (broken)
        m_brokenFiles.insert(path);
    else
        m_brokenFiles.remove(path);
}

QStringList FakeAudioPlayer::filesDeletedWhileOpen() const {
    // A file still held is checked at the time of the call and added to the copy only, so asking
    // twice does not record it twice.
    QStringList files = m_deletedWhileOpen;
    if (!m_openFile.isEmpty() && !QFileInfo::exists(m_openFile))
        files << m_openFile;
    return files;
}

void FakeAudioPlayer::holdFile(const QString &path) {
    // Letting go of a file that is gone already: something deleted it while it was open.
    if (!m_openFile.isEmpty() && !QFileInfo::exists(m_openFile))
        m_deletedWhileOpen << m_openFile;
    // Like a real player, it cannot hold a file that is not there.
    m_openFile = QFileInfo::exists(path) ? path : QString();
}

QStringList FakeAudioPlayer::log() const {
    QStringList lines;
    for (const Command &command : m_commands)
        lines << command.toString();
    return lines;
}

void FakeAudioPlayer::setFailing(Operation operation, bool failing) {
    if (failing)
        m_failing.insert(operation);
    else
        m_failing.remove(operation);
}

void FakeAudioPlayer::setHolding(Operation operation, bool holding) {
    if (holding)
        m_holding.insert(operation);
    else
        m_holding.remove(operation);
}

QList<FakeAudioPlayer::Command> FakeAudioPlayer::pending() const {
    QList<Command> commands;
    for (const Held &held : m_held)
        commands << held.command;
    return commands;
}

bool FakeAudioPlayer::completePending(bool succeed, int index) {
    if (index < 0 || index >= m_held.size())
        return false;
    // The waiting coroutine picks the result up at its next poll, so the operation's effect is not
    // there yet when this returns. Taking the entry out moves later calls down by one index.
    m_heldResults.insert(m_held.takeAt(index).id, succeed);
    Q_EMIT pendingCompleted(QPrivateSignal());
    return true;
}

void FakeAudioPlayer::setState(State state) {
    if (state == m_state)
        return;
    // Read while m_state still has its old value: leaving Playing freezes the position reached,
    // and entering it starts counting from now.
    m_positionMs = positionMs();
    m_positionSince = m_clock ? m_clock->monotonicMicros() : 0;
    m_state = state;
    Q_EMIT stateChanged(state);
}

QCoro::Task<> FakeAudioPlayer::perform(Command command) {
    m_commands << command;
    Q_EMIT commandReceived(command);
    // Like the real player: nothing works after release(), which itself may be repeated.
    const auto usable = [&] {
        return !m_released || command.operation == Operation::Release;
    };
    // Sampled on arrival, so a setFailing() made while the call is held does not change its
    // outcome.
    bool succeed = !m_failing.contains(command.operation) && usable();
    if (m_holding.contains(command.operation)) {
        const quint64 id = ++m_nextHeldId;
        m_held << Held{id, command};
        // Polled rather than woken by a signal: QCoro 0.8 can resume a destroyed waiter when one
        // emission wakes several coroutines that await the same signal.
        const std::shared_ptr<bool> alive = m_alive;
        // The flag is tested first, through the coroutine's own shared pointer, because the fake
        // and its members may be gone after a wait.
        while (*alive && !m_heldResults.contains(id))
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (!*alive) // the fake went away with the call still held
            throw PlatformError(QStringLiteral("fake audio player destroyed"));
        // take() stands first so that the stored result is removed whatever the other conditions
        // say. usable() is asked again because a release() may have completed during the wait.
        succeed = m_heldResults.take(id) && succeed && usable();
    }
    if (!succeed)
        throw PlatformError(QStringLiteral("fake audio player: %1 failed").arg(command.toString()));
    const bool loads =
        command.operation == Operation::SetSource || command.operation == Operation::PlayFrom;
    // Tested before apply(), so a broken file leaves the earlier source, state and open file as
    // they were.
    if (loads && m_brokenFiles.contains(command.path))
        throw SourceError(
            QStringLiteral("fake audio player: %1 is no audio").arg(command.toString()));
    apply(command);
}

void FakeAudioPlayer::apply(const Command &command) {
    switch (command.operation) {
    case Operation::SetLoopMode:
        m_loop = command.value != 0;
        break;
    case Operation::SetSource:
        m_source = command.path;
        holdFile(command.path);
        break;
    case Operation::PlayFrom:
        m_source = command.path;
        holdFile(command.path);
        setState(State::Playing);
        // Written after setState(), which overwrites the base with the old position. It also
        // covers a play while already playing, where setState() returns early and the position
        // must still jump.
        m_positionMs = command.positionMs;
        m_positionSince = m_clock ? m_clock->monotonicMicros() : 0;
        break;
    case Operation::Stop:
        setState(State::Stopped);
        holdFile({});
        break;
    case Operation::Unload:
        setState(State::Stopped);
        // Stop and release keep the source's path; unload alone forgets it.
        m_source.clear();
        holdFile({});
        break;
    case Operation::SetVolume:
        m_volume = command.value;
        break;
    case Operation::Release:
        // Set before setState(), so a slot on stateChanged already finds the player released.
        m_released = true;
        setState(State::Stopped);
        holdFile({});
        break;
    }
}
