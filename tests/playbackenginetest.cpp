#include "audio/playbackengine.h"
#include "audio/fakeaudiooutput.h"
#include "audio/pulseaudiooutput_linux.h"
#include "audio/songdecoder.h"
#include "support/audiocapture.h"
#include "support/testmp3.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

using audio::FakeAudioOutput;
using audio::PlaybackEngine;
using audio::SongSource;
using Status = PlaybackEngine::PlayResult::Status;

namespace {

constexpr qint64 Ms = 1'000'000;
constexpr qint64 Second = 1000 * Ms;
constexpr qint64 Now = 1'700'000'000'000'000'000; // a wall instant in ns, far from zero
constexpr qint64 Latency = 20 * Ms;

// A song made to show what is heard. Numbered: frame n sounds as n + 1 on the left and -(n + 1)
// on the right, so that silence (0) stands apart and every heard frame tells which one it is.
// Constant: every frame is 1.0, to show the gain. Circle: frame n is a point on the unit circle,
// a full turn over the song (sine left, cosine right), so that in a loop every heard frame
// tells its place to a small fraction of a frame, interpolated or not, also across the seam.
class TestSong : public SongSource {
public:
    enum class Signal { Numbered, Constant, Circle };

    explicit TestSong(int64_t length, Signal signal = Signal::Numbered)
        : length_(length)
        , signal_(signal) {}

    Error open(const std::string &) override {
        open_ = true;
        position_ = 0;
        return Error::None;
    }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    const std::string &errorText() const override { return noError_; }
    int64_t durationFrames() const override { return length_; }

    bool seekToSample(int64_t frame) override {
        position_ = std::min(frame, length_);
        return frame < length_;
    }

    int64_t read(float *out, int64_t frames) override {
        const int64_t count = std::min(frames, length_ - position_);
        for (int64_t i = 0; i < count; ++i) {
            const int64_t n = position_ + i;
            const double turn = 2 * std::numbers::pi * double(n) / double(length_);
            switch (signal_) {
            case Signal::Numbered:
                out[i * 2] = static_cast<float>(n + 1);
                out[i * 2 + 1] = -static_cast<float>(n + 1);
                break;
            case Signal::Constant:
                out[i * 2] = out[i * 2 + 1] = 1.0f;
                break;
            case Signal::Circle:
                out[i * 2] = static_cast<float>(std::sin(turn));
                out[i * 2 + 1] = static_cast<float>(std::cos(turn));
                break;
            }
        }
        position_ += count;
        return count;
    }

private:
    int64_t length_;
    Signal signal_;
    bool open_ = false;
    int64_t position_ = 0;
    std::string noError_;
};

// An engine on the fake output's manual clock, driven by the test.
struct Rig {
    explicit Rig(std::unique_ptr<SongSource> song, qint64 startLag = 0,
                 size_t outputCapacityFrames = 1 << 20)
        : output(Now, Latency, startLag, outputCapacityFrames)
        , engine(
              output, [this] { return output.nowNs(); }, std::move(song),
              PlaybackEngine::Threads::None) {}

    // Moves the clock to `untilNs` in steps, letting the engine work after each, as its
    // threads would.
    void runUntil(qint64 untilNs, qint64 stepNs = 5 * Ms) {
        for (qint64 t = output.nowNs() + stepNs; t <= untilNs; t += stepNs) {
            output.advanceTo(t);
            engine.pump();
        }
    }

