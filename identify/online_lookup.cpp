/*
 * Identifies a stretch of an audio file through a web lookup service. The stretch is resampled and
 * reduced to an acoustic fingerprint, which becomes a form-encoded request; the JSON answer is
 * read as a stream into a short list of suggestions or a message for the user. The lookup service
 * ties these together: a request is answered from the disk cache if it can be, and otherwise waits
 * in a queue that spaces out the starts. A request sits in one of three lists, waiting, in flight
 * or answered from the cache, and leaves it before its completion is called. Callbacks check a
 * shared flag first, so that they do nothing once the service is destroyed.
 */
#include "identify/online_lookup.h"
#include "common/text.h"

#include <chromaprint.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "audio/audio_file.h"
#include "common/recorder_error.h"
#include "common/temp_files.h"

namespace karvona {
namespace {

// Only marked for translation here; the lookup of the translated text happens where it is thrown.
constexpr const char* kInvalidRange = N_("Invalid identification range.");
constexpr std::uint32_t kReadFrames = 8192;

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes, and "a+b c"
// becomes "a%2Bb+c". The unsigned char matters: a negative value passed to isalnum would be
// undefined.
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

// A missing range means the whole audio, and either end may be missing by itself. In 200 seconds
// of audio, a start of 30 and an end of 250 give a length of 170. An empty, reversed, negative or
// non-finite stretch throws, and so does audio of no length.
Range usableRange(const std::optional<Json>& range, double duration) {
    std::optional<double> startMember, endMember;
    if (range && range->is_object()) {
        startMember = numberMember(*range, "start");
        endMember = numberMember(*range, "end");
    }
    const double start = startMember.value_or(0), end = endMember.value_or(duration);
    if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || start >= end || start >= duration)
        throw RecorderError(_(kInvalidRange));
    return Range{start, std::min(end, duration) - start};
}

// FNV-1a, 64 bits: a stable file name for a cache entry.
std::string hashName(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // Sixteen hexadecimal digits with leading zeros and the terminator, so the names all have one
    // length.
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    return name;
}

// What one recording of an answer offers.
struct Candidate {
    std::string id;
    std::optional<std::string> title, album;
    std::string artist;
    std::optional<int> year;
    std::optional<double> duration;
    double score = 0;
    // Number in order of arrival, which settles equal scores.
    std::uint64_t order = 0;
};

// The kinds of objects of the service's answer, and of the elements of its
// lists; Skip is anything the reading does not use, of any form.
enum class Node : std::uint8_t { Skip, Root, Error, Result, Recording, Artist, Group, Release, Date, Text };
enum class Kind : std::uint8_t { Any, Null, Boolean, String, Number, Object, Array };
// The default, any kind with a skipped node, stands for a member that is accepted in whatever form
// it comes and then ignored.
struct Expected {
    Kind kind = Kind::Any;
    // Of an object, or of a list's elements.
    Node node = Node::Skip;
};

// The form the service documents: the type of each member that is read.
Expected member(Node object, std::string_view key) {
    // Some members, such as sources or country, are checked for their type although their values
    // are not kept. For an array the node names its elements, not the list itself.
    auto text = Expected{Kind::String};
    auto number = Expected{Kind::Number};
    switch (object) {
        case Node::Root:
            if (key == "status") return text;
            if (key == "results") return {Kind::Array, Node::Result};
            if (key == "error") return {Kind::Object, Node::Error};
            break;
        case Node::Error:
            if (key == "message") return text;
            if (key == "code") return number;
            break;
        case Node::Result:
            if (key == "id") return text;
            if (key == "score") return number;
            if (key == "recordings") return {Kind::Array, Node::Recording};
            break;
        case Node::Recording:
            if (key == "id" || key == "title") return text;
            if (key == "duration" || key == "sources") return number;
            if (key == "artists") return {Kind::Array, Node::Artist};
            if (key == "releasegroups") return {Kind::Array, Node::Group};
            if (key == "releases") return {Kind::Array, Node::Release};
            break;
        case Node::Artist:
            if (key == "id" || key == "name" || key == "joinphrase") return text;
            break;
        case Node::Group:
            if (key == "id" || key == "title" || key == "type") return text;
            if (key == "secondarytypes") return {Kind::Array, Node::Text};
            if (key == "artists") return {Kind::Array, Node::Artist};
            if (key == "releases") return {Kind::Array, Node::Release};
            break;
        case Node::Release:
            if (key == "id" || key == "title" || key == "country") return text;
            if (key == "track_count" || key == "medium_count") return number;
            if (key == "date") return {Kind::Object, Node::Date};
            if (key == "artists") return {Kind::Array, Node::Artist};
            break;
        case Node::Date:
            if (key == "year" || key == "month" || key == "day") return number;
            break;
        default: break;
    }
    return {};
}

// A SAX reader of the answer that checks each member it uses against the
// documented form, keeps only the best few recordings and stops at the first
// departure from that form or at a depth the form never reaches.
class AnswerReader {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit AnswerReader(double trackDuration) : trackDuration_(trackDuration) {}

