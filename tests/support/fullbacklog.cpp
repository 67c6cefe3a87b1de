/*
 * Makes a listener on a free loopback port and uses up its accept queue with connections that
 * nobody accepts.
 */
#include "support/fullbacklog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

FullBacklog::FullBacklog() {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address asks for port 0, so the kernel picks a free one, and getsockname() reads it back
    // for m_port.
    if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::listen(m_listener, 0) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("cannot make the full-backlog listener");
    m_port = ntohs(address.sin_port);
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, since a connect that finds the queue full would otherwise hang the
        // constructor.
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<sockaddr *>(&address), length);
        m_fillers.push_back(filler);
    }
    // The first filler completes its handshake and fills the queue.
    pollfd first{m_fillers.front(), POLLOUT, 0};
    ::poll(&first, 1, 2000);
}

void FullBacklog::close() {
    for (const int fd : m_fillers)
        ::close(fd);
    m_fillers.clear();
    if (m_listener >= 0)
        ::close(m_listener);
    // Lets close() run again from the destructor after a test has called it.
    m_listener = -1;
}

} // namespace testsupport
