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

// Each target is an upper bound that a figure may reach: the table calls it met at <= and the text
// on misses tests > against the same constant, so the two agree. These three are the player's
// figure divided by mpv's. The launch paragraph also spells its limit out as 1.5×, so that text
// has to change together with LaunchRatioTarget.
constexpr double CpuRatioTarget = 1.0;
constexpr double RssRatioTarget = 1.0;
constexpr double LaunchRatioTarget = 1.5;
// Compared with the size of the error, so a start 6 ms early fails just as one 6 ms late does.
constexpr double SyncTargetMs = 5.0;
// With fewer sessions than this the sync target counts as not met however small the errors are,
// since a few good starts prove little.
constexpr int SyncMinSessions = 8;
constexpr double DriftTargetMs = 2.0;
// 20 minutes. A drift session up to 60 s shorter than this still passes as the full slot; below
// 1,140 s its row says that the slot was shorter.
constexpr double DriftSlotTargetS = 1200.0;
// In microseconds, the unit in which the benchmark times are kept, so 1000 is the 1 ms that the
// table row states as text. Change both together.
constexpr double PerSecondTargetUs = 1000.0;

// A file that cannot be opened, does not parse or holds something other than an object at its top
// gives an empty object. The callers rely on this: a run without a result file turns into "no
// result" and dashes in the page, and the report is still written.
QJsonObject readJson(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// A file that cannot be opened gives an empty string, which drops the optional findings from the
// page. Trimming takes off the line break that ends the output of uptime, so that the load fits
// between backticks within a sentence.
QString readText(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).trimmed();
}

// The format 'f' keeps large and small values in plain decimals; an exponent would be hard to read
// in a table. Callers compare the unrounded values and pass them here just for display.
QString number(double value, int decimals = 1) {
    return QString::number(value, 'f', decimals);
}

// Picks unit and decimals by size: 1500 gives "1.50 ms", 42.3 gives "42 µs" and 3.14159 gives
// "3.14 µs". The unit is chosen before rounding, so 999.7 stays in microseconds and reads "1000
// µs".
QString micros(double us) {
    if (us >= 1000)
        return number(us / 1000.0, 2) + QStringLiteral(" ms");
    if (us >= 10)
        return number(us, 0) + QStringLiteral(" µs");
    return number(us, 2) + QStringLiteral(" µs");
}

// The Markdown bold makes a missed target stand out in a column of plain "yes".
QString verdict(bool met) {
    return met ? QStringLiteral("yes") : QStringLiteral("**no**");
}

// One benchmark function measured over the sizes of one family.
struct Family {
    // Function and family are the first two parts of the benchmark's run name. Together they form
    // the key in readBenchmarks, and each family fills its own half of a table row.
    QString function;        // e.g. BM_DownloadStep
    QString family;          // "schedule" or "store"
    // The map keeps its sizes in ascending order. exponent() relies on this to take the smallest
    // and the largest size from its ends, and the benchmark table to print its cells from left to
    // right.
    QMap<int, double> cpuUs; // by size (slots or files): median CPU time
    // Google Benchmark's own fitted complexity as text; it stays empty when the results hold no
    // fit, and the table then shows a dash.
    QString bigO;
    // The error of that fit as a fraction: 0.07 is printed as 7 %.
    double rms = 0;

    // The slope between the smallest and the largest size on logarithmic axes; sizes in between
    // have no influence. From 480 to 14,400 slots the input grows 30 times: a cost going from 10
    // to 300 µs gives log 30 / log 30 = 1, an unchanged cost gives 0. With fewer than two sizes,
    // or a first time that is not positive, there is no slope to take and 0 is returned, which
    // counts as no growth.
    double exponent() const {
        if (cpuUs.size() < 2 || cpuUs.first() <= 0)
            return 0;
        return std::log(cpuUs.last() / cpuUs.first()) /
               std::log(double(cpuUs.lastKey()) / double(cpuUs.firstKey()));
    }
};

