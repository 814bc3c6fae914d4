// Silences found in audio files, and the tracks a recording suggests from
// them and from what its media player reported.

#include <gtest/gtest.h>

#include <cmath>

#include "audio/audio_file.h"
#include "library/silence_detection.h"
#include "library/track_suggestions.h"
#include "support/temp_dir.h"

namespace karvona {
namespace {

using testing::TempDir;

// The segment lengths used below are whole numbers of 10 ms windows, 480 frames each at this rate,
// so every level change falls on a window edge.
constexpr double kRate = 48000;

// Stretches of a 440 Hz sine at an RMS level in dBFS (-inf for digital
// silence), in the left channel; the right channel is silent throughout, so
// that the loudest channel decides.
struct Segment {
    double seconds;
    double rmsDb;
};

// Writes the segments one after another to a 16-bit stereo file and opens it again, so that
// detectSilences reads audio that went through a real file.
std::unique_ptr<AudioFileReader> audioOf(const std::filesystem::path& path, const std::vector<Segment>& segments) {
    AudioFileSettings settings;
    settings.sampleRate = kRate;
    settings.channels = 2;
    settings.codec = AudioCodec::LinearPCM;
    settings.bitDepth = 16;
    {
        // The inner block ends the writer's life before the same path is opened for reading.
        auto writer = AudioFileWriter::open(path, settings);
        for (const Segment& segment : segments) {
            // Rounded, because a product that lands just below a whole number would lose a frame
            // if it were truncated; 1.6 s gives 76800 frames.
            const auto frames = static_cast<std::uint32_t>(std::lround(segment.seconds * kRate));
            PCMBuffer buffer(AudioFormat::standard(kRate, 2), frames);
            buffer.setFrameLength(frames);
            // The RMS of a sine is its peak divided by the square root of 2, so the peak is scaled
            // up by that factor: -20 dB is an RMS of 0.1 and a peak of about 0.141. Even -70 dB
            // peaks at about 0.00045, some 14 steps of a 16-bit sample, so it does not round to
            // digital silence.
            const double amplitude =
                std::isinf(segment.rmsDb) ? 0 : std::sqrt(2.0) * std::pow(10.0, segment.rmsDb / 20);
            for (std::uint32_t i = 0; i < frames; ++i) {
                // The phase starts at zero in each segment. The lengths in use hold whole cycles
                // of 440 Hz, so one segment joins the next without a click that could disturb a
                // quiet window.
                buffer.floatChannelData()[0][i] = static_cast<float>(amplitude * std::sin(2 * M_PI * 440 * i / kRate));
                buffer.floatChannelData()[1][i] = 0;
            }
            writer->write(buffer);
        }
        writer->close();
    }
    return AudioFileReader::open(path);
}

// Makes audioOf write zeros, as opposed to a tone that is only very quiet.
constexpr double kSilent = -INFINITY;

// Several cases repeat the same audio with other options, so that only the option can explain the
// different result. Together they also pin the defaults: -56 dB counts as silent and -44 dB does
// not, a gap of 1 s is too short and one of 1.5 s is long enough.
TEST(SilenceDetection, FindsQuietStretchesOfTheMinimumLengthBelowTheThreshold) {
    TempDir dir;
    const struct Case {
        const char* what;
        std::vector<Segment> audio;
        // Given as the threshold in dB, then the minimum length in seconds; empty braces take the
        // defaults.
        SilenceOptions options;
        std::vector<TimeRange> silences;
    } cases[] = {
        {"a gap between two tones", {{2, -20}, {2, kSilent}, {2, -20}}, {}, {{2, 4}}},
        {"a gap shorter than the minimum", {{2, -20}, {1, kSilent}, {2, -20}}, {}, {}},
        {"the same gap with a shorter minimum", {{2, -20}, {1, kSilent}, {2, -20}}, {-50, 0.8}, {{2, 3}}},
        {"quieter than the threshold", {{2, -20}, {2, -56}, {2, -20}}, {}, {{2, 4}}},
        {"not quiet enough for a lower threshold", {{2, -20}, {2, -56}, {2, -20}}, {-60, 1.5}, {}},
        {"louder than the threshold", {{2, -20}, {2, -44}, {2, -20}}, {}, {}},
        {"the same with a higher threshold", {{2, -20}, {2, -44}, {2, -20}}, {-40, 1.5}, {{2, 4}}},
        {"leading and trailing silence", {{1.5, kSilent}, {2, -20}, {3, kSilent}}, {}, {{0, 1.5}, {3.5, 6.5}}},
        {"silent throughout", {{5, kSilent}}, {}, {{0, 5}}},
        {"no silence at all", {{5, -30}}, {}, {}},
        {"several", {{1, -20}, {2, kSilent}, {1, -20}, {1.6, -70}, {1, -20}}, {}, {{1, 3}, {4, 5.6}}},
    };
    // Gives each case a file of its own in the shared folder.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto reader = audioOf(dir / ("case" + std::to_string(n++) + ".wav"), c.audio);
        const auto found = detectSilences(*reader, c.options);
        // Ends the test on a mismatch, since the loop below indexes both lists with one counter
        // and would read past the end of the shorter one.
        ASSERT_EQ(found.size(), c.silences.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            // Edges fall on the 10 ms windows.
            EXPECT_NEAR(found[i].start, c.silences[i].start, kSilenceWindowSeconds + 1e-9) << i;
            // The extra 1e-9 keeps rounding from failing an edge that is exactly one window off.
            EXPECT_NEAR(found[i].end, c.silences[i].end, kSilenceWindowSeconds + 1e-9) << i;
        }
    }
}

TEST(SilenceDetection, ACancelledScanStopsEarly) {
    TempDir dir;
    auto reader = audioOf(dir / "long.wav", {{30, -20}, {2, kSilent}});
    // The callback asks for a stop the first time it is consulted. A scan that ran to the end
    // would report the silence from 30 to 32 s, so an empty list shows that it gave up.
    EXPECT_EQ(detectSilences(*reader, {}, [] { return true; }), std::vector<TimeRange>{});
}

// Builds a mark as the player reports it. An empty artist or art leaves its key out altogether, so
// the tests also cover marks without these keys.
Json item(double time, const std::string& title, const std::string& artist = "", const std::string& art = "") {
    Json mark{{"time", time}, {"kind", "item"}, {"title", title}};
    if (!artist.empty()) mark["artist"] = artist;
    if (!art.empty()) mark["art"] = art;
    return mark;
}

struct Expected {
    double start;
    double end;
    std::string name;
};

// The size check returns from this helper only, so the caller goes on with its next case; the
// caller's SCOPED_TRACE names the case that failed.
void expectTracks(const std::vector<SuggestedTrack>& tracks, const std::vector<Expected>& expected) {
    ASSERT_EQ(tracks.size(), expected.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        EXPECT_NEAR(tracks[i].start, expected[i].start, 1e-9) << i;
        EXPECT_NEAR(tracks[i].end, expected[i].end, 1e-9) << i;
        EXPECT_EQ(tracks[i].name, expected[i].name) << i;
    }
}

// The silences are passed in directly, without audio. A silence near a mark ends one track at its
// start and begins the next at its end: with a silence from 3 to 5 and a mark at 5.3, "One" ends
// at 3 and "Two" starts at 5. With no silence near, both tracks meet at the mark itself, as at 12
// in the second case.
TEST(TrackSuggestions, PlayerItemsMakeTracksWhoseEdgesMoveToNearbySilence) {
    const std::string art = "0123456789abcdef.png";
    const struct Case {
        const char* what;
        // The last track runs to this point unless a stop ends it sooner, as in the third case,
        // where a stop at 4.0 moves on to the silence at 4.2 and nothing follows it.
        double duration;
        std::vector<TimeRange> silences;
        Json marks;
        // A dropped track leaves a hole instead of growing its neighbours: "Blip" lasts from 5 to
        // 5.3, so "One" still ends at 5 and "Two" still starts at 5.3.
        std::vector<Expected> tracks;
    } cases[] = {
        {"three items, each just after its silence",
         13,
         {{3, 5}, {8, 10}},
         {item(0.05, "One", "A"), item(5.3, "Two", "B"), item(9.7, "Three", "C")},
         {{0, 3, "One"}, {5, 8, "Two"}, {10, 13, "Three"}}},
        {"a silence too far away to move to, within a track",
         20,
         {{3, 5}},
         {item(0, "One"), item(12, "Two")},
         {{0, 12, "One"}, {12, 20, "Two"}}},
        {"playback stopped: the track ends at the silence that follows",
         10,
         {{4.2, 7}},
         {item(0, "One"), Json{{"time", 4.0}, {"kind", "stopped"}}},
         {{0, 4.2, "One"}}},
        {"sound long before the first item is a track of its own",
         30,
         {},
         {item(20, "Late")},
         {{0, 20, "Track 1"}, {20, 30, "Late"}}},
        {"an item reported soon after the start began with the recording",
         10,
         {{0, 1}, {4, 6}},
         {item(2.5, "Now")},
         {{1, 10, "Now"}}},
        {"a track shorter than half a second is left out",
         10,
         {},
         {item(0, "One"), item(5, "Blip"), item(5.3, "Two")},
         {{0, 5, "One"}, {5.3, 10, "Two"}}},
        {"malformed marks are skipped",
         10,
         {},
         {item(0, "One"), Json{{"time", "5"}, {"kind", "item"}, {"title", "Bad"}}, Json{{"time", -1}, {"kind", "item"}},
          Json::array(), Json{{"time", 6}, {"kind", "paused"}}},
         {{0, 10, "One"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectTracks(suggestTracks(c.duration, c.silences, c.marks), c.tracks);
    }
}

TEST(TrackSuggestions, NextToAMarkAGapShorterThanTheMinimumSilenceEndsTheSong) {
    // At the default 1.5 s, with songs a second apart and the browser's mark
    // a moment into the next song.
    SuggestionRules rules;
    // Makes the 1 s gaps below too short to count as silences, so only their closeness to a mark
    // can make them edges.
    rules.minimumSilence = 1.5;
    const struct Case {
        const char* what;
        double duration;
        // Holds gaps of any length, and the rules decide which count. The 0.4 s pause ending at
        // 3.4 is ignored for a mark at 5.4, while the 2 s silence ending at 8 is long enough to be
        // used for a mark at 9.5.
        std::vector<TimeRange> quiet;
        Json marks;
        std::vector<Expected> tracks;
    } cases[] = {
        {"1 s gaps, each mark 50 ms after its gap",
         14,
         {{4, 5}, {9, 10}},
         {item(0, "One"), item(5.05, "Two"), item(10.05, "Three")},
         {{0, 4, "One"}, {5, 9, "Two"}, {10, 14, "Three"}}},
        {"a mark a little before the gap ends",
         10,
         {{4, 5}},
         {item(0, "One"), item(4.9, "Two")},
         {{0, 4, "One"}, {5, 10, "Two"}}},
        {"a short pause two seconds before the mark is part of the song",
         12,
         {{3, 3.4}},
         {item(0, "One"), item(5.4, "Two")},
         {{0, 5.4, "One"}, {5.4, 12, "Two"}}},
        {"a real silence is still taken from further away",
         12,
         {{3, 3.4}, {6, 8}},
         {item(0, "One"), item(9.5, "Two")},
         {{0, 6, "One"}, {8, 12, "Two"}}},
        {"playback stopped just after a short gap began",
         10,
         {{6, 6.8}},
         {item(0, "One"), Json{{"time", 6.3}, {"kind", "stopped"}}},
         {{0, 6, "One"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectTracks(suggestTracks(c.duration, c.quiet, c.marks, rules), c.tracks);
    }
    // Without marks a gap shorter than the minimum splits nothing.
    expectTracks(suggestTracks(14, {{4, 5}, {9, 10}}, Json::array(), rules), {{0, 14, "Track 1"}});
}

TEST(TrackSuggestions, TracksCarryThePlayersTagsAndPicture) {
    const Json marks = {item(0, "One", "Artist A", "0123456789abcdef.png"), item(6, "Two", ""),
                        item(12, "Three", "C", "../../etc/passwd")};
    // The silences end exactly at the second and third marks, which gives three tracks; the first
    // ends at 4, the value the JSON check below expects.
    const auto tracks = suggestTracks(18, {{4, 6}, {10, 12}}, marks);
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0].tags, (Json{{"title", "One"}, {"artist", "Artist A"}}));
    EXPECT_EQ(tracks[0].art, "0123456789abcdef.png");
    // The empty artist must not appear as an empty tag.
    EXPECT_EQ(tracks[1].tags, (Json{{"title", "Two"}}));
    EXPECT_EQ(tracks[2].art, std::nullopt) << "only names of stored pictures";
    EXPECT_EQ(suggestedTrackJson(tracks[0]), (Json{{"start", 0.0},
                                                   {"end", 4.0},
                                                   {"name", "One"},
                                                   {"tags", {{"title", "One"}, {"artist", "Artist A"}}},
                                                   {"art", "0123456789abcdef.png"}}));
}

// With no item to name them, the tracks are what lies between the silences, numbered in order from
// 1. The last case leaves only the 0.2 s from 4 to 4.2, too short for a track.
TEST(TrackSuggestions, WithoutItemsTheRecordingSplitsAtItsSilences) {
    const struct Case {
        const char* what;
        double duration;
        std::vector<TimeRange> silences;
        std::vector<Expected> tracks;
    } cases[] = {
        {"leading, inner and trailing silence", 10, {{0, 1}, {4, 6}, {9, 10}}, {{1, 4, "Track 1"}, {6, 9, "Track 2"}}},
        {"no silence: the whole recording", 7, {}, {{0, 7, "Track 1"}}},
        {"silent throughout: nothing", 7, {{0, 7}}, {}},
        {"a blip between silences is too short", 10, {{0, 4}, {4.2, 10}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectTracks(suggestTracks(c.duration, c.silences, Json::array()), c.tracks);
        // Marks without any item must give the same result as no marks, even when they come as a
        // single object instead of an array.
        expectTracks(suggestTracks(c.duration, c.silences, Json{{"time", 1}, {"kind", "paused"}}), c.tracks);
    }
}

}  // namespace
}  // namespace karvona
