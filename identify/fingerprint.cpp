/*
 * Turns mono audio into a signature of spectral landmarks in one forward pass. Samples are
 * resampled to 11025 Hz, cut into overlapping windowed frames and reduced to local power maxima.
 * Each one-second block keeps a capped choice of those maxima, and each kept peak is then paired
 * with a few later ones into packed hashes. The generator's state carries the stream between
 * buffers, so each stage stops where it needs samples or frames that have not come yet, and asking
 * for the signature flushes the stages in the same order. The refined peak positions stay in the
 * signature, from which the pairing can be repeated for another playing speed.
 */
#include "identify/fingerprint.h"
#include "common/text.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>

extern "C" {
#include <libavutil/tx.h>
}

#include "audio/audio_file.h"
#include "common/recorder_error.h"

namespace karvona {

// Masking a negative bin difference keeps its low seven bits in two's complement. Anchor bin 100,
// difference −3 and 10 frames give 100 << 13 | 125 << 6 | 10 = 827210.
std::uint32_t packLandmarkHash(unsigned anchorBin, int deltaBin, unsigned deltaFrames) {
    return ((anchorBin & 0x1FFu) << 13) | ((static_cast<unsigned>(deltaBin) & 0x7Fu) << 6) | (deltaFrames & 0x3Fu);
}

LandmarkHashParts unpackLandmarkHash(std::uint32_t hash) {
    LandmarkHashParts parts;
    parts.anchorBin = (hash >> 13) & 0x1FFu;
    const unsigned delta = (hash >> 6) & 0x7Fu;
    // Restores the sign of the seven-bit field: a stored 125 is 125 − 128 = −3, while 63 stays 63.
    parts.deltaBin = delta >= 64 ? static_cast<int>(delta) - 128 : static_cast<int>(delta);
    parts.deltaFrames = hash & 0x3Fu;
    return parts;
}

namespace {

constexpr long long kOutputRate = 11025;
// Sixteen zero crossings each side of a Blackman-windowed sinc, the pass band
// ending at 90 % of the lower Nyquist frequency.
constexpr int kZeroCrossings = 16;
constexpr double kPassFraction = 0.9;
// Rates whose ratio to 11025 needs more phases use the nearest lower one.
constexpr long long kMaxPhases = 2048;
constexpr int kTapAlignment = 8;
// About −90 dB of a full-scale sine: 16-bit dither and near-silence make no
// peaks even when nothing louder came before.
constexpr float kAbsolutePowerFloor = 6.5e-5f;

// Polyphase windowed-sinc resampler to 11025 Hz. Output n depends only on
// the input samples around position n × rate / 11025 (zeros before the
// start and, once finished, after the end), never on the buffer sizes.
class Resampler {
public:
    // Reduces the rate ratio to whole numbers and tabulates one filter row per fractional
    // position. 44100 Hz gives step 4 and one phase; 48000 Hz shares the factor 75 with 11025 and
    // gives step 640 and 147 phases. The rate is rounded to whole hertz first.
    explicit Resampler(double rate) {
        const long long in = std::max(1LL, std::llround(rate));
        const long long common = std::gcd(in, kOutputRate);
        step_ = in / common;
        phases_ = kOutputRate / common;
        tablePhases_ = std::min(phases_, kMaxPhases);
        // Cutoff in cycles per input sample. Going down, it follows the output's Nyquist frequency
        // so that higher content does not alias; going up, the input's own limit holds. At 44100
        // Hz it is 0.5 × 0.25 × 0.9 = 0.1125, which makes half_ 72 and taps_ 144.
        const double cutoff = 0.5 * std::min(1.0, static_cast<double>(kOutputRate) / in) * kPassFraction;
        half_ = static_cast<int>(std::ceil(kZeroCrossings / (2 * cutoff)));
        taps_ = (2 * half_ + kTapAlignment - 1) / kTapAlignment * kTapAlignment;
        table_.assign(static_cast<std::size_t>(tablePhases_) * taps_, 0.0f);
        for (long long phase = 0; phase < tablePhases_; ++phase) {
            const double fraction = static_cast<double>(phase) / tablePhases_;
            float* row = &table_[static_cast<std::size_t>(phase) * taps_];
            double sum = 0;
            std::vector<double> values(taps_, 0.0);
            for (int k = 0; k < taps_; ++k) {
                // Distance in input samples from tap k to the wanted output position, which lies
                // fraction past tap half_ − 1. Taps at or beyond half_, among them those added to
                // fill up the last group of eight, keep the weight zero.
                const double t = (k - half_ + 1) - fraction;
                if (std::abs(t) >= half_) continue;
                const double x = 2 * cutoff * t;
                const double sinc = x == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
                const double w = 0.42 + 0.5 * std::cos(M_PI * t / half_) + 0.08 * std::cos(2 * M_PI * t / half_);
                values[k] = sinc * w;
                sum += values[k];
            }
            // Dividing by the row's sum gives each phase a gain of one at zero frequency;
            // otherwise the level would ripple as the phases alternate.
            for (int k = 0; k < taps_; ++k) row[k] = static_cast<float>(values[k] / sum);
        }
        // Input positions −(half_ − 1)...−1 are zeros.
        history_.assign(static_cast<std::size_t>(half_ - 1), 0.0f);
        historyBase_ = -(half_ - 1);
    }

