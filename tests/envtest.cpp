/*
 * Checks how instants in microseconds map to numbered days, how playlist items are read, placed in
 * time and written back, how durations become text, and what the JSON reader accepts. The groups
 * build on each other: an item's begin and end are compared with the day starts that the first
 * tests pin down, and items are read through the same JSON parser that the last tests examine.
 * Most tests are tables, where a function ending in _data supplies the rows and the slot of the
 * same name runs once for each row. Clock behaviour is driven by a manual clock, so nothing waits
 * for real time.
 */
#include "common/json.h"
#include "env/era.h"
#include "env/playlistitem.h"
#include "platform/clock.h"

#include <QDateTime>
#include <QTest>

namespace {
// Instants and durations count microseconds, while the positions and dayMS of an item count
// milliseconds; hence the factors of 1000 in the expectations below.
constexpr qint64 Second = 1000000;
constexpr qint64 Minute = 60 * Second;
constexpr qint64 Hour = 60 * Minute;
// The day the items below are read on: their days (1 to 19500) lie within reach of it.
constexpr qint64 Today = 19500;

// Qt gives milliseconds since 1970 in UTC, so the result is an absolute instant that depends on
// the zone the test runs in.
qint64 localMidnight(QDate date) {
    return QDateTime(date, QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch() * 1000;
}

// Both steps can throw JsonError: the parser on malformed text, fromJson on a member that is
// missing, of the wrong type or out of range. Passing the fixed Today keeps the accepted range of
// days independent of the date of the run.
PlayListItem readItem(const QByteArray &text) {
    return PlayListItem::fromJson(json::parse(text).toMap(), Today);
}
} // namespace

// Runs under several time zones (see tests/CMakeLists.txt): every expectation below is written
// in terms of the zone's own offsets, so the same assertions hold in each.
class EnvTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The 456 days are the 365 of 1970 plus 31 + 28 + 31 + 1 of 1971.
    void eraIsLocalMidnightOfSecondApril1971() {
        // 456 days separate 1 January 1970 and 2 April 1971.
        const QDateTime eraUtc = QDateTime::fromMSecsSinceEpoch(env::era() / 1000, Qt::UTC);
        // The offset is asked for on that very date, because a zone's offset today may differ from
        // the one it had in 1971.
        const int offsetSeconds =
            QDateTime(QDate(1971, 4, 2), QTime(0, 0), Qt::LocalTime).offsetFromUtc();
        // East of Greenwich midnight comes earlier, so the offset is subtracted: at UTC+3 the era
        // is 39,398,400 - 10,800 = 39,387,600 s after 1970.
        QCOMPARE(env::era(), (456LL * 86400 - offsetSeconds) * Second);
        QCOMPARE(eraUtc.toLocalTime().date(), QDate(1971, 4, 2));
        QCOMPARE(eraUtc.toLocalTime().time(), QTime(0, 0));
    }

    void dayIndexAroundDayStarts_data() {
        QTest::addColumn<qint64>("instant");
        QTest::addColumn<qint64>("day");
        // A day well after the era, so that the neighbouring rows test plain day boundaries, away
        // from the special case around zero.
        const qint64 d = 20000;
        QTest::newRow("day start") << env::era() + d * env::MicrosPerDay << d;
        QTest::newRow("1 us before") << env::era() + d * env::MicrosPerDay - 1 << d - 1;
        QTest::newRow("last us of day") << env::era() + (d + 1) * env::MicrosPerDay - 1 << d;
        QTest::newRow("era") << env::era() << qint64(0);
        // The division truncates towards zero instead of rounding down, so the day before the era
        // also counts as day 0, and -1 is reached only a full day before it. A change to floor
        // division would fail this row and the next.
        QTest::newRow("1 us before era") << env::era() - 1 << qint64(0);
        QTest::newRow("almost a day before era") << env::era() - env::MicrosPerDay + 1 << qint64(0);
        QTest::newRow("a day before era") << env::era() - env::MicrosPerDay << qint64(-1);
    }
    void dayIndexAroundDayStarts() {
        QFETCH(qint64, instant);
        QFETCH(qint64, day);
        QCOMPARE(env::getDayByDate(instant), day);
        // The overload that takes a clock must agree with the one that takes an instant.
        QCOMPARE(env::getDayByDate(ManualClock(instant)), day);
    }

