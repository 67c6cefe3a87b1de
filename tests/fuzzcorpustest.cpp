// The fuzz targets' seed inputs and every input a fuzz run found (tests/fuzz/findings) run
// through the same entries as under the fuzzer, in every build type: a finding fixed stays
// fixed. An entry stops the program when a rule breaks, so a failure shows as a crash here with
// the input's name in the log.

#include "support/fuzzentries.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>

class FuzzCorpusTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void inputs_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("path");
        const QDir fuzz(QStringLiteral(MELODECK_SOURCE_DIR "/tests/fuzz"));
        QVERIFY(fuzz.exists(QStringLiteral("corpus")));
        for (const char *kind : {"corpus", "findings"}) {
            const QDir base(fuzz.filePath(QLatin1String(kind)));
            const QStringList targets = base.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            for (const QString &target : targets) {
                QDirIterator files(base.filePath(target), QDir::Files);
                while (files.hasNext()) {
                    const QString path = files.next();
                    QTest::newRow(qPrintable(
                        QStringLiteral("%1/%2/%3")
                            .arg(QLatin1String(kind), target, QFileInfo(path).fileName())))
                        << target << path;
                }
            }
        }
    }

    void inputs() {
        QFETCH(QString, target);
        QFETCH(QString, path);
        const fuzzentries::Entry entry = fuzzentries::byName(target);
        QVERIFY2(entry, qPrintable(QStringLiteral("no fuzz entry named ") + target));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray input = file.readAll();
        entry(input);
    }
};

QTEST_GUILESS_MAIN(FuzzCorpusTest)
#include "fuzzcorpustest.moc"
