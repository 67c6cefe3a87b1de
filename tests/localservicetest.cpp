// The local service: its day schedules, its tone songs and its answers to the player's client.

#include "localservice.h"
#include "api/api.h"
#include "catalog.h"
#include "common/json.h"
#include "platform/clock.h"
#include "songgenerator.h"
#include "support/testsupport.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <set>

using namespace localservice;

namespace {

// The service knows this code only where a test puts it into activationCodes;
// unknownCodeForbidden() leaves it out.
const QString Code = QStringLiteral("123412341234");

// Planning needs lengths and sizes but no sound, so filler bytes replace the encoder's output.
// Song k has 1000 + k bytes, and as no two sizes are equal, an item that carries another song's
// size is noticed.
std::vector<Song> songsOfDefaultLengths() {
    std::vector<Song> songs;
    const std::vector<int> durations = defaultSongDurationsMs();
    for (size_t k = 0; k < durations.size(); ++k)
        songs.push_back({songgen::songID(static_cast<int>(k)),
                         std::make_shared<const std::string>(1000 + k, 'x'), durations[k]});
    return songs;
}

// Frequency from the zero crossings of a window of samples.
double measuredFrequency(const std::vector<int16_t> &samples, double fromMs, double lengthMs) {
    const auto first = static_cast<size_t>(fromMs * songgen::SampleRate / 1000);
    const auto last = static_cast<size_t>((fromMs + lengthMs) * songgen::SampleRate / 1000);
    // A negative value means that no crossing has been seen yet.
    double firstCrossing = -1;
    double lastCrossing = -1;
    int crossings = 0;
    for (size_t i = first; i + 1 < last; ++i) {
        // Only rising crossings count, so neighbouring ones lie one full period apart. A sample of
        // exactly 0 belongs to the upper side, which keeps it from being counted twice.
        if (samples[i] < 0 && samples[i + 1] >= 0) {
            // Places the crossing between two samples by linear interpolation: from -100 to 300 it
            // lies 100 / 400 = 0.25 of a sample after the first. Whole sample positions would make
            // the result coarser.
            const double at =
                static_cast<double>(i) + double(-samples[i]) / double(samples[i + 1] - samples[i]);
            // The first crossing only opens the first period, so the counter holds periods and not
            // crossings.
            if (firstCrossing < 0)
                firstCrossing = at;
            else
                ++crossings;
            lastCrossing = at;
        }
    }
    // Periods divided by the samples they span, times the samples per second: 44 periods over 4410
    // samples at a rate of 44100 give 440 Hz. The window has to hold at least two rising
    // crossings, or there is no span to divide by.
    return crossings * songgen::SampleRate / (lastCrossing - firstCrossing);
}

} // namespace

// The tests of planning, tones and encoding call the library directly. The others start a
// LocalService and talk to it over HTTP through the player's own Api, so a change of the protocol
// on either side shows here. Each of them builds its own service, so activations, scripts and the
// request log do not carry over.
class LocalServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void daySchedule_data();
    void daySchedule();
    void toneScheme();
    void encodedSongIsGaplessMp3();

    void activationFlow();
    void unknownCodeForbidden();
    void schedulesAndSongs();
    void scriptedAnswerEndsAfterItsTimes();
    void ownAnswerPaced_data();
    void ownAnswerPaced();
    void heldBackSongFirstPlaysAtItsMoment_data();
    void heldBackSongFirstPlaysAtItsMoment();
    void songScriptAndSentBody_data();
    void songScriptAndSentBody();

private:
    // Serves the client only. The tests take the day they ask for from the system clock, because
    // the service plans around the real date.
    ManualClock m_clock{1'700'000'000'000'000};
};

void LocalServiceTest::daySchedule_data() {
    QTest::addColumn<qint64>("day");
    QTest::newRow("era") << qint64(0);
    QTest::newRow("2023") << qint64(19000);
    QTest::newRow("far") << qint64(25000);
}