    // A step is a difference between how far the wall clock and the monotonic clock moved;
    // time that passes, however much, is none.
    void wallClockStepWatch_data() {
        // The columns are the time that passes on both clocks, the extra jump of the wall clock
        // alone, and the step that the watch should report.
        QTest::addColumn<qint64>("passed");
        QTest::addColumn<qint64>("step");
        QTest::addColumn<qint64>("seen");
        QTest::newRow("time passes") << 3600 * Second << qint64(0) << qint64(0);
        QTest::newRow("1 h forward") << 10'000 * qint64(1) << 3600 * Second << 3600 * Second;
        QTest::newRow("1 h back") << 10'000 * qint64(1) << -3600 * Second << -3600 * Second;
        // The limit of 2 s is itself still a correction, in both directions; one microsecond more
        // is reported, and in full, not just the part above the limit.
        QTest::newRow("exactly 2 s: a correction") << qint64(0) << 2 * Second << qint64(0);
        QTest::newRow("just over 2 s") << qint64(0) << 2 * Second + 1 << 2 * Second + 1;
        QTest::newRow("2 s back: a correction") << qint64(0) << -2 * Second << qint64(0);
    }
    void wallClockStepWatch() {
        QFETCH(qint64, passed);
        QFETCH(qint64, step);
        QFETCH(qint64, seen);
        ManualClock clock(env::era() + 20000 * env::MicrosPerDay);
        // The watch has to exist before the clock moves, since it measures against the state it
        // started from.
        WallClockStepWatch watch(clock);
        clock.advance(passed);
        clock.stepWall(step);
        QCOMPARE(watch.look(), seen);
        // More time passes before the second look, which shows that a reported step has become
        // part of the new reference and is not reported again.
        clock.advance(passed);
        QCOMPARE(watch.look(), qint64(0)); // seen once
    }

    void dayStartsFollowAbsoluteTimeNotLocalMidnight() {
        // In summer 2026 a zone's offset may differ from the one of April 1971; the day then
        // turns at the day start, away from local midnight by the difference of the offsets.
        const QDate date(2026, 7, 1);
        const qint64 midnight = localMidnight(date);
        const int offsetNow = QDateTime(date, QTime(0, 0), Qt::LocalTime).offsetFromUtc();
        const int offset1971 =
            QDateTime(QDate(1971, 4, 2), QTime(0, 0), Qt::LocalTime).offsetFromUtc();
        // Noon is used because the day start may lie some hours before or after local midnight;
        // midnight itself could still belong to the previous day.
        const qint64 day = env::getDayByDate(midnight + 12 * Hour);
        // For a zone at UTC+1 in April 1971 and UTC+2 in July 2026, the day starts 1 h after local
        // midnight, at 01:00.
        QCOMPARE(env::dayStart(day) - midnight, qint64(offsetNow - offset1971) * Second);
        QCOMPARE(env::getDayByDate(env::dayStart(day)), day);
        QCOMPARE(env::getDayByDate(env::dayStart(day) - 1), day - 1);

        // The initialiser order is day, dayMS, id, songID, size, from, to, duration, which is not
        // the order of the members in the JSON text. With dayMS 0 the item begins exactly at the
        // day start.
        const PlayListItem item{day, 0, "a", "s", 0, 0, 1000, 0};
        QCOMPARE(item.begin(), env::dayStart(day));
    }

    void slotBounds_data() {
        QTest::addColumn<qint64>("dayMS");
        QTest::addColumn<qint64>("from");
        QTest::addColumn<qint64>("to");
        QTest::addColumn<qint64>("beginOffset");
        QTest::addColumn<qint64>("endOffset");
        // Playing starts 30 s into the song, but that shifts only the length: the slot begins at
        // dayMS and lasts to - from, here 180 s.
        QTest::newRow("at day start")
            << qint64(0) << qint64(30000) << qint64(210000) << qint64(0) << qint64(180000) * 1000;
        // 86,300,000 ms plus 200,000 ms is 86,500,000 ms, which is 100 s past the 86,400,000 ms of
        // a day. The end runs on into the next day and does not wrap.
        QTest::newRow("across midnight")
            << qint64(86300000) << qint64(0) << qint64(200000) << qint64(86300000) * 1000
            << env::MicrosPerDay + 100 * Second;
    }
    void slotBounds() {
        QFETCH(qint64, dayMS);
        QFETCH(qint64, from);
        QFETCH(qint64, to);
        QFETCH(qint64, beginOffset);
        QFETCH(qint64, endOffset);
        const qint64 day = 20100;
        const PlayListItem item{day, dayMS, "p", "s", 0, from, to, 0};
        QCOMPARE(item.begin(), env::dayStart(day) + beginOffset);
        QCOMPARE(item.end(), env::dayStart(day) + endOffset);
        QCOMPARE(item.end() - item.begin(), (to - from) * 1000);
    }

