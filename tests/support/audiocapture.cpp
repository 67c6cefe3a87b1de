#include "support/audiocapture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStandardPaths>

#include <chrono>
#include <cmath>

namespace testsupport {

namespace {

// Samples delivered ahead of the clock by more than this are an idle sink's block (the usual
// reads come a block of the recording's latency at a time).
constexpr double AheadLimitMs = 50.0;

double nowMs() {
    using namespace std::chrono;
    return double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) /
           1000.0;
}

} // namespace

std::optional<QString> runPulseTool(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(1000);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString findMonitorSource(QString *whyNot) {
    for (const char *tool : {"pactl", "parec"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) {
            *whyNot = QStringLiteral("%1 is not installed (Debian: pulseaudio-utils)")
                          .arg(QLatin1String(tool));
            return {};
        }
    }
    if (!runPulseTool(QStringLiteral("pactl"), {QStringLiteral("info")})) {
        *whyNot = QStringLiteral("no PulseAudio server answers; run the test under "
                                 "scripts/lib/test-env.sh, which starts one with a null sink");
        return {};
    }
    QString sink = qEnvironmentVariable("MELODECK_TEST_SINK");
    if (sink.isEmpty()) {
        const auto defaultSink =
            runPulseTool(QStringLiteral("pactl"), {QStringLiteral("get-default-sink")});
        if (!defaultSink || defaultSink->isEmpty()) {
            *whyNot = QStringLiteral("the PulseAudio server has no default sink");
            return {};
        }
        sink = *defaultSink;
    }
    return sink + QStringLiteral(".monitor");
}

AudioCapture::AudioCapture(QString source, int sampleRate)
    : m_source(std::move(source))
    , m_rate(sampleRate) {
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                     [this] { readAvailable(); });
}

AudioCapture::~AudioCapture() {
    stop();
}

bool AudioCapture::start(QString *error) {
    // Without a short latency parec delivers in 2 s chunks.
    m_process.start(QStringLiteral("parec"),
                    {QStringLiteral("-d"), m_source,
                     QStringLiteral("--latency-msec=%1").arg(RecordingLatencyMs),
                     QStringLiteral("--format=s16le"), QStringLiteral("--channels=1"),
                     QStringLiteral("--rate=%1").arg(m_rate), QStringLiteral("--raw")});
    if (!m_process.waitForStarted(5000)) {
        *error = QStringLiteral("parec did not start: %1").arg(m_process.errorString());
        return false;
    }
    m_lastReadMs = nowMs();
    QDeadlineTimer deadline(5000);
    while (m_samples.empty() && !deadline.hasExpired() && m_process.state() == QProcess::Running) {
        m_process.waitForReadyRead(100);
        readAvailable();
    }
    if (m_samples.empty()) {
        *error = QStringLiteral("parec delivered nothing from %1: %2")
                     .arg(m_source, QString::fromUtf8(m_process.readAllStandardError()));
        return false;
    }
    return true;
}

void AudioCapture::recordFor(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    readAvailable();
}

void AudioCapture::stop() {
    if (m_process.state() == QProcess::NotRunning)
        return;
    readAvailable();
    m_process.terminate(); // our own child, by its PID
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(1000);
    }
}

void AudioCapture::readAvailable() {
    m_pending += m_process.readAllStandardOutput();
    const qsizetype whole = m_pending.size() / 2 * 2;
    const auto *bytes = reinterpret_cast<const unsigned char *>(m_pending.constData());
    for (qsizetype i = 0; i < whole; i += 2)
        m_samples.push_back(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    m_pending.remove(0, whole);
    // An idle null sink mixes up to two seconds at once and hands them to its monitor at once:
    // while more has come than time has passed, a read says nothing about when samples played.
    const double now = nowMs();
    const double cameMs = double(whole / 2) * 1000.0 / m_rate;
    m_aheadMs = std::max(0.0, m_aheadMs + cameMs - (now - m_lastReadMs));
    m_lastReadMs = now;
    if (whole == 0 || m_aheadMs > AheadLimitMs)
        return;
    // The sink hands its monitor what it mixes one block ahead of playing it, and the block
    // is as long as the recording's latency (measured: a click recorded 5.0 ms ahead of its
    // instant with a latency of 5 ms, 10.0 ms ahead with 10 ms).
    m_firstSampleWallMs =
        std::min(m_firstSampleWallMs, now - msAt(m_samples.size()) + RecordingLatencyMs);
}

size_t AudioCapture::sampleAtWallMs(double wallMs) const {
    // Rounded, so that the sample of wallMsAt(i) is i again.
    const double offset = std::max(0.0, wallMs - m_firstSampleWallMs);
    return std::min(m_samples.size(), size_t(std::llround(offset * m_rate / 1000.0)));
}

std::optional<size_t> firstSoundAt(const std::vector<int16_t> &samples, size_t from,
                                   int threshold) {
    for (size_t i = from; i < samples.size(); ++i) {
        if (std::abs(int(samples[i])) > threshold)
            return i;
    }
    return std::nullopt;
}

std::optional<size_t> nextQuietAt(const std::vector<int16_t> &samples, size_t from, int rate,
                                  int minMs, double threshold) {
    const size_t window = static_cast<size_t>(rate / 1000);
    size_t quietStart = 0;
    int quietWindows = 0;
    for (size_t at = from; at + window <= samples.size(); at += window) {
        if (rms(samples, at, window) < threshold) {
            if (quietWindows++ == 0)
                quietStart = at;
            if (quietWindows >= minMs)
                return quietStart;
        } else {
            quietWindows = 0;
        }
    }
    return std::nullopt;
}

double rms(const std::vector<int16_t> &samples, size_t from, size_t count) {
    if (count == 0 || from + count > samples.size())
        return 0.0;
    double sum = 0.0;
    for (size_t i = from; i < from + count; ++i)
        sum += double(samples[i]) * double(samples[i]);
    return std::sqrt(sum / double(count));
}

double toneFrequencyHz(const std::vector<int16_t> &samples, size_t from, size_t count, int rate) {
    const size_t end = std::min(samples.size(), from + count);
    constexpr int Hysteresis = 500;
    int sign = 0;
    int crossings = 0;
    size_t firstCrossing = 0;
    size_t lastCrossing = 0;
    for (size_t i = from; i < end; ++i) {
        const int value = samples[i];
        const int now = value > Hysteresis ? 1 : value < -Hysteresis ? -1 : 0;
        if (now == 0 || now == sign)
            continue;
        if (sign != 0) {
            if (crossings == 0)
                firstCrossing = i;
            lastCrossing = i;
            ++crossings;
        }
        sign = now;
    }
    if (crossings < 3)
        return 0.0;
    // Crossings - 1 half periods lie between the first and the last crossing.
    return double(crossings - 1) / 2.0 * rate / double(lastCrossing - firstCrossing);
}

} // namespace testsupport
