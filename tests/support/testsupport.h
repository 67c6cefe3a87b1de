#pragma once

// Small helpers shared by the tests.

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <exception>
#include <optional>
#include <utility>

namespace testsupport {

/// Runs a coroutine to completion on a local event loop and returns its result; fails the
/// calling test (by throwing) when it does not finish within the time limit.
template <typename T>
T runTask(QCoro::Task<T> task, int timeoutMs = 10000)
{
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
        throw std::runtime_error("task did not finish in time");
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

inline void runTask(QCoro::Task<> task, int timeoutMs = 10000)
{
    auto wrapped = [](QCoro::Task<> t) -> QCoro::Task<bool> {
        co_await std::move(t);
        co_return true;
    };
    runTask(wrapped(std::move(task)), timeoutMs);
}

} // namespace testsupport
