/*
 * Checks SampleRing, a queue of stereo frames whose read and write move as many frames as they can
 * and return that number. Counts are in frames while the buffers hold two floats for each, hence
 * the factor of two throughout. The frames from numbered() carry their position in the stream, so
 * a lost, repeated or swapped sample shows up in a comparison. The last test puts the writer on a
 * second thread.
 */
#include "audio/samplering.h"

#include <QtTest>

#include <thread>
#include <vector>

using audio::SampleRing;

namespace {

// Frames whose two samples tell their number: (n, -n).
std::vector<float> numbered(size_t first, size_t count) {
    std::vector<float> frames;
    for (size_t i = first; i < first + count; ++i) {
        // numbered(2, 2) gives 2, -2, 3, -3. A float holds whole numbers exactly up to 16,777,216,
        // far above the 300,000 used below, so neighbouring frames never look alike.
        frames.push_back(static_cast<float>(i));
        frames.push_back(-static_cast<float>(i));
    }
    return frames;
}

} // namespace

class SampleRingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void capacityIsAPowerOfTwo_data() {
        QTest::addColumn<int>("asked");
        QTest::addColumn<int>("capacity");
        // Asking for no room still gives one frame, the smallest power of two.
        QTest::newRow("nothing") << 0 << 1;
        QTest::newRow("one") << 1 << 1;
        QTest::newRow("five") << 5 << 8;
        QTest::newRow("exact") << 1024 << 1024;
        QTest::newRow("one more") << 1025 << 2048;
    }

    void capacityIsAPowerOfTwo() {
        QFETCH(int, asked);
        QFETCH(int, capacity);
        SampleRing ring(static_cast<size_t>(asked));
        QCOMPARE(ring.capacity(), static_cast<size_t>(capacity));
        // The whole capacity can be filled; no slot is kept free to tell a full ring from an empty
        // one.
        QCOMPARE(ring.writable(), static_cast<size_t>(capacity));
        QCOMPARE(ring.readable(), size_t(0));
    }

    void fullAndEmpty() {
        SampleRing ring(8);
        std::vector<float> out(20 * 2);
        QCOMPARE(ring.read(out.data(), 3), size_t(0));
        const std::vector<float> in = numbered(0, 10);
        QCOMPARE(ring.write(in.data(), 10), size_t(8)); // only what fits
        QCOMPARE(ring.writable(), size_t(0));
        QCOMPARE(ring.write(in.data(), 1), size_t(0));
        QCOMPARE(ring.read(out.data(), 20), size_t(8));
        // 16 floats are the 8 accepted frames. Frames 8 and 9 were refused and must not have
        // overwritten the oldest ones.
        QCOMPARE(std::vector<float>(out.begin(), out.begin() + 16), numbered(0, 8));
        QCOMPARE(ring.readable(), size_t(0));
        QCOMPARE(ring.read(out.data(), 1), size_t(0));
    }

    void orderSurvivesWrapAround_data() {
        QTest::addColumn<int>("writeSize");
        QTest::addColumn<int>("readSize");
        // This row keeps the ring nearly full and the next one keeps running it empty, so both
        // short writes and short reads occur.
        QTest::newRow("writes larger than reads") << 5 << 3;
        QTest::newRow("reads larger than writes") << 3 << 7;
        QTest::newRow("whole ring at a time") << 8 << 8;
        QTest::newRow("single frames") << 1 << 1;
    }

    void orderSurvivesWrapAround() {
        QFETCH(int, writeSize);
        QFETCH(int, readSize);
        SampleRing ring(8);
        size_t written = 0;
        std::vector<float> received;
        std::vector<float> out(static_cast<size_t>(readSize) * 2);
        // Many times round the ring, so that every split of a copy at its end is met.
        for (int step = 0; step < 100; ++step) {
            // Numbering starts at the frames accepted so far, so refused frames are offered again
            // and the stream has no gap. With writes of 5 and reads of 3, the third write finds
            // room for only 4, and each later one for 3.
            const std::vector<float> in = numbered(written, static_cast<size_t>(writeSize));
            written += ring.write(in.data(), static_cast<size_t>(writeSize));
            const size_t got = ring.read(out.data(), static_cast<size_t>(readSize));
            received.insert(received.end(), out.begin(), out.begin() + got * 2);
        }
        // Fetches what the loop left in the ring; a read of zero frames means it is empty and ends
        // the loop.
        while (const size_t got = ring.read(out.data(), static_cast<size_t>(readSize)))
            received.insert(received.end(), out.begin(), out.begin() + got * 2);
        // Even the row of single frames passes 100 frames, above the 80 asked for.
        QVERIFY(written > 8 * 10); // many times round
        QCOMPARE(received, numbered(0, written));
    }

    void producerAndConsumerOnTwoThreads() {
        constexpr size_t Total = 300'000;
        SampleRing ring(256);
        std::thread producer([&] {
            size_t sent = 0;
            size_t chunk = 1;
            while (sent < Total) {
                // Keeps the last chunk from going past Total, as the consumer stops counting
                // there.
                const size_t count = std::min(chunk, Total - sent);
                const std::vector<float> in = numbered(sent, count);
                sent += ring.write(in.data(), count);
                chunk = chunk % 97 + 1; // sizes that keep crossing the ring's end
                std::this_thread::yield();
            }
        });
        size_t received = 0;
        // The first wrong frame is only noted here. A failing check inside the loop would return
        // while the producer is still joinable, and destroying such a std::thread ends the
        // program.
        qint64 firstWrong = -1;
        std::vector<float> out(61 * 2);
        while (received < Total) {
            const size_t got = ring.read(out.data(), 61);
            for (size_t i = 0; i < got; ++i, ++received) {
                const bool right = out[i * 2] == static_cast<float>(received) &&
                                   out[i * 2 + 1] == -static_cast<float>(received);
                // Later mismatches are ignored, since one lost frame makes all those after it
                // wrong as well.
                if (!right && firstWrong < 0)
                    firstWrong = static_cast<qint64>(received);
            }
            // An empty ring just means that the producer is behind, so the consumer gives way and
            // tries again.
            if (got == 0)
                std::this_thread::yield();
        }
        producer.join();
        QCOMPARE(firstWrong, qint64(-1));
        // Exactly Total frames went in and came out, so nothing may be left over.
        QCOMPARE(ring.readable(), size_t(0));
    }
};

QTEST_GUILESS_MAIN(SampleRingTest)
#include "sampleringtest.moc"
