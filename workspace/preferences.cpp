/*
 * Checks the user's recording and export choices on their way into and out of a keyed preference
 * store. Setters refuse a value outside the limits with a RecorderError before they write
 * anything, while getters fall back to a default for one, so an unset key still gives a working
 * setting. Both sides test against the tables and ranges at the top, and choices() hands the
 * times, bitrates and ranges to the page, so offer and check agree. Nothing is cached:
 * preferencesSnapshot() goes through the getters and reads the store anew.
 */
#include "workspace/preferences.h"
#include "common/text.h"

#include <algorithm>
#include <array>

#include "common/recorder_error.h"
#include "export/batch_export.h"
#include "identify/recognition_service.h"

namespace karvona {
namespace {

// 0 is "Off": it may be stored and is offered by choices(), but autoStopSeconds() reads it as no
// limit. The times have to be whole minutes, since choices() labels them by seconds / 60 and would
// show 90 as 1 minute.
constexpr std::array<std::int64_t, 6> kAutoStopTimes{0, 180, 600, 1800, 3600, 7200};
constexpr std::array<std::int64_t, 3> kMP3Kbps{128, 256, 320};
constexpr std::array<std::int64_t, 3> kM4AKbps{128, 192, 256};
constexpr std::array<std::int64_t, 3> kOpusKbps{128, 192, 256};
// Has to be in each of the three lists above, because exportBitrate() returns it without a further
// check.
constexpr std::int64_t kDefaultKbps = 128;

constexpr const char* kStopActionKey = "recordingStopAction";
constexpr const char* kFinishFormatKey = "finishExportFormat";
constexpr const char* kFinishFolderKey = "finishExportFolder";
constexpr const char* kFinishPatternKey = "finishFileNamePattern";
constexpr const char* kStopOnPlayerKey = "stopWhenPlayerStops";
constexpr const char* kPlayerStopSecondsKey = "playerStopSeconds";
constexpr const char* kStopOnSilenceKey = "stopAfterSilence";
constexpr const char* kSilenceStopSecondsKey = "silenceStopSeconds";
constexpr const char* kSilenceStopLevelKey = "silenceStopLevel";
// The ranges of waits and levels leave out 0, which an unset integer reads as, so a range test
// alone is enough to spot an unset value. The error texts in setStopConditions() repeat these
// numbers and must change with them.
constexpr std::int64_t kShortestStopWait = 5;
constexpr std::int64_t kLongestStopWait = 3600;
constexpr std::int64_t kLowestSilenceDb = -90;
constexpr std::int64_t kHighestSilenceDb = -20;
constexpr std::size_t kLongestPattern = 200;
// A format added here also needs an entry in choices(), which lists the formats by hand, and a
// case in isAllowedBitrate() if it takes a bitrate.
constexpr std::array<const char*, 5> kExportFormats{"mp3", "m4a", "flac", "opus", "wav"};

bool isStopWait(std::int64_t seconds) { return seconds >= kShortestStopWait && seconds <= kLongestStopWait; }
bool isSilenceLevel(std::int64_t db) { return db >= kLowestSilenceDb && db <= kHighestSilenceDb; }

template <std::size_t N>
bool contains(const std::array<std::int64_t, N>& list, std::int64_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool Preferences::isAllowedAutoStop(std::int64_t seconds) { return contains(kAutoStopTimes, seconds); }

// "wav" and "flac" have no list, so no value is allowed for them or for an unknown key:
// setExportBitrate() throws and exportBitrate() gives 128.
bool Preferences::isAllowedBitrate(const std::string& format, std::int64_t kbps) {
    if (format == "mp3") return contains(kMP3Kbps, kbps);
    if (format == "m4a") return contains(kM4AKbps, kbps);
    if (format == "opus") return contains(kOpusKbps, kbps);
    return false;
}

std::optional<std::int64_t> Preferences::autoStopSeconds() const {
    std::int64_t stored = store_.integer(kAutoStopKey);
    // The test for less than 1 is needed because 0 is itself an allowed time. A stored 600 comes
    // back as 600; 0 and 700 both give no limit.
    if (stored < 1 || !isAllowedAutoStop(stored)) return std::nullopt;
    return stored;
}

void Preferences::setAutoStopSeconds(std::int64_t seconds) {
    if (!isAllowedAutoStop(seconds)) throw RecorderError(_("Unsupported auto-stop time."));
    store_.setInteger(kAutoStopKey, seconds);
}

std::int64_t Preferences::exportBitrate(const std::string& format) const {
    // Each format has its own key, such as "exportBitrate.mp3". A stored 320 is returned for mp3
    // but reads as 128 for m4a, whose list lacks it.
    std::int64_t stored = store_.integer(kBitratePrefix + format);
    return isAllowedBitrate(format, stored) ? stored : kDefaultKbps;
}

void Preferences::setExportBitrate(const std::string& format, std::int64_t bitrate) {
    if (!isAllowedBitrate(format, bitrate)) throw RecorderError(_("Unsupported export bitrate for this format."));
    store_.setInteger(kBitratePrefix + format, bitrate);
}

bool Preferences::isExportFormat(const std::string& format) {
    return std::find(kExportFormats.begin(), kExportFormats.end(), format) != kExportFormats.end();
}

// The inverse of stopActionFor(). Any action but SplitAndExport becomes "keep", so a new one needs
// its own case in both functions.
std::string Preferences::stopActionKey(StopAction action) {
    return action == StopAction::SplitAndExport ? "split-export" : "keep";
}

std::optional<StopAction> Preferences::stopActionFor(const std::string& key) {
    if (key == "keep") return StopAction::Keep;
    if (key == "split-export") return StopAction::SplitAndExport;
    return std::nullopt;
}

StopConditions Preferences::stopConditions() const {
    StopConditions conditions;
    conditions.player = store_.integer(kStopOnPlayerKey) == 1;
    conditions.silence = store_.integer(kStopOnSilenceKey) == 1;
    // Each value falls back by itself: a stored player wait of 4 leaves the struct's 30, while a
    // silence wait of 90 beside it is still used.
    if (auto seconds = store_.integer(kPlayerStopSecondsKey); isStopWait(seconds)) conditions.playerSeconds = seconds;
    if (auto seconds = store_.integer(kSilenceStopSecondsKey); isStopWait(seconds)) conditions.silenceSeconds = seconds;
    // 0 is what an unset key reads as, and no level the page offers.
    if (auto db = store_.integer(kSilenceStopLevelKey); isSilenceLevel(db)) conditions.silenceDb = db;
    return conditions;
}

void Preferences::setStopConditions(const StopConditions& conditions) {
    // All values are tested before the first write, so a refused call leaves the store as it was.
    // Waits and level are tested even when their stop is off, because they are stored either way.
    if (!isStopWait(conditions.playerSeconds))
        throw RecorderError(_("Choose a pause of 5 to 3600 seconds before the recording stops."));
    if (!isStopWait(conditions.silenceSeconds) || !isSilenceLevel(conditions.silenceDb))
        throw RecorderError(_("Choose a silence of 5 to 3600 seconds, below \u221290 to \u221220 dB."));
    store_.setInteger(kStopOnPlayerKey, conditions.player ? 1 : 0);
    store_.setInteger(kPlayerStopSecondsKey, conditions.playerSeconds);
    store_.setInteger(kStopOnSilenceKey, conditions.silence ? 1 : 0);
    store_.setInteger(kSilenceStopSecondsKey, conditions.silenceSeconds);
    store_.setInteger(kSilenceStopLevelKey, conditions.silenceDb);
}

FinishSettings Preferences::finishSettings() const {
    FinishSettings settings;
    settings.action = stopActionFor(store_.string(kStopActionKey).value_or("")).value_or(StopAction::Keep);
    if (auto format = store_.string(kFinishFormatKey); format && isExportFormat(*format)) settings.format = *format;
    // Only a folder the user chose through the dialog is stored; anything
    // else (an edited file, a relative path) is no choice.
    if (auto folder = store_.string(kFinishFolderKey); folder && !folder->empty() && folder->front() == '/')
        settings.folder = std::filesystem::path(*folder).lexically_normal();
    settings.pattern = store_.string(kFinishPatternKey).value_or("");
    if (settings.pattern.size() > kLongestPattern) settings.pattern.clear();
    return settings;
}

void Preferences::setFinishSettings(const FinishSettings& settings) {
    if (!isExportFormat(settings.format)) throw RecorderError(_("Unsupported export format."));
    // The unsigned char parameter matters: where char is signed, the bytes of a non-ASCII letter
    // would be negative and count as control characters.
    if (settings.pattern.size() > kLongestPattern ||
        std::any_of(settings.pattern.begin(), settings.pattern.end(), [](unsigned char c) { return c < 0x20; }))
        throw RecorderError(_("A file name pattern is one line of at most 200 characters."));
    if (settings.folder && (settings.folder->empty() || !settings.folder->is_absolute()))
        throw RecorderError(_("Choose the folder for the tracks again."));
    store_.setString(kStopActionKey, stopActionKey(settings.action));
    store_.setString(kFinishFormatKey, settings.format);
    // No folder is stored as an empty text, which finishSettings() reads as no choice; this also
    // clears a folder chosen earlier.
    store_.setString(kFinishFolderKey, settings.folder ? settings.folder->string() : std::string());
    store_.setString(kFinishPatternKey, settings.pattern);
}

std::filesystem::path Preferences::finishFolder() const {
    auto settings = finishSettings();
    return settings.folder ? *settings.folder : defaultMusicFolder() / "Karvona";
}

// The page gets values in effect rather than gaps: "folder" and "pattern" hold the default when
// none was chosen, and "folderChosen" tells the two cases of the folder apart. No auto-stop is
// given as 0, the value that choices() labels "Off".
Json Preferences::preferencesSnapshot() const {
    const StopConditions stops = stopConditions();
    const FinishSettings finish = finishSettings();
    return Json{
        {"selectedSeconds", autoStopSeconds().value_or(0)},
        {"exportBitrates",
         {{"mp3", exportBitrate("mp3")}, {"m4a", exportBitrate("m4a")}, {"opus", exportBitrate("opus")}}},
        {"stopWhen",
         {{"player", {{"on", stops.player}, {"seconds", stops.playerSeconds}}},
          {"silence", {{"on", stops.silence}, {"seconds", stops.silenceSeconds}, {"thresholdDb", stops.silenceDb}}}}},
        {"whenStopped",
         {{"action", stopActionKey(finish.action)},
          {"format", finish.format},
          {"folder", finishFolder().string()},
          {"folderChosen", finish.folder.has_value()},
          {"pattern", finish.pattern.empty() ? std::string(kDefaultFileNamePattern) : finish.pattern}}},
        {"choices", choices()}};
}

Json Preferences::choices() {
    Json autoStop = Json::array();
    for (std::int64_t seconds : kAutoStopTimes)
        autoStop.push_back(
            {{"seconds", seconds},
             {"label", seconds == 0 ? std::string(_("Off"))
                                    : formatText(P_("%d minute", "%d minutes", seconds / 60), seconds / 60)}});
    // The bitrates parameter is generic because each std::array size is a type of its own, down to
    // the empty arrays of WAV and FLAC, which become an empty JSON list.
    auto format = [](const char* key, const char* label, auto bitrates) {
        const std::vector<std::int64_t> kbps(bitrates.begin(), bitrates.end());
        return Json{{"key", key}, {"label", label}, {"bitrates", kbps}};
    };
    return Json{
        {"autoStop", std::move(autoStop)},
        {"whenStopped", Json::array({{{"key", "keep"}, {"label", _("Keep it in the library")}},
                                     {{"key", "split-export"}, {"label", _("Split it into tracks and export them")}}})},
        {"stopLimits",
         {{"seconds", {kShortestStopWait, kLongestStopWait}}, {"thresholdDb", {kLowestSilenceDb, kHighestSilenceDb}}}},
        {"formats", Json::array({format("mp3", "MP3", kMP3Kbps), format("m4a", "AAC (.m4a)", kM4AKbps),
                                 format("wav", "WAV", std::array<std::int64_t, 0>{}),
                                 format("flac", "FLAC", std::array<std::int64_t, 0>{}),
                                 format("opus", "Opus (.opus)", kOpusKbps)})}};  // not translated: formats' names
}

}  // namespace karvona
