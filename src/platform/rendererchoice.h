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
/// on standard output (for the log) and returns the verdict as its exit code: 0 for a graphics
/// driver, SoftwareRasteriserExit for a software rasteriser, 1 when no OpenGL context can be
/// made. The exit code carries the answer because a Windows GUI program's standard output may
/// go nowhere. Needs the application object.
int printOpenGlRenderer();
inline constexpr int SoftwareRasteriserExit = 2;

/// Asks which OpenGL renderer the machine has in a child process, this program run with
/// RendererProbeOption, before the first window. Asking in the player itself would load the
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
    /// loop runs meanwhile) and, unless the child exited with 0 and printed no software
    /// rasteriser's name, makes Qt Quick use its software renderer (a software rasteriser, no
    /// OpenGL, a child that failed or did not answer in time).
    QCoro::Task<Choice> choose(int maxWaitMs);

private:
    QProcess m_child;
    bool m_started = false;
};
