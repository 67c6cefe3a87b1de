#include "common/detachedtask.h"

#include "common/logging.h"

#include <exception>

namespace {

QCoro::Task<> guarded(QCoro::Task<> task, const char *what) {
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        qCWarning(lcApp) << what << "failed:" << error.what();
    } catch (...) {
        qCWarning(lcApp) << what << "failed with an unknown error";
    }
}

} // namespace

void startDetached(QCoro::Task<> task, const char *what) {
    // A QCoro task runs to completion even when its Task object is dropped.
    guarded(std::move(task), what);
}
