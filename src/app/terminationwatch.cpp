/*
 * Carries a signal from the handler into the Qt event loop over a socket pair: the handler writes
 * to socket 0, and a notifier on socket 1 calls quit().
 */
#include "app/terminationwatch.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Global because a signal handler receives no object pointer; so only one watch can exist at a
// time.
int g_signalSockets[2] = {-1, -1};

void onTerminate(int) {
    const char byte = 1;
    // write() is async-signal-safe; nothing else happens in the handler.
    [[maybe_unused]] const ssize_t written = ::write(g_signalSockets[0], &byte, 1);
}
} // namespace

TerminationWatch::TerminationWatch(QObject *parent)
    : QObject(parent) {
    // Without a socket pair the signals keep their default action and m_notifier stays null.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalSockets) != 0)
        return;
    m_notifier = new QSocketNotifier(g_signalSockets[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [] {
        char byte = 0;
        // The byte has to be taken out, or the notifier would fire again for the same signal.
        [[maybe_unused]] const ssize_t got = ::read(g_signalSockets[1], &byte, 1);
        QCoreApplication::quit();
    });
    // The handlers go in last, when the sockets they write to exist.
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

TerminationWatch::~TerminationWatch() {
    // Handlers were installed only if there is a notifier. They are removed before the sockets
    // close, so no late signal writes to a closed descriptor.
    if (!m_notifier)
        return;
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::close(g_signalSockets[0]);
    ::close(g_signalSockets[1]);
    g_signalSockets[0] = g_signalSockets[1] = -1;
}
#else
// Windows has no SIGTERM to speak of: the service manager closes the window instead.
TerminationWatch::TerminationWatch(QObject *parent)
    : QObject(parent) {}
TerminationWatch::~TerminationWatch() = default;
#endif
