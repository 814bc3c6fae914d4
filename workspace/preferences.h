#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_helpers.h"
#include "workspace/preference_store.h"

namespace karvona {

// The user's choices that outlive a run: the auto-stop time and the export
// bitrate (kbit/s) of each compressed format.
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
    // {"selectedSeconds": n, "exportBitrates": {"mp3": n, "m4a": n, "opus": n},
    //  "choices": choices()}
    Json preferencesSnapshot() const;
    // What the page and the toolbar popup offer, so that they hold no copy:
    // {"autoStop": [{"seconds", "label"}...], "formats": [{"key", "label",
    // "bitrates": [kbit/s...]}...]}, in the order they are shown.
    static Json choices();

    static bool isAllowedAutoStop(std::int64_t seconds);
    static bool isAllowedBitrate(const std::string& format, std::int64_t kbps);

private:
    PreferenceStore& store_;
};

}  // namespace karvona
