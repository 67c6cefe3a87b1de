// Schedules with items out of range, against the real player: one sent by the service, one found
// in the preferences at start. The player refuses both, keeps running (under the sanitizer
// build: without a report) and goes on fetching the service's other days.
//
// The player runs offscreen with a HOME of its own, pre-paired: the device record is in its
// preferences file and the token in the session's real keychain. Set MELODECK_PLAYER to run
// another build of the player (the sanitizer build's, for instance).

#include "api/api.h"
#include "common/json.h"
#include "env/era.h"
#include "env/playlistitem.h"
#include "localservice.h"
#include "platform/clock.h"
#include "platform/credentialstore.h"
#include "services/device.h"
#include "services/playlist.h"
#include "support/playerenvironment.h"
#include "support/testsupport.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using testsupport::runTask;

namespace {

constexpr auto ActivationCode = "535353535353";
constexpr auto HostileSong = "hostile-song";

QString playerPath() {
    return testsupport::playerPath(QStringLiteral(MELODECK_PLAYER_PATH));
}

QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// A day of 24 one-hour slots of HostileSong, the first one with `member` set to the JSON text
/// `value`: one item out of range in an otherwise complete day.
QByteArray dayWithOneBadItem(qint64 day, const char *member, const QByteArray &value) {
    QByteArray out = "[";
    for (int i = 0; i < 24; ++i) {
        QMap<QByteArray, QByteArray> item{
            {"day", QByteArray::number(day)},
            {"dayMS", QByteArray::number(i * 3'600'000)},
            {"id", json::quote(QStringLiteral("hostile-%1").arg(i))},
            {"songID", json::quote(QString::fromLatin1(HostileSong))},
            {"size", "1000"},
            {"from", "0"},
            {"to", "3600000"},
            {"duration", "3600000"},
        };
        if (i == 0)
            item[member] = value;
        out += i == 0 ? "{" : ",{";
        for (auto it = item.cbegin(); it != item.cend(); ++it)
            out += (it == item.cbegin() ? "\"" : ",\"") + it.key() + "\":" + it.value();
        out += '}';
    }
    return out + ']';
}

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

} // namespace

class HostileScheduleE2eTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void refusedAndFetchingGoesOn_data();
    void refusedAndFetchingGoesOn();
    void cleanup();
    void cleanupTestCase();

private:
    QString settingsPath() const {
        return m_home->filePath(QStringLiteral(".config/Melodeck/Melodeck.conf"));
    }
    void pairAndStore(const std::optional<QByteArray> &storedSchedule);
    void startPlayer();
    void stopPlayer();
    /// Days asked for, in the order asked.
    std::vector<qint64> daysAskedFor() const;
    /// Sanitizer reports and crashes in the player's output.
    QString problemsInOutput() const;

    std::unique_ptr<localservice::LocalService> m_service;
    SystemClock m_clock;
    std::unique_ptr<Api> m_api;
    KeychainCredentialStore m_keychain;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QProcess> m_player;
    QString m_logPath;
};

void HostileScheduleE2eTest::initTestCase() {
    if (!QDBusConnection::sessionBus().isConnected())
        QFAIL("no D-Bus session bus: run inside scripts/lib/test-env.sh");
    QVERIFY2(QFileInfo(playerPath()).isExecutable(), qPrintable(playerPath()));
}

void HostileScheduleE2eTest::init() {
    // A service of each row's own: nothing of the last row's players (songs still being sent to
    // them) is left in it.
    localservice::ServiceConfig config;
    config.activationCodes = {ActivationCode};
    m_service = std::make_unique<localservice::LocalService>(config);
    m_service->start();
    m_api = std::make_unique<Api>(
        ApiSettings{QUrl(QString::fromStdString(m_service->baseUrl())), 5000, 30000, {}}, m_clock);
}

void HostileScheduleE2eTest::cleanup() {
    if (m_player && m_player->state() != QProcess::NotRunning) {
        m_player->kill();
        m_player->waitForFinished(10000);
    }
    if (QTest::currentTestFailed()) {
        qWarning().noquote() << "player output:\n" << QString::fromLocal8Bit(readAll(m_logPath));
        m_home->setAutoRemove(false);
        qWarning().noquote() << "the player's home is kept in" << m_home->path();
    }
    m_api.reset();
    m_service->stop();
}

void HostileScheduleE2eTest::cleanupTestCase() {
    // The session's keychain may serve other tests after this one.
    runTask(m_keychain.remove(QString::fromLatin1(Device::TokenEntry)));
}

void HostileScheduleE2eTest::pairAndStore(const std::optional<QByteArray> &storedSchedule) {
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    QVERIFY(QDir().mkpath(QFileInfo(settingsPath()).path()));
    QSettings preferences(settingsPath(), QSettings::IniFormat);
    Device device(*m_api, preferences, m_keychain, QStringLiteral("1.0.0"));
    device.fillFromJsonAndString(
        json::parse("{\"name\":\"Кафе\",\"id\":\"dev-53\",\"created\":1700000000000,"
                    "\"timezoneOffset\":180,\"playlistID\":\"main\"}")
            .toMap(),
        QString::fromStdString(localservice::LocalService::tokenForCode(ActivationCode)));
    runTask(device.writeRecord());
    if (storedSchedule)
        preferences.setValue(QString::fromLatin1(Playlist::StoreKey),
                             QString::fromUtf8(*storedSchedule));
    preferences.sync();
    QCOMPARE(preferences.status(), QSettings::NoError);
}

