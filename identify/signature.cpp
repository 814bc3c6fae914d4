/*
 * Turns a stretch of an audio file into a signature for matching. The requested range is checked
 * against the file's length, cut to the longest stretch allowed, then read block by block, mixed
 * to mono and fed to the generator.
 */
#include "identify/signature.h"
#include "common/text.h"

#include <algorithm>
#include <cmath>

#include "audio/audio_file.h"
#include "common/recorder_error.h"

namespace karvona {
namespace {

constexpr const char* kInvalidRange = N_("Invalid identification range.");
constexpr const char* kTooShort = N_("Choose at least three seconds of audio to identify.");

}  // namespace

Signature makeSignature(const std::filesystem::path& audioURL, const std::optional<Json>& range) {
    auto file = AudioFileReader::open(audioURL);
    const AudioFormat& format = file->processingFormat();
    const double sr = format.sampleRate;
    const double duration = static_cast<double>(file->length()) / sr;

    std::optional<double> startMember, endMember;
    // A range that isn't an object counts as absent, and a missing bound means that end of the
    // file.
    if (range && range->is_object()) {
        startMember = numberMember(*range, "start");
        endMember = numberMember(*range, "end");
    }
    const double start = startMember.value_or(0);
    const double end = endMember.value_or(duration);
    // NaN passes every comparison here, hence the finite checks. An empty file fails too, as start
    // and end are both 0.
    if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || start >= end || start >= duration)
        throw RecorderError(_(kInvalidRange));

    // In a 15 second file, 10 to 40 gives 5 seconds; in a 60 second file it gives 30, cut to 12. A
    // stretch of 10 to 12 is refused.
    double length = std::min(end, duration) - start;
    if (length >= kMaximumIdentificationSeconds)
        length = kMaximumIdentificationSeconds;
    else if (length < kMinimumIdentificationSeconds)
        throw RecorderError(_(kTooShort));

    file->setFramePosition(static_cast<std::int64_t>(sr * start));
    auto remaining = static_cast<std::int64_t>(sr * length);

    const AudioFormat mono = AudioFormat::standard(sr, 1);
    SignatureGenerator generator(sr);
    PCMBuffer fileBuffer(format, kSignatureReadFrames);
    PCMBuffer monoBuffer(mono, kSignatureReadFrames);
    const std::uint32_t channels = format.channelCount;
    while (remaining > 0) {
        const auto want = static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, kSignatureReadFrames));
        const std::uint32_t got = file->read(fileBuffer, want);
        float* const* in = fileBuffer.floatChannelData();
        // The file can end before the computed count is reached; without this check the loop would
        // never finish.
        if (got == 0 || !in || channels == 0) break;
        float* out = monoBuffer.floatChannelData()[0];
        const float count = static_cast<float>(channels);
        for (std::uint32_t i = 0; i < got; ++i) {
            float sum = 0;
            for (std::uint32_t c = 0; c < channels; ++c) sum += in[c][i];
            // The average, not the sum, so that mixing doesn't raise the level with the number of
            // channels.
            out[i] = sum / count;
        }
        monoBuffer.setFrameLength(got);
        generator.append(monoBuffer);
        remaining -= got;
    }
    return generator.signature();
}

}  // namespace karvona
