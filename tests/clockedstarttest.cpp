/*
 * Checks that audio::ClockedStart makes a chosen song frame sound at a chosen wall-clock instant.
 * A FrameSource, either numbered or a real MP3 decoder, feeds the start, which writes into a
 * FakeAudioOutput that records what would be heard and when. Each timing test calls start() first,
 * then alternates pump() with advanceTo() to let simulated time pass, and finally reads the
 * recorded slots. The last tests pin down the fake output's handling of an empty buffer and the
 * conversion between frames and nanoseconds, on which the expected values of the others rest.
 */
#include "audio/clockedstart.h"
#include "audio/fakeaudiooutput.h"
#include "audio/songdecoder.h"
#include "support/testmp3.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

#include <vector>

using audio::ClockedStart;
using audio::FakeAudioOutput;
using audio::OutputChannels;

namespace {

constexpr qint64 Ms = 1'000'000;
constexpr qint64 Now = 1'700'000'000'000'000'000; // a wall instant in ns, far from zero

// A song whose frame n sounds as the value n + 1 on the left and -(n + 1) on the right, so that
// silence (0) stands apart and every heard frame tells which one it is.
class NumberedSource : public audio::FrameSource {
public:
    explicit NumberedSource(int64_t length)
        : length_(length) {}

    // Clamps to the end, so position_ never passes length_. Seeking exactly to the end succeeds
    // and the next read() returns 0; only a frame beyond it gives false.
    bool seekToSample(int64_t frame) override {
        position_ = std::min(frame, length_);
        return frame <= length_;
    }

    // Returns fewer frames than asked near the end and 0 at it. With length 1000 and position 900,
    // a request for 480 frames writes 100.
    int64_t read(float *out, int64_t frames) override {
        const int64_t count = std::min(frames, length_ - position_);
        for (int64_t i = 0; i < count; ++i) {
            // A float holds whole numbers exactly up to 16,777,216, far above the 480,000 frames
            // used here, so the exact comparison of heard values below is sound.
            out[i * 2] = static_cast<float>(position_ + i + 1);
            out[i * 2 + 1] = -static_cast<float>(position_ + i + 1);
        }
        position_ += count;
        return count;
    }

private:
    int64_t length_;
    int64_t position_ = 0;
};

} // namespace

class ClockedStartTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The output can first be heard one latency after Now. A wanted instant later than that is
    // reached with leading silence; an earlier one is met by skipping into the song.
    void wantedFrameIsHeardAtTheWantedInstant_data() {
        QTest::addColumn<qint64>("latency");
        QTest::addColumn<qint64>("startLag");
        QTest::addColumn<int>("capacity"); // frames the output holds; 0: plenty
        QTest::addColumn<qint64>("frame");
        QTest::addColumn<qint64>("at");
        QTest::addColumn<qint64>("silence");
        QTest::addColumn<qint64>("first");
        // 48 frames to the millisecond; 7777 ns is a third of a frame (rounds down), 15000 ns
        // is more than half of one (rounds up).
        QTest::newRow("early by 100 ms") << qint64(20 * Ms) << qint64(0) << 0 << qint64(5000)
                                         << qint64(Now + 120 * Ms) << qint64(4800) << qint64(5000);
        QTest::newRow("early by 100 ms and a third of a frame")
            << qint64(20 * Ms) << qint64(0) << 0 << qint64(5000) << qint64(Now + 120 * Ms + 7777)
            << qint64(4800) << qint64(5000);
        QTest::newRow("early by 100 ms and more than half a frame")
            << qint64(20 * Ms) << qint64(0) << 0 << qint64(5000) << qint64(Now + 120 * Ms + 15000)
            << qint64(4801) << qint64(5000);
        // The wanted instant equals the first audible one, so neither silence nor skipping is
        // needed.
        QTest::newRow("just when the output can start")
            << qint64(20 * Ms) << qint64(0) << 0 << qint64(1234) << qint64(Now + 20 * Ms)
            << qint64(0) << qint64(1234);
        // The real start comes 3 ms after the claimed latency, so silence must be counted from Now
        // + 23 ms: 27 ms * 48 = 1296 frames, not the 1440 that 30 ms would give.
        QTest::newRow("early, the output starting later than it claims")
            << qint64(20 * Ms) << qint64(3 * Ms) << 0 << qint64(0) << qint64(Now + 50 * Ms)
            << qint64(1296) << qint64(0);
        // The frame was due at Now but nothing sounds before Now + 20 ms, so 20 * 48 = 960 frames
        // are skipped: 48000 + 960 = 48960.
        QTest::newRow("late by the output's latency")
            << qint64(20 * Ms) << qint64(0) << 0 << qint64(48000) << qint64(Now) << qint64(0)
            << qint64(48960);
        // 250 ms late plus 20 ms of latency is 270 ms, or 12960 frames. The output holds 500
        // frames, about 10.4 ms, so it survives only because it is topped up every 5 ms (240
        // frames).
        QTest::newRow("late by 250 ms, small output buffer")
            << qint64(20 * Ms) << qint64(0) << 500 << qint64(48000) << qint64(Now - 250 * Ms)
            << qint64(0) << qint64(48000 + 12960);
    }

    void wantedFrameIsHeardAtTheWantedInstant() {
        QFETCH(qint64, latency);
        QFETCH(qint64, startLag);
        QFETCH(int, capacity);
        QFETCH(qint64, frame);
        QFETCH(qint64, at);
        QFETCH(qint64, silence);
        QFETCH(qint64, first);
        // Ten seconds of song: enough that the latest start, near frame 61,000, plus half a second
        // stays clear of the end.
        NumberedSource source(10 * 48000);
        FakeAudioOutput output(Now, latency, startLag, capacity > 0 ? size_t(capacity) : 1 << 20);
        ClockedStart start(source, output);
        QVERIFY(start.start(frame, at, Now));
        QCOMPARE(start.silenceFrames(), silence);
        QCOMPARE(start.firstFrame(), first);

        // Play half a second, topping the output up every 5 ms.
        start.pump();
        for (qint64 t = Now; t <= Now + 500 * Ms; t += 5 * Ms) {
            output.advanceTo(t);
            start.pump();
        }
        const auto &heard = output.heard();
        // Half a second less the 20 ms latency is 23,040 slots, or 22,896 with the 3 ms lag. The
        // bound keeps the loop below from passing on an almost empty recording.
        QVERIFY(heard.size() > 20'000);
        for (size_t slot = 0; slot < heard.size(); ++slot) {
            const FakeAudioOutput::Heard &h = heard[slot];
            QVERIFY2(!h.underrun, qPrintable(QStringLiteral("underrun in slot %1").arg(slot)));
            // Slots before `silence` must hold zero. Since frame numbering starts at 1, a song
            // frame leaking into them would show.
            if (static_cast<qint64>(slot) < silence) {
                QCOMPARE(h.left, 0.0f);
                continue;
            }
            // The frame heard at each instant is the one the wanted instant gives it, exactly:
            // frame + the whole frames from `at`, rounded to the nearest.
            const qint64 expected = frame + audio::framesNearest(h.atNs - at);
            if (h.left != static_cast<float>(expected + 1) || h.right != -h.left)
                QFAIL(qPrintable(QStringLiteral("slot %1 at %2 ns: frame %3 instead of %4")
                                     .arg(slot)
                                     .arg(h.atNs - at)
                                     .arg(double(h.left) - 1)
                                     .arg(expected)));
        }
        // The wanted frame itself (when it is heard at all) sounds within half a frame of `at`.
        if (first == frame) {
            const qint64 slotAt = heard[static_cast<size_t>(silence)].atNs;
            // Half a frame is 10,416 ns in whole-number division; the extra nanosecond covers the
            // remainder that was cut off.
            QVERIFY2(std::abs(slotAt - at) <= 1'000'000'000 / 48000 / 2 + 1,
                     qPrintable(QString::number(slotAt - at)));
        }
    }

    // The second row starts at frame 0 with 200 ms already gone, and the click lies 500 ms into
    // the song, so it is due at Now - 200 + 500 = Now + 300 ms.
    void clickOfARealSongSoundsAtItsInstant_data() {
        QTest::addColumn<qint64>("frame");
        QTest::addColumn<qint64>("at");
        QTest::addColumn<qint64>("clickHeardAt");
        // The click is frame 24000 of the song, half a second in.
        QTest::newRow("the click itself, early")
            << qint64(24000) << Now + 100 * Ms << Now + 100 * Ms;
        QTest::newRow("from the start, 200 ms late")
            << qint64(0) << Now - 200 * Ms << Now + 300 * Ms;
    }

    void clickOfARealSongSoundsAtItsInstant() {
        QFETCH(qint64, frame);
        QFETCH(qint64, at);
        QFETCH(qint64, clickHeardAt);
        QTemporaryDir dir;
        const QString path = dir.filePath("click.mp3");
        QVERIFY(testmp3::writeFile(
            path, testmp3::encode(testmp3::click(96000, 2, 24000), 48000, 2, 320)));
        audio::SongDecoder decoder;
        QCOMPARE(decoder.open(path.toStdString()), audio::SongDecoder::Error::None);
        FakeAudioOutput output(Now, 20 * Ms);
        ClockedStart start(decoder, output);
        QVERIFY(start.start(frame, at, Now));
        // 600 ms covers the later of the two clicks, at 300 ms, with room to spare.
        for (qint64 t = Now; t <= Now + 600 * Ms; t += 5 * Ms) {
            start.pump();
            output.advanceTo(t);
        }
        const auto &heard = output.heard();
        // MP3 is lossy, so the click does not come back as one exact sample value. Its place is
        // taken as the slot with the largest absolute left value.
        const auto loudest = std::max_element(heard.begin(), heard.end(), [](auto &a, auto &b) {
            return std::abs(a.left) < std::abs(b.left);
        });
        // The floor of 0.3 rejects a recording that holds only silence or faint coding noise,
        // where the loudest slot would mean nothing.
        QVERIFY(loudest != heard.end() && std::abs(loudest->left) > 0.3f);
        QVERIFY2(std::abs(loudest->atNs - clickHeardAt) <= 1'000'000'000 / 48000 / 2 + 1,
                 qPrintable(QString::number(loudest->atNs - clickHeardAt)));
    }

    // The first audible instant is 1020 ms after the wanted one, which asks for frame 500 + 48960
    // of a song of 1000 frames. start() refuses, and a later pump() writes nothing.
    void startPastTheEndPlaysNothing() {
        NumberedSource source(1000);
        FakeAudioOutput output(Now, 20 * Ms);
        ClockedStart start(source, output);
        QVERIFY(!start.start(500, Now - 1000 * Ms, Now));
        QVERIFY(start.sourceEnded());
        QCOMPARE(start.pump(), size_t(0));
    }

    void fakeOutputPlaysSilenceWhenStarvedAndDelaysWhatFollows() {
        FakeAudioOutput output(Now, 0);
        output.start(Now);
        const std::vector<float> frames = {1, -1, 2, -2, 3, -3};
        QCOMPARE(output.write(frames.data(), 2), size_t(2));
        QCOMPARE(output.nextFrameHeardAtNs(), audio::instantOfFrame(Now, 2));
        // Two frames were written but six slots pass, so slots 2 to 5 are underruns. The extra
        // nanosecond matters: advanceTo() plays the slots that begin before its limit, and slot 5
        // begins exactly at that instant.
        output.advanceTo(audio::instantOfFrame(Now, 5) + 1); // slots 0..5 begin before this
        QCOMPARE(output.heard().size(), size_t(6));
        QVERIFY(!output.heard()[1].underrun);
        QVERIFY(output.heard()[2].underrun);
        QCOMPARE(output.nextFrameHeardAtNs(), audio::instantOfFrame(Now, 6));
        // The late frame takes slot 6, the next one free; it is not moved back into the gap.
        QCOMPARE(output.write(frames.data() + 4, 1), size_t(1));
        output.advanceTo(audio::instantOfFrame(Now, 7));
        QCOMPARE(output.heard().back().left, 3.0f);
        QCOMPARE(output.heard().back().atNs, audio::instantOfFrame(Now, 6));
    }

    // A frame lasts 20833.33 ns. Adding up a rounded 20833 for each of the 172,800,000 frames in
    // an hour would fall 57.6 ms short, so instants must be computed from the frame count as a
    // whole.
    void instantsOfFramesDoNotDrift() {
        // An hour of frames ends exactly an hour later, and rounding to whole frames is exact.
        QCOMPARE(audio::instantOfFrame(Now, 3600LL * 48000), Now + 3600LL * 1'000'000'000);
        QCOMPARE(audio::instantOfFrame(Now, 1), Now + 20833);
        QCOMPARE(audio::framesNearest(3600LL * 1'000'000'000), 3600LL * 48000);
        QCOMPARE(audio::framesNearest(-250 * Ms), qint64(-12000));
        // Half a frame is 10416.67 ns, so 10416 rounds to 0 and 10417 to 1, and the negative side
        // mirrors this.
        QCOMPARE(audio::framesNearest(10416), qint64(0));
        QCOMPARE(audio::framesNearest(10417), qint64(1));
        QCOMPARE(audio::framesNearest(-10417), qint64(-1));
    }
};

QTEST_GUILESS_MAIN(ClockedStartTest)
#include "clockedstarttest.moc"