    void push(const float* samples, std::size_t count, std::vector<float>& out) {
        history_.insert(history_.end(), samples, samples + count);
        inputCount_ += static_cast<long long>(count);
        produce(out, -1);
    }

    void finish(std::vector<float>& out) {
        // Counts the outputs whose position lies before the end of the input, rounding up: ten
        // samples at step 4 and one phase give (10 + 3) / 4 = 3, at positions 0, 4 and 8. The
        // zeros added next let the last of them fill its filter.
        const long long total = (inputCount_ * phases_ + step_ - 1) / step_;
        history_.insert(history_.end(), static_cast<std::size_t>(taps_ + 1), 0.0f);
        produce(out, total);
    }

private:
    // Makes outputs while the history holds a whole filter length for the next one, and no more
    // than limit in total; a negative limit means none is set.
    void produce(std::vector<float>& out, long long limit) {
        const long long available = historyBase_ + static_cast<long long>(history_.size());
        for (;;) {
            if (limit >= 0 && next_ >= limit) break;
            // The position is computed afresh from the output's number in whole numbers, so no
            // rounding error builds up over a long stream.
            const long long position = next_ * step_;
            const long long i = position / phases_;
            const long long first = i - half_ + 1;
            if (first + taps_ > available) break;
            long long phase = position % phases_;
            // Maps to the table row at or below the exact phase. With 11025 phases and 2048 rows,
            // phase 5000 uses row 928.
            if (tablePhases_ != phases_) phase = phase * tablePhases_ / phases_;
            const float* x = &history_[static_cast<std::size_t>(first - historyBase_)];
            const float* h = &table_[static_cast<std::size_t>(phase) * taps_];
            // Eight running sums that do not depend on one another, added up in a fixed order at
            // the end. The inner loop takes eight taps at a time, so taps_ must stay a multiple of
            // eight or it would read past the row.
            float acc[kTapAlignment] = {};
            for (int k = 0; k < taps_; k += kTapAlignment)
                for (int j = 0; j < kTapAlignment; ++j) acc[j] += x[k + j] * h[k + j];
            float sum = 0;
            for (float a : acc) sum += a;
            out.push_back(sum);
            ++next_;
        }
        // The oldest input sample the next output still needs. Dropping samples only once more
        // than 65536 are stale keeps the cost of moving the rest small, and historyBase_ has to
        // move by the same amount.
        const long long keepFrom = (next_ * step_) / phases_ - half_ + 1;
        if (keepFrom - historyBase_ > 65536) {
            history_.erase(history_.begin(), history_.begin() + (keepFrom - historyBase_));
            historyBase_ = keepFrom;
        }
    }

    long long step_ = 1, phases_ = 1, tablePhases_ = 1;
    int half_ = 1, taps_ = kTapAlignment;
    std::vector<float> table_;
    std::vector<float> history_;
    // Input position of history_[0]; negative at first because of the leading zeros.
    long long historyBase_ = 0;
    long long inputCount_ = 0;
    long long next_ = 0;
};

// Power spectra of Hann-windowed frames of the resampled stream.
class Spectrum {
public:
    Spectrum() : window_(kSpectrumSize), in_(kSpectrumSize), out_(kSpectrumSize) {
        for (int i = 0; i < kSpectrumSize; ++i)
            window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / kSpectrumSize));
        // The transform is not normalised. A full-scale sine of amplitude 1 centred on a bin
        // reaches 1024 / 4 = 256 under the Hann window, a power of 65536, and the absolute floor
        // is set against that scale.
        const float scale = 1.0f;
        // The flag is needed because the vectors' storage does not promise the alignment the
        // transform would otherwise expect.
        if (av_tx_init(&context_, &transform_, AV_TX_FLOAT_FFT, 0, kSpectrumSize, &scale, AV_TX_UNALIGNED) < 0)
            throw PlatformError(kSignatureErrorDomain, 2, _("The spectrum transform could not be set up."));
    }
    ~Spectrum() { av_tx_uninit(&context_); }
    Spectrum(const Spectrum&) = delete;
    Spectrum& operator=(const Spectrum&) = delete;

