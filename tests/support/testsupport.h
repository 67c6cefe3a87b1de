#pragma once

// Small helpers shared by the tests.

#include "env/playlistitem.h"
#include "services/playlist.h"

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <QtGlobal>

#include <exception>
#include <optional>
#include <utility>

namespace testsupport {

/// Runs a coroutine to completion on a local event loop and returns its result. A task that
/// does not finish within the time limit ends the test program: the suspended coroutine still
/// refers to this function's locals, so returning (or throwing) would leave it dangling.
template <typename T> T runTask(QCoro::Task<T> task, int timeoutMs = 30000) {
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto waiter = [&]() -> QCoro::Task<> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = waiter();
    if (!done) {
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!done)
        qFatal("a task did not finish within %d ms", timeoutMs);
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

inline void runTask(QCoro::Task<> task, int timeoutMs = 30000) {
    auto wrapped = [](QCoro::Task<> t) -> QCoro::Task<bool> {
        co_await std::move(t);
        co_return true;
    };
    runTask(wrapped(std::move(task)), timeoutMs);
}

/// Gives the schedule store exactly these items, as restoring a stored schedule would.
inline void setSchedule(Playlist &playlist, const QList<PlayListItem> &items) {
    playlist.fillFromString(QString::fromUtf8(playListToJson(items)));
}

} // namespace testsupport
