/*
 * Creates the QML view for a dialog model, ties its lifetime to that model and opens it over the
 * window. A failure before the view exists is thrown as UpdateError with the component's error
 * text where there is one.
 */
#include "screens/updatedialogpresenter.h"

#include "screens/viewmodule.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace {

QString viewUrl(Updater::DialogView view) {
    switch (view) {
    case Updater::DialogView::update:
        return QStringLiteral("qrc:/qt/qml/Melodeck/UpdateDialog.qml");
    case Updater::DialogView::storeUpdateReady:
        return QStringLiteral("qrc:/qt/qml/Melodeck/CustomAlertDialog.qml");
    }
    return {};
}

} // namespace

void presentUpdateDialog(QQuickWindow *window, QObject *dialog, Updater::DialogView view) {
    QQmlEngine *engine = window ? qmlEngine(window) : nullptr;
    if (!window || !engine)
        throw UpdateError(QStringLiteral("the root view is not part of the user interface"));
    keepViewModuleLinked();
    QQmlComponent component(engine, QUrl(viewUrl(view)));
    // A component that failed to load must not be asked to create anything.
    if (component.isError())
        throw UpdateError(
            QStringLiteral("cannot show %1: %2").arg(viewUrl(view), component.errorString()));
    // The model is handed over during creation, so the view's bindings already see it when they
    // are first evaluated.
    QObject *popup = component.createWithInitialProperties(
        {{QStringLiteral("dialog"), QVariant::fromValue(dialog)}}, qmlContext(window));
    if (!popup)
        throw UpdateError(
            QStringLiteral("cannot show %1: %2").arg(viewUrl(view), component.errorString()));
    // The view goes with its model.
    QQmlEngine::setObjectOwnership(popup, QQmlEngine::CppOwnership);
    popup->setParent(dialog);
    // This is the visual parent, the item the view is shown in, as opposed to the QObject parent
    // above that governs its lifetime. It is set before the view is opened.
    popup->setProperty("parent", QVariant::fromValue(window->contentItem()));
    QMetaObject::invokeMethod(popup, "open");
}
