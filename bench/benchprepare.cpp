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
//   - with --long-slot-ms one long slot instead, from a few seconds before now, of a tone song
//     longer than it made for the purpose, so that one play session runs that long;
//   - the same schedule goes to a text file for the analysis of the recording
//   (melodeck-soundprobe);
//   - the operator's last choice was to play, so the player resumes music by itself at launch.
//
// Usage: melodeck-bench-prepare --code DIGITS --song-cache DIR --songs-out DIR --schedule-out FILE
//                               [--slot-ms MS]     (0, the default: whole songs throughout)
//                               [--long-slot-ms MS]

#include "api/api.h"
#include "env/era.h"
#include "env/playlistitem.h"
#include "platform/clock.h"
#include "platform/credentialstore.h"
#include "services/device.h"
#include "services/files.h"
#include "services/playbackpolicy.h"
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
// The long slot begins this long before now, so that the launch falls into it.
constexpr qint64 LongSlotLeadMs = 5'000;
// Its song is this much longer than the slot.
constexpr qint64 LongSongExtraMs = 60'000;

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

// Where the schedule leaves whole songs: short slots around now, or one long slot.
struct Layout {
    qint64 shortFromMs = 0; // time of day
    qint64 shortToMs = 0;
    qint64 slotMs = 0;       // 0: no short slots
    qint64 longBeginMs = -1; // time of day; outside the day: no long slot
    qint64 longMs = 0;
    int longSong = -1; // index into the songs
};

// One day of adjacent slots; consecutive slots play different songs.
QList<Slot> daySchedule(qint64 day, const Layout &layout,
                        const std::vector<localservice::Song> &songs) {
    const qint64 shortFromMs = layout.shortFromMs;
    const qint64 shortToMs = layout.shortToMs;
    const qint64 slotMs = layout.slotMs;
    const int catalogue = layout.longSong >= 0 ? layout.longSong : int(songs.size());
    QList<Slot> daySlots;
    qint64 dayMS = 0;
    for (int i = 0; dayMS < DayMs; ++i) {
        const bool isLong = layout.longSong >= 0 && dayMS == layout.longBeginMs;
        const int k = isLong ? layout.longSong : i % catalogue;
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
        if (isLong)
            length = layout.longMs;
        else if (dayMS < layout.longBeginMs && dayMS + length > layout.longBeginMs)
            length = layout.longBeginMs - dayMS; // cut where the long slot begins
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
    const QCommandLineOption longSlotOption(
        QStringLiteral("long-slot-ms"),
        QStringLiteral("One slot this long from a few seconds before now, of a longer song."),
        QStringLiteral("ms"), QStringLiteral("0"));
    parser.addOptions(
        {codeOption, cacheOption, songsOption, scheduleOption, slotOption, longSlotOption});
    parser.process(app);
    for (const auto &option : {codeOption, cacheOption, songsOption, scheduleOption}) {
        if (!parser.isSet(option)) {
            std::fprintf(stderr, "melodeck-bench-prepare: --%s is required\n",
                         qPrintable(option.names().constFirst()));
            return 2;
        }
    }

    try {
        const qint64 longSlotMs = parser.value(longSlotOption).toLongLong();
        std::vector<int> durations = localservice::defaultSongDurationsMs();
        if (longSlotMs > 0)
            durations.push_back(int(longSlotMs + LongSongExtraMs));
        const std::vector<localservice::Song> songs =
            localservice::generatedSongs(durations, parser.value(cacheOption).toStdString());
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
        Layout layout{nowOfDayMs - ShortBeforeMs, nowOfDayMs + ShortAfterMs, slotMs};
        if (longSlotMs > 0) {
            layout.slotMs = 0;
            layout.longBeginMs = nowOfDayMs - LongSlotLeadMs;
            layout.longMs = longSlotMs;
            layout.longSong = int(songs.size()) - 1;
        }
        QList<Slot> schedule = daySchedule(today, layout, songs);
        // Tomorrow, the same times of day lie a day further on.
        Layout tomorrow = layout;
        tomorrow.shortFromMs -= DayMs;
        tomorrow.shortToMs -= DayMs;
        tomorrow.longBeginMs -= DayMs;
        schedule += daySchedule(today + 1, tomorrow, songs);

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
        preferences.setValue(QLatin1String(PlaybackPolicy::IntentKey),
                             QLatin1String(PlaybackPolicy::IntentPlay));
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
