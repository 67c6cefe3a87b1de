#pragma once

#include <QString>

class QQuickItem;

namespace testsupport {

/// The first visible item of that object name under `root` (itself included), depth first;
/// null when there is none.
QQuickItem *findVisibleItem(QQuickItem *root, const QString &name);

} // namespace testsupport
