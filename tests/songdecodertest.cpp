/*
 * Checks an MP3 decoder against songs encoded on the fly. Each test builds a signal whose right
 * answer is known, encodes it into a temporary directory, opens it and compares what reading or
 * seeking returns. Expected positions and lengths are counted in output frames, so source values
 * are first scaled by the ratio of output rate to source rate. A lone click proves that samples
 * sit at the right place, and a richer signal proves that a seek lands on exactly the samples a
 * straight read gives. The remaining tests cover damaged and unplayable files, the end of the song
 * and the release of the file handle.
 */
#include "audio/songdecoder.h"
#include "support/testmp3.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

using audio::OutputChannels;
using audio::OutputRate;
using audio::SongDecoder;

namespace {

// Decodes everything from the decoder's current position to the end.
std::vector<float> readAll(SongDecoder &decoder) {
    // A read shorter than the 1000 frames asked for is taken as the end. When the length is an
    // exact multiple of 1000, one more read returns 0, appends nothing and ends the loop.
    std::vector<float> samples;
    std::vector<float> chunk(1000 * OutputChannels);
    while (true) {
        const int64_t got = decoder.read(chunk.data(), 1000);
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + got * OutputChannels);
        if (got < 1000)
            return samples;
    }
}

// The frame of the loudest sample of one channel.
int64_t loudestFrame(const std::vector<float> &samples, int channel) {
    // Starting below zero lets even a silent channel yield frame 0; only an empty input leaves -1.
    // The strict comparison below keeps the first of several equal peaks.
    int64_t best = -1;
    float loudest = -1;
    // Samples are interleaved, so the index starts at the channel and steps over whole frames;
    // dividing by the channel count turns it back into a frame number.
    for (size_t i = static_cast<size_t>(channel); i < samples.size(); i += OutputChannels) {
        if (std::abs(samples[i]) > loudest) {
            loudest = std::abs(samples[i]);
            best = static_cast<int64_t>(i / OutputChannels);
        }
    }
    return best;
}

} // namespace

class SongDecoderTest : public QObject {
    Q_OBJECT

private:
    // Shared by all tests and data rows, and removed with the test object. Rows of one test reuse
    // a file name, so each row overwrites the song of the row before.
    QTemporaryDir dir;

