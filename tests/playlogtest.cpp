/*
 * Checks that PlayLog turns playback events into JSON lines, one file per local day, and clears
 * out files past the retention window. Qt Test runs init() before each test row, which picks a new
 * log path and resets the clock; the test then builds a PlayLog on both, calls it and reads the
 * files back from disk. Expected text and file names depend on the process time zone, so
 * initTestCase() fixes that zone before a local time is computed, and cleanupTestCase() puts the
 * old one back.
 */
#include "services/playlog.h"
#include "platform/clock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>
#include <functional>

using Call = std::function<void(PlayLog &)>;
// Lets a callable be a test data column: addColumn and QFETCH pass values by their metatype.
Q_DECLARE_METATYPE(Call)

namespace {

// Reads date and time in the zone in force at the moment of the call, so useTimeZone() has to come
// first. The result is in whole milliseconds; finer digits must be added by the caller.
qint64 localMicros(QDate date, QTime time) {
    return QDateTime(date, time).toMSecsSinceEpoch() * 1000;
}

// Changing the variable alone may leave the C library on the zone it read earlier; tzset() makes
// it read TZ again.
void useTimeZone(const QByteArray &zone) {
    qputenv("TZ", zone);
    tzset();
}

} // namespace

// The daily play log files in a temporary directory, written at times set by a manual clock.
class PlayLogTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Neither this directory nor its parent is created by init(), so in most tests PlayLog has to
    // make the whole path.
    QString m_logDir;
    // Handed to each PlayLog, so moving it also moves the time of a log that already exists.
    ManualClock m_clock;
    // TZ as it was before the tests; null means it was not set, which differs from set but empty.
    QByteArray m_zone;

    // A file that cannot be opened gives an empty list, so the size checks of the callers fail on
    // it.
    QList<QByteArray> lines(const QString &path) const {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QList<QByteArray> result = file.readAll().split('\n');
        // The newline that ends the last line leaves an empty piece after the split: "a\nb\n"
        // gives "a", "b" and "". Dropping it makes the size equal the number of lines.
        if (!result.isEmpty() && result.last().isEmpty())
            result.removeLast();
        return result;
    }

    QStringList filesInLog() const {
        return QDir(m_logDir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                                        QDir::Name);
    }

    // Bad input only logs a warning and yields an empty object; the test fails through the
    // caller's comparison of the values.
    static QJsonObject parsed(const QByteArray &line) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            qWarning("not a JSON object: %s", line.constData());
        return document.object();
    }

