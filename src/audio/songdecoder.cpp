#include "songdecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <numeric>
#include <vector>

namespace audio {

namespace {

// Decoded before the wanted sample after a seek: an MP3 frame may take its bits from up to
// 511 bytes of earlier frames and overlaps the previous granule, so a few frames must pass
// through the decoder before its output equals that of a run from the start.
constexpr int64_t DecoderPrerollSamples = 8 * 1152;
// Fed to the resampler before the wanted sample, so that its filter holds real history.
constexpr int64_t ResamplerPrerollSamples = 256;
// A song whose decoded length falls this far short of the length its header gives (encoder
// delay and padding are much less) has lost its end.
constexpr int64_t TruncationToleranceSamples = 4 * 1152;
// The longest run of lost frames that is played as silence.
constexpr int64_t MaxHoleSeconds = 5;
// How far before the header's end the length measurement starts.
constexpr int64_t EndProbeSamples = 4 * 48000;

std::string averror(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

} // namespace

struct SongDecoder::State {
    std::string path;
    std::string error;
    AVFormatContext *format = nullptr;
    AVCodecContext *codec = nullptr;
    SwrContext *swr = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;
    int stream = -1;
    AVRational timeBase{1, 1};
    int rate = 0;
    // The output grid: `outStep` output frames for every `inStep` source samples.
    int64_t inStep = 1;
    int64_t outStep = 1;
    int64_t firstPts = AV_NOPTS_VALUE; // timestamp of the song's first real sample
    int64_t duration = 0;              // output frames
    int64_t sourceLength = -1;         // real source samples, once known

    // Where decoding stands.
    int64_t nextSource = 0; // real index of the next decoded source sample
    int64_t fedUpTo = 0;    // real index of the next source sample the resampler takes
    bool measuring = false; // decoding only to find the end
    int64_t dropOutput = 0; // output frames still to discard after a seek
    int64_t position = 0;   // output frame that read() gives next
    bool demuxDone = false;
    bool decoderDrained = false;
    bool resamplerFlushed = false;
    bool ended = false;
    std::vector<float> pending; // converted frames not yet read
    size_t pendingOffset = 0;   // frames of `pending` already read
    std::vector<float> converted;

    ~State() { closeAll(); }

    void closeAll() {
        swr_free(&swr);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        av_packet_free(&packet);
        av_frame_free(&frame);
        stream = -1;
    }

    Error fail(Error kind, std::string text) {
        error = std::move(text);
        closeAll();
        return kind;
    }

    Error openFile() {
        closeAll();
        int r = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
        if (r < 0)
            return fail(Error::CannotOpen, "cannot open: " + averror(r));
        r = avformat_find_stream_info(format, nullptr);
        if (r < 0)
            return fail(Error::CannotOpen, "unknown format: " + averror(r));
        const AVCodec *decoder = nullptr;
        stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
        if (stream < 0 || !decoder)
            return fail(Error::NoAudio, "no audio stream");
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            if (static_cast<int>(i) != stream)
                format->streams[i]->discard = AVDISCARD_ALL; // cover pictures and the like
        }
        const AVStream *st = format->streams[stream];
        codec = avcodec_alloc_context3(decoder);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (!codec || !packet || !frame)
            return fail(Error::CannotOpen, "out of memory");
        if (avcodec_parameters_to_context(codec, st->codecpar) < 0)
            return fail(Error::NoAudio, "bad stream parameters");
        // Lets the decoder move a frame's timestamp past the samples it skips.
        codec->pkt_timebase = st->time_base;
        r = avcodec_open2(codec, decoder, nullptr);
        if (r < 0)
            return fail(Error::NoAudio, "decoder refused: " + averror(r));
        if (codec->sample_rate <= 0 || codec->ch_layout.nb_channels <= 0)
            return fail(Error::NoAudio, "no sample rate or channels");
        timeBase = st->time_base;
        rate = codec->sample_rate;
        const int64_t g = std::gcd(static_cast<int64_t>(rate), static_cast<int64_t>(OutputRate));
        inStep = rate / g;
        outStep = OutputRate / g;
        return resetResampler() ? Error::None : fail(Error::NoAudio, "no resampler");
    }

