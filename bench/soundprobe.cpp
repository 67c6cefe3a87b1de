// melodeck-soundprobe: runs one program under test while recording what the PulseAudio sink
// plays (parec on the sink's monitor), and measures the run:
//
//   - launch to sound: from starting the process to the first audible sample of the recording;
//   - CPU time (user + system, from /proc) over a stretch of playback that begins at the first
//     sound, and the peak resident memory (VmHWM) at its end;
//   - with --schedule, the sync error: for every second mark of the tone songs (see
//     service/songgenerator.h) the time at which it sounded against the time at which the
//     schedule has that position of that song play; per play session, the error of its first
//     marks (how it started) and of all of them.
//
// The wall time of each recorded sample comes from the arrival times of parec's data: the last
// sample of a read that arrived at time a was handed over no later than a. The sink's rate is
// measured (a line through the least late reads of each stretch of the recording), and the line
// moved down until no read came before it gives when each sample was handed over; the sink plays
// it one block of the recording's latency later. Reads that brought nothing or more than the
// time since the previous read are skipped: an idle sink hands over blocks mixed ahead of time.
//
// With --watch-window it also notes when the program's window first shows (xdotool); after the
// first sound it notes every thread of the program that appears (/proc/PID/task, every 20 ms),
// as a play session should start none.
//
// The recording keeps the sink awake: the program starts only once it has run on time for a
// while, so that every program meets a sink that mixes in short blocks (an idle null sink mixes
// two seconds at a time and plays nothing new until they are over). --launch-on-idle-sink starts
// the program at once instead, to see what an idle sink does to it.
//
// Usage: melodeck-soundprobe --out DIR [--seconds 60] [--watch-window] [--schedule FILE]
//                            [--launch-on-idle-sink] [--source NAME.monitor] [--rate 44100]
//                            -- PROGRAM [ARGS...]
// Writes DIR/result.json, DIR/capture.wav and DIR/arrivals.tsv (every read of the recording);
// prints a one-line summary. With --reanalyse it works out the recording's figures again from
// those files.

#include "songgenerator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <unistd.h>

namespace {

// Anything above this (of 32767, -54 dBFS) is sound; the null sink's silence is exactly 0.
constexpr int AudibleThreshold = 64;
// parec's latency. The sink mixes in blocks of it and hands its monitor each block as it mixes
// it, one block ahead of playing it: a recorded sample played this much after it was handed
// over.
constexpr int RecordingLatencyMs = 5;
// Reads that leave the recording further ahead of the clock than this hold a block that the
// sink mixed early.
constexpr qint64 AheadLimitUs = 50'000;
// How long the recording runs before the program starts: past an idle sink's block of two
// seconds, and on time for a while after its first samples.
constexpr qint64 SinkWakeMs = 2500;
constexpr qint64 SettleMs = 1000;
constexpr double QuietRms = 400.0; // a mark's silence, in 1 ms windows
constexpr int MarkMinMs = 14;      // a mark is 20 ms of silence with 2 ms ramps
constexpr int MarkMaxMs = 30;      // longer quiet stretches are fades or gaps
constexpr int EdgeThreshold = 200; // where a mark's silence begins and ends

qint64 realtimeMicros() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

struct ProcessUsage {
    double cpuSeconds = 0;
    qint64 peakRssKiB = 0;
    qint64 rssKiB = 0;
};

std::optional<ProcessUsage> usageOf(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!stat.open(QIODevice::ReadOnly) || !status.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    ProcessUsage usage;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    usage.cpuSeconds = (fields[11].toDouble() + fields[12].toDouble()) / ticks; // utime, stime
    for (const QByteArray &row : status.readAll().split('\n')) {
        if (row.startsWith("VmHWM:"))
            usage.peakRssKiB = row.mid(6).trimmed().split(' ').first().toLongLong();
        else if (row.startsWith("VmRSS:"))
            usage.rssKiB = row.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return usage;
}

// The process's threads by id, with their names.
std::map<qint64, QString> threadsOf(qint64 pid) {
    std::map<qint64, QString> threads;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly))
            threads[tid.toLongLong()] = QString::fromUtf8(comm.readAll().trimmed());
    }
    return threads;
}

// CPU seconds of each thread of the process since it started, summed by thread name; the main
// thread apart, as the threads a program starts often carry its name too.
QJsonObject threadUsage(qint64 pid) {
    QMap<QString, double> byName;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('(');
        const qsizetype close = line.lastIndexOf(')');
        QString name = QString::fromUtf8(line.mid(open + 1, close - open - 1));
        if (tid.toLongLong() == pid)
            name += QStringLiteral(" (main)");
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() > 12)
            byName[name] += (fields[11].toDouble() + fields[12].toDouble()) / ticks;
    }
    QJsonObject usage;
    for (auto it = byName.cbegin(); it != byName.cend(); ++it)
        usage[it.key()] = it.value();
    return usage;
}

