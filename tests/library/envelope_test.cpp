/*
 * Checks how recording levels are rounded, thinned out and served for drawing. The plain tests
 * call the rounding and downsampling functions directly on small JSON arrays. The fixture tests go
 * through a library in a temporary folder: they write a document with put, then read or update it
 * by its identifier. The last test joins the two, since a level stored by an update must equal
 * what compactLevel gives for the original.
 */
#include "library/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "library/library_fixture.h"

namespace karvona {
namespace {

// Significant digits of a number as the document writes it.
std::size_t significantDigits(const std::string& text) {
    std::size_t digits = 0;
    bool leading = true;
    for (char c : text) {
        if (c == 'e' || c == 'E') break;
        if (c < '0' || c > '9') continue;
        // Zeros before the first other digit only place the point, so 0.01235 counts 4. Later
        // zeros do count: 10.0 gives 3.
        if (leading && c == '0') continue;
        leading = false;
        ++digits;
    }
    return digits;
}

TEST(EnvelopeTest, LevelsKeepFourSignificantDigitsAndAreWrittenWithNoMore) {
    struct Case {
        double level, stored;
    } cases[] = {{0.0123456789, 0.01235},  {0.5, 0.5},           {1.0, 1.0}, {0.99996, 1.0},     {1.23456e-7, 1.235e-7},
                 {3.14159e-30, 3.142e-30}, {123456.0, 123500.0}, {0.0, 0.0}, {-0.25551, -0.2555}};
    // The comparison is exact on purpose: the result must be the very double the short decimal
    // names. 0.99996 makes the rounding carry into a new leading digit.
    for (const auto& c : cases) EXPECT_EQ(compactLevel(c.level), c.stored) << c.level;
    EXPECT_TRUE(std::isnan(compactLevel(std::numeric_limits<double>::quiet_NaN())));

    // The JSON writer picks the shortest form nearly always (its Grisu2 now
    // and then falls back to 17 digits).
    std::mt19937 random(5);
    // Drawing the exponent instead of the level gives each power of ten from 1e-12 to 10 about the
    // same share of the samples.
    std::uniform_real_distribution<double> exponent(-12, 1);
    int longForms = 0;
    for (int i = 0; i < 20000; ++i) {
        const double level = std::pow(10.0, exponent(random));
        const double stored = compactLevel(level);
        // Rounding to four digits moves a level by at most half a unit of the fourth, which is at
        // most 0.0005 of the level itself.
        ASSERT_NEAR(stored, level, level * 5e-4);
        const std::string text = Json(stored).dump();
        if (significantDigits(text) > 4) ++longForms;
        ASSERT_EQ(Json::parse(text).get<double>(), stored);
    }
    EXPECT_LT(longForms, 40);
}

TEST(EnvelopeTest, CompactingTouchesOnlyTheEnvelopesNumbers) {
    Json document = Json::parse(R"({"duration":0.123456789,"envelope":[0.123456789,2,"x",null]})");
    compactEnvelope(document);
    EXPECT_EQ(document, Json::parse(R"({"duration":0.123456789,"envelope":[0.1235,2,"x",null]})"));
    // An envelope that is a bare number is left alone, neither rounded nor rejected.
    Json notAnArray = Json::parse(R"({"envelope":0.123456789})");
    compactEnvelope(notAnArray);
    EXPECT_EQ(notAnArray["envelope"], 0.123456789);
}

TEST(EnvelopeTest, DownsamplingKeepsTheLoudestLevelOfEachStretch) {
    const Json ten = Json::parse("[0.1,0.9,0.2, 0.3,0.1,0.4, 0.5,0.6,0.2,0.8]");
    // The gaps in the input mark the stretches of 3, 3 and 4 levels, whose maxima are 0.9, 0.4 and
    // 0.8.
    EXPECT_EQ(downsampledEnvelope(ten, 3), Json::parse("[0.9,0.4,0.8]"));
    EXPECT_EQ(downsampledEnvelope(ten, 10), ten);
    EXPECT_EQ(downsampledEnvelope(ten, 50), ten);
    EXPECT_EQ(downsampledEnvelope(ten, 1), Json::parse("[0.9]"));
    // As many levels are asked for as there are, so nothing is merged; text, null and negative
    // entries become 0 and keep their places.
    EXPECT_EQ(downsampledEnvelope(Json::parse(R"([0.5,"x",null,-1,0.25])"), 5), Json::parse("[0.5,0,0,0,0.25]"));
    EXPECT_EQ(downsampledEnvelope(Json("not levels"), 4), Json::array());

    // A long envelope gives exactly the asked number of levels, and its
    // loudest level survives wherever it falls.
    Json longer = Json::array();
    for (int i = 0; i < 360'007; ++i) longer.push_back(i == 123'457 ? 1.0 : 0.01);
    const Json cut = downsampledEnvelope(longer, 1000);
    ASSERT_EQ(cut.size(), 1000u);
    // Integer division finds the stretch that holds the peak: 123457000 / 360007 gives 342.
    EXPECT_EQ(cut[123'457 * 1000 / 360'007], 1.0);

    // More levels than announced end up in the last one.
    EnvelopeDownsampler sampler(4, 2);
    // The announced four levels form the pairs 0.1, 0.2 and 0.3, 0.4; the fifth joins the second
    // pair and lifts its maximum from 0.4 to 0.9.
    for (double level : {0.1, 0.2, 0.3, 0.4, 0.9}) sampler.add(level);
    EXPECT_EQ(sampler.take(), Json::parse("[0.2,0.9]"));
}

class DrawingReadTest : public testing::LibraryTest {};

TEST_F(DrawingReadTest, ADocumentReadForDrawingHasItsEnvelopeCutAndItsLength) {
    put(std::string(testing::kIdA) + ".json",
        R"({"id":"a","envelope":[0.1,0.9,0.2,0.3,0.1,0.4],"tags":{"title":"T"},"duration":0.12})");
    Json read = library->readMetadataForDrawing(testing::kIdA, 2);
    // Read under its file's id, as every document is.
    Json expected = Json::parse(R"({"envelope":[0.9,0.4],"envelopeLength":6,"tags":{"title":"T"},"duration":0.12})");
    expected["id"] = testing::kIdA;
    EXPECT_EQ(read, expected);
    // With no levels wanted the envelope is dropped, but its original length is still told.
    read = library->readMetadataForDrawing(testing::kIdA, 0);
    EXPECT_FALSE(read.contains("envelope"));
    EXPECT_EQ(read["envelopeLength"], 6);

    // Failures are those of a full read.
    for (const char* text : {R"({"id":"a",)", "[1]"}) {
        put(std::string(testing::kIdA) + ".json", text);
        EXPECT_EQ(testing::recorderErrorOf([&] { library->readMetadataForDrawing(testing::kIdA, 2); }),
                  testing::recorderErrorOf([&] { library->readMetadata(testing::kIdA); }));
    }
    EXPECT_EQ(testing::recorderErrorOf([&] { library->readMetadataForDrawing("nope", 2); }), "Invalid recording.");
    // A well-formed identifier without a document fails differently from a malformed one: with the
    // platform's error.
    EXPECT_THROW(library->readMetadataForDrawing(testing::kIdB, 2), PlatformError);
}

TEST_F(DrawingReadTest, RewrittenDocumentsStoreTheirLevelsCompactly) {
    const std::string name = std::string(testing::kIdA) + ".json";
    Json envelope = Json::array();
    for (int i = 0; i < 1000; ++i) envelope.push_back(0.1 + i * 1.234567891e-4);
    put(name, Json{{"id", testing::kIdA}, {"envelope", envelope}}.dump());
    const auto before = std::filesystem::file_size(file(name));
    const Json updated = library->updateMetadata(testing::kIdA, Json::object());
    // Level 500, for example, shrinks from about 0.16172839455 to 0.1617, although the update
    // itself changes no member.
    EXPECT_LT(std::filesystem::file_size(file(name)) * 2, before);
    EXPECT_EQ(updated["envelope"][500], compactLevel(envelope[500].get<double>()));
    EXPECT_EQ(library->readMetadata(testing::kIdA), updated);
}

}  // namespace
}  // namespace karvona