    // power[b] for b < kSpectrumBins, zero below the lowest peak bin.
    void compute(const float* samples, float* power) {
        // The samples go in as complex numbers with no imaginary part, so the upper half of the
        // result mirrors the lower and is not read.
        for (int i = 0; i < kSpectrumSize; ++i) in_[i] = AVComplexFloat{samples[i] * window_[i], 0.0f};
        transform_(context_, out_.data(), in_.data(), sizeof(AVComplexFloat));
        for (int b = 0; b < kSpectrumBins; ++b)
            power[b] = b < kLowestPeakBin ? 0.0f : out_[b].re * out_[b].re + out_[b].im * out_[b].im;
    }

private:
    std::vector<float> window_;
    std::vector<AVComplexFloat> in_, out_;
    AVTXContext* context_ = nullptr;
    av_tx_fn transform_ = nullptr;
};

// Running maximum over 2r + 1 neighbours (van Herk / Gil–Werman), values
// outside the array counting as 0.
void neighbourhoodMax(const float* in, float* out, int n, int r, std::vector<float>& scratch) {
    // Cuts the padded array into blocks as wide as the window. g holds the maximum from a block's
    // start up to each place, h from each place to the block's end. A window touches at most two
    // blocks, so one value of each covers it, at a cost that does not grow with r. For r = 15 the
    // window at b = 40 is x[40 ... 70]: h[40] covers 40 to 61 and g[70] covers 62 to 70.
    const int w = 2 * r + 1;
    const int padded = n + 2 * r;
    const int blocks = (padded + w - 1) / w;
    const int size = blocks * w;
    scratch.assign(static_cast<std::size_t>(3 * size), 0.0f);
    float* x = scratch.data();
    float* g = x + size;
    float* h = g + size;
    std::copy(in, in + n, x + r);
    for (int start = 0; start < size; start += w) {
        g[start] = x[start];
        for (int i = start + 1; i < start + w; ++i) g[i] = std::max(g[i - 1], x[i]);
        h[start + w - 1] = x[start + w - 1];
        for (int i = start + w - 2; i >= start; --i) h[i] = std::max(h[i + 1], x[i]);
    }
    // The window of bin b is x[b ... b + w − 1] of the padded array.
    for (int b = 0; b < n; ++b) out[b] = std::max(h[b], g[b + w - 1]);
}

// Frame and bin settle ties, so no two different peaks of a block compare equal and the capped
// choice does not depend on how the sort treats equals.
bool strongerPeak(const SpectralPeak& a, const SpectralPeak& b) {
    if (a.prominence != b.prominence) return a.prominence > b.prominence;
    if (a.power != b.power) return a.power > b.power;
    if (a.frame != b.frame) return a.frame < b.frame;
    return a.bin < b.bin;
}

bool peakOrder(const SpectralPeak& a, const SpectralPeak& b) {
    return a.frame != b.frame ? a.frame < b.frame : a.bin < b.bin;
}

// Vertex of the parabola through three log powers, relative to the middle one.
float parabolicShift(float before, float at, float after) {
    // The lower bound keeps a zero power, such as that of the bins below the lowest peak bin, from
    // giving an infinite logarithm.
    const double a = std::log(std::max(before, 1e-30f)), b = std::log(std::max(at, 1e-30f)),
                 c = std::log(std::max(after, 1e-30f));
    const double curvature = a - 2 * b + c;
    // Without a downward curve there is no vertex to find; the negated test also catches a
    // curvature that is not a number.
    if (!(curvature < 0)) return 0;
    // Log powers 1, 3, 2 give a curvature of −3 and a shift of 0.5 × (1 − 2) / −3 ≈ 0.17, towards
    // the larger neighbour.
    return static_cast<float>(std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5));
}

