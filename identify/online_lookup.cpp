#include "identify/online_lookup.h"

#include <chromaprint.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "audio/audio_file.h"
#include "common/recorder_error.h"
#include "common/temp_files.h"

namespace karvona {
namespace {

constexpr const char* kInvalidRange = "Invalid identification range.";
constexpr std::uint32_t kReadFrames = 8192;

std::string formEncoded(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

struct Range {
    double start, length;
};

Range usableRange(const std::optional<Json>& range, double duration) {
    std::optional<double> startMember, endMember;
    if (range && range->is_object()) {
        startMember = numberMember(*range, "start");
        endMember = numberMember(*range, "end");
    }
    const double start = startMember.value_or(0), end = endMember.value_or(duration);
    if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || start >= end || start >= duration)
        throw RecorderError(kInvalidRange);
    return Range{start, std::min(end, duration) - start};
}

// FNV-1a, 64 bits: a stable file name for a cache entry.
std::string hashName(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    return name;
}

std::string artistNames(const Json& recording) {
    const auto it = recording.find("artists");
    if (it == recording.end() || !it->is_array()) return {};
    std::string names;
    bool phrases = false;
    for (const Json& artist : *it)
        if (artist.is_object() && stringMember(artist, "joinphrase")) phrases = true;
    for (std::size_t i = 0; i < it->size(); ++i) {
        const Json& artist = (*it)[i];
        if (!artist.is_object()) continue;
        const std::string name = stringMember(artist, "name").value_or("");
        if (name.empty()) continue;
        if (!phrases && !names.empty()) names += ", ";
        names += name;
        if (phrases) names += stringMember(artist, "joinphrase").value_or("");
    }
    return names;
}

// The earliest year of the recording's releases.
std::optional<int> earliestYear(const Json& recording) {
    std::optional<int> year;
    auto visitReleases = [&](const Json& holder) {
        const auto releases = holder.find("releases");
        if (releases == holder.end() || !releases->is_array()) return;
        for (const Json& release : *releases) {
            const Json* date = objectMember(release, "date");
            if (!date) continue;
            if (auto y = integerMember(*date, "year"); y && *y > 0 && *y < 10000)
                year = std::min(year.value_or(static_cast<int>(*y)), static_cast<int>(*y));
        }
    };
    visitReleases(recording);
    if (const auto groups = recording.find("releasegroups"); groups != recording.end() && groups->is_array())
        for (const Json& group : *groups)
            if (group.is_object()) visitReleases(group);
    return year;
}

// The album: the first release group of type "Album", else the first one.
std::optional<std::string> albumOf(const Json& recording) {
    const auto groups = recording.find("releasegroups");
    if (groups == recording.end() || !groups->is_array()) return std::nullopt;
    std::optional<std::string> first;
    for (const Json& group : *groups) {
        if (!group.is_object()) continue;
        auto title = stringMember(group, "title");
        if (!title || title->empty()) continue;
        if (stringMember(group, "type") == "Album") return title;
        if (!first) first = title;
    }
    return first;
}

}  // namespace

double trackSeconds(const std::optional<Json>& range, double duration) { return usableRange(range, duration).length; }

AcousticFingerprint acousticFingerprint(const std::filesystem::path& audioURL, const std::optional<Json>& range) {
    auto file = AudioFileReader::open(audioURL);
    const AudioFormat& format = file->processingFormat();
    const double sr = format.sampleRate;
    const Range stretch = usableRange(range, static_cast<double>(file->length()) / sr);
    const std::uint32_t channels = std::max<std::uint32_t>(1, format.channelCount);

    std::unique_ptr<ChromaprintContext, void (*)(ChromaprintContext*)> context(
        chromaprint_new(CHROMAPRINT_ALGORITHM_DEFAULT), chromaprint_free);
    if (!context || !chromaprint_start(context.get(), static_cast<int>(std::lround(sr)), static_cast<int>(channels)))
        throw PlatformError("chromaprint", 1, "The acoustic fingerprint could not be started.");
    file->setFramePosition(static_cast<std::int64_t>(sr * stretch.start));
    auto remaining = static_cast<std::int64_t>(sr * std::min(stretch.length, kFingerprintSeconds));
    PCMBuffer buffer(format, kReadFrames);
    std::vector<std::int16_t> samples;
    while (remaining > 0) {
        const auto want = static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, kReadFrames));
        const std::uint32_t got = file->read(buffer, want);
        float* const* in = buffer.floatChannelData();
        if (got == 0 || !in) break;
        samples.resize(static_cast<std::size_t>(got) * channels);
        for (std::uint32_t i = 0; i < got; ++i)
            for (std::uint32_t c = 0; c < channels; ++c) {
                const float v = std::clamp(in[std::min(c, format.channelCount - 1)][i], -1.0f, 1.0f);
                samples[static_cast<std::size_t>(i) * channels + c] = static_cast<std::int16_t>(std::lrint(v * 32767));
            }
        if (!chromaprint_feed(context.get(), samples.data(), static_cast<int>(samples.size())))
            throw PlatformError("chromaprint", 2, "The audio could not be fingerprinted.");
        remaining -= got;
    }
    char* text = nullptr;
    if (!chromaprint_finish(context.get()) || !chromaprint_get_fingerprint(context.get(), &text) || !text)
        throw PlatformError("chromaprint", 3, "The audio could not be fingerprinted.");
    AcousticFingerprint result{text, static_cast<int>(std::lround(stretch.length))};
    chromaprint_dealloc(text);
    return result;
}