    bool null() {
        return value(Kind::Null, [] {});
    }
    bool boolean(bool) {
        return value(Kind::Boolean, [] {});
    }
    // The three number events end in one path, because the form makes no difference between 1 and
    // 1.0.
    bool number_integer(number_integer_t v) { return number(static_cast<double>(v)); }
    bool number_unsigned(number_unsigned_t v) { return number(static_cast<double>(v)); }
    bool number_float(number_float_t v, const string_t&) { return number(v); }
    bool string(string_t& v) {
        return value(Kind::String, [&] { text(std::move(v)); });
    }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Kind::Object); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool key(string_t& k) {
        // Keys come only inside an object, so the innermost frame is the one that owns the member.
        stack_.back().key = std::move(k);
        return true;
    }
    bool end_object() {
        // The object is closed while still on the stack, because close() looks up the object that
        // holds it by its depth from the top.
        close(stack_.back().node);
        stack_.pop_back();
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    std::optional<std::string> status, errorMessage;
    // Set when a recording was turned down for its length alone, so that an empty result can say
    // why.
    bool lengthsDiffer = false;
    // Not sorted while reading; lookupResult puts it in order.
    std::vector<Candidate> best;

private:
    // The documented form is ten levels deep with the releases' media.
    static constexpr std::size_t kMaximumDepth = 32;

    // One open object or list. The node of a list is that of its elements, and key is the member
    // name read last, which stays empty for lists.
    struct Frame {
        Node node;
        bool array;
        std::string key;
    };

    Expected expected() const {
        // Outside everything, only an object is accepted, so an answer that is a bare list or
        // value is refused.
        if (stack_.empty()) return {Kind::Object, Node::Root};
        const Frame& top = stack_.back();
        // Whatever lies inside a skipped member is skipped too, at any depth up to the limit.
        if (top.node == Node::Skip) return {};
        if (top.array) return {top.node == Node::Text ? Kind::String : Kind::Object, top.node};
        return member(top.node, top.key);
    }

    template <typename Take>
    bool value(Kind kind, Take take) {
        // Returning false makes the parser stop. Members that are not read pass whatever they
        // hold; null passes for a known member but not for the whole answer or a list element.
        const Expected want = expected();
        if (want.kind == Kind::Any) return true;
        // A member the service leaves out may come as null; nothing else
        // departs from its documented type.
        if (kind == Kind::Null) return !stack_.empty() && !stack_.back().array;
        if (want.kind != kind) return false;
        take();
        return true;
    }

    bool number(double v) {
        return value(Kind::Number, [&] { numberValue(v); });
    }

    bool open(Kind kind) {
        // Skipped objects and lists count as well, since they are pushed on the same stack.
        if (stack_.size() >= kMaximumDepth) return false;
        const Expected want = expected();
        if (want.kind == Kind::Any) {
            stack_.push_back({Node::Skip, kind == Kind::Array, {}});
            return true;
        }
        if (want.kind != kind) return false;
        // For a list nothing is begun yet; each element begins as its own object opens.
        stack_.push_back({want.node, kind == Kind::Array, {}});
        if (kind == Kind::Object) begin(want.node);
        return true;
    }

    // The object holding the innermost list, if the innermost frame is an
    // object inside a list.
    Node grandparent() const { return stack_.size() >= 3 ? stack_[stack_.size() - 3].node : Node::Skip; }

    // Clears what the last object of the same kind left behind, so that a member missing from this
    // one does not inherit the earlier value.
    void begin(Node node) {
        switch (node) {
            case Node::Result:
                resultScore_.reset();
                waiting_.clear();
                break;
            case Node::Recording: recording_ = Candidate{}; break;
            case Node::Artist: artist_ = {}; break;
            case Node::Group: group_ = {}; break;
            default: break;
        }
    }

    // Called once the type has been checked. Texts that nothing uses, such as a release's country,
    // fall through.
    void text(std::string v) {
        const Frame& top = stack_.back();
        switch (top.node) {
            case Node::Root:
                if (top.key == "status") status = std::move(v);
                break;
            case Node::Error:
                if (top.key == "message") errorMessage = std::move(v);
                break;
            case Node::Recording:
                if (top.key == "id") recording_.id = std::move(v);
                if (top.key == "title") recording_.title = std::move(v);
                break;
            case Node::Artist:
                if (top.key == "name") artist_.name = std::move(v);
                if (top.key == "joinphrase") artist_.joinphrase = std::move(v);
                break;
            case Node::Group:
                if (top.key == "title") group_.title = std::move(v);
                // Title and type may come in either order, so the group is judged only when it
                // closes.
                if (top.key == "type") group_.album = v == "Album";
                break;
            default: break;
        }
    }

    // Years count only if whole and from 1 to 9999, tested before the conversion to int. Releases
    // of 1999, 1987 and 2005 leave 1987.
    void numberValue(double v) {
        const Frame& top = stack_.back();
        if (top.node == Node::Result && top.key == "score") resultScore_ = v;
        if (top.node == Node::Recording && top.key == "duration") recording_.duration = v;
        // The earliest year of the recording's releases, its own or its groups'.
        if (top.node == Node::Date && top.key == "year" && inRecording() && v > 0 && v < 10000 && v == std::floor(v))
            recording_.year = std::min(recording_.year.value_or(static_cast<int>(v)), static_cast<int>(v));
    }

    bool inRecording() const {
        // The whole stack is searched because a date lies at different depths: under one of the
        // recording's own releases, or two levels further down under a release of one of its
        // groups.
        return std::any_of(stack_.begin(), stack_.end(), [](const Frame& f) { return f.node == Node::Recording; });
    }

    void close(Node node) {
        switch (node) {
            case Node::Artist:
                // Only the recording's own artists name it.
                if (grandparent() == Node::Recording && !artist_.name.empty()) artists_.push_back(std::move(artist_));
                break;
            case Node::Group:
                // Only groups listed directly in the recording can give it an album name, and one
                // without a title is passed over.
                if (grandparent() == Node::Recording && !group_.title.empty()) {
                    if (!firstGroup_) firstGroup_ = group_.title;
                    if (group_.album && !firstAlbum_) firstAlbum_ = group_.title;
                }
                break;
            case Node::Recording: finishRecording(); break;
            case Node::Result:
                // These recordings were read before the result's score. A result that never gives
                // one scores 0, and scores outside 0 to 1 are clamped.
                for (Candidate& c : waiting_) {
                    c.score = std::clamp(resultScore_.value_or(0.0), 0.0, 1.0);
                    offer(std::move(c));
                }
                waiting_.clear();
                break;
            default: break;
        }
    }

    // Builds one candidate from what was gathered since the recording opened. The shared fields
    // are emptied before the first early return, so that a rejected recording passes no artists or
    // album on to the next.
    void finishRecording() {
        Candidate c = std::move(recording_);
        recording_ = Candidate{};
        // The album: the first group of type "Album", else the first one.
        c.album = firstAlbum_ ? firstAlbum_ : firstGroup_;
        firstAlbum_.reset();
        firstGroup_.reset();
        std::vector<ArtistName> artists = std::move(artists_);
        artists_.clear();
        if (c.id.empty()) return;
        // A recording that gives no duration is kept, as nothing speaks against it.
        if (c.duration && std::abs(*c.duration - trackDuration_) > kDurationTolerance) {
            lengthsDiffer = true;
            return;
        }
        // One join phrase is enough to use the service's phrases throughout: "A" with " feat. "
        // and then "B" give "A feat. B". Without a phrase the names are joined as "A, B".
        const bool phrases = std::any_of(artists.begin(), artists.end(), [](const auto& a) { return a.joinphrase; });
        for (const auto& a : artists) {
            if (!phrases && !c.artist.empty()) c.artist += ", ";
            c.artist += a.name;
            if (phrases) c.artist += a.joinphrase.value_or("");
        }
        // A recording known by its id alone names nothing to fill in.
        if (!c.title && c.artist.empty()) return;
        c.order = order_++;
        // If the score has already been read, the candidate can compete at once.
        if (resultScore_) {
            c.score = std::clamp(*resultScore_, 0.0, 1.0);
            offer(std::move(c));
        } else {
            // The score may come after the recordings.
            waiting_.push_back(std::move(c));
        }
    }

    // Keeps the kMaximumSuggestions best distinct recordings, each with its
    // best score; ties go to the one that came first.
    void offer(Candidate c) {
        // The same recording may come under several results. Only a strictly higher score replaces
        // the entry, and the new one brings its own title, artist and order.
        auto same = std::find_if(best.begin(), best.end(), [&](const Candidate& b) { return b.id == c.id; });
        if (same != best.end()) {
            if (c.score > same->score) *same = std::move(c);
            return;
        }
        // The list grows one past its limit before the worst entry is removed, so the new
        // candidate is compared on equal terms and may be the one to go.
        best.push_back(std::move(c));
        if (best.size() <= kMaximumSuggestions) return;
        // The least entry has the lowest score and, among equals, the latest arrival.
        auto worst = std::min_element(best.begin(), best.end(), [](const Candidate& a, const Candidate& b) {
            return a.score != b.score ? a.score < b.score : a.order > b.order;
        });
        best.erase(worst);
    }

    struct ArtistName {
        std::string name;
        // Being absent differs from being empty: an empty phrase still means that the service
        // joins the names itself.
        std::optional<std::string> joinphrase;
    };
    struct GroupTitle {
        std::string title;
        bool album = false;
    };

    double trackDuration_;
    std::vector<Frame> stack_;
    // Empty until the current result's score has been read, which decides whether a finished
    // recording is offered or waits.
    std::optional<double> resultScore_;
    std::vector<Candidate> waiting_;
    Candidate recording_;
    // Kept apart because an "Album" group may come after others: a single followed by an album
    // gives the album's title.
    std::optional<std::string> firstAlbum_, firstGroup_;
    std::vector<ArtistName> artists_;
    ArtistName artist_;
    GroupTitle group_;
    std::uint64_t order_ = 0;
};
}  // namespace

