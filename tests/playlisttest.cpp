/*
 * Drives the schedule store end to end: a test seeds the preferences file or scripts an HTTP
 * answer, runs a check through stimulus() or init(), and then compares the slots in memory, the
 * stored text, the request count and the next day to request. The clock is manual, so intervals of
 * seconds or hours pass by calls on it, while the HTTP exchange runs against a local service that
 * the cases share. Storing is asynchronous, so a case calls waitForStored() before it reads the
 * preferences back. init() builds a fresh store at noon of day 20500 for each case, and cleanup()
 * destroys it before the objects it was built from are replaced.
 */
#include "services/playlist.h"
#include "api/api.h"
#include "common/json.h"
#include "env/era.h"
#include "localservice.h"
#include "platform/clock.h"
#include "support/testsupport.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using testsupport::runTask;

namespace {
// The clock counts in microseconds while slot positions and lengths are in milliseconds, so mixing
// a slot value with these constants needs a factor of 1000.
constexpr qint64 Second = 1000000;
constexpr qint64 Hour = 3600 * Second;
// Preferences key under which the store keeps the schedule as JSON text; tests both seed it and
// read it back.
const QString Key = QStringLiteral("playlist");

/// Slots of one day, back to back from dayMS 0, `count` slots of `lengthMs` each.
QList<PlayListItem> day(qint64 dayIndex, int count, qint64 lengthMs, const QString &prefix = "s") {
    QList<PlayListItem> items;
    for (int i = 0; i < count; ++i) {
        const QString id = prefix + QString::number(dayIndex) + "-" + QString::number(i);
        // Ids are unique by day and index, while song ids repeat after three slots. The last
        // numbers set from to 0 and to to lengthMs, so a slot lasts exactly until the next one
        // begins.
        items.append(PlayListItem{dayIndex, i * lengthMs, id, "song" + QString::number(i % 3), 1000,
                                  0, lengthMs, lengthMs});
    }
    return items;
}

// The last slot ends at 24 * 3600000 = 86400000 ms, which is the next midnight, so consecutive
// complete days join without a gap.
QList<PlayListItem> completeDay(qint64 dayIndex) {
    return day(dayIndex, 24, 3600000); // exactly 24 h
}

// Uses the store's own serialiser, so a scripted answer has the same form as the stored text.
std::string text(const QList<PlayListItem> &items) {
    return playListToJson(items).toStdString();
}
} // namespace

// The schedule store against a real preferences file and the local service on loopback.
class PlaylistTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Started once and shared by the cases; init() clears its scripts and request list so that
    // none sees another's traffic.
    std::unique_ptr<localservice::LocalService> m_service;
    ManualClock m_clock;
    std::unique_ptr<Api> m_api;
    std::unique_ptr<QSettings> m_preferences;
    std::unique_ptr<Playlist> m_playlist;
    // Records what the store reports through its status callback, so a case can check both that a
    // report came and that none did.
    QList<EDeviceStatus> m_statusCalls;
    // Read by the token provider at the moment it is called, so a case can take the token away
    // after the Api has been built.
    std::optional<QString> m_token;
    qint64 m_today = 0;

    // Builds the store from the current clock, which matters because a new store takes its first
    // day to request from the day of its construction. Calling it again replaces the store that
    // init() made.
    void makePlaylist() {
        m_playlist = std::make_unique<Playlist>(
            *m_api, *m_preferences, m_clock, [this](EDeviceStatus s) { m_statusCalls.append(s); });
    }

    int scheduleRequests() const {
        int count = 0;
        // The comparison adds 1 or 0, so requests to other paths are not counted.
        for (const auto &request : m_service->requests())
            count += request.path == localservice::paths::Playlist;
        return count;
    }

    // Has to be called before the check that is to receive the answer. A delay keeps a fetch in
    // flight long enough for a test to act in the meantime.
    void answerSchedule(const std::string &body, int status = 200, int delayMs = 0) {
        localservice::ScriptedAnswer answer;
        answer.status = status;
        answer.body = body;
        answer.contentType = "application/json";
        answer.delayBeforeHeaders = std::chrono::milliseconds(delayMs);
        m_service->script(localservice::paths::Playlist, answer);
    }