    QString makeSong(const QString &name, const std::vector<short> &samples, int rate, int channels,
                     int kbps) {
        // Failure ends the run through qFatal because QVERIFY returns without a value and so can't
        // be used in a function that returns a path.
        const QString path = dir.filePath(name);
        if (!testmp3::writeFile(path, testmp3::encode(samples, rate, channels, kbps)))
            qFatal("cannot write a test song");
        return path;
    }

private Q_SLOTS:
    void clickSoundsAtItsSampleAndLengthIsExact_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("kbps");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("clickAt");
        // Click positions on the grid where source and output samples coincide (multiples of
        // 147 at 44.1 kHz, of 2 at 32 kHz). Lengths that are no whole number of MP3 frames.
        QTest::newRow("48 kHz stereo") << 48000 << 2 << 320 << 100'003 << 54'321;
        // A click this early would be lost or shifted if the silence an encoder puts before the
        // music were not trimmed exactly.
        QTest::newRow("48 kHz mono, click in the first frame") << 48000 << 1 << 192 << 30'001 << 7;
        // 147 * 300 is source sample 44,100, which must come out at output frame 48,000; the
        // 88,200 source frames become 96,000.
        QTest::newRow("44.1 kHz stereo") << 44100 << 2 << 256 << 88'200 << 147 * 300;
        QTest::newRow("32 kHz mono, as the service's songs")
            << 32000 << 1 << 48 << 64'000 << 20'000;
    }

    void clickSoundsAtItsSampleAndLengthIsExact() {
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(int, kbps);
        QFETCH(int, frames);
        QFETCH(int, clickAt);
        const QString path =
            makeSong("click.mp3", testmp3::click(frames, channels, clickAt), rate, channels, kbps);
        SongDecoder decoder;
        QCOMPARE(decoder.open(path.toStdString()), SongDecoder::Error::None);
        QCOMPARE(decoder.sourceRate(), rate);
        // The product needs 64 bits: 100,003 * 48,000 is about 4.8 billion, more than a 32-bit int
        // holds.
        const int64_t expectedLength = static_cast<int64_t>(frames) * OutputRate / rate;
        QCOMPARE(decoder.durationFrames(), expectedLength);

        const std::vector<float> samples = readAll(decoder);
        QCOMPARE(static_cast<int64_t>(samples.size()), expectedLength * OutputChannels);
        QVERIFY(decoder.atEnd());
        const int64_t expectedClick = static_cast<int64_t>(clickAt) * OutputRate / rate;
        // Both channels are checked for mono sources too, so a mono song must sound on each of
        // them at the same frame.
        QCOMPARE(loudestFrame(samples, 0), expectedClick);
        QCOMPARE(loudestFrame(samples, 1), expectedClick);
        // The loudest frame exists even in near silence, so the level is checked as well to show
        // that the click itself survived.
        QVERIFY(std::abs(samples[static_cast<size_t>(expectedClick) * OutputChannels]) > 0.3f);
    }

    void seekGivesWhatDecodingFromTheStartGives_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("kbps");
        QTest::addColumn<qint64>("target");
        // Length of one MP3 frame of 1152 samples after conversion from 44.1 kHz, rounded down:
        // 1253 output frames. The third row's target is therefore 3 * 1253 + 17 = 3776, a position
        // off the 160-frame grid on which source and output samples coincide.
        const int64_t frame = 1152 * OutputRate / 44100;
        QTest::newRow("start") << 44100 << 2 << 192 << qint64(0);
        QTest::newRow("inside the encoder delay's frame") << 44100 << 2 << 192 << qint64(300);
        QTest::newRow("a few frames in, off the grid")
            << 44100 << 2 << 192 << qint64(3 * frame + 17);
        QTest::newRow("middle") << 44100 << 2 << 192 << qint64(150'001);
        QTest::newRow("last frames") << 44100 << 2 << 192 << qint64(287'000);
        QTest::newRow("32 kHz mono, middle") << 32000 << 1 << 48 << qint64(100'001);
        QTest::newRow("48 kHz stereo, middle") << 48000 << 2 << 320 << qint64(123'457);
    }

    void seekGivesWhatDecodingFromTheStartGives() {
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(int, kbps);
        QFETCH(qint64, target);
        // Six seconds at any source rate give 288,000 output frames, so every target lies inside
        // the song and 287,000 is less than one MP3 frame from its end.
        const int frames = rate * 6;
        const QString path =
            makeSong("rich.mp3", testmp3::richSignal(frames, channels, rate), rate, channels, kbps);
        SongDecoder decoder;
        QCOMPARE(decoder.open(path.toStdString()), SongDecoder::Error::None);
        const std::vector<float> whole = readAll(decoder);
        QCOMPARE(static_cast<int64_t>(whole.size()), decoder.durationFrames() * OutputChannels);
        // Keeps the iterator arithmetic below inside the decoded samples.
        QVERIFY(target < decoder.durationFrames());

        // The decoder stands at the end after the full read, so this seek goes backwards. MP3
        // frames lean on data from earlier frames, so decoding that simply began at the target
        // would give different samples at first.
        QVERIFY(decoder.seekToSample(target));
        QCOMPARE(decoder.position(), target);
        const std::vector<float> fromSeek = readAll(decoder);
        const std::vector<float> expected(whole.begin() + target * OutputChannels, whole.end());
        QCOMPARE(fromSeek.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            // Compared with != because QCOMPARE allows floats a small tolerance, while here the
            // samples must be identical. Stopping at the first difference names the output frame
            // where it starts.
            if (fromSeek[i] != expected[i])
                QFAIL(qPrintable(QStringLiteral("frame %1 differs: %2 instead of %3")
                                     .arg(target + static_cast<qint64>(i / OutputChannels))
                                     .arg(fromSeek[i])
                                     .arg(expected[i])));
        }
    }

    void damagedFramesKeepLaterSamplesInPlace_data() {
        QTest::addColumn<int>("damagedFrames");
        QTest::newRow("one frame") << 1;
        QTest::newRow("three frames") << 3;
    }

    void damagedFramesKeepLaterSamplesInPlace() {
        // Frames whose contents (not headers) are garbage fail to decode; what follows them must
        // still sound at its own sample, read straight through or after a seek.
        QFETCH(int, damagedFrames);
        constexpr int Frames = 150'000;
        constexpr int ClickAt = 120'000;
        std::string song = testmp3::encode(testmp3::click(Frames, 2, ClickAt), 48000, 2, 320);
        const size_t frameBytes = 144 * 320'000 / 48000; // MPEG-1 layer III, no padding at 48 kHz
        for (int i = 0; i < damagedFrames; ++i) {
            // Dividing and multiplying by the frame size rounds a third of the file down to a
            // frame boundary. Each frame takes 960 bytes, so later rounds step by 960 to damage
            // neighbouring frames. This spot lies well before the click, so any samples dropped
            // for a bad frame would move the click forward.
            const size_t at = song.size() / 3 / frameBytes * frameBytes + i * frameBytes;
            QCOMPARE(static_cast<unsigned char>(song[at]), 0xffu); // a frame header
            // Skips the 4 header bytes so the frame can still be recognised and its length known,
            // and overwrites the 40 bytes after them.
            std::fill_n(song.begin() + static_cast<ptrdiff_t>(at) + 4, 40, '\xff');
        }
        const QString path = dir.filePath("damaged.mp3");
        QVERIFY(testmp3::writeFile(path, song));
        SongDecoder decoder;
        QCOMPARE(decoder.open(path.toStdString()), SongDecoder::Error::None);
        // Source and output rates are equal here, so the frame counts and the click position need
        // no scaling.
        QCOMPARE(decoder.durationFrames(), Frames);
        const std::vector<float> whole = readAll(decoder);
        QCOMPARE(static_cast<int64_t>(whole.size()), int64_t(Frames) * OutputChannels);
        QCOMPARE(loudestFrame(whole, 0), ClickAt);
        // The remaining samples start 100 frames before the click, so its index within them must
        // be 100.
        QVERIFY(decoder.seekToSample(ClickAt - 100));
        QCOMPARE(loudestFrame(readAll(decoder), 1), 100);
    }

    void seekToTheEndAndPastIt() {
        const QString path =
            makeSong("short.mp3", testmp3::richSignal(48000, 2, 48000), 48000, 2, 192);
        SongDecoder decoder;
        QCOMPARE(decoder.open(path.toStdString()), SongDecoder::Error::None);
        std::vector<float> chunk(10 * OutputChannels);
        // With 4 frames left, a request for 10 must return 4, and the next one 0.
        QVERIFY(decoder.seekToSample(decoder.durationFrames() - 4));
        QCOMPARE(decoder.read(chunk.data(), 10), 4);
        QVERIFY(decoder.atEnd());
        QCOMPARE(decoder.read(chunk.data(), 10), 0);
        // The end itself is a valid target with nothing left to read; one frame further, or a
        // negative one, is refused.
        QVERIFY(decoder.seekToSample(decoder.durationFrames()));
        QCOMPARE(decoder.read(chunk.data(), 10), 0);
        QVERIFY(!decoder.seekToSample(decoder.durationFrames() + 1));
        QVERIFY(!decoder.seekToSample(-1));
        QVERIFY(decoder.seekToSample(0)); // and back again
        QCOMPARE(decoder.read(chunk.data(), 10), 10);
    }

    void unplayableFilesGiveAnError_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("error");
        QTest::newRow("missing") << "missing" << int(SongDecoder::Error::CannotOpen);
        QTest::newRow("empty") << "empty" << int(SongDecoder::Error::CannotOpen);
        QTest::newRow("text") << "text" << int(SongDecoder::Error::CannotOpen);
        QTest::newRow("a picture") << "picture" << int(SongDecoder::Error::NoAudio);
        QTest::newRow("only the header") << "head" << int(SongDecoder::Error::CannotOpen);
        QTest::newRow("cut in half") << "half" << int(SongDecoder::Error::Broken);
    }

    void unplayableFilesGiveAnError() {
        QFETCH(QString, kind);
        QFETCH(int, error);
        const std::string song =
            testmp3::encode(testmp3::richSignal(44100 * 4, 2, 44100), 44100, 2, 128);
        // No branch below handles "missing", so for that row nothing is written and the path
        // doesn't exist.
        const QString path = dir.filePath("bad-" + kind);
        if (kind == "empty")
            QVERIFY(testmp3::writeFile(path, {}));
        else if (kind == "text")
            QVERIFY(testmp3::writeFile(path, std::string(5000, 'x') + "\nnot a song\n"));
        else if (kind == "picture")
            QVERIFY(QImage(64, 64, QImage::Format_RGB32).save(path, "PNG"));
        else if (kind == "head")
            QVERIFY(testmp3::writeFile(path, song.substr(0, 600)));
        else if (kind == "half")
            QVERIFY(testmp3::writeFile(path, song.substr(0, song.size() / 2)));
        SongDecoder decoder;
        QCOMPARE(int(decoder.open(path.toStdString())), error);
        // A failed open must leave the decoder closed but still usable: it has an error text,
        // reads return 0 and seeks are refused.
        QVERIFY(!decoder.isOpen());
        QVERIFY(!decoder.errorText().empty());
        float frame[OutputChannels];
        QCOMPARE(decoder.read(frame, 1), 0);
        QVERIFY(!decoder.seekToSample(0));
    }

#ifdef Q_OS_LINUX
    void fileIsClosedByCloseAndByDestruction() {
        const QString path =
            makeSong("held.mp3", testmp3::richSignal(48000, 2, 48000), 48000, 2, 192);
        const auto handlesOnSong = [&] {
            int count = 0;
            // The links under /proc hold resolved paths, so the song's path is resolved too;
            // otherwise a symlinked temporary directory would make the count 0.
            const std::filesystem::path song = std::filesystem::canonical(path.toStdString());
            for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
                std::error_code error;
                // The error code overload keeps a descriptor whose link can't be read from
                // throwing; it yields an empty path, which doesn't match and adds 0.
                count += std::filesystem::read_symlink(fd.path(), error) == song;
            }
            return count;
        };
        {
            SongDecoder decoder;
            QCOMPARE(decoder.open(path.toStdString()), SongDecoder::Error::None);
            // Seeking before counting shows that a seek leaves no second handle behind.
            QVERIFY(decoder.seekToSample(30'000));
            QCOMPARE(handlesOnSong(), 1);
            decoder.close();
            QCOMPARE(handlesOnSong(), 0);
            QVERIFY(!decoder.seekToSample(0));
            // The decoder can be opened again after close, and is left open so that the end of
            // this block tests the destructor.
            QCOMPARE(decoder.open(path.toStdString()), SongDecoder::Error::None);
            QCOMPARE(handlesOnSong(), 1);
        }
        QCOMPARE(handlesOnSong(), 0);
    }
#endif
};

// Runs without a display, since the tests use no window and QImage needs none. The moc include is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(SongDecoderTest)
#include "songdecodertest.moc"