// Pairs the anchor peaks[i] with its first fanOut later peaks of the target
// zone; peaks in (frame, bin) order.
template <typename Peaks, typename Emit>
void pairAnchor(const Peaks& peaks, std::size_t i, int fanOut, Emit&& emit) {
    const auto& anchor = peaks[i];
    int targets = 0;
    for (std::size_t j = i + 1; j < peaks.size() && targets < fanOut; ++j) {
        const auto& target = peaks[j];
        // The frame order makes it right to stop here, since later peaks are farther still. The
        // bins of later peaks follow no order, so a peak too far away in bin is only skipped, and
        // it uses up none of the fan-out.
        if (target.frame > anchor.frame + kMaxPairFrames) break;
        if (target.frame == anchor.frame) continue;
        const int deltaBin = static_cast<int>(target.bin) - static_cast<int>(anchor.bin);
        if (std::abs(deltaBin) > kMaxPairBins) continue;
        emit(Landmark{packLandmarkHash(anchor.bin, deltaBin, target.frame - anchor.frame), anchor.frame});
        ++targets;
    }
}

}  // namespace

// Everything that lasts from one buffer to the next. Frames are numbered from 0; framesSeen counts
// those computed, nextDecision is the first not yet searched for peaks and decidedThrough the last
// one of a closed block.
struct SignatureGenerator::State {
    State(double rate, LandmarkDensity landmarkDensity) : sampleRate(rate), density(landmarkDensity), resampler(rate) {}

    void push(const float* samples, std::size_t count) {
        inputCount += count;
        resampler.push(samples, count, resampled);
        takeFrames();
    }

    // The order matters: the resampler's tail may complete more frames, the last frames are
    // decided with only the neighbours that exist, and the unfinished block must be capped before
    // its peaks are paired.
    void finish() {
        resampler.finish(resampled);
        takeFrames();
        while (nextDecision < framesSeen) decide(nextDecision++);
        closeBlock();
        pair(true);
        finished = true;
        result.duration = static_cast<double>(inputCount) / sampleRate;
        result.density = density;
    }

    void takeFrames() {
        while (resampled.size() - consumed >= static_cast<std::size_t>(kSpectrumSize)) {
            // A frame is decided once the seventh frame after it is in, and it looks back seven,
            // so fifteen rows suffice. Deciding inside this loop, before the next frame is
            // computed, keeps a row from being overwritten while it is needed.
            Row& row = rows[framesSeen % kRingFrames];
            spectrum.compute(resampled.data() + consumed, row.power);
            // Two steps per decibel above −70 dB: a power of 65536 is 48.2 dB and is stored as
            // 236. Silence and the bins set to zero clamp to 0.
            if (framesSeen < kKeptSpectrumFrames)
                for (int b = 0; b < kSpectrumBins; ++b)
                    result.spectrum.push_back(static_cast<std::uint8_t>(
                        std::clamp(std::lround(2 * (powerDecibels(row.power[b]) - kSpectrumFloorDecibels)), 0L, 255L)));
            neighbourhoodMax(row.power, row.binMax, kSpectrumBins, kPeakBinRadius, scratch);
            // Only frames computed so far count, so the peak floor does not depend on how the
            // samples were split into buffers.
            loudest = std::max(loudest, *std::max_element(row.power, row.power + kSpectrumBins));
            ++framesSeen;
            consumed += kSpectrumHop;
            while (nextDecision + kPeakFrameRadius < framesSeen) decide(nextDecision++);
        }
        if (consumed > 65536) {
            resampled.erase(resampled.begin(), resampled.begin() + static_cast<std::ptrdiff_t>(consumed));
            consumed = 0;
        }
    }