    bool resetResampler() {
        swr_free(&swr);
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLT, OutputRate, &codec->ch_layout,
                                codec->sample_fmt, rate, 0, nullptr) < 0)
            return false;
        if (codec->ch_layout.nb_channels == 1) {
            // A mono song plays at full level on both sides (the default mix lowers it by 3 dB).
            const double both[] = {1.0, 1.0};
            swr_set_matrix(swr, both, 1);
        }
        return swr_init(swr) >= 0;
    }

    void resetDecoding(int64_t fromSource, int64_t dropFrames) {
        nextSource = 0;
        fedUpTo = fromSource;
        measuring = false;
        dropOutput = dropFrames;
        demuxDone = decoderDrained = resamplerFlushed = ended = false;
        pending.clear();
        pendingOffset = 0;
    }

    void appendConverted(const uint8_t **in, int count) {
        const int room = swr_get_out_samples(swr, count);
        if (room <= 0)
            return;
        converted.resize(static_cast<size_t>(room) * OutputChannels);
        auto *out = reinterpret_cast<uint8_t *>(converted.data());
        const int got = swr_convert(swr, &out, room, in, count);
        if (got <= 0)
            return;
        const int64_t dropped = std::min<int64_t>(dropOutput, got);
        dropOutput -= dropped;
        pending.insert(pending.end(), converted.begin() + dropped * OutputChannels,
                       converted.begin() + static_cast<ptrdiff_t>(got) * OutputChannels);
    }

    void consumeFrame() {
        const int64_t count = frame->nb_samples;
        int64_t first = nextSource;
        if (frame->pts != AV_NOPTS_VALUE && firstPts != AV_NOPTS_VALUE)
            first = av_rescale_q(frame->pts - firstPts, timeBase, AVRational{1, rate});
        nextSource = first + count;
        if (measuring)
            return;
        // Frames lost to damage leave a hole in the timestamps: it is heard as silence, so that
        // every later sample keeps its place. A jump of more than a few seconds is no hole but a
        // broken timestamp, and is taken as it comes.
        if (first > fedUpTo) {
            if (first - fedUpTo <= MaxHoleSeconds * rate)
                swr_inject_silence(swr, static_cast<int>(first - fedUpTo));
            fedUpTo = first;
        }
        const int64_t skip = std::clamp<int64_t>(fedUpTo - first, 0, count);
        if (skip == count)
            return;
        fedUpTo = first + count;
        const auto sampleFormat = static_cast<AVSampleFormat>(frame->format);
        const int bytes = av_get_bytes_per_sample(sampleFormat);
        const int channels = frame->ch_layout.nb_channels;
        const bool planar = av_sample_fmt_is_planar(sampleFormat) != 0;
        std::vector<const uint8_t *> in(static_cast<size_t>(planar ? channels : 1));
        for (size_t c = 0; c < in.size(); ++c)
            in[c] = frame->extended_data[c] + skip * bytes * (planar ? 1 : channels);
        appendConverted(in.data(), static_cast<int>(count - skip));
    }

    // Decodes until some frames are pending or the song has ended.
    void fill() {
        while (pendingOffset * OutputChannels >= pending.size() && !ended) {
            pending.clear();
            pendingOffset = 0;
            if (!decoderDrained) {
                const int r = avcodec_receive_frame(codec, frame);
                if (r == 0) {
                    consumeFrame();
                    av_frame_unref(frame);
                } else if (r == AVERROR(EAGAIN)) {
                    readPacket();
                } else {
                    decoderDrained = true; // the end, or a decoder that cannot go on
                }
            } else if (!resamplerFlushed) {
                appendConverted(nullptr, 0);
                resamplerFlushed = true;
            } else {
                ended = true;
            }
        }
    }

    void readPacket() {
        if (demuxDone || av_read_frame(format, packet) < 0) {
            demuxDone = true;
            avcodec_send_packet(codec, nullptr);
            return;
        }
        // A damaged packet is passed over; the decoder goes on with the next one.
        if (packet->stream_index == stream)
            avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
    }

    // Positions decoding so that the next output frame is `target`.
    bool seekOutput(int64_t target) {
        const int64_t wantedSource = target * inStep / outStep;
        int64_t from = std::max<int64_t>(wantedSource - ResamplerPrerollSamples, 0);
        from -= from % inStep; // on the grid where source and output frames coincide
        const int64_t drop = target - from / inStep * outStep;
        const int64_t seekTo = from - DecoderPrerollSamples;
        bool sought = false;
        if (seekTo > 0 && firstPts != AV_NOPTS_VALUE) {
            const int64_t ts = firstPts + av_rescale_q(seekTo, AVRational{1, rate}, timeBase);
            sought = av_seek_frame(format, stream, ts, AVSEEK_FLAG_BACKWARD) >= 0;
            if (sought)
                avcodec_flush_buffers(codec);
        }
        // Near the start (or when the file cannot seek) decoding starts afresh from the top,
        // where the demuxer itself drops the encoder delay.
        if (!sought && openFile() != Error::None)
            return false;
        if (sought && !resetResampler())
            return false;
        resetDecoding(from, drop);
        position = target;
        return true;
    }
};

SongDecoder::SongDecoder()
    : d(std::make_unique<State>()) {}

