#pragma once

#include <QtGlobal>

#include <vector>

namespace testsupport {

/// A loopback port whose accept queue is full: the kernel drops new SYNs, so a connect to it
/// never completes and the client's connect time-out fires.
class FullBacklog {
public:
    FullBacklog();
    ~FullBacklog() { close(); }
    FullBacklog(const FullBacklog &) = delete;
    FullBacklog &operator=(const FullBacklog &) = delete;

    void close();
    quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    std::vector<int> m_fillers;
    quint16 m_port = 0;
};

} // namespace testsupport
