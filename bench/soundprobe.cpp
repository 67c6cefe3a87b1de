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
// The wall time of each recorded sample comes from the arrival times of parec's data: sample n
// of a chunk that arrived at time a played no later than a - (samples after it) / rate, and the
// lower envelope of these bounds over the whole recording is taken as the time of sample 0.
//
// With --click-play the probe also plays the operator: it watches the program's window (Xvfb)
// and clicks the play button as soon as it appears (xdotool).
//
// Usage: melodeck-soundprobe --out DIR [--seconds 60] [--click-play] [--schedule FILE]
//                            [--source NAME.monitor] [--rate 44100] -- PROGRAM [ARGS...]
// Writes DIR/result.json and DIR/capture.wav; prints a one-line summary.

#include "songgenerator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

namespace {

// Anything above this (of 32767) is sound; the null sink's silence is exactly 0.
constexpr int AudibleThreshold = 64;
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

// CPU seconds of each thread of the process since it started, summed by thread name.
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
        const QString name = QString::fromUtf8(line.mid(open + 1, close - open - 1));
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() > 12)
            byName[name] += (fields[11].toDouble() + fields[12].toDouble()) / ticks;
    }
    QJsonObject usage;
    for (auto it = byName.cbegin(); it != byName.cend(); ++it)
        usage[it.key()] = it.value();
    return usage;
}