    void itemReadErrors_data() {
        QTest::addColumn<QByteArray>("text");
        // Each row is valid JSON with one defect, so the error comes from reading the item and not
        // from the parser. 1000.0 and 1e1 are whole numbers by value, yet are refused for the way
        // they are written.
        QTest::newRow("fraction") << QByteArray(
            R"({"day":1,"id":"a","songID":"s","size":5,"from":0,"to":10,"duration":10,"dayMS":1000.0})");
        QTest::newRow("exponent") << QByteArray(
            R"({"day":1,"id":"a","songID":"s","size":5,"from":0,"to":1e1,"duration":10,"dayMS":0})");
        QTest::newRow("missing duration")
            << QByteArray(R"({"day":1,"id":"a","songID":"s","size":5,"from":0,"to":10,"dayMS":0})");
        QTest::newRow("null id") << QByteArray(
            R"({"day":1,"id":null,"songID":"s","size":5,"from":0,"to":10,"duration":10,"dayMS":0})");
        QTest::newRow("string day") << QByteArray(
            R"({"day":"1","id":"a","songID":"s","size":5,"from":0,"to":10,"duration":10,"dayMS":0})");
        QTest::newRow("number id") << QByteArray(
            R"({"day":1,"id":7,"songID":"s","size":5,"from":0,"to":10,"duration":10,"dayMS":0})");
        QTest::newRow("list size") << QByteArray(
            R"({"day":1,"id":"a","songID":"s","size":[5],"from":0,"to":10,"duration":10,"dayMS":0})");
        QTest::newRow("bool from") << QByteArray(
            R"({"day":1,"id":"a","songID":"s","size":5,"from":true,"to":10,"duration":10,"dayMS":0})");
    }
    void itemReadErrors() {
        QFETCH(QByteArray, text);
        QVERIFY_THROWS_EXCEPTION(JsonError, readItem(text));
    }

    // The edges of the ranges that fromJson accepts (beyond them: playlisttest).
    void itemBoundsAreAccepted_data() {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("day today + 36,500") << "day" << QByteArray::number(Today + 36500);
        // This is day -17000, so a negative day is accepted as long as it is within reach of
        // today.
        QTest::newRow("day today - 36,500") << "day" << QByteArray::number(Today - 36500);
        QTest::newRow("last ms of the day") << "dayMS" << QByteArray("86399999");
        QTest::newRow("largest position")
            << "to" << QByteArray::number(PlayListItem::MaxPositionMs);
        // The other members keep to at 10, so this is the shortest slot, 1 ms long.
        QTest::newRow("from just before to") << "from" << QByteArray("9");
        QTest::newRow("id with other characters") << "id" << QByteArray(R"("трек №1 é\u0080 \/")");
    }
    void itemBoundsAreAccepted() {
        QFETCH(QString, member);
        QFETCH(QByteArray, value);
        QVariantMap object =
            json::parse(
                R"({"day":19500,"id":"a","songID":"s","size":5,"from":0,"to":10,"duration":10,"dayMS":0})")
                .toMap();
        // The value goes through the parser as well, so it has the same variant type as a member
        // read from real text. Inserting replaces the default that the row is about.
        object.insert(member, json::parse(value));
        const PlayListItem item = PlayListItem::fromJson(object, Today);
        // Only the member that the row changed is compared; in the other rows both sides are the
        // same constant and the check passes trivially.
        QCOMPARE(member == "id" ? item.id : QString(),
                 member == "id" ? object.value("id").toString() : QString());
        QCOMPARE(member == "to" ? item.to : 0,
                 member == "to" ? object.value("to").toLongLong() : 0);
        // Instants of items in range are exact: no wrap-around anywhere.
        QCOMPARE(item.end() - item.begin(), (item.to - item.from) * 1000);
        // The multiplication by 1000 and the sum must also fit 64 bits at the outermost days.
        QCOMPARE(item.begin(), env::dayStart(item.day) + item.dayMS * 1000);
    }

