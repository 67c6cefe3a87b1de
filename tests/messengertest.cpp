/*
 * Drives a Messenger through its public calls and checks what it would put on screen. Messages go
 * in through addMessage(); dialogs and silent messages take effect during that call, while a snack
 * first waits out a hand-over pause, so its tests let the event loop run with QTRY macros or
 * qWait(). A check made straight after a call, with no such wait, therefore proves that the effect
 * was immediate. ScreenLog records the snack changes with their times, and has to be made before
 * the changes a test wants to see. Every test has its own Messenger, so none depends on another.
 */
#include "services/messenger.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;

namespace {

Message snack(const QString &title, const QString &text = QStringLiteral("text")) {
    return Message{EMessageUserType::snack, title, text};
}

// What the screen showed, with the time it changed.
struct ScreenLog {
    struct Entry {
        qint64 atMs;
        QString title; // empty: no snack on screen
    };
    QList<Entry> entries;

    // Times count from the making of the log, so one made before addMessage() measures the pause
    // in full. The connection keeps a pointer to this object, which must therefore not be copied
    // or moved while signals arrive.
    explicit ScreenLog(Messenger &messenger) {
        clock.start();
        QObject::connect(&messenger, &Messenger::snackChanged, &messenger, [this, &messenger] {
            // One entry is added per signal, changed title or not, so a needless signal would show
            // up as a repeated title.
            entries << Entry{clock.elapsed(), messenger.snackTitle()};
        });
    }
    // The whole history in one comparable list: a snack that came and went reads as "A", "-".
    QStringList titles() const {
        QStringList list;
        for (const Entry &entry : entries)
            list << (entry.title.isEmpty() ? QStringLiteral("-") : entry.title);
        return list;
    }
    // The entry must exist already, so tests wait for the change before they ask for its time.
    qint64 at(int index) const { return entries.at(index).atMs; }
    QElapsedTimer clock;
};

} // namespace

class MessengerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void testDefaults() {
        Messenger messenger;
        QCOMPARE(messenger.snackBarDuration(), 5000ms);
        // Tests that leave the delay alone rely on this value when they expect at least 250 ms
        // before a snack.
        QCOMPARE(messenger.snackHandOverDelay(), 250ms);
        QVERIFY(messenger.messages().isEmpty());
        QCOMPARE(messenger.ping(), false);
        QVERIFY(!messenger.snackVisible());
        QCOMPARE(messenger.dialogCount(), 0);
    }

    void testSnackShownAfterHandOverForItsDuration() {
        Messenger messenger;
        // Short enough to wait for, yet long enough for the polling of QTRY_VERIFY to catch the
        // snack while it is up.
        messenger.setSnackBarDuration(400ms);
        ScreenLog screen(messenger);

        messenger.addMessage(snack(QStringLiteral("Ошибка"), QStringLiteral("Невозможно")));
        QVERIFY(!messenger.snackVisible()); // not before the hand-over pause

        QTRY_VERIFY(messenger.snackVisible());
        QCOMPARE(messenger.snackTitle(), QStringLiteral("Ошибка"));
        QCOMPARE(messenger.snackText(), QStringLiteral("Невозможно"));
        QVERIFY2(screen.at(0) >= 250, qPrintable(QString::number(screen.at(0))));

        QTRY_VERIFY(!messenger.snackVisible());
        QCOMPARE(screen.titles(), QStringList({"Ошибка", "-"}));
        // Both times come from the log, not from when the waits returned, as polling would blur
        // them.
        QVERIFY2(screen.at(1) - screen.at(0) >= 400,
                 qPrintable(QString::number(screen.at(1) - screen.at(0))));
    }

    void testSnackReplacesSnackOnScreen() {
        Messenger messenger;
        messenger.setSnackBarDuration(60s); // stays unless replaced
        ScreenLog screen(messenger);

        messenger.addMessage(snack(QStringLiteral("A")));
        QTRY_COMPARE(messenger.snackTitle(), QStringLiteral("A"));

        // A is already on screen here, so B pushes it out. Had B come within A's pause, it would
        // have been queued instead.
        messenger.addMessage(snack(QStringLiteral("B")));
        // The old snack goes at once; the new one follows after the pause.
        QVERIFY(!messenger.snackVisible());
        const qint64 replacedAt = screen.clock.elapsed();
        QTRY_COMPARE(messenger.snackTitle(), QStringLiteral("B"));
        QVERIFY(screen.entries.last().atMs - replacedAt >= 250);
        QCOMPARE(screen.titles(), QStringList({"A", "-", "B"}));
    }

    void testSnackDropsWaitingSnacks() {
        Messenger messenger;
        messenger.setSnackBarDuration(60s);
        messenger.addMessage(snack(QStringLiteral("A")));
        messenger.addMessage(snack(QStringLiteral("B"))); // within A's pause: queued behind A
        // B is not in the queue right after addMessage(), so the test waits for it to get there.
        QTRY_COMPARE(messenger.waitingSnacks().size(), 1);
        QCOMPARE(messenger.snackTitle(), QStringLiteral("A"));

        // Made only now, so the history begins with A being taken off, not with A being shown.
        ScreenLog screen(messenger);
        messenger.addMessage(snack(QStringLiteral("C")));
        QVERIFY(messenger.waitingSnacks().isEmpty());
        QTRY_COMPARE(messenger.snackTitle(), QStringLiteral("C"));
        // Closing a snack brings up the next waiting one, so an empty screen after this call shows
        // that B was really dropped.
        messenger.closeSnack();
        QVERIFY(!messenger.snackVisible()); // B is gone for good
        QCOMPARE(screen.titles(), QStringList({"-", "C", "-"}));
    }

    void testTwoSnacksCloseTogetherShownOneAfterTheOther() {
        Messenger messenger;
        messenger.setSnackBarDuration(1000ms);
        ScreenLog screen(messenger);

        messenger.addMessage(snack(QStringLiteral("first")));
        QTest::qWait(100);
        messenger.addMessage(snack(QStringLiteral("second")));
        QTRY_COMPARE(messenger.waitingSnacks().size(), 1);
        // The first snack is due at about 250 ms, the second at 1250 ms and the empty screen at
        // 2250 ms: three changes, well within the 5000 ms allowed.
        QTRY_COMPARE_WITH_TIMEOUT(screen.entries.size(), 3, 5000);

        // No "-" between the two: a waiting snack follows directly, without an empty screen.
        QCOMPARE(screen.titles(), QStringList({"first", "second", "-"}));
        QVERIFY(screen.at(0) >= 250);
        QVERIFY2(screen.at(1) - screen.at(0) >= 1000, "the first snack is cut short");
        QVERIFY2(screen.at(2) - screen.at(1) >= 1000, "the second snack is cut short");
        // The screen changed three times but only two snacks were shown, and the serial has to end
        // at 2.
        QCOMPARE(messenger.snackSerial(), 2);
    }

    void testClosingSnackShowsNextWaiting() {
        Messenger messenger;
        messenger.setSnackBarDuration(60s);
        messenger.addMessage(snack(QStringLiteral("A")));
        messenger.addMessage(snack(QStringLiteral("B")));
        QTRY_COMPARE(messenger.waitingSnacks().size(), 1);

        // With 60 s on the clock only this call can bring up B, and it does so at once, without
        // another pause.
        messenger.closeSnack();
        QCOMPARE(messenger.snackTitle(), QStringLiteral("B"));
        messenger.closeSnack();
        QVERIFY(!messenger.snackVisible());
    }

    // The numbers are cast to EMessageUserType. 3 lies past the dialog type and must still reach
    // the user, as a dialog.
    void testDialog_data() {
        QTest::addColumn<int>("position");
        QTest::newRow("dialog") << 2;
        QTest::newRow("beyond dialog") << 3;
    }

    void testDialog() {
        QFETCH(int, position);
        Messenger messenger;
        messenger.setSnackHandOverDelay(10ms);
        messenger.setSnackBarDuration(60s);
        messenger.addMessage(snack(QStringLiteral("on screen")));
        QTRY_VERIFY(messenger.snackVisible());
        // Made once the snack is up, so that any change it counts comes from the dialogs.
        QSignalSpy snackChanges(&messenger, &Messenger::snackChanged);
        const bool pingBefore = messenger.ping();

        const auto type = static_cast<EMessageUserType>(position);
        messenger.addMessage(Message{type, QStringLiteral("Title 1"), QStringLiteral("Text 1")});
        messenger.addMessage(Message{type, QStringLiteral("Title 2"), QStringLiteral("Text 2")});

        // Dialogs stack over each other and leave the snack alone.
        QCOMPARE(messenger.dialogCount(), 2);
        const QVariantList dialogs = messenger.dialogs();
        QCOMPARE(dialogs.at(0).toMap().value("title").toString(), QStringLiteral("Title 1"));
        QCOMPARE(dialogs.at(0).toMap().value("text").toString(), QStringLiteral("Text 1"));
        QCOMPARE(dialogs.at(1).toMap().value("title").toString(), QStringLiteral("Title 2"));
        QCOMPARE(messenger.ping(), pingBefore); // flipped twice, at once
        // Five times the hand-over delay of 10 ms, so a dialog wrongly treated as a snack would
        // have shown by now.
        QTest::qWait(50);
        QCOMPARE(snackChanges.size(), 0);
        QCOMPARE(messenger.snackTitle(), QStringLiteral("on screen"));

        // Dialogs are closed by id, not by place: the older one can go first and the newer one
        // stays.
        messenger.closeDialog(dialogs.at(0).toMap().value("id").toInt());
        QCOMPARE(messenger.dialogCount(), 1);
        QCOMPARE(messenger.dialogs().at(0).toMap().value("title").toString(),
                 QStringLiteral("Title 2"));
        // An id that no dialog has changes nothing.
        messenger.closeDialog(-1);
        QCOMPARE(messenger.dialogCount(), 1);
    }

    void testSilentIsOnlyRecorded() {
        Messenger messenger;
        messenger.setSnackHandOverDelay(10ms);
        QSignalSpy snackChanges(&messenger, &Messenger::snackChanged);
        QSignalSpy dialogChanges(&messenger, &Messenger::dialogsChanged);

        const Message message{EMessageUserType::silent, QStringLiteral("t"), QStringLiteral("x")};
        messenger.addMessage(message);

        QCOMPARE(messenger.messages(), QList<Message>{message});
        QCOMPARE(messenger.ping(), true);
        QTest::qWait(50);
        QCOMPARE(snackChanges.size(), 0);
        QCOMPARE(dialogChanges.size(), 0);
    }

    // The positions are EMessageUserType values: 0 silent, 1 snack, 2 dialog.
    void testPingFlipsOncePerMessage_data() {
        QTest::addColumn<QList<int>>("positions");
        QTest::newRow("silent") << QList<int>{0};
        QTest::newRow("snack") << QList<int>{1};
        QTest::newRow("dialog") << QList<int>{2};
        QTest::newRow("one of each") << QList<int>{0, 1, 2};
        QTest::newRow("two snacks") << QList<int>{1, 1};
        QTest::newRow("four") << QList<int>{2, 0, 1, 1};
    }

    void testPingFlipsOncePerMessage() {
        QFETCH(QList<int>, positions);
        Messenger messenger;
        messenger.setSnackHandOverDelay(20ms);
        QSignalSpy pings(&messenger, &Messenger::pingChanged);

        for (int position : positions)
            messenger.addMessage(Message{static_cast<EMessageUserType>(position), "t", "x"});

        // A snack flips the flag once it is handed over, the others at once.
        const auto snacks = positions.count(1);
        // For the row "four" (2, 0, 1, 1) this expects 4 - 2 = 2 flips before the event loop runs,
        // and the two snacks add theirs later.
        QCOMPARE(pings.size(), positions.size() - snacks);
        QTRY_COMPARE(pings.size(), positions.size());
        // The flag starts as false, so it ends true after an odd number of messages: one of each
        // gives 3 flips and true, two snacks give 2 and false.
        QCOMPARE(messenger.ping(), positions.size() % 2 == 1);
        QCOMPARE(messenger.messages().size(), positions.size());
        // Leaves time for a surplus flip, which the wait above would miss because it stops as soon
        // as the count fits.
        QTest::qWait(50);
        QCOMPARE(pings.size(), positions.size());
    }

    void testMessagesKeptInOrderOfArrival() {
        Messenger messenger;
        const QList<Message> sent{snack("a"), Message{EMessageUserType::dialog, "b", "c"},
                                  Message{EMessageUserType::silent, "d", "e"}, snack("f")};
        for (const Message &message : sent)
            messenger.addMessage(message);
        // Compared without running the event loop: snacks are recorded on arrival too, not when
        // they are handed over.
        QCOMPARE(messenger.messages(), sent);
    }
};

// Runs the tests with a QCoreApplication, which gives the timers an event loop without needing a
// display.
QTEST_GUILESS_MAIN(MessengerTest)
#include "messengertest.moc"
