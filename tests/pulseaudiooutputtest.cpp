// The PulseAudio output against a real server: run under scripts/lib/test-env.sh, whose default
// sink is a null sink that plays on the system clock.

#include "audio/pulseaudiooutput_linux.h"
#include "support/audiocapture.h"

#include <QDeadlineTimer>
#include <QtTest>

#include <cmath>
#include <thread>
#include <vector>

using audio::PulseAudioOutput;

namespace {

constexpr qint64 Ms = 1'000'000;
constexpr int Rate = 48000;
// How far from the wanted instant a click may be heard.
constexpr double ClickToleranceMs = 2.0;

// Sink inputs the server has now (every stream that plays into a sink), or -1 without pactl.
int sinkInputCount() {
    const auto list = testsupport::runPulseTool(
        QStringLiteral("pactl"),
        {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")});
    if (!list)
        return -1;
    return int(list->split(QLatin1Char('\n'), Qt::SkipEmptyParts).size());
}

// Writes a quiet tone until `frames` frames are taken or the deadline passes, waiting for room
// when the stream is full. Returns the frames written.
qint64 writeFor(PulseAudioOutput &output, qint64 frames, int deadlineMs) {
    std::vector<float> chunk(480 * 2);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = 0.1f * float(std::sin(double(i / 2) * 0.1));
    qint64 written = 0;
    QDeadlineTimer deadline(deadlineMs);
    while (written < frames && !deadline.hasExpired()) {
        const auto want = size_t(std::min<qint64>(480, frames - written));
        const size_t taken = output.write(chunk.data(), want);
        written += qint64(taken);
        if (taken < want)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return written;
}

} // namespace

class PulseAudioOutputTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QString whyNot;
        if (testsupport::findMonitorSource(&whyNot).isEmpty())
            QSKIP(qPrintable(whyNot));
    }

    void noServerIsAnErrorResult_data() {
        QTest::addColumn<QByteArray>("server");
        QTest::newRow("no socket") << QByteArray("unix:/nonexistent/melodeck/pulse/native");
        QTest::newRow("nobody listening on loopback") << QByteArray("tcp:127.0.0.1:1");
    }

    void noServerIsAnErrorResult() {
        QFETCH(QByteArray, server);
        const QByteArray realServer = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", server);
        PulseAudioOutput output;
        std::string error;
        const bool opened = output.open(&error);
        qputenv("PULSE_SERVER", realServer);
        QVERIFY(!opened);
        QVERIFY2(error.find("PulseAudio") != std::string::npos, error.c_str());
        // Used anyway, it takes nothing and does not crash.
        output.start(PulseAudioOutput::wallNowNs());
        const float frame[2] = {0.5f, 0.5f};
        QCOMPARE(output.write(frame, 1), size_t(0));
        output.stop();
    }

    void startsOnTimeAndPlaysAt48kHz() {
        PulseAudioOutput output;
        std::string error;
        QVERIFY2(output.open(&error), error.c_str());
        const qint64 latency = output.latencyNs();
        qInfo("latency reported: %.2f ms", double(latency) / Ms);
        QVERIFY(latency > 0 && latency < 1000 * Ms);

        // Asked for later than it can manage, it fills the time up to then with silence. How
        // close it gets depends on the sink (a null sink mixes its first frames for a new stream
        // as already played, up to its latency early); what it reports is where it really is.
        const qint64 at = PulseAudioOutput::wallNowNs() + latency + 50 * Ms;
        output.start(at);
        const qint64 first = output.nextFrameHeardAtNs();
        qInfo("first frame heard %.2f ms from the wanted instant", double(first - at) / Ms);
        QVERIFY2(std::abs(first - at) < 60 * Ms,
                 qPrintable(QString::number(double(first - at) / Ms)));

        // Once the stream plays, a second of sound moves its own account of the next frame by
        // one second. Measured from a quarter of a second in: the account at the very start
        // may still be corrected by the sink's first renders, which the check above allows.
        QCOMPARE(writeFor(output, Rate / 4, 10'000), qint64(Rate / 4));
        const qint64 base = output.nextFrameHeardAtNs();
        QCOMPARE(writeFor(output, Rate, 10'000), qint64(Rate));
        const qint64 drift = output.nextFrameHeardAtNs() - (base + 1000 * Ms);
        qInfo("a second of frames took %.3f ms more", double(drift) / Ms);
        QVERIFY2(std::abs(drift) < 5 * Ms, qPrintable(QString::number(double(drift) / Ms)));
    }

    void nextFrameAdvancesWithFramesWritten_data() {
        QTest::addColumn<int>("frames");
        QTest::newRow("10 ms") << 480;
        QTest::newRow("40 ms") << 1920;
    }

    void nextFrameAdvancesWithFramesWritten() {
        QFETCH(int, frames);
        PulseAudioOutput output;
        std::string error;
        QVERIFY2(output.open(&error), error.c_str());
        output.start(PulseAudioOutput::wallNowNs());
        // Playing with some room in the stream's buffer.
        QCOMPARE(writeFor(output, Rate / 2, 10'000), qint64(Rate / 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const qint64 before = output.nextFrameHeardAtNs();
        QCOMPARE(writeFor(output, frames, 10'000), qint64(frames));
        const qint64 advance = output.nextFrameHeardAtNs() - before;
        const qint64 wanted = qint64(frames) * 1'000'000'000 / Rate;
        qInfo("advanced %.3f ms for %.3f ms of frames", double(advance) / Ms, double(wanted) / Ms);
        QVERIFY2(std::abs(advance - wanted) < 5 * Ms,
                 qPrintable(QString::number(double(advance) / Ms)));
    }

    // A clocked start sounds on time, as recorded from the sink, whether the stream is new or
    // was stopped before, and also when asked for as soon as the output can manage: a stream
    // that starts from nothing first plays silence until its timing settles (without that, the
    // sink played its first frames 20 to 30 ms sooner than it had reported).
    void clockedStartsSoundOnTime_data() {
        QTest::addColumn<qint64>("extraLead");
        QTest::newRow("as soon as it can") << qint64(0);
        QTest::newRow("100 ms later") << 100 * Ms;
    }
    void clockedStartsSoundOnTime() {
        QFETCH(qint64, extraLead);
        // Opened first: an idle null sink hands its monitor seconds ahead, which would throw the
        // recording's clock off; the stream holds the sink to its short latency.
        PulseAudioOutput output;
        std::string openError;
        QVERIFY2(output.open(&openError), openError.c_str());
        QString whyNot;
        testsupport::AudioCapture capture(testsupport::findMonitorSource(&whyNot));
        QString error;
        QVERIFY2(capture.start(&error), qPrintable(error));
        const std::vector<float> click(2 * 96, 0.5f);
        std::vector<qint64> wanted;
        for (int round = 0; round < 4; ++round) {
            const qint64 at = PulseAudioOutput::wallNowNs() + output.latencyNs() + extraLead;
            output.start(at);
            const qint64 reported = output.nextFrameHeardAtNs();
            QVERIFY2(std::abs(reported - at) < Ms,
                     qPrintable(QString::number(double(reported - at) / Ms)));
            // Behind the silence up to the wanted instant, which may fill the stream for now.
            size_t written = 0;
            for (int wait = 0; written < 96 && wait < 1000; ++wait) {
                written += output.write(click.data() + 2 * written, 96 - written);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            QCOMPARE(written, size_t(96));
            wanted.push_back(at);
            capture.recordFor(int((at - PulseAudioOutput::wallNowNs()) / Ms) + 150);
            output.stop();
            capture.recordFor(50);
        }
        for (const qint64 at : wanted) {
            const double atMs = double(at) / Ms;
            const auto onset = testsupport::firstSoundAt(capture.samples(),
                                                         capture.sampleAtWallMs(atMs - 100), 3000);
            QVERIFY2(onset, "a click was not heard");
            const double errorMs = capture.wallMsAt(*onset) - atMs;
            qInfo("heard %+.1f ms from the wanted instant", errorMs);
            QVERIFY2(std::abs(errorMs) <= ClickToleranceMs, qPrintable(QString::number(errorMs)));
        }
    }

    // stop() drops what was queued at once, but the stream stays connected (an idle sink keeps
    // the latency the stream asked for) until the output goes.
    void stopDropsWhatWasQueuedAndKeepsTheStream() {
        const int before = sinkInputCount();
        QVERIFY(before >= 0);
        QString whyNot;
        testsupport::AudioCapture capture(testsupport::findMonitorSource(&whyNot));
        QString error;
        QVERIFY2(capture.start(&error), qPrintable(error));
        {
            PulseAudioOutput output;
            std::string openError;
            QVERIFY2(output.open(&openError), openError.c_str());
            QCOMPARE(sinkInputCount(), before + 1);
            output.start(PulseAudioOutput::wallNowNs());
            QCOMPARE(writeFor(output, Rate / 2, 10'000), qint64(Rate / 2));
            output.stop();
            const double stoppedMs = double(PulseAudioOutput::wallNowNs()) / Ms;
            const float frame[2] = {0.5f, 0.5f};
            QCOMPARE(output.write(frame, 1), size_t(0));
            QCOMPARE(sinkInputCount(), before + 1);
            capture.recordFor(300);
            // What was still queued (about the stream's buffer) is not heard.
            const auto late = testsupport::firstSoundAt(
                capture.samples(), capture.sampleAtWallMs(stoppedMs + 60), 300);
            QVERIFY2(!late,
                     late ? qPrintable(QString::number(capture.wallMsAt(*late) - stoppedMs)) : "");

            // Started again, it takes frames.
            output.start(PulseAudioOutput::wallNowNs());
            QCOMPARE(writeFor(output, 480, 10'000), qint64(480));
        }
        QCOMPARE(sinkInputCount(), before);
    }
};

QTEST_GUILESS_MAIN(PulseAudioOutputTest)
#include "pulseaudiooutputtest.moc"