    FakeAudioOutput output;
    PlaybackEngine engine;
};

// The frame that the clock puts at `atNs` when frame `frame` is due at `anchorNs`.
qint64 dueFrame(qint64 frame, qint64 anchorNs, qint64 atNs) {
    return frame + audio::framesNearest(atNs - anchorNs);
}

// Checks that every slot heard from `fromNs` on plays exactly the frame the clock gives it
// (a Numbered TestSong), with silence before the anchor.
bool heardExactly(const std::vector<FakeAudioOutput::Heard> &heard, qint64 frame, qint64 anchorNs,
                  qint64 fromNs, QString *why) {
    qint64 checked = 0;
    for (size_t slot = 0; slot < heard.size(); ++slot) {
        const auto &h = heard[slot];
        if (h.atNs < fromNs)
            continue;
        const qint64 expected = dueFrame(frame, anchorNs, h.atNs);
        const float want = expected < frame ? 0.0f : static_cast<float>(expected + 1);
        if (h.left != want || h.right != -want || (expected >= frame && h.underrun)) {
            *why = QStringLiteral("slot %1, %2 ns after the anchor: heard %3, wanted %4")
                       .arg(slot)
                       .arg(h.atNs - anchorNs)
                       .arg(double(h.left))
                       .arg(double(want));
            return false;
        }
        ++checked;
    }
    *why = QStringLiteral("nothing heard");
    return checked > 0;
}

QString writeMp3(const QTemporaryDir &dir, const QString &name, int frames) {
    const QString path = dir.filePath(name);
    if (!testmp3::writeFile(path,
                            testmp3::encode(testmp3::richSignal(frames, 2, 48000), 48000, 2, 192)))
        return {};
    return path;
}

// Whether this process holds the file open (Linux: a descriptor that links to it).
bool fileHeldOpen(const QString &path) {
    const QString target = QFileInfo(path).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System))
        if (QFile::symLinkTarget(fds.filePath(fd)) == target)
            return true;
    return false;
}

} // namespace

class PlaybackEngineTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void startsExactlyOnTheClock_data() {
        QTest::addColumn<qint64>("frame");
        QTest::addColumn<qint64>("at");
        QTest::newRow("early: silence, then the frame") << qint64(5000) << Now + 100 * Ms;
        QTest::newRow("early by a fraction of a frame") << qint64(5000) << Now + 100 * Ms + 15000;
        QTest::newRow("late: trimmed by as much") << qint64(48000) << Now - 250 * Ms;
        QTest::newRow("late beyond what the decoder holds ahead") << qint64(0) << Now - 3 * Second;
    }

    void startsExactlyOnTheClock() {
        QFETCH(qint64, frame);
        QFETCH(qint64, at);
        Rig rig(std::make_unique<TestSong>(10 * 48000));
        const auto result = rig.engine.play("song", frame, at);
        QCOMPARE(result.status, Status::Playing);
        QVERIFY(rig.engine.playing());
        rig.runUntil(Now + 600 * Ms);
        QString why;
        QVERIFY2(heardExactly(rig.output.heard(), frame, at, Now, &why), qPrintable(why));
        QCOMPARE(rig.engine.heardFrame(Now + 500 * Ms), dueFrame(frame, at, Now + 500 * Ms));
        QCOMPARE(rig.engine.restarts(), qint64(0));
    }

    void outputLateBeyondItsClaimIsPulledIntoStep_data() {
        QTest::addColumn<qint64>("lag");
        QTest::addColumn<qint64>("settled"); // from when on every frame is in step
        QTest::addColumn<qint64>("restarts");
        // 30 ms: resampled back within 2 ms (0.1 % faster takes 30 s); 300 ms: restarted.
        QTest::newRow("30 ms late: resampled") << 30 * Ms << 40 * Second << qint64(0);
        QTest::newRow("300 ms late: restarted") << 300 * Ms << 1 * Second << qint64(1);
    }

    void outputLateBeyondItsClaimIsPulledIntoStep() {
        QFETCH(qint64, lag);
        QFETCH(qint64, settled);
        QFETCH(qint64, restarts);
        Rig rig(std::make_unique<TestSong>(60 * 48000), lag);
        rig.output.setStartLagHidden(true);
        const qint64 at = Now + 100 * Ms;
        QCOMPARE(rig.engine.play("song", 0, at).status, Status::Playing);
        qint64 worst = 0;
        qint64 checked = 0;
        rig.output.setHeardSink([&](const FakeAudioOutput::Heard &h) {
            if (h.atNs < Now + settled)
                return;
            const double due = double(h.atNs - at) * 48000 / 1e9;
            worst = std::max(worst, qint64(std::ceil(std::abs(double(h.left) - 1 - due))));
            ++checked;
        });
        rig.runUntil(Now + settled + 5 * Second, 10 * Ms);
        QVERIFY(checked > 4 * 48000);
        QVERIFY2(worst <= 96, qPrintable(QString::number(worst)));
        QCOMPARE(rig.engine.restarts(), restarts);
    }

    void nextPlayLandsItsFrameOnItsInstant() {
        Rig rig(std::make_unique<TestSong>(10 * 48000));
        QCOMPARE(rig.engine.play("first", 0, Now + 50 * Ms).status, Status::Playing);
        rig.runUntil(Now + 1 * Second);
        // The next slot of the schedule, asked for a little before it begins.
        const qint64 boundary = Now + 1 * Second + 30 * Ms;
        QCOMPARE(rig.engine.play("second", 0, boundary).status, Status::Playing);
        const size_t before = rig.output.heard().size();
        rig.runUntil(Now + 2 * Second);
        const std::vector<FakeAudioOutput::Heard> after(
            rig.output.heard().begin() + static_cast<ptrdiff_t>(before), rig.output.heard().end());
        QString why;
        QVERIFY2(heardExactly(after, 0, boundary, 0, &why), qPrintable(why));
        const auto first =
            std::find_if(after.begin(), after.end(), [](const auto &h) { return h.left == 1.0f; });
        QVERIFY(first != after.end());
        QVERIFY2(std::abs(first->atNs - boundary) <= 10417,
                 qPrintable(QString::number(first->atNs - boundary)));
    }

    void keepsInStepWithADeviceClockOffNominal_data() {
        QTest::addColumn<double>("ppm");
        QTest::addColumn<bool>("correction");
        QTest::addColumn<int>("outputCapacityFrames");
        constexpr int Roomy = 1 << 20;
        // A device buffer of 40 ms is full before the engine reaches its lead; it must measure
        // all the same.
        constexpr int Small = 48000 / 25;
        QTest::newRow("100 ppm fast, corrected") << 100.0 << true << Roomy;
        QTest::newRow("100 ppm slow, corrected") << -100.0 << true << Roomy;
        QTest::newRow("100 ppm fast, corrected, small device buffer") << 100.0 << true << Small;
        QTest::newRow("100 ppm fast, uncorrected") << 100.0 << false << Roomy;
    }

    void keepsInStepWithADeviceClockOffNominal() {
        QFETCH(double, ppm);
        QFETCH(bool, correction);
        QFETCH(int, outputCapacityFrames);
        // A song on the circle in a loop: every heard frame tells its place in the loop.
        constexpr qint64 Length = 1 << 14; // more than twice the 5760 frames uncorrected
        Rig rig(std::make_unique<TestSong>(Length, TestSong::Signal::Circle), 0,
                size_t(outputCapacityFrames));
        rig.output.setRateOffsetPpm(ppm);
        rig.engine.setLoop(true);
        rig.engine.setClockCorrection(correction);
        const qint64 at = Now + 100 * Ms;
        QCOMPARE(rig.engine.play("song", 0, at).status, Status::Playing);

        const auto aroundTheLoop = [](double frames) {
            return frames - Length * std::round(frames / Length);
        };
        double worst = 0; // frames off the clock, at most
        qint64 worstAt = 0;
        double last = 0;     // frames off the clock at the end
        double roughest = 0; // how far a step from one frame to the next is from 1
        double previous = -1;
        qint64 checked = 0;
        rig.output.setHeardSink([&](const FakeAudioOutput::Heard &h) {
            if (h.atNs < at)
                return;
            const double place =
                std::atan2(double(h.left), double(h.right)) / (2 * std::numbers::pi) * Length;
            if (previous >= 0)
                roughest = std::max(roughest, std::abs(aroundTheLoop(place - previous) - 1));
            previous = place;
            const double off = aroundTheLoop(place - double(h.atNs - at) * 48000 / 1e9);
            if (std::abs(off) > worst) {
                worst = std::abs(off);
                worstAt = h.atNs - at;
            }
            last = off;
            ++checked;
        });
        rig.runUntil(at + 20 * 60 * Second, 10 * Ms);
        QVERIFY(checked > 20 * 60 * 47000);
        QCOMPARE(rig.engine.restarts(), qint64(0));
        // No frame skipped or repeated: each step is 1 within the resampling's 0.1 % (and what
        // float samples tell of the place, well under 0.001 of a frame).
        QVERIFY2(roughest < 0.002, qPrintable(QString::number(roughest)));
        if (correction) {
            QVERIFY2(worst <= 96, qPrintable(QStringLiteral("%1 frames off, %2 s in")
                                                 .arg(worst)
                                                 .arg(double(worstAt) / 1e9)));
        } else {
            // What the correction is for: 100 ppm over 20 minutes is 120 ms, 5760 frames.
            QVERIFY2(std::abs(std::abs(last) - 5760) < 100, qPrintable(QString::number(last)));
        }
    }

    void wallClockStepRestartsAtTheRightFrame_data() {
        QTest::addColumn<qint64>("step");
        QTest::newRow("a second forward") << 1 * Second;
        QTest::newRow("a second back") << -1 * Second;
        QTest::newRow("250 ms forward") << 250 * Ms;
    }

    void wallClockStepRestartsAtTheRightFrame() {
        QFETCH(qint64, step);
        Rig rig(std::make_unique<TestSong>(20 * 48000));
        const qint64 at = Now + 100 * Ms;
        QCOMPARE(rig.engine.play("song", 0, at).status, Status::Playing);
        rig.runUntil(Now + 3 * Second);
        rig.output.stepWallClock(step);
        const size_t before = rig.output.heard().size();
        rig.runUntil(rig.output.nowNs() + 3 * Second);
        QCOMPARE(rig.engine.restarts(), qint64(1));
        // Once restarted, every frame sounds where the new wall clock puts it.
        const std::vector<FakeAudioOutput::Heard> after(
            rig.output.heard().begin() + static_cast<ptrdiff_t>(before), rig.output.heard().end());
        const auto restarted = std::find_if(after.begin(), after.end(), [&](const auto &h) {
            return h.left == float(dueFrame(0, at, h.atNs) + 1);
        });
        QVERIFY(restarted != after.end());
        QVERIFY2(restarted->atNs - (Now + 3 * Second + step) < 100 * Ms,
                 qPrintable(QString::number(restarted->atNs - (Now + 3 * Second + step))));
        QString why;
        QVERIFY2(heardExactly(after, 0, at, restarted->atNs, &why), qPrintable(why));
    }

    void volumeMovesInRampsWithoutSteps_data() {
        QTest::addColumn<QList<float>>("volumes"); // sent 10 ms apart, as the app's fades do
        QTest::addColumn<float>("slope");          // the steepest change per frame allowed
        QTest::newRow("one change") << QList<float>{0.25f} << 0.75f / 480;
        QTest::newRow("a fade out in ten steps")
            << QList<float>{0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f, 0.0f}
            << 0.1f / 480;
    }

    void volumeMovesInRampsWithoutSteps() {
        QFETCH(QList<float>, volumes);
        QFETCH(float, slope);
        Rig rig(std::make_unique<TestSong>(10 * 48000, TestSong::Signal::Constant));
        QCOMPARE(rig.engine.play("song", 0, Now + 50 * Ms).status, Status::Playing);
        rig.runUntil(Now + 200 * Ms);
        for (const float volume : volumes) {
            rig.engine.setVolume(volume);
            rig.runUntil(rig.output.nowNs() + 10 * Ms);
        }
        rig.runUntil(rig.output.nowNs() + 200 * Ms);
        float steepest = 0;
        float previous = 1;
        for (const auto &h : rig.output.heard()) {
            if (h.atNs < Now + 50 * Ms)
                continue;
            QVERIFY(!h.underrun);
            steepest = std::max(steepest, std::abs(h.left - previous));
            previous = h.left;
        }
        QVERIFY2(steepest <= slope * 1.001f + 1e-6f,
                 qPrintable(QString::number(double(steepest) * 480)));
        QCOMPARE(previous, volumes.back());
    }

    // A volume set while nothing plays holds from the next song's first frame: a ramp from the
    // last song's gain would let a silenced player sound for 10 ms.
    void volumeSetWhileStoppedHoldsFromTheFirstFrame() {
        Rig rig(std::make_unique<TestSong>(10 * 48000, TestSong::Signal::Constant));
        QCOMPARE(rig.engine.play("song", 0, Now + 50 * Ms).status, Status::Playing);
        rig.runUntil(Now + 100 * Ms);
        rig.engine.stop();
        rig.engine.setVolume(0.0f);
        const qint64 at = rig.output.nowNs() + 50 * Ms;
        QCOMPARE(rig.engine.play("song", 0, at).status, Status::Playing);
        rig.runUntil(at + 100 * Ms);
        qint64 checked = 0;
        for (const auto &h : rig.output.heard()) {
            if (h.atNs < at)
                continue;
            QCOMPARE(h.left, 0.0f);
            ++checked;
        }
        QVERIFY(checked > 4000);
    }

    void loopsGaplessly() {
        QTemporaryDir dir;
        const QString path = writeMp3(dir, "loop.mp3", 30000);
        QVERIFY(!path.isEmpty());
        // The decoder's own frames: from the open, and again after a seek to the start.
        audio::SongDecoder reference;
        QCOMPARE(reference.open(path.toStdString()), SongSource::Error::None);
        const int64_t length = reference.durationFrames();
        std::vector<float> firstPass(size_t(length) * 2), againPass(size_t(length) * 2);
        QCOMPARE(reference.read(firstPass.data(), length), length);
        QVERIFY(reference.seekToSample(0));
        QCOMPARE(reference.read(againPass.data(), length), length);

        Rig rig(std::make_unique<audio::SongDecoder>());
        rig.engine.setLoop(true);
        const qint64 at = Now + 100 * Ms;
        QCOMPARE(rig.engine.play(path.toStdString(), 0, at).status, Status::Playing);
        rig.runUntil(at + audio::instantOfFrame(0, 3 * length) + 50 * Ms);
        qint64 checked = 0;
        for (const auto &h : rig.output.heard()) {
            const qint64 frame = dueFrame(0, at, h.atNs);
            if (frame < 0)
                continue;
            const auto &pass = frame < length ? firstPass : againPass;
            const size_t i = size_t(frame % length) * 2;
            if (h.underrun || h.left != pass[i] || h.right != pass[i + 1])
                QFAIL(qPrintable(QStringLiteral("frame %1 (pass %2) differs")
                                     .arg(frame % length)
                                     .arg(frame / length)));
            ++checked;
        }
        QVERIFY(checked >= 3 * length);
        QVERIFY(rig.engine.playing());
    }

    void reportsTheEndOnceItIsHeard() {
        constexpr qint64 Length = 48000;
        Rig rig(std::make_unique<TestSong>(Length));
        int ended = 0;
        qint64 endedAt = 0;
        rig.engine.setEndedCallback([&] {
            ++ended;
            endedAt = rig.output.nowNs();
        });
        const qint64 at = Now + 100 * Ms;
        QCOMPARE(rig.engine.play("song", 0, at).status, Status::Playing);
        rig.runUntil(at + 2 * Second);
        QCOMPARE(ended, 1);
        QVERIFY(!rig.engine.playing());
        const qint64 lastHeardUntil = audio::instantOfFrame(at, Length);
        QVERIFY2(endedAt >= lastHeardUntil && endedAt < lastHeardUntil + 10 * Ms,
                 qPrintable(QString::number(endedAt - lastHeardUntil)));
        // Every frame at its instant, then silence.
        for (const auto &h : rig.output.heard()) {
            const qint64 frame = dueFrame(0, at, h.atNs);
            const float want = frame < 0 || frame >= Length ? 0.0f : float(frame + 1);
            QCOMPARE(h.left, want);
        }
        QCOMPARE(rig.engine.heardFrame(at + 5 * Second), Length);
    }

    void brokenFileIsReportedAndLeftClosed_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("error");
        QTest::newRow("missing") << "missing" << int(SongSource::Error::CannotOpen);
        QTest::newRow("not audio") << "garbage" << int(SongSource::Error::CannotOpen);
        QTest::newRow("cut in half") << "half" << int(SongSource::Error::Broken);
    }

    void brokenFileIsReportedAndLeftClosed() {
        QFETCH(QString, kind);
        QFETCH(int, error);
        QTemporaryDir dir;
        const QString path = dir.filePath("song.mp3");
        if (kind == "garbage") {
            QVERIFY(testmp3::writeFile(path, std::string(20000, 'x')));
        } else if (kind == "half") {
            const std::string mp3 =
                testmp3::encode(testmp3::richSignal(96000, 2, 48000), 48000, 2, 192);
            QVERIFY(testmp3::writeFile(path, mp3.substr(0, mp3.size() / 2)));
        }
        auto song = std::make_unique<audio::SongDecoder>();
        const audio::SongDecoder *decoder = song.get();
        Rig rig(std::move(song));
        const auto result = rig.engine.play(path.toStdString(), 0, Now + 50 * Ms);
        QCOMPARE(result.status, Status::FileFailed);
        QCOMPARE(int(result.fileError), error);
        QVERIFY(!result.errorText.empty());
        QVERIFY(!decoder->isOpen());
        QVERIFY(!fileHeldOpen(path));
        rig.runUntil(Now + 300 * Ms);
        QVERIFY(!rig.engine.playing());
        QVERIFY(rig.output.heard().empty());
    }

    void outputThatCannotPlayIsReported() {
        Rig rig(std::make_unique<TestSong>(48000));
        rig.output.setFailing(true);
        const auto result = rig.engine.play("song", 0, Now + 50 * Ms);
        QCOMPARE(result.status, Status::OutputFailed);
        QVERIFY(!rig.engine.playing());
    }

    void stopSilencesAndClosesTheFile() {
        QTemporaryDir dir;
        const QString path = writeMp3(dir, "song.mp3", 96000);
        QVERIFY(!path.isEmpty());
        auto song = std::make_unique<audio::SongDecoder>();
        const audio::SongDecoder *decoder = song.get();
        Rig rig(std::move(song));
        QCOMPARE(rig.engine.play(path.toStdString(), 0, Now + 50 * Ms).status, Status::Playing);
        rig.runUntil(Now + 300 * Ms);
        QVERIFY(fileHeldOpen(path));
        rig.engine.stop();
        QVERIFY(!decoder->isOpen());
        QVERIFY(!fileHeldOpen(path));
        QVERIFY(!rig.output.started());
        QVERIFY(!rig.engine.playing());
    }

    // The same engine on its own threads: the output behind a lock (the fake is not made for
    // two threads), its clock moved along with real time by the test. Only the engine's output
    // thread uses the output.
    void runsOnItsOwnThreads() {
        QTemporaryDir dir;
        const QString path = writeMp3(dir, "song.mp3", 96000);
        QVERIFY(!path.isEmpty());
        LockedOutput output;
        {
            PlaybackEngine engine(output, [&] { return output.now(); });
            // The engine's threads are there from its start: a song starts none.
            const auto threads = [] {
                return QDir(QStringLiteral("/proc/self/task")).count();
            };
            const auto threadsBefore = threads();
            for (int round = 0; round < 2; ++round) {
                const qint64 at = output.now() + 100 * Ms;
                QCOMPARE(engine.play(path.toStdString(), 0, at).status, Status::Playing);
                QVERIFY(engine.playing());
                output.runFor(400 * Ms);
                QCOMPARE(threads(), threadsBefore);
                QVERIFY(fileHeldOpen(path));
                QVERIFY(engine.heardFrame(output.now()) > 0);
                engine.stop();
                QVERIFY(!fileHeldOpen(path));
                QVERIFY(!engine.playing());
            }
        }
        // Each round played a good part of its 300 ms, even on a busy machine.
        QVERIFY(output.heardSongFrames() > 2 * 4800);
        // The output thread registered with the output (COM on Windows) before it used it, and
        // left after; nothing else used it.
        QVERIFY(output.usedOnItsEnteredThreadOnly());
    }

    // Real sound into the test environment's PulseAudio sink: a one-second song with a click in
    // its middle, looped, clicks exactly one second of the sink's frames apart, pass after pass.
    void loopsOnARealSinkWithoutDrift() {
        QString whyNot;
        const QString monitor = testsupport::findMonitorSource(&whyNot);
        if (monitor.isEmpty())
            QSKIP(qPrintable(whyNot));
        QTemporaryDir dir;
        const QString path = dir.filePath("click.mp3");
        QVERIFY(testmp3::writeFile(
            path, testmp3::encode(testmp3::click(48000, 2, 24000), 48000, 2, 320)));
        audio::PulseAudioOutput output;
        std::string error;
        QVERIFY2(output.open(&error), error.c_str());
        testsupport::AudioCapture capture(monitor);
        QString captureError;
        QVERIFY2(capture.start(&captureError), qPrintable(captureError));
        {
            PlaybackEngine engine(output, &audio::PulseAudioOutput::wallNowNs);
            engine.setLoop(true);
            const qint64 at = audio::PulseAudioOutput::wallNowNs() + 200 * Ms;
            QCOMPARE(engine.play(path.toStdString(), 0, at).status, Status::Playing);
            capture.recordFor(4500);
            engine.stop();
        }
        capture.stop();
        std::vector<size_t> clicks;
        for (auto at = testsupport::firstSoundAt(capture.samples(), 0, 8000); at;
             at = testsupport::firstSoundAt(capture.samples(), *at + 24000, 8000))
            clicks.push_back(*at);
        QVERIFY2(clicks.size() >= 3, qPrintable(QString::number(clicks.size())));
        for (size_t i = 1; i < clicks.size(); ++i) {
            const auto apart = qint64(clicks[i] - clicks[i - 1]);
            // Within a millisecond: the loop has no gap and the engine did not jump.
            QVERIFY2(std::abs(apart - 48000) <= 48, qPrintable(QString::number(apart)));
        }
    }