// Throws for the same ranges that acousticFingerprint refuses, as both use one check.
double trackSeconds(const std::optional<Json>& range, double duration) { return usableRange(range, duration).length; }

// Sets up the fingerprint and the converter, streams the stretch through both in chunks and then
// flushes them. It throws if a step fails; the owning pointers release both contexts on each way
// out.
AcousticFingerprint acousticFingerprint(const std::filesystem::path& audioURL, const std::optional<Json>& range) {
    auto file = AudioFileReader::open(audioURL);
    const AudioFormat& format = file->processingFormat();
    const double sr = format.sampleRate;
    const Range stretch = usableRange(range, static_cast<double>(file->length()) / sr);
    const auto first = static_cast<std::int64_t>(sr * stretch.start);
    // Cutting seconds to whole frames twice could reach past the end of the file, so the count is
    // held to what is left after the first frame.
    const std::int64_t frames = std::min(static_cast<std::int64_t>(sr * stretch.length), file->length() - first);

    // The audio goes to the fingerprint as fpcalc, the service's own tool,
    // hands it over: mono 16-bit at the fingerprint's rate, made by
    // libswresample with the settings fpcalc gives it (16-bit inside, a
    // 16-tap filter at 0.8 of the band), the first two minutes of it. Its
    // own resampling would give a fingerprint a few bits apart.
    std::unique_ptr<ChromaprintContext, void (*)(ChromaprintContext*)> context(
        chromaprint_new(CHROMAPRINT_ALGORITHM_DEFAULT), chromaprint_free);
    // The rate is asked of the library, and the converter below is set to deliver it. Zero stands
    // for a context that could not be made.
    const int rate = context ? chromaprint_get_sample_rate(context.get()) : 0;
    if (!context || rate <= 0 || !chromaprint_start(context.get(), rate, 1))
        throw PlatformError("chromaprint", 1, _("The acoustic fingerprint could not be started."));
    SwrContext* converter = nullptr;
    AVChannelLayout in{}, out = AV_CHANNEL_LAYOUT_MONO;
    // A format that names no channels is treated as mono.
    av_channel_layout_default(&in, static_cast<int>(std::max<std::uint32_t>(1, format.channelCount)));
    // The options take effect when the converter is initialised, so swr_init comes last. The chain
    // stops at the first failure, which leaves ready false.
    const bool ready = swr_alloc_set_opts2(&converter, &out, AV_SAMPLE_FMT_S16, rate, &in, AV_SAMPLE_FMT_FLTP,
                                           static_cast<int>(std::lround(sr)), 0, nullptr) == 0 &&
                       av_opt_set_int(converter, "resampler", SWR_ENGINE_SWR, 0) == 0 &&
                       av_opt_set_int(converter, "filter_size", 16, 0) == 0 &&
                       av_opt_set_int(converter, "phase_shift", 8, 0) == 0 &&
                       av_opt_set_int(converter, "linear_interp", 1, 0) == 0 &&
                       av_opt_set_sample_fmt(converter, "tsf", AV_SAMPLE_FMT_S16P, 0) == 0 &&
                       av_opt_set_double(converter, "cutoff", 0.8, 0) == 0 && swr_init(converter) == 0;
    // Takes ownership before ready is tested, so a half-configured converter is freed too.
    // swr_free wants the address of a pointer, here that of the deleter's own parameter.
    std::unique_ptr<SwrContext, void (*)(SwrContext*)> resampler(converter, [](SwrContext* c) { swr_free(&c); });
    av_channel_layout_uninit(&in);
    if (!ready) throw PlatformError("chromaprint", 1, _("The acoustic fingerprint could not be started."));

    // Counted in converted samples, not in frames of the source: two minutes at a rate of 11025
    // would be 1323000.
    auto limit = static_cast<std::int64_t>(kFingerprintSeconds * rate);
    std::vector<std::int16_t> samples;
    // Converts `count` frames (none: the resampler's tail) and feeds what
    // fits under the limit.
    auto feed = [&](float* const* planes, int count) {
        // The library's figure is an upper bound that includes what it still holds back. The spare
        // sixteen also keep the vector from being empty, so there is a buffer to point at. With
        // mono output its size is the room in samples.
        samples.resize(static_cast<std::size_t>(swr_get_out_samples(resampler.get(), count)) + 16);
        auto* output = reinterpret_cast<std::uint8_t*>(samples.data());
        const int made =
            swr_convert(resampler.get(), &output, static_cast<int>(samples.size()),
                        const_cast<const std::uint8_t**>(reinterpret_cast<std::uint8_t* const*>(planes)), count);
        if (made < 0) throw PlatformError("chromaprint", 2, _("The audio could not be fingerprinted."));
        // Converted samples beyond the limit are thrown away, so the last feed may be a partial
        // one.
        const int used = static_cast<int>(std::min<std::int64_t>(made, limit));
        if (used > 0 && !chromaprint_feed(context.get(), samples.data(), used))
            throw PlatformError("chromaprint", 2, _("The audio could not be fingerprinted."));
        limit -= used;
    };
    file->setFramePosition(first);
    PCMBuffer buffer(format, kReadFrames);
    // Turns false when the limit is reached with audio still to come.
    bool whole = true;
    for (std::int64_t remaining = frames; remaining > 0;) {
        if (limit <= 0) {
            whole = false;
            break;
        }
        const auto want = static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, kReadFrames));
        const std::uint32_t got = file->read(buffer, want);
        float* const* planes = buffer.floatChannelData();
        // A file that ends sooner than its length promised ends the loop without an error, and the
        // tail is still flushed.
        if (got == 0 || !planes) break;
        feed(planes, static_cast<int>(got));
        remaining -= got;
    }
    // The resampler's filter holds back the last samples. They belong to the fingerprint only if
    // the stretch was read to its end; after a cut the limit is already used up.
    if (whole) feed(nullptr, 0);

    char* text = nullptr;
    // Finishing must come before the text is asked for, because the library completes the
    // fingerprint there.
    if (!chromaprint_finish(context.get()) || !chromaprint_get_fingerprint(context.get(), &text) || !text)
        throw PlatformError("chromaprint", 3, _("The audio could not be fingerprinted."));
    // The service compares durations in whole seconds, cut as fpcalc cuts them.
    AcousticFingerprint result{text, static_cast<int>(static_cast<double>(frames) / sr)};
    // The text was allocated by the library and is given back through its own function. The
    // duration beside it covers the whole stretch, not only the part fed: 200.9 seconds are sent
    // as 200.
    chromaprint_dealloc(text);
    return result;
}

