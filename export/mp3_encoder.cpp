#include "export/mp3_encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/file_moves.h"
#include "common/recorder_error.h"
#include "common/temp_files.h"

namespace karvona {

lame_t LameLibrary::init() { return lame_init(); }
int LameLibrary::setInSamplerate(lame_t h, int rate) { return lame_set_in_samplerate(h, rate); }
int LameLibrary::setNumChannels(lame_t h, int channels) { return lame_set_num_channels(h, channels); }
int LameLibrary::setBrate(lame_t h, int kbps) { return lame_set_brate(h, kbps); }
int LameLibrary::setVBR(lame_t h, vbr_mode mode) { return lame_set_VBR(h, mode); }
int LameLibrary::setQuality(lame_t h, int quality) { return lame_set_quality(h, quality); }
int LameLibrary::setMode(lame_t h, MPEG_mode mode) { return lame_set_mode(h, mode); }
int LameLibrary::setBWriteVbrTag(lame_t h, int write) { return lame_set_bWriteVbrTag(h, write); }
int LameLibrary::setDisableReservoir(lame_t h, int disable) { return lame_set_disable_reservoir(h, disable); }
int LameLibrary::initParams(lame_t h) { return lame_init_params(h); }
int LameLibrary::encodeBufferIeeeFloat(lame_t h, const float* left, const float* right, int frames,
                                       unsigned char* output, int outputSize) {
    return lame_encode_buffer_ieee_float(h, left, right, frames, output, outputSize);
}
int LameLibrary::encodeFlush(lame_t h, unsigned char* output, int outputSize) {
    return lame_encode_flush(h, output, outputSize);
}
int LameLibrary::close(lame_t h) { return lame_close(h); }

LameLibrary& systemLame() {
    static LameLibrary library;
    return library;
}

namespace {

constexpr const char* kCancelledMessage = "Export cancelled. Your recording is still in the library.";
constexpr const char* kMissingAudioMessage = "Some working audio is missing. Your recording is retained.";
constexpr const char* kInvalidSampleMessage = "Invalid PCM sample. Your recording is retained.";
constexpr int kQuality = 3;

std::string fixed6(double value) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    return std::string(text, result.ptr);
}

std::string withoutFinalPeriod(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// The temporary MP3 file of one run: closed and deleted when the run ends,
// unless it must stay for recovery.
struct TemporaryMP3 {
    std::filesystem::path path;
    int fd = -1;
    bool keep = false;

    ~TemporaryMP3() {
        if (fd >= 0) ::close(fd);
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
    void closeFile() {
        const int old = fd;
        fd = -1;
        if (::close(old) != 0) throwFileError(errno, "Could not write", path.string());
    }
};

struct LameHandle {
    LameLibrary& lame;
    lame_t handle;
    ~LameHandle() { lame.close(handle); }
};

}  // namespace

void encodeMP3(AudioFileReader& file, std::int64_t frames, std::int64_t kbps,
               const std::filesystem::path& destination, const TagSet& tags,
               const std::function<bool()>& isCancelled,
               const std::function<void(double)>& reportProgress, Log* log, LameLibrary& lame,
               const EmbeddedPicture* picture) {
    const auto began = std::chrono::steady_clock::now();
    const AudioFormat format = file.processingFormat();
    bool complete = false;

    auto writeLogLine = [&] {
        if (!log) return;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        log->write(LogLevel::Default, "MP3Export",
                   "Native MP3 " + std::to_string(kbps) + " kbps; " +
                       fixed6(static_cast<double>(frames) / format.sampleRate) + " s audio; " +
                       fixed6(elapsed) + " s elapsed; " + (complete ? "complete" : "interrupted"));
    };
    auto cancelled = [&] { return isCancelled && isCancelled(); };
    auto progress = [&](double value) {
        if (reportProgress) reportProgress(value);
    };

    try {
        if ((kbps != 128 && kbps != 256 && kbps != 320) ||
            (format.channelCount != 1 && format.channelCount != 2) ||
            format.commonFormat != CommonFormat::Float32 || format.interleaved)
            throw RecorderError("Unsupported MP3 audio format.");

        // LAME fills tables shared by all encoders while it sets one up, so
        // encoders running side by side are set up one at a time.
        static std::mutex setUp;
        std::unique_lock setUpLock(setUp);
        lame_t handle = lame.init();
        if (!handle) throw RecorderError("Could not create native MP3 encoder.");
        LameHandle encoder{lame, handle};

        const bool mono = format.channelCount == 1;
        const bool configured =
            lame.setInSamplerate(handle, static_cast<int>(format.sampleRate)) == 0 &&
            lame.setNumChannels(handle, static_cast<int>(format.channelCount)) == 0 &&
            lame.setBrate(handle, static_cast<int>(kbps)) == 0 && lame.setVBR(handle, vbr_off) == 0 &&
            lame.setQuality(handle, kQuality) == 0 && lame.setMode(handle, mono ? MONO : STEREO) == 0 &&
            lame.setBWriteVbrTag(handle, 0) == 0 &&
            // Without the reservoir every frame decodes on its own.
            lame.setDisableReservoir(handle, 1) == 0 && lame.initParams(handle) == 0;
        if (!configured) throw RecorderError("Could not configure native MP3 encoder.");
        setUpLock.unlock();

        TemporaryMP3 temporary;
        const auto path = temporaryFilePath("karvona-performance-native-", ".mp3");
        temporary.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (temporary.fd < 0) throwFileError(errno, "Could not create", path.string());
        temporary.path = path;

        const std::vector<std::uint8_t> tag = buildID3Tag(tags, picture);
        writeAll(temporary.fd, tag.data(), tag.size(), path);

        PCMBuffer buffer(format, kMP3ChunkFrames);
        std::vector<unsigned char> output(kMP3OutputBufferBytes, 0);
        auto handleEncoded = [&](int n) {
            if (n < 0) throw RecorderError("Native MP3 encoding failed (" + std::to_string(n) + ").");
            if (n > 0) writeAll(temporary.fd, output.data(), static_cast<std::size_t>(n), path);
        };

        std::int64_t remaining = frames;
        while (remaining >= 1) {
            if (cancelled()) throw RecorderError(kCancelledMessage);
            const auto want = static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, kMP3ChunkFrames));
            const std::uint32_t got = file.read(buffer, want);
            float* const* channels = buffer.floatChannelData();
            if (got == 0 || buffer.frameLength() == 0 || !channels) throw RecorderError(kMissingAudioMessage);
            for (std::uint32_t c = 0; c < format.channelCount; ++c) {
                float* samples = channels[c];
                for (std::uint32_t i = 0; i < got; ++i) {
                    const float v = samples[i];
                    if (!std::isfinite(v)) throw RecorderError(kInvalidSampleMessage);
                    samples[i] = std::clamp(v, -1.0f, 1.0f);
                }
            }
            const float* left = channels[0];
            const float* right = mono ? channels[0] : channels[1];
            handleEncoded(lame.encodeBufferIeeeFloat(handle, left, right, static_cast<int>(got), output.data(),
                                                     kMP3OutputBufferBytes));
            remaining -= got;
            progress(0.95 * (1.0 - static_cast<double>(remaining) / static_cast<double>(frames)));
        }

        if (cancelled()) throw RecorderError(kCancelledMessage);
        progress(0.96);
        handleEncoded(lame.encodeFlush(handle, output.data(), kMP3OutputBufferBytes));
        temporary.closeFile();
        if (cancelled()) throw RecorderError(kCancelledMessage);
        progress(0.98);

        try {
            replaceWithCopy(path, destination);
        } catch (const std::exception& error) {
            temporary.keep = true;
            throw RecorderError("Could not save MP3: " + withoutFinalPeriod(error.what()) +
                                ". Recoverable export: " + path.string());
        }
        progress(1.0);
        complete = true;
    } catch (...) {
        writeLogLine();
        throw;
    }
    writeLogLine();
}

}  // namespace karvona