// Resident memory (KiB) by what is mapped: each file by its name, anonymous memory and the heap
// as "[anonymous]" and "[heap]".
QJsonObject residentByMapping(qint64 pid) {
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!smaps.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QMap<QString, double> byName;
    QString current;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        if (line.startsWith("Rss:")) {
            byName[current] += line.mid(4).trimmed().split(' ').first().toDouble();
            continue;
        }
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (!fields.first().isEmpty() && !fields.first().endsWith(':')) {
            // A mapping's header: address range, permissions, offset, device, inode, path.
            const QString path = fields.size() > 5 ? QString::fromUtf8(fields.mid(5).join(' '))
                                                   : QStringLiteral("[anonymous]");
            current = path.section(QLatin1Char('/'), -1);
        }
    }
    QJsonObject resident;
    for (auto it = byName.cbegin(); it != byName.cend(); ++it) {
        if (it.value() >= 512) // the parts of half a MiB or more
            resident[it.key()] = it.value();
    }
    return resident;
}

struct Arrival {
    qint64 atMicros;
    qint64 samplesSoFar;
    qint64 cameMicros; // what the read brought
    bool onTime;       // usable for the recording's clock
};

// The recording's clock: the wall time at which a recorded sample played. The sink plays at
// its own rate, which differs from the nominal one as any device's does (the null sink by
// some hundred parts per million), and not even at one rate: the null sink's wanders by some
// parts per million over minutes, which a single straight line turns into milliseconds over a
// long recording. So the clock is a curve: how late the sink is against the nominal rate,
// fitted locally and given at knots, linear between them.
struct RecordingClock {
    double usPerSample = 0;                       // nominal
    std::vector<std::pair<double, double>> knots; // (sample, lateness in µs), by sample
    double ratePpm = 0;                           // over the whole recording, for the report

    double latenessUs(double sample) const {
        if (knots.empty())
            return 0;
        if (knots.size() == 1)
            return knots.front().second;
        // Between the two knots around the sample; past either end, on the line of the last two.
        auto after = std::upper_bound(knots.begin(), knots.end(), sample,
                                      [](double x, const auto &knot) { return x < knot.first; });
        if (after == knots.begin())
            ++after;
        if (after == knots.end())
            --after;
        const auto &[x0, y0] = *(after - 1);
        const auto &[x1, y1] = *after;
        return y0 + (y1 - y0) * (sample - x0) / (x1 - x0);
    }
    double wallUs(double sample) const { return sample * usPerSample + latenessUs(sample); }
};

// Reads whose least lateness is taken per stretch of this much recording for the clock's rate.
constexpr int ClockWindowSeconds = 2;
// The clock's rate at a stretch is fitted over the stretches this far either side of it (±30 s).
constexpr int ClockLocalStretches = 15;
// A rate further than this from the nominal one is not believed.
constexpr double ClockMaxPpm = 2000;

struct Line {
    double intercept = 0;
    double slope = 0;
};

// Least squares through (x, y) points, about their mean (x runs to tens of millions of samples);
// a flat line through the mean when they cannot make one.
Line fitLine(std::span<const std::pair<double, double>> points) {
    if (points.empty())
        return {};
    double mx = 0, my = 0;
    for (const auto &[x, y] : points) {
        mx += x;
        my += y;
    }
    mx /= double(points.size());
    my /= double(points.size());
    double sxx = 0, sxy = 0;
    for (const auto &[x, y] : points) {
        sxx += (x - mx) * (x - mx);
        sxy += (x - mx) * (y - my);
    }
    const double slope = sxx > 0 ? sxy / sxx : 0.0;
    return {my - slope * mx, slope};
}

// Whether each read can tell the recording's clock: not one that brought more than the time
// since the previous read, nor one that leaves the recording ahead of the clock by more than
// AheadLimitUs, counting the clock as up to ClockMaxPpm fast (a fast sink is not "ahead"; an idle
// sink's two seconds mixed at once are).
class OnTimeReads {
public:
    explicit OnTimeReads(qint64 startUs)
        : m_lastReadUs(startUs) {}
    bool read(qint64 atUs, qint64 cameUs) {
        const qint64 passedUs = atUs - m_lastReadUs;
        const auto allowanceUs = qint64(double(passedUs) * ClockMaxPpm / 1e6);
        m_aheadUs = std::max<qint64>(0, m_aheadUs + cameUs - passedUs - allowanceUs);
        m_lastReadUs = atUs;
        return cameUs <= passedUs && m_aheadUs <= AheadLimitUs;
    }

private:
    qint64 m_lastReadUs;
    qint64 m_aheadUs = 0;
};