// The meta words are separated by spaces, which the encoding turns into plus signs. The duration
// is a plain whole number and needs no encoding.
std::string lookupRequestBody(const std::string& clientKey, const AcousticFingerprint& fingerprint) {
    return "client=" + formEncoded(clientKey) + "&duration=" + std::to_string(fingerprint.durationSeconds) +
           "&fingerprint=" + formEncoded(fingerprint.fingerprint) +
           "&meta=" + formEncoded("recordings releasegroups releases compress")  // not translated: the service's words
           + "&format=json";
}

// An empty setting means the default service. Trailing slashes are removed, so that a base typed
// with one or several of them gives the same address, and with it the same cache key.
std::string lookupURL(const std::string& serviceURL) {
    std::string base = serviceURL.empty() ? kDefaultIdentificationServiceURL : serviceURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/v2/lookup";
}

// The reason is set into the middle of a sentence, so it is a phrase without a capital or a full
// stop. The state "unavailable" also keeps the answer out of the cache.
Json couldNotIdentify(const std::string& reason) {
    return Json{{"state", "unavailable"},
                {"message", formatText(_("Could not identify this audio: %s. Your tags are unchanged."), reason)}};
}

// The checks go from the transport to the content: no answer, too many requests, too long, an
// error the service explains, another failing status, an unreadable form. What passes them all is
// "matched" or "no-match", the two states worth caching.
Json lookupResult(const HttpResponse& response, double trackDuration) {
    if (response.timedOut) return couldNotIdentify(_("the lookup service did not answer in time"));
    if (response.status == 0)
        return couldNotIdentify(response.error.empty()
                                    ? std::string(_("the lookup service could not be reached"))
                                    : formatText(_("the lookup service could not be reached (%s)"), response.error));
    if (response.status == 429)
        return couldNotIdentify(_("the lookup service has too many requests just now; try again in a minute"));
    const bool success = response.status >= 200 && response.status < 300;
    // Shifting right by 20 turns bytes into megabytes of 1048576. An overlong answer with a
    // failing status is left to the status message further down.
    if (response.tooLarge && success) {
        return Json{{"state", "unavailable"},
                    {"message", formatText(_("The service's answer could not be read: it is longer than %d MB."),
                                           kMaximumAnswerBytes >> 20)}};
    }
    AnswerReader reader(trackDuration);
    const bool read = !response.tooLarge && Json::sax_parse(response.body, &reader);
    // Looked at before the HTTP status, because a refusal may come with a failing status and the
    // service's own words say more than the number.
    if (read && reader.status == "error")
        return couldNotIdentify(reader.errorMessage && !reader.errorMessage->empty()
                                    ? formatText(_("the lookup service refused the request (%s)"), *reader.errorMessage)
                                    : std::string(_("the lookup service refused the request")));
    if (!success)
        return couldNotIdentify(formatText(_("the lookup service answered with HTTP status %d"), response.status));
    // A missing status member compares unequal to "ok", so it counts as unreadable too.
    if (!read || reader.status != "ok") return Json{{"state", "unavailable"}, {"message", _(kUnreadableAnswerMessage)}};

    std::vector<Candidate>& best = reader.best;
    // Best score first, and the earlier arrival among equals.
    std::sort(best.begin(), best.end(), [](const Candidate& a, const Candidate& b) {
        return a.score != b.score ? a.score > b.score : a.order < b.order;
    });
    Json suggestions = Json::array();
    for (Candidate& c : best) {
        // Members the service did not give are left out rather than set to null. The year is
        // passed as text, the duration as a number.
        Json suggestion{{"recordingId", std::move(c.id)}, {"score", c.score}};
        if (c.title) suggestion["title"] = std::move(*c.title);
        if (!c.artist.empty()) suggestion["artist"] = std::move(c.artist);
        if (c.album) suggestion["album"] = std::move(*c.album);
        if (c.year) suggestion["year"] = std::to_string(*c.year);
        if (c.duration) suggestion["duration"] = *c.duration;
        suggestions.push_back(std::move(suggestion));
    }
    if (!suggestions.empty()) return Json{{"state", "matched"}, {"suggestions", std::move(suggestions)}};
    // Reached only when no candidate was left: a single suggestion of fitting length suppresses
    // this message.
    if (reader.lengthsDiffer)
        return Json{
            {"state", "no-match"},
            {"message", _("No recording of this length was found online: the track may be a fragment of a "
                          "longer song or another cut of it. Mark the whole song as one track to look it up.")}};
    return Json{{"state", "no-match"},
                {"message", _("No match found online. This music may not be in the online database yet.")}};
}