struct Arrival {
    qint64 atMicros;
    qint64 samplesSoFar;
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
        bool clickPlay = false;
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

private:
    bool startCapture() {
        m_capture.start(QStringLiteral("parec"),
                        {QStringLiteral("-d"), m_options.source, QStringLiteral("--latency-msec=5"),
                         QStringLiteral("--format=s16le"), QStringLiteral("--channels=1"),
                         QStringLiteral("--rate=%1").arg(m_options.rate), QStringLiteral("--raw")});
        connect(&m_capture, &QProcess::readyReadStandardOutput, this, [this] { readCapture(); });
        if (!m_capture.waitForStarted(5000)) {
            std::fprintf(stderr, "soundprobe: parec did not start\n");
            return false;
        }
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
        // Let the recording settle before the program starts.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 300) {
            m_capture.waitForReadyRead(20);
            readCapture();
        }
        return true;
    }

    void readCapture() {
        const qint64 at = realtimeMicros();
        m_pending += m_capture.readAllStandardOutput();
        const qsizetype whole = m_pending.size() / 2 * 2;
        if (whole == 0)
            return;
        const auto *bytes = reinterpret_cast<const unsigned char *>(m_pending.constData());
        for (qsizetype i = 0; i < whole; i += 2)
            m_samples.push_back(int16_t(bytes[i] | (bytes[i + 1] << 8)));
        m_pending.remove(0, whole);
        m_arrivals.push_back({at, qint64(m_samples.size())});
        if (!m_soundAt && m_launchUs) {
            for (size_t i = m_scanned; i < m_samples.size(); ++i) {
                if (std::abs(int(m_samples[i])) > AudibleThreshold) {
                    m_soundAt = i;
                    m_soundSeenUs = at;
                    m_cpuAtSound = usageOf(m_pid);
                    m_threadsAtSound = threadUsage(m_pid);
                    break;
                }
            }
            m_scanned = m_samples.size();
        }
    }

    void step() {
        readCapture();
        if (m_program.state() != QProcess::Running) {
            fail(QStringLiteral("the program ended early"));
            return;
        }
        if (m_options.clickPlay && !m_clickedUs)
            watchWindow();
        if (m_soundAt) {
            if (realtimeMicros() - m_soundSeenUs >= qint64(m_options.playSeconds) * 1'000'000) {
                m_usageAtEnd = usageOf(m_pid);
                m_threadsAtEnd = threadUsage(m_pid);
                saveScreenshot();
                m_quit();
            }
        } else if (m_clock.elapsed() > qint64(m_options.timeoutSeconds) * 1000) {
            saveScreenshot();
            fail(QStringLiteral("no sound within %1 s").arg(m_options.timeoutSeconds));
        }
    }

    // Finds the program's window, then compares its frames until the play button appears and
    // clicks it once, at its centre.
    void watchWindow() {
        if (m_window == 0) {
            if (m_clock.elapsed() < m_nextWindowSearchMs)
                return;
            m_nextWindowSearchMs = m_clock.elapsed() + 100;
            QProcess search;
            search.start(QStringLiteral("xdotool"),
                         {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                          QStringLiteral("--pid"), QString::number(m_pid)});
            search.waitForFinished(2000);
            const QList<QByteArray> ids = search.readAllStandardOutput().trimmed().split('\n');
            if (!ids.isEmpty() && !ids.last().isEmpty())
                m_window = ids.last().toULongLong();
            if (m_window != 0)
                m_windowShownUs = realtimeMicros();
            return;
        }
        QScreen *screen = QGuiApplication::primaryScreen();
        const QImage frame =
            screen->grabWindow(WId(m_window)).toImage().convertToFormat(QImage::Format_RGB32);
        if (frame.isNull())
            return;
        if (m_previousFrame.size() == frame.size()) {
            std::vector<QPoint> changed;
            for (int y = 0; y < frame.height(); ++y) {
                const auto *now = reinterpret_cast<const QRgb *>(frame.constScanLine(y));
                const auto *before =
                    reinterpret_cast<const QRgb *>(m_previousFrame.constScanLine(y));
                for (int x = 0; x < frame.width(); ++x) {
                    const int d = std::abs(qRed(now[x]) - qRed(before[x])) +
                                  std::abs(qGreen(now[x]) - qGreen(before[x])) +
                                  std::abs(qBlue(now[x]) - qBlue(before[x]));
                    if (d >= 40)
                        changed.emplace_back(x, y);
                }
            }
            if (changed.size() > 3000)
                considerButton(changed);
        }
        m_previousFrame = frame;
    }

    // The button appears as a round shape of about 225 px that is centred on its own centroid.
    // The progress rings may change in the same frame: their arcs lie further out (radius 115 to
    // 150 px), so only what lies within 120 px of the centroid counts for the shape.
    void considerButton(const std::vector<QPoint> &changed) {
        qint64 sumX = 0;
        qint64 sumY = 0;
        for (const QPoint &p : changed) {
            sumX += p.x();
            sumY += p.y();
        }
        const int cx = int(sumX / qint64(changed.size()));
        const int cy = int(sumY / qint64(changed.size()));
        int left = cx, right = cx, top = cy, bottom = cy;
        size_t inside = 0;
        for (const QPoint &p : changed) {
            const int dx = p.x() - cx;
            const int dy = p.y() - cy;
            if (dx * dx + dy * dy > 120 * 120)
                continue;
            ++inside;
            left = std::min(left, p.x());
            right = std::max(right, p.x());
            top = std::min(top, p.y());
            bottom = std::max(bottom, p.y());
        }
        const int width = right - left + 1;
        const int height = bottom - top + 1;
        const bool buttonSized = width >= 190 && width <= 245 && height >= 190 && height <= 245;
        const bool centred =
            std::abs((left + right) / 2 - cx) <= 10 && std::abs((top + bottom) / 2 - cy) <= 10;
        const bool mostly = inside * 10 >= changed.size() * 7;
        std::fprintf(stderr, "soundprobe: change of %zu px, %zu near (%d, %d), box %dx%d%s\n",
                     changed.size(), inside, cx, cy, width, height,
                     buttonSized && centred && mostly ? ": the button" : "");
        if (buttonSized && centred && mostly)
            click(cx, cy);
    }

    void click(int x, int y) {
        m_buttonSeenUs = realtimeMicros();
        QProcess::execute(QStringLiteral("xdotool"),
                          {QStringLiteral("mousemove"), QStringLiteral("--window"),
                           QString::number(m_window), QString::number(x), QString::number(y),
                           QStringLiteral("click"), QStringLiteral("1")});
        m_clickedUs = realtimeMicros(); // xdotool has sent the click
    }

    void saveScreenshot() {
        if (m_window == 0)
            return;
        if (QScreen *screen = QGuiApplication::primaryScreen())
            screen->grabWindow(WId(m_window))
                .save(m_options.outDir + QStringLiteral("/window.png"));
    }

    void fail(const QString &why) {
        if (m_failed.isEmpty())
            m_failed = why;
        m_quit();
    }

    // Wall time (µs) of recorded sample 0.
    qint64 sampleZeroMicros() const {
        qint64 best = std::numeric_limits<qint64>::max();
        for (const Arrival &arrival : m_arrivals)
            best = std::min(best,
                            arrival.atMicros - arrival.samplesSoFar * 1'000'000 / m_options.rate);
        return best;
    }

    double arrivalSpreadMs(qint64 zero) const {
        std::vector<double> lags;
        for (const Arrival &arrival : m_arrivals)
            lags.push_back(double(arrival.atMicros -
                                  arrival.samplesSoFar * 1'000'000 / m_options.rate - zero) /
                           1000.0);
        if (lags.empty())
            return 0;
        std::sort(lags.begin(), lags.end());
        return lags[lags.size() / 2];
    }

    QJsonObject syncAnalysis(qint64 zero) const {
        const std::vector<ScheduledSlot> scheduled = readSchedule(m_options.schedulePath);
        const std::vector<Mark> marks = findMarks(m_samples, m_options.rate);
        struct Session {
            const ScheduledSlot *slot;
            std::vector<double> errors;
            double firstSoundMs;
        };
        std::map<QString, Session> sessions;
        std::vector<QString> order;
        int unmatched = 0;
        for (const Mark &mark : marks) {
            const qint64 atUs = zero + qint64(mark.startMs * 1000.0);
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
            const qint64 firstUs = zero + qint64(session.firstSoundMs * 1000.0);
            QJsonObject entry;
            // The first session is the one the click started, the others began at a boundary.
            const bool first = id == order.front();
            entry[QStringLiteral("kind")] =
                first ? QStringLiteral("start") : QStringLiteral("boundary");
            if (first && m_soundAt) {
                const qint64 soundUs = zero + qint64(*m_soundAt) * 1'000'000 / m_options.rate;
                entry[QStringLiteral("soundIntoSlotMs")] =
                    double(soundUs - session.slot->beginUs) / 1000.0;
            }
            entry[QStringLiteral("slot")] = id;
            entry[QStringLiteral("song")] = session.slot->song;
            entry[QStringLiteral("firstMarkIntoSlotMs")] =
                double(firstUs - session.slot->beginUs) / 1000.0;
            entry[QStringLiteral("marks")] = int(errors.size());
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
        const qint64 zero = sampleZeroMicros();
        result[QStringLiteral("captureMedianLagMs")] = arrivalSpreadMs(zero);
        if (!m_failed.isEmpty())
            result[QStringLiteral("error")] = m_failed;
        if (m_soundAt) {
            const qint64 soundUs = zero + qint64(*m_soundAt) * 1'000'000 / m_options.rate;
            result[QStringLiteral("launchToSoundMs")] = double(soundUs - m_launchUs) / 1000.0;
            if (m_windowShownUs)
                result[QStringLiteral("launchToWindowMs")] =
                    double(m_windowShownUs - m_launchUs) / 1000.0;
            if (m_buttonSeenUs)
                result[QStringLiteral("launchToButtonMs")] =
                    double(m_buttonSeenUs - m_launchUs) / 1000.0;
            if (m_clickedUs) // the click happened while xdotool ran: between these two
                result[QStringLiteral("buttonToClickDoneMs")] =
                    double(m_clickedUs - m_buttonSeenUs) / 1000.0;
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
        }
        if (!m_options.schedulePath.isEmpty() && m_soundAt)
            result[QStringLiteral("sync")] = syncAnalysis(zero);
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
    quint64 m_window = 0;
    qint64 m_nextWindowSearchMs = 0;
    qint64 m_windowShownUs = 0;
    qint64 m_buttonSeenUs = 0;
    qint64 m_clickedUs = 0;
    QImage m_previousFrame;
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
    const bool clickPlay = ownArguments.contains(QStringLiteral("--click-play"));
    // The window is watched only for --click-play; otherwise no display is needed.
    std::unique_ptr<QCoreApplication> app;
    int fakeArgc = 1;
    if (clickPlay)
        app = std::make_unique<QGuiApplication>(fakeArgc, argv);
    else
        app = std::make_unique<QCoreApplication>(fakeArgc, argv);

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Output folder."),
                                       QStringLiteral("dir"));
    const QCommandLineOption secondsOption(
        QStringLiteral("seconds"), QStringLiteral("Playback to measure, from the first sound."),
        QStringLiteral("s"), QStringLiteral("60"));
    const QCommandLineOption clickOption(QStringLiteral("click-play"),
                                         QStringLiteral("Click the play button when it appears."));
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
    parser.addOptions({outOption, secondsOption, clickOption, scheduleOption, sourceOption,
                       rateOption, timeoutOption});
    parser.process(ownArguments);
    if (command.isEmpty() || !parser.isSet(outOption) || !parser.isSet(sourceOption)) {
        std::fprintf(stderr, "usage: melodeck-soundprobe --out DIR --source SOURCE [options] -- "
                             "PROGRAM [ARGS...]\n");
        return 2;
    }
    Probe::Options options;
    options.outDir = parser.value(outOption);
    options.playSeconds = parser.value(secondsOption).toInt();
    options.clickPlay = clickPlay;
    options.schedulePath = parser.value(scheduleOption);
    options.source = parser.value(sourceOption);
    options.rate = parser.value(rateOption).toInt();
    options.timeoutSeconds = parser.value(timeoutOption).toInt();
    options.command = command;
    QDir().mkpath(options.outDir);
    Probe probe(options);
    return probe.run();
}
