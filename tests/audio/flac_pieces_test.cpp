// FLAC encoded in pieces on several threads is byte for byte the stream one
// libFLAC encoder writes over the same samples, with the same tags.

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "audio/audio_file.h"
#include "audio/audio_file_internal.h"
#include "support/temp_dir.h"

namespace karvona {
namespace {

constexpr double kRate = 48000;

std::vector<std::vector<float>> music(std::uint32_t frames) {
    // The fixed seed makes every call with the same length return the same samples.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<std::vector<float>> channels(2, std::vector<float>(frames));
    for (std::uint32_t i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c) {
            const double t = i / kRate;
            // Loud enough in places to clip, so that conversion counts too.
            channels[c][i] = static_cast<float>((0.7 + 0.6 * std::sin(2 * M_PI * 0.5 * t)) *
                                                std::sin(2 * M_PI * (220.0 + 110 * c) * t)) +
                             noise(random);
        }
    return channels;
}

std::string bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the file unchanged, line endings and zero bytes included, so two results can be
    // compared as whole strings.
    return {std::istreambuf_iterator<char>(in), {}};
}

// The reference: one libFLAC encoder over the whole stream.
void writeWithOneEncoder(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels,
                         const std::string& title) {
    FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(encoder, 2);
    FLAC__stream_encoder_set_bits_per_sample(encoder, 16);
    FLAC__stream_encoder_set_sample_rate(encoder, 48000);
    // The level decides block size and prediction, and with them the bytes. The pieces must be
    // encoded with equivalent choices to match.
    FLAC__stream_encoder_set_compression_level(encoder, 5);
    FLAC__StreamMetadata* comments = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    FLAC__StreamMetadata_VorbisComment_Entry entry;
    FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, "TITLE", title.c_str());
    // Passing false hands the entry's memory over to the comment block instead of copying it, so
    // deleting the block also frees the entry.
    FLAC__metadata_object_vorbiscomment_append_comment(comments, entry, false);
    // The encoder keeps only a pointer to the block, which therefore has to live until the stream
    // is finished.
    FLAC__stream_encoder_set_metadata(encoder, &comments, 1);
    // The encoder returns to the start to fill in the stream header once the totals are known, so
    // the file has to be seekable. Finishing the encoder also closes it, which is why there is no
    // fclose here.
    FILE* file = std::fopen(path.c_str(), "w+b");
    ASSERT_EQ(FLAC__stream_encoder_init_FILE(encoder, file, nullptr, nullptr), FLAC__STREAM_ENCODER_INIT_STATUS_OK);
    std::vector<FLAC__int32> interleaved;
    // Using the writer's own float conversion leaves the encoding as the only possible source of a
    // difference.
    for (std::size_t i = 0; i < channels[0].size(); ++i)
        for (const auto& channel : channels) interleaved.push_back(audio_file_detail::int16Sample(channel[i]));
    // The count is in samples per channel, not in interleaved values.
    ASSERT_TRUE(FLAC__stream_encoder_process_interleaved(encoder, interleaved.data(),
                                                         static_cast<std::uint32_t>(channels[0].size())));
    ASSERT_TRUE(FLAC__stream_encoder_finish(encoder));
    FLAC__stream_encoder_delete(encoder);
    FLAC__metadata_object_delete(comments);
}

TEST(FLACPiecesTest, JoinIntoTheBytesOfOneEncoderAndDecodeToTheSamples) {
    testing::TempDir dir;
    struct Case {
        std::uint32_t frames;
        // Counted in blocks of 4096 samples. 4 * 8192 frames in pieces of 2 blocks make exactly
        // four pieces, while 131 * 4096 + 17 in pieces of 16 make eight, followed by 3 blocks and
        // 17 samples.
        std::uint32_t blocksPerPiece;
        unsigned jobs;
    };
    // Shorter than a block, a whole number of pieces, pieces and a partial
    // block, and past 127 frames, whose numbers take two bytes.
    for (const Case& c : {Case{1000, 2, 3}, Case{4 * 8192, 2, 3}, Case{3 * 8192 + 1234, 2, 2},
                          Case{131 * 4096 + 17, 16, 4}, Case{131 * 4096 + 17, 64, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.frames << " frames, pieces of " << c.blocksPerPiece << " blocks");
        const auto channels = music(c.frames);
        const auto reference = dir.path() / "one.flac";
        writeWithOneEncoder(reference, channels, "Pieces");

        const auto pieces = dir.path() / "pieces.flac";
        AudioFileMetadata metadata;
        // The name is lower case here and upper case in the reference, so the bytes match only if
        // the writer stores it in upper case.
        metadata.tags = {{"title", "Pieces"}};
        AudioFileSettings settings;
        settings.sampleRate = kRate;
        settings.channels = 2;
        settings.codec = AudioCodec::FLAC;
        auto writer = audio_file_detail::openFLACWriter(pieces, settings, metadata, {c.blocksPerPiece, c.jobs});
        // Writes that do not line up with the pieces.
        for (std::uint32_t at = 0; at < c.frames; at += 5000) {
            // A piece of 2 blocks holds 8192 frames, so the second write of 5000 already crosses
            // its edge. For 25810 frames the last write carries 810.
            const std::uint32_t n = std::min<std::uint32_t>(5000, c.frames - at);
            writer->write(PCMBuffer::wrapping(
                AudioFormat::standard(kRate, 2),
                {const_cast<float*>(channels[0].data() + at), const_cast<float*>(channels[1].data() + at)}, n));
        }
        // The bytes can be compared only after closing, when the last partial piece and the final
        // header are in the file.
        writer->close();
        const std::string expected = bytesOf(reference), actual = bytesOf(pieces);
        ASSERT_EQ(actual.size(), expected.size());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files in full.
        EXPECT_TRUE(actual == expected);

        auto reader = AudioFileReader::open(pieces);
        ASSERT_EQ(reader->length(), c.frames);
        PCMBuffer buffer(reader->processingFormat(), c.frames);
        ASSERT_EQ(reader->read(buffer, c.frames), c.frames);
        // Multiplying by 32768 and rounding recovers the stored integer. FLAC is lossless, so
        // every one must equal the converted input; counting the differences gives one failure
        // instead of thousands.
        std::uint32_t differing = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (std::uint32_t i = 0; i < c.frames; ++i)
                if (std::lround(buffer.floatChannelData()[ch][i] * 32768.0f) !=
                    audio_file_detail::int16Sample(channels[ch][i]))
                    ++differing;
        EXPECT_EQ(differing, 0u);
    }
}

}  // namespace
}  // namespace karvona
