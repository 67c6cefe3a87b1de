/*
 * Walks the visual tree (childItems, not QObject children) parent before child, so a matching item
 * wins over its own descendants.
 */
#include "support/quickitems.h"

#include <QQuickItem>

namespace testsupport {

QQuickItem *findVisibleItem(QQuickItem *root, const QString &name) {
    if (!root)
        return nullptr;
    if (root->objectName() == name && root->isVisible())
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findVisibleItem(child, name))
            return found;
    }
    return nullptr;
}

} // namespace testsupport
