// The home screen's rings and play button as an X server shows them: the real QML in a real xcb
// window on a virtual display of its own, with the scene graph renderer the environment chooses
// (CTest runs this once with the default OpenGL renderer and once with QT_QUICK_BACKEND=software).
// The picture is read back from the X server, not rendered again for the test: offscreen grabs
// have shown neither a layer that cut the full ring nor a fill that the OpenGL path left out.
//
// Distances are in device-independent pixels from the centre of the ring area, where the rings
// and the play button are centred.

#include "app/app.h"
#include "screens/homescreen.h"
#include "services/files.h"
#include "services/player.h"
#include "support/apptestplatform.h"
#include "support/quickitems.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

// The outer ring: a stroke of 30 on a circle of diameter 260, so its band lies between these radii.
constexpr double OuterRingInner = 115.0;
constexpr double OuterRingOuter = 145.0;
// The play button's circle outline: its inner edge, and the radius of its middle.
constexpr double ButtonCircleInner = 90.0;
constexpr double ButtonCircleMiddle = 101.25;
// A point inside the button's circle that neither the play nor the stop symbol covers.
constexpr double InsideCircleFree = 60.0;
// How far a measured edge may be from the drawn one: antialiasing and a centre between pixels.
constexpr double EdgeTolerance = 1.0;
constexpr qint64 SlotMs = 600'000;

int colourDistance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

// A picture of the window and the point of its ring centre, both in device pixels.
struct Picture {
    QImage image;
    QPointF centre;
    double ratio = 1.0;
    QRgb background = 0;

    /// The pixel at `distance` from the centre in the direction of the clock hour (0, 3, 6, 9).
    QRgb at(int hour, double distance) const {
        const double d = distance * ratio;
        const double dx = hour == 3 ? d : hour == 9 ? -d : 0.0;
        const double dy = hour == 0 ? -d : hour == 6 ? d : 0.0;
        return image.pixel(int(std::floor(centre.x() + dx)), int(std::floor(centre.y() + dy)));
    }

    /// The distance at which the ring band that covers `middle` ends outwards: the far side of
    /// the last pixel on the ray that is more than half as far from the background as the
    /// band's middle is. Nothing when the middle shows the background.
    std::optional<double> outerEdge(int hour, double middle) const {
        const int full = colourDistance(at(hour, middle), background);
        if (full < 16)
            return std::nullopt;
        double last = middle;
        for (double d = middle; d < middle + 40.0; d += 0.5 / ratio) {
            if (2 * colourDistance(at(hour, d), background) <= full)
                break;
            last = d;
        }
        return farSide(hour, last);
    }

    /// The distance from the centre to the far side of the pixel at `distance` on the ray.
    double farSide(int hour, double distance) const {
        const double d = distance * ratio;
        const double x = centre.x();
        const double y = centre.y();
        const double device = hour == 0   ? y - std::floor(y - d)
                              : hour == 6 ? std::floor(y + d) + 1 - y
                              : hour == 3 ? std::floor(x + d) + 1 - x
                                          : x - std::floor(x - d);
        return device / ratio;
    }
};

} // namespace

class RingWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::AppTestPlatform> m_platform;
    testsupport::Settled<App> m_app;
    QQuickWindow *m_window = nullptr;

    QQuickItem *item(const QString &name) const {
        return testsupport::findVisibleItem(m_window->contentItem(), name);
    }

    /// Waits until the window has drawn a frame with everything changed so far.
    void settle() {
        QSignalSpy swapped(m_window, &QQuickWindow::frameSwapped);
        m_window->update();
        QVERIFY(swapped.wait(5000));
    }

    /// What the X server shows of the window.
    Picture picture() {
        settle();
        settle();
        Picture shot;
        const QQuickItem *area = item(QStringLiteral("ringArea"));
        if (!area)
            return shot;
        shot.ratio = m_window->devicePixelRatio();
        shot.image = m_window->screen()->grabWindow(m_window->winId()).toImage();
        shot.centre = area->mapToScene(QPointF(area->width() / 2, area->height() / 2)) * shot.ratio;
        shot.background = shot.image.pixel(2, 2);
        return shot;
    }