// The clock from the reads that came on time: in each stretch of the recording the read that
// came least late; through those, a line fitted over the stretches around each one gives the
// lateness curve, moved down until it lies under every read; then the block of the recording's
// latency.
RecordingClock fitClock(const std::vector<Arrival> &arrivals, int rate, int latencyMs) {
    RecordingClock clock;
    clock.usPerSample = 1e6 / rate;
    const double nominal = clock.usPerSample;
    std::map<qint64, std::pair<double, double>> leastLate; // by stretch: (samples, lateness)
    for (const Arrival &arrival : arrivals) {
        if (!arrival.onTime)
            continue;
        const qint64 stretch = arrival.samplesSoFar / (qint64(rate) * ClockWindowSeconds);
        const double samples = double(arrival.samplesSoFar);
        const double lateness = double(arrival.atMicros) - samples * nominal;
        auto [it, inserted] = leastLate.try_emplace(stretch, samples, lateness);
        if (!inserted && lateness < it->second.second)
            it->second = {samples, lateness};
    }
    std::vector<std::pair<double, double>> points;
    for (const auto &[stretch, point] : leastLate)
        points.push_back(point);
    if (points.size() >= 3) {
        const Line whole = fitLine(points);
        if (std::abs(whole.slope / nominal) * 1e6 <= ClockMaxPpm) {
            clock.ratePpm = (1.0 / (1.0 + whole.slope / nominal) - 1.0) * 1e6;
            for (size_t i = 0; i < points.size(); ++i) {
                const size_t from = i > ClockLocalStretches ? i - ClockLocalStretches : 0;
                const size_t to = std::min(points.size(), i + ClockLocalStretches + 1);
                const Line local = fitLine(std::span(points).subspan(from, to - from));
                const Line used =
                    std::abs(local.slope / nominal) * 1e6 <= ClockMaxPpm ? local : whole;
                const double x = points[i].first;
                clock.knots.emplace_back(x, used.intercept + used.slope * x);
            }
        }
    }
    double shift = std::numeric_limits<double>::max();
    for (const Arrival &arrival : arrivals) {
        if (arrival.onTime)
            shift = std::min(shift,
                             double(arrival.atMicros) - clock.wallUs(double(arrival.samplesSoFar)));
    }
    if (shift == std::numeric_limits<double>::max())
        shift = 0;
    if (clock.knots.empty())
        clock.knots.emplace_back(0.0, 0.0);
    for (auto &knot : clock.knots)
        knot.second += shift + latencyMs * 1000.0;
    return clock;
}

std::optional<size_t> firstAudible(const std::vector<int16_t> &samples) {
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(int(samples[i])) > AudibleThreshold)
            return i;
    }
    return std::nullopt;
}

struct NewThread {
    qint64 tid;
    QString name;
    qint64 seenUs;
};

struct ScheduledSlot {
    QString id;
    int song = 0;
    qint64 beginUs = 0;
    qint64 endUs = 0;
    qint64 fromMs = 0;
    qint64 durationMs = 0;
};

std::vector<ScheduledSlot> readSchedule(const QString &path) {
    std::vector<ScheduledSlot> scheduled;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return scheduled;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (line.startsWith(QLatin1Char('#')) || line.trimmed().isEmpty())
            continue;
        const QStringList f = line.split(QLatin1Char('\t'));
        if (f.size() < 7)
            continue;
        scheduled.push_back({f[0], f[1].toInt(), f[2].toLongLong(), f[3].toLongLong(),
                             f[4].toLongLong(), f[6].toLongLong()});
    }
    return scheduled;
}

double rmsOf(const std::vector<int16_t> &samples, size_t from, size_t count) {
    double sum = 0;
    for (size_t i = from; i < from + count; ++i)
        sum += double(samples[i]) * double(samples[i]);
    return std::sqrt(sum / double(count));
}

// Frequency of a clean tone from its rising zero crossings (with hysteresis).
double toneFrequency(const std::vector<int16_t> &samples, size_t from, size_t to, int rate) {
    constexpr int Hysteresis = 300;
    bool below = false;
    size_t first = 0;
    size_t last = 0;
    int rises = 0;
    for (size_t i = from; i < to; ++i) {
        if (samples[i] < -Hysteresis) {
            below = true;
        } else if (below && samples[i] > Hysteresis) {
            below = false;
            if (rises++ == 0)
                first = i;
            last = i;
        }
    }
    if (rises < 3)
        return 0;
    return double(rises - 1) * rate / double(last - first);
}

// The song whose band holds the frequency.
int songOfFrequency(double hz) {
    const double k = (hz - songgen::BandBaseHz) / (songgen::BandWidthHz + songgen::BandGapHz);
    const int index = int(std::floor(k));
    const double inBand = hz - songgen::bandLowHz(index);
    return index >= 0 && inBand >= -20 && inBand <= songgen::BandWidthHz + 20 ? index : -1;
}

struct Mark {
    double startMs; // recording time of the start of the mark's silence
    int song;
    double frequency;
};

