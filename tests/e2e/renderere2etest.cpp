// The renderer the player picks by itself, seen from outside: the real binary on a virtual
// display without a GPU, where OpenGL is Mesa's llvmpipe. As shipped (no variable set) it draws
// with Qt Quick's software renderer, which needs no render thread, and without the OpenGL driver
// in its memory (a child process asks which one there is); asked for OpenGL, it keeps OpenGL and
// its render thread. The threads and the mapped files are read from /proc.

#include "e2eplayer.h"
#include "localservice.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTest>

#include <memory>

namespace {

// The names of a process's threads.
QStringList threadNames(qint64 pid) {
    QStringList names;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly))
            names << QString::fromUtf8(comm.readAll().trimmed());
    }
    return names;
}

// Whether a process has a Mesa OpenGL driver (swrast_dri.so, iris_dri.so, ...) mapped.
bool openGlDriverMapped(qint64 pid) {
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("_dri.so");
}

} // namespace

class RendererE2eTest : public QObject {
    Q_OBJECT

    e2e::Harness m_harness{QStringLiteral(MELODECK_PLAYER_PATH)};
    std::unique_ptr<localservice::LocalService> m_service;
    std::unique_ptr<e2e::PlayerProcess> m_player;

private Q_SLOTS:
    void initTestCase() {
        // Only the renderer is looked at: nothing is recorded, and no session bus is asked for.
        QString error;
        QVERIFY2(m_harness.start({.sound = e2e::Harness::Sound::NotRecorded, .sessionBus = false},
                                 &error),
                 qPrintable(error));
        m_service = std::make_unique<localservice::LocalService>();
        m_service->start();
        m_player = m_harness.makePlayer(m_service->baseUrl());
    }

    void cleanup() {
        e2e::logPlayerOnFailure(m_player.get());
        m_player->kill();
    }

    void pickedByItself_data() {
        QTest::addColumn<QString>("rhiBackend"); // QSG_RHI_BACKEND; empty: not set
        QTest::addColumn<bool>("software");

        QTest::newRow("as shipped") << QString() << true;
        QTest::newRow("OpenGL asked for") << QStringLiteral("opengl") << false;
    }

    void pickedByItself() {
        QFETCH(QString, rhiBackend);
        QFETCH(bool, software);

        // An empty QT_QUICK_BACKEND is no choice, as for Qt itself: the player decides.
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QString());
        environment.insert(QStringLiteral("QSG_RHI_BACKEND"), rhiBackend);
        const QString home = m_harness.workFilePath(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(m_player->start(home, QStringLiteral("%1.log").arg(QTest::currentDataTag()),
                                environment));
        // The window is shown; let the first frames be drawn.
        QTest::qWait(2000);
        const QStringList threads = threadNames(m_player->pid());
        QVERIFY2(!threads.isEmpty(), "the player's threads cannot be read");
        QCOMPARE(threads.contains(QStringLiteral("QSGRenderThread")), !software);
        QCOMPARE(m_player->log().contains(QStringLiteral("software renderer")), software);
        QCOMPARE(openGlDriverMapped(m_player->pid()), !software);
        QVERIFY(m_player->running());
    }
};

QTEST_GUILESS_MAIN(RendererE2eTest)
#include "renderere2etest.moc"