private Q_SLOTS:
    // Runs once before the cases; the service must be up before init() asks it for its base URL.
    void initTestCase() {
        m_service = std::make_unique<localservice::LocalService>();
        m_service->start();
    }

    void init() {
        m_service->clearScripts();
        m_service->clearRequests();
        m_statusCalls.clear();
        m_token = QStringLiteral("token-1");
        // Noon of some day, so that "now" sits inside today's slots.
        m_today = 20500;
        // Noon leaves twelve hourly slots of a complete day ended and twelve ahead, which the
        // pruning and step-back cases count on.
        m_clock.set(env::dayStart(m_today) + 12 * Hour);
        m_api = std::make_unique<Api>(
            ApiSettings{QUrl(QString::fromStdString(m_service->baseUrl())), 2000, 5000, {}},
            m_clock);
        // The lambda reads the member instead of copying the token, so m_token.reset() takes
        // effect at the next call.
        m_api->setTokenProvider([this] { return m_token; });
        m_preferences = std::make_unique<QSettings>(
            m_dir.filePath(QString::fromLatin1(QTest::currentTestFunction()) + ".conf"),
            QSettings::IniFormat);
        // The file is named after the test function, so the data rows of one function share it,
        // and without this a row would start with the schedule the previous row stored.
        m_preferences->clear();
        makePlaylist();
    }

    // The store's writes of one case land before the next case clears the file.
    void cleanup() {
        if (m_playlist)
            m_playlist->waitForStored();
        // The store goes first because the next init() replaces the Api and the preferences it was
        // built from.
        m_playlist.reset();
    }

    void initWalk_data() {
        QTest::addColumn<QList<PlayListItem>>("stored");
        QTest::addColumn<QList<qint64>>("daysKept");
        QTest::addColumn<qint64>("dayToRequest"); // relative to today; 99 = the day at construction
        // The day is written out because Qt Test calls a _data function before init(), when
        // m_today is not yet set for the first case.
        const qint64 t = 20500;
        // The third day spans 20 h, under the 23 h a day needs, so it is dropped and becomes the
        // day to request: today + 2.
        QTest::newRow("complete today and tomorrow, 20 h third day")
            << completeDay(t) + completeDay(t + 1) + day(t + 2, 20, 3600000)
            << QList<qint64>{t, t + 1} << qint64(2);
        // Written at 09:00 after the morning's slots were pruned: today spans 15 h only.
        QTest::newRow("today pruned before restart")
            << day(t, 24, 3600000).mid(9) + completeDay(t + 1) << QList<qint64>{} << qint64(0);
        // With no day left to build on, the day taken at construction stays, which is yesterday
        // here.
        QTest::newRow("all days past")
            << completeDay(t - 2) + completeDay(t - 1) << QList<qint64>{} << qint64(99);
        // A day that is absent does not end the walk as an incomplete one does: both stored days
        // stay, and the request continues after the last of them, at today + 3.
        QTest::newRow("missing middle day")
            << completeDay(t) + completeDay(t + 2) << QList<qint64>{t, t + 2} << qint64(3);
        QTest::newRow("past day dropped, today kept")
            << completeDay(t - 1) + completeDay(t) << QList<qint64>{t} << qint64(1);
    }
    // init() drops past days, then keeps days up to the first incomplete one. That one and the
    // days after it go, and it is the day to request; in the row with today pruned, even a
    // complete tomorrow is lost with today's 15 h.
    void initWalk() {
        QFETCH(QList<PlayListItem>, stored);
        QFETCH(QList<qint64>, daysKept);
        QFETCH(qint64, dayToRequest);
        m_preferences->setValue(Key, QString::fromUtf8(playListToJson(stored)));
        // Made a day earlier than it starts: a store without days keeps that day to request.
        m_clock.set(env::dayStart(m_today - 1) + Hour);
        makePlaylist();
        // Moving to the next day after construction separates the two sources of the day to
        // request: init() judges stored days by this clock, while the fallback still holds the
        // construction day.
        m_clock.set(env::dayStart(m_today) + 12 * Hour);
        QVERIFY(m_playlist->init());
        QCOMPARE(m_playlist->ready(), std::optional<bool>(true));
        QList<qint64> days;
        // A day is added whenever it differs from the one before, so slots of one day that are not
        // side by side would list it twice and fail the comparison.
        for (const auto &item : m_playlist->data()) {
            if (days.isEmpty() || days.constLast() != item.day)
                days.append(item.day);
        }
        QCOMPARE(days, daysKept);
        QCOMPARE(m_playlist->dayToRequest(),
                 dayToRequest == 99 ? m_today - 1 : m_today + dayToRequest);
    }

    // The rows break the text at successive depths: the syntax, the outer type, the element type
    // and the members of an item.
    void unreadableStoredScheduleIsDiscarded_data() {
        QTest::addColumn<QString>("stored");
        QTest::newRow("not JSON") << "[{";
        QTest::newRow("not a list") << R"({"day":1})";
        QTest::newRow("element not an object") << "[1]";
        QTest::newRow("item lacks a member") << R"([{"day":20500,"id":"a"}])";
    }
    void unreadableStoredScheduleIsDiscarded() {
        QFETCH(QString, stored);
        m_preferences->setValue(Key, stored);
        // Memory is filled first, so that the empty list below shows init() discarding a schedule
        // and not merely never having had one.
        testsupport::setSchedule(*m_playlist, completeDay(m_today));
        const qint64 before = m_playlist->dayToRequest();
        QVERIFY(m_playlist->init());
        QVERIFY(m_playlist->data().isEmpty());
        m_playlist->waitForStored();
        // The unreadable text is overwritten with an empty list, whereas clear() removes the key
        // altogether.
        QCOMPARE(m_preferences->value(Key).toString(), QStringLiteral("[]"));
        QCOMPARE(m_playlist->dayToRequest(), before);
    }

    // Both days are complete, so the walk keeps them whole. At noon the morning's slots have
    // already ended, yet init() leaves them in; removing them is the job of pruneEnded().
    void storedTextRoundTrips() {
        const QList<PlayListItem> items = completeDay(m_today) + completeDay(m_today + 1);
        m_preferences->setValue(Key, QString::fromUtf8(playListToJson(items)));
        QVERIFY(m_playlist->init());
        QCOMPARE(m_playlist->data(), items);
        QCOMPARE(m_playlist->toString(), playListToJson(items));
    }

    void completeDayNeedsTwentyThreeHours_data() {
        QTest::addColumn<qint64>("lastSlotMs");
        QTest::addColumn<bool>("accepted");
        // 22 slots of one hour plus a last one: the span is 22 h + lastSlotMs.
        QTest::newRow("exactly 23 h") << qint64(3600000) << true;
        // The span is 22 * 3600000 + 3599999 = 82799999 ms against the 82800000 ms of 23 h, so the
        // limit itself is accepted and one millisecond less is not.
        QTest::newRow("1 ms short") << qint64(3599999) << false;
    }
    void completeDayNeedsTwentyThreeHours() {
        QFETCH(qint64, lastSlotMs);
        QFETCH(bool, accepted);
        QList<PlayListItem> items = day(m_today, 22, 3600000);
        items.append(
            PlayListItem{m_today, 22 * 3600000LL, "last", "s", 1, 0, lastSlotMs, lastSlotMs});
        // The slots go through JSON text and back because add() takes the parsed list, as a fetch
        // would deliver it.
        QCOMPARE(m_playlist->add(json::parse(playListToJson(items)).toList()), accepted);
        QCOMPARE(m_playlist->data().size(), accepted ? items.size() : 0);
    }

    void fetchAddsTheDayAndAdvances() {
        QVERIFY(m_playlist->init());
        // The service sends the slots out of order; the store keeps its own order.
        QList<PlayListItem> items = completeDay(m_today);
        // Reversal puts the last slot first, so the comparison with completeDay() fails unless the
        // store sorts what it takes in.
        std::reverse(items.begin(), items.end());
        answerSchedule(text(items));
        runTask(m_playlist->stimulus(100));
        QCOMPARE(m_playlist->lastRequestResult(), std::optional<bool>(true));
        QCOMPARE(m_playlist->dayToRequest(), m_today + 1);
        QCOMPARE(m_playlist->data(), completeDay(m_today));
        // The write may still be under way when the fetch task ends, so reading the preferences
        // without this wait could find the old text.
        m_playlist->waitForStored();
        QCOMPARE(m_preferences->value(Key).toString(),
                 QString::fromUtf8(playListToJson(completeDay(m_today))));
        const auto requests = m_service->requests();
        QCOMPARE(requests.size(), size_t(1));
        // The day travels in a request header as its plain day number, and this is the day before
        // the store advanced.
        QCOMPARE(requests[0].header("days-from-era"),
                 std::optional<std::string>(std::to_string(m_today)));
        QCOMPARE(requests[0].header("device-token"), std::optional<std::string>("token-1"));
    }

    // Whether the body, its content or the status is at fault, the outcome must be the same: a
    // failed result, no slots, and the same day asked for again.
    void refusedAnswersChangeNothing_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("empty list") << QByteArray("[]") << 200;
        QTest::newRow("under 23 hours") << playListToJson(day(20500, 20, 3600000)) << 200;
        QTest::newRow("not a list") << QByteArray("{}") << 200;
        QTest::newRow("malformed item") << QByteArray(R"([{"day":1}])") << 200;
        QTest::newRow("server error") << QByteArray("") << 500;
    }
    void refusedAnswersChangeNothing() {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QVERIFY(m_playlist->init());
        answerSchedule(body.toStdString(), status);
        runTask(m_playlist->stimulus(0));
        QCOMPARE(m_playlist->lastRequestResult(), std::optional<bool>(false));
        QVERIFY(m_playlist->data().isEmpty());
        QCOMPARE(m_playlist->dayToRequest(), m_today);
        // A server error is not reported as a device status; a 403 is, as
        // forbiddenAsksForActivation shows.
        QVERIFY(m_statusCalls.isEmpty());
    }

    // Items out of range fail the whole day, on the wire and in the stored schedule, before any
    // arithmetic on them: under the sanitizers an overflow would stop the test.
    void outOfRangeItemFailsTheDay_data() {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QByteArray>("value"); // JSON text; relative to today for "day"
        const QByteArray maxPosition = QByteArray::number(PlayListItem::MaxPositionMs);
        QTest::newRow("day +2^40") << "day" << QByteArray("1099511627776");
        QTest::newRow("day -2^40") << "day" << QByteArray("-1099511627776");
        QTest::newRow("day largest") << "day" << QByteArray("9223372036854775807");
        QTest::newRow("day smallest") << "day" << QByteArray("-9223372036854775808");
        // The leading plus marks an offset that the test adds to today: 20500 + 36501 = 57001. The
        // larger day values above are absolute.
        QTest::newRow("day today + 36,501") << "day" << QByteArray("+36501");
        QTest::newRow("day today - 36,501") << "day" << QByteArray("-36501");
        QTest::newRow("dayMS negative") << "dayMS" << QByteArray("-1");
        // One past the last millisecond of a day, 86399999, so a slot may not begin at the
        // following midnight.
        QTest::newRow("dayMS a whole day") << "dayMS" << QByteArray("86400000");
        QTest::newRow("dayMS 2^62") << "dayMS" << QByteArray("4611686018427387904");
        QTest::newRow("to 2^62") << "to" << QByteArray("4611686018427387904");
        QTest::newRow("to largest") << "to" << QByteArray("9223372036854775807");
        // This appends the digit 1 to the decimal text; it does not add one to the number. The
        // result is a little over ten times the limit.
        QTest::newRow("to past the largest position") << "to" << maxPosition + "1";
        QTest::newRow("to before from") << "from" << QByteArray("3600001");
        // The slot under test keeps its to of 3600000, so this row gives it no length at all; an
        // empty slot is refused like a reversed one.
        QTest::newRow("to equal to from") << "from" << QByteArray("3600000");
        QTest::newRow("from negative") << "from" << QByteArray("-1");
        QTest::newRow("from smallest") << "from" << QByteArray("-9223372036854775808");
        // In a raw string the backslashes reach the JSON parser as escapes, so the text stays
        // valid and the control characters appear only in the decoded value.
        QTest::newRow("id with CR LF") << "id" << QByteArray(R"("x\r\nX-Injected: 1")");
        QTest::newRow("id with NUL") << "id" << QByteArray(R"("x\u0000")");
        QTest::newRow("id with tab") << "id" << QByteArray(R"("a\tb")");
        QTest::newRow("id with DEL") << "id" << QByteArray(R"("a\u007f")");
        QTest::newRow("songID with LF") << "songID" << QByteArray(R"("song\n")");
        QTest::newRow("songID with unit separator") << "songID" << QByteArray(R"("\u001f")");
    }
    void outOfRangeItemFailsTheDay() {
        QFETCH(QString, member);
        QFETCH(QByteArray, value);
        // -36501 is named explicitly because a minus sign cannot mark an offset: the other
        // negative values are meant literally. Here it gives 20500 - 36501 = -16001.
        if (member == "day" && (value.startsWith('+') || value == "-36501"))
            value = QByteArray::number(m_today + value.toLongLong());
        // Slot 0 of a complete day replaced by the item under test; the rest is in range.
        QVariantMap bad = json::parse(completeDay(m_today).first().toJson()).toMap();
        bad.insert(member, json::parse(value));
        QByteArray body = "[{";
        for (auto it = bad.cbegin(); it != bad.cend(); ++it) {
            const QVariant &v = it.value();
            // Strings are quoted again, which escapes their control characters, and the rest is
            // written as integer digits, so that 2^62 or the smallest 64-bit value reaches the
            // store unrounded.
            body += json::quote(it.key()) + ':' +
                    (v.typeId() == QMetaType::QString ? json::quote(v.toString())
                                                      : QByteArray::number(v.toLongLong())) +
                    ',';
        }
        body.chop(1);
        // Cuts the opening bracket off the serialised 23 other slots and joins them to the
        // hand-built one, giving a single list of 24.
        body += "}," + playListToJson(completeDay(m_today).mid(1)).sliced(1);

        // The text itself is valid JSON: what is refused is the item's content.
        QCOMPARE(json::parse(body).toList().size(), 24);

        QVERIFY(m_playlist->init());
        answerSchedule(body.toStdString());
        runTask(m_playlist->stimulus(0));
        QCOMPARE(m_playlist->lastRequestResult(), std::optional<bool>(false));
        QVERIFY(m_playlist->data().isEmpty());
        QCOMPARE(m_playlist->dayToRequest(), m_today);
        m_playlist->waitForStored();
        // A refused day must not cause a write either: the key is still absent, not an empty list.
        QVERIFY(m_preferences->value(Key).isNull());
        // fillFromString() passes the error to its caller, while init() handles unreadable stored
        // text itself and returns true.
        QVERIFY_THROWS_EXCEPTION(JsonError, m_playlist->fillFromString(QString::fromUtf8(body)));

        // The same day with the slot in range is taken: only the value above was refused.
        m_clock.advance(900 * Second);
        // The 900 s that just passed are the wait after a failure with nothing scheduled, so the
        // check below is due.
        answerSchedule(text(completeDay(m_today)));
        runTask(m_playlist->stimulus(100));
        QCOMPARE(m_playlist->data(), completeDay(m_today));
    }

    // A service that answers every day is asked for 31 days ahead of today, then only as the
    // days go by.
    void lookAheadStopsThirtyOneDaysAhead() {
        QVERIFY(m_playlist->init());
        answerSchedule(text(completeDay(m_today)));
        for (int i = 0; i < 40; ++i) {
            runTask(m_playlist->stimulus(0));
            m_clock.advance(Playlist::RetryAfterSuccessMicros);
        }
        // Today plus the 31 days ahead make 32 requests; the remaining 8 of the 40 checks find the
        // limit reached and send nothing.
        QCOMPARE(scheduleRequests(), 32);
        QCOMPARE(m_playlist->dayToRequest(), m_today + 32);
        QCOMPARE(m_playlist->lastRequestResult(), std::optional<bool>(true));

        // Waiting counts as success: the next check is one success interval later.
        m_clock.advance(24 * Hour);
        // A day later the limit has moved by one, so this check sends exactly one request, and the
        // one after it waits again.
        runTask(m_playlist->stimulus(0));
        QCOMPARE(scheduleRequests(), 33);
        QCOMPARE(m_playlist->dayToRequest(), m_today + 33);
        m_clock.advance(Playlist::RetryAfterSuccessMicros);
        runTask(m_playlist->stimulus(0));
        QCOMPARE(scheduleRequests(), 33);
    }

    void forbiddenAsksForActivation() {
        QVERIFY(m_playlist->init());
        answerSchedule("", 403);
        runTask(m_playlist->stimulus(0));
        // The comparison with a list of one also shows that the status is reported once, not
        // repeated for the same answer.
        QCOMPARE(m_statusCalls, QList<EDeviceStatus>{EDeviceStatus::needForActivation});
        QCOMPARE(m_playlist->lastRequestResult(), std::optional<bool>(false));
    }

    // Without a token the check fails before anything is sent, and it counts as a failed request.
    void noTokenNoRequest() {
        m_token.reset();
        QVERIFY(m_playlist->init());
        runTask(m_playlist->stimulus(0));
        QCOMPARE(m_playlist->lastRequestResult(), std::optional<bool>(false));
        QCOMPARE(scheduleRequests(), 0);
    }

    void cadence_data() {
        QTest::addColumn<int>("tick");
        QTest::addColumn<int>("lastResult"); // -1 unset, 0 false, 1 true
        QTest::addColumn<qint64>("scheduleLeft");
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<bool>("due");
        const qint64 none = -1;
        // Enough time has passed in this row, so the tick alone holds the fetch back.
        QTest::newRow("tick not a multiple of 100") << 150 << 1 << none << 10 * Second << false;
        QTest::newRow("tick 9900") << 9900 << 1 << none << 10 * Second << true;
        // A request time without a result stands for a fetch still waiting for its answer, and no
        // amount of elapsed time makes another one due.
        QTest::newRow("first fetch still unanswered")
            << 100 << -1 << none << 10000 * Second << false;
        QTest::newRow("success, 5 s") << 100 << 1 << none << 5 * Second << true;
        // One microsecond short of the interval; together with the row above it shows that the
        // limit is inclusive.
        QTest::newRow("success, under 5 s") << 100 << 1 << none << 5 * Second - 1 << false;
        QTest::newRow("failure, little left, 900 s")
            << 100 << 0 << 3 * Hour << 900 * Second << true;
        QTest::newRow("failure, little left, under 900 s")
            << 100 << 0 << 3 * Hour << 900 * Second - 1 << false;
        // At 4 h left the store no longer counts as nearly empty, so the wait after a failure
        // grows from 900 s to 7200 s; with 3 h left it is still 900 s.
        QTest::newRow("failure, 4 h left, 900 s") << 100 << 0 << 4 * Hour << 900 * Second << false;
        QTest::newRow("failure, 4 h left, 7200 s") << 100 << 0 << 4 * Hour << 7200 * Second << true;
        QTest::newRow("failure, 4 h left, under 7200 s")
            << 100 << 0 << 4 * Hour << 7200 * Second - 1 << false;
        // No schedule at all is treated like one about to run out, not like one with plenty left.
        QTest::newRow("failure, nothing left, 900 s") << 100 << 0 << none << 900 * Second << true;
    }
    void cadence() {
        QFETCH(int, tick);
        QFETCH(int, lastResult);
        QFETCH(qint64, scheduleLeft);
        QFETCH(qint64, elapsed);
        QFETCH(bool, due);
        QVERIFY(m_playlist->init());
        if (scheduleLeft >= 0) {
            // One slot that ends scheduleLeft from now.
            const qint64 now = m_clock.nowMicros();
            // Microseconds since midnight divided by 1000 give the slot's position, 43200000 ms at
            // noon. With 3 h left the slot runs 10800000 ms from there, and toTheEnd() reports
            // that in microseconds again.
            const qint64 beginMs = (now - env::dayStart(m_today)) / 1000;
            testsupport::setSchedule(*m_playlist, {PlayListItem{m_today, beginMs, "x", "s", 1, 0,
                                                                scheduleLeft / 1000, 0}});
            QCOMPARE(m_playlist->toTheEnd(), scheduleLeft);
        }
        m_playlist->setRequestHistoryForTest(m_clock.nowMicros() - elapsed,
                                             lastResult >= 0 ? std::optional<bool>(lastResult == 1)
                                                             : std::nullopt);
        // The empty list will be refused, which does not matter here because only the number of
        // requests is compared.
        answerSchedule("[]");
        runTask(m_playlist->stimulus(tick));
        QCOMPARE(scheduleRequests(), due ? 1 : 0);
    }

    // With neither a request time nor a result there is no interval to wait for, unlike the
    // cadence row where a request is still unanswered.
    void firstFetchIsImmediate() {
        QVERIFY(m_playlist->init());
        answerSchedule("[]");
        runTask(m_playlist->stimulus(300));
        QCOMPARE(scheduleRequests(), 1);
        QCOMPARE(m_playlist->lastRequestAt(), std::optional<qint64>(m_clock.nowMicros()));
    }

    void oneFetchInFlightAtMost() {
        QVERIFY(m_playlist->init());
        m_playlist->setRequestHistoryForTest(m_clock.nowMicros() - 10 * Second, true);
        answerSchedule(text(completeDay(m_today)), 200, 300);
        // The task is kept, not run to its end, so the fetch stays open while the second check
        // runs.
        auto first = m_playlist->stimulus(100);
        m_clock.advance(6 * Second); // due again by time, but the first is still in flight
        runTask(m_playlist->stimulus(200));
        // Proves that the first fetch had not ended during the second check; otherwise the single
        // request counted below would say nothing about overlap.
        QVERIFY(m_playlist->isFetching());
        runTask(std::move(first));
        QCOMPARE(scheduleRequests(), 1);
        // One fetch moves the day by one; a second one taken in would have moved it further.
        QCOMPARE(m_playlist->dayToRequest(), m_today + 1);
    }

    void clearFetchesTodayAtTheNextCheck() {
        QVERIFY(m_playlist->init());
        answerSchedule(text(completeDay(m_today)));
        runTask(m_playlist->stimulus(100));
        QCOMPARE(m_playlist->dayToRequest(), m_today + 1);

        // Clearing empties the memory, removes the stored key, goes back to today and forgets the
        // request history, which is why no interval has to pass before the next fetch.
        m_playlist->clear();
        QVERIFY(m_playlist->data().isEmpty());
        m_playlist->waitForStored();
        QVERIFY(!m_preferences->contains(Key));
        QCOMPARE(m_playlist->dayToRequest(), m_today);
        // The first fetch asked for today too, so its request has to go before the count and the
        // header below can prove a new one.
        m_service->clearRequests();
        // Clearing sends nothing by itself, and the next check still has to fall on a tick that is
        // a multiple of 100.
        runTask(m_playlist->stimulus(101));
        QCOMPARE(scheduleRequests(), 0);
        runTask(m_playlist->stimulus(200)); // only 0 s after the last fetch, yet due at once
        QCOMPARE(scheduleRequests(), 1);
        QCOMPARE(m_service->requests()[0].header("days-from-era"),
                 std::optional<std::string>(std::to_string(m_today)));
    }

    // The cadence counts time that passed, not the wall clock's reading: a step of the wall
    // clock neither makes a fetch due nor holds one back.
    void cadenceIgnoresWallClockSteps_data() {
        QTest::addColumn<bool>("lastResult");
        QTest::addColumn<qint64>("stepMicros");
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<bool>("due");
        QTest::newRow("success, 1 h forward, 1 s later") << true << Hour << Second << false;
        QTest::newRow("success, 1 h forward, 5 s later") << true << Hour << 5 * Second << true;
        QTest::newRow("success, 1 h back, 5 s later") << true << -Hour << 5 * Second << true;
        QTest::newRow("failure, 1 h back, 900 s later") << false << -Hour << 900 * Second << true;
        // By the wall clock 3 h and 60 s would have passed, more than either wait after a failure,
        // but only 60 s really did.
        QTest::newRow("failure, 3 h forward, 60 s later")
            << false << 3 * Hour << 60 * Second << false;
    }
    void cadenceIgnoresWallClockSteps() {
        QFETCH(bool, lastResult);
        QFETCH(qint64, stepMicros);
        QFETCH(qint64, elapsed);
        QFETCH(bool, due);
        QVERIFY(m_playlist->init());
        // The request time is a monotonic reading, which stepWall() leaves alone; advance() then
        // adds the elapsed time of the row.
        m_playlist->setRequestHistoryForTest(m_clock.monotonicMicros(), lastResult);
        m_clock.stepWall(stepMicros);
        m_clock.advance(elapsed);
        answerSchedule("[]");
        runTask(m_playlist->stimulus(100));
        QCOMPARE(scheduleRequests(), due ? 1 : 0);
    }

    // After a step back, slots pruned as ended lie ahead again: those in memory come back at
    // once, and today is fetched again at the next check and replaces what was left of it; the
    // days after stay, and so does the day that comes next.
    void wallStepBackFetchesTodayAgain() {
        QVERIFY(m_playlist->init());
        answerSchedule(text(completeDay(m_today)));
        runTask(m_playlist->stimulus(100));
        m_clock.advance(5 * Second);
        answerSchedule(text(completeDay(m_today + 1)));
        runTask(m_playlist->stimulus(200));
        QCOMPARE(m_playlist->dayToRequest(), m_today + 2);
        // It is 12:00:05, so the twelve slots that end between 01:00 and 12:00 are over.
        QCOMPARE(m_playlist->pruneEnded(m_clock.nowMicros()), 12); // the morning's slots

        m_clock.stepWall(-3 * Hour);
        // The store does not notice the step by itself; it has to be told, with the signed size in
        // microseconds.
        m_playlist->wallClockStepped(-3 * Hour);
        // At once, from memory: the slots that lie ahead again, from 09:00 on.
        QCOMPARE(m_playlist->data(), completeDay(m_today).mid(9) + completeDay(m_today + 1));
        m_clock.advance(Second);
        m_service->clearRequests();
        answerSchedule(text(completeDay(m_today)));
        // Only one second has passed since the last successful fetch, less than the 5 s interval,
        // so it is the day to restore that makes this check due.
        runTask(m_playlist->stimulus(300));
        QCOMPARE(scheduleRequests(), 1);
        QCOMPARE(m_service->requests()[0].header("days-from-era"),
                 std::optional<std::string>(std::to_string(m_today)));
        // Today comes back whole, including the slots before 09:00 that had stayed pruned, and the
        // remaining slots are replaced, so none appears twice.
        QCOMPARE(m_playlist->data(), completeDay(m_today) + completeDay(m_today + 1));
        m_playlist->waitForStored();
        QCOMPARE(
            m_preferences->value(Key).toString(),
            QString::fromUtf8(playListToJson(completeDay(m_today) + completeDay(m_today + 1))));
        // Restoring a day goes beside the normal advance: today was fetched again, yet the next
        // new day is still today + 2.
        QCOMPARE(m_playlist->dayToRequest(), m_today + 2);
        QCOMPARE(m_playlist->dayToRestore(), std::nullopt);

        // A step forward restores nothing.
        m_clock.stepWall(Hour);
        m_playlist->wallClockStepped(Hour);
        QCOMPARE(m_playlist->dayToRestore(), std::nullopt);
    }

    void failedRestoreKeepsWhatIsLeft() {
        QVERIFY(m_playlist->init());
        testsupport::setSchedule(*m_playlist, completeDay(m_today).mid(12));
        // Only the store is told of a step; the test clock stays at noon. That is enough to mark
        // today for restoring.
        m_playlist->wallClockStepped(-3 * Hour);
        answerSchedule("", 500);
        runTask(m_playlist->stimulus(100));
        QCOMPARE(m_playlist->lastRequestResult(), std::optional<bool>(false));
        QCOMPARE(m_playlist->data(), completeDay(m_today).mid(12));
        // The day stays marked after the failure, so the restore is still pending, and the slots
        // at hand are not given up for it.
        QCOMPARE(m_playlist->dayToRestore(), std::optional<qint64>(m_today));
    }

    void fetchStartedBeforeClearIsDropped() {
        QVERIFY(m_playlist->init());
        m_clock.advance(24 * Hour); // a new day: the fetch in flight asks for yesterday
        answerSchedule(text(completeDay(m_today)), 200, 300);
        // This fetch asks for m_today, the day taken at construction, although the clock has moved
        // on by a day.
        auto inFlight = m_playlist->stimulus(100);
        m_playlist->clear();
        runTask(std::move(inFlight));
        QVERIFY(m_playlist->data().isEmpty());
        // The clear has set the day to the clock's new today. Had the late answer been taken in,
        // its slots and a result would show up in the checks around this one.
        QCOMPARE(m_playlist->dayToRequest(), m_today + 1);
        // The history stays empty too, so the dropped fetch does not delay the next one.
        QCOMPARE(m_playlist->lastRequestAt(), std::nullopt);
        QCOMPARE(m_playlist->lastRequestResult(), std::nullopt);
    }

    void malformedAnswerCountsAsFailure() {
        QVERIFY(m_playlist->init());
        answerSchedule(R"({"not":"a list"})");
        runTask(m_playlist->stimulus(100));
        QCOMPARE(m_playlist->lastRequestResult(), std::optional<bool>(false));
        // ...so the failure cadence applies rather than waiting forever.
        m_service->clearRequests();
        m_clock.advance(900 * Second);
        // Exactly 900 s after the failure with nothing scheduled, the shortest wait that makes a
        // fetch due again.
        runTask(m_playlist->stimulus(200));
        QCOMPARE(scheduleRequests(), 1);
    }

    void playlistDaysFromTodayOn() {
        // The days are given out of order and include yesterday, so the result below needs both
        // the sort and the cut at today.
        testsupport::setSchedule(*m_playlist, completeDay(m_today - 1) + completeDay(m_today + 2) +
                                                  completeDay(m_today));
        m_playlist->dataSort();
        QCOMPARE(m_playlist->playlistDays(), (QList<qint64>{m_today, m_today + 2}));
        // Durations come back in microseconds although the slots hold milliseconds; a day without
        // slots gives 0 and no error.
        QCOMPARE(m_playlist->getDayPlaylistDuration(m_today + 2), 24 * Hour);
        QCOMPARE(m_playlist->getDayPlaylistDuration(m_today + 5), qint64(0));
        QCOMPARE(m_playlist->getDayPlaylistDuration(), qint64(0));
    }
};

// Runs the cases under a QCoreApplication, which gives the network requests an event loop without
// needing a display.
QTEST_GUILESS_MAIN(PlaylistTest)
#include "playlisttest.moc"