private Q_SLOTS:
    void initTestCase() {
        // A zone without daylight saving time, so the expected offsets hold all year.
        m_zone = qgetenv("TZ");
        useTimeZone("Europe/Moscow");
    }

    void cleanupTestCase() {
        if (m_zone.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_zone);
        tzset();
    }

    void init() {
        // Function name and row tag both go into the path, so that rows sharing m_dir do not find
        // each other's files.
        m_logDir = m_dir.filePath(QString::fromLatin1(QTest::currentTestFunction()) + '-' +
                                  QString::number(qHash(QTest::currentDataTag())) +
                                  QStringLiteral("/PlayLog"));
        // The clock stands at 14:00:03.120456. The expected lines show .120, so the extra 456
        // microseconds must not appear in the log.
        m_clock.set(localMicros(QDate(2026, 12, 16), QTime(14, 0, 3, 120)) + 456);
    }

    void eachCallAppendsOneLine_data() {
        QTest::addColumn<Call>("call");
        QTest::addColumn<QByteArray>("line");
        // Rows are compared byte for byte, so key order and the absence of spaces are part of what
        // is tested.
        const QByteArray at = "{\"at\":\"2026-12-16T14:00:03.120+03:00\",";
        QTest::newRow("start of a slot")
            << Call([](PlayLog &log) { log.started("s1", "song-7", 0, PlayLog::Start::slot); })
            << at + "\"event\":\"start\",\"slot\":\"s1\",\"song\":\"song-7\",\"from\":0,\"cause\":"
                    "\"slot\"}";
        const QList<std::pair<PlayLog::Start, QByteArray>> starts{
            {PlayLog::Start::resume, "resume"},
            {PlayLog::Start::watchdogRestart, "watchdogRestart"},
            {PlayLog::Start::outputChange, "outputChange"},
            {PlayLog::Start::clockStep, "clockStep"}};
        for (const auto &[cause, text] : starts)
            QTest::addRow("start: %s", text.constData())
                << Call([kind = cause](PlayLog &log) { log.started("s1", "song-7", 83000, kind); })
                << at +
                       "\"event\":\"start\",\"slot\":\"s1\",\"song\":\"song-7\",\"from\":83000,"
                       "\"cause\":\"" +
                       text + "\"}";
        const QList<std::pair<PlayLog::End, QByteArray>> ends{
            {PlayLog::End::slotEnd, "slotEnd"},
            {PlayLog::End::operatorStop, "operatorStop"},
            {PlayLog::End::lowBuffer, "lowBuffer"},
            {PlayLog::End::error, "error"},
            {PlayLog::End::watchdogRestart, "watchdogRestart"},
            {PlayLog::End::outputChange, "outputChange"},
            {PlayLog::End::clockStep, "clockStep"},
            {PlayLog::End::cleared, "cleared"},
            {PlayLog::End::exit, "exit"}};
        for (const auto &[cause, text] : ends)
            QTest::addRow("end: %s", text.constData())
                << Call([kind = cause](PlayLog &log) { log.ended("s1", "song-7", kind); })
                << at + "\"event\":\"end\",\"slot\":\"s1\",\"song\":\"song-7\",\"cause\":\"" +
                       text + "\"}";
        QTest::newRow("watchdog restart")
            << Call([](PlayLog &log) { log.watchdog("s1", "song-7", 2, false); })
            << at + "\"event\":\"watchdog\",\"slot\":\"s1\",\"song\":\"song-7\",\"restart\":2,"
                    "\"gaveUp\":false}";
        QTest::newRow("watchdog gives up")
            << Call([](PlayLog &log) { log.watchdog("s1", "song-7", 3, true); })
            << at + "\"event\":\"watchdog\",\"slot\":\"s1\",\"song\":\"song-7\",\"restart\":3,"
                    "\"gaveUp\":true}";
    }
    void eachCallAppendsOneLine() {
        QFETCH(Call, call);
        QFETCH(QByteArray, line);
        PlayLog log(m_logDir, m_clock);
        QCOMPARE(log.directory(), m_logDir);
        log.started("s0", "song-0", 5, PlayLog::Start::slot); // an earlier line stays
        call(log);

        const QString file = m_logDir + QStringLiteral("/play-2026-12-16.jsonl");
        QCOMPARE(log.fileFor(m_clock.nowMicros()), file);
        const QList<QByteArray> written = lines(file);
        // Two lines, the s0 one still first, show that the call appended and did not overwrite.
        QCOMPARE(written.size(), 2);
        QVERIFY(written.first().contains("\"slot\":\"s0\""));
        QCOMPARE(written.last(), line);
        QVERIFY(!parsed(written.last()).isEmpty());
    }

    void atIsLocalTimeWithTheZonesOffset_data() {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QByteArray>("at");
        QTest::newRow("east") << QByteArray("Asia/Kolkata") << QByteArray("+05:30");
        // The offset is -210 minutes: hours and minutes must both be taken from its absolute
        // value, or rounding down would give -04 for the hours.
        QTest::newRow("west, half hour") << QByteArray("America/St_Johns") << QByteArray("-03:30");
        QTest::newRow("UTC") << QByteArray("UTC") << QByteArray("+00:00");
    }
    void atIsLocalTimeWithTheZonesOffset() {
        QFETCH(QByteArray, zone);
        QFETCH(QByteArray, at);
        // Must precede localMicros(), so that 14:00 is meant in the row's zone; for Asia/Kolkata
        // that is 08:30 UTC.
        useTimeZone(zone);
        m_clock.set(localMicros(QDate(2026, 12, 16), QTime(14, 0, 3, 120)));
        PlayLog log(m_logDir, m_clock);
        log.ended("s1", "song-7", PlayLog::End::exit);
        const QList<QByteArray> written = lines(m_logDir + "/play-2026-12-16.jsonl");
        // Restored before the first QCOMPARE, because a failing one returns at once and would
        // leave later tests in the wrong zone.
        useTimeZone("Europe/Moscow");
        QCOMPARE(written.size(), 1);
        QCOMPARE(parsed(written.first()).value("at").toString(),
                 QString::fromLatin1("2026-12-16T14:00:03.120" + at));
    }

    void aNewDayGoesToANewFile() {
        m_clock.set(localMicros(QDate(2026, 12, 16), QTime(23, 59, 59, 900)));
        PlayLog log(m_logDir, m_clock);
        log.started("s1", "song-1", 0, PlayLog::Start::slot);
        // 23:59:59.900 plus 200 ms is 00:00:00.100 on the 17th. The same PlayLog must switch
        // files, so the end of s1 lands in a different file from its start.
        m_clock.advance(200 * 1000); // 200 ms
        log.ended("s1", "song-1", PlayLog::End::slotEnd);
        log.started("s2", "song-2", 0, PlayLog::Start::slot);

        QCOMPARE(filesInLog(), (QStringList{"play-2026-12-16.jsonl", "play-2026-12-17.jsonl"}));
        const QList<QByteArray> first = lines(m_logDir + "/play-2026-12-16.jsonl");
        const QList<QByteArray> second = lines(m_logDir + "/play-2026-12-17.jsonl");
        QCOMPARE(first.size(), 1);
        QCOMPARE(parsed(first.first()).value("event").toString(), QStringLiteral("start"));
        QCOMPARE(second.size(), 2);
        QCOMPARE(parsed(second.first()).value("at").toString(),
                 QStringLiteral("2026-12-17T00:00:00.100+03:00"));
    }

    void oldFilesAreRemovedAndForeignOnesKept() {
        const QDate today(2026, 12, 16);
        QVERIFY(QDir().mkpath(m_logDir));
        QStringList kept;
        // Forty days reach beyond the window on purpose: files 1 to 30 days old are expected to
        // stay, those 31 to 40 days old to go.
        for (int back = 1; back <= 40; ++back) {
            const QString name = "play-" + today.addDays(-back).toString("yyyy-MM-dd") + ".jsonl";
            QFile file(m_logDir + '/' + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("{}\n");
            if (back < PlayLog::KeepDays)
                kept.append(name);
        }
        // Near misses of the name pattern: an extra suffix, a day that does not exist, a one-digit
        // month, an extra prefix. Each is older than the window, so only its name can save it.
        const QStringList foreign{"notes.txt", "play-2026-01-01.jsonl.bak", "play-2026-02-30.jsonl",
                                  "play-2026-1-01.jsonl", "old-play-2026-01-01.jsonl"};
        for (const QString &name : foreign) {
            QFile file(m_logDir + '/' + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY(QDir().mkpath(m_logDir + "/play-2026-01-02.jsonl")); // a directory, not ours

        // At construction: today and the 30 days before it stay.
        PlayLog log(m_logDir, m_clock);
        QStringList expected = kept + foreign + QStringList{"play-2026-01-02.jsonl"};
        expected.sort();
        // No file for the 16th is expected, as constructing the log writes no line.
        QCOMPARE(filesInLog(), expected);

        // The first line of a new day removes the day that fell out.
        m_clock.advance(qint64(24) * 3600 * 1'000'000);
        log.started("s1", "song-1", 0, PlayLog::Start::slot);
        // With a window of 31 days this is 16 December minus 30, the 16 November file, which was
        // the oldest one kept until now.
        expected.removeOne("play-" + today.addDays(1 - PlayLog::KeepDays).toString("yyyy-MM-dd") +
                           ".jsonl");
        expected.append("play-2026-12-17.jsonl");
        expected.sort();
        QCOMPARE(filesInLog(), expected);
        // The window is the new day and the 30 before it: 17 November is its first day.
        QVERIFY(filesInLog().contains("play-2026-11-17.jsonl"));
        // Written as fixed dates, unlike the lists above, so a changed KeepDays fails here.
        QVERIFY(!filesInLog().contains("play-2026-11-16.jsonl"));
    }

    void anUnwritableDirectoryLosesLinesButNeverThrows() {
        // The directory's place is taken by a file: nothing can be created there, also as root.
        QVERIFY(QDir().mkpath(QFileInfo(m_logDir).path()));
        {
            QFile blocker(m_logDir);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        // Has to be registered before the constructor runs, since the warning is expected from
        // there. Qt Test also fails the function if the message never comes.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot be created"));
        PlayLog log(m_logDir, m_clock);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot append to"));
        log.started("s1", "song-1", 0, PlayLog::Start::slot);
        log.watchdog("s1", "song-1", 1, false);
        log.ended("s1", "song-1", PlayLog::End::error);

        // Once the directory can be made, lines are written again.
        QVERIFY(QFile::remove(m_logDir));
        // The same object must try the directory again. Only s2 is expected in the file: the three
        // earlier lines are lost, not held back for later.
        log.started("s2", "song-2", 0, PlayLog::Start::slot);
        const QList<QByteArray> written = lines(log.fileFor(m_clock.nowMicros()));
        QCOMPARE(written.size(), 1);
        QCOMPARE(parsed(written.first()).value("slot").toString(), QStringLiteral("s2"));
    }

    void oddIdsMakeValidJson_data() {
        QTest::addColumn<QString>("id");
        QTest::newRow("quotes") << QStringLiteral("a\"b\"");
        QTest::newRow("backslash") << QStringLiteral("c:\\music\\");
        QTest::newRow("non-ASCII") << QStringLiteral("Песня №1 — café 🎵");
        QTest::newRow("control characters") << QStringLiteral("line\nbreak\ttab\x01");
        QTest::newRow("empty") << QString();
    }
    // Sends the id through all three kinds of event and compares it after parsing, so the form of
    // the escapes is left open.
    void oddIdsMakeValidJson() {
        QFETCH(QString, id);
        PlayLog log(m_logDir, m_clock);
        log.started(id, id, 1, PlayLog::Start::resume);
        log.ended(id, id, PlayLog::End::operatorStop);
        log.watchdog(id, id, 1, false);
        const QList<QByteArray> written = lines(log.fileFor(m_clock.nowMicros()));
        // Unescaped, the id with a line break would split each line in three, as it stands in both
        // slot and song, giving 9 instead of 3.
        QCOMPARE(written.size(), 3); // a line break inside an id stays escaped
        for (const QByteArray &line : written) {
            const QJsonObject object = parsed(line);
            QCOMPARE(object.value("slot").toString(), id);
            QCOMPARE(object.value("song").toString(), id);
        }
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc include after it is required
// because a Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(PlayLogTest)
#include "playlogtest.moc"