// Second marks: quiet stretches of about 20 ms in a tone, with the tone's song.
std::vector<Mark> findMarks(const std::vector<int16_t> &samples, int rate) {
    std::vector<Mark> marks;
    const size_t window = size_t(rate / 1000);
    size_t quietStart = 0;
    int quiet = 0;
    for (size_t at = 0; at + window <= samples.size(); at += window) {
        if (rmsOf(samples, at, window) < QuietRms) {
            if (quiet++ == 0)
                quietStart = at;
            continue;
        }
        const size_t around = size_t(rate / 25); // 40 ms
        if (quiet >= MarkMinMs && quiet <= MarkMaxMs && quietStart > around &&
            at + around < samples.size() &&
            rmsOf(samples, quietStart - around, around) > 4 * QuietRms &&
            rmsOf(samples, at, around) > 4 * QuietRms) {
            // Edges, searched from the middle of the silence: the last loud sample before it and
            // the first after it. The silence is 20 ms long, so both give its start.
            const size_t middle = quietStart + (at - quietStart) / 2;
            size_t fall = middle;
            while (fall > quietStart - around && std::abs(int(samples[fall])) <= EdgeThreshold)
                --fall;
            size_t rise = middle;
            while (rise < at + around && std::abs(int(samples[rise])) <= EdgeThreshold)
                ++rise;
            const double fallMs = double(fall + 1) * 1000.0 / rate;
            const double riseMs = double(rise) * 1000.0 / rate - songgen::MarkGapMs;
            const double startMs = std::abs(fallMs - riseMs) < 3 ? (fallMs + riseMs) / 2 : fallMs;
            // The tone just before the mark names the song.
            const double hz = toneFrequency(samples, fall - std::min(fall, around), fall, rate);
            marks.push_back({startMs, songOfFrequency(hz), hz});
        }
        quiet = 0;
    }
    return marks;
}

void writeWav(const QString &path, const std::vector<int16_t> &samples, int rate) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    const auto u32 = [&file](quint32 v) {
        file.write(reinterpret_cast<const char *>(&v), 4);
    };
    const auto u16 = [&file](quint16 v) {
        file.write(reinterpret_cast<const char *>(&v), 2);
    };
    const quint32 bytes = quint32(samples.size() * 2);
    file.write("RIFF");
    u32(36 + bytes);
    file.write("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(quint32(rate));
    u32(quint32(rate * 2));
    u16(2);
    u16(16);
    file.write("data");
    u32(bytes);
    file.write(reinterpret_cast<const char *>(samples.data()), qint64(bytes));
}

class Probe : public QObject {
public:
    struct Options {
        QString outDir;
        int playSeconds = 60;
        bool watchWindow = false;
        bool launchOnIdleSink = false;
        QString schedulePath;
        QString source;
        int rate = 44100;
        int timeoutSeconds = 40;
        QStringList command;
    };

    explicit Probe(Options options)
        : m_options(std::move(options)) {}

    int run() {
        if (!startCapture())
            return 1;
        m_windowWatch = m_options.watchWindow;
        m_launchUs = realtimeMicros();
        m_program.setProcessChannelMode(QProcess::ForwardedChannels);
        m_program.start(m_options.command.first(), m_options.command.mid(1));
        if (!m_program.waitForStarted(10'000)) {
            std::fprintf(stderr, "soundprobe: cannot start %s\n",
                         qPrintable(m_options.command.first()));
            return 1;
        }
        m_pid = m_program.processId();
        m_clock.start();
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [this] { step(); });
        poll.start(20);
        QEventLoop loop;
        m_quit = [&loop] {
            loop.quit();
        };
        loop.exec();
        poll.stop();
        finish();
        return m_failed.isEmpty() ? 0 : 1;
    }

    // Works out the recording's figures again from what a run left in the output folder (the
    // recording, its reads and the result), as after a change of the analysis.
    int reanalyse() {
        const QString dir = m_options.outDir;
        QFile arrivals(dir + QStringLiteral("/arrivals.tsv"));
        QFile wav(dir + QStringLiteral("/capture.wav"));
        QFile previous(dir + QStringLiteral("/result.json"));
        if (!arrivals.open(QIODevice::ReadOnly | QIODevice::Text) ||
            !wav.open(QIODevice::ReadOnly) || !previous.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "soundprobe: %s lacks a run's recording\n", qPrintable(dir));
            return 1;
        }
        QTextStream in(&arrivals);
        while (!in.atEnd()) {
            const QString line = in.readLine();
            if (line.startsWith(QLatin1String("# launchUs ")))
                m_launchUs = line.mid(11).toLongLong();
            const QStringList f = line.split(QLatin1Char('\t'));
            if (line.startsWith(QLatin1Char('#')) || f.size() < 4)
                continue;
            m_arrivals.push_back({f[0].toLongLong(), f[1].toLongLong(), f[2].toLongLong(), false});
        }
        // Which reads tell the clock is worked out again too (the file lacks the reads that
        // brought nothing, which only ever made a read count as late).
        if (!m_arrivals.empty()) {
            OnTimeReads reads(m_arrivals.front().atMicros - m_arrivals.front().cameMicros);
            for (Arrival &arrival : m_arrivals)
                arrival.onTime = reads.read(arrival.atMicros, arrival.cameMicros);
        }
        const QByteArray bytes = wav.readAll().mid(44); // after the header that writeWav writes
        m_samples.resize(size_t(bytes.size() / 2));
        std::memcpy(m_samples.data(), bytes.constData(), m_samples.size() * 2);
        m_soundAt = firstAudible(m_samples);
        QJsonObject result = QJsonDocument::fromJson(previous.readAll()).object();
        result.remove(QStringLiteral("sync"));
        analyse(result);
        writeResult(result);
        return 0;
    }

