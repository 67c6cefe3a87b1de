/*
 * Exercises the music store by laying out files on disk, giving the playlist a schedule, moving a
 * manual clock and comparing what Files reports. A song's ID is its entry name less one ".mp3",
 * and the buffer is the time from now to the end of the unbroken run of cached slots. That buffer,
 * the counted store size and the clock together decide which songs may be deleted. The store size
 * is a remembered figure, so tests count it before asking. Schedule offsets are milliseconds from
 * noon, whereas the clock and the buffer use microseconds.
 */
#include "services/files.h"
#include "api/api.h"
#include "env/era.h"
#include "platform/clock.h"
#include "services/playlist.h"
#include "support/schedulefixtures.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

using testsupport::noon;
using testsupport::runTask;
using testsupport::slot;

namespace {

// One second in microseconds, the unit of the clock and of buffer durations.
constexpr qint64 Second = 1'000'000;
} // namespace

// The music store against a real temporary documents directory. Nothing here talks to the
// service: the API client points at a port where nobody listens.
class FilesTest : public QObject {
    Q_OBJECT

    ManualClock m_clock;
    // Each object below is built from ones above it, so init() creates them in this order and
    // cleanup() destroys them in reverse.
    std::unique_ptr<QTemporaryDir> m_docs;
    std::unique_ptr<QSettings> m_preferences;
    std::unique_ptr<Api> m_api;
    std::unique_ptr<Playlist> m_playlist;
    std::unique_ptr<Files> m_files;

    QString store() const { return m_files->storeDir(); }

    /// A counted store of `bytes`: a sparse file that no slot uses beside empty songs.
    void countedStoreOf(qint64 bytes) {
        // The total equals `bytes` only while the other entries are empty files. Counting here
        // also stores the size, which canDeleteFile later depends on.
        populate({"filler.bin"}, bytes);
        QCOMPARE(runTask(m_files->getStoreSize()), bytes);
    }

    /// Creates store entries: a name ending in "/" is a directory, others sparse files.
    void populate(const QStringList &names, qint64 size = 0) {
        // Setting the documents directory doesn't create the store folder, so it has to be made
        // before entries are added.
        QVERIFY(QDir().mkpath(store()));
        for (const QString &name : names) {
            if (name.endsWith(QLatin1Char('/'))) {
                QVERIFY(QDir(store()).mkpath(name));
                continue;
            }
            // Opening for writing truncates an existing entry, and resize then sets its length
            // without writing data, so stores of hundreds of megabytes cost little disk space.
            QFile file(store() + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(size));
        }
    }

private Q_SLOTS:
    void init() {
        m_docs = std::make_unique<QTemporaryDir>();
        QVERIFY(m_docs->isValid());
        m_clock.set(noon());
        m_preferences = std::make_unique<QSettings>(m_docs->filePath(QStringLiteral("prefs.conf")),
                                                    QSettings::IniFormat);
        m_api = std::make_unique<Api>(
            ApiSettings{QUrl(QStringLiteral("http://127.0.0.1:9")), 500, 500, {}}, m_clock);
        m_playlist =
            std::make_unique<Playlist>(*m_api, *m_preferences, m_clock, [](EDeviceStatus) {});
        const QString documents = m_docs->path();
        m_files = std::make_unique<Files>(*m_playlist, m_clock, [documents] { return documents; });
        // Only the directory is set here; the store isn't opened. Opening would remove empty
        // files, which most tests use as cached songs.
        m_files->useDocumentsDirectory(documents);
    }

    void cleanup() {
        // Users go before what they use. The settings must also go before the temporary directory,
        // because QSettings may still write prefs.conf when destroyed.
        m_files.reset();
        m_playlist.reset();
        m_api.reset();
        m_preferences.reset();
        m_docs.reset();
    }

