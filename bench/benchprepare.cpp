// melodeck-bench-prepare: puts the player's state in place for a whole-program measurement, in
// the environment (HOME, session bus with its keyring) that the player will run in:
//
//   - the device is paired: the device record in the preferences store and the device token,
//     derived from an activation code as the local service derives it, in the credential store;
//   - the local service's tone songs are cached in the music store (and copied to a folder for
//     the reference decoder);
//   - today's and tomorrow's schedule is stored as the player stores a fetched one: whole songs,
//     and with --slot-ms short slots around now, so that a run of a minute starts in the middle of
//     a slot and crosses slot boundaries;
//   - the same schedule goes to a text file for the analysis of the recording
//   (melodeck-soundprobe).
//
// Usage: melodeck-bench-prepare --code DIGITS --song-cache DIR --songs-out DIR --schedule-out FILE
//                               [--slot-ms MS]     (0, the default: whole songs throughout)

#include "api/api.h"
#include "env/era.h"
#include "env/playlistitem.h"
#include "platform/clock.h"
#include "platform/credentialstore.h"
#include "services/device.h"
#include "services/files.h"
#include "services/playlist.h"

#include "catalog.h"
#include "localservice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTextStream>

#include <cstdio>
#include <stdexcept>

namespace {

constexpr qint64 DayMs = 86'400'000;
// Short slots from this long before now to this long after it.
constexpr qint64 ShortBeforeMs = 10 * 60'000;
constexpr qint64 ShortAfterMs = 20 * 60'000;

void writeFile(const QString &path, const std::string &bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
        throw std::runtime_error("cannot write " + path.toStdString());
}

struct Slot {
    PlayListItem item;
    int songIndex;
};

// One day of adjacent slots; consecutive slots play different songs.
QList<Slot> daySchedule(qint64 day, qint64 shortFromMs, qint64 shortToMs, qint64 slotMs,
                        const std::vector<localservice::Song> &songs) {
    QList<Slot> daySlots;
    qint64 dayMS = 0;
    for (int i = 0; dayMS < DayMs; ++i) {
        const int k = i % int(songs.size());
        const localservice::Song &song = songs[size_t(k)];
        const bool isShort = slotMs > 0 && dayMS + slotMs > shortFromMs && dayMS < shortToMs;
        qint64 from = 0;
        qint64 length = song.durationMs;
        if (isShort) {
            // A whole second inside the song, so that the slot starts at one of its marks.
            const qint64 seconds = std::max<qint64>(1, (song.durationMs - slotMs) / 1000 - 1);
            from = (qint64(i) * 7919 % seconds) * 1000;
            length = slotMs;
        }
        length = std::min(length, DayMs - dayMS);
        PlayListItem item{day,
                          dayMS,
                          QStringLiteral("b-d%1-s%2").arg(day).arg(i),
                          QString::fromStdString(song.id),
                          qint64(song.mp3->size()),
                          from,
                          from + length,
                          song.durationMs};
        daySlots.append({item, k});
        dayMS += length;
    }
    return daySlots;
}

QCoro::Task<> pairDevice(QSettings &preferences, const QString &code) {
    SystemClock clock;
    Api api(ApiSettings{QUrl(QStringLiteral("http://127.0.0.1:9")), 1000, 1000, {}}, clock);
    KeychainCredentialStore credentials;
    Device device(api, preferences, credentials, QStringLiteral("bench"));
    const QVariantMap record{{QStringLiteral("name"), QStringLiteral("Bench")},
                             {QStringLiteral("id"), QStringLiteral("bench-device")},
                             {QStringLiteral("created"), clock.nowMicros() / 1000},
                             {QStringLiteral("timezoneOffset"), qint64(0)},
                             {QStringLiteral("playlistID"), QStringLiteral("bench-playlist")}};
    device.fillFromJsonAndString(
        record,
        QString::fromStdString(localservice::LocalService::tokenForCode(code.toStdString())));
    co_await device.writeRecord();
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Prepares the player's state for a measurement."));
    parser.addHelpOption();
    const QCommandLineOption codeOption(QStringLiteral("code"), QStringLiteral("Activation code."),
                                        QStringLiteral("digits"));
    const QCommandLineOption cacheOption(QStringLiteral("song-cache"),
                                         QStringLiteral("Where the local service keeps its songs."),
                                         QStringLiteral("dir"));
    const QCommandLineOption songsOption(QStringLiteral("songs-out"),
                                         QStringLiteral("Folder for copies of the songs."),
                                         QStringLiteral("dir"));
    const QCommandLineOption scheduleOption(QStringLiteral("schedule-out"),
                                            QStringLiteral("Schedule file for the analysis."),
                                            QStringLiteral("file"));
    const QCommandLineOption slotOption(QStringLiteral("slot-ms"),
                                        QStringLiteral("Length of the short slots around now."),
                                        QStringLiteral("ms"), QStringLiteral("0"));
    parser.addOptions({codeOption, cacheOption, songsOption, scheduleOption, slotOption});
    parser.process(app);
    for (const auto &option : {codeOption, cacheOption, songsOption, scheduleOption}) {
        if (!parser.isSet(option)) {
            std::fprintf(stderr, "melodeck-bench-prepare: --%s is required\n",
                         qPrintable(option.names().constFirst()));
            return 2;
        }
    }

    try {
        const std::vector<localservice::Song> songs = localservice::generatedSongs(
            localservice::defaultSongDurationsMs(), parser.value(cacheOption).toStdString());
        const QString documents =
            QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        const QString store = Files::storeDirOf(documents);
        const QString songsOut = parser.value(songsOption);
        if (documents.isEmpty() || !QDir().mkpath(store) || !QDir().mkpath(songsOut))
            throw std::runtime_error("cannot create the music store or the song folder");
        for (const localservice::Song &song : songs) {
            const QString name = QString::fromStdString(song.id) + QStringLiteral(".mp3");
            writeFile(store + QLatin1Char('/') + name, *song.mp3);
            writeFile(songsOut + QLatin1Char('/') + name, *song.mp3);
        }

        SystemClock clock;
        const qint64 now = clock.nowMicros();
        const qint64 today = env::getDayByDate(now);
        const qint64 nowOfDayMs = (now - env::dayStart(today)) / 1000;
        const qint64 slotMs = parser.value(slotOption).toLongLong();
        QList<Slot> schedule = daySchedule(today, nowOfDayMs - ShortBeforeMs,
                                           nowOfDayMs + ShortAfterMs, slotMs, songs);
        schedule += daySchedule(today + 1, nowOfDayMs - ShortBeforeMs - DayMs,
                                nowOfDayMs + ShortAfterMs - DayMs, slotMs, songs);

        QList<PlayListItem> items;
        QFile scheduleFile(parser.value(scheduleOption));
        if (!scheduleFile.open(QIODevice::WriteOnly | QIODevice::Text))
            throw std::runtime_error("cannot write the schedule file");
        QTextStream out(&scheduleFile);
        out << "# id\tsong\tbeginUs\tendUs\tfromMs\ttoMs\tdurationMs\n";
        for (const Slot &slot : std::as_const(schedule)) {
            const PlayListItem &item = slot.item;
            items.append(item);
            out << item.id << '\t' << slot.songIndex << '\t' << item.begin() << '\t' << item.end()
                << '\t' << item.from << '\t' << item.to << '\t' << item.duration << '\n';
        }

        QSettings preferences(QStringLiteral("Melodeck"), QStringLiteral("Melodeck"));
        preferences.setValue(QString::fromLatin1(Playlist::StoreKey),
                             QString::fromUtf8(playListToJson(items)));
        QCoro::waitFor(pairDevice(preferences, parser.value(codeOption)));
        preferences.sync();
        std::printf("prepared: %lld slots, %zu songs in %s\n", static_cast<long long>(items.size()),
                    songs.size(), qPrintable(store));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "melodeck-bench-prepare: %s\n", error.what());
        return 1;
    }
    return 0;
}
