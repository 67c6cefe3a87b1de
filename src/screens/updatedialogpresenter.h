#pragma once

#include "services/update_service.h"

class QQuickWindow;

/// Shows an update dialog model over the window with its view (UpdateDialog.qml or
/// CustomAlertDialog.qml), given the model as the view's property "dialog". The view is the
/// model's child and goes with it. Throws UpdateError when there is no window or the view cannot
/// be made.
void presentUpdateDialog(QQuickWindow *window, QObject *dialog, Updater::DialogView view);
