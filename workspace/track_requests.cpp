// The requests of suggested tracks and track pictures: "suggest-tracks"
// analyses a saved recording off the main thread, "set-track-art" gives a
// track a picture the user dropped, "artwork" hands a stored picture to the
// page.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <thread>

#include "common/base64.h"
#include "common/text.h"
#include "common/recorder_error.h"
#include "library/track_suggestions.h"
#include "workspace/view_controller.h"

namespace karvona {
namespace {

constexpr double kLowestThresholdDb = -90;
constexpr double kHighestThresholdDb = -20;
constexpr double kShortestSilence = 0.2;
constexpr double kLongestSilence = 30;
constexpr const char* kBadSilenceOptions =
    N_("Choose a silence level from \u221290 to \u221220 dB and a length from 0.2 to 30 seconds.");
constexpr const char* kNotSavedYet = N_("Wait until this recording is saved.");
constexpr const char* kNotAPicture = N_("Choose a PNG or JPEG picture of at most 10 MB.");

// What the worker gathers before it builds the reply. The duration is in seconds, and the silences
// are only those of the length the user asked for, not the shorter ones found next to a player's
// marks.
struct Suggestions {
    std::vector<SuggestedTrack> tracks;
    std::vector<TimeRange> silences;
    double duration = 0;
};

}  // namespace

// Options and metadata are checked and read before the worker starts. An exception up to that
// point goes to handleWorkspaceRequest, which answers with it; later ones are caught in the job.
void ViewController::handleSuggestTracks(const Json& body, Reply done) {
    const std::string id = stringMember(body, "id").value_or("");
    SilenceOptions options;
    options.thresholdDb = numberMember(body, "thresholdDb").value_or(options.thresholdDb);
    options.minimumSeconds = numberMember(body, "minimumSilence").value_or(options.minimumSeconds);
    // Written as "not inside the range" so that NaN is refused too: each comparison with NaN is
    // false, and tests for "below" or "above" would let it through.
    if (!(options.thresholdDb >= kLowestThresholdDb && options.thresholdDb <= kHighestThresholdDb) ||
        !(options.minimumSeconds >= kShortestSilence && options.minimumSeconds <= kLongestSilence))
        return done(RequestError{_(kBadSilenceOptions)});
    // Only the recording now in progress is refused; other saved recordings can be analysed
    // meanwhile.
    if (isBusy_ && current_ && stringMember(*current_, "id") == id) return done(RequestError{_(kNotSavedYet)});

    auto& library = requireLibrary();
    const Json document = library.readMetadata(id);
    const Json marks = document.contains("mediaMarks") ? document["mediaMarks"] : Json::array();
    const auto audio = library.audioURL(id);

    // The job holds copies and no `this`, so it can go on after the controller has gone.
    runInBackground([main = whileAlive(), audio, marks, options, done = std::move(done)]() mutable {
        RequestResult result = RequestError{""};
        try {
            auto reader = AudioFileReader::open(audio);
            Suggestions found;
            // Frames divided by frames per second: 441000 frames at 44100 Hz make 10 seconds.
            found.duration = static_cast<double>(reader->length()) / reader->processingFormat().sampleRate;
            // Next to a player's mark a shorter quiet stretch ends a song too.
            const bool marked = marksHoldItems(marks);
            SilenceOptions detection = options;
            // With marks, a requested minimum of 2 seconds becomes 0.2 for the detection. The
            // rules below keep the 2 seconds, so both lengths are known to suggestTracks.
            if (marked) detection.minimumSeconds = std::min(options.minimumSeconds, kShortestSilence);
            const std::vector<TimeRange> quiet = detectSilences(*reader, detection);
            SuggestionRules rules;
            rules.minimumSilence = options.minimumSeconds;
            found.tracks = suggestTracks(found.duration, quiet, marks, rules);
            // Takes out the short stretches that only the marked detection let in. The tolerance
            // keeps a silence whose length came out as 1.9999999999 instead of 2 through rounding.
            std::copy_if(quiet.begin(), quiet.end(), std::back_inserter(found.silences),
                         [&](const TimeRange& r) { return r.end - r.start >= options.minimumSeconds - 1e-9; });
            Json tracks = Json::array();
            for (const auto& track : found.tracks) tracks.push_back(suggestedTrackJson(track));
            Json silences = Json::array();
            // Each silence is a start and end pair in seconds, rounded to milliseconds: 12.34567
            // is sent as 12.346.
            for (const auto& silence : found.silences)
                silences.push_back(
                    Json{std::round(silence.start * 1000) / 1000, std::round(silence.end * 1000) / 1000});
            // The minimum sent back is the requested one, not the shorter one used for detection.
            result = Json{{"tracks", std::move(tracks)},
                          {"silences", std::move(silences)},
                          {"basis", marked ? "player" : "silence"},
                          {"thresholdDb", options.thresholdDb},
                          {"minimumSilence", options.minimumSeconds}};
        } catch (const std::exception& error) {
            result = RequestError{error.what()};
        }
        main.post([result = std::move(result), done = std::move(done)]() mutable { done(std::move(result)); });
    });
}

// A missing anchor or undecodable text throws here, before anything is queued for the document. A
// missing or empty "base64" is no error: the library is then called without bytes.
void ViewController::handleSetTrackArt(const Json& body, Reply done) {
    const std::string id = stringMember(body, "id").value_or("");
    auto anchor = numberMember(body, "anchor");
    if (!anchor) throw RecorderError(_("Invalid track."));
    std::optional<std::string> bytes;
    if (auto text = stringMember(body, "base64"); text && !text->empty()) {
        bytes = base64Decode(*text);
        if (!bytes) throw RecorderError(_(kNotAPicture));
    }
    // Called for its exception: past this line the library_ copied into the job is known to be
    // set.
    requireLibrary();
    onDocument(
        id,
        [library = library_, id, anchor = *anchor, bytes = std::move(bytes)]() -> RequestResult {
            return library->setTrackArtwork(id, anchor, bytes);
        },
        std::move(done));
}

// Runs as a plain handler, so the reply is its return value. The bytes travel as base64 because
// JSON strings cannot hold arbitrary binary data.
RequestResult ViewController::handleArtwork(const Json& body) {
    auto picture =
        requireLibrary().readArtwork(stringMember(body, "id").value_or(""), stringMember(body, "name").value_or(""));
    if (!picture) throw RecorderError(_("This picture is no longer in the library."));
    return Json{{"mime", picture->mimeType}, {"base64", base64Encode(picture->bytes)}};
}

}  // namespace karvona