    // Frame c with every frame of its neighbourhood that exists.
    void decide(std::uint32_t c) {
        // Frames are unsigned, so subtracting the radius near the start would wrap round.
        const std::uint32_t lo = c >= kPeakFrameRadius ? c - kPeakFrameRadius : 0;
        const std::uint32_t hi = std::min(framesSeen - 1, c + kPeakFrameRadius);
        const float floor = std::max(kAbsolutePowerFloor, loudest * kFloorRatio);
        const Row& row = rows[c % kRingFrames];
        bool summed = false;
        for (int b = kLowestPeakBin; b < kSpectrumBins; ++b) {
            const float v = row.power[b];
            // The frame's own bins are tested first because that rules out most candidates before
            // other frames are read. Equal values pass here and in the loop below, so a tie yields
            // more than one peak.
            if (v < floor || v < row.binMax[b]) continue;
            bool peak = true;
            for (std::uint32_t t = lo; t <= hi && peak; ++t)
                if (t != c && rows[t % kRingFrames].binMax[b] > v) peak = false;
            if (!peak) continue;
            // Prefix sums are made at most once per frame, and only if it has a peak, so each mean
            // takes one subtraction.
            if (!summed) {
                prefix[0] = 0;
                for (int i = 0; i < kSpectrumBins; ++i) prefix[i + 1] = prefix[i] + row.power[i];
                summed = true;
            }
            // The mean includes the peak itself over up to 31 bins, so prominence cannot exceed
            // about 31. At bin 5 the stretch is cut to bins 5 to 20.
            const int from = std::max(kLowestPeakBin, b - kPeakBinRadius);
            const int to = std::min(kSpectrumBins, b + kPeakBinRadius + 1);
            const double mean = (prefix[to] - prefix[from]) / (to - from);
            const auto prominence = static_cast<float>(v / std::max(mean, 1e-30));
            const float earlier = c > 0 ? rows[(c - 1) % kRingFrames].power[b] : 0.0f;
            const float later = c + 1 < framesSeen ? rows[(c + 1) % kRingFrames].power[b] : 0.0f;
            block.push_back(
                SpectralPeak{c, static_cast<std::uint16_t>(b), v, prominence,
                             c > 0 && c + 1 < framesSeen ? parabolicShift(earlier, v, later) : 0.0f,
                             parabolicShift(row.power[b - 1], v, b + 1 < kSpectrumBins ? row.power[b + 1] : 0.0f)});
        }
        // Blocks end after frames 42, 85 and so on. Pairing comes last because it reads
        // decidedThrough and must not see peaks the cap is about to drop.
        if ((c + 1) % kPeakBlockFrames == 0) {
            closeBlock();
            decidedThrough = c;
            pair(false);
        }
    }

    // Each quarter of the cap goes to one register band first, the rest to the
    // most prominent peaks left: loud bass alone would leave nothing where a
    // noisy recording still carries the music.
    void closeBlock() {
        const std::size_t cap = static_cast<std::size_t>(density.peaksPerBlock);
        if (block.size() > cap) {
            std::sort(block.begin(), block.end(), strongerPeak);
            // A cap of 30 reserves seven places for each of the four bands and leaves two open; a
            // cap of 16 reserves four each. Under a cap of four the quota is zero and prominence
            // alone decides.
            const std::size_t quota = cap / std::size(kBandEdges);
            std::vector<SpectralPeak> kept, rest;
            std::size_t taken[std::size(kBandEdges)] = {};
            for (const auto& peak : block) {
                std::size_t band = 0;
                while (band + 1 < std::size(kBandEdges) && peak.bin >= kBandEdges[band + 1]) ++band;
                if (taken[band] < quota) {
                    ++taken[band];
                    kept.push_back(peak);
                } else {
                    rest.push_back(peak);
                }
            }
            // rest is still in order of prominence, so places that a band could not fill go to the
            // most prominent peaks left.
            for (std::size_t i = 0; i < rest.size() && kept.size() < cap; ++i) kept.push_back(rest[i]);
            block = std::move(kept);
            // Pairing needs frame and bin order again. Blocks close in time order, so pending
            // stays sorted as a whole.
            std::sort(block.begin(), block.end(), peakOrder);
        }
        for (const auto& peak : block) {
            pending.push_back(peak);
            allPeaks.push_back(peak);
        }
        block.clear();
    }

    // Anchors whose whole target zone is final, or all of them at the end.
    void pair(bool all) {
        while (!pending.empty()) {
            // After the block that ends at frame 85, anchors up to frame 22 are paired, as 22 + 63
            // = 85. Later anchors wait, because the next block could still add targets for them.
            if (!all && pending.front().frame + kMaxPairFrames > decidedThrough) return;
            pairAnchor(pending, 0, density.fanOut, [&](const Landmark& l) { result.landmarks.push_back(l); });
            const SpectralPeak& anchor = pending.front();
            // A peak that found no target is recorded too, as it may find one at another speed.
            result.peaks.push_back(PeakPosition{anchor.frame + anchor.frameShift, anchor.bin + anchor.binShift});
            pending.pop_front();
        }
    }

    static constexpr int kRingFrames = 2 * kPeakFrameRadius + 1;
    static constexpr float kFloorRatio = 1e-7f;  // 70 dB in power
    // First bins of the bands: 54, 430, 1080 and 2370 Hz.
    static constexpr int kBandEdges[] = {kLowestPeakBin, 40, 100, 220};

