/*
 * Drives the fake audio player through operations that finish at once, operations told to fail,
 * and operations held open until the test completes them. Immediate calls go through runTask,
 * which rethrows a failure; held calls go through observe, which notes the ending in an Outcome
 * that the test can inspect meanwhile. A failed command leaves source, position, volume and state
 * as they were, yet still counts among the recorded commands. Each test builds its own player, so
 * failing and holding settings don't carry over.
 */
#include "platform/fakeaudioplayer.h"
#include "platform/platformerror.h"
#include "support/testsupport.h"

#include <QSignalSpy>
#include <QTest>

using Operation = FakeAudioPlayer::Operation;
using testsupport::runTask;

namespace {

// Starts an operation and reports how it ended, without waiting for it.
struct Outcome {
    // Set after success and failure alike, so failed has a meaning only once this is true.
    bool done = false;
    bool failed = false;
};

// A QCoro::Task runs as soon as it is created, so the operation is already under way when this
// returns. The Outcome is written through a plain pointer and must outlive the operation. Only
// PlatformError counts as a failure; another exception would leave done false.
QCoro::Task<> observe(QCoro::Task<> operation, Outcome *outcome) {
    try {
        co_await std::move(operation);
    } catch (const PlatformError &) {
        outcome->failed = true;
    }
    outcome->done = true;
}

} // namespace

class FakeAudioPlayerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void testRecordsCommandsAndTheirEffects() {
        FakeAudioPlayer player;
        runTask(player.setLoopMode(true));
        runTask(player.setSource(QStringLiteral("/m/1.mp3")));
        runTask(player.playFrom(QStringLiteral("/m/1.mp3"), 120000));
        runTask(player.setVolume(0.4));
        QCOMPARE(player.state(), AudioPlayer::State::Playing);
        runTask(player.stop());
        QCOMPARE(player.log(), QStringList({"setLoopMode on", "setSource /m/1.mp3",
                                            "playFrom /m/1.mp3 120000", "setVolume 0.4", "stop"}));
        QCOMPARE(player.state(), AudioPlayer::State::Stopped);
        QVERIFY(player.loopMode());
        // Stopping keeps the position given to playFrom instead of rewinding to 0.
        QCOMPARE(player.positionMs(), 120000);
        QCOMPARE(player.volume(), 0.4);
    }

    void testFailingOperationThrowsWithoutEffect_data() {
        QTest::addColumn<int>("operation");
        QTest::newRow("setSource") << int(Operation::SetSource);
        QTest::newRow("playFrom") << int(Operation::PlayFrom);
        QTest::newRow("stop") << int(Operation::Stop);
        QTest::newRow("setVolume") << int(Operation::SetVolume);
    }

    void testFailingOperationThrowsWithoutEffect() {
        QFETCH(int, operation);
        FakeAudioPlayer player;
        // These values differ from the ones used in the failing calls below, so a partial effect
        // would show up.
        runTask(player.playFrom(QStringLiteral("/m/old.mp3"), 5));
        runTask(player.setVolume(0.7));
        player.setFailing(static_cast<Operation>(operation));

        // The lambda only passes on the player's task, so the same call can be made twice: once
        // failing, once after the failure is lifted.
        const auto call = [&]() -> QCoro::Task<> {
            switch (static_cast<Operation>(operation)) {
            case Operation::SetSource:
                return player.setSource(QStringLiteral("/m/new.mp3"));
            case Operation::PlayFrom:
                return player.playFrom(QStringLiteral("/m/new.mp3"), 9);
            case Operation::Stop:
                return player.stop();
            // Stands for SetVolume, the one remaining row of the data table.
            default:
                return player.setVolume(0.1);
            }
        };
        QVERIFY_THROWS_EXCEPTION(PlatformError, runTask(call()));
        QCOMPARE(player.source(), QStringLiteral("/m/old.mp3"));
        QCOMPARE(player.positionMs(), 5);
        QCOMPARE(player.volume(), 0.7);
        QCOMPARE(player.state(), AudioPlayer::State::Playing);
        QCOMPARE(player.commands().size(), 3); // the failed call is recorded too

        player.setFailing(static_cast<Operation>(operation), false);
        runTask(call());
    }

    void testHeldOperationsCompleteWhenTold() {
        FakeAudioPlayer player;
        player.setHolding(Operation::Stop);
        player.setHolding(Operation::SetSource);
        Outcome stop;
        Outcome load;
        auto stopping = observe(player.stop(), &stop);
        auto loading = observe(player.setSource(QStringLiteral("/m/2.mp3")), &load);
        QCOMPARE(player.pending().size(), 2);

        // Completed out of order: the second first, and with a failure.
        QVERIFY(player.completePending(false, 1));
        // The index counts within the pending list: 0 is the held stop, 1 the held setSource.
        // Resumption may need the event loop, hence the retrying check.
        QTRY_VERIFY(load.done);
        QVERIFY(load.failed);
        QVERIFY(!stop.done);
        QVERIFY(player.source().isEmpty());

        QVERIFY(player.completePending());
        QTRY_VERIFY(stop.done);
        QVERIFY(!stop.failed);
        QVERIFY(player.pending().isEmpty());
        // With nothing left to complete, the call reports false.
        QVERIFY(!player.completePending());
    }

    void testHeldPlayChangesStateOnlyOnCompletion() {
        FakeAudioPlayer player;
        // The spy is attached before the call, so a change announced too early would be counted as
        // well.
        QSignalSpy states(&player, &AudioPlayer::stateChanged);
        player.setHolding(Operation::PlayFrom);
        Outcome play;
        auto playing = observe(player.playFrom(QStringLiteral("/m/3.mp3"), 1), &play);
        QCOMPARE(player.state(), AudioPlayer::State::Stopped);
        player.completePending();
        QTRY_VERIFY(play.done);
        QCOMPARE(player.state(), AudioPlayer::State::Playing);
        QCOMPARE(states.size(), 1);
    }

    void testNothingWorksAfterRelease() {
        FakeAudioPlayer player;
        runTask(player.release());
        // A second release is allowed and must not throw, unlike the other operations after it.
        runTask(player.release());
        QVERIFY(player.isReleased());
        QVERIFY_THROWS_EXCEPTION(PlatformError, runTask(player.stop()));
        QVERIFY_THROWS_EXCEPTION(PlatformError, runTask(player.setVolume(1)));
    }
};

QTEST_GUILESS_MAIN(FakeAudioPlayerTest)
#include "fakeaudioplayertest.moc"
