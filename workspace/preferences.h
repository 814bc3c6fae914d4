#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json_helpers.h"
#include "workspace/preference_store.h"

namespace karvona {

// What happens when a recording stops: it stays in the library as it is, or
// it is split into tracks that are exported by themselves.
enum class StopAction { Keep, SplitAndExport };

// How a finished recording is exported by itself.
struct FinishSettings {
    StopAction action = StopAction::Keep;
    // An export format key ("mp3", "m4a", "flac", "opus", "wav").
    std::string format = "mp3";
    // The folder the user chose; none for the default one.
    std::optional<std::filesystem::path> folder;
    // The file name pattern of the tracks; empty for the default one.
    std::string pattern;
};

// The stops a recording makes by itself besides its duration: when the
// recorded browser's player has stopped or stayed paused this long, and
// after this long below a level.
struct StopConditions {
    bool player = false;
    std::int64_t playerSeconds = 30;
    bool silence = false;
    std::int64_t silenceSeconds = 60;
    std::int64_t silenceDb = -50;

    bool operator==(const StopConditions&) const = default;
};

// The user's choices that outlive a run: the auto-stop time and the export
// bitrate (kbit/s) of each compressed format, the stop conditions and what
// happens when a recording stops.
class Preferences {
public:
    static constexpr const char* kAutoStopKey = "optionalAutoStopSeconds";
    static constexpr const char* kBitratePrefix = "exportBitrate.";

    explicit Preferences(PreferenceStore& store) : store_(store) {}

    // No limit when the stored value is not one of the allowed times.
    std::optional<std::int64_t> autoStopSeconds() const;
    // Throws RecorderError "Unsupported auto-stop time.".
    void setAutoStopSeconds(std::int64_t seconds);
    // The stored value when allowed for the format, else 128.
    std::int64_t exportBitrate(const std::string& format) const;
    // Throws RecorderError "Unsupported export bitrate for this format.".
    void setExportBitrate(const std::string& format, std::int64_t bitrate);
    // Unset or unusable values read as their defaults.
    StopConditions stopConditions() const;
    // Throws RecorderError when a time or level is outside what is offered;
    // nothing is stored then.
    void setStopConditions(const StopConditions& conditions);
    FinishSettings finishSettings() const;
    // Throws RecorderError for an unknown format; nothing is stored then.
    void setFinishSettings(const FinishSettings& settings);
    // Where tracks go by themselves: the chosen folder, or Karvona/ in the
    // user's music folder.
    std::filesystem::path finishFolder() const;
    // {"selectedSeconds": n, "exportBitrates": {"mp3": n, "m4a": n, "opus": n},
    //  "stopWhen": {"player": {"on", "seconds"}, "silence": {"on", "seconds",
    //  "thresholdDb"}}, "whenStopped": {"action", "format", "folder",
    //  "folderChosen", "pattern"}, "choices": choices()}
    Json preferencesSnapshot() const;
    // What the page and the toolbar popup offer, so that they hold no copy:
    // {"autoStop": [{"seconds", "label"}...], "formats": [{"key", "label",
    // "bitrates": [kbit/s...]}...], "whenStopped": [{"key", "label"}...],
    // "stopLimits": {"seconds": [lowest, highest], "thresholdDb": [lowest,
    // highest]}}, in the order they are shown.
    static Json choices();

    static bool isAllowedAutoStop(std::int64_t seconds);
    static bool isAllowedBitrate(const std::string& format, std::int64_t kbps);
    static bool isExportFormat(const std::string& format);
    // "keep" and "split-export".
    static std::string stopActionKey(StopAction action);
    static std::optional<StopAction> stopActionFor(const std::string& key);

private:
    PreferenceStore& store_;
};

}  // namespace karvona