// MARK: The queue

OnlineLookupService::OnlineLookupService(MainLoop& loop, HttpTransport& transport, std::filesystem::path cacheFolder,
                                         double timeoutSeconds)
    : loop_(loop), transport_(transport), cacheFolder_(std::move(cacheFolder)), timeout_(timeoutSeconds) {}

// Clears the flag first, so that turns already posted to the loop do nothing, then stops the timer
// and the transport. Completions still outstanding are never called.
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
    // The cache key holds the address, the whole seconds and the fingerprint, parted by line
    // breaks. Neither the client key nor the exact track duration is in it: the raw answer is
    // stored, and it is read again with the duration of the present call.
    Pending pending{
        nextTicket_++,
        lookupURL(serviceURL),
        lookupRequestBody(clientKey, fingerprint),
        lookupURL(serviceURL) + "\n" + std::to_string(fingerprint.durationSeconds) + "\n" + fingerprint.fingerprint,
        trackDuration,
        std::move(completion)};
    const Ticket ticket = pending.ticket;
    // The overloads that take an error code do not throw, so a cache folder that does not exist
    // yet is simply a miss.
    std::error_code missing;
    if (std::filesystem::is_regular_file(cacheFile(pending.cacheKey), missing)) {
        std::string body;
        try {
            // The size is checked before reading, so a huge file is not loaded. A file that is too
            // long, empty or unreadable leaves body empty and counts as a miss.
            if (std::filesystem::file_size(cacheFile(pending.cacheKey)) <= kMaximumAnswerBytes)
                body = readWholeFile(cacheFile(pending.cacheKey));
        } catch (const std::exception&) {
        }
        // A cached body goes through the same reading as a fresh answer with status 200, so both
        // give the same result.
        Json result = body.empty() ? Json() : lookupResult(HttpResponse{200, body, {}, false}, trackDuration);
        if (stringMember(result, "state") == "matched" || stringMember(result, "state") == "no-match") {
            // Answered on a later turn, in a list of its own so that a cancel still stops it.
            cached_.push_back(std::move(pending));
            std::weak_ptr<bool> alive = alive_;
            // The ticket is captured rather than a reference, because other turns may add to or
            // erase from the list before this one runs. The entry is taken out before its
            // completion is called, so the completion may start or cancel lookups.
            loop_.post([this, alive, ticket, result = std::move(result)]() mutable {
                if (auto a = alive.lock(); !a || !*a) return;
                auto it =
                    std::find_if(cached_.begin(), cached_.end(), [&](const Pending& p) { return p.ticket == ticket; });
                if (it == cached_.end()) return;
                Pending found = std::move(*it);
                cached_.erase(it);
                found.completion(std::move(result));
            });
            return ticket;
        }
        // Kept by a version that took any answer: the service is asked again.
        std::filesystem::remove(cacheFile(pending.cacheKey), missing);
    }
    // Without a usable cache entry the request joins the end of the queue; it starts at once if
    // the last start is long enough ago.
    queue_.push_back(std::move(pending));
    pump();
    return ticket;
}