void LocalServiceTest::daySchedule() {
    QFETCH(qint64, day);
    const Schedule schedule(songsOfDefaultLengths());
    const std::vector<ScheduleItem> items = schedule.day(day);
    QVERIFY(items.size() > 300);

    // Running end of the items seen so far. Every item has to start exactly there, which rules out
    // gaps and overlaps, and after the last one the sum must be one full day.
    int64_t expectedStart = 0;
    // An item may play only a part of its song. At least one has to begin after the song's start,
    // or a nonzero offset would go untested.
    bool someStartInside = false;
    std::set<std::string> ids;
    for (const ScheduleItem &item : items) {
        QCOMPARE(item.day, day);
        QCOMPARE(item.dayMS, expectedStart);
        const Song *song = schedule.findSong(item.songID);
        QVERIFY(song);
        QCOMPARE(item.duration, song->durationMs);
        QCOMPARE(item.size, int64_t(song->mp3->size()));
        QVERIFY(item.from >= 0 && item.from < item.to && item.to <= item.duration);
        someStartInside |= item.from > 0;
        QVERIFY(ids.insert(item.id).second);
        const std::optional<ScheduleItem> found = schedule.findItem(item.id);
        QVERIFY(found && found->dayMS == item.dayMS);
        // An item fills the time it plays and not the song's whole length: from 30,000 to 90,000
        // adds 60,000 ms.
        expectedStart += item.to - item.from;
    }
    QCOMPARE(expectedStart, DayMs);
    QVERIFY(someStartInside);

    // The set still holds the first day's ids, so an id that comes back on the next day fails as
    // well.
    for (const ScheduleItem &item : schedule.day(day + 1))
        QVERIFY(ids.insert(item.id).second);
    // The same day always gets the same schedule.
    QCOMPARE(toJson(Schedule(songsOfDefaultLengths()).day(day)), toJson(items));
    // Compares the text itself, which fixes the order of the fields and the lack of spaces; parsed
    // JSON would hide both. The first item opens the day, hence the 0 at the end.
    QVERIFY(toJson({items.front()})
                .starts_with("[{\"day\":" + std::to_string(day) + ",\"id\":\"" + items.front().id +
                             "\",\"songID\":"));
    QVERIFY(toJson({items.front()}).ends_with(",\"dayMS\":0}]"));
}

void LocalServiceTest::toneScheme() {
    const int song = 2;
    const int durationMs = 5000;
    const std::vector<int16_t> samples = songgen::songSamples(song, durationMs);
    QCOMPARE(samples.size(), size_t(durationMs * songgen::SampleRate / 1000));

    // Each window is 200 ms long and is compared with the scheme at its middle, at + 100, because
    // the pitch depends on the position in the song. The windows begin 300 ms or more after a
    // whole second and end before the next, away from the second marks.
    for (const double at : {300.0, 2400.0, 4400.0}) {
        const double frequency = measuredFrequency(samples, at, 200);
        QVERIFY2(std::abs(frequency - songgen::toneFrequencyHz(song, at + 100, durationMs)) < 2.0,
                 qPrintable(QString::number(frequency)));
        // The way back: the measured frequency has to lead to the same place in the song, to
        // within 50 ms.
        QVERIFY(std::abs(songgen::positionForFrequency(song, frequency, durationMs) - (at + 100)) <
                50);
        QVERIFY(frequency > songgen::bandLowHz(song) &&
                frequency < songgen::bandLowHz(song) + songgen::BandWidthHz);
    }
    // Second marks: silence right after every whole second, tone just before it.
    for (const int second : {1, 2, 3, 4}) {
        const auto gapStart = static_cast<size_t>(second * songgen::SampleRate);
        const auto gapEnd = gapStart + songgen::MarkGapMs * songgen::SampleRate / 1000;
        for (size_t i = gapStart; i < gapEnd; ++i)
            QCOMPARE(samples[i], int16_t(0));
        int16_t loudest = 0;
        // Looks at the samples from 200 to 101 before the mark; the last 100 are left out. A loud
        // tone there shows that the silence after it is the mark and not a quiet passage.
        for (size_t i = gapStart - 200; i < gapStart - 100; ++i)
            loudest = std::max<int16_t>(loudest, samples[i]);
        QVERIFY(loudest > 10000);
    }
}

