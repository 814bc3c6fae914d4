#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/audio_file.h"

namespace karvona {

// Writes an MPEG-4 audio file (major brand "M4A ") holding one AAC track,
// with its index before the audio ("fast start") and an edit list that
// hides the encoder's priming and padding.
//
// FFmpeg's MP4 muxer keeps 64 bytes of index per packet in memory until the
// file is closed (about 21 MiB for two hours). Here the packets go to an
// unnamed temporary file beside the destination as they come, and their
// sizes to another; closing writes the header, streams the size table from
// its file and copies the packets after it. Memory stays flat however long
// the audio. Throws std::system_error on file failures.
class MP4AudioMuxer {
public:
    struct Track {
        std::uint32_t sampleRate = 48000;
        std::uint16_t channels = 2;
        // The encoder's AudioSpecificConfig.
        std::vector<std::uint8_t> decoderConfig;
        // Samples the encoder puts before the audio.
        std::uint32_t priming = 0;
        // Written in the movie's item list ("udta/meta/ilst"), as players
        // read tags and the cover of .m4a files.
        AudioFileMetadata metadata;
    };

    // Creates (or empties) the destination.
    MP4AudioMuxer(const std::filesystem::path& destination, Track track);
    ~MP4AudioMuxer();
    MP4AudioMuxer(const MP4AudioMuxer&) = delete;
    MP4AudioMuxer& operator=(const MP4AudioMuxer&) = delete;

    // One AAC access unit lasting `duration` samples.
    void write(const std::uint8_t* data, std::size_t size, std::uint32_t duration);
    // Writes the file; call once, after the last packet.
    void finish();

private:
    class Output;

    Track track_;
    int destination_ = -1;
    int packets_ = -1;
    int sizes_ = -1;
    std::vector<std::uint8_t> packetBuffer_;
    std::vector<std::uint8_t> sizeBuffer_;
    std::uint64_t packetCount_ = 0;
    std::uint64_t payloadBytes_ = 0;
    std::uint64_t totalDuration_ = 0;
    // Runs of equal packet durations: (count, duration). AAC has two.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> durations_;
    std::uint32_t largestPacket_ = 0;
    // The largest number of bytes in one second of packets.
    std::uint64_t windowBytes_ = 0;
    std::uint64_t windowDuration_ = 0;
    std::uint64_t busiestSecondBytes_ = 0;
};

}  // namespace karvona
