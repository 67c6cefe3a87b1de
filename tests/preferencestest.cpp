/*
 * Checks that writePreference and removePreference each report whether their own change reached
 * the file. A test first makes a good write so that a file exists, then blocks the path with
 * breakStore and clears it again with restoreStore, which needs the same Breakage value to undo
 * the right step. The original is moved aside and not deleted, so later writes meet the earlier
 * contents again.
 */
#include "common/preferences.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace {
/// Ways to make a sync fail that also hold for root; each keeps the file to put back.
enum class Breakage { fileIsDirectory, folderIsFile };
} // namespace
// Needed to use the enum as a test data column. It has to stand at global scope, outside the
// unnamed namespace.
Q_DECLARE_METATYPE(Breakage)

// Writes to a real preferences file that is made unwritable for a while and then restored.
class PreferencesTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_folder;
    QString m_file;

    // The file must already exist, since the first case renames it. A failed check leaves only
    // this helper, not the calling test.
    void breakStore(Breakage breakage) {
        if (breakage == Breakage::fileIsDirectory) {
            QVERIFY(QFile::rename(m_file, m_file + ".kept"));
            QVERIFY(QDir().mkdir(m_file));
        } else {
            // The file moves away inside its folder. The blocker then takes the folder's name as
            // an empty file, so the path to m_file leads through something that is not a
            // directory.
            QVERIFY(QDir().rename(m_folder, m_folder + ".kept"));
            QFile blocker(m_folder);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
    }

    // The obstacle goes first, because QFile::rename does not replace something that already has
    // the new name.
    void restoreStore(Breakage breakage) {
        if (breakage == Breakage::fileIsDirectory) {
            QVERIFY(QDir().rmdir(m_file));
            QVERIFY(QFile::rename(m_file + ".kept", m_file));
        } else {
            QVERIFY(QFile::remove(m_folder));
            QVERIFY(QDir().rename(m_folder + ".kept", m_folder));
        }
    }

    // Gives an empty array if the file cannot be opened. A check that some text is absent would
    // then pass, so the test looks for text that must be present first.
    QByteArray fileText() const {
        QFile file(m_file);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private Q_SLOTS:
    void init() {
        m_folder = m_dir.filePath(QString::fromLatin1(QTest::currentTestFunction()) + '-' +
                                  QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
        QVERIFY(QDir().mkpath(m_folder));
        m_file = m_folder + QStringLiteral("/Melodeck.conf");
    }

    void eachWriteReportsItsOwnOutcome_data() {
        QTest::addColumn<Breakage>("breakage");
        QTest::newRow("file replaced by a directory") << Breakage::fileIsDirectory;
        QTest::newRow("folder replaced by a file") << Breakage::folderIsFile;
    }
    void eachWriteReportsItsOwnOutcome() {
        QFETCH(Breakage, breakage);
        QSettings preferences(m_file, QSettings::IniFormat);
        QVERIFY(writePreference(preferences, "device", "first"));
        QVERIFY(writePreference(preferences, "playlist", "[]"));
        QCOMPARE(preferences.value("device").toString(), QStringLiteral("first"));

        breakStore(breakage);
        // Both calls must return false while the path is blocked, the removal as well as the
        // write.
        QVERIFY(!writePreference(preferences, "device", "second"));
        QVERIFY(!removePreference(preferences, "playlist"));
        restoreStore(breakage);

        // The same QSettings object is used on purpose of continuity: its earlier failures must
        // not make these calls report false.
        QVERIFY(writePreference(preferences, "device", "third"));
        QVERIFY(removePreference(preferences, "playlist"));
        QCOMPARE(preferences.value("device").toString(), QStringLiteral("third"));
        QVERIFY(!preferences.contains("playlist"));
        // The two failed calls must leave no error in the caller's store, whereas a failed sync()
        // of its own does, as the next test shows.
        QCOMPARE(preferences.status(), QSettings::NoError);
        const QByteArray text = fileText();
        QVERIFY2(text.contains("device=third"), text.constData());
        QVERIFY2(!text.contains("playlist"), text.constData());
    }

    void anEarlierFailureOfTheStoreDoesNotDecide() {
        // The store's own sync failed once; its status keeps that error, but a later write
        // through the helper is judged by itself.
        QSettings preferences(m_file, QSettings::IniFormat);
        QVERIFY(writePreference(preferences, "device", "first"));
        breakStore(Breakage::fileIsDirectory);
        // This goes round the helper: setValue() changes the value in memory and sync() tries to
        // write it, so the error lands in the status of this very object.
        preferences.setValue("device", "second");
        preferences.sync();
        QVERIFY(preferences.status() != QSettings::NoError);
        restoreStore(Breakage::fileIsDirectory);

        // A helper that just returned whether status() is NoError would report false here,
        // although the value is written.
        QVERIFY(writePreference(preferences, "playIntent", true));
        QCOMPARE(preferences.value("playIntent").toBool(), true);
        QVERIFY2(fileText().contains("playIntent=true"), fileText().constData());
    }
};

QTEST_GUILESS_MAIN(PreferencesTest)
#include "preferencestest.moc"
