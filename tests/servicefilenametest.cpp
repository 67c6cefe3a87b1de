/*
 * Checks which names from the service are accepted as file names, and that the longest accepted
 * one still fits once its suffixes are added. names() runs isSafe() over a table of accepted and
 * refused names, and a separate test ties the length limit to 255 bytes.
 */
#include "common/servicefilename.h"

#include <QTest>

// The one rule for names from the service that become file names.
class ServiceFileNameTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The accepted rows come first and are near misses of refused ones: "a..b" passes while ".."
    // does not.
    void names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");

        QTest::newRow("plain") << "song-1" << true;
        QTest::newRow("dots inside") << "a..b" << true;
        QTest::newRow("leading dot") << ".hidden" << true;
        QTest::newRow("space inside") << "Melodeck Setup 1.2.4.exe" << true;
        QTest::newRow("cyrillic") << QStringLiteral("песня") << true;
        // Reserved device names count as whole words, so "console" and "COMA" pass although they
        // begin like CON and COM.
        QTest::newRow("device name inside") << "console" << true;
        QTest::newRow("COM without digit") << "COMA" << true;

        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("three dots") << "..." << false;
        QTest::newRow("dot dot space") << ".. " << false;
        // Windows drops a trailing dot or space, so "song." and "song" would end up as the same
        // file.
        QTest::newRow("trailing dot") << "song." << false;
        QTest::newRow("trailing space") << "song " << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("parent") << "../x" << false;
        QTest::newRow("backslash") << "a\\b" << false;
        QTest::newRow("drive") << "C:song" << false;
        QTest::newRow("stream") << "song:payload" << false;
        QTest::newRow("star") << "so*ng" << false;
        QTest::newRow("question mark") << "song?x=1" << false;
        QTest::newRow("quote") << "so\"ng" << false;
        QTest::newRow("less than") << "so<ng" << false;
        QTest::newRow("greater than") << "so>ng" << false;
        QTest::newRow("pipe") << "so|ng" << false;
        QTest::newRow("newline") << QStringLiteral("so\nng") << false;
        QTest::newRow("carriage return") << QStringLiteral("so\rng") << false;
        QTest::newRow("tab") << QStringLiteral("so\tng") << false;
        // Joined from pieces because a plain C string would end at the zero; the name really has
        // five characters.
        QTest::newRow("NUL") << QString(QStringLiteral("so") + QChar(0) + QStringLiteral("ng"))
                             << false;
        QTest::newRow("DEL") << QString(QStringLiteral("so") + QChar(0x7f) + QStringLiteral("ng"))
                             << false;
        QTest::newRow("CON") << "CON" << false;
        QTest::newRow("con, lower case") << "con" << false;
        // An extension does not lift the reservation, and neither does lower case or a space
        // before the dot.
        QTest::newRow("NUL with extension") << "NUL.mp3" << false;
        QTest::newRow("PRN") << "PRN" << false;
        QTest::newRow("AUX") << "aux.txt" << false;
        QTest::newRow("COM1") << "COM1" << false;
        QTest::newRow("LPT9 with extension") << "lpt9.exe" << false;
        QTest::newRow("device with trailing space") << "CON .mp3" << false;

        // The name plus ".mp3" and the temporary ".XXXXXX" must fit in 255 bytes.
        const int longest = ServiceFileName::MaxNameBytes;
        QTest::newRow("longest") << QString(longest, QLatin1Char('a')) << true;
        QTest::newRow("one byte too long") << QString(longest + 1, QLatin1Char('a')) << false;
        // Cyrillic letters take two bytes of UTF-8 each.
        QTest::newRow("longest in two-byte letters") << QString(longest / 2, QChar(0x0436)) << true;
        // The limit counts bytes, not letters. With 244 bytes, 122 Cyrillic letters just fit and
        // 123 need 246.
        QTest::newRow("too long in two-byte letters")
            << QString(longest / 2 + 1, QChar(0x0436)) << false;
    }
    void names() {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(ServiceFileName::isSafe(name), safe);
    }

    // The two suffixes take 4 + 7 = 11 bytes, so the limit must be exactly 244. Changing a suffix
    // means changing MaxNameBytes.
    void longestNameFitsWithItsSuffixes() {
        const QString name(ServiceFileName::MaxNameBytes, QLatin1Char('a'));
        QCOMPARE((name + QStringLiteral(".mp3.XXXXXX")).toUtf8().size(), 255);
    }
};

// Needs no GUI, so a core application is enough and no display is required.
QTEST_GUILESS_MAIN(ServiceFileNameTest)
#include "servicefilenametest.moc"
