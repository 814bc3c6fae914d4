/*
 * Pins down how an export format behaves before any audio is written: which bitrates pass for each
 * codec, what makes two formats equal, and which settings reach the file writer. Refusals arrive
 * as RecorderError, and the tests compare their texts word for word, so rewording a message breaks
 * them.
 */
#include <gtest/gtest.h>

#include "common/recorder_error.h"
#include "audio/audio_export_format.h"

namespace karvona {
namespace {

using Format = AudioExportFormat;

// Turns the outcome of validateBitrate into a value, so one table can hold accepted and refused
// formats alike. Only RecorderError is caught; another exception type escapes and fails the test.
std::string validationError(const Format& format) {
    try {
        format.validateBitrate();
        return "";
    } catch (const RecorderError& error) {
        return error.what();
    }
}

TEST(AudioExportFormat, BitrateValidation) {
    struct Case {
        Format format;
        const char* error;
    } cases[] = {
        {Format::aac(128000), ""},
        {Format::aac(192000), ""},
        {Format::aac(256000), ""},
        {Format::aac(320000), "Unsupported AAC bitrate."},
        {Format::aac(128), "Unsupported AAC bitrate."},
        {Format::mp3(128000), ""},
        {Format::mp3(256000), ""},
        {Format::mp3(320000), ""},
        {Format::mp3(192000), "Unsupported MP3 bitrate."},
        {Format::mp3(128), "Unsupported MP3 bitrate."},
        {Format::wav(), ""},
    };
    // Rates count bits per second, which is why 128 is refused where 128000 passes.
    for (const auto& c : cases)
        EXPECT_EQ(validationError(c.format), c.error) << c.format.fileExtension() << " " << c.format.bitrate();
}

TEST(AudioExportFormat, ExtensionsAndEquality) {
    EXPECT_EQ(Format::aac(128000).fileExtension(), "m4a");
    EXPECT_EQ(Format::mp3(128000).fileExtension(), "mp3");
    EXPECT_EQ(Format::wav().fileExtension(), "wav");
    EXPECT_NE(Format::aac(128000), Format::aac(192000));
    EXPECT_NE(Format::aac(128000), Format::mp3(128000));
    EXPECT_EQ(Format::wav(), Format::wav());
}

TEST(AudioExportFormat, SettingsCarryTheCodecChoices) {
    auto aac = Format::aac(192000).audioFileSettings(2, 44100);
    EXPECT_EQ(aac.codec, AudioCodec::AAC);
    EXPECT_EQ(aac.bitRate, 192000);
    EXPECT_EQ(aac.constantBitRate, true);
    EXPECT_EQ(aac.sampleRate, 44100);
    EXPECT_EQ(aac.channels, 2u);
    // Matches the five fields checked above, so a sixth setting slipping in is noticed.
    EXPECT_EQ(aac.entryCount(), 5u);
    EXPECT_FALSE(aac.bitDepth.has_value());

    auto wav = Format::wav().audioFileSettings(1, 48000);
    EXPECT_EQ(wav.codec, AudioCodec::LinearPCM);
    EXPECT_EQ(wav.bitDepth, 16);
    EXPECT_EQ(wav.isFloat, false);
    EXPECT_EQ(wav.isBigEndian, false);
    EXPECT_FALSE(wav.bitRate.has_value());
    EXPECT_EQ(wav.entryCount(), 6u);

    try {
        Format::mp3(320000).audioFileSettings(2, 48000);
        // FAIL returns from the test, so a call that does not throw is reported.
        FAIL() << "mp3 settings must be refused";
    } catch (const RecorderError& error) {
        EXPECT_STREQ(error.what(), "MP3 uses the built-in encoder.");
    }
}

}  // namespace
}  // namespace karvona
