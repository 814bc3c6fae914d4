#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_service.h"
#include "common/text.h"

namespace karvona {

// A browser a Linux user may have, as its sound-server clients and processes
// name it: native packages, Flatpak and Snap forms.
struct KnownBrowser {
    std::string_view key;
    std::string_view displayName;
    // application.id values and Flatpak/Snap app ids.
    std::vector<std::string_view> applicationIDs;
    // application.process.binary values and process names.
    std::vector<std::string_view> binaries;
    // application.name values.
    std::vector<std::string_view> names;
};

const std::vector<KnownBrowser>& knownBrowsers();

// The known browser these names belong to, compared whole and without regard
// to case (a helper such as "firefox-devtools-helper" is not Firefox).
const KnownBrowser* matchKnownBrowser(const AudioClientNames& names);
const KnownBrowser* knownBrowserByKey(std::string_view key);
// The known browser whose client or process would carry this identifier.
const KnownBrowser* knownBrowserForIdentifier(std::string_view identifier);

// The preference value that asks for the automatic choice: none, empty, or
// the design's historical default (which matches nothing on Linux).
bool isAutomaticSource(const std::optional<std::string>& preference);

// Shown where the browser is not known yet.
inline constexpr const char* kUnknownBrowserName = N_("your browser");
// `name` as the start of a sentence ("your browser" → "Your browser").
std::string sentenceStart(std::string name);

// What a recording captures, decided at its start from what runs.
struct CaptureSourceChoice {
    // Clients to record from the start.
    std::vector<CaptureApplication> applications;
    // Any stream that appears later and matches one of these joins too.
    std::vector<CaptureSourceRule> rules;
    // With several browsers waiting, the first one that plays is the one
    // recorded.
    bool lockToFirstSource = false;
    // The browser's name when it is known already.
    std::optional<std::string> displayName;
    bool automatic = false;
};

// Throws RecorderError "Start <Browser>, then try again." when the chosen
// program does not run, or "Open a web browser, then try again." when the
// automatic choice finds no known browser running.
CaptureSourceChoice chooseCaptureSource(const std::optional<std::string>& preference, const ShareableContent& content);

// One line of the source picker.
struct CaptureSourceEntry {
    // The preference value that chooses it; empty for the automatic choice.
    std::string id;
    std::string name;
    std::string iconName;
    bool automatic = false;
    bool browser = false;
    bool running = false;
    bool playing = false;
};

inline constexpr const char* kAutomaticSourceName = N_("Any browser (automatic)");

// The automatic choice first, then every program that plays or is a known
// browser, one line per identifier, and the saved choice even when it does
// not run.
std::vector<CaptureSourceEntry> listCaptureSources(const ShareableContent& content,
                                                   const std::optional<std::string>& preference);

// The name shown for a saved choice: the known browser's, a running client's,
// or the identifier itself.
std::string sourceDisplayName(const std::string& identifier, const ShareableContent& content);

}  // namespace karvona
