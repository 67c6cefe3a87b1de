#pragma once

#include <QObject>

class QSocketNotifier;

/// Turns SIGTERM (how systemd and other service managers stop the player) and SIGINT (Ctrl+C in
/// the terminal that started it) into an orderly quit
/// through the event loop, so the root view is disposed in order. The signal handler only writes
/// a byte to a socket pair; the event loop reads it and quits.
class TerminationWatch : public QObject {
    Q_OBJECT

public:
    explicit TerminationWatch(QObject *parent = nullptr);
    ~TerminationWatch() override;

private:
    QSocketNotifier *m_notifier = nullptr;
};
