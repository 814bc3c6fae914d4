/*
 * Checks Base64 encoding on known pairs, then renders previews of a stored recording and examines
 * the result. A preview comes back as Base64 text, which the test decodes with a small decoder of
 * its own, writes to a file and has ffprobe describe. The fixture lists the temporary folder when
 * a run reports 1, while the preview file is still there, and the tests then check that it is gone
 * after success, failure or a cancel.
 */
#include <gtest/gtest.h>

#include <regex>

#include "common/base64.h"
#include "export/export_pipeline.h"
#include "export/preview.h"
#include "export_test_support.h"

namespace karvona::export_tests {
namespace {

TEST(Base64Test, EncodesTheStandardAlphabetWithPadding) {
    // The last input needs its length spelled out because it ends in a zero byte. Its first three
    // bytes split into 62, 63, 62, 63, which covers both "+" and "/".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xFB\xFF\xBF\x00", 4), "+/+/AA=="},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(base64Encode(bytes), text) << text;
    // One line however long.
    EXPECT_EQ(base64Encode(std::string(3000, 'x')).find('\n'), std::string::npos);
}

// Collects six bits per character and puts out a byte once eight are there. For "Zg==" the values
// 25 and 32 give twelve bits: the upper eight are 0x66, or "f", and the four left over are dropped
// at the "=". Old bits run off the top of the unsigned value without harm. The text may hold only
// the alphabet and the padding.
std::string decodedBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char ch : text) {
        if (ch == '=') break;
        bits = bits << 6 | static_cast<std::uint32_t>(alphabet.find(ch));
        if ((count += 6) >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

class PreviewTest : public ExportTest {
protected:
    // 72000 frames are 1.5 seconds at 48 kHz, so a track from 0.25 to 1.25 fits and a start of 5
    // does not.
    PreviewTest() : id(addRecording(musicLike(2, 72000))) {}

    // Runs a preview, noting the temporary files there are when it reports 1.
    std::string preview(const Json& track, const std::function<bool()>& isCancelled = nullptr) {
        return renderPreview(*library, id, &track, isCancelled, [&](double value) {
            if (value == 1.0) namesAtTheEnd.push_back(temporaryEntries());
        });
    }

    std::string id;
    std::vector<std::vector<std::string>> namesAtTheEnd;
};

TEST_F(PreviewTest, RendersAACAt128AndRemovesItsFile) {
    const Json track{{"start", 0.25}, {"end", 1.25}};
    const std::string first = preview(track);
    const std::string second = preview(track);
    EXPECT_EQ(temporaryEntries(), std::vector<std::string>{});

    // Each run had its own "preview-" file while it ran.
    ASSERT_EQ(namesAtTheEnd.size(), 2u);
    for (const auto& names : namesAtTheEnd) {
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(std::regex_match(names[0], std::regex("preview-[0-9A-F-]{36}\\.m4a"))) << names[0];
    }
    // The same track twice must still give two file names, so that previews can't overwrite one
    // another.
    EXPECT_NE(namesAtTheEnd[0], namesAtTheEnd[1]);

    EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    const auto file = out("preview.m4a");
    testing::writeTextFile(file, decodedBase64(first));
    auto ffprobe = tool("/usr/bin/ffprobe", "ffmpeg");
    if (!ffprobe) return;
    const auto probe = runProgram({*ffprobe, "-v", "error", "-select_streams", "a", "-show_entries",
                                   "stream=codec_name,profile,nb_frames,bit_rate", "-of", "json", file.string()});
    ASSERT_EQ(probe.status, 0) << probe.output;
    const Json stream = Json::parse(probe.output)["streams"][0];
    EXPECT_EQ(stream["codec_name"], "aac");
    EXPECT_EQ(stream["profile"], "LC");
    // 48000 frames plus the encoder's priming, in 1024-frame packets.
    EXPECT_EQ(stream["nb_frames"], "48");
    EXPECT_NEAR(std::stod(stream["bit_rate"].get<std::string>()), 128000, 128000 * 0.05);
}

TEST_F(PreviewTest, AFailedOrCancelledPreviewLeavesNoFile) {
    EXPECT_EQ(recorderErrorOf([&] { preview(Json{{"start", 5}}); }), "Invalid track range.");
    EXPECT_EQ(recorderErrorOf([&] { preview(Json::object(), [] { return true; }); }),
              "Export cancelled. Your recording is still in the library.");
    // A cancel after the last chunk still fails the run.
    ExportCancellation control;
    EXPECT_EQ(recorderErrorOf([&] {
                  const Json track = Json::object();
                  renderPreview(
                      *library, id, &track, [&] { return control.isCancelled(); },
                      [&](double value) {
                          if (value >= 0.98) control.cancel();
                      });
              }),
              "Export cancelled. Your recording is still in the library.");
    EXPECT_EQ(temporaryEntries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace karvona::export_tests