    void initialState() {
        // Before a first computation the signal value and the duration disagree: the signal starts
        // at ten thousand million, the duration at 0.
        QCOMPARE(m_files->bufferSignal(), 10'000'000'000.0);
        QCOMPARE(m_files->bufferDuration(), 0);
        QCOMPARE(m_files->storeSize(), 0);
        QVERIFY(!m_files->busy());
        QVERIFY(!m_files->isClearing());
    }

    void initSetsStoreDir_data() {
        QTest::addColumn<QString>("documents");
        QTest::addColumn<bool>("expected");
        QTest::newRow("documents found") << QStringLiteral("/nonexistent/docs") << true;
        QTest::newRow("no documents directory") << QString() << false;
    }
    void initSetsStoreDir() {
        QFETCH(QString, documents);
        QFETCH(bool, expected);
        // A separate instance is used because the documents lookup is handed over at construction
        // and differs per row.
        Files files(*m_playlist, m_clock, [documents] { return documents; });
        if (!expected) {
            // Ready from an earlier set-up, so that the failed one is seen to take it back.
            files.useDocumentsDirectory(m_docs->path());
            runTask(files.openStore());
            QVERIFY(files.ready());
        }
        // The directory need not exist for init() to succeed; an empty path is what makes it fail,
        // and that also withdraws an earlier ready state.
        QCOMPARE(runTask(files.init()), expected);
        QCOMPARE(files.ready(), expected);
        if (expected) {
            QCOMPARE(files.appDocDir(), documents);
            QCOMPARE(files.storeDir(), documents + QStringLiteral("/.MusicStore"));
            QVERIFY(!QFileInfo::exists(files.storeDir())); // only the first listing creates it
        }
    }

    // Each row gives a schedule, the store's entries and the time, then the expected buffer in
    // microseconds and the number of slots left in the playlist after past ones are dropped.
    void buffer_data() {
        QTest::addColumn<QList<PlayListItem>>("schedule");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<qint64>("nowAfterNoon"); // µs
        QTest::addColumn<std::optional<QString>>("withoutID");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<int>("itemsLeft");
        const std::optional<QString> none;
        const QStringList ab{"a.mp3", "b.mp3"};

        QTest::newRow("empty schedule")
            << QList<PlayListItem>{} << ab << qint64(0) << none << qint64(0) << 0;
        // The run has to start with the first remaining slot, so two cached songs behind a missing
        // one add nothing.
        QTest::newRow("first item uncached, later ones cached")
            << QList<PlayListItem>{slot("c", 0, 60000), slot("a", 60000, 60000),
                                   slot("b", 120000, 60000)}
            << ab << qint64(0) << none << qint64(0) << 3;
        // The run begins before noon and breaks at "c", 90 s after noon. The later slot of "a" is
        // cached but lies behind the break, so it doesn't count.
        QTest::newRow("cached run up to the first uncached item")
            << QList<PlayListItem>{slot("a", -30000, 60000), slot("b", 30000, 60000),
                                   slot("c", 90000, 60000), slot("a", 150000, 60000)}
            << ab << qint64(0) << none << 90 * Second << 4;
        // The buffer is a span, not a sum of lengths: "b" ends at 3600 s + 60 s = 3660 s, although
        // only 120 s of music are scheduled.
        QTest::newRow("a gap between cached slots counts")
            << QList<PlayListItem>{slot("a", 0, 60000), slot("b", 3600000, 60000)} << ab
            << qint64(0) << none << 3660 * Second << 2;
        // "x" ended a minute ago and is dropped. "c" ends at this very instant, so it is kept, and
        // as it isn't cached it holds the buffer at 0.
        QTest::newRow("slot ending exactly now stays")
            << QList<PlayListItem>{slot("x", -120000, 60000), slot("c", -60000, 60000),
                                   slot("a", 0, 60000)}
            << ab << qint64(0) << none << qint64(0) << 2;
        // One microsecond later "c" is dropped too. "a" becomes the first slot and ends 60 s after
        // noon, which is 60 s less 1 µs from now.
        QTest::newRow("slot ended a microsecond ago goes")
            << QList<PlayListItem>{slot("x", -120000, 60000), slot("c", -60000, 60000),
                                   slot("a", 0, 60000)}
            << ab << qint64(1) << none << 60 * Second - 1 << 1;
        // The named song is treated as if it weren't cached, so the run ends where "b" begins.
        QTest::newRow("without a song")
            << QList<PlayListItem>{slot("a", 0, 60000), slot("b", 60000, 60000)} << ab << qint64(0)
            << std::optional<QString>("b") << 60 * Second << 2;
        // Both "a.mp3" and "a" yield the ID "a". Leaving the song out removes just one of them, so
        // the other still carries the run to 120 s.
        QTest::newRow("without one of two entries of a song")
            << QList<PlayListItem>{slot("a", 0, 60000), slot("b", 60000, 60000)}
            << QStringList{"a.mp3", "a", "b.mp3"} << qint64(0) << std::optional<QString>("a")
            << 120 * Second << 2;
        // Matching uses the derived IDs: "x.mp3.mp3" gives "x.mp3" and the folder gives "sub".
        // "A.MP3" keeps its upper-case suffix, so the slot for "A" isn't found and the run stops
        // at 180 s.
        QTest::newRow("stray entries count as songs")
            << QList<PlayListItem>{slot("notes.txt", 0, 60000), slot("x.mp3", 60000, 60000),
                                   slot("sub", 120000, 60000), slot("A", 180000, 60000)}
            << QStringList{"notes.txt", "x.mp3.mp3", "sub/", "A.MP3"} << qint64(0) << none
            << 180 * Second << 4;
        // "a/b" breaks the run at 60 s, even though "a" and "b" are both cached.
        QTest::newRow("unsafe name never reaches past")
            << QList<PlayListItem>{slot("a", 0, 60000), slot("a/b", 60000, 60000),
                                   slot("b", 120000, 60000)}
            << ab << qint64(0) << none << 60 * Second << 3;
    }
    // Empty files are deleted when the store is opened, while a folder and a file with content
    // stay. Without this step an interrupted or empty file would be taken for a cached song by its
    // name alone.
    void openingTheStoreRemovesEmptyFiles() {
        populate({"empty.mp3", "other-empty"}); // zero bytes: no song, yet "cached"
        populate({"song.mp3"}, 1000);
        populate({"folder/"});
        m_files->useDocumentsDirectory(m_docs->path());
        runTask(m_files->openStore());
        QVERIFY(m_files->ready());
        QStringList left = QDir(store()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                   QDir::NoDotAndDotDot);
        left.sort();
        QCOMPARE(left, (QStringList{"folder", "song.mp3"}));
    }

    void buffer() {
        QFETCH(QList<PlayListItem>, schedule);
        QFETCH(QStringList, entries);
        QFETCH(qint64, nowAfterNoon);
        QFETCH(std::optional<QString>, withoutID);
        QFETCH(qint64, expected);
        QFETCH(int, itemsLeft);
        populate(entries);
        testsupport::setSchedule(*m_playlist, schedule);
        // The schedule is anchored at noon, so moving the clock alone makes slots pass.
        m_clock.set(noon() + nowAfterNoon);
        const qint64 before = m_files->bufferDuration();
        QSignalSpy notified(m_files.get(), &Files::bufferSignalChanged);

        QCOMPARE(runTask(m_files->continuousPlayback(withoutID)), expected);
        QCOMPARE(m_playlist->data().size(), itemsLeft);
        // A computation that leaves a song out is only a question: it returns its result but
        // neither replaces the stored buffer nor notifies.
        QCOMPARE(m_files->bufferDuration(), withoutID ? before : expected);
        QCOMPARE(notified.size(), withoutID ? 0 : 1);
    }

    void bufferSignalNotifiesEveryStore() {
        populate({"a.mp3"});
        testsupport::setSchedule(*m_playlist, {slot("a", 0, 60000)});
        QSignalSpy notified(m_files.get(), &Files::bufferSignalChanged);
        QCOMPARE(runTask(m_files->continuousPlayback()), 60 * Second);
        // The same value is stored and announced again, so listeners can't take the signal to mean
        // that the buffer differs.
        QCOMPARE(runTask(m_files->continuousPlayback()), 60 * Second);
        QCOMPARE(notified.size(), 2);
        QCOMPARE(runTask(m_files->continuousPlayback(QStringLiteral("a"))), 0);
        QCOMPARE(notified.size(), 2);
        QCOMPARE(runTask(m_files->clear()), true);
        QCOMPARE(notified.size(), 3);
        QCOMPARE(m_files->bufferDuration(), 0);
    }

    // At or below the pressure threshold, deletion depends on how many whole seconds of buffer
    // would be lost.
    void canDeleteBelowPressure_data() {
        QTest::addColumn<qint64>("firstEndMs"); // after noon
        QTest::addColumn<qint64>("secondEndMs");
        QTest::addColumn<QString>("songID");
        QTest::addColumn<bool>("expected");
        // Whole seconds are taken before the subtraction.
        QTest::newRow("100.9 s against 95.0 s") << qint64(95000) << qint64(100900) << "b" << true;
        // 100 - 94 loses 6 s and is refused, while the row above loses 100 - 95 = 5 s and is
        // allowed. The exact differences, 5.2 s and 5.9 s, would rank the two the other way round.
        QTest::newRow("100.1 s against 94.9 s") << qint64(94900) << qint64(100100) << "b" << false;
        // Leaving out a song that isn't in the store changes nothing, so the loss is 0 s.
        QTest::newRow("song without a file") << qint64(95000) << qint64(100900) << "z" << true;
        // Without the first slot's song the run can't start, and the whole buffer of 100 s would
        // be lost.
        QTest::newRow("song of the first slot") << qint64(95000) << qint64(100900) << "a" << false;
    }
    void canDeleteBelowPressure() {
        QFETCH(qint64, firstEndMs);
        QFETCH(qint64, secondEndMs);
        QFETCH(QString, songID);
        QFETCH(bool, expected);
        populate({"a.mp3", "b.mp3"});
        // "a" is already playing at noon and ends at firstEndMs, where "b" follows without a gap.
        // The buffer is therefore secondEndMs with both songs and firstEndMs without "b".
        testsupport::setSchedule(*m_playlist, {slot("a", -10000, firstEndMs + 10000),
                                               slot("b", firstEndMs, secondEndMs - firstEndMs)});
        // This is the largest size at which the buffer rule still applies; one byte more would
        // switch to the hour rule.
        countedStoreOf(309'000'000);
        QCOMPARE(runTask(m_files->canDeleteFile(songID)), expected);
        // The full buffer is stored; the one without the song is not.
        QCOMPARE(m_files->bufferDuration(), secondEndMs * 1000);
    }

    // The same song and schedule meet both rules on either side of the limit, so only the store
    // size can change the answer.
    void pressureThreshold_data() {
        QTest::addColumn<qint64>("storeSize");
        QTest::addColumn<bool>("expected");
        // The song's only slot is two hours away: the hour rule lets it go, the buffer rule not.
        QTest::newRow("309,000,000: buffer rule") << qint64(309'000'000) << false;
        QTest::newRow("309,000,001: hour rule") << qint64(309'000'001) << true;
    }
    void pressureThreshold() {
        QFETCH(qint64, storeSize);
        QFETCH(bool, expected);
        populate({"a.mp3"});
        // The gap before the slot counts, so the buffer is 7260 s with the song and 0 without it.
        // The buffer rule refuses that loss, whereas the hour rule sees no start within the next
        // hour.
        testsupport::setSchedule(*m_playlist, {slot("a", 7'200'000, 60000)});
        countedStoreOf(storeSize);
        QCOMPARE(runTask(m_files->canDeleteFile(QStringLiteral("a"))), expected);
    }

    // Above the threshold a song is kept only if one of its slots begins strictly after now and
    // strictly before an hour from now. Both edges are therefore deletable, and a microsecond
    // inside either edge is not.
    void hourWindow_data() {
        QTest::addColumn<qint64>("beginAfterNow"); // µs
        QTest::addColumn<QString>("songID");
        QTest::addColumn<bool>("expected");
        QTest::newRow("begins exactly now") << qint64(0) << "a" << true;
        QTest::newRow("begins a microsecond from now") << qint64(1) << "a" << false;
        QTest::newRow("begins a microsecond short of an hour") << 3600 * Second - 1 << "a" << false;
        QTest::newRow("begins exactly an hour from now") << 3600 * Second << "a" << true;
        // A slot that has begun no longer protects its file under this rule.
        QTest::newRow("already playing") << -Second << "a" << true;
        QTest::newRow("another song is due") << 60 * Second << "b" << true;
    }
    void hourWindow() {
        QFETCH(qint64, beginAfterNow);
        QFETCH(QString, songID);
        QFETCH(bool, expected);
        populate({"a.mp3", "b.mp3"});
        testsupport::setSchedule(*m_playlist, {slot("a", 0, 60000)});
        // The slot stays at noon and the clock moves instead. For a slot 60 s ahead the clock
        // reads 11:59:00; for the row with a negative offset it reads one second past noon.
        m_clock.set(noon() - beginAfterNow);
        // Well above the threshold, so the hour rule decides each row.
        countedStoreOf(400'000'000);
        QCOMPARE(runTask(m_files->canDeleteFile(songID)), expected);
    }

    // For the unsafe IDs the table creates the very file that simply joining the folder, the ID
    // and ".mp3" would reach. A refusal is thus told apart from a file that just wasn't there.
    void deleteFileById_data() {
        QTest::addColumn<QString>("songID");
        QTest::addColumn<QString>(
            "existing"); // relative to the documents directory; "/" ends a folder
        QTest::addColumn<bool>("expected");
        QTest::newRow("cached song") << "a"
                                     << ".MusicStore/a.mp3" << true;
        QTest::newRow("no such file") << "a"
                                      << ".MusicStore/other.mp3" << false;
        // A folder isn't a song even if its name fits, so it must survive.
        QTest::newRow("folder named like the song") << "a"
                                                    << ".MusicStore/a.mp3/" << false;
        // Joined to the store path, this ID would lead out of the store to x.mp3 in the documents
        // directory.
        QTest::newRow("parent path") << "../x"
                                     << "x.mp3" << false;
        QTest::newRow("sub path") << "a/b"
                                  << ".MusicStore/a/b.mp3" << false;
        QTest::newRow("backslash") << "a\\b"
                                   << ".MusicStore/a\\b.mp3" << false;
        // An empty ID would give the name ".mp3", and the two rows below give "..mp3" and
        // "...mp3". Such files can exist, yet the IDs are refused.
        QTest::newRow("empty") << ""
                               << ".MusicStore/.mp3" << false;
        QTest::newRow("dot") << "."
                             << ".MusicStore/..mp3" << false;
        QTest::newRow("dot dot") << ".."
                                 << ".MusicStore/...mp3" << false;
    }
    void deleteFileById() {
        QFETCH(QString, songID);
        QFETCH(QString, existing);
        QFETCH(bool, expected);
        populate({"keep.mp3"}, 1000);
        const QString path = m_docs->filePath(existing);
        if (existing.endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir().mkpath(path));
        } else {
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // Counted with the row's own file in place, so the remembered size is known before the
        // deletion.
        const qint64 sizeBefore = runTask(m_files->getStoreSize());
        // Not counted yet: only a recount after a deletion sees it.
        populate({"late.mp3"}, 5);

        QCOMPARE(runTask(m_files->deleteFileById(songID)), expected);
        // In the "no such file" row this checks that the unrelated other.mp3 is still there.
        QCOMPARE(QFileInfo::exists(path), !expected);
        QVERIFY(QFileInfo::exists(store() + QStringLiteral("/keep.mp3")));
        if (expected) {
            // The target was empty, so the recount finds 1000 bytes of keep.mp3 and 5 of late.mp3.
            // Without a deletion the remembered size stays, although late.mp3 is on disk.
            QCOMPARE(m_files->storeSize(), 1005);
        } else {
            QCOMPARE(m_files->storeSize(), sizeBefore);
        }
    }

    void deleteWithoutStoreDir() {
        m_files->storeDir().clear();
        QCOMPARE(runTask(m_files->deleteFileById(QStringLiteral("a"))), false);
    }

    void needForDownloads() {
        populate({"a.mp3", "e.mp3"});
        // Twelve slots name ten distinct songs. Two are cached, six have IDs that can't be plain
        // file names, and "b" and "d" remain, each scheduled twice.
        testsupport::setSchedule(*m_playlist,
                                 {slot("b", 0, 1000, "id1"), slot("a", 1000, 1000, "id2"),
                                  slot("a/b", 2000, 1000, "id3"), slot("b", 3000, 1000, "id4"),
                                  slot("d", 4000, 1000, "id5"), slot("../x", 5000, 1000, "id6"),
                                  slot("", 6000, 1000, "id7"), slot(".", 7000, 1000, "id8"),
                                  slot("..", 8000, 1000, "id9"), slot("c\\d", 9000, 1000, "id10"),
                                  slot("e", 10000, 1000, "id11"), slot("d", 11000, 1000, "id12")});
        // IDs keep the order of their first appearance. Unsafe ones are still listed here; they
        // are dropped only when downloads are chosen.
        QCOMPARE(m_files->uniqSongIDFromPlaylist(),
                 (QStringList{"b", "a", "a/b", "d", "../x", "", ".", "..", "c\\d", "e"}));
        const QList<PlayListItem> needed = runTask(m_files->needForDownloads());
        QCOMPARE(needed.size(), 2);
        // A repeated song is represented by its earliest slot: id1 rather than id4 for "b", and
        // id5 rather than id12 for "d".
        QCOMPARE(needed[0].id, QStringLiteral("id1"));
        QCOMPARE(needed[1].id, QStringLiteral("id5"));
    }

    void nothingNeededForEmptySchedule() {
        populate({"a.mp3"});
        QVERIFY(runTask(m_files->needForDownloads()).isEmpty());
    }

    // An ID is the entry's name with at most one lower-case ".mp3" removed from its end. Other
    // files, hidden ones and folders are listed too, under their full names.
    void storeEntries_data() {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("song files") << QStringList{"a.mp3", "b.mp3"} << QStringList{"a", "b"};
        QTest::newRow("suffix is case sensitive") << QStringList{"A.MP3"} << QStringList{"A.MP3"};
        QTest::newRow("only one suffix goes") << QStringList{"x.mp3.mp3"} << QStringList{"x.mp3"};
        QTest::newRow("stray file") << QStringList{"notes.txt"} << QStringList{"notes.txt"};
        QTest::newRow("hidden file") << QStringList{".hidden"} << QStringList{".hidden"};
        QTest::newRow("suffix not at the end") << QStringList{"a.mp3x"} << QStringList{"a.mp3x"};
        QTest::newRow("folder") << QStringList{"sub/"} << QStringList{"sub"};
    }
    void storeEntries() {
        QFETCH(QStringList, entries);
        QFETCH(QStringList, ids);
        populate(entries);
        QStringList found = runTask(m_files->uniqSongIDFromFileStore());
        // Both sides are sorted because the order of a directory listing isn't part of the check.
        found.sort();
        ids.sort();
        QCOMPARE(found, ids);
    }

    void storeSizeCountsEveryEntry() {
        populate({"a.mp3"}, 123'456'789);
        populate({"notes.txt"}, 1000);
        populate({"sub/"});
        // A folder counts with the size the file system reports for it, not its contents.
        QFile inner(store() + QStringLiteral("/sub/inner.mp3"));
        QVERIFY(inner.open(QIODevice::WriteOnly));
        QVERIFY(inner.resize(50'000'000));
        inner.close();
        // The reported size of a folder varies between file systems, so it is read rather than
        // assumed. The 50,000,000 bytes inside must not appear in the total.
        const qint64 folder = QFileInfo(store() + QStringLiteral("/sub")).size();
        QCOMPARE(runTask(m_files->getStoreSize()), 123'456'789 + 1000 + folder);
        QCOMPARE(m_files->storeSize(), 123'456'789 + 1000 + folder);
    }

    void missingStoreDir() {
        populate({"a.mp3"}, 5);
        QCOMPARE(runTask(m_files->getStoreSize()), 5);
        QVERIFY(QDir(store()).removeRecursively());
        // A missing folder counts as 0 and overwrites the remembered 5 bytes instead of leaving
        // them.
        QCOMPARE(runTask(m_files->getStoreSize()), 0);
        QCOMPARE(m_files->storeSize(), 0);
        QVERIFY(!QFileInfo::exists(store())); // counting does not create it
        QVERIFY(runTask(m_files->getDirFiles(store())).isEmpty());
        QVERIFY(runTask(m_files->getDirFiles(std::nullopt)).isEmpty());
        // This has to come after the check that the folder is absent, because filesInStore()
        // creates it.
        QVERIFY(runTask(m_files->filesInStore()).isEmpty());
        QVERIFY(QFileInfo(store()).isDir()); // listing does
    }

    // Neither "deep" nor "er" exists beforehand, so the first listing has to create the whole
    // chain of folders.
    void nestedStoreDirIsCreated() {
        m_files->useDocumentsDirectory(m_docs->filePath(QStringLiteral("deep/er")));
        QCOMPARE(m_files->storeDir(), m_docs->filePath(QStringLiteral("deep/er/.MusicStore")));
        QVERIFY(runTask(m_files->uniqSongIDFromFileStore()).isEmpty());
        QVERIFY(QFileInfo(m_files->storeDir()).isDir());
    }

    void unusableStoreDir_data() {
        QTest::addColumn<bool>("set");
        QTest::newRow("not set") << false;
        QTest::newRow("a file in its place") << true;
    }
    void unusableStoreDir() {
        QFETCH(bool, set);
        if (set) {
            // A plain file occupies the store's path, so the folder can't be created or listed.
            QFile blocker(store());
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        } else {
            // Built without a documents lookup and never given a directory, this instance has no
            // store path.
            m_files = std::make_unique<Files>(*m_playlist, m_clock);
        }
        testsupport::setSchedule(*m_playlist, {slot("a", 0, 60000)});
        // An unusable store is reported by an exception, not by an empty result, which a caller
        // could mistake for a store with no songs.
        QVERIFY_THROWS_EXCEPTION(std::exception, runTask(m_files->filesInStore()));
        QVERIFY_THROWS_EXCEPTION(std::exception, runTask(m_files->uniqSongIDFromFileStore()));
        QVERIFY_THROWS_EXCEPTION(std::exception, runTask(m_files->continuousPlayback()));
        QVERIFY_THROWS_EXCEPTION(std::exception, runTask(m_files->needForDownloads()));
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 runTask(m_files->canDeleteFile(QStringLiteral("a"))));
        // Unlike the calls above, clear() turns the failure into a false result, and it must not
        // leave the clearing flag on.
        QCOMPARE(runTask(m_files->clear()), false);
        QVERIFY(!m_files->isClearing());
    }