void LocalServiceTest::encodedSongIsGaplessMp3() {
    const std::string mp3 = songgen::encodeSong(0, 3000);
    // Frame-exact length plus LAME's delay and padding frames.
    const int64_t duration = songgen::mp3DurationMs(mp3);
    QVERIFY2(duration >= 3000 && duration <= 3200, qPrintable(QString::number(duration)));
    // The Info tag tells a decoder where the signal starts and ends.
    QVERIFY(mp3.substr(0, 400).find("Info") != std::string::npos);
    // The tag belongs to the first frame, so only the first 400 bytes are searched; a chance match
    // further into the sound does not count.
    QVERIFY(mp3.substr(0, 400).find("LAME") != std::string::npos);
}

void LocalServiceTest::activationFlow() {
    ServiceConfig config;
    config.activationCodes = {Code.toStdString()};
    LocalService service(config);
    service.start();
    Api api({QUrl(QString::fromStdString(service.baseUrl())), 5000, 30000, {}}, m_clock);

    // By default an unknown code is answered without an error status and without a token. The
    // Forbidden setting, tested in unknownCodeForbidden(), answers 403 instead.
    const ApiResponse unknown =
        testsupport::runTask(api.getDeviceToken(QStringLiteral("999999999999")));
    QVERIFY(!unknown.header("device-token"));

    const ApiResponse tokenAnswer = testsupport::runTask(api.getDeviceToken(Code));
    const QString token = QString::fromUtf8(tokenAnswer.header("device-token").value_or(""));
    QCOMPARE(token.toStdString(), LocalService::tokenForCode(Code.toStdString()));

    // Api reports an error status by throwing, so a call that returns is counted as 200 here. The
    // task is moved into runTask() because a coroutine's task has a single owner.
    const auto statusOf = [](auto task) -> std::optional<int> {
        try {
            testsupport::runTask(std::move(task));
        } catch (const HttpClientError &error) {
            return error.status();
        }
        return 200;
    };
    // A wrong token must be refused and also leave the code unused, or the proper activation below
    // would meet a 409.
    QCOMPARE(statusOf(api.activateDevice(Code, QStringLiteral("dt-wrong"))), 403);
    QVERIFY(!service.isActivated(Code.toStdString()));

    const ApiResponse record = testsupport::runTask(api.activateDevice(Code, token));
    const QVariantMap object = record.body.toMap();
    QCOMPARE(object.value(QStringLiteral("name")).typeId(), QMetaType::QString);
    QCOMPARE(object.value(QStringLiteral("id")).typeId(), QMetaType::QString);
    QVERIFY(json::isInteger(object.value(QStringLiteral("created"))));
    QVERIFY(json::isInteger(object.value(QStringLiteral("timezoneOffset"))));
    QCOMPARE(object.value(QStringLiteral("playlistID")).typeId(), QMetaType::QString);
    QVERIFY(service.isActivated(Code.toStdString()));

    // A code can be used once: after the activation, asking for a token and activating again are
    // both refused as a conflict.
    QCOMPARE(statusOf(api.activateDevice(Code, token)), 409);
    QCOMPARE(statusOf(api.getDeviceToken(Code)), 409);
}

void LocalServiceTest::unknownCodeForbidden() {
    ServiceConfig config;
    config.unknownCode = UnknownCode::Forbidden;
    LocalService service(config);
    service.start();
    Api api({QUrl(QString::fromStdString(service.baseUrl())), 5000, 30000, {}}, m_clock);
    try {
        testsupport::runTask(api.getDeviceToken(Code));
        // Reached only if the call did not throw; QFAIL then leaves the test. The catch is written
        // out because the status has to be checked too.
        QFAIL("an unknown code was accepted");
    } catch (const HttpClientError &error) {
        QCOMPARE(error.status(), 403);
    }
}