std::string lookupRequestBody(const std::string& clientKey, const AcousticFingerprint& fingerprint) {
    return "client=" + formEncoded(clientKey) + "&duration=" + std::to_string(fingerprint.durationSeconds) +
           "&fingerprint=" + formEncoded(fingerprint.fingerprint) +
           "&meta=" + formEncoded("recordings releasegroups releases compress") + "&format=json";
}

std::string lookupURL(const std::string& serviceURL) {
    std::string base = serviceURL.empty() ? kDefaultIdentificationServiceURL : serviceURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/v2/lookup";
}

Json couldNotIdentify(const std::string& reason) {
    return Json{{"state", "unavailable"},
                {"message", "Could not identify this audio: " + reason + ". Your tags are unchanged."}};
}

Json lookupResult(const HttpResponse& response, double trackDuration) {
    if (response.timedOut) return couldNotIdentify("the lookup service did not answer in time");
    if (response.status == 0)
        return couldNotIdentify("the lookup service could not be reached" +
                                (response.error.empty() ? std::string() : " (" + response.error + ")"));
    if (response.status == 429)
        return couldNotIdentify("the lookup service has too many requests just now; try again in a minute");
    const Json answer = Json::parse(response.body, nullptr, false);
    if (answer.is_object() && stringMember(answer, "status") == "error") {
        std::string message;
        if (const Json* error = objectMember(answer, "error")) message = stringMember(*error, "message").value_or("");
        return couldNotIdentify("the lookup service refused the request" +
                                (message.empty() ? "" : " (" + message + ")"));
    }
    if (response.status < 200 || response.status >= 300)
        return couldNotIdentify("the lookup service answered with HTTP status " + std::to_string(response.status));
    if (!answer.is_object() || stringMember(answer, "status") != "ok")
        return couldNotIdentify("the lookup service's answer could not be read");

    Json suggestions = Json::array();
    std::set<std::string> seen;
    bool lengthsDiffer = false;
    if (const auto results = answer.find("results"); results != answer.end() && results->is_array()) {
        for (const Json& hit : *results) {
            if (!hit.is_object()) continue;
            const double score = numberMember(hit, "score").value_or(0);
            const auto recordings = hit.find("recordings");
            if (recordings == hit.end() || !recordings->is_array()) continue;
            for (const Json& recording : *recordings) {
                if (!recording.is_object()) continue;
                const auto id = stringMember(recording, "id");
                if (!id || !seen.insert(*id).second) continue;
                const auto duration = numberMember(recording, "duration");
                if (duration && std::abs(*duration - trackDuration) > kDurationTolerance) {
                    lengthsDiffer = true;
                    continue;
                }
                Json suggestion{{"recordingId", *id}, {"score", std::clamp(score, 0.0, 1.0)}};
                if (auto title = stringMember(recording, "title")) suggestion["title"] = *title;
                if (auto artist = artistNames(recording); !artist.empty()) suggestion["artist"] = artist;
                if (auto album = albumOf(recording)) suggestion["album"] = *album;
                if (auto year = earliestYear(recording)) suggestion["year"] = std::to_string(*year);
                if (duration) suggestion["duration"] = *duration;
                // A recording known by its id alone names nothing to fill in.
                if (suggestion.contains("title") || suggestion.contains("artist")) suggestions.push_back(suggestion);
            }
        }
    }
    std::stable_sort(suggestions.begin(), suggestions.end(),
                     [](const Json& a, const Json& b) { return a["score"].get<double>() > b["score"].get<double>(); });
    if (!suggestions.empty()) return Json{{"state", "matched"}, {"suggestions", suggestions}};
    if (lengthsDiffer)
        return Json{{"state", "no-match"},
                    {"message",
                     "No recording of this length was found online: the track may be a fragment of a longer "
                     "song or another cut of it. Mark the whole song as one track to look it up."}};
    return Json{{"state", "no-match"},
                {"message", "No match found online. This music may not be in the online database yet."}};
}