private:
    class LockedOutput : public audio::AudioOutput {
    public:
        int64_t latencyNs() const override { return Latency; }
        void start(int64_t atNs) override {
            std::lock_guard lock(mutex_);
            noteThread();
            fake_.start(atNs);
        }
        size_t write(const float *frames, size_t count) override {
            std::lock_guard lock(mutex_);
            noteThread();
            return fake_.write(frames, count);
        }
        void enterThread() override {
            std::lock_guard lock(mutex_);
            ++enters_;
            entered_ = std::this_thread::get_id();
        }
        void leaveThread() override {
            std::lock_guard lock(mutex_);
            ++leaves_;
            leftFromEntered_ = std::this_thread::get_id() == entered_;
        }
        // Whether the output was used only on one thread, between its enterThread() and
        // leaveThread(), other than the test's.
        bool usedOnItsEnteredThreadOnly() const {
            std::lock_guard lock(mutex_);
            return enters_ == 1 && leaves_ == 1 && leftFromEntered_ && !usedElsewhere_ &&
                   entered_ != std::this_thread::get_id();
        }
        int64_t nextFrameHeardAtNs() const override {
            std::lock_guard lock(mutex_);
            return fake_.nextFrameHeardAtNs();
        }
        void stop() override {
            std::lock_guard lock(mutex_);
            noteThread();
            fake_.stop();
        }
        qint64 now() const {
            std::lock_guard lock(mutex_);
            return fake_.nowNs();
        }
        void runFor(qint64 ns) {
            const auto begin = std::chrono::steady_clock::now();
            const qint64 from = now();
            while (std::chrono::steady_clock::now() - begin < std::chrono::nanoseconds(ns)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                std::lock_guard lock(mutex_);
                fake_.advanceTo(from + (std::chrono::steady_clock::now() - begin).count());
            }
        }
        size_t heardSongFrames() const {
            std::lock_guard lock(mutex_);
            return size_t(std::count_if(fake_.heard().begin(), fake_.heard().end(),
                                        [](const auto &h) { return h.left != 0.0f; }));
        }

    private:
        void noteThread() {
            usedElsewhere_ = usedElsewhere_ || enters_ != 1 || leaves_ != 0 ||
                             std::this_thread::get_id() != entered_;
        }

        mutable std::mutex mutex_;
        FakeAudioOutput fake_{Now, Latency};
        int enters_ = 0;
        int leaves_ = 0;
        std::thread::id entered_;
        bool leftFromEntered_ = false;
        bool usedElsewhere_ = false;
    };
};

QTEST_GUILESS_MAIN(PlaybackEngineTest)
#include "playbackenginetest.moc"