void HostileScheduleE2eTest::startPlayer() {
    QProcessEnvironment environment = testsupport::playerEnvironment(m_home->path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_logPath = m_home->filePath(QStringLiteral("player.log"));
    m_player = std::make_unique<QProcess>();
    m_player->setProcessEnvironment(environment);
    m_player->setProcessChannelMode(QProcess::MergedChannels);
    m_player->setStandardOutputFile(m_logPath);
    m_player->start(playerPath(), {QStringLiteral("--service-url"),
                                   QString::fromStdString(m_service->baseUrl())});
    QVERIFY2(m_player->waitForStarted(10000), qPrintable(m_player->errorString()));
}

void HostileScheduleE2eTest::stopPlayer() {
    m_player->terminate();
    QVERIFY(m_player->waitForFinished(30000));
    QCOMPARE(m_player->exitStatus(), QProcess::NormalExit);
}

std::vector<qint64> HostileScheduleE2eTest::daysAskedFor() const {
    std::vector<qint64> days;
    for (const localservice::RecordedRequest &request : m_service->requests()) {
        if (request.path == localservice::paths::Playlist)
            days.push_back(std::stoll(request.header("days-from-era").value_or("-1")));
    }
    return days;
}

QString HostileScheduleE2eTest::problemsInOutput() const {
    QStringList problems;
    for (const QByteArray &line : readAll(m_logPath).split('\n')) {
        if (line.contains("runtime error") || line.contains("Sanitizer") ||
            line.contains("Segmentation") || line.contains("terminate called"))
            problems << QString::fromLocal8Bit(line);
    }
    return problems.join(QLatin1Char('\n'));
}

void HostileScheduleE2eTest::refusedAndFetchingGoesOn_data() {
    QTest::addColumn<QByteArray>("member");
    QTest::addColumn<QByteArray>("value"); // "+N"/"-N" for "day": N days from today
    QTest::addColumn<bool>("stored");      // in the preferences at start, else sent for today
    QTest::newRow("sent: day +2^40") << QByteArray("day") << QByteArray("+1099511627776") << false;
    QTest::newRow("sent: to 2^62")
        << QByteArray("to") << QByteArray("4611686018427387904") << false;
    QTest::newRow("sent: to before from") << QByteArray("from") << QByteArray("3600001") << false;
    QTest::newRow("stored: day -2^40") << QByteArray("day") << QByteArray("-1099511627776") << true;
    QTest::newRow("stored: to 2^62")
        << QByteArray("to") << QByteArray("4611686018427387904") << true;
}

void HostileScheduleE2eTest::refusedAndFetchingGoesOn() {
    QFETCH(QByteArray, member);
    QFETCH(QByteArray, value);
    QFETCH(bool, stored);
    const qint64 today = env::getDayByDate(m_clock);
    if (member == "day")
        value = QByteArray::number(today + value.toLongLong());
    const QByteArray hostile = dayWithOneBadItem(today, member.constData(), value);
    pairAndStore(stored ? std::optional<QByteArray>(hostile) : std::nullopt);
    if (QTest::currentTestFailed())
        return;
    if (!stored) {
        localservice::ScriptedAnswer answer;
        answer.body = hostile.toStdString();
        answer.contentType = "application/json";
        answer.times = 1;
        m_service->script(localservice::paths::Playlist, answer);
    }
    startPlayer();
    if (QTest::currentTestFailed())
        return;

    // The first request asks for today and gets the hostile day when it is sent.
    QVERIFY2(waitUntil([&] { return !daysAskedFor().empty(); }, 30s), "no schedule request");
    QCOMPARE(daysAskedFor().front(), today);
    std::this_thread::sleep_for(3s);
    QVERIFY2(m_player->state() == QProcess::Running, "the player ended");
    QVERIFY2(problemsInOutput().isEmpty(), qPrintable(problemsInOutput()));

    if (!stored) {
        // Refused: a failed fetch waits at least 900 s, and nothing of it was kept.
        QCOMPARE(daysAskedFor(), std::vector<qint64>{today});
        stopPlayer();
        const QString kept = QSettings(settingsPath(), QSettings::IniFormat)
                                 .value(QString::fromLatin1(Playlist::StoreKey))
                                 .toString();
        QVERIFY2(!kept.contains(QLatin1String("hostile")), qPrintable(kept));
        // Started again, the player asks for today once more and goes on with the next days.
        startPlayer();
        if (QTest::currentTestFailed())
            return;
    }
    QVERIFY2(waitUntil(
                 [&] {
                     const std::vector<qint64> days = daysAskedFor();
                     const std::set<qint64> asked(days.begin(), days.end());
                     return asked.count(today + 1) && asked.count(today + 2);
                 },
                 60s),
             "the next days were not asked for");
    QVERIFY2(m_player->state() == QProcess::Running, "the player ended");
    QVERIFY2(problemsInOutput().isEmpty(), qPrintable(problemsInOutput()));
    for (const localservice::RecordedRequest &request : m_service->requests())
        QVERIFY(request.header("playlist-id").value_or("").find("hostile") == std::string::npos);
    stopPlayer();
    QVERIFY2(problemsInOutput().isEmpty(), qPrintable(problemsInOutput()));
    const QString kept = QSettings(settingsPath(), QSettings::IniFormat)
                             .value(QString::fromLatin1(Playlist::StoreKey))
                             .toString();
    QVERIFY2(!kept.contains(QLatin1String("hostile")), qPrintable(kept));
    QVERIFY2(kept.contains(QStringLiteral("\"day\":%1").arg(today + 1)), qPrintable(kept));
}

QTEST_GUILESS_MAIN(HostileScheduleE2eTest)

#include "hostileschedulee2etest.moc"