    void itemIgnoresExtraMembers() {
        const PlayListItem item = readItem(
            R"({"extra":{"x":1.5},"day":3,"id":"a","songID":"s","size":5,"from":1,"to":10,"duration":9,"dayMS":7})");
        // Here to is 10 and duration 9, so an item is not refused for ending beyond its stated
        // duration.
        QCOMPARE(item, (PlayListItem{3, 7, "a", "s", 5, 1, 10, 9}));
    }

    void itemRoundTripKeepsStoredOrder() {
        // The id holds quotes and the songID Cyrillic letters and a slash: quotes must be escaped,
        // while the letters stay as UTF-8 and the slash stays bare.
        const PlayListItem item{19500,  3600000, "id \"1\"", "сонг/1",
                                123456, 30000,   210000,     240000};
        const QByteArray text = item.toJson();
        // (An ordinary literal: moc misreads escaped quotes inside raw strings.)
        QCOMPARE(text, QByteArray("{\"day\":19500,\"id\":\"id \\\"1\\\"\",\"songID\":\"сонг/1\","
                                  "\"size\":123456,\"from\":30000,\"to\":210000,"
                                  "\"duration\":240000,\"dayMS\":3600000}"));
        // Reading back cannot reveal a changed member order, because the parsed map does not keep
        // it; the comparison with the literal text above does that.
        QCOMPARE(readItem(text), item);
        QCOMPARE(playListToJson({item, item}), "[" + text + "," + text + "]");
        QCOMPARE(playListToJson({}), QByteArray("[]"));
    }

    void formatters_data() {
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<QString>("days");
        QTest::addColumn<QString>("hhmmss");
        QTest::newRow("zero") << qint64(0) << ""
                              << "00:00:00";
        QTest::newRow("59 s") << 59 * Second << ""
                              << "00:00:59";
        // 26 h is one day and 2 h, so the two parts join to 1:02:03:04. The remaining 0.9 s is
        // dropped, not rounded up.
        QTest::newRow("26h 3m 4.9s") << 26 * Hour + 3 * Minute + 4 * Second + 900000 << "1:"
                                     << "02:03:04";
        QTest::newRow("23:59:59") << 24 * Hour - Second << ""
                                  << "23:59:59";
        QTest::newRow("24 h") << 24 * Hour << "1:"
                              << "00:00:00";
        QTest::newRow("100 h") << 100 * Hour << "4:"
                               << "04:00:00";
        QTest::newRow("12 days") << 12 * 24 * Hour + Minute << "12:"
                                 << "00:01:00";
        QTest::newRow("below a second") << Second - 1 << ""
                                        << "00:00:00";
        // Truncation towards zero gives plain zeros here, without a minus sign.
        QTest::newRow("negative below a second") << -(Second - 1) << ""
                                                 << "00:00:00";
    }
    void formatters() {
        QFETCH(qint64, duration);
        QFETCH(QString, days);
        QFETCH(QString, hhmmss);
        QCOMPARE(env::formatDurationDD(duration), days);
        QCOMPARE(env::formatDurationHHMMSS(duration), hhmmss);
    }

