/*
 * Checks on real files that AtomicFileWriter shows new content under the target name only at
 * commit, and that a cancelled, dropped or failed write leaves no files behind. The step-by-step
 * tests follow the order open, write, commit, while the table of failures uses the single call
 * writeWhole, which returns a reason. Folders are listed after the writer has finished, so a
 * leftover temporary file would show up.
 */
#include "common/atomicfilewriter.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// The one writer of whole files: songs, the logo copy and the installer.
class AtomicFileWriterTest : public QObject {
    Q_OBJECT

    static QByteArray contentOf(const QString &path) {
        QFile file(path);
        // The marker keeps a file that cannot be opened apart from one that is empty.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    static QStringList entriesOf(const QString &directory) {
        // Hidden entries are included so that a temporary file with a leading dot is not missed.
        return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

private Q_SLOTS:
    void chunksReplaceTheTargetOnlyAtCommit() {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("song.mp3"));
        // The writer does not make this folder itself; a missing one is an error, as
        // failuresAreReported shows.
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("partial"))));
        QFile old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
        old.close();

        AtomicFileWriter writer(target, dir.filePath(QStringLiteral("partial")));
        QVERIFY(writer.open());
        QVERIFY(writer.write("first "));
        QVERIFY(writer.write("second"));
        // Counts the bytes of both writes, 6 + 6, although none has reached the target yet.
        QCOMPARE(writer.size(), 12);
        QCOMPARE(contentOf(target), QByteArray("old")); // nothing seen before the commit
        QVERIFY(writer.commit());
        QCOMPARE(contentOf(target), QByteArray("first second"));
        QCOMPARE(entriesOf(dir.filePath(QStringLiteral("partial"))), QStringList());
    }

    void droppedWriterLeavesNothing_data() {
        QTest::addColumn<bool>("cancel"); // else the writer just goes
        QTest::newRow("cancelled") << true;
        QTest::newRow("destroyed") << false;
    }
    void droppedWriterLeavesNothing() {
        QFETCH(bool, cancel);
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("installer.exe"));
        {
            // The inner scope runs the destructor before the folder is listed. With no temporary
            // folder given, the temporary file lies beside the target, so one listing covers both.
            AtomicFileWriter writer(target);
            QVERIFY(writer.open());
            QVERIFY(writer.write("half of it"));
            if (cancel)
                writer.cancel();
        }
        QCOMPARE(entriesOf(dir.path()), QStringList());
    }

    void failuresAreReported_data() {
        QTest::addColumn<QString>("target");    // relative to the test folder
        QTest::addColumn<QString>("temporary"); // "" for beside the target
        QTest::newRow("target folder missing") << "missing/logo.png"
                                               << "";
        QTest::newRow("temporary folder missing") << "logo.png"
                                                  << "missing";
        QTest::newRow("target is a folder") << "folder"
                                            << "";
    }
    void failuresAreReported() {
        QFETCH(QString, target);
        QFETCH(QString, temporary);
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("folder"))));
        // An empty column is passed on as an empty string, which selects the target's own folder.
        const QString reason =
            AtomicFileWriter::writeWhole("bytes", dir.filePath(target),
                                         temporary.isEmpty() ? QString() : dir.filePath(temporary));
        QVERIFY(!reason.isEmpty());
        // Only the folder made above is there: no temporary file is left behind.
        QCOMPARE(entriesOf(dir.path()), QStringList{QStringLiteral("folder")});
        // The folder standing in the target's place must stay untouched and empty.
        QCOMPARE(entriesOf(dir.filePath(QStringLiteral("folder"))), QStringList());
    }

    void writeAfterFailureFails() {
        QTemporaryDir dir;
        AtomicFileWriter writer(dir.filePath(QStringLiteral("missing/x")));
        QVERIFY(!writer.open());
        QVERIFY(!writer.errorString().isEmpty());
        // After a failed open, later calls report failure too, so a caller that checks only
        // commit() still learns of it.
        QVERIFY(!writer.write("x"));
        QVERIFY(!writer.commit());
    }
};

QTEST_GUILESS_MAIN(AtomicFileWriterTest)
#include "atomicfilewritertest.moc"