private:
    bool startCapture() {
        m_capture.start(QStringLiteral("parec"),
                        {QStringLiteral("-d"), m_options.source,
                         QStringLiteral("--latency-msec=%1").arg(RecordingLatencyMs),
                         QStringLiteral("--format=s16le"), QStringLiteral("--channels=1"),
                         QStringLiteral("--rate=%1").arg(m_options.rate), QStringLiteral("--raw")});
        connect(&m_capture, &QProcess::readyReadStandardOutput, this, [this] { readCapture(); });
        if (!m_capture.waitForStarted(5000)) {
            std::fprintf(stderr, "soundprobe: parec did not start\n");
            return false;
        }
        m_onTime = OnTimeReads(realtimeMicros());
        if (m_options.launchOnIdleSink)
            return true; // the program starts on the sink as it is, the recording joins it
        QElapsedTimer waited;
        waited.start();
        while (m_samples.empty() && waited.elapsed() < 5000) {
            m_capture.waitForReadyRead(100);
            readCapture();
        }
        if (m_samples.empty()) {
            std::fprintf(stderr, "soundprobe: parec delivered nothing from %s\n",
                         qPrintable(m_options.source));
            return false;
        }
        // The recording keeps the sink awake in blocks of its latency, but an idle sink has
        // mixed up to two seconds of silence ahead and plays nothing new before their end: the
        // program starts once the recording has run on time for a while past that.
        QElapsedTimer settle;
        settle.start();
        while (waited.elapsed() < SinkWakeMs || settle.elapsed() < SettleMs) {
            m_capture.waitForReadyRead(20);
            readCapture();
        }
        m_settledAfterMs = waited.elapsed();
        return true;
    }

    void readCapture() {
        const qint64 at = realtimeMicros();
        m_pending += m_capture.readAllStandardOutput();
        const qsizetype whole = m_pending.size() / 2 * 2;
        // A read that brought more than the time since the previous one, or that leaves the
        // recording ahead of the clock, holds samples that the sink mixed ahead of playing them
        // (an idle sink hands over up to two seconds at once): it says nothing about when they
        // played.
        const qint64 cameUs = qint64(whole / 2) * 1'000'000 / m_options.rate;
        const bool onTime = m_onTime.read(at, cameUs);
        if (whole == 0)
            return;
        const auto *bytes = reinterpret_cast<const unsigned char *>(m_pending.constData());
        for (qsizetype i = 0; i < whole; i += 2)
            m_samples.push_back(int16_t(bytes[i] | (bytes[i + 1] << 8)));
        m_pending.remove(0, whole);
        m_arrivals.push_back({at, qint64(m_samples.size()), cameUs, onTime});
        if (!m_soundAt && m_launchUs) {
            for (size_t i = m_scanned; i < m_samples.size(); ++i) {
                if (std::abs(int(m_samples[i])) > AudibleThreshold) {
                    m_soundAt = i;
                    m_soundSeenUs = at;
                    m_cpuAtSound = usageOf(m_pid);
                    m_threadsAtSound = threadUsage(m_pid);
                    m_knownThreads = threadsOf(m_pid);
                    break;
                }
            }
            m_scanned = m_samples.size();
        }
    }

    // Threads that appear after the first sound: a play session should start none.
    void noteNewThreads() {
        for (const auto &[tid, name] : threadsOf(m_pid)) {
            if (m_knownThreads.try_emplace(tid, name).second)
                m_newThreads.push_back({tid, name, realtimeMicros()});
        }
    }

    void step() {
        readCapture();
        if (m_program.state() != QProcess::Running) {
            fail(QStringLiteral("the program ended early"));
            return;
        }
        if (m_windowWatch)
            watchWindow();
        if (m_soundAt) {
            noteNewThreads();
            if (realtimeMicros() - m_soundSeenUs >= qint64(m_options.playSeconds) * 1'000'000) {
                m_usageAtEnd = usageOf(m_pid);
                m_threadsAtEnd = threadUsage(m_pid);
                m_residentAtEnd = residentByMapping(m_pid);
                m_quit();
            }
        } else if (m_clock.elapsed() > qint64(m_options.timeoutSeconds) * 1000) {
            fail(QStringLiteral("no sound within %1 s").arg(m_options.timeoutSeconds));
        }
    }

    // Notes when the program's window first shows (xdotool on the display); the player makes
    // it only after its first sample sounded.
    void watchWindow() {
        if (m_windowShownUs || m_clock.elapsed() < m_nextWindowSearchMs)
            return;
        m_nextWindowSearchMs = m_clock.elapsed() + 100;
        QProcess search;
        search.start(QStringLiteral("xdotool"),
                     {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                      QStringLiteral("--pid"), QString::number(m_pid)});
        if (!search.waitForFinished(2000)) {
            m_windowWatch = false; // no display to ask
            return;
        }
        if (!search.readAllStandardOutput().trimmed().isEmpty())
            m_windowShownUs = realtimeMicros();
    }

    void fail(const QString &why) {
        if (m_failed.isEmpty())
            m_failed = why;
        m_quit();
    }

    // How late the reads came after the samples they brought played, at the median.
    double medianReadLagMs(const RecordingClock &clock) const {
        std::vector<double> lags;
        for (const Arrival &arrival : m_arrivals) {
            if (arrival.onTime)
                lags.push_back(
                    (double(arrival.atMicros) - clock.wallUs(double(arrival.samplesSoFar))) /
                    1000.0);
        }
        if (lags.empty())
            return 0;
        std::sort(lags.begin(), lags.end());
        return lags[lags.size() / 2];
    }

    // Every read, for checking the recording's clock by hand.
    void writeArrivals(const QString &path) const {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
            return;
        QTextStream out(&file);
        out << "# launchUs " << m_launchUs << "\n# atUs\tsamplesSoFar\tcameUs\tonTime\n";
        for (const Arrival &arrival : m_arrivals)
            out << arrival.atMicros << '\t' << arrival.samplesSoFar << '\t' << arrival.cameMicros
                << '\t' << int(arrival.onTime) << '\n';
    }

    QJsonObject syncAnalysis(const RecordingClock &clock) const {
        const auto wallOfMs = [&](double recordingMs) {
            return qint64(clock.wallUs(recordingMs * m_options.rate / 1000.0));
        };
        const std::vector<ScheduledSlot> scheduled = readSchedule(m_options.schedulePath);
        const std::vector<Mark> marks = findMarks(m_samples, m_options.rate);
        struct Session {
            const ScheduledSlot *slot;
            std::vector<double> errors;
            double firstSoundMs;
            double lastSoundMs = 0;
        };
        std::map<QString, Session> sessions;
        std::vector<QString> order;
        int unmatched = 0;
        for (const Mark &mark : marks) {
            const qint64 atUs = wallOfMs(mark.startMs);
            // The slot of that song nearest to the time; the sound may lag its slot's end.
            const ScheduledSlot *best = nullptr;
            for (const ScheduledSlot &slot : scheduled) {
                if (slot.song != mark.song || atUs < slot.beginUs - 2'000'000 ||
                    atUs > slot.endUs + 2'000'000)
                    continue;
                if (!best || std::abs(slot.beginUs - atUs) < std::abs(best->beginUs - atUs))
                    best = &slot;
            }
            if (!best) {
                ++unmatched;
                continue;
            }
            // Position that the schedule has playing at that time; the mark is the nearest
            // whole second of the song.
            const double expectedMs = double(best->fromMs) + double(atUs - best->beginUs) / 1000.0;
            const double second = std::round(expectedMs / 1000.0);
            if (second < 1)
                continue;
            const double errorMs = expectedMs - second * 1000.0; // > 0: sounded late
            auto [it, inserted] = sessions.try_emplace(best->id, Session{best, {}, mark.startMs});
            if (inserted)
                order.push_back(best->id);
            it->second.errors.push_back(errorMs);
            it->second.lastSoundMs = mark.startMs;
        }
        QJsonArray list;
        for (const QString &id : order) {
            const Session &session = sessions.at(id);
            // How the session started: the first marks, before anything that happened later in
            // it (an underrun of the output on a busy machine delays everything after it).
            const size_t few = std::min<size_t>(3, session.errors.size());
            std::vector<double> opening(session.errors.begin(), session.errors.begin() + long(few));
            std::sort(opening.begin(), opening.end());
            std::vector<double> closing(session.errors.end() - long(few), session.errors.end());
            std::sort(closing.begin(), closing.end());
            std::vector<double> errors = session.errors;
            std::sort(errors.begin(), errors.end());
            double sum = 0;
            for (double e : errors)
                sum += e;
            // Where in its slot the session began: at the slot's start or in its middle.
            const qint64 firstUs = wallOfMs(session.firstSoundMs);
            QJsonObject entry;
            // The first session is the one the launch started, the others began at a boundary.
            const bool first = id == order.front();
            entry[QStringLiteral("kind")] =
                first ? QStringLiteral("start") : QStringLiteral("boundary");
            if (first && m_soundAt) {
                const qint64 soundUs = qint64(clock.wallUs(double(*m_soundAt)));
                entry[QStringLiteral("soundIntoSlotMs")] =
                    double(soundUs - session.slot->beginUs) / 1000.0;
            }
            entry[QStringLiteral("slot")] = id;
            entry[QStringLiteral("song")] = session.slot->song;
            entry[QStringLiteral("firstMarkIntoSlotMs")] =
                double(firstUs - session.slot->beginUs) / 1000.0;
            entry[QStringLiteral("marks")] = int(errors.size());
            // The error once a minute (every 60th mark), for the course of a long session.
            QJsonArray course;
            for (size_t i = 0; i < session.errors.size(); i += 60)
                course.append(session.errors[i]);
            entry[QStringLiteral("errorEveryMinuteMs")] = course;
            entry[QStringLiteral("spanS")] = (session.lastSoundMs - session.firstSoundMs) / 1000.0;
            entry[QStringLiteral("startErrorMs")] = opening[opening.size() / 2];
            entry[QStringLiteral("endErrorMs")] = closing[closing.size() / 2];
            entry[QStringLiteral("meanErrorMs")] = sum / double(errors.size());
            entry[QStringLiteral("medianErrorMs")] = errors[errors.size() / 2];
            entry[QStringLiteral("minErrorMs")] = errors.front();
            entry[QStringLiteral("maxErrorMs")] = errors.back();
            list.append(entry);
        }
        QJsonObject sync;
        sync[QStringLiteral("sessions")] = list;
        sync[QStringLiteral("marksFound")] = int(marks.size());
        sync[QStringLiteral("marksUnmatched")] = unmatched;
        return sync;
    }

    void finish() {
        if (m_program.state() == QProcess::Running) {
            m_program.terminate(); // our own child, by its PID
            if (!m_program.waitForFinished(5000)) {
                m_program.kill();
                m_program.waitForFinished(2000);
            }
        }
        readCapture();
        if (m_capture.state() == QProcess::Running) {
            m_capture.terminate();
            if (!m_capture.waitForFinished(3000)) {
                m_capture.kill();
                m_capture.waitForFinished(1000);
            }
        }
        QDir().mkpath(m_options.outDir);
        writeWav(m_options.outDir + QStringLiteral("/capture.wav"), m_samples, m_options.rate);

        QJsonObject result;
        result[QStringLiteral("command")] = m_options.command.join(QLatin1Char(' '));
        analyse(result);
        result[QStringLiteral("recordingLatencyMs")] = RecordingLatencyMs;
        if (m_settledAfterMs)
            result[QStringLiteral("recordingBeforeLaunchMs")] = double(m_settledAfterMs);
        writeArrivals(m_options.outDir + QStringLiteral("/arrivals.tsv"));
        if (!m_failed.isEmpty())
            result[QStringLiteral("error")] = m_failed;
        if (m_soundAt) {
            if (m_windowShownUs)
                result[QStringLiteral("launchToWindowMs")] =
                    double(m_windowShownUs - m_launchUs) / 1000.0;
            // Threads that the program started after its first sound, by name.
            QJsonObject newThreads;
            for (const NewThread &thread : m_newThreads)
                newThreads[thread.name] = newThreads.value(thread.name).toInt() + 1;
            result[QStringLiteral("threadsStartedAfterSound")] = int(m_newThreads.size());
            result[QStringLiteral("threadsStartedAfterSoundByName")] = newThreads;
            QJsonArray newThreadTimes;
            for (const NewThread &thread : m_newThreads)
                newThreadTimes.append(
                    QJsonObject{{QStringLiteral("name"), thread.name},
                                {QStringLiteral("afterSoundMs"),
                                 double(thread.seenUs - m_soundSeenUs) / 1000.0}});
            result[QStringLiteral("threadsStartedAfterSoundSeen")] = newThreadTimes;
        }
        if (m_cpuAtSound && m_usageAtEnd) {
            result[QStringLiteral("playSeconds")] = m_options.playSeconds;
            result[QStringLiteral("cpuPlaybackSeconds")] =
                m_usageAtEnd->cpuSeconds - m_cpuAtSound->cpuSeconds;
            result[QStringLiteral("cpuTotalSeconds")] = m_usageAtEnd->cpuSeconds;
            result[QStringLiteral("cpuStartupSeconds")] = m_cpuAtSound->cpuSeconds;
            result[QStringLiteral("peakRssKiB")] = double(m_usageAtEnd->peakRssKiB);
            result[QStringLiteral("rssKiB")] = double(m_usageAtEnd->rssKiB);
            // Per thread name, over the playback window.
            QJsonObject threads;
            for (auto it = m_threadsAtEnd.constBegin(); it != m_threadsAtEnd.constEnd(); ++it)
                threads[it.key()] =
                    it.value().toDouble() - m_threadsAtSound.value(it.key()).toDouble();
            result[QStringLiteral("threadCpuPlaybackSeconds")] = threads;
            result[QStringLiteral("rssByMappingKiB")] = m_residentAtEnd;
        }
        writeResult(result);
    }

    // The figures that come from the recording alone.
    void analyse(QJsonObject &result) const {
        const RecordingClock clock = fitClock(m_arrivals, m_options.rate, RecordingLatencyMs);
        result[QStringLiteral("captureMedianLagMs")] = medianReadLagMs(clock);
        result[QStringLiteral("sinkRatePpm")] = clock.ratePpm;
        result[QStringLiteral("readsNotOnTime")] = int(std::count_if(
            m_arrivals.cbegin(), m_arrivals.cend(), [](const Arrival &a) { return !a.onTime; }));
        if (m_soundAt)
            result[QStringLiteral("launchToSoundMs")] =
                (clock.wallUs(double(*m_soundAt)) - double(m_launchUs)) / 1000.0;
        if (!m_options.schedulePath.isEmpty() && m_soundAt)
            result[QStringLiteral("sync")] = syncAnalysis(clock);
    }

    void writeResult(const QJsonObject &result) const {
        QFile out(m_options.outDir + QStringLiteral("/result.json"));
        if (out.open(QIODevice::WriteOnly))
            out.write(QJsonDocument(result).toJson());
        std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
        if (!m_failed.isEmpty())
            std::fprintf(stderr, "soundprobe: %s\n", qPrintable(m_failed));
    }

    Options m_options;
    QProcess m_capture;
    QProcess m_program;
    QByteArray m_pending;
    std::vector<int16_t> m_samples;
    std::vector<Arrival> m_arrivals;
    size_t m_scanned = 0;
    qint64 m_launchUs = 0;
    qint64 m_pid = 0;
    QElapsedTimer m_clock;
    std::optional<size_t> m_soundAt;
    qint64 m_soundSeenUs = 0;
    std::optional<ProcessUsage> m_cpuAtSound;
    std::optional<ProcessUsage> m_usageAtEnd;
    QJsonObject m_threadsAtEnd;
    QJsonObject m_threadsAtSound;
    QJsonObject m_residentAtEnd;
    std::map<qint64, QString> m_knownThreads;
    std::vector<NewThread> m_newThreads;
    OnTimeReads m_onTime{0};
    qint64 m_settledAfterMs = 0;
    bool m_windowWatch = false;
    qint64 m_nextWindowSearchMs = 0;
    qint64 m_windowShownUs = 0;
    std::function<void()> m_quit;
    QString m_failed;
};

} // namespace

