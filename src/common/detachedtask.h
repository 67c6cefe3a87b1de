#pragma once

#include <QCoroTask>

/// Starts work that nobody waits for. Whatever it throws reaches the debug console under the
/// given name, so no failure of detached work is silent or fatal.
void startDetached(QCoro::Task<> task, const char *what);

/// The same for work whose result nobody needs.
template <typename T> void startDetached(QCoro::Task<T> task, const char *what) {
    auto dropResult = [](QCoro::Task<T> inner) -> QCoro::Task<> {
        co_await std::move(inner);
    };
    startDetached(dropResult(std::move(task)), what);
}