void LocalServiceTest::schedulesAndSongs() {
    ServiceConfig config;
    config.activationCodes = {Code.toStdString()};
    // Today and the next two days are planned, which makes today + 3 the first day with an empty
    // answer.
    config.daysAhead = 2;
    LocalService service(config);
    service.start();
    Api api({QUrl(QString::fromStdString(service.baseUrl())), 5000, 30000, {}}, m_clock);
    std::optional<QString> token;
    // The provider captures the variable by reference, so the assignments below change the token
    // sent by the same client.
    api.setTokenProvider([&token] { return token; });

    token = QStringLiteral("dt-unknown");
    try {
        testsupport::runTask(api.devicePlaylist(19000));
        QFAIL("an unknown token got a schedule");
    } catch (const HttpClientError &error) {
        QCOMPARE(error.status(), 403);
    }

    token = QString::fromStdString(LocalService::tokenForCode(Code.toStdString()));
    const qint64 today = dayIndex(QDateTime::currentMSecsSinceEpoch());
    const QVariantList day = testsupport::runTask(api.devicePlaylist(today)).body.toList();
    QCOMPARE(qsizetype(day.size()), qsizetype(service.schedule()->day(today).size()));
    const QVariantMap first = day.front().toMap();
    QCOMPARE(first.value(QStringLiteral("day")).toLongLong(), today);
    QCOMPARE(first.value(QStringLiteral("dayMS")).toLongLong(), 0);

    // Past the planning horizon the service has nothing yet.
    const ApiResponse beyond = testsupport::runTask(api.devicePlaylist(today + 3));
    QCOMPARE(beyond.body.toList().size(), 0);

    // Both ids are taken from the plan before it is replaced; the same pair that downloads the
    // song here has to be refused afterwards.
    const QString id = first.value(QStringLiteral("id")).toString();
    const QString songID = first.value(QStringLiteral("songID")).toString();
    const QByteArray song = testsupport::runTask(api.downloadByID(songID, id)).body;
    QCOMPARE(song.size(), first.value(QStringLiteral("size")).toLongLong());

    // After re-planning, slots of the old plan are refused.
    service.replanSchedule();
    // An empty result means the download went through, so an accepted slot fails the comparison
    // just as a wrong status does.
    const auto refusal = [&api, &songID](const QString &slot) -> std::optional<int> {
        try {
            testsupport::runTask(api.downloadByID(songID, slot));
        } catch (const HttpClientError &error) {
            return error.status();
        }
        return std::nullopt;
    };
    QCOMPARE(refusal(id), std::optional<int>(409));
    // A slot id that was in no plan gets the same answer as an outdated one.
    QCOMPARE(refusal(QStringLiteral("not-a-slot")), std::optional<int>(409));
}

void LocalServiceTest::scriptedAnswerEndsAfterItsTimes() {
    LocalService service;
    service.start();
    ScriptedAnswer teapot;
    teapot.status = 418;
    // The first request uses the script up and the second gets the service's own answer. The
    // request log counts both.
    teapot.times = 1;
    service.script(paths::PublicFile, teapot);
    Api api({QUrl(QString::fromStdString(service.baseUrl())), 5000, 30000, {}}, m_clock);

    QVERIFY_THROWS_EXCEPTION(HttpClientError,
                             testsupport::runTask(api.getPublicFile(paths::PublicFile)));
    const ApiResponse own = testsupport::runTask(api.getPublicFile(paths::PublicFile));
    QCOMPARE(own.status, 200);
    QCOMPARE(service.requests().size(), size_t(2));
}

void LocalServiceTest::ownAnswerPaced_data() {
    QTest::addColumn<int>("dropAfterBytes"); // 0: the whole body
    QTest::newRow("whole song in pieces") << 0;
    QTest::newRow("connection dropped") << 1000;
}

