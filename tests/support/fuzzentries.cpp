/*
 * Feeds arbitrary bytes to the program's parsers and checks rules that must hold for whatever they
 * accept. An input refused with the parser's own error type ends the entry quietly; an accepted
 * one goes on through further operations, and a broken rule aborts the process. The schedule and
 * device entries write their object out, read the text into a fresh one and compare the two. Their
 * stores share one Surroundings object, while byName() picks an entry by its target name.
 */
#include "support/fuzzentries.h"

#include "api/api.h"
#include "common/json.h"
#include "common/servicefilename.h"
#include "env/era.h"
#include "platform/clock.h"
#include "platform/credentialstore.h"
#include "services/device.h"
#include "services/playlist.h"
#include "services/update_service.h"

#include <QDir>
#include <QSettings>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Aborts instead of throwing, so that no catch block on the way can hide the failure and the run
// stops at the input that caused it.
[[noreturn]] void broken(const char *rule) {
    std::fprintf(stderr, "fuzz entry: broken rule: %s\n", rule);
    std::abort();
}

// Invalid sequences become replacement characters, so every input yields a string.
QString utf8(QByteArrayView input) {
    return QString::fromUtf8(input.data(), input.size());
}

// What the stores need around them, made once: the schedule store and the device record only
// read the preferences at init() and write them when told, neither of which happens here.
struct Surroundings {
    // A fixed instant, twelve hours into day 20500 in microseconds, so that pruning in
    // storedSchedule() gives the same result on every run.
    ManualClock clock{env::dayStart(20500) + 12 * 3'600'000'000LL};
    // Built from clock, which must therefore stay declared before it.
    Api api{ApiSettings{QUrl(QStringLiteral("http://127.0.0.1:9")), 1000, 1000, {}}, clock};
    QSettings preferences{QDir::temp().filePath(QStringLiteral("melodeck-fuzz-unused.conf")),
                          QSettings::IniFormat};
    FakeCredentialStore credentials;

    // Made on first use and never destroyed: the network client must not outlive the
    // application object, which goes before static objects do.
    static Surroundings &get() {
        static Surroundings *const surroundings = new Surroundings;
        return *surroundings;
    }
};

// Each call gives a new store, so a restored schedule holds only what was read from the text.
std::unique_ptr<Playlist> makePlaylist() {
    Surroundings &s = Surroundings::get();
    return std::make_unique<Playlist>(s.api, s.preferences, s.clock, [](EDeviceStatus) {});
}

} // namespace

