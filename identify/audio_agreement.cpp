#include "identify/audio_agreement.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/recorder_error.h"
#include "identify/audio_decoder.h"

namespace karvona {
namespace {

// Offsets searched either side of the landmarks' one, in frames: seeking in
// a compressed file may place its samples that far off.
constexpr int kSearchFrames = 40;
// Offsets are compared in steps of half a frame.
constexpr int kStepsPerFrame = 2;
constexpr int kSteps = 2 * kSearchFrames * kStepsPerFrame + 1;
// A query peak meets a track peak within this many frames and bins.
constexpr double kFrameTolerance = 1.0;
constexpr double kBinTolerance = 1.0;
// Speeds around the landmarks' one, in steps of this fraction: the speeds
// matched are 1.2 % apart.
constexpr double kSpeedStep = 0.0015;
constexpr int kSpeedSteps = 10;

bool sameFile(const CatalogueTrack& track) {
    std::error_code error;
    const std::filesystem::path path(track.path);
    const auto size = std::filesystem::file_size(path, error);
    if (error || size != track.size) return false;
    const auto time = std::filesystem::last_write_time(path, error);
    if (error) return false;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() == track.modified;
}

struct Point {
    float frame;
    float bin;
    float power;
};
// First bins of the bands the level difference is taken in.
constexpr int kLevelBands[] = {0, 40, 100, 220};

int levelBand(double bin) {
    int band = 0;
    while (band + 1 < static_cast<int>(std::size(kLevelBands)) && bin >= kLevelBands[band + 1]) ++band;
    return band;
}

// The loudest level the spectrum keeps within a frame and a bin of a place.
double loudestNear(const Signature& signature, long frame, long bin) {
    double loudest = kSpectrumFloorDecibels;
    for (long f = frame - 1; f <= frame + 1; ++f)
        for (long b = bin - 1; b <= bin + 1; ++b)
            loudest =
                std::max(loudest, spectrumDecibels(signature, static_cast<std::uint32_t>(f), static_cast<int>(b)));
    return loudest;
}

// The median level of the frame across a peak's neighbourhood of bins.
std::optional<double> levelAround(const Signature& signature, long frame, long bin, std::vector<double>& scratch) {
    scratch.clear();
    for (long b = std::max<long>(kLowestPeakBin, bin - kPeakBinRadius);
         b <= std::min<long>(kSpectrumBins - 1, bin + kPeakBinRadius); ++b)
        scratch.push_back(spectrumDecibels(signature, static_cast<std::uint32_t>(frame), static_cast<int>(b)));
    if (scratch.empty()) return std::nullopt;
    const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
    std::nth_element(scratch.begin(), middle, scratch.end());
    return *middle;
}

}  // namespace

std::optional<AudioAgreement> compareWithTrackAudio(const Signature& query, const CatalogueMatch& candidate,
                                                    const CatalogueTrack& track) {
    if (query.peaks.empty() || query.spectrum.empty() || !track.indexed || !sameFile(track)) return std::nullopt;
    float lastQueryFrame = 0;
    for (const PeakPosition& peak : query.peaks) lastQueryFrame = std::max(lastQueryFrame, peak.frame);
    const double margin = kSearchFrames + kMaxPairFrames;
    const double fromFrame = std::max(0.0, static_cast<double>(candidate.offsetFrames) - margin);
    const double toFrame = static_cast<double>(candidate.offsetFrames) +
                           lastQueryFrame * candidate.speed * (1 + kSpeedSteps * kSpeedStep) + margin;
    if (toFrame <= 0 || fromFrame >= track.frames) return std::nullopt;

    // The track's peaks over that stretch, at the query's density.
    std::unique_ptr<SignatureGenerator> generator;
    double firstFrame = 0;
    double wanted = 0, taken = 0;
    try {
        decodeMusicFileFrom(
            track.path, fromFrame / kFramesPerSecond,
            [&](double rate, double first) {
                generator = std::make_unique<SignatureGenerator>(rate, query.density);
                firstFrame = first * kFramesPerSecond;
                wanted = (toFrame - firstFrame) / kFramesPerSecond * rate;
            },
            [&](const float* samples, std::size_t count) {
                generator->append(samples, count);
                taken += static_cast<double>(count);
                return taken < wanted;
            });
    } catch (const PlatformError&) {
        return std::nullopt;
    }
    if (!generator) return std::nullopt;
    const Signature& window = generator->signature();
    // Track peaks by whole bin, positions on the track's timeline.
    std::vector<std::vector<Point>> byBin(kSpectrumBins + 1);
    for (const SpectralPeak& peak : generator->peaks())
        byBin[peak.bin].push_back(
            Point{static_cast<float>(firstFrame + peak.frame + peak.frameShift), peak.bin + peak.binShift, peak.power});

    AudioAgreement best;
    best.speed = candidate.speed;
    std::vector<std::uint32_t> score(kSteps), stamp(kSteps);
    int bestStep = kSearchFrames * kStepsPerFrame;
    std::uint32_t bestScore = 0;
    const double expected = static_cast<double>(candidate.offsetFrames);
    for (int k = -kSpeedSteps; k <= kSpeedSteps; ++k) {
        const double speed = candidate.speed * (1 + k * kSpeedStep);
        std::fill(score.begin(), score.end(), 0);
        std::fill(stamp.begin(), stamp.end(), 0);
        std::uint32_t q = 0;
        for (const PeakPosition& peak : query.peaks) {
            ++q;
            const double frame = expected + peak.frame * speed, bin = peak.bin / speed;
            const int low = std::max(0, static_cast<int>(std::floor(bin - kBinTolerance)));
            const int high = std::min(kSpectrumBins, static_cast<int>(std::ceil(bin + kBinTolerance)));
            for (int b = low; b <= high; ++b)
                for (const Point& r : byBin[b]) {
                    if (std::abs(r.bin - bin) > kBinTolerance) continue;
                    // Offsets (from the expected one) at which this pair meets.
                    const double delta = r.frame - frame;
                    const int first =
                        static_cast<int>(std::ceil((delta - kFrameTolerance + kSearchFrames) * kStepsPerFrame));
                    const int last =
                        static_cast<int>(std::floor((delta + kFrameTolerance + kSearchFrames) * kStepsPerFrame));
                    for (int s = std::max(first, 0); s <= std::min(last, kSteps - 1); ++s)
                        if (stamp[s] != q) {
                            stamp[s] = q;
                            ++score[s];
                        }
                }
        }
        const auto top = std::max_element(score.begin(), score.end());
        if (*top > bestScore) {
            bestScore = *top;
            best.speed = speed;
            bestStep = static_cast<int>(top - score.begin());
        }
    }
    best.offsetFrames = expected + static_cast<double>(bestStep) / kStepsPerFrame - kSearchFrames;

    // At the best alignment: which query peaks met a track peak, and the
    // level difference of those pairs by band.
    std::vector<std::vector<bool>> met(byBin.size());
    for (std::size_t b = 0; b < byBin.size(); ++b) met[b].assign(byBin[b].size(), false);
    for (const PeakPosition& peak : query.peaks) {
        const double frame = best.offsetFrames + peak.frame * best.speed, bin = peak.bin / best.speed;
        bool found = false;
        const int low = std::max(0, static_cast<int>(std::floor(bin - kBinTolerance)));
        const int high = std::min(kSpectrumBins, static_cast<int>(std::ceil(bin + kBinTolerance)));
        for (int b = low; b <= high; ++b)
            for (std::size_t i = 0; i < byBin[b].size(); ++i) {
                const Point& r = byBin[b][i];
                if (std::abs(r.bin - bin) <= kBinTolerance && std::abs(r.frame - frame) <= kFrameTolerance) {
                    found = true;
                    met[b][i] = true;
                }
            }
        ++best.queryPeaks;
        if (found) ++best.matched;
    }
    const double queryFirst = best.offsetFrames, queryLast = best.offsetFrames + lastQueryFrame * best.speed;
    const auto keptFrames = static_cast<long>(query.spectrum.size() / kSpectrumBins);
    struct Heard {
        double level;    // the track peak's
        double loudest;  // the query's around it
        double floor;    // the query's own level about it
        int band;
        bool met;
    };
    std::vector<Heard> heard;
    std::vector<double> around;
    for (std::size_t b = 0; b < byBin.size(); ++b)
        for (std::size_t i = 0; i < byBin[b].size(); ++i) {
            const Point& r = byBin[b][i];
            if (r.frame < queryFirst + kPeakFrameRadius || r.frame > queryLast - kPeakFrameRadius) continue;
            const double frame = (r.frame - best.offsetFrames) / best.speed, bin = r.bin * best.speed;
            const long f0 = std::lround(frame), b0 = std::lround(bin);
            if (f0 < 1 || f0 + 1 >= keptFrames) continue;
            const auto floor = levelAround(query, f0, b0, around);
            if (!floor) continue;
            heard.push_back(
                Heard{powerDecibels(r.power), loudestNear(query, f0, b0), *floor, levelBand(r.bin), met[b][i]});
        }
    // The level difference of the met peaks, by band: noise over the query
    // only adds, so the true one is near the low end of theirs.
    auto lowQuartile = [](std::vector<double> v) {
        const auto at = static_cast<std::ptrdiff_t>((v.size() - 1) / 4);
        std::nth_element(v.begin(), v.begin() + at, v.end());
        return v[static_cast<std::size_t>(at)];
    };
    std::vector<double> bandDifferences[std::size(kLevelBands)], allDifferences;
    for (const Heard& h : heard)
        if (h.met) {
            bandDifferences[h.band].push_back(h.loudest - h.level);
            allDifferences.push_back(h.loudest - h.level);
        }
    if (allDifferences.empty()) return best;
    const double gain = lowQuartile(allDifferences);
    double bandGain[std::size(kLevelBands)];
    for (std::size_t band = 0; band < std::size(kLevelBands); ++band)
        bandGain[band] = bandDifferences[band].size() >= 3 ? lowQuartile(bandDifferences[band]) : gain;
    for (const Heard& h : heard) {
        const double level = h.level + bandGain[h.band];
        if (level < h.floor + kAudibleDecibels) continue;
        ++best.audible;
        if (h.loudest >= level - kPresentDecibels) ++best.present;
    }
    // The other way round: the query's own peaks that stand clear of its
    // level around them, looked for in the track's spectrum. Noise makes few
    // such peaks; a tune of another song makes many.
    const auto windowFrames = static_cast<long>(window.spectrum.size() / kSpectrumBins);
    for (const PeakPosition& peak : query.peaks) {
        const long qf = std::lround(peak.frame), qb = std::lround(peak.bin);
        const auto floor = levelAround(query, qf, qb, around);
        const double level = spectrumDecibels(query, static_cast<std::uint32_t>(qf), static_cast<int>(qb));
        if (!floor || level < *floor + kAudibleDecibels) continue;
        const double frame = best.offsetFrames + peak.frame * best.speed - firstFrame, bin = peak.bin / best.speed;
        const long f0 = std::lround(frame), b0 = std::lround(bin);
        if (f0 < kPeakFrameRadius || f0 + kPeakFrameRadius >= windowFrames) continue;
        const double loudest = loudestNear(window, f0, b0);
        ++best.queryAudible;
        if (loudest >= level - bandGain[levelBand(bin)] - kPresentDecibels) ++best.queryPresent;
    }
    return best;
}

namespace {

// One-sided 95 % Wilson bound of k successes in n.
double wilsonBound(std::uint32_t k, std::uint32_t n, double sign) {
    constexpr double z = 1.645;
    const double p = static_cast<double>(k) / n, zz = z * z / n;
    return (p + zz / 2 + sign * z * std::sqrt(p * (1 - p) / n + zz / (4.0 * n))) / (1 + zz);
}

}  // namespace

Hearing hearCandidate(const Signature& query, const CatalogueMatch& candidate, const CatalogueTrack& track) {
    auto listen = [&](const CatalogueMatch& at) {
        Hearing hearing;
        const auto agreement = compareWithTrackAudio(query, at, track);
        if (!agreement) return hearing;
        hearing.heard = true;
        hearing.audible = agreement->audible;
        if (agreement->audible > 0) {
            hearing.low = wilsonBound(agreement->present, agreement->audible, -1);
            hearing.high = wilsonBound(agreement->present, agreement->audible, 1);
        }
        hearing.queryAudible = agreement->queryAudible;
        if (agreement->queryAudible > 0) {
            hearing.queryLow = wilsonBound(agreement->queryPresent, agreement->queryAudible, -1);
            hearing.queryHigh = wilsonBound(agreement->queryPresent, agreement->queryAudible, 1);
        }
        return hearing;
    };
    Hearing own = listen(candidate);
    if (!own.heard || confirms(own) || candidate.elsewhere == 0) return own;
    // The track's second-best place may be where the query is from, the
    // candidate's a repeat of it with changes: it can bear the candidate out,
    // or lift the bounds of a clear look, never tell against it alone.
    CatalogueMatch repeat = candidate;
    repeat.offsetFrames = candidate.elsewhereOffsetFrames;
    const Hearing there = listen(repeat);
    if (confirms(there)) return there;
    if (own.audible >= kMinimumAudiblePeaks && there.audible >= kMinimumAudiblePeaks) {
        own.low = std::max(own.low, there.low);
        own.high = std::max(own.high, there.high);
        own.queryLow = std::max(own.queryLow, there.queryLow);
        own.queryHigh = std::max(own.queryHigh, there.queryHigh);
    }
    return own;
}

bool confirms(const Hearing& hearing) {
    return hearing.heard && hearing.low >= kConfirmingPresence &&
           (hearing.queryAudible < kMinimumAudiblePeaks || hearing.queryHigh >= kQueryConfirmingPresence);
}

bool refutes(const Hearing& hearing) {
    if (!hearing.heard) return false;
    return (hearing.audible >= kMinimumAudiblePeaks && hearing.high < kRefutingPresence) ||
           (hearing.queryAudible >= kMinimumAudiblePeaks && hearing.queryHigh < kQueryConfirmingPresence);
}

}  // namespace karvona