SongDecoder::~SongDecoder() = default;

SongDecoder::Error SongDecoder::open(const std::string &path) {
    close();
    d->path = path;
    d->error.clear();
    if (const Error e = d->openFile(); e != Error::None)
        return e;
    d->resetDecoding(0, 0);
    // The first frame out of a run from the top carries the timestamp of the first real sample
    // (the decoder has already dropped the encoder delay and moved the timestamp by as much).
    while (d->firstPts == AV_NOPTS_VALUE && !d->decoderDrained) {
        const int r = avcodec_receive_frame(d->codec, d->frame);
        if (r == 0) {
            if (d->frame->nb_samples > 0)
                d->firstPts = d->frame->pts;
            av_frame_unref(d->frame);
            if (d->firstPts == AV_NOPTS_VALUE)
                break; // no timestamps: positions come from counting alone
        } else if (r == AVERROR(EAGAIN)) {
            d->readPacket();
        } else {
            d->decoderDrained = true;
        }
    }
    if (d->decoderDrained)
        return d->fail(Error::Broken, "no audio frame decodes");

    // The exact length: decode the last few seconds (all of it when the header gives none).
    const AVStream *st = d->format->streams[d->stream];
    const int64_t claimed =
        st->duration > 0 ? av_rescale_q(st->duration, d->timeBase, AVRational{1, d->rate}) : -1;
    const int64_t probeFrom =
        claimed > 0 ? std::max<int64_t>(claimed - EndProbeSamples * d->rate / OutputRate, 0) : 0;
    if (!d->seekOutput(probeFrom * d->outStep / d->inStep))
        return d->fail(Error::CannotOpen, "cannot read the file again");
    d->dropOutput = 0;
    d->measuring = true; // decode only, keep nothing
    while (!d->decoderDrained) {
        const int r = avcodec_receive_frame(d->codec, d->frame);
        if (r == 0) {
            d->consumeFrame();
            av_frame_unref(d->frame);
        } else if (r == AVERROR(EAGAIN)) {
            d->readPacket();
        } else {
            d->decoderDrained = true;
        }
    }
    d->sourceLength = d->nextSource;
    if (d->sourceLength <= 0)
        return d->fail(Error::Broken, "no audio frame decodes");
    if (claimed > 0 && d->format->duration_estimation_method == AVFMT_DURATION_FROM_STREAM &&
        d->sourceLength < claimed - TruncationToleranceSamples)
        return d->fail(Error::Broken, "the audio ends before the length its header gives");
    d->duration = d->sourceLength * d->outStep / d->inStep;
    if (!d->seekOutput(0))
        return d->fail(Error::CannotOpen, "cannot read the file again");
    return Error::None;
}

void SongDecoder::close() {
    d->closeAll();
    d->firstPts = AV_NOPTS_VALUE;
    d->duration = 0;
    d->sourceLength = -1;
    d->resetDecoding(0, 0);
    d->position = 0;
    d->ended = true;
}

bool SongDecoder::isOpen() const {
    return d->format != nullptr;
}

const std::string &SongDecoder::errorText() const {
    return d->error;
}

int64_t SongDecoder::durationFrames() const {
    return d->duration;
}

int SongDecoder::sourceRate() const {
    return d->rate;
}

int64_t SongDecoder::position() const {
    return d->position;
}

bool SongDecoder::atEnd() const {
    return !isOpen() || d->position >= d->duration;
}

bool SongDecoder::seekToSample(int64_t frame) {
    if (!isOpen() || frame < 0)
        return false;
    if (frame >= d->duration) {
        d->position = d->duration;
        d->ended = true;
        return frame == d->duration;
    }
    return d->seekOutput(frame);
}

int64_t SongDecoder::read(float *out, int64_t frames) {
    if (!isOpen())
        return 0;
    frames = std::min(frames, d->duration - d->position);
    int64_t given = 0;
    while (given < frames) {
        d->fill();
        const int64_t available =
            static_cast<int64_t>(d->pending.size() / OutputChannels - d->pendingOffset);
        if (available == 0) {
            // Decoding stopped before the measured end (the file changed or failed after open()):
            // the rest is silence, so that the song keeps the length it was given.
            std::fill_n(out + given * OutputChannels, (frames - given) * OutputChannels, 0.0f);
            given = frames;
            break;
        }
        const int64_t n = std::min(available, frames - given);
        std::copy_n(d->pending.begin() + static_cast<ptrdiff_t>(d->pendingOffset) * OutputChannels,
                    n * OutputChannels, out + given * OutputChannels);
        d->pendingOffset += static_cast<size_t>(n);
        given += n;
    }
    d->position += given;
    return given;
}

} // namespace audio
