// A saved recording split into tracks and exported by itself, when the user
// chose that for when a recording stops: the suggested tracks are applied in
// one update (as the page's review applies them), tracks the player did not
// name are looked up online where the user allowed it, and every track is
// exported without a dialog into the tracks folder. Each step goes through
// the page's own requests, so their rules and the document's one writer
// apply here too. Recordings are finished one after another; a step that
// needs the session and the exporter idle waits for them.
#include <cmath>
#include <cstdlib>

#include "common/recorder_error.h"
#include "common/text.h"
#include "common/url.h"
#include "common/uuid.h"
#include "export/batch_export.h"
#include "identify/online_lookup.h"
#include "library/recording_metadata.h"
#include "library/track_suggestions.h"
#include "workspace/view_controller.h"

namespace karvona {
namespace {

constexpr double kCertainScore = 0.9;
// Another song this close to the best one's score makes it uncertain.
constexpr double kRivalMargin = 0.1;
// The file names a notification lists before it counts the rest.
constexpr std::size_t kNamedFiles = 3;
// How often a finish that waits for the session or the exporter looks again.
constexpr double kFinishRetrySeconds = 1;

// The online suggestion sure enough to be written without the user looking:
// the best recording, with a title and an artist, scoring at least 0.9 with
// no other song within 0.1 of it. A result that says itself whether it is
// certain is taken at its word.
std::optional<Json> certainSuggestion(const Json& result) {
    if (stringMember(result, "state") != "matched" || stringMember(result, "source") != "online") return std::nullopt;
    auto list = result.find("suggestions");
    if (list == result.end() || !list->is_array() || list->empty()) return std::nullopt;
    const Json& best = list->front();
    const auto title = stringMember(best, "title"), artist = stringMember(best, "artist");
    if (!title || title->empty() || !artist || artist->empty()) return std::nullopt;
    if (auto certain = best.find("certain"); certain != best.end() && certain->is_boolean())
        return certain->get<bool>() ? std::optional<Json>(best) : std::nullopt;
    const double score = numberMember(best, "score").value_or(0);
    if (score < kCertainScore) return std::nullopt;
    for (std::size_t i = 1; i < list->size(); ++i) {
        const Json& other = (*list)[i];
        const bool sameSong = stringMember(other, "title") == title && stringMember(other, "artist") == artist;
        if (!sameSong && numberMember(other, "score").value_or(0) > score - kRivalMargin) return std::nullopt;
    }
    return best;
}

// "Music/Karvona/Show" for a folder in the home folder; the whole path
// otherwise.
std::string shownFolder(const std::filesystem::path& folder) {
    const char* home = std::getenv("HOME");
    if (home && *home) {
        const auto relative = folder.lexically_relative(home);
        if (!relative.empty() && *relative.begin() != "..") return relative.string();
    }
    return folder.string();
}

// The tracks of a document as the page sends them for an export.
std::vector<Json> documentTracks(const Json& document) {
    std::vector<Json> tracks;
    const Json* settings = objectMember(document, "settings");
    const Json* names = objectMember(document, "trackNames");
    if (!settings || !settings->contains("tracks") || !(*settings)["tracks"].is_array()) return tracks;
    for (const Json& track : (*settings)["tracks"]) {
        auto anchor = numberMember(track, "anchor");
        auto start = numberMember(track, "start");
        auto end = numberMember(track, "end");
        if (!anchor || !start || !end) continue;
        Json payload{{"anchor", *anchor}, {"start", *start}, {"end", *end}};
        if (names)
            if (auto name = stringMember(*names, formatTrackKey(*anchor))) payload["name"] = *name;
        tracks.push_back(std::move(payload));
    }
    return tracks;
}

// The album all tracks share, else the recording's title.
std::string folderName(const Json& document, const std::vector<Json>& tracks) {
    std::optional<std::string> album;
    bool shared = !tracks.empty();
    for (const Json& track : tracks) {
        auto own = stringMember(effectiveTags(document, &track), "album");
        if (!own || own->empty() || (album && *album != *own)) {
            shared = false;
            break;
        }
        album = own;
    }
    std::string name = safeFileNameText(shared && album ? *album : stringMember(document, "title").value_or(""));
    // Longer names are refused by some file systems (255 bytes), cut at a
    // character's start.
    if (name.size() > 200) {
        std::size_t cut = 200;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name.empty() ? std::string(_("Recording")) : name;
}

}  // namespace

void ViewController::queueFinish(const std::string& id, const std::string& stopReason) {
    FinishJob job;
    job.id = id;
    job.title = current_ ? stringMember(*current_, "title").value_or("") : "";
    job.settings = preferences_.finishSettings();
    job.stopReason = stopReason;
    finishQueue_.push_back(std::move(job));
    finishOutcome_ =
        Json{{"id", id},
             {"state", "working"},
             {"message", formatText(_("Splitting %s into tracks\u2026"), inQuotes(finishQueue_.back().title))}};
    if (finishQueue_.size() == 1) postToMain([this] { runFinish(); });
}

void ViewController::resumeFinish() {
    // Once: the end of a session, of an export or the retry may all come.
    if (finishQueue_.empty() || !finishQueue_.front().waiting) return;
    finishQueue_.front().waiting = false;
    postToMain([this] { runFinish(); });
}

void ViewController::waitToFinish() {
    finishQueue_.front().waiting = true;
    // Also looked at again now and then: not every end of a busy time (a
    // dialog dismissed, a question answered) tells.
    if (finishRetry_) env_.loop->cancel(finishRetry_);
    finishRetry_ = env_.loop->postAfter(kFinishRetrySeconds, whileAlive()([this] {
                                            finishRetry_ = 0;
                                            resumeFinish();
                                        }));
}

void ViewController::askForFinish(const std::string& type, Json body, std::function<void(Json)> next,
                                  std::function<void()> refused) {
    const std::string id = finishQueue_.front().id;
    handleWorkspaceRequest(
        type, body,
        whileAlive()([this, id, next = std::move(next), refused = std::move(refused)](RequestResult result) {
            if (finishQueue_.empty() || finishQueue_.front().id != id) return;
            if (auto* error = std::get_if<RequestError>(&result)) {
                if (refused) return refused();
                return finishEnded(
                    "failed", _("Tracks not exported"),
                    // TRANSLATORS: %1$s is the recording's title in quotation marks, %2$s why it failed.
                    formatText(_("%1$s could not be split and exported: %2$s It is still in your library."),
                               inQuotes(finishQueue_.front().title), error->message));
            }
            next(std::get<ReplyValue>(result).json());
        }));
}

void ViewController::runFinish() {
    if (finishQueue_.empty() || quitCompletion_) return;
    FinishJob& job = finishQueue_.front();
    switch (job.step) {
        case FinishJob::Suggest:
            return askForFinish("suggest-tracks", Json{{"id", job.id}}, [this](Json reply) { finishSuggested(reply); });
        case FinishJob::LookUp: return finishLookUp();
        case FinishJob::Export: return finishExport();
    }
}

void ViewController::finishSuggested(Json suggestion) {
    FinishJob& job = finishQueue_.front();
    const Json tracks = suggestion.value("tracks", Json::array());
    const bool player = stringMember(suggestion, "basis") == "player";
    const bool silences =
        suggestion.contains("silences") && suggestion["silences"].is_array() && !suggestion["silences"].empty();
    if (!player && !silences)
        return finishEnded("kept", _("Recording kept as it is"),
                           formatText(_("%s has no player marks and no silences to split it at, so it stays in your "
                                        "library as one recording."),
                                      inQuotes(job.title)));
    if (!tracks.is_array() || tracks.empty())
        return finishEnded("kept", _("Recording kept as it is"),
                           formatText(_("No tracks were found in %s. It stays in your library."), inQuotes(job.title)));
    job.suggested = tracks;
    askForFinish("get", Json{{"id", job.id}, {"envelopeColumns", 0}}, [this](Json document) {
        FinishJob& current = finishQueue_.front();
        current.before = suggestionUndo(document);
        askForFinish(
            "update",
            Json{{"id", current.id},
                 {"session", suggestionChanges(current.suggested, document)},
                 {"envelopeColumns", 0}},
            [this](Json applied) {
                FinishJob& done = finishQueue_.front();
                done.document = std::move(applied);
                done.tracks = documentTracks(done.document);
                done.step = FinishJob::LookUp;
                finishOutcome_ = Json{
                    {"id", done.id},
                    {"state", "working"},
                    {"message", formatText(P_("Applied %1$d track to %2$s; exporting them\u2026",
                                              "Applied %1$d tracks to %2$s; exporting them\u2026", done.tracks.size()),
                                           done.tracks.size(), inQuotes(done.title))},
                    {"undo", done.before}};
                publishState();
                runFinish();
            });
    });
}

void ViewController::finishLookUp() {
    FinishJob& job = finishQueue_.front();
    const bool allowed = env_.onlineLookup && env_.defaults->integer(kIdentificationConsentKey) == 1 &&
                         env_.defaults->string(kIdentificationClientKeyKey).value_or("").find_first_not_of(" \t\r\n") !=
                             std::string::npos;
    // Tracks the player named, title and artist, need no lookup, and those
    // too short for one are not tried.
    auto named = [&job](const Json& track) {
        if (track["end"].get<double>() - track["start"].get<double>() < kMinimumOnlineLookupSeconds) return true;
        for (const Json& suggested : job.suggested)
            if (std::abs(numberMember(suggested, "start").value_or(-1) - track["start"].get<double>()) < 0.0005) {
                const Json* tags = objectMember(suggested, "tags");
                return tags && !stringMember(*tags, "title").value_or("").empty() &&
                       !stringMember(*tags, "artist").value_or("").empty();
            }
        return false;
    };
    while (allowed && job.lookedUp < job.tracks.size() && named(job.tracks[job.lookedUp])) ++job.lookedUp;
    if (!allowed || job.lookedUp >= job.tracks.size()) {
        job.step = FinishJob::Export;
        return runFinish();
    }
    if (isBusy_ || exportControl_ || exportRequestActive_) return waitToFinish();
    const Json track = job.tracks[job.lookedUp];
    askForFinish(
        "identify-online",
        Json{{"id", job.id}, {"requestId", newUUID()}, {"track", {{"start", track["start"]}, {"end", track["end"]}}}},
        [this, track](Json result) {
            FinishJob& current = finishQueue_.front();
            ++current.lookedUp;
            auto found = certainSuggestion(result);
            if (!found) return runFinish();
            // The page's "Use" of a suggestion: its tags and the
            // recording it names; the track takes its title.
            const Json& document = current.document;
            const std::string key = formatTrackKey(track["anchor"].get<double>());
            Json trackTags = document.value("trackTags", Json::object());
            Json tags = trackTags.value(key, Json::object());
            for (const char* member : {"title", "artist", "album", "year"})
                if (auto value = stringMember(*found, member); value && !value->empty()) tags[member] = *value;
            trackTags[key] = tags;
            Json identifications = document.value("trackIdentifications", Json::object());
            if (auto recording = stringMember(*found, "recordingId"))
                identifications[key] = Json{{"musicBrainzRecordingId", *recording}};
            Json names = document.value("trackNames", Json::object());
            names[key] = tags["title"];
            askForFinish(
                "update",
                Json{{"id", current.id},
                     {"session",
                      {{"trackTags", trackTags}, {"trackIdentifications", identifications}, {"trackNames", names}}},
                     {"envelopeColumns", 0}},
                [this](Json updated) {
                    FinishJob& renamed = finishQueue_.front();
                    renamed.document = std::move(updated);
                    renamed.tracks = documentTracks(renamed.document);
                    ++renamed.identified;
                    runFinish();
                });
        },
        // A lookup that could not be made leaves the track as it is.
        [this] {
            ++finishQueue_.front().lookedUp;
            runFinish();
        });
}

void ViewController::finishExport() {
    FinishJob& job = finishQueue_.front();
    if (isBusy_ || exportControl_ || exportRequestActive_) return waitToFinish();
    const std::filesystem::path base = job.settings.folder ? *job.settings.folder : preferences_.finishFolder();
    const std::filesystem::path folder = base / folderName(job.document, job.tracks);
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made)
        return finishEnded(
            "failed", _("Tracks not exported"),
            // TRANSLATORS: %1$s is a folder, %2$s the system's reason, %3$s the recording's title
            // in quotation marks.
            formatText(_("Could not make the folder \u201c%1$s\u201d: %2$s. %3$s is in your library with "
                         "its tracks."),
                       folder.string(), made.message(), inQuotes(job.title)));
    Json tracks = Json::array();
    for (const Json& track : job.tracks) tracks.push_back(track);
    const Json request{{"id", job.id},
                       {"format", job.settings.format},
                       {"bitrate", preferences_.exportBitrate(job.settings.format)},
                       {"pattern", job.settings.pattern},
                       {"tracks", std::move(tracks)}};
    const std::string id = job.id;
    finishOutcome_ = Json{{"id", id},
                          {"state", "working"},
                          // TRANSLATORS: %1$d tracks, %2$s the recording's title in quotation marks, %3$s a folder.
                          {"message", formatText(P_("Exporting %1$d track of %2$s to %3$s\u2026",
                                                    "Exporting %1$d tracks of %2$s to %3$s\u2026", job.tracks.size()),
                                                 job.tracks.size(), inQuotes(job.title), shownFolder(folder))},
                          {"undo", job.before}};
    publishState();
    exportAllInto(
        request, folder, whileAlive()([this, id, folder](RequestResult result) {
            if (finishQueue_.empty() || finishQueue_.front().id != id) return;
            FinishJob& current = finishQueue_.front();
            if (auto* refused = std::get_if<RequestError>(&result))
                return finishEnded(
                    "failed", _("Tracks not exported"),
                    formatText(_("%1$s could not be exported: %2$s It is in your library with its tracks."),
                               inQuotes(current.title), refused->message));
            const Json summary = std::get<ReplyValue>(result).json();
            exportFolders_[id] = folder;
            std::vector<std::string> files;
            std::string failure;
            for (const Json& track : summary.value("tracks", Json::array())) {
                if (stringMember(track, "state") == "done") files.push_back(stringMember(track, "file").value_or(""));
                if (auto error = stringMember(track, "error"); error && failure.empty())
                    // TRANSLATORS: a track's name and why it was not exported.
                    failure = formatText(_("%1$s: %2$s"), stringMember(track, "name").value_or(_("A track")), *error);
            }
            std::string body;
            if (files.empty()) {
                body = formatText(P_("%1$d track exported to %2$s.", "%1$d tracks exported to %2$s.", files.size()),
                                  files.size(), shownFolder(folder));
            } else {
                std::string names;
                for (std::size_t i = 0; i < files.size() && i < kNamedFiles; ++i) names += (i ? ", " : "") + files[i];
                if (files.size() > kNamedFiles)
                    // TRANSLATORS: the first files' names, then how many more there are.
                    names = formatText(_("%1$s and %2$d more"), names, files.size() - kNamedFiles);
                // TRANSLATORS: %1$d tracks, %2$s a folder, %3$s the files' names.
                body = formatText(
                    P_("%1$d track exported to %2$s: %3$s.", "%1$d tracks exported to %2$s: %3$s.", files.size()),
                    files.size(), shownFolder(folder), names);
            }
            if (current.identified > 0)
                body += " " + formatText(P_("%d track was named by the online lookup.",
                                            "%d tracks were named by the online lookup.", current.identified),
                                         current.identified);
            Json outcome{{"files", files}, {"folder", folder.string()}};
            if (summary.value("cancelled", false))
                return finishEnded("failed", _("Export cancelled"),
                                   body + " " +
                                       formatText(_("The rest was cancelled; %s is in your library with its tracks."),
                                                  inQuotes(current.title)),
                                   std::move(outcome));
            if (!failure.empty())
                return finishEnded("failed", _("Some tracks not exported"), body + " " + failure, std::move(outcome));
            finishEnded("done", _("Tracks exported"), body, std::move(outcome));
        }));
}

void ViewController::finishEnded(const std::string& state, const std::string& title, const std::string& message,
                                 Json details) {
    FinishJob job = std::move(finishQueue_.front());
    finishQueue_.pop_front();
    Json outcome = details.is_object() ? std::move(details) : Json::object();
    outcome["id"] = job.id;
    outcome["state"] = state;
    outcome["message"] = message;
    if (!job.before.is_null()) outcome["undo"] = job.before;
    finishOutcome_ = std::move(outcome);
    DesktopNotification notification{"export-" + job.id, title, message, job.id};
    notification.opensFolder = exportFolders_.count(job.id) > 0;
    notify(std::move(notification));
    publishState();
    if (!finishQueue_.empty()) postToMain([this] { runFinish(); });
}

void ViewController::openExportFolder(const std::string& recordingId) {
    auto folder = exportFolders_.find(recordingId);
    if (folder == exportFolders_.end()) return openRecording(recordingId);
    env_.desktop->openURI(fileURL(folder->second));
}

}  // namespace karvona
