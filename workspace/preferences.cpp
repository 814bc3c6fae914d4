#include "workspace/preferences.h"

#include <algorithm>
#include <array>

#include "common/recorder_error.h"

namespace karvona {
namespace {

constexpr std::array<std::int64_t, 6> kAutoStopTimes{0, 180, 600, 1800, 3600, 7200};
constexpr std::array<std::int64_t, 3> kMP3Kbps{128, 256, 320};
constexpr std::array<std::int64_t, 3> kM4AKbps{128, 192, 256};
constexpr std::array<std::int64_t, 3> kOpusKbps{128, 192, 256};
constexpr std::int64_t kDefaultKbps = 128;

template <std::size_t N>
bool contains(const std::array<std::int64_t, N>& list, std::int64_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool Preferences::isAllowedAutoStop(std::int64_t seconds) { return contains(kAutoStopTimes, seconds); }

bool Preferences::isAllowedBitrate(const std::string& format, std::int64_t kbps) {
    if (format == "mp3") return contains(kMP3Kbps, kbps);
    if (format == "m4a") return contains(kM4AKbps, kbps);
    if (format == "opus") return contains(kOpusKbps, kbps);
    return false;
}

std::optional<std::int64_t> Preferences::autoStopSeconds() const {
    std::int64_t stored = store_.integer(kAutoStopKey);
    if (stored < 1 || !isAllowedAutoStop(stored)) return std::nullopt;
    return stored;
}

void Preferences::setAutoStopSeconds(std::int64_t seconds) {
    if (!isAllowedAutoStop(seconds)) throw RecorderError("Unsupported auto-stop time.");
    store_.setInteger(kAutoStopKey, seconds);
}

std::int64_t Preferences::exportBitrate(const std::string& format) const {
    std::int64_t stored = store_.integer(kBitratePrefix + format);
    return isAllowedBitrate(format, stored) ? stored : kDefaultKbps;
}

void Preferences::setExportBitrate(const std::string& format, std::int64_t bitrate) {
    if (!isAllowedBitrate(format, bitrate)) throw RecorderError("Unsupported export bitrate for this format.");
    store_.setInteger(kBitratePrefix + format, bitrate);
}

Json Preferences::preferencesSnapshot() const {
    return Json{{"selectedSeconds", autoStopSeconds().value_or(0)},
                {"exportBitrates",
                 {{"mp3", exportBitrate("mp3")}, {"m4a", exportBitrate("m4a")}, {"opus", exportBitrate("opus")}}},
                {"choices", choices()}};
}

Json Preferences::choices() {
    Json autoStop = Json::array();
    for (std::int64_t seconds : kAutoStopTimes)
        autoStop.push_back({{"seconds", seconds},
                            {"label", seconds == 0 ? std::string("Off") : std::to_string(seconds / 60) + " minutes"}});
    auto format = [](const char* key, const char* label, auto bitrates) {
        const std::vector<std::int64_t> kbps(bitrates.begin(), bitrates.end());
        return Json{{"key", key}, {"label", label}, {"bitrates", kbps}};
    };
    return Json{{"autoStop", std::move(autoStop)},
                {"formats", Json::array({format("mp3", "MP3", kMP3Kbps), format("m4a", "AAC (.m4a)", kM4AKbps),
                                         format("wav", "WAV", std::array<std::int64_t, 0>{}),
                                         format("flac", "FLAC", std::array<std::int64_t, 0>{}),
                                         format("opus", "Opus (.opus)", kOpusKbps)})}};
}

}  // namespace karvona