// Brings Google Benchmark's time units to microseconds, as benchmarks may each report in a unit of
// their own. A value in "us" needs no change and leaves by the last line, as does one whose unit
// is not listed here.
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
    // The map sorts its keys by name, so the order list remembers separately when each key was
    // first seen; the result is built from that list.
    QMap<QString, Family> byKey;
    QStringList order;
    // Every repetition's time by key and size. They are gathered first because a median can be
    // taken only when all repetitions of a size are known.
    QMap<QString, QMap<int, QList<double>>> repetitions;
    // The array mixes single repetitions with the aggregates computed from them, all as entries of
    // the same shape. A name such as BM_DownloadStep/schedule/days:7 splits into the function, the
    // family and the arguments.
    for (const QJsonValue &value : json.value(QStringLiteral("benchmarks")).toArray()) {
        const QJsonObject run = value.toObject();
        const QStringList parts =
            run.value(QStringLiteral("run_name")).toString().split(QLatin1Char('/'));
        // Without a second part there is no family, and so no half of the table for the entry to
        // go to.
        if (parts.size() < 2)
            continue;
        const QString key = parts[0] + QLatin1Char('/') + parts[1];
        // The family is created by whichever of its entries comes first, even an aggregate or a
        // failed repetition. A family whose repetitions all failed therefore stays in the list
        // with no times.
        if (!byKey.contains(key)) {
            byKey.insert(key, Family{parts[0], parts[1], {}, {}, 0});
            order << key;
        }
        Family &family = byKey[key];
        const QString type = run.value(QStringLiteral("run_type")).toString();
        const QString aggregate = run.value(QStringLiteral("aggregate_name")).toString();
        // The two results of the complexity fit come as aggregates and not as iterations, so they
        // have to be picked out before the check on the run type below, which would drop them.
        if (aggregate == QLatin1String("BigO")) {
            family.bigO = run.value(QStringLiteral("big_o")).toString();
            continue;
        }
        if (aggregate == QLatin1String("RMS")) {
            family.rms = run.value(QStringLiteral("rms")).toDouble();
            continue;
        }
        // Drops the remaining aggregates, such as Google Benchmark's own mean and median, which
        // would otherwise count as further repetitions, and repetitions that ended in an error,
        // whose time says nothing about the work.
        if (type != QLatin1String("iteration") || run.contains(QStringLiteral("error_occurred")))
            continue;
        // The arguments are found by their prefix and not by position, so their order in the name
        // does not matter; mid(5) and mid(6) skip exactly "days:" and "files:". An argument that
        // the name lacks leaves its size at 0.
        int days = 0;
        int files = 0;
        for (const QString &part : parts) {
            if (part.startsWith(QLatin1String("days:")))
                days = part.mid(5).toInt();
            else if (part.startsWith(QLatin1String("files:")))
                files = part.mid(6).toInt();
        }
        // The size is the one quantity that varies within a family. A schedule has 480 slots a
        // day, so 30 days give 14,400, the key under which main looks up the work per second.
        const int size = family.family == QLatin1String("schedule") ? days * 480 : files;
        repetitions[key][size] << toMicros(run.value(QStringLiteral("cpu_time")).toDouble(),
                                           run.value(QStringLiteral("time_unit")).toString());
    }
    QList<Family> families;
    for (const QString &key : std::as_const(order)) {
        Family family = byKey.value(key);
        const auto sizes = repetitions.value(key);
        // A list exists here only once a time was appended to it, so it holds at least one value
        // and the index of the median is valid. With three repetitions that index is 1, the middle
        // one; with four it is 2, the upper of the two in the middle. A median keeps one disturbed
        // repetition from moving the figure.
        for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
            QList<double> values = it.value();
            std::sort(values.begin(), values.end());
            family.cpuUs.insert(it.key(), values[values.size() / 2]);
        }
        families << family;
    }
    return families;
}

// One whole-program run with the probe's result as it was read. value() gives 0 for a key that is
// not there, the same as for a measured zero, so code that must tell the two apart asks has()
// first.
struct Run {
    QString name;
    QJsonObject result;
    // A run fails in two ways: no readable result file, which leaves the object empty, or a result
    // in which the probe recorded an error.
    bool ok() const { return !result.isEmpty() && !result.contains(QStringLiteral("error")); }
    double value(const char *key) const { return result.value(QLatin1String(key)).toDouble(); }
    bool has(const char *key) const { return result.contains(QLatin1String(key)); }
};

// One stretch of playing as the probe measured it, together with the name of its run, since the
// sessions of all runs are gathered in one list and are later told apart by that name.
struct Session {
    QString run;
    QJsonObject data;
    double startError() const { return data.value(QStringLiteral("startErrorMs")).toDouble(); }
    // The last marks against the first: single marks that a gap disturbed do not count.
    double drift() const {
        // Negative when the session went early while it played: a start error of 1.2 ms and an end
        // error of -0.8 ms give -2.0 ms. A constant offset cancels out, so drift and sync error
        // are judged independently.
        return data.value(QStringLiteral("endErrorMs")).toDouble() - startError();
    }
    // The tone songs carry one mark a second, so the count also serves as a rough length in
    // seconds when the drift session is chosen and its span is missing.
    int marks() const { return data.value(QStringLiteral("marks")).toInt(); }
    bool atBoundary() const {
        return data.value(QStringLiteral("kind")).toString() == QLatin1String("boundary");
    }
};

// The named thread CPU seconds of a run, largest first, those under 0.01 s left out.
QString threadList(const Run &run) {
    // A run without per-thread times gives an empty object here, and in the end the dash.
    const QJsonObject threads =
        run.result.value(QStringLiteral("threadCpuPlaybackSeconds")).toObject();
    QList<std::pair<double, QString>> sorted;
    for (auto it = threads.constBegin(); it != threads.constEnd(); ++it) {
        // The limit applies to the unrounded time, so 0.009 s is left out although it would round
        // to 0.01.
        if (it.value().toDouble() >= 0.01)
            sorted.append({it.value().toDouble(), it.key().trimmed()});
    }
    // The object hands over its entries in the order of their names, so they are sorted again by
    // time, largest first.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto &a, const auto &b) { return a.first > b.first; });
    QStringList cells;
    // Passing both texts to one arg call replaces the markers in a single pass. With chained calls
    // a thread name that itself contains a marker such as %2 would take the place of the seconds.
    for (const auto &[seconds, name] : sorted)
        cells << QStringLiteral("%1 %2").arg(name, number(seconds, 2));
    return cells.isEmpty() ? QStringLiteral("—") : cells.join(QStringLiteral(", "));
}

// Looks the thread up by the exact key of the result, whereas threadList trims the names it shows.
// A thread that is not listed counts as 0 s.
double threadSeconds(const Run &run, const QString &name) {
    return run.result.value(QStringLiteral("threadCpuPlaybackSeconds"))
        .toObject()
        .value(name)
        .toDouble();
}

