#pragma once

#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QProcess>
#include <QString>
#include <QStringList>

/// Qt Quick draws through OpenGL (Direct3D on Windows) by default. Where that driver draws on
/// the CPU (Mesa's llvmpipe or softpipe on a machine without a GPU, Windows without a graphics
/// driver) Qt Quick's own software renderer does the same work for a fraction of the CPU time,
/// so the player picks it by itself.

/// Whether an OpenGL renderer string (GL_RENDERER) names a rasteriser that runs on the CPU.
bool isSoftwareRasteriser(QByteArrayView rendererName);

/// The option that makes the program print its OpenGL renderer and exit (printOpenGlRenderer).
inline constexpr char RendererProbeOption[] = "--probe-renderer";

/// What the program does when run with RendererProbeOption: prints the OpenGL renderer string
/// on standard output and returns 0, or returns 1 when no OpenGL context can be made. Needs the
/// application object.
int printOpenGlRenderer();

/// Asks which OpenGL renderer the machine has in a child process, this program run with
/// RendererProbeOption, while the player starts. Asking in the player itself would load the
/// OpenGL driver into it for good (Mesa's llvmpipe: some 50 MiB) even when it then draws with
/// the software renderer; and a driver that crashes takes only the child with it.
class RendererProbe {
public:
    /// Starts `program` with `arguments` (by default this program with RendererProbeOption),
    /// unless QT_QUICK_BACKEND or QSG_RHI_BACKEND is set (not empty): then the choice is left
    /// to them.
    void start(const QString &program = {}, const QStringList &arguments = {});

    enum class Choice { LeftToEnvironment, GraphicsDriver, Software };

    /// Before the first window: waits at most `maxWaitMs` for the child's answer (the event
    /// loop runs meanwhile) and, when the renderer is a software rasteriser, or there is none,
    /// or the child failed or did not answer in time, makes Qt Quick use its software renderer.
    QCoro::Task<Choice> choose(int maxWaitMs);

private:
    QProcess m_child;
    bool m_started = false;
};
