#pragma once

#include <QByteArrayView>

/// Qt Quick draws through OpenGL (Direct3D on Windows) by default. Where that driver draws on
/// the CPU (Mesa's llvmpipe or softpipe on a machine without a GPU, Windows without a graphics
/// driver) Qt Quick's own software renderer does the same work for a fraction of the CPU time,
/// so the player picks it by itself.

/// Whether an OpenGL renderer string (GL_RENDERER) names a rasteriser that runs on the CPU.
bool isSoftwareRasteriser(QByteArrayView rendererName);

/// Before the first window: asks OpenGL which renderer it has and, when that is a software
/// rasteriser or there is no OpenGL at all, makes Qt Quick use its software renderer. Leaves the
/// choice alone when QT_QUICK_BACKEND or QSG_RHI_BACKEND is set (not empty). Needs the
/// application object.
void chooseSceneGraphRenderer();
