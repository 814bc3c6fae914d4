/*
 * Checks the preferences on top of a fake key-value store, in both directions. Writes go through
 * setters that refuse what isn't offered and then leave the store as it was. Reads check again,
 * because a stored value may have been changed outside the app, and replace an unusable one by its
 * default. The snapshot and the list of choices are what the page gets, so they are compared with
 * what the setters and getters accept.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/recorder_error.h"
#include "support/fakes.h"
#include "support/scoped_environment.h"
#include "workspace/preferences.h"

namespace karvona {
namespace {

using testing::FakePreferenceStore;
using testing::ScopedEnvironment;

// Writes straight into the store, past the setters, to reach values they would refuse. The allowed
// bitrates depend on the format: 192 holds for m4a but reads as 128 for mp3, and 320 the other way
// round.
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
            // The snapshot has no empty value for auto-stop; none is reported as 0.
            EXPECT_EQ(preferences.preferencesSnapshot()["selectedSeconds"], c.autoStop.value_or(0));
        } else {
            // The prefix "exportBitrate." has 14 characters, so what is left is the format, such
            // as mp3.
            EXPECT_EQ(preferences.exportBitrate(key.substr(14)), c.bitrate) << key << " " << c.stored;
        }
    }
    FakePreferenceStore empty;
    // Reading a format without selectable bitrates gives 128 too, although setting 128 for wav is
    // refused.
    EXPECT_EQ(Preferences(empty).exportBitrate("wav"), 128);
}

// Format keys are matched exactly, so MP3 in capitals and an empty key are refused like an unknown
// format.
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
            // Reads with at(), which throws if the key was never written, where an index would
            // quietly add a zero.
            EXPECT_EQ(store.integers.at(std::string("exportBitrate.") + c.format), c.bitrate);
        } else {
            try {
                preferences.setExportBitrate(c.format, c.bitrate);
                // Records the failure and carries on, so the check that the store is still empty
                // runs as well.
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
    // Turning auto-stop off is stored as an explicit 0 and reads back as no value.
    preferences.setAutoStopSeconds(0);
    EXPECT_EQ(store.integers.at("optionalAutoStopSeconds"), 0);
    EXPECT_EQ(preferences.autoStopSeconds(), std::nullopt);

    // A valid time is stored first, so the last check can tell a refusal that keeps it from one
    // that resets it. 300 lies between two offered times and 86400 above the longest.
    preferences.setAutoStopSeconds(600);
    for (std::int64_t seconds : {300, -1, 1, 86400}) {
        EXPECT_THROW(preferences.setAutoStopSeconds(seconds), RecorderError) << seconds;
    }
    EXPECT_EQ(preferences.autoStopSeconds(), 600);
}

// Nothing is stored for m4a, so its 128 is the default, reported beside the two chosen bitrates.
TEST(Preferences, SnapshotReportsEveryCompressedFormat) {
    FakePreferenceStore store;
    store.integers["exportBitrate.mp3"] = 256;
    store.integers["exportBitrate.opus"] = 192;
    store.integers["optionalAutoStopSeconds"] = 1800;
    Json snapshot = Preferences(store).preferencesSnapshot();
    EXPECT_EQ(snapshot["choices"], Preferences::choices());
    // With these three taken out, the comparison is exact, and a key added to the snapshot makes
    // the test fail until it is listed here.
    for (const char* handsFree : {"choices", "stopWhen", "whenStopped"}) snapshot.erase(handsFree);
    EXPECT_EQ(snapshot, Json::parse(R"({"selectedSeconds":1800,"exportBitrates":{"mp3":256,"m4a":128,"opus":192}})"));
}

TEST(Preferences, StopConditionsAndWhatHappensAtTheStopKeepTheirDefaultsUntilChosen) {
    // The music folder can be configured in a file under XDG_CONFIG_HOME. Pointing that at a
    // missing directory and fixing HOME makes the default folder the same on any machine, and both
    // must be set before the snapshot is taken.
    ScopedEnvironment music("XDG_CONFIG_HOME", "/nonexistent");
    ScopedEnvironment home("HOME", "/home/listener");
    FakePreferenceStore store;
    Preferences preferences(store);
    Json snapshot = preferences.preferencesSnapshot();
    EXPECT_EQ(snapshot["stopWhen"], Json::parse(R"({"player":{"on":false,"seconds":30},
        "silence":{"on":false,"seconds":60,"thresholdDb":-50}})"));
    EXPECT_EQ(snapshot["whenStopped"], Json::parse(R"({"action":"keep","format":"mp3",
        "folder":"/home/listener/Music/Karvona","folderChosen":false,"pattern":"<track number> <artist> - <title>"})"));

    // The order is player on and seconds, then silence on, seconds and level, as the snapshot
    // below shows.
    preferences.setStopConditions({true, 45, true, 120, -60});
    preferences.setFinishSettings({StopAction::SplitAndExport, "flac", "/srv/tracks", "<title>"});
    snapshot = preferences.preferencesSnapshot();
    EXPECT_EQ(snapshot["stopWhen"], Json::parse(R"({"player":{"on":true,"seconds":45},
        "silence":{"on":true,"seconds":120,"thresholdDb":-60}})"));
    EXPECT_EQ(snapshot["whenStopped"], Json::parse(R"({"action":"split-export","format":"flac",
        "folder":"/srv/tracks","folderChosen":true,"pattern":"<title>"})"));

    // Nothing of a refused change is stored.
    const auto before = store.integers;
    // Both maps are copied after the valid changes, so the comparison also notices a chosen value
    // being overwritten.
    const auto strings = store.strings;
    // Each row has one value out of range: 4 and 3601 seconds for the player, levels of -91 and
    // -19 dB, and 0 seconds of silence. The condition it belongs to is switched on in each case.
    for (const StopConditions& bad : std::vector<StopConditions>{{true, 4, false, 60, -50},
                                                                 {true, 3601, false, 60, -50},
                                                                 {false, 30, true, 60, -91},
                                                                 {false, 30, true, 60, -19},
                                                                 {false, 30, true, 0, -50}})
        EXPECT_THROW(preferences.setStopConditions(bad), RecorderError) << bad.playerSeconds << " " << bad.silenceDb;
    // Three separate reasons to refuse: a format key that isn't offered, a folder that isn't
    // absolute, and a line break in the name pattern.
    EXPECT_THROW(preferences.setFinishSettings({StopAction::SplitAndExport, "ogg", std::nullopt, ""}), RecorderError);
    EXPECT_THROW(preferences.setFinishSettings({StopAction::SplitAndExport, "mp3", "relative/folder", ""}),
                 RecorderError);
    EXPECT_THROW(preferences.setFinishSettings({StopAction::SplitAndExport, "mp3", std::nullopt, "two\nlines"}),
                 RecorderError);
    // A setter that stored its good fields before finding the bad one would show up here.
    EXPECT_EQ(store.integers, before);
    EXPECT_EQ(store.strings, strings);

    // Values edited by hand into something not offered read as the defaults.
    store.integers["playerStopSeconds"] = 1;
    store.integers["silenceStopLevel"] = 0;
    store.strings["finishExportFormat"] = "aiff";
    store.strings["finishExportFolder"] = "not/absolute";
    store.strings["recordingStopAction"] = "burn-a-cd";
    // The fallback works field by field: the 1 second reads as 30 and the level 0 as -50, while
    // the switches and the 120 seconds chosen earlier stay.
    EXPECT_EQ(preferences.stopConditions(), (StopConditions{true, 30, true, 120, -50}));
    const FinishSettings finish = preferences.finishSettings();
    EXPECT_EQ(finish.action, StopAction::Keep);
    EXPECT_EQ(finish.format, "mp3");
    // No folder means that the default one applies; a relative path is not resolved against
    // anything.
    EXPECT_FALSE(finish.folder.has_value());
}

// The page offers what the app sends; each offer must be one the setters take.
TEST(Preferences, TheOfferedChoicesAreExactlyTheAcceptedOnes) {
    const Json choices = Preferences::choices();
    std::vector<std::int64_t> seconds;
    for (const Json& choice : choices["autoStop"]) {
        seconds.push_back(choice["seconds"]);
        EXPECT_TRUE(Preferences::isAllowedAutoStop(choice["seconds"])) << choice;
    }
    // The order counts too, since the page gets the choices as a list.
    EXPECT_EQ(seconds, (std::vector<std::int64_t>{0, 180, 600, 1800, 3600, 7200}));
    EXPECT_EQ(choices["autoStop"][1], Json::parse(R"({"seconds":180,"label":"3 minutes"})"));
    std::vector<std::string> keys;
    for (const Json& format : choices["formats"]) {
        keys.push_back(format["key"]);
        // Tries rates across all formats and compares both ways: one that is offered but refused
        // fails, and so does one that is accepted but not offered. The lookup expects a bitrates
        // entry in each format, wav and flac included.
        for (std::int64_t kbps : {64, 128, 160, 192, 256, 320})
            EXPECT_EQ(Preferences::isAllowedBitrate(format["key"], kbps),
                      std::find(format["bitrates"].begin(), format["bitrates"].end(), kbps) != format["bitrates"].end())
                << format << " " << kbps;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"mp3", "m4a", "wav", "flac", "opus"}));
}

}  // namespace
}  // namespace karvona