    void jsonKeepsNumberForm_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("integer");
        QTest::newRow("plain") << QByteArray("1000") << true;
        QTest::newRow("negative") << QByteArray("-5") << true;
        QTest::newRow("fraction") << QByteArray("1000.0") << false;
        QTest::newRow("exponent") << QByteArray("1E3") << false;
        // A number too large for 64 bits is still valid JSON; it is read, but no longer counts as
        // an integer. The rows for 2^63 and its neighbours place that border exactly.
        QTest::newRow("beyond 64 bits") << QByteArray("92233720368547758070") << false;
        QTest::newRow("largest 64-bit") << QByteArray("9223372036854775807") << true;
        QTest::newRow("smallest 64-bit") << QByteArray("-9223372036854775808") << true;
        QTest::newRow("2^63") << QByteArray("9223372036854775808") << false;
        QTest::newRow("below the smallest") << QByteArray("-9223372036854775809") << false;
        QTest::newRow("negative zero") << QByteArray("-0") << true;
        QTest::newRow("fraction and exponent") << QByteArray("1.5e3") << false;
    }
    void jsonKeepsNumberForm() {
        QFETCH(QByteArray, text);
        QFETCH(bool, integer);
        QCOMPARE(json::isInteger(json::parse(text)), integer);
    }

    void jsonRejectsInvalidText_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("trailing") << QByteArray("[] x");
        QTest::newRow("open object") << QByteArray("{\"a\":1");
        QTest::newRow("leading zero") << QByteArray("01");
        QTest::newRow("bare word") << QByteArray("nul");
        QTest::newRow("bad escape") << QByteArray("\"\\q\"");
        QTest::newRow("unterminated") << QByteArray("\"abc");
        QTest::newRow("invalid UTF-8") << QByteArray("\"\xff\"");
        // These bytes are a two-byte form of the slash, which UTF-8 allows only as a single byte.
        QTest::newRow("overlong UTF-8") << QByteArray("\"\xc0\xaf\"");
        QTest::newRow("UTF-8 of a surrogate") << QByteArray("\"\xed\xa0\x80\"");
        QTest::newRow("truncated UTF-8") << QByteArray("[\"\xd0\"]");
        QTest::newRow("lone surrogate escape") << QByteArray("\"\\ud800\"");
        QTest::newRow("control character in a string") << QByteArray("\"a\x01\"");
        // The explicit length keeps the NUL in the array; without it the text would end after the
        // 1 and be valid.
        QTest::newRow("NUL after the value") << QByteArray("1\0", 2);
        QTest::newRow("comment") << QByteArray("[1] // note");
        QTest::newRow("single quotes") << QByteArray("'a'");
        QTest::newRow("trailing comma") << QByteArray("[1,]");
        // The largest double is about 1.8e308, and the number is refused instead of becoming
        // infinity.
        QTest::newRow("number beyond a double") << QByteArray("1e400");
        // One level more than the 64 that jsonReadsSixtyFourLevels accepts; arrays and objects
        // count alike.
        QTest::newRow("65 levels") << QByteArray(65, '[') + QByteArray(65, ']');
        QTest::newRow("65 levels of objects")
            << QByteArray("{\"a\":").repeated(65) + "1" + QByteArray(65, '}');
        // Far deeper than any stack would take recursively.
        QTest::newRow("a million levels") << QByteArray(1000000, '[') + QByteArray(1000000, ']');
    }
    void jsonRejectsInvalidText() {
        QFETCH(QByteArray, text);
        QVERIFY_THROWS_EXCEPTION(JsonError, json::parse(text));
    }

    void jsonReadsSixtyFourLevels() {
        // 63 lists around one object make exactly 64 levels. The loop then takes off one list per
        // turn until the object is left.
        QVariant v = json::parse(QByteArray(63, '[') + "{\"a\":7}" + QByteArray(63, ']'));
        for (int level = 0; level < 63; ++level) {
            QCOMPARE(v.typeId(), QMetaType::QVariantList);
            v = v.toList().value(0);
        }
        QCOMPARE(v.toMap().value("a"), QVariant::fromValue<qint64>(7));
    }

    void jsonReadsUnicode() {
        // The note arrives once as raw UTF-8 and once as an escaped surrogate pair, which must be
        // joined into the same character.
        const QVariantList v =
            json::parse("[\"\xd0\xb6\xf0\x9f\x8e\xb5\", \"\\ud83c\\udfb5\", \"\\u0000\"]").toList();
        QCOMPARE(v.value(0).toString(), QString::fromUtf8("ж🎵"));
        QCOMPARE(v.value(1).toString(), QString::fromUtf8("🎵"));
        // An escaped NUL is allowed and gives a string of length one, not an empty one.
        QCOMPARE(v.value(2).toString(), QString(QChar(0)));
    }

    void jsonReadsNestedValues() {
        // The blanks around the object are accepted, unlike other text after the value.
        const QVariant v = json::parse(" {\"a\":[1,\"\\u0436\",null,true,{}],\"b\":-0.5} ");
        const QVariantList a = v.toMap().value("a").toList();
        QCOMPARE(a.size(), 5);
        QCOMPARE(a[1].toString(), QString::fromUtf8("ж"));
        // A JSON null inside a list keeps its place as an element that isNull recognises, so the
        // list still has five entries.
        QVERIFY(json::isNull(a[2]));
        QCOMPARE(a[3], QVariant(true));
        QCOMPARE(v.toMap().value("b").toDouble(), -0.5);
    }
};

QTEST_GUILESS_MAIN(EnvTest)
#include "envtest.moc"