    void clearRemovesTheStore() {
        // Here the size applies to the two songs, while "sub/" ignores it. The folder shows that
        // clearing removes the tree, not just song files.
        populate({"a.mp3", "b.mp3", "sub/"}, 2000);
        testsupport::setSchedule(*m_playlist, {slot("a", 0, 60000)});
        QCOMPARE(runTask(m_files->continuousPlayback()), 60 * Second);
        runTask(m_files->getStoreSize());
        QVERIFY(m_files->storeSize() > 0);
        // The spies are attached after the buffer was computed, so the single notification counted
        // below belongs to clear().
        QSignalSpy clearing(m_files.get(), &Files::isClearingChanged);
        QSignalSpy notified(m_files.get(), &Files::bufferSignalChanged);

        QCOMPARE(runTask(m_files->clear()), true);
        QVERIFY(!QFileInfo::exists(store()));
        QCOMPARE(m_files->storeSize(), 0);
        QCOMPARE(m_files->bufferDuration(), 0);
        QCOMPARE(notified.size(), 1);
        // The flag goes on and then off, with the new value carried as the signal's argument.
        QCOMPARE(clearing.size(), 2);
        QCOMPARE(clearing[0][0].toBool(), true);
        QCOMPARE(clearing[1][0].toBool(), false);
        QVERIFY(!m_files->isClearing());
        // The next listing brings it back.
        QVERIFY(runTask(m_files->filesInStore()).isEmpty());
        QVERIFY(QFileInfo(store()).isDir());
    }

