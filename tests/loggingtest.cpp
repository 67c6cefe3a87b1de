// The logging categories: their names (which log filter rules refer to) and the levels a build
// shows by default. Debug lines may carry internals, so only development builds show them.

#include "common/logging.h"

#include <QTest>

using CategoryFunction = const QLoggingCategory &(*)();
// Registers the function pointer type with Qt's meta-type system, so that a test table can store
// it in a column and QFETCH can read it back.
Q_DECLARE_METATYPE(CategoryFunction)

class LoggingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row holds the address of a category function, which is first called in the test itself.
    // The row label only names the row in test output: "play log" stands for "melodeck.playlog".
    void defaultLevels_data() {
        QTest::addColumn<CategoryFunction>("category");
        QTest::addColumn<QString>("name");

        QTest::newRow("activation") << &lcActivation << "melodeck.activation";
        QTest::newRow("api") << &lcApi << "melodeck.api";
        QTest::newRow("app") << &lcApp << "melodeck.app";
        QTest::newRow("audio") << &lcAudio << "melodeck.audio";
        QTest::newRow("battery") << &lcBattery << "melodeck.battery";
        QTest::newRow("device") << &lcDevice << "melodeck.device";
        QTest::newRow("downloads") << &lcDownloads << "melodeck.downloads";
        QTest::newRow("files") << &lcFiles << "melodeck.files";
        QTest::newRow("home") << &lcHome << "melodeck.home";
        QTest::newRow("messenger") << &lcMessenger << "melodeck.messenger";
        QTest::newRow("player") << &lcPlayer << "melodeck.player";
        QTest::newRow("playlist") << &lcPlaylist << "melodeck.playlist";
        QTest::newRow("play log") << &lcPlayLog << "melodeck.playlog";
        QTest::newRow("update") << &lcUpdate << "melodeck.update";
        QTest::newRow("wake lock") << &lcWakeLock << "melodeck.wakelock";
    }

    void defaultLevels() {
        QFETCH(CategoryFunction, category);
        QFETCH(QString, name);

        const QLoggingCategory &logging = category();
        QCOMPARE(QString::fromLatin1(logging.categoryName()), name);
#ifdef MELODECK_DEVELOPMENT_BUILD
        QVERIFY(logging.isDebugEnabled());
#else
        // Rules set outside the test, for example through QT_LOGGING_RULES, take precedence over
        // the defaults and would change this result.
        QVERIFY(!logging.isDebugEnabled());
#endif
        QVERIFY(logging.isInfoEnabled());
        QVERIFY(logging.isWarningEnabled());
        QVERIFY(logging.isCriticalEnabled());
    }

    void filterRulesTurnDebugOn() {
        // Tests that check a debug line turn it on like this, whatever the build.
        QLoggingCategory::setFilterRules(QStringLiteral("melodeck.home.debug=true"));
        // Both states are read before anything is checked. A failing QVERIFY returns from the
        // method at once, and the rule, which holds for the whole process, would then stay on for
        // later tests.
        const bool homeDebug = lcHome().isDebugEnabled();
        const bool apiDebug = lcApi().isDebugEnabled();
        QLoggingCategory::setFilterRules(QString());
        QVERIFY(homeDebug);
#ifdef MELODECK_DEVELOPMENT_BUILD
        QVERIFY(apiDebug);
#else
        // The rule names only the home category, so this one keeps the default of its build.
        QVERIFY(!apiDebug);
#endif
        // With the rule gone both categories are back at the same default. Only a build that hides
        // debug lines can show a leftover rule here, as in a development build both are on anyway.
        QCOMPARE(lcHome().isDebugEnabled(), lcApi().isDebugEnabled());
    }
};

QTEST_GUILESS_MAIN(LoggingTest)
#include "loggingtest.moc"
