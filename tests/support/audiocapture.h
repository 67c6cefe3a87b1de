#pragma once

// Records what a PulseAudio sink plays (through parec on the sink's monitor) and finds features
// in the recording, for tests that check real audio output.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace testsupport {

/// The monitor source of the sink the tests play into: MELODECK_TEST_SINK, else the server's
/// default sink. Empty, with the reason in whyNot, when there is no usable PulseAudio server or
/// no parec.
QString findMonitorSource(QString *whyNot);

/// Runs a PulseAudio client tool (pactl, parec) to its end, bounded; its trimmed output, or none
/// when it failed.
std::optional<QString> runPulseTool(const QString &program, const QStringList &arguments);

/// Mono 16-bit recording of a PulseAudio source, running while the object lives or until stop().
class AudioCapture {
public:
    explicit AudioCapture(QString source, int sampleRate = 48000);
    ~AudioCapture();
    AudioCapture(const AudioCapture &) = delete;
    AudioCapture &operator=(const AudioCapture &) = delete;

    /// Starts parec and waits (bounded) until the first samples arrive.
    bool start(QString *error);
    /// Keeps the event loop running for the given time while samples come in.
    void recordFor(int ms);
    void stop();

    const std::vector<int16_t> &samples() const { return m_samples; }
    int sampleRate() const { return m_rate; }
    double msAt(size_t sample) const { return double(sample) * 1000.0 / m_rate; }
    /// The wall clock (ms since the epoch) at which a sample was played by the sink. Estimated
    /// from the samples' arrival: every read bounds the first sample's time from above (now
    /// minus what has been recorded, plus the block the sink mixes ahead), and the least of
    /// these bounds is taken; reads that bring more than the time passed since the last one (an
    /// idle sink's long block) are left out.
    double wallMsAt(size_t sample) const { return m_firstSampleWallMs + msAt(sample); }
    /// The sample recorded at a wall instant (ms since the epoch), within the recording.
    size_t sampleAtWallMs(double wallMs) const;

private:
    static constexpr int RecordingLatencyMs = 10;

    void readAvailable();

    QString m_source;
    int m_rate;
    QProcess m_process;
    QByteArray m_pending;
    std::vector<int16_t> m_samples;
    double m_firstSampleWallMs = 1e300;
    double m_lastReadMs = 0;
    double m_aheadMs = 0; // how much more has been recorded than time has passed
};

/// First sample at or after `from` whose magnitude exceeds threshold.
std::optional<size_t> firstSoundAt(const std::vector<int16_t> &samples, size_t from, int threshold);

/// Start of the first quiet stretch at or after `from`: at least minMs long, in which every
/// 1 ms window's RMS stays below threshold. The start is the first quiet window's first sample.
std::optional<size_t> nextQuietAt(const std::vector<int16_t> &samples, size_t from, int rate,
                                  int minMs, double threshold);

/// Root mean square of count samples from `from`.
double rms(const std::vector<int16_t> &samples, size_t from, size_t count);

/// Frequency of a clean tone from its zero crossings (with hysteresis), over count samples.
double toneFrequencyHz(const std::vector<int16_t> &samples, size_t from, size_t count, int rate);

} // namespace testsupport