    void clearFails_data() {
        QTest::addColumn<bool>("storeDirSet");
        QTest::newRow("store directory missing") << true;
        QTest::newRow("store directory not set") << false;
    }
    void clearFails() {
        QFETCH(bool, storeDirSet);
        if (storeDirSet) {
            // A buffer computed before the directory went away.
            populate({"a.mp3"});
            testsupport::setSchedule(*m_playlist, {slot("a", 0, 60000)});
            QCOMPARE(runTask(m_files->continuousPlayback()), 60 * Second);
            // Removed behind the store's back: the folder is gone while the buffer of 60 s is
            // still remembered.
            QVERIFY(QDir(store()).removeRecursively());
        } else {
            m_files = std::make_unique<Files>(*m_playlist, m_clock);
        }
        const qint64 before = m_files->bufferDuration();
        QSignalSpy clearing(m_files.get(), &Files::isClearingChanged);
        QCOMPARE(runTask(m_files->clear()), false);
        QCOMPARE(clearing.size(), 2);
        QVERIFY(!m_files->isClearing());
        // A failed clear keeps the last buffer, in contrast to a successful one, which resets it
        // to 0.
        QCOMPARE(m_files->bufferDuration(), before);
    }

    void saveSongWritesOnlyTheSong() {
        populate({"tone-a.mp3"}, 10 * 1024 * 1024); // an earlier copy is replaced
        const QByteArray song("ID3 the song's bytes");
        // The result is the number of bytes written. The earlier copy is far longer than the new
        // song, so leftover content would show in the comparison below.
        QCOMPARE(runTask(m_files->saveSong(QStringLiteral("tone-a"), song)), song.size());
        QFile file(store() + QStringLiteral("/tone-a.mp3"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), song);
        // Nothing but the song may appear in the store: every entry counts as cached music.
        QCOMPARE(QDir(store()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{QStringLiteral("tone-a.mp3")});
    }

    void saveSongClearsWhatAKilledRunLeft() {
        // A run killed while writing leaves its temporary files beside the store, where nothing
        // counts them against the store's size; the next run's first save removes them.
        const QString partial = store() + QStringLiteral(".partial");
        QVERIFY(QDir().mkpath(partial));
        QVERIFY(QDir().mkpath(store()));
        // One leftover bears the name of the song about to be saved and the other doesn't; both
        // have to go.
        for (const QString &name : {QStringLiteral("tone-a.k1LLed"), QStringLiteral("tone-z.Xy")}) {
            QFile leftover(partial + QLatin1Char('/') + name);
            QVERIFY(leftover.open(QIODevice::WriteOnly));
            leftover.write(QByteArray(4096, 'l'));
        }
        runTask(m_files->saveSong(QStringLiteral("tone-a"), QByteArray("song")));
        QCOMPARE(QDir(partial).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
        QVERIFY(QFileInfo::exists(store() + QStringLiteral("/tone-a.mp3")));
    }

    void saveSongFailure_data() {
        QTest::addColumn<QString>("blocker"); // a file put where a folder is needed
        QTest::addColumn<QString>("songID");
        // Saving doesn't create the store folder as listing does; if it is missing, the save
        // throws.
        QTest::newRow("store folder missing") << ""
                                              << "tone-a";
        QTest::newRow("store is a file") << ".MusicStore"
                                         << "tone-a";
        QTest::newRow("no room beside the store") << ".MusicStore.partial"
                                                  << "tone-a";
        // The ID would place the song beside the store, in the documents directory itself.
        QTest::newRow("not a plain file name") << ""
                                               << "../tone-a";
    }
    void saveSongFailure() {
        QFETCH(QString, blocker);
        QFETCH(QString, songID);
        // The two rows left out need no preparation: the blocking file takes the store's own path,
        // or the ID is refused. The others get either a store path that doesn't exist or a store
        // with an empty tone-a.mp3 as the earlier copy.
        if (blocker != QLatin1String(".MusicStore") && !songID.contains(QLatin1Char('/'))) {
            if (blocker.isEmpty())
                m_files->useDocumentsDirectory(m_docs->filePath(QStringLiteral("missing")));
            else
                populate({"tone-a.mp3"});
        }
        if (!blocker.isEmpty()) {
            QFile file(m_docs->filePath(blocker));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // True only when the room beside the store is blocked, as that is the one row where
        // populate() ran. The old copy has 0 bytes, so a size of 0 afterwards means that it wasn't
        // replaced.
        const bool hadSong = QFileInfo(store() + QStringLiteral("/tone-a.mp3")).isFile();
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 runTask(m_files->saveSong(songID, QByteArray("new song"))));
        // The earlier copy stays as it was, and no temporary file is left behind.
        if (hadSong)
            QCOMPARE(QFileInfo(store() + QStringLiteral("/tone-a.mp3")).size(), 0);
        const QDir partial(store() + QStringLiteral(".partial"));
        // Where a plain file blocks this path, QDir doesn't see a directory and the check is
        // skipped.
        if (partial.exists())
            QVERIFY(partial.isEmpty());
        // This is where "../tone-a" would have landed.
        QVERIFY(!QFileInfo::exists(m_docs->filePath(QStringLiteral("tone-a.mp3"))));
    }

    void writeToFile() {
        const QString path = m_docs->filePath(QStringLiteral("logo.png"));
        runTask(m_files->writeToFile(QByteArray("a longer first content"), path));
        // The second content is shorter on purpose: if the file weren't truncated, the tail of the
        // first would remain.
        runTask(m_files->writeToFile(QByteArray("short"), path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("short"));
    }

    void failedWriteLeavesNoFile() {
        const QString path = m_docs->filePath(QStringLiteral("missing/logo.png"));
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 runTask(m_files->writeToFile(QByteArray("x"), path)));
        QVERIFY(!QFileInfo::exists(path));
        // The missing parent folder isn't created on the way to the failure either.
        QVERIFY(!QFileInfo::exists(m_docs->filePath(QStringLiteral("missing"))));
    }
};

// Runs the tests under a QCoreApplication, which supplies the event loop without needing a
// display.
QTEST_GUILESS_MAIN(FilesTest)
#include "filestest.moc"
