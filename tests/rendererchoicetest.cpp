// Which OpenGL renderers count as drawing on the CPU, so that the player picks Qt Quick's
// software renderer for them; and the choice from a child's answer, whatever the child does.

#include "platform/rendererchoice.h"

#include <QQuickWindow>
#include <QTest>

// The first test checks the judgement of a renderer's name alone. The others start a child process
// through RendererProbe and check both the choice it returns and the Qt Quick backend it leaves
// set. That backend and the environment variables belong to the whole process, so the tests depend
// on init to clear them.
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
        // Mesa appears in the names of software and hardware renderers alike, so it cannot decide.
        QTest::newRow("intel") << QByteArray("Mesa Intel(R) UHD Graphics 620 (KBL GT2)") << false;
        // This name contains LLVM just as llvmpipe's does; matching on LLVM would wrongly send a
        // real GPU to the software renderer.
        QTest::newRow("amd") << QByteArray("AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6)")
                             << false;
        QTest::newRow("nvidia") << QByteArray("NVIDIA GeForce GTX 1650/PCIe/SSE2") << false;
        QTest::newRow("virtual gpu") << QByteArray("virgl (Intel(R) HD Graphics)") << false;
        // A missing name is not taken as software here. The probe has the exit code to go by in
        // that case.
        QTest::newRow("empty") << QByteArray() << false;
    }

    void softwareRasterisers() {
        QFETCH(QByteArray, renderer);
        QFETCH(bool, software);
        QCOMPARE(isSoftwareRasteriser(renderer), software);
    }

    // Runs before each data row too. Without it, the variable set by the last row of the choice
    // test would still be there for childThatCannotStartMeansSoftware, and a backend of "software"
    // from one row would spoil the check in the next.
    void init() {
        qunsetenv("QT_QUICK_BACKEND");
        qunsetenv("QSG_RHI_BACKEND");
        QQuickWindow::setSceneGraphBackend(QString());
    }

    void choiceFromTheChildsAnswer_data() {
        QTest::addColumn<QString>("child"); // a shell command standing in for the probe
        QTest::addColumn<QByteArray>("quickBackend");
        QTest::addColumn<RendererProbe::Choice>("choice");

        using Choice = RendererProbe::Choice;
        // Together with the next row this shows that the name is enough: exit code 2 and exit code
        // 0 both give Software.
        QTest::newRow("llvmpipe") << QStringLiteral(
                                         "echo 'llvmpipe (LLVM 15.0.6, 256 bits)'; exit 2")
                                  << QByteArray() << Choice::Software;
        QTest::newRow("a software rasteriser's name, exit 0")
            << QStringLiteral("echo 'llvmpipe'") << QByteArray() << Choice::Software;
        QTest::newRow("a real GPU") << QStringLiteral("echo 'NVIDIA GeForce GTX 1650/PCIe/SSE2'")
                                    << QByteArray() << Choice::GraphicsDriver;
        // A Windows GUI program's standard output may go nowhere: the exit code is the answer.
        QTest::newRow("a real GPU, its name lost")
            << QStringLiteral("true") << QByteArray() << Choice::GraphicsDriver;
        // The child prints nothing, so its failing exit code alone has to lead to Software.
        QTest::newRow("no OpenGL") << QStringLiteral("exit 1") << QByteArray() << Choice::Software;
        // The name of a real GPU is printed before the crash and must not count. $$ is the shell's
        // own process id, so the started child itself dies from the signal.
        QTest::newRow("the driver crashes")
            << QStringLiteral("echo 'NVIDIA GeForce'; kill -SEGV $$") << QByteArray()
            << Choice::Software;
        // The name arrives at once but the child does not end within the 2000 ms given to
        // choose(), so a name without an exit is not accepted.
        QTest::newRow("no answer in time") << QStringLiteral("echo 'NVIDIA GeForce'; sleep 30")
                                           << QByteArray() << Choice::Software;
        // The child's answer would mean Software, so this result can only come from the variable
        // taking precedence.
        QTest::newRow("the environment chooses")
            << QStringLiteral("echo 'llvmpipe'") << QByteArray("rhi") << Choice::LeftToEnvironment;
    }

    void choiceFromTheChildsAnswer() {
        QFETCH(QString, child);
        QFETCH(QByteArray, quickBackend);
        QFETCH(RendererProbe::Choice, choice);
        // Set before the probe is started, so that it is in place whenever the probe looks at it.
        if (!quickBackend.isEmpty())
            qputenv("QT_QUICK_BACKEND", quickBackend);
        RendererProbe probe;
        probe.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), child});
        // choose() is a coroutine; waitFor runs an event loop until it finishes, which lets this
        // plain function wait for the child.
        QCOMPARE(QCoro::waitFor(probe.choose(2000)), choice);
        const bool software = QQuickWindow::sceneGraphBackend() == QLatin1String("software");
        // Checked in both directions: choosing Software must set the backend, and the other two
        // choices must leave it alone.
        QCOMPARE(software, choice == RendererProbe::Choice::Software);
    }

    void childThatCannotStartMeansSoftware() {
        RendererProbe probe;
        // start() gives no result to check, so a program that does not exist shows up only in what
        // choose() returns.
        probe.start(QStringLiteral("/nonexistent/melodeck"), {});
        QCOMPARE(QCoro::waitFor(probe.choose(2000)), RendererProbe::Choice::Software);
        QCOMPARE(QQuickWindow::sceneGraphBackend(), QStringLiteral("software"));
    }
};

QTEST_GUILESS_MAIN(RendererChoiceTest)
#include "rendererchoicetest.moc"
