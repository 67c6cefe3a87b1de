/*
 * Feeds argument lists to CommandLine::parse() and compares the exit code, service URL and message
 * it returns. An empty exit code means that the player goes on to start, and the tables write it
 * as -1.
 */
#include "app/commandline.h"
#include "buildconfig.h"

#include <QTest>

// The player's command line: what it answers at once and which service it talks to.
class CommandLineTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parse_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode"); // -1: the player starts
        QTest::addColumn<QString>("serviceUrl");
        QTest::addColumn<QString>("messageContains");
        QTest::newRow("no arguments")
            << QStringList{} << -1 << QStringLiteral(MELODECK_SERVICE_URL) << "";
        QTest::newRow("loopback http") << QStringList{"--service-url", "http://127.0.0.1:8080"}
                                       << -1 << "http://127.0.0.1:8080"
                                       << "";
        QTest::newRow("https elsewhere") << QStringList{"--service-url", "https://staging.example"}
                                         << -1 << "https://staging.example"
                                         << "";
        // Plain http is accepted for the loopback host in the row above but not for another host.
        // The refusal ends with code 2, like an unknown option, and its message must mention
        // https.
        QTest::newRow("plain http elsewhere refused")
            << QStringList{"--service-url", "http://staging.example"} << 2 << ""
            << "https";
        QTest::newRow("version") << QStringList{"--version"} << 0 << "" << MELODECK_VERSION;
        QTest::newRow("help") << QStringList{"--help"} << 0 << ""
                              << "--service-url";
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 2 << ""
                                        << "frobnicate";
    }
    void parse() {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, serviceUrl);
        QFETCH(QString, messageContains);
        // parse() expects the program name as the first element, as in argv, so it is put in front
        // of each row's arguments.
        const CommandLine line = CommandLine::parse(QStringList{"melodeck"} + arguments);
        QCOMPARE(line.exitCode.value_or(-1), exitCode);
        // The URL is compared only when the player would start; rows that exit carry no meaningful
        // one.
        if (exitCode < 0)
            QCOMPARE(line.serviceUrl, QUrl(serviceUrl));
        QVERIFY2(line.message.contains(messageContains, Qt::CaseInsensitive),
                 qPrintable(line.message));
    }
};

QTEST_GUILESS_MAIN(CommandLineTest)
#include "commandlinetest.moc"
