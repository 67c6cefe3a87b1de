#pragma once

#include <QCoroTask>

/// Starts work that nobody waits for. Whatever it throws reaches the debug console under the
/// given name, so no failure of detached work is silent or fatal.
void startDetached(QCoro::Task<> task, const char *what);