// MARK: The queue

OnlineLookupService::OnlineLookupService(MainLoop& loop, HttpTransport& transport, std::filesystem::path cacheFolder,
                                         double timeoutSeconds)
    : loop_(loop), transport_(transport), cacheFolder_(std::move(cacheFolder)), timeout_(timeoutSeconds) {}

OnlineLookupService::~OnlineLookupService() {
    *alive_ = false;
    if (timer_) loop_.cancel(timer_);
    for (const Pending& pending : inFlight_) transport_.cancel(pending.transportTicket);
}

std::filesystem::path OnlineLookupService::cacheFile(const std::string& key) const {
    return cacheFolder_ / (hashName(key) + ".json");
}

OnlineLookupService::Ticket OnlineLookupService::lookup(const std::string& serviceURL, const std::string& clientKey,
                                                        const AcousticFingerprint& fingerprint, double trackDuration,
                                                        Completion completion) {
    Pending pending{
        nextTicket_++,
        lookupURL(serviceURL),
        lookupRequestBody(clientKey, fingerprint),
        lookupURL(serviceURL) + "\n" + std::to_string(fingerprint.durationSeconds) + "\n" + fingerprint.fingerprint,
        trackDuration,
        std::move(completion)};
    const Ticket ticket = pending.ticket;
    std::error_code missing;
    if (std::filesystem::is_regular_file(cacheFile(pending.cacheKey), missing)) {
        std::string body;
        try {
            body = readWholeFile(cacheFile(pending.cacheKey));
        } catch (const std::exception&) {
        }
        if (!body.empty()) {
            // Answered on a later turn, in a list of its own so that a cancel still stops it.
            cached_.push_back(std::move(pending));
            std::weak_ptr<bool> alive = alive_;
            loop_.post([this, alive, ticket, body] {
                if (auto a = alive.lock(); !a || !*a) return;
                auto it =
                    std::find_if(cached_.begin(), cached_.end(), [&](const Pending& p) { return p.ticket == ticket; });
                if (it == cached_.end()) return;
                Pending found = std::move(*it);
                cached_.erase(it);
                found.completion(lookupResult(HttpResponse{200, body, {}, false}, found.duration));
            });
            return ticket;
        }
    }
    queue_.push_back(std::move(pending));
    pump();
    return ticket;
}

void OnlineLookupService::cancel(Ticket ticket) {
    auto matches = [&](const Pending& p) { return p.ticket == ticket; };
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), matches), queue_.end());
    cached_.erase(std::remove_if(cached_.begin(), cached_.end(), matches), cached_.end());
    auto it = std::find_if(inFlight_.begin(), inFlight_.end(), matches);
    if (it != inFlight_.end()) {
        transport_.cancel(it->transportTicket);
        inFlight_.erase(it);
    }
}

void OnlineLookupService::pump() {
    if (timer_ || queue_.empty()) return;
    const double wait = lastStart_ + kLookupInterval - loop_.monotonic();
    if (wait > 0) {
        std::weak_ptr<bool> alive = alive_;
        timer_ = loop_.postAfter(wait, [this, alive] {
            if (auto a = alive.lock(); !a || !*a) return;
            timer_ = 0;
            pump();
        });
        return;
    }
    Pending pending = std::move(queue_.front());
    queue_.pop_front();
    send(std::move(pending));
    pump();
}

void OnlineLookupService::send(Pending pending) {
    lastStart_ = loop_.monotonic();
    ++sent_;
    const Ticket ticket = pending.ticket;
    std::weak_ptr<bool> alive = alive_;
    inFlight_.push_back(std::move(pending));
    const Pending& stored = inFlight_.back();
    const HttpTransport::Ticket transportTicket =
        transport_.post(stored.url, "application/x-www-form-urlencoded", stored.body, timeout_,
                        [this, alive, ticket](HttpResponse response) {
                            if (auto a = alive.lock(); !a || !*a) return;
                            auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                                                   [&](const Pending& p) { return p.ticket == ticket; });
                            if (it == inFlight_.end()) return;
                            Pending done = std::move(*it);
                            inFlight_.erase(it);
                            Json result = lookupResult(response, done.duration);
                            // Only answers the service accepted are worth keeping.
                            if (stringMember(result, "state") != "unavailable") {
                                std::error_code error;
                                std::filesystem::create_directories(cacheFolder_, error);
                                try {
                                    writeFileAtomically(cacheFile(done.cacheKey), response.body);
                                } catch (const std::exception&) {
                                    // A cache that cannot be written only costs a request next time.
                                }
                            }
                            done.completion(std::move(result));
                        });
    for (Pending& p : inFlight_)
        if (p.ticket == ticket) p.transportTicket = transportTicket;
}

}  // namespace karvona