private Q_SLOTS:
    void initTestCase() {
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    }
    void init() { m_platform = std::make_unique<testsupport::AppTestPlatform>(); }
    void cleanup() {
        m_window = nullptr;
        m_app.reset();
        m_platform.reset();
    }

    // A fallback to another renderer would make every other case here prove nothing.
    void drawsWithTheRendererAsked() {
        m_app = m_platform->startedApp();
        m_window = m_app->show();
        QVERIFY(m_window);
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        settle();
        const bool software = qgetenv("QT_QUICK_BACKEND") == "software";
        QCOMPARE(m_window->rendererInterface()->graphicsApi(),
                 software ? QSGRendererInterface::Software : QSGRendererInterface::OpenGL);
    }

    // Wherever the outer ring shows, it reaches from 115 to 145 units, also while it is a full
    // circle drawn from a cached layer (with no current slot, and on every other slot under the
    // inner ring); where the inner ring covers it, nothing of it shows. The play button's symbol
    // is filled.
    void ringReachesItsWholeWidthAndTheSymbolIsFilled_data() {
        QTest::addColumn<int>("slotCount");    // slots taken in turn; each change flips the picture
        QTest::addColumn<qint64>("elapsedMs"); // of the current slot of 600 s
        QTest::addColumn<bool>("playing");
        QTest::addColumn<double>("outerValue");
        QTest::addColumn<double>("innerValue");
        QTest::addColumn<QList<int>>("shownHours");  // clock hours where the outer ring shows
        QTest::addColumn<QList<int>>("hiddenHours"); // and where the inner ring covers it

        QTest::newRow("no slot: full ring")
            << 0 << qint64(0) << false << 1.0 << 0.0 << QList<int>{0, 3, 6, 9} << QList<int>{};
        QTest::newRow("first slot starts: full ring, all covered")
            << 1 << qint64(0) << false << 1.0 << 1.0 << QList<int>{} << QList<int>{0, 3, 6, 9};
        QTest::newRow("first slot, a quarter played: full ring, its start covered")
            << 1 << qint64(150'000) << false << 1.0 << 0.75 << QList<int>{} << QList<int>{0, 3, 6};
        QTest::newRow("first slot, three quarters played: full ring, its end shows")
            << 1 << qint64(450'000) << false << 1.0 << 0.25 << QList<int>{6, 9} << QList<int>{0};
        QTest::newRow("second slot, a quarter played: three quarters of the ring")
            << 2 << qint64(150'000) << false << 0.75 << 0.0 << QList<int>{0, 3, 6} << QList<int>{};
        // The playing marker's tip touches the ring at 12 o'clock: measured elsewhere.
        QTest::newRow("second slot, playing: stop symbol")
            << 2 << qint64(150'000) << true << 0.75 << 0.0 << QList<int>{3, 6} << QList<int>{};
    }
    void ringReachesItsWholeWidthAndTheSymbolIsFilled() {
        QFETCH(int, slotCount);
        QFETCH(qint64, elapsedMs);
        QFETCH(bool, playing);
        QFETCH(double, outerValue);
        QFETCH(double, innerValue);
        QFETCH(QList<int>, shownHours);
        QFETCH(QList<int>, hiddenHours);

        m_app = m_platform->startedActiveApp();
        m_window = m_app->show();
        QVERIFY(m_window);
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        // A slot is taken in place of another once that one has ended.
        for (int slot = 1; slot <= slotCount; ++slot) {
            if (slot > 1)
                m_platform->clock.advance(SlotMs * 1000);
            m_platform->placeCurrentSlot(*m_app, SlotMs, elapsedMs,
                                         QStringLiteral("slot-%1").arg(slot));
        }
        AppState &state = *m_app->appState();
        Files &files = *state.files();
        files.storeBufferForTest(2 * HomeScreen::BufferThreshold);
        if (playing) {
            state.player()->play();
            QTRY_VERIFY(state.player()->isPlaying());
        }
        Q_EMIT state.heartbeatChanged(!state.heartbeat());
        QTRY_VERIFY(item(QStringLiteral("playButton")));
        QCOMPARE(item(QStringLiteral("playingMarker")) != nullptr, playing);
        const auto *home = qobject_cast<HomeScreen *>(m_app->screenModel());
        QVERIFY(home);
        QVERIFY2(std::abs(home->outerValue() - outerValue) < 0.01,
                 qPrintable(QString::number(home->outerValue())));
        QVERIFY2(std::abs(home->innerValue() - innerValue) < 0.01,
                 qPrintable(QString::number(home->innerValue())));

        const Picture shot = picture();
        QVERIFY(!shot.image.isNull());
        const double middle = (OuterRingInner + OuterRingOuter) / 2;
        for (const int hour : shownHours) {
            const std::optional<double> edge = shot.outerEdge(hour, middle);
            QVERIFY2(edge, qPrintable(QStringLiteral("no ring at %1 o'clock").arg(hour)));
            QVERIFY2(
                std::abs(*edge - OuterRingOuter) <= EdgeTolerance,
                qPrintable(QStringLiteral("at %1 o'clock the ring ends %2 from the centre, not %3")
                               .arg(hour)
                               .arg(*edge)
                               .arg(OuterRingOuter)));
            // Beyond the band, nothing of the ring.
            QVERIFY(colourDistance(shot.at(hour, OuterRingOuter + 3), shot.background) < 8);
        }
        for (const int hour : hiddenHours) {
            for (double d = OuterRingInner + 1; d < OuterRingOuter; d += 1.0) {
                QVERIFY2(colourDistance(shot.at(hour, d), shot.background) < 8,
                         qPrintable(QStringLiteral(
                                        "the outer ring shows at %1 o'clock, %2 from the centre")
                                        .arg(hour)
                                        .arg(d)));
            }
        }

        // The symbol (play triangle or stop square, both around the centre) in the colour of the
        // button's circle; between them the background.
        const QRgb circle = shot.at(9, ButtonCircleMiddle);
        QVERIFY2(colourDistance(circle, shot.background) >= 16,
                 "the play button's circle is not drawn");
        QVERIFY(colourDistance(shot.at(9, InsideCircleFree), shot.background) < 8);
        QVERIFY(InsideCircleFree < ButtonCircleInner);
        const QRgb symbol = shot.at(0, 0);
        QVERIFY2(colourDistance(symbol, circle) < 8,
                 qPrintable(QStringLiteral("the %1 symbol is not drawn: centre %2, circle %3")
                                .arg(playing ? QStringLiteral("stop") : QStringLiteral("play"))
                                .arg(symbol, 6, 16)
                                .arg(circle, 6, 16)));
    }
};

namespace {

// Xvfb on a display number that it picks itself and writes to the descriptor it is given.
class VirtualDisplay {
public:
    ~VirtualDisplay() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM); // our own child, by its PID
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    /// The display's name (":N"), or empty when Xvfb did not start within 30 s.
    QByteArray start() {
        int fds[2];
        if (::pipe(fds) != 0)
            return {};
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            const QByteArray fd = QByteArray::number(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.constData(), "-screen", "0", "1280x1024x24",
                     "-nolisten", "tcp", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        QByteArray number;
        pollfd wait{fds[0], POLLIN, 0};
        char c = 0;
        while (m_pid > 0 && ::poll(&wait, 1, 30'000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            number.append(c);
        ::close(fds[0]);
        return number.isEmpty() ? QByteArray() : ":" + number;
    }

private:
    pid_t m_pid = -1;
};

} // namespace

int main(int argc, char **argv) {
    VirtualDisplay display;
    const QByteArray name = display.start();
    if (name.isEmpty()) {
        qCritical("Xvfb did not start (Debian: xvfb)");
        return 1;
    }
    qputenv("DISPLAY", name);
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    RingWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ringwindowtest.moc"
