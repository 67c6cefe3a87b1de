#include "services/messenger.h"

#include "common/logging.h"

#include <QVariantMap>

Messenger::Messenger(QObject *parent)
    : QObject(parent) {
    // A coarse timer may fire up to 5 % early; a snack stays its full time.
    m_snackTimer.setTimerType(Qt::PreciseTimer);
    m_snackTimer.setSingleShot(true);
    m_snackTimer.setInterval(m_snackBarDuration);
    connect(&m_snackTimer, &QTimer::timeout, this, &Messenger::closeSnack);
}

void Messenger::addMessage(const Message &message) {
    m_messages << message;
    qCDebug(lcMessenger) << "message" << int(message.type) << message.title << message.text;

    const int position = static_cast<int>(message.type);
    if (position >= static_cast<int>(EMessageUserType::dialog)) {
        m_dialogs << Dialog{m_nextDialogId++, message};
        Q_EMIT dialogsChanged();
        pingSignal();
        return;
    }
    if (position == static_cast<int>(EMessageUserType::snack)) {
        // The new snack replaces whatever is on screen or queued; snacks still in their own
        // hand-over pause are not queued yet and follow in order of arrival.
        m_waiting.clear();
        if (m_snack) {
            m_snackTimer.stop();
            m_snack.reset();
            Q_EMIT snackChanged();
        }
        // Bound to this object: a hand-over pending when the messenger goes is dropped with it.
        QTimer::singleShot(m_handOverDelay, Qt::PreciseTimer, this, [this, message] {
            handOverSnack(message);
            pingSignal();
        });
        return;
    }
    pingSignal();
}

void Messenger::pingSignal() {
    m_ping = !m_ping;
    Q_EMIT pingChanged();
}

void Messenger::setSnackBarDuration(std::chrono::milliseconds duration) {
    m_snackBarDuration = duration;
    m_snackTimer.setInterval(duration);
}

QVariantList Messenger::dialogs() const {
    QVariantList list;
    for (const Dialog &dialog : m_dialogs) {
        list << QVariantMap{{QStringLiteral("id"), dialog.id},
                            {QStringLiteral("title"), dialog.message.title},
                            {QStringLiteral("text"), dialog.message.text}};
    }
    return list;
}

void Messenger::closeSnack() {
    if (!m_snack)
        return;
    m_snackTimer.stop();
    m_snack.reset();
    // The next waiting snack takes the place at once: one change for the screen.
    if (!m_waiting.isEmpty())
        showNextSnack();
    else
        Q_EMIT snackChanged();
}

void Messenger::closeDialog(int id) {
    const auto removed = m_dialogs.removeIf([id](const Dialog &dialog) { return dialog.id == id; });
    if (removed > 0)
        Q_EMIT dialogsChanged();
}

void Messenger::handOverSnack(const Message &message) {
    m_waiting << message;
    showNextSnack();
}

void Messenger::showNextSnack() {
    if (m_snack || m_waiting.isEmpty())
        return;
    m_snack = m_waiting.takeFirst();
    ++m_snackSerial;
    m_snackTimer.start();
    Q_EMIT snackChanged();
}
