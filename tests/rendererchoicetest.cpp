// Which OpenGL renderers count as drawing on the CPU, so that the player picks Qt Quick's
// software renderer for them.

#include "platform/rendererchoice.h"

#include <QTest>

class RendererChoiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void softwareRasterisers_data() {
        QTest::addColumn<QByteArray>("renderer");
        QTest::addColumn<bool>("software");

        // As the drivers name themselves.
        QTest::newRow("llvmpipe") << QByteArray("llvmpipe (LLVM 15.0.6, 256 bits)") << true;
        QTest::newRow("softpipe") << QByteArray("softpipe") << true;
        QTest::newRow("mesa swrast") << QByteArray("Mesa X11 swrast") << true;
        QTest::newRow("windows without a driver") << QByteArray("GDI Generic") << true;
        QTest::newRow("warp") << QByteArray("Microsoft Basic Render Driver") << true;
        QTest::newRow("swiftshader") << QByteArray("Google SwiftShader") << true;
        QTest::newRow("intel") << QByteArray("Mesa Intel(R) UHD Graphics 620 (KBL GT2)") << false;
        QTest::newRow("amd") << QByteArray("AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6)")
                             << false;
        QTest::newRow("nvidia") << QByteArray("NVIDIA GeForce GTX 1650/PCIe/SSE2") << false;
        QTest::newRow("virtual gpu") << QByteArray("virgl (Intel(R) HD Graphics)") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void softwareRasterisers() {
        QFETCH(QByteArray, renderer);
        QFETCH(bool, software);
        QCOMPARE(isSoftwareRasteriser(renderer), software);
    }
};

QTEST_GUILESS_MAIN(RendererChoiceTest)
#include "rendererchoicetest.moc"