// The largest resident mappings of a run, when the probe listed them.
QString mappingList(const Run &run, int count) {
    // The result is an empty string when the probe listed no mappings; the memory paragraph checks
    // the player's list for that before it writes its sentence.
    const QJsonObject mappings = run.result.value(QStringLiteral("rssByMappingKiB")).toObject();
    QList<std::pair<double, QString>> sorted;
    for (auto it = mappings.constBegin(); it != mappings.constEnd(); ++it)
        sorted.append({it.value().toDouble(), it.key()});
    std::sort(sorted.begin(), sorted.end(),
              [](const auto &a, const auto &b) { return a.first > b.first; });
    QStringList cells;
    // Stops at the end of a list shorter than count. The sizes come in KiB, so 20480 is shown as
    // 20.0 MiB.
    for (int i = 0; i < std::min<int>(count, int(sorted.size())); ++i)
        cells
            << QStringLiteral("%1 %2 MiB").arg(sorted[i].second, number(sorted[i].first / 1024, 1));
    return cells.join(QStringLiteral(", "));
}

// The table is built at the first call and kept for later ones. A function without an entry is
// shown under its own name, so a new benchmark appears in the page before a text is written for
// it.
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

// Reads all results, works out the figures that the targets are about, builds the page in memory
// and writes it at the end. The exit code tells only whether a report was made: 2 for missing
// options, 1 for a page that cannot be written, and 0 otherwise, even with targets missed.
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
    // Both paths are needed, as neither has a default. What lies in the results folder is not
    // checked here: files that are missing there show up as gaps in the page.
    if (!parser.isSet(resultsOption) || !parser.isSet(markdownOption)) {
        std::fprintf(stderr, "usage: melodeck-bench-report --results DIR --markdown FILE\n");
        return 2;
    }
    const QString results = parser.value(resultsOption);

    const QJsonObject benchmarkJson = readJson(results + QStringLiteral("/benchmarks.json"));
    const QList<Family> families = readBenchmarks(benchmarkJson);
    const QJsonObject context = benchmarkJson.value(QStringLiteral("context")).toObject();

    // The order is fixed, since the lines below pick mpv, the player and the drift run by index
    // and the loops over threads begin at index 1. A new run belongs at the end unless those
    // indexes change too. The names are also the folder names in the results and the labels in the
    // tables.
    QList<Run> runs;
    for (const QString &name :
         {QStringLiteral("mpv"), QStringLiteral("player"), QStringLiteral("player-boundaries"),
          QStringLiteral("player-drift"), QStringLiteral("mpv-idle-sink"),
          QStringLiteral("player-idle-sink")})
        runs << Run{name,
                    readJson(results + QLatin1Char('/') + name + QStringLiteral("/result.json"))};
    // These references point into the list, so nothing may be added to it or removed from it from
    // here on.
    const Run &mpv = runs[0];
    const Run &player = runs[1];
    const Run &drift = runs[3];

    // --- the figures the targets are about ---------------------------------------------------
    std::optional<double> perSecondUs;
    // Takes the largest schedule that the target names. When that size was not measured the
    // optional stays empty, and the row then says "not measured" instead of showing a time of 0.
    for (const Family &family : families) {
        if (family.function == QLatin1String("BM_SecondOfTicks") &&
            family.family == QLatin1String("schedule") && family.cpuUs.contains(30 * 480))
            perSecondUs = family.cpuUs.value(30 * 480);
    }
    QStringList superlinear;
    // Over the 30-fold growth from 1 to 30 days, an exponent of 1.2 allows a cost about 59 times
    // as high, against 30 times for strictly linear work; what lies above that is listed with its
    // exponent.
    for (const Family &family : families) {
        if (family.exponent() > LinearExponent)
            superlinear << QStringLiteral("%1/%2 (exponent %3)")
                               .arg(family.function, family.family, number(family.exponent(), 2));
    }
    QList<Session> sessions;
    for (const Run &run : runs) {
        // A run without sync results yields an empty array and adds no sessions. The run's name is
        // copied into each session, because the list no longer shows where one run ends and the
        // next begins.
        for (const QJsonValue &value : run.result.value(QStringLiteral("sync"))
                                           .toObject()
                                           .value(QStringLiteral("sessions"))
                                           .toArray())
            sessions << Session{run.name, value.toObject()};
    }
    // Sync: how each session started, mid-slot or at a boundary (the error of its first marks).
    double worstSyncMs = 0;
    double lowestSyncMs = 0;
    double highestSyncMs = 0;
    int boundaries = 0;
    for (const Session &session : std::as_const(sessions)) {
        // The worst error is a size, while the lowest and highest keep their sign: starts at -6
        // and 4 ms give a worst of 6, a lowest of -6 and a highest of 4. The target is judged by
        // the first, the text on a miss shows the other two.
        worstSyncMs = std::max(worstSyncMs, std::abs(session.startError()));
        lowestSyncMs = std::min(lowestSyncMs, session.startError());
        highestSyncMs = std::max(highestSyncMs, session.startError());
        boundaries += session.atBoundary() ? 1 : 0;
    }
    const int sessionCount = int(sessions.size());
    // Both conditions must hold. Either can fail alone, which the text on the miss has to tell
    // apart: six sessions within 3 ms fail by their number only.
    const bool syncMet = sessionCount >= SyncMinSessions && worstSyncMs <= SyncTargetMs;
    // Drift: the longest session of the drift run.
    const Session *driftSession = nullptr;
    // Length is judged by the number of marks, and the first of equally long sessions is kept. The
    // pointer leads into the session list, so the list must stay unchanged while it is in use;
    // as_const keeps the loop from detaching the list's data.
    for (const Session &session : std::as_const(sessions)) {
        if (session.run == drift.name && (!driftSession || session.marks() > driftSession->marks()))
            driftSession = &session;
    }
    // The measured span in seconds, or the number of marks when the probe gave none, which comes
    // close because the marks are a second apart. Without a drift session it is 0, and the places
    // that would print or divide by it are skipped.
    const double driftSpanS =
        driftSession
            ? driftSession->data.value(QStringLiteral("spanS")).toDouble(driftSession->marks())
            : 0;
    // Threads started after the first sound, per play session, over all player runs.
    int threadsStarted = 0;
    int playerSessions = 0;
    QMap<QString, int> threadNames;
    for (int i = 1; i < runs.size(); ++i) {
        // A run that lacks the count is passed over with its sessions as well; counting those
        // sessions would lower the average per session without any measurement behind it.
        if (!runs[i].has("threadsStartedAfterSound"))
            continue;
        threadsStarted += int(runs[i].value("threadsStartedAfterSound"));
        const QJsonObject names =
            runs[i].result.value(QStringLiteral("threadsStartedAfterSoundByName")).toObject();
        // A name that is new to the map starts at 0, so the counts of the same thread name add up
        // over the runs.
        for (auto it = names.constBegin(); it != names.constEnd(); ++it)
            threadNames[it.key()] += it.value().toInt();
        for (const Session &session : std::as_const(sessions))
            playerSessions += session.run == runs[i].name ? 1 : 0;
    }

    // The whole page is gathered in a string first, so that the file and the terminal get the same
    // text and an existing page is not touched until the new one is complete.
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
    md << "## Targets\n\n"
          "The player runs as shipped: nothing in its environment chooses for it, and it resumes "
          "the music by itself at launch, as after a restart (the operator's choice to play is "
          "kept). *Ratio* is the player's figure over mpv's, or over the target where the target "
          "is a figure of its own.\n\n";
    md << "| Measure | Player | mpv --no-video | Ratio | Target | Met |\n";
    md << "|---|---|---|---|---|---|\n";
    // Writes one row that compares the player with mpv. The ratio is taken from the raw values;
    // scale and decimals only shape what is shown. With a scale of 1/1024, peaks of 204800 and
    // 102400 KiB read 200.0 MiB and 100.0 MiB with a ratio of 2.00×.
    const auto againstMpv = [&](const QString &measure, const char *key, double target,
                                const QString &unit, double scale, int decimals) {
        md << "| " << measure << " | ";
        // Both runs must have the figure, and mpv's must be above zero because it is the divisor.
        // Otherwise the row keeps its six cells and says "not measured", which is not the same as
        // a missed target.
        if (!player.has(key) || !mpv.has(key) || mpv.value(key) <= 0) {
            md << "— | — | — | ≤ " << number(target, 1) << "× mpv | not measured |\n";
            return;
        }
        // The verdict uses the unrounded ratio, so 1.004 is shown as 1.00× and still misses a
        // target of 1.0.
        const double ratio = player.value(key) / mpv.value(key);
        md << number(player.value(key) * scale, decimals) << ' ' << unit << " | "
           << number(mpv.value(key) * scale, decimals) << ' ' << unit << " | " << number(ratio, 2)
           << "× | ≤ " << number(target, 1) << "× mpv | " << verdict(ratio <= target) << " |\n";
    };
    md << "| Sync error at mid-slot starts and slot boundaries (≥ " << SyncMinSessions
       << " sessions) | ";
    // mpv follows no schedule, so its cell holds a dash and the ratio is taken against the target:
    // a worst error of 7.5 ms gives 1.50×.
    if (sessionCount > 0)
        md << "worst " << number(worstSyncMs, 1) << " ms over " << sessionCount << " sessions ("
           << boundaries << " at a boundary) | — | " << number(worstSyncMs / SyncTargetMs, 2)
           << "× | ≤ " << number(SyncTargetMs, 0) << " ms | " << verdict(syncMet)
           << (sessionCount < SyncMinSessions ? QStringLiteral(" (too few sessions)") : QString())
           << " |\n";
    else
        md << "— | — | — | ≤ " << number(SyncTargetMs, 0) << " ms | not measured |\n";
    md << "| Drift over a slot of " << number(DriftSlotTargetS / 60, 0) << " minutes | ";
    // The drift is shown with its sign, while ratio and verdict use its size: -3 ms reads "-3.00
    // ms" and 1.50×. A session joins its slot some seconds after the slot began, so the row
    // mentions a shorter slot only when more than a minute is missing.
    if (driftSession)
        md << number(driftSession->drift(), 2) << " ms over " << number(driftSpanS / 60, 1)
           << " min | — | " << number(std::abs(driftSession->drift()) / DriftTargetMs, 2)
           << "× | ≤ " << number(DriftTargetMs, 0) << " ms | "
           << verdict(std::abs(driftSession->drift()) <= DriftTargetMs)
           << (driftSpanS < DriftSlotTargetS - 60 ? QStringLiteral(" (over a shorter slot)")
                                                  : QString())
           << " |\n";
    else
        md << "— | — | — | ≤ " << number(DriftTargetMs, 0) << " ms | not measured |\n";
    // The length in the label is taken from mpv's run and cut to whole seconds.
    againstMpv(QStringLiteral("CPU time over %1 s of playback, home screen visible")
                   .arg(int(mpv.value("playSeconds"))),
               "cpuPlaybackSeconds", CpuRatioTarget, QStringLiteral("s"), 1, 2);
    againstMpv(QStringLiteral("Peak resident memory"), "peakRssKiB", RssRatioTarget,
               QStringLiteral("MiB"), 1.0 / 1024, 1);
    againstMpv(QStringLiteral("Launch to first sample (stored device and play intent, songs "
                              "cached)"),
               "launchToSoundMs", LaunchRatioTarget, QStringLiteral("ms"), 1, 0);
    // The target is zero threads, so there is nothing to divide by and the ratio stays a dash. The
    // check for sessions also guards the division that gives the average per session.
    md << "| Threads started per play session (after the first sound) | ";
    if (playerSessions > 0)
        md << threadsStarted << " in " << playerSessions << " sessions ("
           << number(double(threadsStarted) / playerSessions, 2) << " a session) | — | — | 0 | "
           << verdict(threadsStarted == 0) << " |\n";
    else
        md << "— | — | — | 0 | not measured |\n";
    md << "| Work per second at 30 days × 480 slots, 2,000 songs | "
       << (perSecondUs ? micros(*perSecondUs) : QStringLiteral("—")) << " | — | "
       << (perSecondUs ? number(*perSecondUs / PerSecondTargetUs, 2) + QStringLiteral("×")
                       : QStringLiteral("—"))
       << " | ≤ 1 ms | "
       << (perSecondUs ? verdict(*perSecondUs <= PerSecondTargetUs)
                       : QStringLiteral("not measured"))
       << " |\n";
    md << "| Growth of the tick's work with schedule and store | "
       << (superlinear.isEmpty()
               ? QStringLiteral("linear or better everywhere")
               : QStringLiteral("faster than linear: ") + superlinear.join(QStringLiteral(", ")))
       << " | — | — | linear or better | " << verdict(superlinear.isEmpty()) << " |\n\n";

    // --- misses ------------------------------------------------------------------------------
    md << "## Where a target is missed, by how much and why\n\n";
    // Set by each paragraph below that is written; when none was, the section says "None."
    // instead. A new target needs its own paragraph here that sets this flag, or its miss appears
    // in the table alone.
    bool anyMiss = false;
    // Gives 0 when a figure is missing on either side or mpv's is not above zero. As 0 exceeds
    // none of the targets, an unmeasured figure gets no paragraph about a miss.
    const auto ratioOf = [&](const char *key) {
        return player.has(key) && mpv.has(key) && mpv.value(key) > 0
                   ? player.value(key) / mpv.value(key)
                   : 0.0;
    };
    if (sessionCount > 0 && !syncMet) {
        anyMiss = true;
        md << "**Sync: the worst start was " << number(worstSyncMs, 1) << " ms off";
        // Left out when the target was missed only because too few sessions were measured; the
        // excess would then be negative.
        if (worstSyncMs > SyncTargetMs)
            md << ", " << number(worstSyncMs - SyncTargetMs, 1) << " ms over the target";
        if (sessionCount < SyncMinSessions)
            md << "; only " << sessionCount << " sessions were measured";
        md << ".** The sessions began between " << number(lowestSyncMs, 1) << " and "
           << number(highestSyncMs, 1)
           << " ms off (positive: late; the table below lists each). The engine starts every "
              "session at the exact frame for the instant that the output's timing reports "
              "give, so what remains at a start is how far those reports are from when the "
              "sink plays the frame.\n\n";
    }
    if (driftSession && std::abs(driftSession->drift()) > DriftTargetMs) {
        anyMiss = true;
        // Milliseconds of drift over milliseconds played, in parts per million: -120 ms over 1,200
        // s is -120 / 1,200,000, or -100 ppm.
        const double driftPpm = driftSession->drift() / (driftSpanS * 1000) * 1e6;
        // Positive when the sink plays fast. It is 0 when the run has no rate, and the strict
        // comparison further down can then not hold, so no conclusion about the sink is written.
        const double sinkPpm = drift.value("sinkRatePpm");
        md << "**Drift: " << number(driftSession->drift(), 2) << " ms over "
           << number(driftSpanS / 60, 1) << " minutes, "
           << number(std::abs(driftSession->drift()) - DriftTargetMs, 2)
           << " ms over the target.** The error of the session's first marks was "
           << number(driftSession->startError(), 2) << " ms, of its last ones "
           << number(driftSession->data.value(QStringLiteral("endErrorMs")).toDouble(), 2)
           << " ms: " << number(driftPpm, 0)
           << " ppm of the time played. Over the same recording the sink played "
           << number(sinkPpm, 0) << " ppm fast against the wall clock.";
        QStringList course;
        // The course shows whether the error grew steadily or jumped; a result without it just
        // loses this sentence.
        for (const QJsonValue &value :
             driftSession->data.value(QStringLiteral("errorEveryMinuteMs")).toArray())
            course << number(value.toDouble(), 1);
        if (!course.isEmpty())
            md << " Its error once a minute (ms): " << course.join(QStringLiteral(", ")) << ".";
        // A session that follows a fast sink goes early at the same rate, so the two figures have
        // opposite signs and nearly cancel. The explanation is given when what is left is under 30
        // % of the sink's rate: with the sink at 100 ppm, a drift of -90 ppm leaves 10 and
        // qualifies, while one of -2 ppm leaves 98 and does not.
        if (std::abs(driftPpm + sinkPpm) < 0.3 * std::abs(sinkPpm))
            md << " The session went early by about as much as the sink ran fast: within a "
                  "session the engine kept to the rate at which the sink took its frames rather "
                  "than to the wall clock, and only a new session (a slot boundary, a start) put "
                  "it back on the clock; the drift of every session is in the table below.";
        md << "\n\n";
    }
    // The excess is relative to the target. With 12 s against mpv's 4 s the ratio is 3.00, 200 %
    // over; if 9 s of the 12 were the main thread's, that is 75 % of the player's time, and the
    // remaining 3 s are 0.75× mpv.
    if (const double cpu = ratioOf("cpuPlaybackSeconds"); cpu > CpuRatioTarget) {
        anyMiss = true;
        // The name must match the probe's key to the letter. Were it to change there, the main
        // thread would count as 0 s here and its share as 0 %.
        const double main = threadSeconds(player, QStringLiteral("melodeck (main)"));
        const double total = player.value("cpuPlaybackSeconds");
        md << "**CPU time: " << number(cpu, 2) << "× mpv, "
           << number((cpu / CpuRatioTarget - 1) * 100, 0) << " % over the target** ("
           << number(total, 2) << " s against " << number(mpv.value("cpuPlaybackSeconds"), 2)
           << " s over " << int(player.value("playSeconds"))
           << " s). By thread (seconds over the same window): player " << threadList(player)
           << "; mpv " << threadList(mpv)
           << ". The player's main thread (`melodeck (main)`: the 10 ms "
           << "tick, the QML bindings and Qt Quick's software renderer, which draws the home "
              "screen on the CPU under Xvfb) took "
           << number(main, 2) << " s, " << number(main / std::max(total, 1e-9) * 100, 0)
           << " % of the player's time; without it the player would have taken "
           << number(total - main, 2) << " s, "
           << number((total - main) / std::max(mpv.value("cpuPlaybackSeconds"), 1e-9), 2)
           << "× mpv. mpv with `--no-video` has no window at all.\n\n";
    }
    if (const double rss = ratioOf("peakRssKiB"); rss > RssRatioTarget) {
        anyMiss = true;
        md << "**Peak resident memory: " << number(rss, 2) << "× mpv, "
           << number((rss / RssRatioTarget - 1) * 100, 0) << " % over the target** ("
           << number(player.value("peakRssKiB") / 1024, 1) << " MiB against "
           << number(mpv.value("peakRssKiB") / 1024, 1) << " MiB).";
        // Eight parts are enough to show where the memory goes without filling the paragraph with
        // small ones. They are taken at the end of the run while the figure above is the peak, so
        // they need not add up to it.
        const QString playerMaps = mappingList(player, 8);
        if (!playerMaps.isEmpty())
            md << " The largest resident parts of the player at the end of the run: " << playerMaps
               << "; of mpv: " << mappingList(mpv, 8) << ".";
        md << " The player holds Qt Quick, the QML engine with its compiled screens, the "
              "window's buffers and a font cache beside the decoder; mpv without video holds the "
              "decoder and its own scripting.\n\n";
    }
    // The excess is counted from the allowed 1.5× and not from mpv: a ratio of 1.8 gives 1.8 / 1.5
    // - 1, or 20 %.
    if (const double launch = ratioOf("launchToSoundMs"); launch > LaunchRatioTarget) {
        anyMiss = true;
        md << "**Launch to sound: " << number(launch, 2) << "× mpv ("
           << number(player.value("launchToSoundMs"), 0) << " ms against "
           << number(mpv.value("launchToSoundMs"), 0) << " ms), "
           << number((launch / LaunchRatioTarget - 1) * 100, 0)
           << " % over the allowed 1.5×.** CPU before the first sound: player "
           << number(player.value("cpuStartupSeconds"), 2) << " s, mpv "
           << number(mpv.value("cpuStartupSeconds"), 2) << " s.\n\n";
    }
    if (threadsStarted > 0) {
        anyMiss = true;
        QStringList names;
        // The count is put in before the name, so a marker inside a thread name is not taken for
        // the place of a later argument. The names come in alphabetical order, as the map keeps
        // them.
        for (auto it = threadNames.cbegin(); it != threadNames.cend(); ++it)
            names << QStringLiteral("%1 × %2").arg(it.value()).arg(it.key());
        md << "**Threads: " << threadsStarted << " appeared after the first sound over "
           << playerSessions << " play sessions:** " << names.join(QStringLiteral(", ")) << ".";
        // The sums above do not show when a thread appeared, so each run also lists its threads
        // with their time after the first sound. Runs without such a list add nothing.
        for (int i = 1; i < runs.size(); ++i) {
            QStringList seen;
            for (const QJsonValue &value :
                 runs[i].result.value(QStringLiteral("threadsStartedAfterSoundSeen")).toArray()) {
                const QJsonObject thread = value.toObject();
                seen << QStringLiteral("%1 %2 s after the first sound")
                            .arg(thread.value(QStringLiteral("name")).toString(),
                                 number(thread.value(QStringLiteral("afterSoundMs")).toDouble() /
                                            1000.0,
                                        1));
            }
            if (!seen.isEmpty())
                md << " In " << runs[i].name << ": " << seen.join(QStringLiteral(", ")) << ".";
        }
        md << "\n\n";
    }
    // The optional is tested before it is read. An excess can fall into a smaller unit than the
    // time itself: 1500 µs is written as 1.50 ms, with 500 µs over the target.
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
    // This has to follow all the paragraphs above, since any of them may set the flag.
    if (!anyMiss)
        md << "None.\n\n";
    // What was measured by hand beside the script's runs, written down with the results.
    const QString findings = readText(results + QStringLiteral("/findings.md"));
    // The text goes into the page as it stands, so it may use Markdown of its own. Without the
    // file, or with an empty one, the page simply continues.
    if (!findings.isEmpty())
        md << findings << "\n\n";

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
    // The heading fixes three sizes for each family, whereas the rows print one cell for every
    // size that was measured. A change of the benchmarks' sizes therefore needs a change here, or
    // the cells end up under the wrong headings.
    md << "| Benchmark | 1 day | 7 days | 30 days | exponent | fit | 100 songs | 500 songs | 2,000 "
          "songs | exponent | fit |\n";
    md << "|---|---|---|---|---|---|---|---|---|---|---|\n";
    // Each function once, in the order the benchmarks ran, so that one measured in both families
    // gets a single row with both halves filled.
    QStringList functions;
    for (const Family &family : families) {
        if (!functions.contains(family.function))
            functions << family.function;
    }
    for (const QString &function : std::as_const(functions)) {
        md << "| " << description(function) << " |";
        for (const QString &name : {QStringLiteral("schedule"), QStringLiteral("store")}) {
            // Looks for the function's entry in this half of the table; readBenchmarks keeps one
            // entry per function and family, so the first match is the only one.
            const auto found =
                std::find_if(families.cbegin(), families.cend(), [&](const Family &f) {
                    return f.function == function && f.family == name;
                });
            // Five dashes stand for the three sizes, the exponent and the fit, so that the other
            // half of the row stays in its columns.
            if (found == families.cend()) {
                md << " — | — | — | — | — |";
                continue;
            }
            // Going through the map gives the times by ascending size, which matches the order of
            // the headings.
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
    // Eight columns, which both kinds of row below must fill: a failed run puts its reason in the
    // second cell and leaves six empty ones.
    md << "| Run | CPU over playback | CPU before first sound | Peak RSS | Launch to sound | "
          "Launch to window | Threads after the first sound | Sink rate |\n"
          "|---|---|---|---|---|---|---|---|\n";
    for (const Run &run : runs) {
        // Failed runs keep their row with the reason, so a gap in the targets above can be traced
        // to the run behind it.
        if (!run.ok()) {
            md << "| " << run.name << " | failed: "
               << (run.result.isEmpty() ? QStringLiteral("no result")
                                        : run.result.value(QStringLiteral("error")).toString())
               << " | | | | | | |\n";
            continue;
        }
        // One figure with its unit, or a dash when the probe did not report it; a plain value()
        // would show a missing figure as a measured 0.
        const auto cell = [&run](const char *key, double scale, int decimals, const QString &unit) {
            return run.has(key) ? number(run.value(key) * scale, decimals) + unit
                                : QStringLiteral("—");
        };
        // The percentage is CPU time over playing time: 3 s in 60 s is 5.0 %. It can exceed 100 %
        // when several threads are busy at once.
        md << "| " << run.name << " | " << cell("cpuPlaybackSeconds", 1, 2, QStringLiteral(" s"))
           << " in " << int(run.value("playSeconds")) << " s ("
           << number(run.value("cpuPlaybackSeconds") / run.value("playSeconds") * 100, 1)
           << " %) | " << cell("cpuStartupSeconds", 1, 2, QStringLiteral(" s")) << " | "
           << cell("peakRssKiB", 1.0 / 1024, 1, QStringLiteral(" MiB")) << " | "
           << cell("launchToSoundMs", 1, 0, QStringLiteral(" ms")) << " | "
           << cell("launchToWindowMs", 1, 0, QStringLiteral(" ms")) << " | "
           << cell("threadsStartedAfterSound", 1, 0, QString()) << " | "
           << (run.has("sinkRatePpm")
                   ? QStringLiteral("%1 ppm").arg(number(run.value("sinkRatePpm"), 0))
                   : QStringLiteral("—"))
           << " |\n";
    }
    md << "\nThe player makes its window once its engine has started the music it resumes (at "
          "most 3 s after launch); the window time is when `xdotool` first found it, polled "
          "every 100 ms. `player` plays whole songs and is the run of the comparison with mpv; "
          "`player-boundaries` plays 20 s slots, `player-drift` one long slot, for the sync and "
          "the drift (boundaries every 20 s are not typical, so their CPU figures are not part "
          "of the comparison); the `*-idle-sink` runs start the program on an idle sink.\n\n";
    md << "Schedule sync, one row per play session: *start* is the session that began at launch "
          "in the middle of a slot, *boundary* one that a new slot started while playing. The "
          "error is the time at which a second mark of the tone sounded minus the time at which "
          "the schedule has that position play (positive: late); *error at the start* is the "
          "median of the session's first three marks, *drift* that of its last three minus it; "
          "the others are over all its marks.\n\n";
    md << "| Run | Session | Slot | Began into the slot | Marks | Error at the start | Drift | "
          "Median | Min | Max |\n"
          "|---|---|---|---|---|---|---|---|---|---|\n";
    for (const Session &session : std::as_const(sessions)) {
        const QJsonObject &s = session.data;
        // The moment of the first sound is preferred. Where the probe has none, the position of
        // the first mark stands in for it; marks come at whole seconds of the song, so that can be
        // somewhat later than the sound itself.
        const double into = s.contains(QStringLiteral("soundIntoSlotMs"))
                                ? s.value(QStringLiteral("soundIntoSlotMs")).toDouble()
                                : s.value(QStringLiteral("firstMarkIntoSlotMs")).toDouble();
        md << "| " << session.run << " | " << s.value(QStringLiteral("kind")).toString() << " | "
           << s.value(QStringLiteral("slot")).toString() << " | " << number(into / 1000.0, 2)
           << " s | " << session.marks() << " | " << number(session.startError(), 1) << " ms | "
           << number(session.drift(), 2) << " ms | "
           << number(s.value(QStringLiteral("medianErrorMs")).toDouble(), 1) << " ms | "
           << number(s.value(QStringLiteral("minErrorMs")).toDouble(), 1) << " ms | "
           << number(s.value(QStringLiteral("maxErrorMs")).toDouble(), 1) << " ms |\n";
    }

    md << "\nCPU time by thread over the playback window (seconds; threads under 0.01 s left "
          "out):\n\n"
          "| Run | Threads |\n|---|---|\n";
    // Runs without per-thread times are left out altogether. A run that has them but no thread
    // over the limit keeps its row, with the dash from threadList.
    for (const Run &run : runs) {
        if (run.result.contains(QStringLiteral("threadCpuPlaybackSeconds")))
            md << "| " << run.name << " | " << threadList(run) << " |\n";
    }
    md << "\nThe player's main thread (`melodeck (main)`) runs the tick, the QML bindings and, "
          "with Qt Quick's software renderer (which the player picks by itself when OpenGL is "
          "only llvmpipe, as under Xvfb), the rendering. `melodeck` is the audio engine's two "
          "threads, which live as long as the player and carry the process's name: the decode "
          "thread and the output thread. `threaded-ml` is libpulse's main loop (the output's "
          "stream and the watch of the default sink), `Thread (pooled)` Qt's thread pools (the "
          "engine's worker that opens songs and the output, the music store's file work). For "
          "mpv, `mpv (main)` is its core and `mpv/ao` its audio output.\n";

    // This section is fixed text and does not depend on the results. It goes into the page at
    // every run, so it has to be edited here when the code it describes changes; edits made in the
    // page itself are overwritten by the next run.
    md << "\n## What was changed for performance\n\n"
          "All behaviour stays as it was; the unit tests of the music store, the download "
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
          "- `src/audio/`, `src/platform/engineaudioplayer.*` — the player plays through its own "
          "engine: FFmpeg decodes on the engine's decode thread into a ring, the output thread "
          "starts a PulseAudio stream at the exact frame for a set wall-clock instant and keeps "
          "it there by resampling a tiny bit; both threads live as long as the player, so a play "
          "session starts none. Music left playing resumes before the window is made.\n"
          "- `src/screens/progressring.*` — the ring is a painted item: the arc moves in steps of "
          "one pixel at its outer edge (never more than half a pixel from the exact end) and is "
          "painted again only on a new step, once; between steps, and when full, it is drawn from "
          "its cache. (As a Qt Quick shape it drew two frames for each step: a shape updates "
          "itself again from its polish.) "
          "`src/screens/PlayIcon.qml` — the button's icon is a cached layer, so the ring redrawing "
          "under it does not stroke the icon again.\n";

    // Fixed text as well. Its numbers, such as the 20 s slots, the 5 s lead and the extra minute
    // of song, repeat settings made elsewhere, the last two as constants of
    // melodeck-bench-prepare, and have to be kept in step with them by hand.
    md << "\n## How the figures are taken\n\n"
          "- Everything runs in `scripts/lib/test-env.sh`'s private session: a D-Bus bus with an "
          "unlocked keyring, PulseAudio with a null sink, a fresh HOME; the player's window is on "
          "an Xvfb display of its own. The player talks only to the local service on 127.0.0.1.\n"
          "- `melodeck-bench-prepare` pairs the device the way the player stores a pairing (record "
          "in the preferences, token from `LocalService::tokenForCode` in the keychain), caches "
          "the "
          "local service's tone songs in the music store, keeps the operator's choice to play "
          "(`playIntent=play`), and stores today's and tomorrow's schedule: whole songs; for the "
          "boundary run 20 s slots around now; for the drift run one slot of the drift's length "
          "from 5 s before now, of a tone song made a minute longer than it.\n"
          "- `melodeck-soundprobe` records the null sink's monitor with parec, starts the program "
          "and measures from the recording. *Launch to sound* runs from starting the process to "
          "the first sample above −54 dBFS. CPU time (user + system, per thread too) and VmHWM "
          "come from /proc; the CPU window starts at the first sound. After the first sound the "
          "probe lists the program's threads (/proc/PID/task) every 20 ms and counts every one "
          "that was not there before (a thread that lives less than that can be missed).\n"
          "- The recording's clock: the last sample of a read that arrived at time *a* was handed "
          "over no later than *a*. Reads that brought nothing, or more than the time since the "
          "previous read, or that leave the recording more than 50 ms ahead of a clock up to "
          "2,000 ppm fast, are skipped: an idle sink hands over blocks it mixed ahead of time, up "
          "to 2 s at once. The sink plays at a rate of its own (the null sink some hundred parts "
          "per million fast against the wall clock, see *Sink rate*), and that rate wanders by a "
          "few parts per million over minutes, so the probe measures it as it goes: in every 2 s "
          "of the recording it takes the read that came least late, fits a line through those of "
          "the 30 s either side, and joins the lines' values into a curve, moved down until no "
          "read came before it; that curve says when each sample was handed over. The sink hands "
          "its monitor each block as it mixes it, one block (the recording's latency, 5 ms) "
          "ahead of playing it, so 5 ms are added.\n"
          "- The sink is kept awake before each program starts: the probe's recording runs for at "
          "least 2.5 s, and for 1 s after its first samples. An idle null sink has mixed up to 2 s "
          "of silence ahead and plays nothing new before their end, so a program started on it "
          "sounds up to 2 s late, whatever program it is.\n"
          "- The tone songs fall silent for 20 ms at every whole second of the song and their "
          "pitch names the song, so each mark gives which song played which second when.\n"
          "- mpv plays the same tone song with `--no-config --no-video --ao=pulse`.\n";

    // Opening for writing empties an existing page, which is why it happens only now that the new
    // text is complete. When it fails, the program ends before printing, so the terminal shows the
    // error alone.
    QFile page(parser.value(markdownOption));
    if (!page.open(QIODevice::WriteOnly | QIODevice::Text)) {
        std::fprintf(stderr, "melodeck-bench-report: cannot write %s\n",
                     qPrintable(page.fileName()));
        return 1;
    }
    page.write(out.toUtf8());
    // The page goes through "%s" because its own text is full of percent signs, which printf would
    // otherwise read as format markers. The temporary byte array lives until the call has
    // returned, so the pointer into it stays valid.
    std::printf("%s", out.toUtf8().constData());
    return 0;
}
