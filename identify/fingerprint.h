#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace karvona {

class PCMBuffer;

// Landmark fingerprint: pairs of spectral peaks of audio resampled to one
// rate, so that references and queries of any source rate compare.
inline constexpr double kFingerprintRate = 11025.0;
inline constexpr int kSpectrumSize = 1024;
inline constexpr int kSpectrumHop = 256;
// Bins 0...511; the Nyquist bin is dropped so that a bin fits 9 bits.
inline constexpr int kSpectrumBins = 512;
// 5 × 11025 / 1024 ≈ 54 Hz: rumble and hum make no landmarks.
inline constexpr int kLowestPeakBin = 5;
// A peak is the largest value of its 15-frame × 31-bin neighbourhood.
inline constexpr int kPeakFrameRadius = 7;
inline constexpr int kPeakBinRadius = 15;
inline constexpr double kPeakFloorDecibels = 70;
// The density cap: the most prominent peaks of each block of 43 frames (1 s),
// and how many later peaks each anchor pairs with. A query keeps about twice
// the catalogue's peaks and pairs each with more of them, so that the pairs a
// reference made are among the query's even when noise took some peaks.
inline constexpr int kPeakBlockFrames = 43;
struct LandmarkDensity {
    int peaksPerBlock;
    int fanOut;
};
inline constexpr LandmarkDensity kReferenceDensity{16, 7};
inline constexpr LandmarkDensity kQueryDensity{30, 15};
// Each anchor pairs with its first fanOut peaks 1...63 frames later within ±63 bins.
inline constexpr int kMaxPairFrames = 63;
inline constexpr int kMaxPairBins = 63;
inline constexpr double kFramesPerSecond = kFingerprintRate / kSpectrumHop;
inline constexpr int kHashBits = 22;
// A signature keeps the levels of its first frames, as long as the longest
// query matched (about 24 s), in half decibels above kSpectrumFloorDecibels.
inline constexpr std::uint32_t kKeptSpectrumFrames = 1024;
inline constexpr double kSpectrumFloorDecibels = -70;

struct SpectralPeak {
    std::uint32_t frame = 0;
    std::uint16_t bin = 0;
    float power = 0;
    // Power over the mean of its ±15 bins in the frame; the density cap keeps
    // the most prominent peaks, which coloured noise rarely makes.
    float prominence = 0;
    // Where the peak lies between its neighbours (parabolic fit of the log
    // power), −0.5...0.5 frames and bins: what a speed change moves it by is
    // often less than a bin.
    float frameShift = 0;
    float binShift = 0;

    bool operator==(const SpectralPeak&) const = default;
};

// One anchor–target pair: its hash and the anchor's frame.
struct Landmark {
    std::uint32_t hash = 0;
    std::uint32_t frame = 0;

    bool operator==(const Landmark&) const = default;
};

// 22 bits: anchor bin (9) | bin difference, two's complement (7) | frame
// difference (6). Arguments outside those ranges are masked.
std::uint32_t packLandmarkHash(unsigned anchorBin, int deltaBin, unsigned deltaFrames);

struct LandmarkHashParts {
    unsigned anchorBin = 0;
    int deltaBin = 0;
    unsigned deltaFrames = 0;

    bool operator==(const LandmarkHashParts&) const = default;
};
LandmarkHashParts unpackLandmarkHash(std::uint32_t hash);

// A peak's refined position, in frames and bins.
struct PeakPosition {
    float frame = 0;
    float bin = 0;

    bool operator==(const PeakPosition&) const = default;
};

// What a stretch of audio is matched by.
struct Signature {
    // Seconds of audio the generator was fed.
    double duration = 0;
    // In anchor order: frame, then bin, then the anchor's targets in order.
    std::vector<Landmark> landmarks;
    // The peaks the landmarks were paired from, refined, in frame order, and
    // the density they were paired with: enough to pair them again as the
    // audio would have been at another speed.
    std::vector<PeakPosition> peaks;
    LandmarkDensity density{};
    // Frame after frame, kSpectrumBins levels of each of the first frames (at
    // most kKeptSpectrumFrames): what a candidate's own audio is held against.
    std::vector<std::uint8_t> spectrum;
};

// The level the signature's spectrum keeps at that frame and bin, in
// decibels; kSpectrumFloorDecibels outside it.
double spectrumDecibels(const Signature& signature, std::uint32_t frame, int bin);
// Decibels of a spectral power as the spectrum keeps them.
double powerDecibels(float power);

// The landmarks of the signature's audio brought back to the original's
// speed, for audio that played `speed` times as fast as the original (pitch
// and tempo together, as resampling does): frames are multiplied and bins
// divided by speed before pairing. Speed 1 gives the landmarks as made.
std::vector<Landmark> landmarksAtSpeed(const Signature& signature, double speed);

// Takes mono float audio at one sample rate, in order, in buffers of any
// size, and yields its signature. The same samples give the same signature
// however they were split into buffers.
class SignatureGenerator {
public:
    // Throws PlatformError for a rate that is not positive and finite.
    explicit SignatureGenerator(double sampleRate, LandmarkDensity density = kQueryDensity);
    ~SignatureGenerator();
    SignatureGenerator(const SignatureGenerator&) = delete;
    SignatureGenerator& operator=(const SignatureGenerator&) = delete;

    double sampleRate() const;
    void append(const float* samples, std::size_t count);
    // A mono float buffer at the generator's rate; others throw PlatformError.
    void append(const PCMBuffer& buffer);
    // Ends the stream (the last partial spectrum frame is dropped) and returns
    // the signature; later calls return the same one, appends are ignored.
    const Signature& signature();
    // The peaks the landmarks were made of, after signature().
    const std::vector<SpectralPeak>& peaks() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Error domain of the signature generator.
inline constexpr const char* kSignatureErrorDomain = "signature";

}  // namespace karvona
