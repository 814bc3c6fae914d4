/*
 * Moves a recording's document, audio and pictures to the Trash, and can add a synthesized stereo
 * recording to the library. The sample is computed a second at a time from a fixed table of tones,
 * passed through a PCM writer, and described by a document built from the writer's final
 * statistics.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "audio/pcm_file_writer.h"
#include "common/text.h"
#include "common/recorder_error.h"
#include "common/uuid.h"
#include "library/recording_library.h"

namespace karvona {
namespace {

bool entryExists(const std::filesystem::path& path) {
    // lstat does not follow links, so a link whose target is gone still counts as an entry.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

struct Tone {
    double start;
    double end;
    double omega;  // 2π × frequency, rad/s
    double amplitude;
    // Open interval in which the amplitude is kDipAmplitude instead.
    double dipAfter = 0;
    double dipBefore = 0;
};

// Three 3-second tones with silence between them; the second dips to 0.009
// between 7.0 and 7.4 s.
constexpr Tone kTones[] = {
    {1, 4, 2073.4511513692632, 0.21},           // 330 Hz
    {6, 9, 2764.601535159018, 0.16, 7.0, 7.4},  // 440 Hz
    {12, 15, 3483.209438741147, 0.18},          // 554.37 Hz
};
constexpr double kDipAmplitude = 0.009;
constexpr double kSampleRate = 48000;
constexpr std::uint32_t kSampleChannels = 2;
constexpr int kSampleSeconds = 18;

struct SampleFrame {
    double left = 0;
    double right = 0;
};

SampleFrame sampleFrame(double t) {
    for (const Tone& tone : kTones) {
        if (t < tone.start || t >= tone.end) continue;
        const double d = t - tone.start;
        // 20 ms linear ramps at both ends.
        const double a = d / 0.02;
        // The 3 is the length shared by the tones in the table; another length would need its own
        // value here. At d = 2.99, b is 0.5, so the tone has half its amplitude.
        const double b = (3 - d) / 0.02;
        const double envelope = (a >= 1 && b >= 1) ? 1.0 : std::max(0.0, std::min(a, b));
        const double amplitude = (t > tone.dipAfter && t < tone.dipBefore) ? kDipAmplitude : tone.amplitude;
        return {std::sin(t * tone.omega) * amplitude * envelope, std::sin(t * tone.omega + 0.1) * amplitude * envelope};
    }
    return {};
}

}  // namespace

void RecordingLibrary::deleteRecording(const std::string& id) const {
    const auto document = metadataURL(id);
    const auto audio = audioURL(id);
    // The track pictures go with the recording.
    for (const auto& path : {document, audio, artworkFolder(id)}) {
        if (!entryExists(path)) continue;
        // Tested only once an entry is found, so an id with nothing on disk succeeds even without
        // a Trash.
        if (!env_.trash) throw RecorderError(_("The Trash is not available."));
        env_.trash->trashItem(path);
    }
}

Json RecordingLibrary::addSampleRecording() const {
    const std::string id = newUUID();
    auto writer = PCMFileWriter::create(audioURL(id), AudioExportFormat::wav());

    PCMBuffer buffer(AudioFormat::standard(kSampleRate, kSampleChannels), static_cast<std::uint32_t>(kSampleRate));
    buffer.setFrameLength(static_cast<std::uint32_t>(kSampleRate));
    float* const* channels = buffer.floatChannelData();
    for (int second = 0; second < kSampleSeconds; ++second) {
        for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
            // Time runs on across buffers, which keeps the waves unbroken: second 7 with i = 9600
            // gives t = 7.2, inside the dip.
            const SampleFrame frame = sampleFrame(static_cast<double>(i) / kSampleRate + second);
            channels[0][i] = static_cast<float>(frame.left);
            channels[1][i] = static_cast<float>(frame.right);
        }
        writer->write(buffer);
    }

    const double created = env_.now() * 1000;
    // The document needs the statistics from finish(), so it is written after the audio is
    // complete.
    const AudioStats stats = writer->finish();
    Json document = makeMetadata(id, _("Three little sounds"), stats, created);
    writeMetadata(document);
    return document;
}

}  // namespace karvona
