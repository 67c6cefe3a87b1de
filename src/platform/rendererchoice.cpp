/*
 * Decides whether Qt Quick draws through the graphics driver or with its software renderer, by way
 * of a probe in a child process. The child makes an offscreen OpenGL context, prints the renderer
 * string and returns a verdict as its exit code; the parent launches it in start() and reads both
 * in choose(). Only a normal exit with 0 and a name not on the software list keeps the graphics
 * driver. Without a started child, choose() changes nothing.
 */
#include "platform/rendererchoice.h"

#include "common/logging.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCoro/QCoroProcess>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <cstdio>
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
    // The string belongs to the context, so it is copied before doneCurrent(). A null name becomes
    // an empty one, which still counts as a working context, unlike nullopt.
    QByteArray renderer = name ? QByteArray(name) : QByteArray();
    context.doneCurrent();
    return renderer;
}

bool choiceLeftToEnvironment() {
    return !qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") ||
           !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND");
}

} // namespace

bool isSoftwareRasteriser(QByteArrayView rendererName) {
    // The list is in lower case, so "GDI Generic" must become "gdi generic" to match.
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

int printOpenGlRenderer() {
    const std::optional<QByteArray> renderer = openGlRenderer();
    if (!renderer)
        return 1;
    std::printf("%s\n", renderer->constData());
    return isSoftwareRasteriser(*renderer) ? SoftwareRasteriserExit : 0;
}

void RendererProbe::start(const QString &program, const QStringList &arguments) {
    // m_started stays false here, which makes choose() return LeftToEnvironment.
    if (choiceLeftToEnvironment())
        return;
    m_child.setProcessChannelMode(QProcess::SeparateChannels);
    m_child.setStandardErrorFile(QProcess::nullDevice());
    if (program.isEmpty())
        m_child.start(QCoreApplication::applicationFilePath(),
                      {QString::fromLatin1(RendererProbeOption)});
    else
        m_child.start(program, arguments);
    m_started = true;
}

QCoro::Task<RendererProbe::Choice> RendererProbe::choose(int maxWaitMs) {
    if (!m_started)
        co_return Choice::LeftToEnvironment;
    // A child that has already ended is not waited for: the wait would report false and its answer
    // would be lost.
    const bool finished = m_child.state() == QProcess::NotRunning ||
                          co_await qCoro(m_child).waitForFinished(maxWaitMs);
    // A child that never started is NotRunning too, so that state alone proves no answer. Without
    // one the verdict is -1, which leads to software drawing.
    const bool answered = finished && m_child.error() != QProcess::FailedToStart &&
                          m_child.exitStatus() == QProcess::NormalExit;
    const int verdict = answered ? m_child.exitCode() : -1;
    const QByteArray renderer = answered ? m_child.readAllStandardOutput().trimmed() : QByteArray();
    // Still running means the time is up. Unlike the wait above, this one blocks the event loop,
    // for at most a second.
    if (m_child.state() != QProcess::NotRunning) {
        m_child.kill();
        m_child.waitForFinished(1000);
    }
    m_started = false;
    const QByteArray name = renderer.isEmpty() ? QByteArray("no name given") : renderer;
    if (verdict == 0 && !isSoftwareRasteriser(renderer)) {
        qCInfo(lcApp).noquote() << "drawing with the graphics driver:" << name;
        co_return Choice::GraphicsDriver;
    }
    qCInfo(lcApp).noquote() << "drawing with Qt Quick's software renderer; OpenGL:"
                            << (verdict == 0 || verdict == SoftwareRasteriserExit
                                    ? name
                                    : QByteArray("none found"));
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    co_return Choice::Software;
}