// A ticket is in at most one of the lists, so searching all of them is enough, and an unknown or
// finished ticket changes nothing. The completion of a cancelled lookup is not called.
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

// Starts requests in the order they came, at least kLookupInterval apart. The spacing runs from
// start to start, so a slow answer does not hold up the next request and several may be in flight.
void OnlineLookupService::pump() {
    if (timer_ || queue_.empty()) return;
    // With an interval of 1 second, a last start at 10.0 and the time now 10.4, the next start
    // waits 0.6 seconds.
    const double wait = lastStart_ + kLookupInterval - loop_.monotonic();
    if (wait > 0) {
        std::weak_ptr<bool> alive = alive_;
        timer_ = loop_.postAfter(wait, [this, alive] {
            if (auto a = alive.lock(); !a || !*a) return;
            // A timer that is set makes pump() return at once, so it has to be cleared before the
            // call.
            timer_ = 0;
            pump();
        });
        return;
    }
    Pending pending = std::move(queue_.front());
    queue_.pop_front();
    send(std::move(pending));
    // The start just made has moved lastStart_, so for a queue that still holds requests this call
    // usually just sets the timer.
    pump();
}

void OnlineLookupService::send(Pending pending) {
    lastStart_ = loop_.monotonic();
    ++sent_;
    const Ticket ticket = pending.ticket;
    std::weak_ptr<bool> alive = alive_;
    // Listed before it is posted, so that the callback finds its entry by ticket however soon it
    // runs.
    inFlight_.push_back(std::move(pending));
    const Pending& stored = inFlight_.back();
    HttpRequest request{stored.url,         "application/x-www-form-urlencoded", stored.body, true, timeout_,
                        kMaximumAnswerBytes};
    const HttpTransport::Ticket transportTicket =
        transport_.post(request, [this, alive, ticket](HttpResponse response) {
            if (auto a = alive.lock(); !a || !*a) return;
            auto it =
                std::find_if(inFlight_.begin(), inFlight_.end(), [&](const Pending& p) { return p.ticket == ticket; });
            // No entry means that the lookup was cancelled in the meantime.
            if (it == inFlight_.end()) return;
            Pending done = std::move(*it);
            inFlight_.erase(it);
            Json result = lookupResult(response, done.duration);
            // Only answers of the service's form are worth keeping.
            if (stringMember(result, "state") != "unavailable") {
                std::error_code error;
                std::filesystem::create_directories(cacheFolder_, error);
                try {
                    writeFileAtomically(cacheFile(done.cacheKey), response.body);
                } catch (const std::exception&) {
                    // A cache that cannot be written only costs a request next time.
                }
            }
            // Called last, when the entry is gone and the answer has been stored, so a new lookup
            // made from the completion can already find it in the cache.
            done.completion(std::move(result));
        });
    // Searches by ticket instead of using the earlier reference, which would no longer hold if the
    // callback had already removed the entry.
    for (Pending& p : inFlight_)
        if (p.ticket == ticket) p.transportTicket = transportTicket;
}

}  // namespace karvona
