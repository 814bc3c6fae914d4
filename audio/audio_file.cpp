/*
 * Holds the shared ground of audio file reading and writing: sample formats, buffers with one
 * pointer per channel, and helpers for errors, tags and sample conversion. AudioFileWriter::open
 * checks the settings, then picks a writer by file extension and insists that the codec fits it.
 * Buffers reach a writer as deinterleaved Float32, which checkWritable enforces. Failures leave as
 * exceptions through fail.
 */
#include "audio/audio_file.h"
#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>

#include "audio/audio_file_internal.h"
#include "common/recorder_error.h"

namespace karvona {

// This is the layout for which PCMBuffer allocates storage: Float32 with each channel on its own.
AudioFormat AudioFormat::standard(double sampleRate, std::uint32_t channels) {
    return AudioFormat{sampleRate, channels, CommonFormat::Float32, false};
}

namespace {

std::string formatRate(double sampleRate) {
    // Whole rates print without a fraction, 44100 as "44100", while 22050.5 keeps its half.
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.15g", sampleRate);
    return rate;
}

}  // namespace

// Standard stereo at 48000 reads "2 ch, 48000 Hz, Float32, deinterleaved".
std::string AudioFormat::description() const {
    return std::to_string(channelCount) + " ch, " + formatRate(sampleRate) + " Hz, " +
           (commonFormat == CommonFormat::Float32 ? "Float32" : "Int16") + ", " +
           (interleaved ? "interleaved" : "deinterleaved");
}

PCMBuffer::PCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), capacity_(frameCapacity) {
    // Any other layout gets no storage, and floatChannelData then returns null.
    if (format.commonFormat != CommonFormat::Float32 || format.interleaved) return;
    // One zeroed block holds the channels back to back: 2 channels of 1024 frames take 2048
    // floats, and the second starts at 1024. Widening before the multiplication keeps large
    // products from wrapping at 32 bits.
    storage_.assign(static_cast<std::size_t>(frameCapacity) * format.channelCount, 0.0f);
    channels_.reserve(format.channelCount);
    for (std::uint32_t c = 0; c < format.channelCount; ++c)
        channels_.push_back(storage_.data() + static_cast<std::size_t>(c) * frameCapacity);
}

// Copies no samples: the buffer points into the caller's memory, which must stay valid as long as
// the buffer is used. Each pointer must cover frameCapacity frames, since the length starts at the
// full capacity.
PCMBuffer PCMBuffer::wrapping(const AudioFormat& format, std::vector<float*> channels, std::uint32_t frameCapacity) {
    PCMBuffer buffer;
    buffer.format_ = format;
    buffer.capacity_ = frameCapacity;
    buffer.length_ = frameCapacity;
    buffer.channels_ = std::move(channels);
    return buffer;
}

// A length beyond the capacity is cut to it without an error, so a caller that needs to know must
// compare.
void PCMBuffer::setFrameLength(std::uint32_t frames) { length_ = std::min(frames, capacity_); }

// Null unless there is one non-null pointer for each channel, so a caller that gets a result may
// index it up to channelCount. This is also where a wrapped buffer's pointers are checked.
float* const* PCMBuffer::floatChannelData() const {
    if (format_.commonFormat != CommonFormat::Float32 || format_.interleaved) return nullptr;
    if (format_.channelCount == 0 || channels_.size() != format_.channelCount) return nullptr;
    for (float* channel : channels_)
        if (!channel) return nullptr;
    return channels_.data();
}

