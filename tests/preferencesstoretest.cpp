/*
 * Runs openPreferencesStore against real INI files in a temporary folder and checks both the
 * returned store and what is left on disk. A test puts bytes at m_file, or leaves it missing, and
 * then calls open(), which passes on a way to create the QSettings and a clock that stands still.
 * Because the time is fixed, the name of a file set aside can be predicted to the second. init
 * gives each test row a folder of its own, so keptFiles() never counts what another row left
 * behind.
 */
#include "app/preferencesstore.h"
#include "common/preferences.h"
#include "platform/clock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// Opening a real preferences file that may be unreadable.
class PreferencesStoreTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_folder;
    QString m_file;
    // 14:00:03.250 local time on 16 December 2026.
    ManualClock m_clock{QDateTime(QDate(2026, 12, 16), QTime(14, 0, 3, 250)).toMSecsSinceEpoch() *
                        1000};

    // The lambda reads m_file at the moment it is called, so init must have set the path by then.
    std::unique_ptr<QSettings> open() {
        return openPreferencesStore(
            [this] { return std::make_unique<QSettings>(m_file, QSettings::IniFormat); }, m_clock);
    }

    // A failing QVERIFY or QCOMPARE returns from this helper only: the failure is recorded, but
    // the calling test goes on.
    void writeFile(const QString &path, const QByteArray &bytes) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
    }

    // A file that cannot be opened and an empty file look the same here: both give an empty array.
    QByteArray readFile(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QStringList keptFiles() const {
        return QDir(m_folder).entryList({QStringLiteral("Melodeck.conf.unreadable-*")}, QDir::Files,
                                        QDir::Name);
    }

private Q_SLOTS:
    void init() {
        // A test without data rows has no tag, so its folder name simply ends in the hyphen.
        m_folder = m_dir.filePath(QString::fromLatin1(QTest::currentTestFunction()) + '-' +
                                  QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
        QVERIFY(QDir().mkpath(m_folder));
        m_file = m_folder + QStringLiteral("/Melodeck.conf");
    }

    void unreadableFileIsKeptAsideAndTheStoreStartsEmpty_data() {
        QTest::addColumn<QByteArray>("junk");
        // The length is passed because the bytes begin with a NUL, where a plain C string would
        // end.
        QTest::newRow("binary bytes")
            << QByteArray("\x00\x01\xff\xfe[gen\x00ral]\nkey=\"open\n\x80\x81\x00", 24);
        QTest::newRow("unclosed section") << QByteArray("[General\ndevice=1\n");
    }
    void unreadableFileIsKeptAsideAndTheStoreStartsEmpty() {
        QFETCH(QByteArray, junk);
        writeFile(m_file, junk);
        // This must precede open(): the warning is expected, and the test fails if it does not
        // come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("could not be read; kept as"));

        auto preferences = open();

        QCOMPARE(preferences->status(), QSettings::NoError);
        QCOMPARE(preferences->allKeys(), QStringList());
        // The quarter second of the clock is dropped: 14:00:03.250 becomes 140003.
        QCOMPARE(keptFiles(), QStringList{"Melodeck.conf.unreadable-20261216-140003"});
        QCOMPARE(readFile(m_file + ".unreadable-20261216-140003"), junk);
        // The fresh store must also be usable. Reading the file back shows that the value reached
        // the disk and not just the memory of the QSettings.
        QVERIFY(writePreference(*preferences, "device", "{}"));
        QCOMPARE(preferences->value("device").toString(), QStringLiteral("{}"));
        QVERIFY(readFile(m_file).contains("device"));
    }

    void twoUnreadableFilesInOneSecondAreBothKept() {
        const QByteArray first("[one\n");
        const QByteArray second("[two\n");
        // One call covers one message, so two opens need two calls.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("could not be read; kept as"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("could not be read; kept as"));
        writeFile(m_file, first);
        // The returned store is a temporary that is destroyed within this statement, so no
        // QSettings is open on m_file when the second junk is written.
        QCOMPARE(open()->status(), QSettings::NoError);
        writeFile(m_file, second);
        QCOMPARE(open()->status(), QSettings::NoError);

        const QString stamped = m_file + ".unreadable-20261216-140003";
        QCOMPARE(keptFiles().size(), 2);
        QCOMPARE(readFile(stamped), first);
        // With the clock standing still both files ask for the same name; the second gets a suffix
        // instead of replacing the first.
        QCOMPARE(readFile(stamped + "-2"), second);
    }

    void readableOrMissingFileIsLeftAlone_data() {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("missing") << QByteArray() << QStringList();
        QTest::newRow("readable") << QByteArray("[General]\ndevice=\"{}\"\nplaylist=[]\n")
                                  << QStringList{"device", "playlist"};
    }
    void readableOrMissingFileIsLeftAlone() {
        QFETCH(QByteArray, contents);
        QFETCH(QStringList, keys);
        // Empty contents stand for no file at all, so nothing is created for that row.
        if (!contents.isEmpty())
            writeFile(m_file, contents);

        auto preferences = open();

        QCOMPARE(preferences->status(), QSettings::NoError);
        // QSettings lists keys of the [General] section without a group prefix.
        QCOMPARE(preferences->allKeys(), keys);
        QCOMPARE(keptFiles(), QStringList());
        // Comparing bytes shows that opening did not rewrite a readable file. For the missing row,
        // readFile gives the same empty array as contents.
        QCOMPARE(readFile(m_file), contents);
    }
};

QTEST_GUILESS_MAIN(PreferencesStoreTest)
#include "preferencesstoretest.moc"