namespace fuzzentries {

void json(QByteArrayView input) {
    try {
        json::parse(input);
    } catch (const JsonError &) {
    }
}

void scheduleDay(QByteArrayView input) {
    QVariantList list;
    try {
        const QVariant parsed = json::parse(input);
        // Valid JSON of another kind, such as an object or a number, is no schedule day and ends
        // here.
        if (parsed.typeId() != QMetaType::QVariantList)
            return;
        list = parsed.toList();
    } catch (const JsonError &) {
        return;
    }
    const std::unique_ptr<Playlist> playlist = makePlaylist();
    try {
        // add() can refuse a list in two ways, by returning false or by throwing JsonError;
        // neither breaks a rule.
        if (!playlist->add(list))
            return;
    } catch (const JsonError &) {
        return;
    }
    playlist->toTheEnd();
    playlist->playlistDays();
    // An added day is written out and read back the same.
    const std::unique_ptr<Playlist> restored = makePlaylist();
    // Outside any try block on purpose: text the store wrote itself must be readable, so a
    // JsonError here ends the process like a broken rule.
    restored->fillFromString(QString::fromUtf8(playlist->toString()));
    if (restored->data() != playlist->data())
        broken("an added day reads back as written");
}

void deviceRecord(QByteArrayView input) {
    Surroundings &s = Surroundings::get();
    Device device(s.api, s.preferences, s.credentials, QStringLiteral("1.0.0"));
    try {
        device.fillFromString(utf8(input));
    } catch (const JsonError &) {
        return;
    }
    Device restored(s.api, s.preferences, s.credentials, QStringLiteral("1.0.0"));
    // A true result means that a token was found in the text, so toString() has to leave out one
    // that the input brought along.
    if (restored.fillFromString(QString::fromUtf8(device.toString())))
        broken("the written record holds no token");
    if (restored.name() != device.name() || restored.id() != device.id() ||
        restored.created() != device.created() ||
        restored.timezoneOffset() != device.timezoneOffset() ||
        restored.playlistID() != device.playlistID())
        broken("a record reads back as written");
}

void storedSchedule(QByteArrayView input) {
    const std::unique_ptr<Playlist> playlist = makePlaylist();
    try {
        playlist->fillFromString(utf8(input));
    } catch (const JsonError &) {
        return;
    }
    // These steps come before writing, so the comparison below covers the schedule as sorted and
    // pruned, not as it was read.
    playlist->dataSort();
    playlist->toTheEnd();
    playlist->pruneEnded(Surroundings::get().clock.nowMicros());
    const std::unique_ptr<Playlist> restored = makePlaylist();
    restored->fillFromString(QString::fromUtf8(playlist->toString()));
    if (restored->data() != playlist->data())
        broken("a stored schedule reads back as written");
}

void manifest(QByteArrayView input) {
    // The first line is the content type and the rest the body: "a/b\n{}" splits at index 3 into
    // "a/b" and "{}". Without a newline the index is -1, so the slice starts at 0 and the whole
    // input is the body.
    const qsizetype newline = input.indexOf('\n');
    const QByteArray contentType = newline < 0 ? QByteArray() : input.first(newline).toByteArray();
    const QByteArray body = input.sliced(newline + 1).toByteArray();
    QVariantMap manifest;
    try {
        manifest = update::parseManifest(body, contentType);
    } catch (const UpdateError &) {
        return;
    } catch (const JsonError &) {
        return;
    }
    // What the update check does with it: logs it, compares the versions, lists the rows.
    update::textForm(manifest);
    const QVariant version = manifest.value(QStringLiteral("version"));
    // The manifest is free-form, so the version may be absent or of another type; only a string
    // goes to the version parser, which may still refuse it.
    if (version.typeId() == QMetaType::QString) {
        try {
            update::getExtendedVersionNumber(version.toString());
        } catch (const UpdateError &) {
        }
    }
    for (const QVariant &row : manifest.value(QStringLiteral("description")).toList())
        update::textForm(row);
    for (const char *key : {"windows_file_name", "macos_file_name"}) {
        // Names found in a manifest must keep the same rules as names fed in directly; a missing
        // key gives an invalid variant and is skipped.
        const QVariant name = manifest.value(QLatin1String(key));
        if (name.typeId() == QMetaType::QString)
            installerName(name.toString().toUtf8());
    }
}

void installerName(QByteArrayView input) {
    const QString fileName = utf8(input);
    const std::optional<QString> name = update::installerFileName(fileName);
    if (!name)
        return;
    if (!ServiceFileName::isSafe(*name))
        broken("an accepted installer name is a safe file name");
    // Compared with the decoded string, not the raw bytes: "a.exe" passes for "dir/a.exe", while a
    // name altered on the way would not.
    if (!fileName.endsWith(*name))
        broken("the installer name is the last part of the manifest's name");
    if (name->contains(QLatin1Char('/')) || name->contains(QLatin1Char('\\')))
        broken("an installer name has no separator");
    // ".exe" alone has four characters, so a size of at least 5 demands something before the
    // extension.
    if (!name->endsWith(QLatin1String(".exe"), Qt::CaseInsensitive) || name->size() < 5)
        broken("an installer name is a program's name");
}

// Names match exactly, case included. An unknown one gives an empty Entry, which the caller must
// test before calling.
Entry byName(const QString &target) {
    if (target == QLatin1String("json"))
        return json;
    if (target == QLatin1String("schedule_day"))
        return scheduleDay;
    if (target == QLatin1String("device_record"))
        return deviceRecord;
    if (target == QLatin1String("stored_schedule"))
        return storedSchedule;
    if (target == QLatin1String("manifest"))
        return manifest;
    if (target == QLatin1String("installer_name"))
        return installerName;
    return {};
}

} // namespace fuzzentries
