#include <gtest/gtest.h>

#include <algorithm>

#include "common/recorder_error.h"
#include "support/fakes.h"
#include "workspace/preferences.h"

namespace karvona {
namespace {

using testing::FakePreferenceStore;

TEST(Preferences, StoredValuesReadBackWithTheirFallbacks) {
    struct Case {
        const char* key;
        std::int64_t stored;
        std::optional<std::int64_t> autoStop;  // for the auto-stop key
        std::int64_t bitrate;                  // for bitrate keys
    } cases[] = {
        {"optionalAutoStopSeconds", 0, std::nullopt, 0},   {"optionalAutoStopSeconds", -180, std::nullopt, 0},
        {"optionalAutoStopSeconds", 300, std::nullopt, 0}, {"optionalAutoStopSeconds", 180, 180, 0},
        {"optionalAutoStopSeconds", 7200, 7200, 0},        {"exportBitrate.mp3", 320, std::nullopt, 320},
        {"exportBitrate.mp3", 192, std::nullopt, 128},     {"exportBitrate.m4a", 192, std::nullopt, 192},
        {"exportBitrate.m4a", 320, std::nullopt, 128},     {"exportBitrate.m4a", 0, std::nullopt, 128},
    };
    for (const auto& c : cases) {
        FakePreferenceStore store;
        store.integers[c.key] = c.stored;
        Preferences preferences(store);
        std::string key = c.key;
        if (key == "optionalAutoStopSeconds") {
            EXPECT_EQ(preferences.autoStopSeconds(), c.autoStop) << c.stored;
            EXPECT_EQ(preferences.preferencesSnapshot()["selectedSeconds"], c.autoStop.value_or(0));
        } else {
            EXPECT_EQ(preferences.exportBitrate(key.substr(14)), c.bitrate) << key << " " << c.stored;
        }
    }
    FakePreferenceStore empty;
    EXPECT_EQ(Preferences(empty).exportBitrate("wav"), 128);
}

TEST(Preferences, WritesAreValidatedAndRefusalsStoreNothing) {
    struct Case {
        const char* format;
        std::int64_t bitrate;
        bool accepted;
    } cases[] = {
        {"mp3", 320, true},  {"mp3", 128, true},  {"mp3", 256, true},  {"mp3", 192, false}, {"m4a", 192, true},
        {"m4a", 320, false}, {"wav", 128, false}, {"MP3", 128, false}, {"mp3", 0, false},   {"", 128, false},
    };
    for (const auto& c : cases) {
        FakePreferenceStore store;
        Preferences preferences(store);
        if (c.accepted) {
            preferences.setExportBitrate(c.format, c.bitrate);
            EXPECT_EQ(store.integers.at(std::string("exportBitrate.") + c.format), c.bitrate);
        } else {
            try {
                preferences.setExportBitrate(c.format, c.bitrate);
                ADD_FAILURE() << c.format << " " << c.bitrate << " was accepted";
            } catch (const RecorderError& error) {
                EXPECT_STREQ(error.what(), "Unsupported export bitrate for this format.");
            }
            EXPECT_TRUE(store.integers.empty());
        }
    }
}

TEST(Preferences, AutoStopWritesAcceptOnlyTheOfferedTimes) {
    FakePreferenceStore store;
    Preferences preferences(store);
    for (std::int64_t seconds : {180, 600, 1800, 3600, 7200}) {
        preferences.setAutoStopSeconds(seconds);
        EXPECT_EQ(preferences.autoStopSeconds(), seconds);
    }
    preferences.setAutoStopSeconds(0);
    EXPECT_EQ(store.integers.at("optionalAutoStopSeconds"), 0);
    EXPECT_EQ(preferences.autoStopSeconds(), std::nullopt);

    preferences.setAutoStopSeconds(600);
    for (std::int64_t seconds : {300, -1, 1, 86400}) {
        EXPECT_THROW(preferences.setAutoStopSeconds(seconds), RecorderError) << seconds;
    }
    EXPECT_EQ(preferences.autoStopSeconds(), 600);
}

TEST(Preferences, SnapshotReportsEveryCompressedFormat) {
    FakePreferenceStore store;
    store.integers["exportBitrate.mp3"] = 256;
    store.integers["exportBitrate.opus"] = 192;
    store.integers["optionalAutoStopSeconds"] = 1800;
    Json snapshot = Preferences(store).preferencesSnapshot();
    EXPECT_EQ(snapshot["choices"], Preferences::choices());
    snapshot.erase("choices");
    EXPECT_EQ(snapshot, Json::parse(R"({"selectedSeconds":1800,"exportBitrates":{"mp3":256,"m4a":128,"opus":192}})"));
}

// The page offers what the app sends; each offer must be one the setters take.
TEST(Preferences, TheOfferedChoicesAreExactlyTheAcceptedOnes) {
    const Json choices = Preferences::choices();
    std::vector<std::int64_t> seconds;
    for (const Json& choice : choices["autoStop"]) {
        seconds.push_back(choice["seconds"]);
        EXPECT_TRUE(Preferences::isAllowedAutoStop(choice["seconds"])) << choice;
    }
    EXPECT_EQ(seconds, (std::vector<std::int64_t>{0, 180, 600, 1800, 3600, 7200}));
    EXPECT_EQ(choices["autoStop"][1], Json::parse(R"({"seconds":180,"label":"3 minutes"})"));
    std::vector<std::string> keys;
    for (const Json& format : choices["formats"]) {
        keys.push_back(format["key"]);
        for (std::int64_t kbps : {64, 128, 160, 192, 256, 320})
            EXPECT_EQ(Preferences::isAllowedBitrate(format["key"], kbps),
                      std::find(format["bitrates"].begin(), format["bitrates"].end(), kbps) != format["bitrates"].end())
                << format << " " << kbps;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"mp3", "m4a", "wav", "flac", "opus"}));
}

}  // namespace
}  // namespace karvona
