#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <optional>

/// How a message is presented. The messenger compares positions: 0 is only recorded, 1 is a
/// snack, 2 and above is a dialog.
enum class EMessageUserType : int {
    silent = 0, ///< recorded only
    snack = 1,  ///< a transient notification at the top of the screen
    dialog = 2, ///< a modal dialog with one close button
};

/// A message for the operator.
struct Message {
    EMessageUserType type = EMessageUserType::snack;
    QString title; ///< the snack's bold first line, the dialog's title
    QString text;  ///< the snack's second line, the dialog's content

    bool operator==(const Message &) const = default;
};

/// The one service through which the parts of the player tell the operator something.
///
/// It records every message and presents it by its type; the screens bind to the current snack
/// and the open dialogs. A snack message closes the snack on screen, drops the ones waiting and
/// is handed to the snack queue snackHandOverDelay() (250 ms) later; the queue shows one snack at
/// a time for snackBarDuration() (5 s). Dialogs stack; each is closed by the operator.
class Messenger : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the controller")
    /// Flips after every message, so that a view reading it redraws.
    Q_PROPERTY(bool ping READ ping NOTIFY pingChanged)
    Q_PROPERTY(bool snackVisible READ snackVisible NOTIFY snackChanged)
    Q_PROPERTY(QString snackTitle READ snackTitle NOTIFY snackChanged)
    Q_PROPERTY(QString snackText READ snackText NOTIFY snackChanged)
    /// Increases with every snack shown, so that a view can restart its entry animation.
    Q_PROPERTY(int snackSerial READ snackSerial NOTIFY snackChanged)
    /// The open dialogs, oldest first, each a map {id, title, text}.
    Q_PROPERTY(QVariantList dialogs READ dialogs NOTIFY dialogsChanged)

public:
    explicit Messenger(QObject *parent = nullptr);

    /// Records and presents a message; returns at once (a snack appears later).
    void addMessage(const Message &message);

    /// Every message received, in order of arrival.
    const QList<Message> &messages() const { return m_messages; }

    bool ping() const { return m_ping; }
    /// Flips the ping flag.
    void pingSignal();

    std::chrono::milliseconds snackBarDuration() const { return m_snackBarDuration; }
    /// How long a snack stays on screen; applies to snacks shown afterwards.
    void setSnackBarDuration(std::chrono::milliseconds duration);
    std::chrono::milliseconds snackHandOverDelay() const { return m_handOverDelay; }
    /// The pause between closing the snack on screen and handing the new one over.
    void setSnackHandOverDelay(std::chrono::milliseconds delay) { m_handOverDelay = delay; }

    bool snackVisible() const { return m_snack.has_value(); }
    QString snackTitle() const { return m_snack ? m_snack->title : QString(); }
    QString snackText() const { return m_snack ? m_snack->text : QString(); }
    int snackSerial() const { return m_snackSerial; }
    /// The snack on screen, if any.
    std::optional<Message> currentSnack() const { return m_snack; }
    /// Snacks handed to the queue and waiting for the one on screen to go.
    QList<Message> waitingSnacks() const { return m_waiting; }

    QVariantList dialogs() const;
    int dialogCount() const { return int(m_dialogs.size()); }

    /// Closes the snack on screen (its close button, or a tap on it).
    Q_INVOKABLE void closeSnack();
    /// Closes the dialog with this id (its "Закрыть" button).
    Q_INVOKABLE void closeDialog(int id);

Q_SIGNALS:
    void pingChanged();
    void snackChanged();
    void dialogsChanged();

private:
    void handOverSnack(const Message &message);
    void showNextSnack();

    struct Dialog {
        int id;
        Message message;
    };

    QList<Message> m_messages;
    bool m_ping = false;
    std::chrono::milliseconds m_snackBarDuration{5000};
    std::chrono::milliseconds m_handOverDelay{250};

    std::optional<Message> m_snack;
    int m_snackSerial = 0;
    QList<Message> m_waiting;
    QTimer m_snackTimer;

    QList<Dialog> m_dialogs;
    int m_nextDialogId = 1;
};