void LocalServiceTest::ownAnswerPaced() {
    QFETCH(int, dropAfterBytes);

    ServiceConfig config;
    config.activationCodes = {Code.toStdString()};
    LocalService service(config);
    service.start();
    // The script's own body, status and type must not be what arrives.
    ScriptedAnswer paced;
    // Takes only the pacing and the drop from the script; status and body come from the service
    // itself.
    paced.ownAnswer = true;
    paced.status = 500;
    paced.body = "scripted";
    paced.chunkSize = 4096;
    paced.chunkPause = std::chrono::milliseconds(1);
    if (dropAfterBytes > 0)
        paced.dropAfterBytes = static_cast<size_t>(dropAfterBytes);
    service.script(paths::GetSong, paced);

    Api api({QUrl(QString::fromStdString(service.baseUrl())), 5000, 30000, {}}, m_clock);
    const QString token = QString::fromStdString(LocalService::tokenForCode(Code.toStdString()));
    api.setTokenProvider([token] { return std::optional<QString>(token); });
    const qint64 today = dayIndex(QDateTime::currentMSecsSinceEpoch());
    const ScheduleItem item = service.schedule()->day(today).front();
    const std::string &song = *service.schedule()->findSong(item.songID)->mp3;
    // The song must need more than three pieces of 4096 bytes, or the pacing would hardly be used.
    // This also puts the drop at 1000 bytes well inside the body.
    QVERIFY(song.size() > 3 * paced.chunkSize);

    auto download =
        api.downloadByID(QString::fromStdString(item.songID), QString::fromStdString(item.id));
    // A connection cut partway has to reach the caller as an error and not as a shorter song.
    if (dropAfterBytes > 0) {
        QVERIFY_THROWS_EXCEPTION(HttpClientError, testsupport::runTask(std::move(download)));
    } else {
        QCOMPARE(testsupport::runTask(std::move(download)).body, QByteArray::fromStdString(song));
    }
}

void LocalServiceTest::heldBackSongFirstPlaysAtItsMoment_data() {
    // The moment, relative to the start of tomorrow: in the day, and around midnight, where the
    // slot before the first one of a day is the last one of the day before.
    QTest::addColumn<qint64>("fromMidnightMs");
    // Eight hours before the next day starts, so 16:00 of today.
    QTest::newRow("in the afternoon") << qint64(-8 * 3'600'000);
    QTest::newRow("just before midnight") << qint64(-1);
    QTest::newRow("at midnight") << qint64(0);
    QTest::newRow("just after midnight") << qint64(1);
}

void LocalServiceTest::heldBackSongFirstPlaysAtItsMoment() {
    QFETCH(qint64, fromMidnightMs);
    const qint64 today = dayIndex(QDateTime::currentMSecsSinceEpoch());
    const int64_t moment = dayStartMs(today + 1) + fromMidnightMs;
    const std::string held = songgen::songID(1);
    // The same songs with nothing held back, as a control: if this plan did not play the song
    // before the moment, the check on the other one would prove nothing.
    const Schedule plain(songsOfDefaultLengths());
    const Schedule schedule(songsOfDefaultLengths(), 1, {{held, moment}});

    // Slots of today and tomorrow on the wall clock, with the song each plays.
    auto slotsOf = [today](const Schedule &of) {
        // Begins are absolute times, so the slots of both days form one ascending line and can be
        // compared with the moment across midnight.
        std::vector<std::pair<int64_t, std::string>> begins;
        for (qint64 day = today; day <= today + 1; ++day) {
            for (const ScheduleItem &item : of.day(day))
                begins.emplace_back(dayStartMs(day) + item.dayMS, item.songID);
        }
        return begins;
    };
    auto heldBefore = [&](const Schedule &of) {
        int count = 0;
        for (const auto &[begin, songID] : slotsOf(of))
            count += begin < moment && songID == held;
        return count;
    };
    QVERIFY2(heldBefore(plain) > 0, "the mix alone never plays the song before the moment");
    QCOMPARE(heldBefore(schedule), 0);

    const auto all = slotsOf(schedule);
    // The slots are in time order, so this finds the earliest one that begins at or after the
    // moment. It must not be the first of the list, since the slot before it is looked at too.
    const auto first = std::find_if(all.begin(), all.end(),
                                    [&](const auto &slot) { return slot.first >= moment; });
    QVERIFY(first != all.end() && first != all.begin());
    QCOMPARE(first->second, held);
    QVERIFY(std::prev(first)->first < moment);
    // Still a schedule without gaps that fills the day, and one that a slot id finds again.
    const std::vector<ScheduleItem> tomorrow = schedule.day(today + 1);
    QCOMPARE(tomorrow.back().dayMS + tomorrow.back().to - tomorrow.back().from, DayMs);
    // Holding a song back changes which song a slot plays, so the lookup by id has to follow the
    // same rule as day().
    QCOMPARE(schedule.findItem(tomorrow.front().id)->songID, tomorrow.front().songID);
}