int main(int argc, char *argv[]) {
    // Everything after "--" is the program under test.
    QStringList ownArguments;
    QStringList command;
    for (int i = 0; i < argc; ++i) {
        if (command.isEmpty() && QByteArray(argv[i]) == "--") {
            for (int j = i + 1; j < argc; ++j)
                command << QString::fromLocal8Bit(argv[j]);
            break;
        }
        ownArguments << QString::fromLocal8Bit(argv[i]);
    }
    int fakeArgc = 1;
    QCoreApplication app(fakeArgc, argv);

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Output folder."),
                                       QStringLiteral("dir"));
    const QCommandLineOption secondsOption(
        QStringLiteral("seconds"), QStringLiteral("Playback to measure, from the first sound."),
        QStringLiteral("s"), QStringLiteral("60"));
    const QCommandLineOption windowOption(QStringLiteral("watch-window"),
                                          QStringLiteral("Note when the program's window shows."));
    const QCommandLineOption reanalyseOption(
        QStringLiteral("reanalyse"),
        QStringLiteral("Work out the figures again from the recording a run left in --out."));
    const QCommandLineOption idleOption(
        QStringLiteral("launch-on-idle-sink"),
        QStringLiteral("Start the program at once, without waiting for the sink to wake up."));
    const QCommandLineOption scheduleOption(QStringLiteral("schedule"),
                                            QStringLiteral("Schedule file for the sync analysis."),
                                            QStringLiteral("file"));
    const QCommandLineOption sourceOption(QStringLiteral("source"),
                                          QStringLiteral("PulseAudio source to record."),
                                          QStringLiteral("name"));
    const QCommandLineOption rateOption(QStringLiteral("rate"), QStringLiteral("Recording rate."),
                                        QStringLiteral("hz"), QStringLiteral("44100"));
    const QCommandLineOption timeoutOption(QStringLiteral("timeout"),
                                           QStringLiteral("Seconds to wait for the first sound."),
                                           QStringLiteral("s"), QStringLiteral("40"));
    parser.addOptions({outOption, secondsOption, windowOption, idleOption, reanalyseOption,
                       scheduleOption, sourceOption, rateOption, timeoutOption});
    parser.process(ownArguments);
    const bool reanalyse = parser.isSet(reanalyseOption);
    if (!parser.isSet(outOption) ||
        (!reanalyse && (command.isEmpty() || !parser.isSet(sourceOption)))) {
        std::fprintf(stderr, "usage: melodeck-soundprobe --out DIR --source SOURCE [options] -- "
                             "PROGRAM [ARGS...]\n"
                             "       melodeck-soundprobe --out DIR --reanalyse [--schedule FILE] "
                             "[--rate HZ]\n");
        return 2;
    }
    Probe::Options options;
    options.outDir = parser.value(outOption);
    options.playSeconds = parser.value(secondsOption).toInt();
    options.watchWindow = parser.isSet(windowOption);
    options.launchOnIdleSink = parser.isSet(idleOption);
    options.schedulePath = parser.value(scheduleOption);
    options.source = parser.value(sourceOption);
    options.rate = parser.value(rateOption).toInt();
    options.timeoutSeconds = parser.value(timeoutOption).toInt();
    options.command = command;
    QDir().mkpath(options.outDir);
    Probe probe(options);
    return reanalyse ? probe.reanalyse() : probe.run();
}