    struct Row {
        float power[kSpectrumBins];
        float binMax[kSpectrumBins];
    };

    double sampleRate;
    LandmarkDensity density;
    Resampler resampler;
    Spectrum spectrum;
    std::vector<float> resampled;
    std::size_t consumed = 0;
    std::size_t inputCount = 0;
    Row rows[kRingFrames] = {};
    std::vector<float> scratch;
    double prefix[kSpectrumBins + 1] = {};
    float loudest = 0;
    std::uint32_t framesSeen = 0;
    std::uint32_t nextDecision = 0;
    std::uint32_t decidedThrough = 0;
    std::vector<SpectralPeak> block;
    std::deque<SpectralPeak> pending;
    std::vector<SpectralPeak> allPeaks;
    Signature result;
    bool finished = false;
};

// The checks come before the state is built, because the resampler's table is computed from the
// rate at once.
SignatureGenerator::SignatureGenerator(double sampleRate, LandmarkDensity density) {
    if (!std::isfinite(sampleRate) || sampleRate <= 0)
        throw PlatformError(kSignatureErrorDomain, 1, _("The audio has no usable sample rate."));
    if (density.peaksPerBlock < 1 || density.fanOut < 1)
        throw PlatformError(kSignatureErrorDomain, 1, _("The landmark density is not usable."));
    state_ = std::make_unique<State>(sampleRate, density);
}

SignatureGenerator::~SignatureGenerator() = default;

double SignatureGenerator::sampleRate() const { return state_->sampleRate; }

void SignatureGenerator::append(const float* samples, std::size_t count) {
    if (state_->finished || count == 0) return;
    state_->push(samples, count);
}

void SignatureGenerator::append(const PCMBuffer& buffer) {
    float* const* channels = buffer.floatChannelData();
    if (!channels || buffer.format().channelCount != 1 || buffer.format().sampleRate != state_->sampleRate)
        throw PlatformError(kSignatureErrorDomain, 3,
                            _("The audio buffer is not mono float audio at the signature's sample rate."));
    append(channels[0], buffer.frameLength());
}

// The first call flushes the stream; the reference points into the generator and lasts as long as
// it does.
const Signature& SignatureGenerator::signature() {
    if (!state_->finished) state_->finish();
    return state_->result;
}

const std::vector<SpectralPeak>& SignatureGenerator::peaks() const { return state_->allPeaks; }

double powerDecibels(float power) { return 10 * std::log10(std::max(power, 1e-12f)); }

// A stored 236 reads back as −70 + 118 = 48 dB.
double spectrumDecibels(const Signature& signature, std::uint32_t frame, int bin) {
    const std::size_t at = std::size_t{frame} * kSpectrumBins + static_cast<std::size_t>(bin);
    if (bin < 0 || bin >= kSpectrumBins || at >= signature.spectrum.size()) return kSpectrumFloorDecibels;
    return kSpectrumFloorDecibels + signature.spectrum[at] / 2.0;
}

std::vector<Landmark> landmarksAtSpeed(const Signature& signature, double speed) {
    // At speed 1 the stored landmarks are returned, since rounding a refined position could move a
    // peak to the next frame or bin.
    if (speed == 1 || signature.peaks.empty() || signature.density.fanOut < 1) return signature.landmarks;
    struct Point {
        std::uint32_t frame;
        int bin;
    };
    std::vector<Point> points;
    points.reserve(signature.peaks.size());
    for (const PeakPosition& peak : signature.peaks) {
        // At speed 1.25 a peak at frame 100 and bin 100 moves to frame 125 and bin 80. Peaks that
        // leave the usable bins are dropped, since the hash has no room for higher ones.
        const double frame = std::round(peak.frame * speed), bin = std::round(peak.bin / speed);
        if (frame < 0 || bin < kLowestPeakBin || bin >= kSpectrumBins) continue;
        points.push_back(Point{static_cast<std::uint32_t>(frame), static_cast<int>(bin)});
    }
    // Scaling and rounding the refined positions can change the order of close peaks, and pairing
    // relies on that order.
    std::sort(points.begin(), points.end(),
              [](const Point& a, const Point& b) { return a.frame != b.frame ? a.frame < b.frame : a.bin < b.bin; });
    std::vector<Landmark> landmarks;
    landmarks.reserve(signature.landmarks.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        pairAnchor(points, i, signature.density.fanOut, [&](const Landmark& l) { landmarks.push_back(l); });
    return landmarks;
}

}  // namespace karvona