void LocalServiceTest::songScriptAndSentBody_data() {
    QTest::addColumn<bool>("askScriptedSong");
    QTest::addColumn<int>("dropAfterBytes"); // 0: no drop; the scripted song answers 404
    QTest::newRow("scripted song") << true << 0;
    QTest::newRow("another song") << false << 0;
    QTest::newRow("scripted song dropped") << true << 1000;
}

void LocalServiceTest::songScriptAndSentBody() {
    QFETCH(bool, askScriptedSong);
    QFETCH(int, dropAfterBytes);

    ServiceConfig config;
    config.activationCodes = {Code.toStdString()};
    LocalService service(config);
    service.start();
    const qint64 today = dayIndex(QDateTime::currentMSecsSinceEpoch());
    const std::vector<ScheduleItem> day = service.schedule()->day(today);
    const ScheduleItem &scriptedSlot = day.front();
    // A slot with a different song is needed to show that a script for one song leaves the others
    // alone.
    const auto other = std::find_if(day.begin(), day.end(), [&](const ScheduleItem &item) {
        return item.songID != scriptedSlot.songID;
    });
    QVERIFY(other != day.end());
    const ScheduleItem &asked = askScriptedSong ? scriptedSlot : *other;

    ScriptedAnswer answer;
    answer.status = 404;
    // With a drop the service's own song is sent and cut after 1000 bytes, so the 404 plays no
    // part. Without one the 404 is the whole answer.
    if (dropAfterBytes > 0) {
        answer.ownAnswer = true;
        answer.chunkSize = 4096;
        answer.dropAfterBytes = static_cast<size_t>(dropAfterBytes);
    }
    service.scriptSong(scriptedSlot.songID, answer);
    // The song's script comes before the path's.
    ScriptedAnswer teapot;
    // If the path's script won, the scripted song would answer 418 and the comparison with 404
    // below would fail.
    teapot.status = 418;
    service.script(paths::GetSong, teapot);
    // The path's script would catch the other song as well, which has to get the service's own
    // answer here.
    if (!askScriptedSong)
        service.clearScripts();

    Api api({QUrl(QString::fromStdString(service.baseUrl())), 5000, 30000, {}}, m_clock);
    const QString token = QString::fromStdString(LocalService::tokenForCode(Code.toStdString()));
    api.setTokenProvider([token] { return std::optional<QString>(token); });
    const std::string &song = *service.schedule()->findSong(asked.songID)->mp3;
    auto download =
        api.downloadByID(QString::fromStdString(asked.songID), QString::fromStdString(asked.id));
    // Kept apart from the status, because a dropped connection is a failure that need not come
    // with one.
    bool failed = false;
    std::optional<int> status;
    try {
        QCOMPARE(testsupport::runTask(std::move(download)).body, QByteArray::fromStdString(song));
    } catch (const HttpClientError &error) {
        failed = true;
        status = error.status();
    }

    // Returns a copy of the latest record and fetches it anew on each call, so the repeated check
    // below sees the writer's update.
    auto record = [&service] {
        return service.requests().back();
    };
    // One request in the log also shows that the client did not try again after a refusal or a
    // drop.
    QCOMPARE(service.requests().size(), size_t(1));
    QCOMPARE(record().songID, asked.songID);
    QCOMPARE(record().sequence, uint64_t(1));
    if (askScriptedSong && dropAfterBytes == 0) {
        QCOMPARE(status, std::optional<int>(404));
        QVERIFY(!record().body);
        return;
    }
    // The writer notes what went out right after it went: the client may be a moment ahead.
    const size_t expected = dropAfterBytes > 0 ? size_t(dropAfterBytes) : song.size();
    // While the record has no body yet, value_or() supplies a default one, so the wait goes on
    // instead of reading an empty optional.
    QTRY_COMPARE(record().body.value_or(SentBody{}).sent, expected);
    // The size is that of the whole song even after a drop: 1000 bytes sent against the full size
    // is what makes complete() false.
    QCOMPARE(record().body->size, song.size());
    QCOMPARE(record().body->complete(), dropAfterBytes == 0);
    QCOMPARE(failed, dropAfterBytes > 0);
}

QTEST_GUILESS_MAIN(LocalServiceTest)
#include "localservicetest.moc"
