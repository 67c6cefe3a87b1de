#include "platform/rendererchoice.h"

#include "common/logging.h"

#include <QByteArray>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <optional>

namespace {

// What the OpenGL renderer string says, or nothing when no context can be made current.
std::optional<QByteArray> openGlRenderer() {
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (!surface.isValid() || !context.create() || !context.makeCurrent(&surface))
        return std::nullopt;
    const auto *name =
        reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
    QByteArray renderer = name ? QByteArray(name) : QByteArray();
    context.doneCurrent();
    return renderer;
}

} // namespace

bool isSoftwareRasteriser(QByteArrayView rendererName) {
    const QByteArray name = rendererName.toByteArray().toLower();
    // Mesa's CPU drivers, Windows' own OpenGL 1.1 without a vendor driver, the Direct3D WARP
    // adapter's name, and Google's CPU Vulkan/GL.
    for (const char *software : {"llvmpipe", "softpipe", "swrast", "gdi generic",
                                 "microsoft basic render driver", "swiftshader"}) {
        if (name.contains(software))
            return true;
    }
    return false;
}

void chooseSceneGraphRenderer() {
    if (!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") ||
        !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
        return;
    const std::optional<QByteArray> renderer = openGlRenderer();
    if (renderer && !isSoftwareRasteriser(*renderer)) {
        qCInfo(lcApp).noquote() << "drawing with the graphics driver:" << *renderer;
        return;
    }
    qCInfo(lcApp).noquote() << "drawing with Qt Quick's software renderer; OpenGL:"
                            << (renderer ? *renderer : QByteArray("none"));
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}
