// The real audio player, on our own engine, against a real PulseAudio server: what it plays is
// recorded from the sink's monitor and checked sample by sample. Run under
// scripts/lib/test-env.sh, which provides a server with a null sink; without a server the audio
// tests skip.

#include "platform/engineaudioplayer.h"
#include "platform/platformerror.h"
#include "support/audiocapture.h"
#include "support/testsupport.h"

#include "songgenerator.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

using testsupport::AudioCapture;
using testsupport::runTask;

namespace {

constexpr int SongIndex = 0;
constexpr int SongMs = 10000;
constexpr int ShortSongMs = 2000;
// The tone's peak is songgen::Amplitude of full scale; anything above this is sound, anything
// whose 1 ms RMS stays below QuietRms is a mark's silence.
constexpr int SoundThreshold = 1500;
constexpr double QuietRms = 1000.0;
// Clearly the tone (RMS about 11,600 at full volume).
constexpr double LoudRms = 2500.0;
// A silence this long is no second mark (20 ms) but a gap in the sound.
constexpr int GapMs = 60;
// How far a second mark may sound from where the position puts it.
constexpr double MarkToleranceMs = 50.0;
// How long after the position starts to move the first sound may come (see
// testPositionMovesOnlyWhilePlaying).
constexpr double StartLagMs = 250.0;
// How long the sound may go on after a stop has returned: the output's last block and its fade.
constexpr double StopFadeMs = 60.0;
// What the seek test proves: the sound that starts playing is the position asked for, on the
// clock, to this. The engine places it to the sample; the recording reads it to about a
// millisecond.
constexpr double SeekToleranceMs = 5.0;

std::unique_ptr<AudioPlayer> makePlayer() {
    return std::make_unique<EngineAudioPlayer>();
}

// Threads of this process (Linux).
qsizetype threadCount() {
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

// The wall clock in milliseconds since the epoch, to the microsecond, as AudioCapture::wallMsAt
// gives it.
double wallNowMs() {
    using namespace std::chrono;
    return double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) /
           1000.0;
}

// A second mark of the test song heard in a recording: when it sounded, and the song position
// it marks.
struct HeardMark {
    double wallMs;
    double songMs;
};

// The second marks of the test song in the samples from `from` to `to`: quiet stretches as short
// as a mark after a full tenth of a second of tone, whose frequency tells the second.
std::vector<HeardMark> heardMarks(const AudioCapture &capture, size_t from, size_t to) {
    const std::vector<int16_t> &samples = capture.samples();
    const int rate = capture.sampleRate();
    const size_t perMs = size_t(rate / 1000);
    std::vector<HeardMark> marks;
    for (size_t at = from;;) {
        const auto quiet = testsupport::nextQuietAt(samples, at, rate, 10, QuietRms);
        if (!quiet || *quiet >= to)
            break;
        // The quiet stretch is at least 10 ms long; the tone comes back after it.
        const auto sound = testsupport::firstSoundAt(samples, *quiet + 10 * perMs, SoundThreshold);
        at = sound ? *sound : samples.size();
        if (*quiet < from + 110 * perMs || at - *quiet > 40 * perMs)
            continue;
        const size_t tone = *quiet - 110 * perMs;
        if (testsupport::rms(samples, tone, 100 * perMs) < LoudRms)
            continue;
        const double frequency = testsupport::toneFrequencyHz(samples, tone, 100 * perMs, rate);
        // The middle of the tone read lies 60 ms before the mark.
        const double roughMs = songgen::positionForFrequency(SongIndex, frequency, SongMs) + 60.0;
        marks.push_back({capture.wallMsAt(*quiet), std::round(roughMs / 1000.0) * 1000.0});
    }
    return marks;
}

QString writeSong(const QTemporaryDir &dir, const QString &name, int durationMs) {
    const std::string bytes = songgen::encodeSong(SongIndex, durationMs);
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
        return {};
    return path;
}

} // namespace

class AudioPlayerTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_song;      // 10 s
    QString m_shortSong; // 2 s
    QString m_monitor;
    QString m_noAudioReason;

    // Plays the song from a position while recording; the recording starts before the play.
    /// `calledAtMs`, when given, gets the wall clock (ms since the epoch) of the call to play.
    bool playAndRecord(AudioPlayer &audio, AudioCapture &capture, const QString &path,
                       qint64 positionMs, int recordMs, double *calledAtMs = nullptr) {
        QString error;
        if (!capture.start(&error)) {
            qWarning() << error;
            return false;
        }
        capture.recordFor(100);
        if (calledAtMs)
            *calledAtMs = double(QDateTime::currentMSecsSinceEpoch());
        runTask(audio.playFrom(path, positionMs));
        capture.recordFor(recordMs);
        runTask(audio.stop());
        capture.stop();
        return true;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        m_song = writeSong(m_dir, QStringLiteral("song.mp3"), SongMs);
        m_shortSong = writeSong(m_dir, QStringLiteral("short.mp3"), ShortSongMs);
        QVERIFY(!m_song.isEmpty() && !m_shortSong.isEmpty());
        m_monitor = testsupport::findMonitorSource(&m_noAudioReason);
    }

    void testLoadFailures_data() {
        QTest::addColumn<QString>("content"); // "-": no file at all
        QTest::newRow("missing file") << QStringLiteral("-");
        QTest::newRow("empty file") << QString();
        QTest::newRow("not audio") << QStringLiteral("this is not an mp3 file\n");
        QTest::newRow("HTML page")
            << QStringLiteral("<!DOCTYPE html><html><body>502</body></html>");
    }

    void testLoadFailures() {
        QFETCH(QString, content);
        const QString path = m_dir.filePath(QStringLiteral("broken.mp3"));
        QFile::remove(path);
        if (content != QLatin1String("-")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content.toUtf8());
        }
        const auto audio = makePlayer();
        // The file is at fault, not the output: the engine may repair it.
        QVERIFY_THROWS_EXCEPTION(SourceError, runTask(audio->setSource(path)));
        QVERIFY_THROWS_EXCEPTION(SourceError, runTask(audio->playFrom(path, 0)));
        QCOMPARE(audio->state(), AudioPlayer::State::Stopped);
        // A good file loads after a bad one.
        runTask(audio->setSource(m_song));
    }

    // A file cut short, whose header still promises all of the song, is refused as broken at
    // once, so that the app learns that the file must go.
    void testTruncatedFileIsRefused_data() {
        QTest::addColumn<qint64>("fromMs");
        QTest::newRow("from a position it still holds") << qint64(1000);
        QTest::newRow("from beyond its end") << qint64(7000);
    }
    void testTruncatedFileIsRefused() {
        if (m_monitor.isEmpty())
            QSKIP(qPrintable(m_noAudioReason));
        QFETCH(qint64, fromMs);
        // The first third of the 10 s song; its header still promises all of it.
        QFile whole(m_song);
        QVERIFY(whole.open(QIODevice::ReadOnly));
        const QString path = m_dir.filePath(QStringLiteral("truncated.mp3"));
        QFile truncated(path);
        QVERIFY(truncated.open(QIODevice::WriteOnly));
        truncated.write(whole.read(whole.size() / 3));
        truncated.close();

        const auto audio = makePlayer();
        runTask(audio->setLoopMode(true));
        QVERIFY_THROWS_EXCEPTION(SourceError, runTask(audio->setSource(path)));
        QVERIFY_THROWS_EXCEPTION(SourceError, runTask(audio->playFrom(path, fromMs)));
        QCOMPARE(audio->state(), AudioPlayer::State::Stopped);
    }

    void testOperationsFailAfterRelease() {
        const auto audio = makePlayer();
        runTask(audio->setSource(m_song));
        runTask(audio->release());
        runTask(audio->release()); // repeating it is harmless
        QVERIFY_THROWS_EXCEPTION(PlatformError, runTask(audio->setSource(m_song)));
        QVERIFY_THROWS_EXCEPTION(PlatformError, runTask(audio->playFrom(m_song, 0)));
        QVERIFY_THROWS_EXCEPTION(PlatformError, runTask(audio->stop()));
        QVERIFY_THROWS_EXCEPTION(PlatformError, runTask(audio->setVolume(0.5)));
        QVERIFY_THROWS_EXCEPTION(PlatformError, runTask(audio->setLoopMode(true)));
        QCOMPARE(audio->state(), AudioPlayer::State::Stopped);
    }

    void testStateFollowsPlayAndStop() {
        if (m_monitor.isEmpty())
            QSKIP(qPrintable(m_noAudioReason));
        const auto audio = makePlayer();
        QSignalSpy states(audio.get(), &AudioPlayer::stateChanged);
        runTask(audio->playFrom(m_song, 1000));
        QCOMPARE(audio->state(), AudioPlayer::State::Playing);
        runTask(audio->stop());
        QCOMPARE(audio->state(), AudioPlayer::State::Stopped);
        QCOMPARE(states.size(), 2);
        QCOMPARE(states.at(0).at(0).value<AudioPlayer::State>(), AudioPlayer::State::Playing);
        QCOMPARE(states.at(1).at(0).value<AudioPlayer::State>(), AudioPlayer::State::Stopped);
    }

    void testPlayFromPositionSoundsThatPosition_data() {
        QTest::addColumn<qint64>("positionMs");
        QTest::addColumn<bool>("loadFirst"); // source set beforehand, as the app does
        QTest::newRow("start") << qint64(0) << true;
        QTest::newRow("early") << qint64(250) << true;
        QTest::newRow("middle") << qint64(4370) << true;
        QTest::newRow("late") << qint64(8820) << true;
        QTest::newRow("not loaded before") << qint64(6500) << false;
    }

    void testPlayFromPositionSoundsThatPosition() {
        if (m_monitor.isEmpty())
            QSKIP(qPrintable(m_noAudioReason));
        QFETCH(qint64, positionMs);
        QFETCH(bool, loadFirst);

        const auto audio = makePlayer();
        if (loadFirst)
            runTask(audio->setSource(m_song));
        AudioCapture capture(m_monitor);
        const int untilMark = 1000 - int(positionMs % 1000);
        double calledAtMs = 0;
        QVERIFY(playAndRecord(*audio, capture, m_song, positionMs, untilMark + 600, &calledAtMs));

        const auto &samples = capture.samples();
        const auto onset = testsupport::firstSoundAt(samples, 0, SoundThreshold);
        QVERIFY2(onset, "nothing was played");
        // The first second mark after the onset; at the very start the song's fade-in is skipped.
        const size_t skip = size_t(capture.sampleRate() / 1000 * 15);
        const auto mark =
            testsupport::nextQuietAt(samples, *onset + skip, capture.sampleRate(), 10, QuietRms);
        QVERIFY2(mark, "no second mark in the recording");
        const double toMarkMs = capture.msAt(*mark) - capture.msAt(*onset);

        // The tone's frequency tells the second; the mark's distance the position within it.
        const size_t window = size_t(capture.sampleRate() / 10);
        const double frequency = testsupport::toneFrequencyHz(
            samples, *onset + skip, std::min(window, *mark - *onset - skip), capture.sampleRate());
        const double roughMs = songgen::positionForFrequency(SongIndex, frequency, SongMs);
        const double markSecond = std::round((roughMs + toMarkMs) / 1000.0);
        const double soundedMs = markSecond * 1000.0 - toMarkMs;

        // The position asked for is the one of the moment of asking: what sounds first is the
        // position of the moment it sounds.
        const double expectedMs = double(positionMs) + capture.wallMsAt(*onset) - calledAtMs;
        qInfo("requested %lld ms, sounded %.1f ms, expected %.1f ms (tone %.1f Hz ~ %.0f ms)",
              positionMs, soundedMs, expectedMs, frequency, roughMs);
        QVERIFY2(std::abs(soundedMs - expectedMs) <= SeekToleranceMs,
                 qPrintable(QStringLiteral("sounded %1 ms").arg(soundedMs)));
    }

    void testVolumeScalesOutputLinearly_data() {
        QTest::addColumn<double>("volume");
        QTest::newRow("half") << 0.5;
        QTest::newRow("quarter") << 0.25;
        QTest::newRow("0.8") << 0.8;
    }

    void testVolumeScalesOutputLinearly() {
        if (m_monitor.isEmpty())
            QSKIP(qPrintable(m_noAudioReason));
        QFETCH(double, volume);

        // The level of the same stretch of the song, at full volume and at the volume under test.
        const auto levelAt = [&](double v) -> double {
            const auto audio = makePlayer();
            runTask(audio->setVolume(v));
            AudioCapture capture(m_monitor);
            if (!playAndRecord(*audio, capture, m_song, 2100, 700))
                return -1;
            const auto onset = testsupport::firstSoundAt(capture.samples(), 0, 300);
            if (!onset)
                return 0;
            const size_t rate = size_t(capture.sampleRate());
            // 100..500 ms after the onset: inside the tone, before the mark at 3000 ms.
            return testsupport::rms(capture.samples(), *onset + rate / 10, rate * 4 / 10);
        };
        const double full = levelAt(1.0);
        const double scaled = levelAt(volume);
        QVERIFY(full > 0);
        const double ratio = scaled / full;
        qInfo("volume %.2f: RMS %.0f of %.0f, ratio %.3f", volume, scaled, full, ratio);
        QVERIFY2(std::abs(ratio - volume) <= 0.05,
                 qPrintable(QStringLiteral("ratio %1").arg(ratio)));
    }

    void testZeroVolumeIsSilent() {
        if (m_monitor.isEmpty())
            QSKIP(qPrintable(m_noAudioReason));
        const auto audio = makePlayer();
        runTask(audio->setVolume(0.0));
        AudioCapture capture(m_monitor);
        QVERIFY(playAndRecord(*audio, capture, m_song, 2100, 500));
        QVERIFY(!testsupport::firstSoundAt(capture.samples(), 0, 100));
    }

    void testLoopModeStartsAgainFromTheBeginning() {
        if (m_monitor.isEmpty())
            QSKIP(qPrintable(m_noAudioReason));
        const auto audio = makePlayer();
        runTask(audio->setLoopMode(true));
        QSignalSpy states(audio.get(), &AudioPlayer::stateChanged);
        QSignalSpy ends(audio.get(), &AudioPlayer::reachedEnd);
        AudioCapture capture(m_monitor);
        // 400 ms before the end of the 2 s song; the recording runs 1 s past the end.
        QVERIFY(playAndRecord(*audio, capture, m_shortSong, 1600, 1400));

        const auto &samples = capture.samples();
        const auto onset = testsupport::firstSoundAt(samples, 0, SoundThreshold);
        QVERIFY(onset);
        const size_t rate = size_t(capture.sampleRate());
        // 700 ms after the onset the song is 300 ms into its second round.
        const size_t probe = *onset + rate * 7 / 10;
        QVERIFY2(testsupport::rms(samples, probe, rate / 10) > QuietRms,
                 "silence after the end: the song did not start again");
        const double frequency = testsupport::toneFrequencyHz(samples, probe, rate / 10, int(rate));
        const double positionMs = songgen::positionForFrequency(SongIndex, frequency, ShortSongMs);
        qInfo("after the end: tone %.1f Hz ~ %.0f ms into the song", frequency, positionMs);
        QVERIFY2(positionMs < 700, qPrintable(QStringLiteral("at %1 ms").arg(positionMs)));
        // Going round is not a stop: playing until our stop(), then stopped.
        QCOMPARE(states.size(), 2);
        QCOMPARE(states.at(0).at(0).value<AudioPlayer::State>(), AudioPlayer::State::Playing);
        // The end is still told, once per round.
        QCOMPARE(ends.size(), 1);
        QCOMPARE(ends.constFirst().at(0).toString(), m_shortSong);
    }

    // The position tells how far the output has got in the song. The sink's monitor must tell
    // the same: the song's second marks where the position puts them while it moves, the sound
    // lasting until the stop, and silence while the position stands still after it.
    void testPositionMovesOnlyWhilePlaying() {
        if (m_monitor.isEmpty())
            QSKIP(qPrintable(m_noAudioReason));
        // A null sink that nothing records from answers a new stream only at its next wake-up,
        // up to 2 s later (a sound card answers at once); the recording keeps it awake.
        AudioCapture capture(m_monitor);
        QString error;
        QVERIFY2(capture.start(&error), qPrintable(error));
        const auto audio = makePlayer();
        runTask(audio->playFrom(m_song, 2000));
        // The backend reports the position in uneven steps, and lags at the start (more than a
        // second on a busy machine or under the sanitizers): measured from its first move.
        const qint64 loaded = audio->positionMs();
        QTRY_VERIFY(audio->positionMs() != loaded);
        const double startedAtMs = wallNowMs();
        const qint64 started = audio->positionMs();
        // The position read every 50 ms while the recording runs, with the wall clock of each
        // reading.
        std::vector<std::pair<double, qint64>> readings{{startedAtMs, started}};
        while (wallNowMs() < startedAtMs + 3000.0) {
            capture.recordFor(50);
            readings.emplace_back(wallNowMs(), audio->positionMs());
        }
        const qint64 moved = readings.back().second - started;
        QVERIFY2(moved >= 1500 && moved <= 4000, qPrintable(QString::number(moved)));
        const double stopAskedAtMs = wallNowMs();
        runTask(audio->stop());
        const double stoppedAtMs = wallNowMs();
        const qint64 stopped = audio->positionMs();
        capture.recordFor(500);
        QCOMPARE(audio->positionMs(), stopped);
        capture.stop();

        const std::vector<int16_t> &samples = capture.samples();
        const int rate = capture.sampleRate();
        const size_t moving = capture.sampleAtWallMs(startedAtMs);
        const size_t stopAsked = capture.sampleAtWallMs(stopAskedAtMs);

        // The sound begins when the position starts to move, and lasts all the while it moves:
        // no silence longer than a mark's. The engine's position is projected from what it wrote,
        // so at a start it runs ahead of the sound by the output's latency: 36-39 ms after it was
        // seen to move on a quiet machine, over 60 ms with two tests and a build beside it.
        const size_t tolerance = size_t(double(rate) * MarkToleranceMs / 1000.0);
        const auto onset = testsupport::firstSoundAt(
            samples, moving > tolerance ? moving - tolerance : 0, SoundThreshold);
        QVERIFY2(onset, "no sound while the position moved");
        const double onsetAfterMoveMs = capture.wallMsAt(*onset) - startedAtMs;
        qInfo("first sound %.1f ms after the position was seen to move", onsetAfterMoveMs);
        if (onsetAfterMoveMs > StartLagMs)
            QFAIL(qPrintable(QStringLiteral("the position moved %1 ms before any sound")
                                 .arg(onsetAfterMoveMs, 0, 'f', 0)));
        const auto gap = testsupport::nextQuietAt(samples, *onset, rate, GapMs, QuietRms);
        if (gap && *gap < stopAsked)
            QFAIL(qPrintable(QStringLiteral("silence %1 ms after the position moved, %2 ms before "
                                            "the stop")
                                 .arg(capture.wallMsAt(*gap) - startedAtMs, 0, 'f', 0)
                                 .arg(stopAskedAtMs - capture.wallMsAt(*gap), 0, 'f', 0)));

        // Each mark heard where the position reading nearest to it puts the song.
        const std::vector<HeardMark> marks = heardMarks(capture, moving, stopAsked);
        for (const HeardMark &mark : marks) {
            const auto nearest = std::min_element(
                readings.begin(), readings.end(), [&](const auto &a, const auto &b) {
                    return std::abs(a.first - mark.wallMs) < std::abs(b.first - mark.wallMs);
                });
            const double expectedMs = double(nearest->second) + mark.wallMs - nearest->first;
            qInfo("mark of %.0f ms heard where the position says %.1f ms", mark.songMs, expectedMs);
            QVERIFY2(std::abs(mark.songMs - expectedMs) <= MarkToleranceMs,
                     qPrintable(QStringLiteral("the mark of %1 ms sounded at the position %2 ms")
                                    .arg(mark.songMs)
                                    .arg(expectedMs, 0, 'f', 1)));
        }
        QVERIFY2(marks.size() >= 2,
                 qPrintable(QStringLiteral("%1 second marks heard in 3 s of a moving position")
                                .arg(marks.size())));

        // The sound ends with the stop, at the position that then stands still.
        const auto end = testsupport::nextQuietAt(samples, stopAsked, rate, GapMs, QuietRms);
        QVERIFY2(end, "the sound went on after the stop");
        const double endedAtMs = capture.wallMsAt(*end);
        const double heardAtEndMs = marks.back().songMs + endedAtMs - marks.back().wallMs;
        qInfo("stop asked for at %lld ms, took %.1f ms; the sound ended %.1f ms after it at "
              "%.1f ms of the song",
              stopped, stoppedAtMs - stopAskedAtMs, endedAtMs - stopAskedAtMs, heardAtEndMs);
        QVERIFY2(heardAtEndMs >= double(stopped) - MarkToleranceMs &&
                     heardAtEndMs <= double(stopped) + stoppedAtMs - stopAskedAtMs + StopFadeMs,
                 qPrintable(QStringLiteral("the sound ended at %1 ms of the song; the position "
                                           "stands at %2 ms")
                                .arg(heardAtEndMs, 0, 'f', 1)
                                .arg(stopped)));
        const auto after =
            testsupport::firstSoundAt(samples, *end + size_t(rate / 1000 * GapMs), SoundThreshold);
        if (after)
            QFAIL(qPrintable(QStringLiteral("sound %1 ms after the stop")
                                 .arg(capture.wallMsAt(*after) - stoppedAtMs, 0, 'f', 0)));
    }

    // A new default sink takes the output over: the player tells the engine, and what it plays
    // from then on sounds on the new sink.
    void testFollowsTheDefaultOutput() {
        if (m_monitor.isEmpty())
            QSKIP(qPrintable(m_noAudioReason));
        const QString pactl = QStringLiteral("pactl");
        const std::optional<QString> oldSink =
            testsupport::runPulseTool(pactl, {QStringLiteral("get-default-sink")});
        QVERIFY(oldSink);
        const std::optional<QString> module = testsupport::runPulseTool(
            pactl, {QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                    QStringLiteral("sink_name=melodeck_follow_test")});
        QVERIFY(module);
        const auto restore = qScopeGuard([&] {
            testsupport::runPulseTool(pactl, {QStringLiteral("set-default-sink"), *oldSink});
            testsupport::runPulseTool(pactl, {QStringLiteral("unload-module"), *module});
        });

        const auto audio = makePlayer();
        QSignalSpy changes(audio.get(), &AudioPlayer::outputDeviceChanged);
        runTask(audio->playFrom(m_song, 1000));
        QVERIFY(testsupport::runPulseTool(
            pactl, {QStringLiteral("set-default-sink"), QStringLiteral("melodeck_follow_test")}));
        QVERIFY(changes.wait(2000));

        AudioCapture capture(QStringLiteral("melodeck_follow_test.monitor"));
        QString error;
        QVERIFY2(capture.start(&error), qPrintable(error));
        runTask(audio->playFrom(m_song, 3000));
        capture.recordFor(700);
        runTask(audio->stop());
        capture.stop();
        QVERIFY2(testsupport::firstSoundAt(capture.samples(), 0, SoundThreshold),
                 "nothing sounded on the new default sink");
    }

    void testUnloadedSourceIsLoadedAgainToPlay() {
        if (m_monitor.isEmpty())
            QSKIP(qPrintable(m_noAudioReason));
        const auto audio = makePlayer();
        runTask(audio->playFrom(m_song, 1000));
        runTask(audio->unload());
        QCOMPARE(audio->state(), AudioPlayer::State::Stopped);
        AudioCapture capture(m_monitor);
        QVERIFY(playAndRecord(*audio, capture, m_song, 3000, 600));
        QVERIFY2(testsupport::firstSoundAt(capture.samples(), 0, SoundThreshold),
                 "nothing sounded after the source was loaded again");
    }

    // The engine's blocking calls run on the player's one worker thread; playing song after
    // song starts no thread.
    void testEnginePlayerStartsNoThreadPerPlay() {
        if (m_monitor.isEmpty())
            QSKIP(qPrintable(m_noAudioReason));
        AudioCapture capture(m_monitor); // keeps the null sink awake (see above)
        QString error;
        QVERIFY2(capture.start(&error), qPrintable(error));
        EngineAudioPlayer player;
        runTask(player.playFrom(m_song, 1000));
        runTask(player.stop());
        const qsizetype threads = threadCount();
        for (int round = 0; round < 5; ++round) {
            runTask(player.setSource(m_shortSong));
            runTask(player.playFrom(round % 2 ? m_song : m_shortSong, 500));
            runTask(player.stop());
        }
        QCOMPARE(threadCount(), threads);
        QCOMPARE(player.worker().maxThreadCount(), 1);
    }

    // No sound server: the output is at fault, not the file, and the player says so.
    void testEnginePlayerWithoutServerFailsAsPlatform() {
        const QByteArray server = qgetenv("PULSE_SERVER");
        const auto restore = qScopeGuard([&] {
            if (server.isNull())
                qunsetenv("PULSE_SERVER");
            else
                qputenv("PULSE_SERVER", server);
        });
        qputenv("PULSE_SERVER", "unix:/nonexistent/melodeck-no-server");
        EngineAudioPlayer player;
        runTask(player.setSource(m_song)); // the file itself is fine
        bool platformFailure = false;
        try {
            runTask(player.playFrom(m_song, 0));
        } catch (const SourceError &) {
        } catch (const PlatformError &) {
            platformFailure = true;
        }
        QVERIFY(platformFailure);
        QCOMPARE(player.state(), AudioPlayer::State::Stopped);
    }

    // A position asked for is the one heard at the moment of asking: played again from where
    // the clock then stands, the song's second marks keep their pace across the restart.
    void testEnginePlayerRestartStaysOnTheClock() {
        if (m_monitor.isEmpty())
            QSKIP(qPrintable(m_noAudioReason));
        EngineAudioPlayer player;
        AudioCapture capture(m_monitor);
        QString error;
        QVERIFY2(capture.start(&error), qPrintable(error));
        QElapsedTimer clock;
        clock.start();
        runTask(player.playFrom(m_song, 1500));
        capture.recordFor(800); // the mark at 2 s sounds
        runTask(player.playFrom(m_song, 1500 + clock.elapsed()));
        capture.recordFor(1200); // the mark at 3 s sounds after the restart
        runTask(player.stop());
        capture.stop();

        const auto &samples = capture.samples();
        const int rate = capture.sampleRate();
        const auto onset = testsupport::firstSoundAt(samples, 0, SoundThreshold);
        QVERIFY2(onset, "nothing was played");
        const auto first = testsupport::nextQuietAt(samples, *onset, rate, 10, QuietRms);
        QVERIFY2(first, "no mark before the restart");
        // The restart's own gap lies some hundreds of ms after the first mark; the next mark is
        // sought beyond it.
        const auto second =
            testsupport::nextQuietAt(samples, *first + size_t(rate) * 7 / 10, rate, 10, QuietRms);
        QVERIFY2(second, "no mark after the restart");
        const double apartMs = capture.msAt(*second) - capture.msAt(*first);
        qInfo("marks %.1f ms apart across the restart", apartMs);
        QVERIFY2(std::abs(apartMs - 1000.0) <= 5.0, qPrintable(QString::number(apartMs)));
    }
};

int main(int argc, char *argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    AudioPlayerTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "audioplayertest.moc"
