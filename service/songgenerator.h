#pragma once

// Songs of the local service: MP3 files whose sound tells which song plays and where.
//
// Tone scheme (playback tests recover the song and the position from captured audio):
//
// - Every song is one sine tone, mono, SampleRate Hz, CBR BitrateKbps kbit/s, encoded by LAME
//   with its Info tag, so that a gapless decoder (FFmpeg) starts at sample 0 of the signal.
// - Song k owns the band [bandLowHz(k), bandLowHz(k) + BandWidthHz). Bands of different songs
//   are BandGapHz apart, so the frequency alone names the song.
// - The frequency glides linearly through the band over the whole song:
//   f(p) = bandLowHz(k) + BandWidthHz * p / durationMs, p the position in milliseconds. Hence
//   p = (f - bandLowHz(k)) * durationMs / BandWidthHz (toneFrequencyHz / positionForFrequency).
// - Second marks: at every whole second s >= 1 the tone is silent from s*1000 ms to
//   s*1000 + MarkGapMs ms, faded out over the MarkRampMs before and in over the MarkRampMs after.
//   The coarse position from the frequency picks the second; the gap's start gives it exactly.
// - Amplitude: Amplitude of full scale outside the marks; the first and last FadeMs of the song
//   fade in and out so that songs start and end without a click.

#include <cstdint>
#include <string>
#include <vector>

namespace songgen {

constexpr int SampleRate = 32000;
constexpr int BitrateKbps = 48;
constexpr double BandBaseHz = 400.0;
constexpr double BandWidthHz = 400.0;
constexpr double BandGapHz = 200.0;
constexpr int MarkGapMs = 20;
constexpr int MarkRampMs = 2;
constexpr int FadeMs = 10;
constexpr double Amplitude = 0.5;

/// Lowest frequency of song k's band.
constexpr double bandLowHz(int k) {
    return BandBaseHz + k * (BandWidthHz + BandGapHz);
}

/// Frequency of song k at a position (milliseconds) of a song durationMs long.
double toneFrequencyHz(int k, double positionMs, double durationMs);

/// Position (milliseconds) at which song k plays the frequency f; the inverse of the above.
double positionForFrequency(int k, double frequencyHz, double durationMs);

/// Song k of the band scheme, as it names its file: "tone<k>".
std::string songID(int k);

/// The samples of song k, durationMs long, as 16-bit mono at SampleRate.
std::vector<int16_t> songSamples(int k, int durationMs);

/// Song k encoded as MP3 bytes. Throws std::runtime_error when LAME fails.
std::string encodeSong(int k, int durationMs);

/// Playing time of an MP3 stream in milliseconds, from its frame headers (an ID3v2 tag at the
/// start is skipped). Returns 0 for bytes that hold no MPEG audio frame.
int64_t mp3DurationMs(const std::string &bytes);

} // namespace songgen
