/*
 * Checks how ProgressRing turns a value into whole steps round its outer edge, and what it then
 * paints. The first tests use a ring without a window and look at shownValue, visibility and the
 * change signal. The last one puts a ring into a real window, grabs the picture and samples pixels
 * along the middle of the stroke. Side and stroke are set before the value, as the number of steps
 * comes from them.
 */
#include "screens/progressring.h"

#include <QImage>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <numbers>

class ProgressRingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Must run before the first window is created, since the graphics API cannot be changed after
    // that. Software rendering keeps the sampled pixels independent of a graphics driver.
    void initTestCase() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void showsTheValueInWholeSteps_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("shown");
        QTest::addColumn<bool>("visible");
        // side 260 + stroke 30: 911 steps round the outer edge.
        QTest::newRow("zero") << 0.0 << 0.0 << false;
        // 0.4 of a step rounds to nothing, yet the ring stays visible: visibility follows the
        // value being above zero, not the rounded share.
        QTest::newRow("below half a step") << 0.4 / 911 << 0.0 << true;
        // Half of 911 is 455.5, which rounds up to 456.
        QTest::newRow("half way") << 0.5 << 456.0 / 911 << true;
        QTest::newRow("full") << 1.0 << 1.0 << true;
        QTest::newRow("past full") << 1.7 << 1.0 << true;
        QTest::newRow("negative") << -0.2 << 0.0 << false;
        // NaN must end up as a hidden ring at zero and not reach the drawing.
        QTest::newRow("not a number") << std::nan("") << 0.0 << false;
    }
    void showsTheValueInWholeSteps() {
        QFETCH(double, value);
        QFETCH(double, shown);
        QFETCH(bool, visible);
        ProgressRing ring;
        ring.setSide(260);
        ring.setStroke(30);
        // The outer diameter is 260 + 30 = 290, and 290 times pi is about 911.06.
        QCOMPARE(ring.steps(), 911);
        ring.setValue(value);
        QCOMPARE(ring.shownValue(), shown);
        QCOMPARE(ring.isVisible(), visible);
        // The outer diameter of 290 plus 2.
        QCOMPARE(ring.implicitWidth(), 292.0);
    }

    // A heartbeat moves the value of a three-minute slot by about a quarter of a step: only
    // every fourth one may paint the ring again.
    void changesOnlyOnANewStep() {
        ProgressRing ring;
        ring.setSide(260);
        ring.setStroke(30);
        QSignalSpy shownChanged(&ring, &ProgressRing::shownValueChanged);
        // 40 beats of a quarter step make 10 steps. The values run from 273.55 to 283.3 steps, so
        // the rounded ones go from 274 to 283: ten changes, counting the first jump from zero. The
        // check allows one more or less.
        const double quarterStep = 0.25 / ring.steps();
        for (int beat = 1; beat <= 40; ++beat)
            ring.setValue(0.3 + beat * quarterStep);
        QVERIFY2(shownChanged.size() >= 9 && shownChanged.size() <= 11,
                 qPrintable(QString::number(shownChanged.size())));
    }

    // Drawn for real: a quarter ring covers 12 to 3 o'clock clockwise and nothing else.
    void drawsClockwiseFromTwelve_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QList<int>>("paintedAtDegrees"); // clockwise from 12 o'clock
        QTest::addColumn<QList<int>>("emptyAtDegrees");
        // The samples keep 5 degrees away from the ends of the arc, about 4 pixels at radius 50,
        // so that blended edge pixels do not matter.
        QTest::newRow("quarter") << 0.25 << QList<int>{5, 45, 85} << QList<int>{95, 180, 270, 355};
        QTest::newRow("three quarters")
            << 0.75 << QList<int>{5, 90, 180, 265} << QList<int>{275, 315, 355};
        QTest::newRow("full") << 1.0 << QList<int>{0, 90, 180, 270, 355} << QList<int>{};
    }
    void drawsClockwiseFromTwelve() {
        QFETCH(double, value);
        QFETCH(QList<int>, paintedAtDegrees);
        QFETCH(QList<int>, emptyAtDegrees);
        QQuickWindow window;
        window.setColor(Qt::white);
        window.resize(140, 140);
        // Declared after the window, so it is destroyed first, while its parent item still exists.
        ProgressRing ring(window.contentItem());
        ring.setSide(100);
        ring.setStroke(20);
        ring.setColor(Qt::red);
        ring.setSize(QSizeF(ring.implicitWidth(), ring.implicitHeight()));
        ring.setPosition(QPointF(10, 10));
        ring.setValue(value);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QImage image = window.grabWindow();
        QVERIFY(!image.isNull());
        // The implicit width is 100 + 20 + 2 = 122, which puts the centre at 10 + 61 = 71 in both
        // directions.
        const double centre = 10 + ring.implicitWidth() / 2;
        const auto pixelAt = [&](int degrees) {
            // Zero degrees points up: sine moves x, and cosine is subtracted because y grows
            // downwards. At 90 degrees the pixel is (121, 71).
            const double angle = degrees * std::numbers::pi / 180;
            const double radius = 50; // the middle of the stroke
            return image.pixelColor(int(std::lround(centre + radius * std::sin(angle))),
                                    int(std::lround(centre - radius * std::cos(angle))));
        };
        for (int degrees : paintedAtDegrees)
            QVERIFY2(pixelAt(degrees) == QColor(Qt::red), qPrintable(QString::number(degrees)));
        for (int degrees : emptyAtDegrees)
            QVERIFY2(pixelAt(degrees) == QColor(Qt::white), qPrintable(QString::number(degrees)));
    }
};

// Windows need a QGuiApplication, which the guiless main would not create.
QTEST_MAIN(ProgressRingTest)
#include "progressringtest.moc"
