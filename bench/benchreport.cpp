// melodeck-bench-report: turns the results of scripts/run-bench into the table it prints and the
// page docs/performance.md. Every figure comes from the result files of the run:
//   <results>/benchmarks.json           Google Benchmark's JSON output of melodeck-bench
//   <results>/<run>/result.json         melodeck-soundprobe, one per whole-program run
//   <results>/load-before.txt, load-after.txt   `uptime` around the run
//
// Usage: melodeck-bench-report --results DIR --markdown FILE

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QStringList>
#include <QSysInfo>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace {

// Growth exponents up to this count as linear: the measured cost of a linear walk grows a little
// faster than its input once the data no longer fits the caches.
constexpr double LinearExponent = 1.2;

constexpr double CpuRatioTarget = 1.2;
constexpr double RssRatioTarget = 1.2;
constexpr double LaunchRatioTarget = 1.5;
constexpr double SyncTargetMs = 30.0;
constexpr double PerSecondTargetUs = 1000.0;

QJsonObject readJson(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

QString readText(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).trimmed();
}

QString number(double value, int decimals = 1) {
    return QString::number(value, 'f', decimals);
}

QString micros(double us) {
    if (us >= 1000)
        return number(us / 1000.0, 2) + QStringLiteral(" ms");
    if (us >= 10)
        return number(us, 0) + QStringLiteral(" µs");
    return number(us, 2) + QStringLiteral(" µs");
}

QString verdict(bool met) {
    return met ? QStringLiteral("yes") : QStringLiteral("**no**");
}

// One benchmark function measured over the sizes of one family.
struct Family {
    QString function;        // e.g. BM_DownloadStep
    QString family;          // "schedule" or "store"
    QMap<int, double> cpuUs; // by size (slots or files): median CPU time
    QString bigO;
    double rms = 0;

    double exponent() const {
        if (cpuUs.size() < 2 || cpuUs.first() <= 0)
            return 0;
        return std::log(cpuUs.last() / cpuUs.first()) /
               std::log(double(cpuUs.lastKey()) / double(cpuUs.firstKey()));
    }
};

double toMicros(double value, const QString &unit) {
    if (unit == QLatin1String("ns"))
        return value / 1000.0;
    if (unit == QLatin1String("ms"))
        return value * 1000.0;
    if (unit == QLatin1String("s"))
        return value * 1e6;
    return value;
}

// Families in the order the benchmarks ran, keyed "function/family".
QList<Family> readBenchmarks(const QJsonObject &json) {
    QMap<QString, Family> byKey;
    QStringList order;
    QMap<QString, QMap<int, QList<double>>> repetitions;
    for (const QJsonValue &value : json.value(QStringLiteral("benchmarks")).toArray()) {
        const QJsonObject run = value.toObject();
        const QStringList parts =
            run.value(QStringLiteral("run_name")).toString().split(QLatin1Char('/'));
        if (parts.size() < 2)
            continue;
        const QString key = parts[0] + QLatin1Char('/') + parts[1];
        if (!byKey.contains(key)) {
            byKey.insert(key, Family{parts[0], parts[1], {}, {}, 0});
            order << key;
        }
        Family &family = byKey[key];
        const QString type = run.value(QStringLiteral("run_type")).toString();
        const QString aggregate = run.value(QStringLiteral("aggregate_name")).toString();
        if (aggregate == QLatin1String("BigO")) {
            family.bigO = run.value(QStringLiteral("big_o")).toString();
            continue;
        }
        if (aggregate == QLatin1String("RMS")) {
            family.rms = run.value(QStringLiteral("rms")).toDouble();
            continue;
        }
        if (type != QLatin1String("iteration") || run.contains(QStringLiteral("error_occurred")))
            continue;
        int days = 0;
        int files = 0;
        for (const QString &part : parts) {
            if (part.startsWith(QLatin1String("days:")))
                days = part.mid(5).toInt();
            else if (part.startsWith(QLatin1String("files:")))
                files = part.mid(6).toInt();
        }
        const int size = family.family == QLatin1String("schedule") ? days * 480 : files;
        repetitions[key][size] << toMicros(run.value(QStringLiteral("cpu_time")).toDouble(),
                                           run.value(QStringLiteral("time_unit")).toString());
    }
    QList<Family> families;
    for (const QString &key : std::as_const(order)) {
        Family family = byKey.value(key);
        const auto sizes = repetitions.value(key);
        for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
            QList<double> values = it.value();
            std::sort(values.begin(), values.end());
            family.cpuUs.insert(it.key(), values[values.size() / 2]);
        }
        families << family;
    }
    return families;
}