namespace audio_file_detail {

// Leaves only by throwing, which callers rely on: AudioFileWriter::open ends with this call and
// has no return after it.
void fail(long code, const std::string& action, const std::filesystem::path& path, std::string reason) {
    // The message pattern adds its own full stop, so "No such file. " is first cut to "No such
    // file".
    while (!reason.empty() && (reason.back() == '.' || std::isspace(static_cast<unsigned char>(reason.back()))))
        reason.pop_back();
    throw PlatformError(kAudioFileErrorDomain, code,
                        formatText(_("%1$s \u201C%2$s\u201D: %3$s."), action, path.string(), reason));
}

std::int16_t int16Sample(float value) {
    // NaN would pass through the clamp, and converting it to an integer is undefined.
    if (std::isnan(value)) return 0;
    const float scaled = std::nearbyint(value * 32768.0f);
    // Full scale is uneven: 1.0 scales to 32768 and is clamped to 32767, while -1.0 gives exactly
    // -32768. 0.5 becomes 16384.
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

const char* vorbisCommentName(const std::string& key) {
    // COMMENT is not among the fields Vorbis comments define; DESCRIPTION is,
    // and FFmpeg's Ogg muxer renames the one to the other anyway.
    static const std::pair<const char*, const char*> kNames[] = {
        {"title", "TITLE"}, {"artist", "ARTIST"},           {"album", "ALBUM"}, {"albumArtist", "ALBUMARTIST"},
        {"year", "DATE"},   {"trackNumber", "TRACKNUMBER"}, {"genre", "GENRE"}, {"comment", "DESCRIPTION"},
    };
    // Keys match exactly, case included; an unknown one gives null, which the caller must handle.
    for (const auto& [tag, name] : kNames)
        if (key == tag) return name;
    return nullptr;
}

std::string flacPictureBlock(const EmbeddedPicture& picture) {
    std::string block;
    auto put32 = [&](std::uint32_t v) {
        // Highest byte first, whatever the machine's own order: 258 is appended as 0, 0, 1, 2.
        for (int shift = 24; shift >= 0; shift -= 8) block += static_cast<char>((v >> shift) & 0xFF);
    };
    put32(3);  // front cover
    // Each length comes right before its bytes, since a reader has no other way to find where the
    // text or picture ends. The order of these fields is therefore fixed.
    put32(static_cast<std::uint32_t>(picture.mimeType.size()));
    block += picture.mimeType;
    put32(0);  // no description
    put32(picture.width);
    put32(picture.height);
    put32(0);  // colour depth and palette size unknown
    put32(0);
    put32(static_cast<std::uint32_t>(picture.bytes.size()));
    block += picture.bytes;
    return block;
}

// The whole format must be equal, sample rate and channel count included; nothing is converted
// here. A buffer of the right format with a missing channel pointer fails with the same message.
void checkWritable(const PCMBuffer& buffer, const AudioFormat& format, const std::filesystem::path& path, bool closed) {
    const std::string action = _("Could not write to the audio file");
    if (closed) fail(0, action, path, _("the file is already closed"));
    if (!(buffer.format() == format) || !buffer.floatChannelData())
        fail(0, action, path,
             formatText(_("the buffer is not in the file's processing format (%s)"), buffer.format().description()));
}

int storableSampleRate(double sampleRate) {
    // Written as a negated range so that NaN, for which each comparison is false, is refused too.
    // 44100.5 is refused for its fraction. 0 can mean "not storable" because the smallest valid
    // rate is 1.
    if (!(sampleRate >= 1 && sampleRate <= INT_MAX) || std::floor(sampleRate) != sampleRate) return 0;
    return static_cast<int>(sampleRate);
}

}  // namespace audio_file_detail

namespace {

// The result keeps its leading dot, so "Take.WAV" gives ".wav"; a name without an extension gives
// an empty string.
std::string lowerExtension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return ext;
}

}  // namespace

std::unique_ptr<AudioFileWriter> AudioFileWriter::open(const std::filesystem::path& path,
                                                       const AudioFileSettings& settings) {
    return open(path, settings, Options{});
}

std::unique_ptr<AudioFileWriter> AudioFileWriter::open(const std::filesystem::path& path,
                                                       const AudioFileSettings& settings, const Options& options) {
    using namespace audio_file_detail;
    const std::string action = _("Could not create the audio file");
    // Settings are checked before any writer is opened, so a refusal here leaves no file behind.
    if (settings.channels == 0) fail(0, action, path, _("it needs at least one channel"));
    if (storableSampleRate(settings.sampleRate) == 0)
        fail(0, action, path,
             formatText(_("a sample rate of %s Hz is not supported"), formatRate(settings.sampleRate)));
    const std::string ext = lowerExtension(path);
    if (ext == ".caf" || ext == ".wav") {
        if (settings.codec != AudioCodec::LinearPCM)
            fail(0, action, path, _("this container is written with linear PCM only"));
        // The PCM writer gets all the options; the writers below get only the metadata.
        return openPCMWriter(path, ext == ".caf", settings, options);
    }
    if (ext == ".m4a") {
        if (settings.codec != AudioCodec::AAC) fail(0, action, path, _("this container is written with AAC only"));
        return openAACWriter(path, settings, options.metadata);
    }
    if (ext == ".flac") {
        if (settings.codec != AudioCodec::FLAC) fail(0, action, path, _("this container is written with FLAC only"));
        return openFLACWriter(path, settings, options.metadata);
    }
    if (ext == ".opus") {
        if (settings.codec != AudioCodec::Opus) fail(0, action, path, _("this container is written with Opus only"));
        return openOpusWriter(path, settings, options.metadata);
    }
    fail(0, action, path, _("the file name extension does not name a supported audio container"));
}

std::unique_ptr<AudioFileReader> AudioFileReader::open(const std::filesystem::path& path) {
    // Reading doesn't branch on the extension as writing does; this one opener takes every path.
    return audio_file_detail::openPCMReader(path);
}

}  // namespace karvona
