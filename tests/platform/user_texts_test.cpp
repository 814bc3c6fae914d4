// What the built texts tell a user about the app, against what the app
// offers: the manual page, --help, the AppStream data and the package's
// description name every export format the page offers, and the AppStream
// data ask for no larger screen than the app needs.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform_test_support.h"
#include "workspace/preferences.h"

namespace karvona::platform {
namespace {

using namespace testing;

// A gzip file's text, as man reads it.
std::string gunzip(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GFileInputStream* raw = g_file_read(file, nullptr, nullptr);
    g_object_unref(file);
    if (!raw) return {};
    GZlibDecompressor* decompressor = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
    GInputStream* stream = g_converter_input_stream_new(G_INPUT_STREAM(raw), G_CONVERTER(decompressor));
    g_object_unref(decompressor);
    g_object_unref(raw);
    std::string text;
    char buffer[4096];
    gssize got = 0;
    while ((got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    g_object_unref(stream);
    return text;
}

// The names of the export formats as the page offers them: "MP3", "AAC",
// "FLAC", "Opus", "WAV" (the first word of each label).
std::vector<std::string> exportFormatNames() {
    std::vector<std::string> names;
    const Json choices = Preferences::choices();
    for (const Json& format : choices["formats"]) {
        const std::string label = format["label"].get<std::string>();
        names.push_back(label.substr(0, label.find(' ')));
    }
    return names;
}

// The text between the first `open` and the `close` after it.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    const auto from = text.find(open);
    if (from == std::string::npos) return {};
    const auto to = text.find(close, from + open.size());
    return text.substr(from + open.size(), to == std::string::npos ? std::string::npos : to - from - open.size());
}

TEST(UserTexts, TheManualHelpAppStreamDataAndPackageNameEveryExportFormatTheAppOffers) {
    const std::filesystem::path build = KARVONA_BINARY_DIR;
    const char* argv[] = {"karvona", "--help"};
    const std::string metainfo = readFile(build / "stage" / "share" / "metainfo" / "app.karvona.Karvona.metainfo.xml");
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"the manual page", gunzip(build / "packaging" / "karvona.1.gz")},
        {"--help", commandLineAnswer(2, const_cast<char**>(argv)).value_or("")},
        {"the AppStream description", between(metainfo, "<description>", "</description>")},
        {"the package's description",
         between(readFile(build / "CPackConfig.cmake"), "CPACK_DEBIAN_PACKAGE_DESCRIPTION", ")")},
    };
    const std::vector<std::string> formats = exportFormatNames();
    ASSERT_EQ(formats, (std::vector<std::string>{"MP3", "AAC", "WAV", "FLAC", "Opus"}));
    for (const auto& [where, text] : texts) {
        ASSERT_FALSE(text.empty()) << where << " was not found in " << build;
        for (const std::string& format : formats)
            EXPECT_NE(text.find(format), std::string::npos) << where << " lacks " << format;
    }
}

TEST(UserTexts, TheAppStreamDataLetScreensWhereTheWindowFits) {
    const std::string metainfo = readFile(std::filesystem::path(KARVONA_BINARY_DIR) / "stage" / "share" / "metainfo" /
                                          "app.karvona.Karvona.metainfo.xml");
    const std::string element = between(metainfo, "<display_length", "</display_length>");
    ASSERT_FALSE(element.empty()) << between(metainfo, "<requires>", "</requires>");
    // Without a side, the length is the screen's shortest side.
    const bool longest = element.find(R"(side="longest")") != std::string::npos;
    const int length = std::stoi(element.substr(element.find('>') + 1));
    for (const auto& [width, height] : {std::pair{1366, 768}, std::pair{1280, 800}, std::pair{1920, 1080}})
        EXPECT_GE(longest ? std::max(width, height) : std::min(width, height), length)
            << width << "x" << height << " is refused, where the window fits: <display_length" << element;
}

}  // namespace
}  // namespace karvona::platform