struct Run {
    QString name;
    QJsonObject result;
    bool ok() const { return !result.isEmpty() && !result.contains(QStringLiteral("error")); }
    double value(const char *key) const { return result.value(QLatin1String(key)).toDouble(); }
    bool has(const char *key) const { return result.contains(QLatin1String(key)); }
};

struct Session {
    QString run;
    QJsonObject data;
};

QString description(const QString &function) {
    static const QMap<QString, QString> texts{
        {QStringLiteral("BM_SecondOfTicks"),
         QStringLiteral("one second of ticks (100 × AppState::tick) and the work they start")},
        {QStringLiteral("BM_PlayerStimulusInSlot"),
         QStringLiteral("Player.stimulus inside a running slot")},
        {QStringLiteral("BM_PlayerStimulusSlotSearch"),
         QStringLiteral("Player.stimulus searching a gap")},
        {QStringLiteral("BM_PlaylistStimulus"), QStringLiteral("Playlist.stimulus, fetch not due")},
        {QStringLiteral("BM_DownloadStep"),
         QStringLiteral("download step, nothing changed since the last second")},
        {QStringLiteral("BM_DownloadStepScheduleChanged"),
         QStringLiteral("download step after the schedule changed")},
        {QStringLiteral("BM_DownloadStepStoreChanged"),
         QStringLiteral("download step after a song came or went")},
        {QStringLiteral("BM_ContinuousPlayback"),
         QStringLiteral("continuousPlayback (buffer walk), schedule changed")},
        {QStringLiteral("BM_NeedForDownloads"),
         QStringLiteral("needForDownloads, schedule changed")},
        {QStringLiteral("BM_StoreListing"),
         QStringLiteral("store directory listing after a change")},
        {QStringLiteral("BM_CanDeleteFileBufferRule"),
         QStringLiteral("canDeleteFile, buffer rule")},
        {QStringLiteral("BM_CanDeleteFileHourRule"),
         QStringLiteral("canDeleteFile, one-hour rule")},
        {QStringLiteral("BM_EvictionRanking"),
         QStringLiteral("eviction ranking and its first song")},
    };
    return texts.value(function, function);
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption resultsOption(
        QStringLiteral("results"), QStringLiteral("Results folder."), QStringLiteral("dir"));
    const QCommandLineOption markdownOption(
        QStringLiteral("markdown"), QStringLiteral("Page to write."), QStringLiteral("file"));
    parser.addOptions({resultsOption, markdownOption});
    parser.process(app);
    if (!parser.isSet(resultsOption) || !parser.isSet(markdownOption)) {
        std::fprintf(stderr, "usage: melodeck-bench-report --results DIR --markdown FILE\n");
        return 2;
    }
    const QString results = parser.value(resultsOption);

    const QJsonObject benchmarkJson = readJson(results + QStringLiteral("/benchmarks.json"));
    const QList<Family> families = readBenchmarks(benchmarkJson);
    const QJsonObject context = benchmarkJson.value(QStringLiteral("context")).toObject();

    QList<Run> runs;
    for (const QString &name :
         {QStringLiteral("mpv"), QStringLiteral("player-software"), QStringLiteral("player-opengl"),
          QStringLiteral("player-boundaries")})
        runs << Run{name,
                    readJson(results + QLatin1Char('/') + name + QStringLiteral("/result.json"))};
    const Run &mpv = runs[0];

    // --- the figures the targets are about ---------------------------------------------------
    std::optional<double> perSecondUs;
    for (const Family &family : families) {
        if (family.function == QLatin1String("BM_SecondOfTicks") &&
            family.family == QLatin1String("schedule") && family.cpuUs.contains(30 * 480))
            perSecondUs = family.cpuUs.value(30 * 480);
    }
    QStringList superlinear;
    for (const Family &family : families) {
        if (family.exponent() > LinearExponent)
            superlinear << QStringLiteral("%1/%2 (exponent %3)")
                               .arg(family.function, family.family, number(family.exponent(), 2));
    }
    QList<Session> sessions;
    for (const Run &run : runs) {
        for (const QJsonValue &value : run.result.value(QStringLiteral("sync"))
                                           .toObject()
                                           .value(QStringLiteral("sessions"))
                                           .toArray())
            sessions << Session{run.name, value.toObject()};
    }
    // The sync of a start is the error of the session's first marks; what happens later in the
    // session (an underrun of the output) is reported on its own.
    const auto startError = [](const Session &session) {
        return session.data.value(QStringLiteral("startErrorMs")).toDouble();
    };
    double worstSyncMs = 0;
    double worstDriftMs = 0;
    QString driftRun;
    for (const Session &session : sessions) {
        worstSyncMs = std::max(worstSyncMs, std::abs(startError(session)));
        // The last three marks against the first three: single marks that a gap disturbed
        // do not count.
        const double drift = std::abs(session.data.value(QStringLiteral("endErrorMs")).toDouble() -
                                      startError(session));
        if (drift > worstDriftMs) {
            worstDriftMs = drift;
            driftRun = session.run;
        }
    }

    QString out;
    QTextStream md(&out);
    md << "# Performance\n\n";
    md << "Written by `scripts/run-bench` from the figures of its last run, "
       << QDate::currentDate().toString(Qt::ISODate) << ", on " << QSysInfo::prettyProductName()
       << " with " << context.value(QStringLiteral("num_cpus")).toInt() << " CPUs at "
       << context.value(QStringLiteral("mhz_per_cpu")).toInt() << " MHz. Load before the run: `"
       << readText(results + QStringLiteral("/load-before.txt")) << "`; after it: `"
       << readText(results + QStringLiteral("/load-after.txt"))
       << "`. The machine is shared, so single figures carry noise of some ten per cent; run the "
          "script again before drawing conclusions from small differences.\n\n";

    // --- targets -----------------------------------------------------------------------------
    md << "## Targets\n\n";
    md << "| Measure | Player, software renderer | Player, OpenGL (llvmpipe) | mpv --no-video | "
          "Target | Met |\n";
    md << "|---|---|---|---|---|---|\n";
    const auto ratioCells = [&](const char *key, double target, const QString &unit, double scale,
                                int decimals) {
        QStringList cells;
        QStringList verdicts;
        for (int i = 1; i <= 2; ++i) {
            const Run &run = runs[i];
            const QString config = i == 1 ? QStringLiteral("software") : QStringLiteral("OpenGL");
            if (!run.has(key) || !mpv.has(key) || mpv.value(key) <= 0) {
                cells << QStringLiteral("—");
                verdicts << QStringLiteral("not measured (%1)").arg(config);
                continue;
            }
            const double ratio = run.value(key) / mpv.value(key);
            cells << QStringLiteral("%1 %2 (%3×)")
                         .arg(number(run.value(key) * scale, decimals), unit, number(ratio, 2));
            verdicts << QStringLiteral("%1 (%2)").arg(verdict(ratio <= target), config);
        }
        cells << (mpv.has(key)
                      ? QStringLiteral("%1 %2").arg(number(mpv.value(key) * scale, decimals), unit)
                      : QStringLiteral("—"));
        cells << QStringLiteral("≤ %1× mpv").arg(number(target, 1));
        cells << verdicts.join(QStringLiteral(", "));
        return cells.join(QStringLiteral(" | "));
    };
    md << "| CPU time over " << int(mpv.value("playSeconds")) << " s of playback | "
       << ratioCells("cpuPlaybackSeconds", CpuRatioTarget, QStringLiteral("s"), 1, 2) << " |\n";
    md << "| Peak resident memory | "
       << ratioCells("peakRssKiB", RssRatioTarget, QStringLiteral("MiB"), 1.0 / 1024, 1) << " |\n";
    md << "| Launch to first audible sample | "
       << ratioCells("launchToSoundMs", LaunchRatioTarget, QStringLiteral("ms"), 1, 0) << " |\n";
    // The boundary run uses the software renderer too.
    QStringList syncCells;
    for (const QStringList &names :
         {QStringList{QStringLiteral("player-software"), QStringLiteral("player-boundaries")},
          QStringList{QStringLiteral("player-opengl")}}) {
        double worst = 0;
        int count = 0;
        int boundaries = 0;
        for (const Session &session : sessions) {
            if (!names.contains(session.run))
                continue;
            worst = std::max(worst, std::abs(startError(session)));
            ++count;
            if (session.data.value(QStringLiteral("kind")).toString() == QLatin1String("boundary"))
                ++boundaries;
        }
        syncCells << (count ? QStringLiteral("worst %1 ms over %2 sessions (%3 at a boundary)")
                                  .arg(number(worst, 1))
                                  .arg(count)
                                  .arg(boundaries)
                            : QStringLiteral("—"));
    }
    md << "| Schedule sync error (start mid-slot, slot boundaries) | "
       << syncCells.join(QStringLiteral(" | ")) << " | — | ≤ " << number(SyncTargetMs, 0)
       << " ms | "
       << (sessions.isEmpty() ? QStringLiteral("not measured")
                              : verdict(worstSyncMs <= SyncTargetMs))
       << " |\n";
    md << "| Work per second at 30 days × 480 slots, 2,000 songs | "
       << (perSecondUs ? micros(*perSecondUs) : QStringLiteral("—"))
       << " | (same code) | — | ≤ 1 ms | "
       << (perSecondUs ? verdict(*perSecondUs <= PerSecondTargetUs)
                       : QStringLiteral("not measured"))
       << " |\n";
    md << "| Growth of the tick's work with schedule and store | "
       << (superlinear.isEmpty()
               ? QStringLiteral("linear or better everywhere")
               : QStringLiteral("faster than linear: ") + superlinear.join(QStringLiteral(", ")))
       << " | (same code) | — | linear or better | " << verdict(superlinear.isEmpty()) << " |\n\n";

    // --- misses ------------------------------------------------------------------------------
    md << "## Where a target is missed, by how much and why\n\n";
    const auto bestRatio = [&](const char *key) {
        double best = 0;
        for (int i = 1; i <= 2; ++i) {
            if (runs[i].has(key) && mpv.has(key) && mpv.value(key) > 0) {
                const double ratio = runs[i].value(key) / mpv.value(key);
                best = best == 0 ? ratio : std::min(best, ratio);
            }
        }
        return best;
    };
    const auto ratioOf = [&](int run, const char *key) {
        return runs[run].has(key) && mpv.has(key) && mpv.value(key) > 0
                   ? runs[run].value(key) / mpv.value(key)
                   : 0.0;
    };
    bool anyMiss = false;
    const double glCpu = ratioOf(2, "cpuPlaybackSeconds");
    const double glRss = ratioOf(2, "peakRssKiB");
    if (const double cpu = bestRatio("cpuPlaybackSeconds");
        cpu > 0 && cpu <= CpuRatioTarget && glCpu > CpuRatioTarget) {
        anyMiss = true;
        md << "**CPU time with the OpenGL renderer: " << number(glCpu, 2) << "× mpv, "
           << number((glCpu / CpuRatioTarget - 1) * 100, 0)
           << " % over the allowed 1.2×** (with the software renderer " << number(cpu, 2)
           << "×, within it). Without a GPU, as under Xvfb, Qt Quick's OpenGL path rasterises "
              "through "
              "llvmpipe on a render thread and llvmpipe's own worker threads (see the threads "
              "below); "
              "the software renderer paints only the changed region on the main thread. On a "
              "machine "
              "without a GPU the player should run with `QT_QUICK_BACKEND=software`, as the "
              "package "
              "check does.\n\n";
    }
    if (glRss > RssRatioTarget) {
        anyMiss = true;
        md << "**Peak resident memory with the OpenGL renderer: " << number(glRss, 2)
           << "× mpv.** The OpenGL path loads Mesa's llvmpipe driver and keeps its render thread, "
              "contexts and buffers; the software renderer needs none of it.\n\n";
    }
    if (const double cpu = bestRatio("cpuPlaybackSeconds"); cpu > CpuRatioTarget) {
        anyMiss = true;
        md << "**CPU time: " << number(cpu, 1) << "× mpv at best, "
           << number(cpu / CpuRatioTarget, 1)
           << " times the allowed 1.2×.** mpv with `--no-video` has no window: it decodes and "
              "hands "
              "samples to PulseAudio. The player draws its home screen on Xvfb, where every frame "
              "is "
              "rasterised on the CPU: the screen follows the heartbeat every 50 ms, the progress "
              "ring "
              "moves by a pixel several times a second in a slot of a few minutes, and the buffer "
              "read-out changes every second. On top of that the controller ticks 100 times a "
              "second "
              "(the behaviour's 10 ms tick), and Qt Multimedia's FFmpeg pipeline runs a demuxer, a "
              "decoder and a renderer thread and converts every frame to stereo.";
        const QJsonObject threads =
            runs[1].result.value(QStringLiteral("threadCpuPlaybackSeconds")).toObject();
        if (!threads.isEmpty()) {
            double pipeline = 0;
            for (auto it = threads.constBegin(); it != threads.constEnd(); ++it) {
                if (it.key().startsWith(QLatin1String("Audio")) ||
                    it.key() == QLatin1String("Demuxer"))
                    pipeline += it.value().toDouble();
            }
            md << " In the software-renderer run the main thread (tick, QML bindings, rendering) "
                  "took "
               << number(threads.value(QStringLiteral("melodeck")).toDouble(), 2)
               << " s, Qt Multimedia's threads " << number(pipeline, 2)
               << " s and the PulseAudio client "
               << number(threads.value(QStringLiteral("threaded-ml")).toDouble(), 2)
               << " s, against " << number(mpv.value("cpuPlaybackSeconds"), 2)
               << " s for the whole of mpv.";
        }
        md << " The software renderer is the cheaper of the two under Xvfb; with a GPU the OpenGL "
              "path "
              "would take the rendering off the CPU.\n\n";
    }
    if (const double rss = bestRatio("peakRssKiB"); rss > RssRatioTarget) {
        anyMiss = true;
        md << "**Peak resident memory: " << number(rss, 2) << "× mpv at best (software renderer), "
           << number((rss / RssRatioTarget - 1) * 100, 0)
           << " % over the allowed 1.2×.** The player holds Qt Quick, the QML engine with the "
              "Material "
              "style and its compiled QML, the window's buffers, a font cache, Qt Network and the "
              "FFmpeg "
              "libraries that Qt Multimedia loads; mpv shares only the last of these. Most of it "
              "is "
              "mapped code and the QML type data, which do not grow with the schedule or the "
              "store.\n\n";
    }
    if (const double launch = bestRatio("launchToSoundMs"); launch > LaunchRatioTarget) {
        anyMiss = true;
        const Run *best = nullptr;
        for (int i = 1; i <= 2; ++i) {
            if (runs[i].has("launchToSoundMs") &&
                (!best || runs[i].value("launchToSoundMs") < best->value("launchToSoundMs")))
                best = &runs[i];
        }
        md << "**Launch to sound: " << number(launch, 1) << "× mpv at best ("
           << number(best->value("launchToSoundMs"), 0) << " ms against "
           << number(mpv.value("launchToSoundMs"), 0) << " ms), "
           << number(launch / LaunchRatioTarget, 1)
           << " times the allowed 1.5×.** Most of it is what the behaviour prescribes: the play "
              "button "
              "is shown only once the buffer is known, and the music store computes the buffer for "
              "the "
              "first time at the 100th tick after the device became active, one second after the "
              "home "
              "screen appears; the automatic start that the faint button arms waits for the same "
              "computation. In this run the window appeared after "
           << number(best->value("launchToWindowMs"), 0)
           << " ms (process and QML start-up, the device "
              "record and the token from the keychain), the button after "
           << number(best->value("launchToButtonMs"), 0) << " ms, and the first sample sounded "
           << number(best->value("launchToSoundMs") - best->value("launchToButtonMs"), 0)
           << " ms after the button was seen (the click through xdotool, the play session: loading "
              "the "
              "file and starting the output). Without the prescribed second the player would start "
              "in "
           << number(best->value("launchToSoundMs") - 1000, 0) << " ms, "
           << number((best->value("launchToSoundMs") - 1000) / mpv.value("launchToSoundMs"), 1)
           << "× mpv.\n\n";
    }
    if (!sessions.isEmpty() && worstSyncMs > SyncTargetMs) {
        anyMiss = true;
        double lowest = 0;
        double highest = 0;
        for (const Session &session : sessions) {
            const double e = startError(session);
            lowest = std::min(lowest, e);
            highest = std::max(highest, e);
        }
        md << "**Schedule sync: the worst start was " << number(worstSyncMs, 1) << " ms off, "
           << number(worstSyncMs - SyncTargetMs, 1)
           << " ms over the target;** the sessions ranged from " << number(lowest, 1) << " to "
           << number(highest, 1)
           << " ms. Qt 6.4's FFmpeg backend "
              "starts a seek at a whole MP3 frame (it drops the frames that begin before the "
              "requested "
              "position), so the position that sounds first lies up to one frame (36 ms at 32 kHz, "
              "26 ms "
              "at 44.1 kHz) away from the one asked for, and its audio output starts some tens of "
              "milliseconds after play(), later when the machine is busy. A constant lead (see "
              "below) can "
              "only centre these errors: about one frame plus the variation of the output's start "
              "remain, which is as wide as the target allows. Meeting it for certain needs a "
              "backend "
              "that starts at the exact sample or lets playback start at a set time of its audio "
              "clock; Qt 6.4's QMediaPlayer offers neither.\n\n";
    }
    if (worstDriftMs > 5) {
        md << "**Not a target, but seen in this run:** within a play session the error moved by up "
              "to "
           << number(worstDriftMs, 0) << " ms between its first and its last marks (" << driftRun
           << "): the output ran dry for a moment and everything after it sounded that much later. "
              "That happens when the player's audio threads do not get the CPU in time; the load "
              "figures above show how busy the shared machine was. The engine does not correct a "
              "running song against the clock: the behaviour seeks only when a play session "
              "starts.\n\n";
    }
    if (perSecondUs && *perSecondUs > PerSecondTargetUs) {
        anyMiss = true;
        md << "**Work per second: " << micros(*perSecondUs) << ", "
           << micros(*perSecondUs - PerSecondTargetUs) << " over the target.**\n\n";
    }
    if (!superlinear.isEmpty()) {
        anyMiss = true;
        md << "**Growth:** " << superlinear.join(QStringLiteral(", "))
           << " grew faster than linear between the smallest and the largest size in this run; a "
              "linear walk shows an exponent a little above 1 once its data leaves the caches, so "
              "compare with the fitted complexity in the table below.\n\n";
    }
    if (!anyMiss)
        md << "None.\n\n";

    // --- benchmarks --------------------------------------------------------------------------
    md << "## Work on the 10 ms tick\n\n"
       << "Google Benchmark (`build/run-bench/bench/melodeck-bench`), CPU time of the whole "
          "process "
          "per call (the music store's workers included), median of the repetitions. The schedule "
          "family has 2,000 cached songs and 1, 7 and 30 days of 480 slots; the store family has "
          "30 "
          "days and 100, 500 and 2,000 songs. *Exponent* is the growth between the smallest and "
          "the "
          "largest size (cost ∝ size^exponent: 1 is linear, 0 constant); *fit* is Google "
          "Benchmark's "
          "fitted complexity and its RMS error.\n\n";
    md << "| Benchmark | 1 day | 7 days | 30 days | exponent | fit | 100 songs | 500 songs | 2,000 "
          "songs | exponent | fit |\n";
    md << "|---|---|---|---|---|---|---|---|---|---|---|\n";
    QStringList functions;
    for (const Family &family : families) {
        if (!functions.contains(family.function))
            functions << family.function;
    }
    for (const QString &function : std::as_const(functions)) {
        md << "| " << description(function) << " |";
        for (const QString &name : {QStringLiteral("schedule"), QStringLiteral("store")}) {
            const auto found =
                std::find_if(families.cbegin(), families.cend(), [&](const Family &f) {
                    return f.function == function && f.family == name;
                });
            if (found == families.cend()) {
                md << " — | — | — | — | — |";
                continue;
            }
            for (const double us : found->cpuUs)
                md << ' ' << micros(us) << " |";
            md << ' ' << number(found->exponent(), 2) << " | "
               << (found->bigO.isEmpty() ? QStringLiteral("—") : found->bigO) << " ("
               << number(found->rms * 100, 0) << " %) |";
        }
        md << '\n';
    }
    md << "\nThe download step runs once a second; after a change of the schedule (a slot ended, a "
          "day arrived) or of the store (a download, a deletion) it walks the schedule or lists "
          "the "
          "store again, which happens once a slot and once a download, not every second. A store "
          "listing is reused only while the directory's times are more than 3 s old, so for the 3 "
          "s "
          "after any change every step lists the store. One second of ticks includes everything "
          "the "
          "controller starts, with the clock moving on, so slots end and get pruned during the "
          "run.\n\n";

    // --- whole program -------------------------------------------------------------------------
    md << "## Whole program\n\n";
    md << "| Run | CPU over playback | CPU before first sound | Peak RSS | Launch to window | "
          "Launch to button | "
          "Launch to sound |\n|---|---|---|---|---|---|---|\n";
    for (const Run &run : runs) {
        if (!run.ok()) {
            md << "| " << run.name << " | failed: "
               << (run.result.isEmpty() ? QStringLiteral("no result")
                                        : run.result.value(QStringLiteral("error")).toString())
               << " | | | | | |\n";
            continue;
        }
        const auto cell = [&run](const char *key, double scale, int decimals, const QString &unit) {
            return run.has(key) ? number(run.value(key) * scale, decimals) + unit
                                : QStringLiteral("—");
        };
        md << "| " << run.name << " | " << cell("cpuPlaybackSeconds", 1, 2, QStringLiteral(" s"))
           << " in " << int(run.value("playSeconds")) << " s ("
           << number(run.value("cpuPlaybackSeconds") / run.value("playSeconds") * 100, 1)
           << " %) | " << cell("cpuStartupSeconds", 1, 2, QStringLiteral(" s")) << " | "
           << cell("peakRssKiB", 1.0 / 1024, 1, QStringLiteral(" MiB")) << " | "
           << cell("launchToWindowMs", 1, 0, QStringLiteral(" ms")) << " | "
           << cell("launchToButtonMs", 1, 0, QStringLiteral(" ms")) << " | "
           << cell("launchToSoundMs", 1, 0, QStringLiteral(" ms")) << " |\n";
    }
    md << "\nSchedule sync, one row per play session: *start* is the session that the click "
          "started "
          "in the middle of a slot, *boundary* one that a new slot started while playing. The "
          "error "
          "is the time at which a second mark of the tone sounded minus the time at which the "
          "schedule has that position play (positive: late); *error at the start* is the median of "
          "the session's first three marks, the others are over all its marks.\n\n";
    md << "| Run | Session | Slot | Began into the slot | Marks | Error at the start | Median | "
          "Min | Max |\n"
          "|---|---|---|---|---|---|---|---|---|\n";
    for (const Session &session : std::as_const(sessions)) {
        const QJsonObject &s = session.data;
        const double into = s.contains(QStringLiteral("soundIntoSlotMs"))
                                ? s.value(QStringLiteral("soundIntoSlotMs")).toDouble()
                                : s.value(QStringLiteral("firstMarkIntoSlotMs")).toDouble();
        md << "| " << session.run << " | " << s.value(QStringLiteral("kind")).toString() << " | "
           << s.value(QStringLiteral("slot")).toString() << " | " << number(into / 1000.0, 2)
           << " s | " << s.value(QStringLiteral("marks")).toInt() << " | "
           << number(s.value(QStringLiteral("startErrorMs")).toDouble(), 1) << " ms | "
           << number(s.value(QStringLiteral("medianErrorMs")).toDouble(), 1) << " ms | "
           << number(s.value(QStringLiteral("minErrorMs")).toDouble(), 1) << " ms | "
           << number(s.value(QStringLiteral("maxErrorMs")).toDouble(), 1) << " ms |\n";
    }

    md << "\nCPU time by thread over the playback window (seconds; threads under 0.01 s left "
          "out):\n\n"
          "| Run | Threads |\n|---|---|\n";
    for (const Run &run : runs) {
        const QJsonObject threads =
            run.result.value(QStringLiteral("threadCpuPlaybackSeconds")).toObject();
        if (threads.isEmpty())
            continue;
        QList<std::pair<double, QString>> sorted;
        for (auto it = threads.constBegin(); it != threads.constEnd(); ++it) {
            if (it.value().toDouble() >= 0.01)
                sorted.append({it.value().toDouble(), it.key()});
        }
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto &a, const auto &b) { return a.first > b.first; });
        QStringList cells;
        for (const auto &[seconds, name] : sorted)
            cells << QStringLiteral("%1 %2").arg(name.trimmed(), number(seconds, 2));
        md << "| " << run.name << " | " << cells.join(QStringLiteral(", ")) << " |\n";
    }
    md << "\nThreads that ended within the window are missing here (every play session gets "
          "decoder and renderer threads of its own), but counted in the totals above. The player's "
          "main thread (`melodeck`) runs the tick, the QML bindings and, with the "
          "software renderer, the rendering; `QSGRenderThread` and `llvmpipe-*` are the OpenGL "
          "path's rendering; `Thread (pooled)` is Qt's thread pool, which the raster engine uses "
          "for large fills; `Audio*`/`Demuxer` are Qt Multimedia's FFmpeg pipeline and "
          "`threaded-ml` the PulseAudio client.\n";

    md << "\n## What was changed for performance\n\n"
          "All behaviour stays as specified; the unit tests of the music store, the download "
          "scheduler, the playback engine, the schedule store and the controller pass "
          "unchanged.\n\n"
          "- `src/services/files.cpp`, `files.h` — the download step's work per second no longer "
          "grows with the store or the schedule. (1) The song identifiers of the store are listed "
          "anew only when the directory's modification or status-change time differs from the last "
          "listing's; creating, deleting or renaming an entry always stamps the directory, and a "
          "listing is trusted only when those times were more than 3 s old when it began (a change "
          "within the same tick of the file-system clock keeps the stamp; FAT's tick is 2 s). The "
          "times are compared with the system clock, as the file system stamps them. (2) The walks "
          "over the schedule (pruning the ended slots, the buffer's run of cached songs, the "
          "distinct scheduled songs, the songs to download) are kept together with the lists they "
          "walked and reused while the very same lists come again: the kept copies share the "
          "lists' data, so any change of the schedule detaches it from them and any new listing is "
          "a new list. Pruning is skipped while the earliest end in the unchanged list is not "
          "before now, as then no slot has ended. (3) Song identifiers "
          "are numbered once per walk and looked up by the address of their characters first, then "
          "by text, instead of hashing every slot's text. (4) The pure walks run on the GUI "
          "thread; "
          "only listing the store, counting sizes and writing go to a worker, as the design "
          "intends. (5) The eviction ranking is a heap built in linear time; the store-size check "
          "takes songs from it one at a time, largest rank first, so an eviction of a few songs "
          "does not sort the whole store. Equal ranks come in no particular order, as before.\n"
          "- `src/services/playlist.cpp`, `playlist.h` — `dataSort` (which `toTheEnd` runs once a "
          "second after a failed fetch) returns at once for the very list it last left in order, "
          "and otherwise sorts only when a linear check finds the list out of order. Days added by "
          "`add` and the restored schedule share one identifier string per song (the same text, "
          "so nothing observable changes).\n"
          "- `src/services/player.cpp` — the slot search jumps to the first item of today by "
          "binary search (the schedule is kept in slot order) instead of walking all days on every "
          "tick while no slot covers the time of day; the first match in list order is the same.\n"
          "- `src/platform/qtaudioplayer.cpp`, `.h` — `playFrom` asks the backend for a position "
          "a few milliseconds ahead (`QtAudioPlayer::DefaultStartLead`): Qt 6.4's FFmpeg backend "
          "starts at a whole MP3 frame and its output begins "
          "some tens of milliseconds after `play()`, later on a busy machine; the lead is the "
          "middle "
          "of the range of lateness that this script measured, on a quiet and on a busy machine, "
          "so that the errors are centred on the clock (the table above shows what remains). The "
          "engine still asks for the position that the schedule "
          "gives at that moment; only the audio player's way of getting it to sound then changed.\n"
          "- `src/screens/ProgressRing.qml` — the arc moves in steps of one pixel at its outer "
          "edge (never more than half a pixel from the exact end), so a heartbeat that moves it by "
          "less does not redraw it; a full ring is drawn from a cached layer. "
          "`src/screens/PlayIcon.qml` — the button's icon is a cached layer, so the ring redrawing "
          "under it does not stroke the icon again.\n";

    md << "\n## How the figures are taken\n\n"
          "- Everything runs in `scripts/lib/test-env.sh`'s private session: a D-Bus bus with an "
          "unlocked keyring, PulseAudio with a null sink, a fresh HOME; the player's window is on "
          "an "
          "Xvfb display of its own. The player talks only to the local service on 127.0.0.1.\n"
          "- `melodeck-bench-prepare` pairs the device the way the player stores a pairing (record "
          "in "
          "the preferences, token from `LocalService::tokenForCode` in the keychain), caches the "
          "local "
          "service's tone songs in the music store, and stores today's and tomorrow's schedule: "
          "whole "
          "songs, except for 20 s slots around now, so that each run starts in the middle of a "
          "slot "
          "and crosses two or three slot boundaries.\n"
          "- `melodeck-soundprobe` records the null sink's monitor with parec, starts the program, "
          "and for the player clicks the play button with xdotool as soon as it appears in the "
          "window. *Launch to sound* runs from starting the process to the first sample above "
          "−54 dBFS in the recording. CPU time (user + system) and VmHWM come from /proc; the CPU "
          "window starts at the first sound.\n"
          "- The recording's clock: each chunk parec delivers bounds the wall time of its samples, "
          "and "
          "the lower envelope over the whole recording gives the time of sample 0; the reference "
          "instant of a sample is when the null sink renders it. The tone songs fall silent for 20 "
          "ms "
          "at every whole second of the song and their pitch names the song, so each mark gives "
          "which song played which second when.\n"
          "- mpv plays the same tone song with `--no-config --no-video --ao=pulse`.\n";

    QFile page(parser.value(markdownOption));
    if (!page.open(QIODevice::WriteOnly | QIODevice::Text)) {
        std::fprintf(stderr, "melodeck-bench-report: cannot write %s\n",
                     qPrintable(page.fileName()));
        return 1;
    }
    page.write(out.toUtf8());
    std::printf("%s", out.toUtf8().constData());
    return 0;
}
