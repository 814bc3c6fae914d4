#include "library/recording_metadata.h"
#include "common/text.h"

#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "audio/audio_file.h"
#include "common/recorder_error.h"
#include "common/uuid.h"
#include "common/temp_files.h"
#include "common/uuid.h"
#include "library/document_reader.h"
#include "library/envelope.h"
#include "library/artwork.h"
#include "library/recording_library.h"

namespace karvona {
namespace {

constexpr std::size_t kTagCharacterLimit = 500;
constexpr std::size_t kTitleCharacterLimit = 240;
constexpr std::size_t kTrackTagMemberLimit = 5000;
constexpr const char* kJsonErrorDomain = "json";
// The envelope is read this many chunks at a time, or in fewer when that
// would exceed the sample count below.
constexpr std::uint64_t kEnvelopeChunksPerBlock = 64;
constexpr std::uint64_t kEnvelopeBlockSamples = std::uint64_t{1} << 17;

// One code point of UTF-8 text; a malformed byte counts as U+FFFD of length 1
// so that foreign bytes never stop a scan.
struct CodePoint {
    utf8proc_int32_t value;
    std::size_t length;
};

CodePoint decodeAt(std::string_view text, std::size_t pos) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                              static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (n <= 0) return {0xFFFD, 1};
    return {cp, static_cast<std::size_t>(n)};
}

bool isLineBreakOrNul(utf8proc_int32_t cp) {
    // Each of these is a grapheme cluster of its own (CR LF one together), so
    // dropping the code points drops exactly those characters.
    return cp == 0 || (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

bool isTrimmedSpace(utf8proc_int32_t cp) { return cp == 0x09 || utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS; }

locale_t posixLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// In the form of a file's error, with the JSON reader's reason.
PlatformError jsonError(int code, const std::string& action, const std::filesystem::path& path, std::string reason) {
    if (!reason.empty() && reason.back() == '.') reason.pop_back();
    return PlatformError(kJsonErrorDomain, code,
                         formatText(_("%1$s \u201C%2$s\u201D: %3$s."), action, path.string(), reason));
}

[[noreturn]] void throwJsonError(const nlohmann::json::exception& error, const std::string& action,
                                 const std::filesystem::path& path) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string text = error.what();
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    throw jsonError(error.id, action, path, std::move(text));
}

// Sum of squares in double precision. Several independent partial sums keep
// the adds from waiting on each other; on x86-64 they run two doubles a lane.
double sumOfSquares(const float* samples, std::uint32_t count) {
    std::uint32_t i = 0;
    double total = 0;
#if defined(__SSE2__)
    __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (; i + 8 <= count; i += 8) {
        const __m128 x = _mm_loadu_ps(samples + i);
        const __m128 y = _mm_loadu_ps(samples + i + 4);
        const __m128d x0 = _mm_cvtps_pd(x), x1 = _mm_cvtps_pd(_mm_movehl_ps(x, x));
        const __m128d y0 = _mm_cvtps_pd(y), y1 = _mm_cvtps_pd(_mm_movehl_ps(y, y));
        a0 = _mm_add_pd(a0, _mm_mul_pd(x0, x0));
        a1 = _mm_add_pd(a1, _mm_mul_pd(x1, x1));
        a2 = _mm_add_pd(a2, _mm_mul_pd(y0, y0));
        a3 = _mm_add_pd(a3, _mm_mul_pd(y1, y1));
    }
    double lanes[2];
    _mm_storeu_pd(lanes, _mm_add_pd(_mm_add_pd(a0, a1), _mm_add_pd(a2, a3)));
    total = lanes[0] + lanes[1];
#else
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (; i + 4 <= count; i += 4) {
        const double a = samples[i], b = samples[i + 1], c = samples[i + 2], d = samples[i + 3];
        s0 += a * a;
        s1 += b * b;
        s2 += c * c;
        s3 += d * d;
    }
    total = (s0 + s1) + (s2 + s3);
#endif
    for (; i < count; ++i) {
        const double a = samples[i];
        total += a * a;
    }
    return total;
}

// The channels' sums of squares of interleaved frames in one pass. Each
// channel's sum is formed exactly as sumOfSquares forms it over that channel
// alone (same partial sums, same order of adds), so levels do not depend on
// how the samples were laid out or read. Partial sums are kept interleaved
// like the samples: entry k * channels + c is partial sum k of channel c.
#if defined(__SSE2__)
constexpr std::uint32_t kPartialSums = 8;
double combinedPartialSums(const double* p, std::size_t stride) {
    return ((p[0] + p[2 * stride]) + (p[4 * stride] + p[6 * stride])) +
           ((p[stride] + p[3 * stride]) + (p[5 * stride] + p[7 * stride]));
}
#else
constexpr std::uint32_t kPartialSums = 4;
double combinedPartialSums(const double* p, std::size_t stride) {
    return (p[0] + p[stride]) + (p[2 * stride] + p[3 * stride]);
}
#endif

#if defined(__SSE2__)
// Stereo, kPartialSums frames per step; register k holds partial sum k of
// both channels, in the interleaved order.
void stereoPartialSums(const float* samples, std::uint32_t steps, double* partial) {
    __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    const auto add = [](__m128d& to, __m128d x) { to = _mm_add_pd(to, _mm_mul_pd(x, x)); };
    for (std::uint32_t step = 0; step < steps; ++step, samples += 2 * kPartialSums) {
        const __m128 x = _mm_loadu_ps(samples), y = _mm_loadu_ps(samples + 4);
        const __m128 z = _mm_loadu_ps(samples + 8), w = _mm_loadu_ps(samples + 12);
        add(a0, _mm_cvtps_pd(x));
        add(a1, _mm_cvtps_pd(_mm_movehl_ps(x, x)));
        add(a2, _mm_cvtps_pd(y));
        add(a3, _mm_cvtps_pd(_mm_movehl_ps(y, y)));
        add(a4, _mm_cvtps_pd(z));
        add(a5, _mm_cvtps_pd(_mm_movehl_ps(z, z)));
        add(a6, _mm_cvtps_pd(w));
        add(a7, _mm_cvtps_pd(_mm_movehl_ps(w, w)));
    }
    for (__m128d a : {a0, a1, a2, a3, a4, a5, a6, a7}) {
        _mm_storeu_pd(partial, a);
        partial += 2;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KARVONA_STEREO_AVX 1
// The same sums four lanes at a time, for processors that have AVX.
__attribute__((target("avx"))) void stereoPartialSumsAvx(const float* samples, std::uint32_t steps, double* partial) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (std::uint32_t step = 0; step < steps; ++step, samples += 2 * kPartialSums) {
        const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(samples));
        const __m256d y = _mm256_cvtps_pd(_mm_loadu_ps(samples + 4));
        const __m256d z = _mm256_cvtps_pd(_mm_loadu_ps(samples + 8));
        const __m256d w = _mm256_cvtps_pd(_mm_loadu_ps(samples + 12));
        a0 = _mm256_add_pd(a0, _mm256_mul_pd(x, x));
        a1 = _mm256_add_pd(a1, _mm256_mul_pd(y, y));
        a2 = _mm256_add_pd(a2, _mm256_mul_pd(z, z));
        a3 = _mm256_add_pd(a3, _mm256_mul_pd(w, w));
    }
    _mm256_storeu_pd(partial, a0);
    _mm256_storeu_pd(partial + 4, a1);
    _mm256_storeu_pd(partial + 8, a2);
    _mm256_storeu_pd(partial + 12, a3);
}
#endif
#endif

// partial holds kPartialSums * channels entries.
void interleavedSumsOfSquares(const float* samples, std::uint32_t frames, std::uint32_t channels, double* partial,
                              double* sums) {
    const std::uint32_t steps = frames / kPartialSums;
    const std::size_t stepSamples = std::size_t{kPartialSums} * channels;
#if defined(__SSE2__)
    if (channels == 2) {
#if defined(KARVONA_STEREO_AVX)
        static const bool avx = __builtin_cpu_supports("avx");
        if (avx)
            stereoPartialSumsAvx(samples, steps, partial);
        else
#endif
            stereoPartialSums(samples, steps, partial);
    } else
#endif
    {
        std::fill(partial, partial + stepSamples, 0.0);
        for (std::uint32_t step = 0; step < steps; ++step) {
            const float* group = samples + step * stepSamples;
            for (std::size_t j = 0; j < stepSamples; ++j) {
                const double x = group[j];
                partial[j] += x * x;
            }
        }
    }
    for (std::uint32_t c = 0; c < channels; ++c) sums[c] = combinedPartialSums(partial + c, channels);
    for (std::uint32_t i = steps * kPartialSums; i < frames; ++i) {
        const float* frame = samples + static_cast<std::size_t>(i) * channels;
        for (std::uint32_t c = 0; c < channels; ++c) {
            const double x = frame[c];
            sums[c] += x * x;
        }
    }
}

// A name used as the title tag, cleaned like a tag value; the fallback when
// there is none or nothing is left of it.
std::string cleanedFallback(const std::optional<std::string>& name, const char* fallback) {
    std::string cleaned = name ? cleanedTagValue(*name) : std::string();
    return cleaned.empty() ? std::string(fallback) : cleaned;
}

}  // namespace

std::string firstCharacters(std::string_view text, std::size_t count) {
    utf8proc_int32_t state = 0;
    utf8proc_int32_t previous = -1;
    std::size_t clusters = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        CodePoint cp = decodeAt(text, pos);
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, cp.value, &state)) {
            if (clusters == count) return std::string(text.substr(0, pos));
            ++clusters;
        }
        previous = cp.value;
        pos += cp.length;
    }
    return std::string(text);
}

std::string cleanedTagValue(std::string_view value) {
    std::string kept;
    kept.reserve(value.size());
    for (std::size_t pos = 0; pos < value.size();) {
        CodePoint cp = decodeAt(value, pos);
        if (!isLineBreakOrNul(cp.value)) kept.append(value.substr(pos, cp.length));
        pos += cp.length;
    }

    std::size_t begin = kept.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < kept.size();) {
        CodePoint cp = decodeAt(kept, pos);
        if (!isTrimmedSpace(cp.value)) {
            begin = std::min(begin, pos);
            end = pos + cp.length;
        }
        pos += cp.length;
    }
    if (begin >= end) return {};
    const std::string_view trimmed = std::string_view(kept).substr(begin, end - begin);
    std::string cut = firstCharacters(trimmed, kTagCharacterLimit);
    // A cut may end on spaces, which go too: a clean value stays as it is.
    return cut.size() < trimmed.size() ? cleanedTagValue(cut) : cut;
}

Json sanitizedTags(const Json& value) {
    Json tags = Json::object();
    if (!value.is_object()) return tags;
    for (const char* key : kTagKeys) {
        if (auto text = stringMember(value, key)) tags[key] = cleanedTagValue(*text);
    }
    return tags;
}

std::string formatTrackKey(double value) {
    // Room for the largest finite double in fixed notation.
    char text[400];
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    return std::string(text, result.ptr);
}

std::optional<double> parseTrackKeyNumber(std::string_view name) {
    if (name.empty()) return std::nullopt;
    // strtod skips leading white space, which a key must not have.
    const char first = name.front();
    if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
    const std::string text(name);
    char* end = nullptr;
    double value = strtod_l(text.c_str(), &end, posixLocale());
    // The whole name must be the number (an embedded NUL stops strtod early).
    if (end != text.c_str() + text.size()) return std::nullopt;
    if (!std::isfinite(value) || value < 0) return std::nullopt;
    return value;
}

std::optional<std::string> trackTagKey(const Json* track) {
    if (!track) return std::nullopt;
    auto anchor = numberMember(*track, "anchor");
    if (!anchor || !std::isfinite(*anchor) || *anchor < 0) return std::nullopt;
    return formatTrackKey(*anchor);
}

Json effectiveTags(const Json& document, const Json* track) {
    auto recordingTags = document.find("tags");  // end() for a non-object
    Json base = sanitizedTags(recordingTags != document.end() ? *recordingTags : Json());

    if (auto key = trackTagKey(track)) {
        Json own = Json::object();
        if (const Json* trackTags = objectMember(document, "trackTags")) {
            auto it = trackTags->find(*key);
            if (it != trackTags->end()) own = sanitizedTags(*it);
        }
        for (auto it = own.begin(); it != own.end(); ++it) base[it.key()] = it.value();
        if (own.contains("title")) return base;
        base["title"] = cleanedFallback(stringMember(*track, "name"), _("Track"));
        return base;
    }

    if (base.contains("title")) return base;
    base["title"] = cleanedFallback(stringMember(document, "title"), _("Recording"));
    return base;
}

std::optional<std::string> trackArtworkName(const Json& document, const Json* track) {
    auto key = trackTagKey(track);
    const Json* art = objectMember(document, "trackArt");
    if (!key || !art) return std::nullopt;
    auto name = stringMember(*art, *key);
    if (!name || !isArtworkFileName(*name)) return std::nullopt;
    return name;
}

Json readDocumentFile(const std::filesystem::path& path) {
    const std::string bytes = readWholeFile(path);
    try {
        return parseBoundedJSON(bytes);
    } catch (const nlohmann::json::parse_error& error) {
        throwJsonError(error, _("Could not read"), path);
    } catch (const JsonNestingError& error) {
        throw jsonError(0, _("Could not read"), path, error.what());
    }
}

Json RecordingLibrary::readMetadata(const std::string& id) const {
    const auto path = metadataURL(id).string();
    DocumentReader reader;
    std::string reason;
    auto document = reader.read(path, reason);
    if (!document) throw RecorderError(damagedDocumentMessage(path, reason));
    // A document copied under another recording's name may still carry the
    // original's id; written back under that id it would replace the
    // original's document.
    (*document)["id"] = id;
    return std::move(*document);
}

Json RecordingLibrary::readMetadataForDrawing(const std::string& id, std::size_t columns) const {
    const auto path = metadataURL(id).string();
    DocumentReader reader;
    std::string reason;
    auto read = reader.readDownsampled(path, columns, reason);
    if (!read) throw RecorderError(damagedDocumentMessage(path, reason));
    read->document["envelopeLength"] = read->envelopeLength;
    return std::move(read->document);
}

std::unique_lock<std::recursive_mutex> RecordingLibrary::lockDocument(const std::string& id) const {
    return std::unique_lock(documentLocks_[std::hash<std::string>{}(id) % documentLocks_.size()]);
}

void RecordingLibrary::writeMetadata(const Json& document) const {
    auto id = stringMember(document, "id");
    if (!id) throw RecorderError(_("Missing recording ID."));
    const auto locked = lockDocument(*id);
    std::string bytes;
    try {
        bytes = compactJSON(document);
    } catch (const nlohmann::json::exception& error) {
        throwJsonError(error, _("Could not write"), env_.root / (*id + ".json"));
    }
    writeFileAtomically(metadataURL(*id), bytes);
}

namespace {

// `sourceName` empty: the browser, not known by name.
std::string silentNote(const std::string& sourceName) {
    // TRANSLATORS: %s is a browser's name ("Firefox") or "your browser".
    return formatText(_("This recording appears silent. Check %s playback."),
                      sourceName.empty() ? std::string(_("your browser")) : sourceName);
}
constexpr const char* kRecoveredNote = N_("Recovered after Karvona stopped unexpectedly.");

struct LevelScan {
    Json envelope = Json::array();
    std::uint32_t channels = 0;
    double sampleRate = 0;
    std::int64_t frames = 0;
    float peak = 0;  // only when asked for
};

// Reads an audio file once: one level per 20 ms chunk and, when asked, its
// largest sample magnitude.
LevelScan scanLevels(const std::filesystem::path& path, bool wantPeak) {
    auto reader = AudioFileReader::open(path);
    const AudioFormat format = reader->processingFormat();

    const double chunk = std::trunc(format.sampleRate * 0.02);
    if (!std::isfinite(chunk) || chunk < 1 || chunk >= 4294967296.0)
        throw RecorderError(_("The recording's sample rate is not supported."));
    const auto chunkFrames = static_cast<std::uint32_t>(chunk);

    // Blocks of whole chunks keep read calls few; the block stays small enough
    // to live in cache while its levels are taken.
    const std::uint32_t channels = format.channelCount;
    const std::uint64_t chunkSamples = std::uint64_t{chunkFrames} * std::max<std::uint32_t>(channels, 1);
    const std::uint64_t chunksPerBlock =
        std::clamp<std::uint64_t>(kEnvelopeBlockSamples / chunkSamples, 1, kEnvelopeChunksPerBlock);
    const auto blockFrames = static_cast<std::uint32_t>(chunksPerBlock * chunkFrames);
    std::vector<float> block(static_cast<std::size_t>(blockFrames) * channels);
    std::vector<double> partial(std::size_t{kPartialSums} * channels), sums(channels);

    LevelScan scan;
    scan.channels = channels;
    scan.sampleRate = format.sampleRate;
    while (reader->framePosition() < reader->length()) {
        const std::uint32_t frames = reader->readInterleaved(block.data(), blockFrames);
        if (frames == 0) break;
        scan.frames += frames;
        if (wantPeak) {
            float peak = scan.peak;
            const std::size_t samples = static_cast<std::size_t>(frames) * channels;
            for (std::size_t i = 0; i < samples; ++i) peak = std::max(peak, std::fabs(block[i]));
            scan.peak = peak;
        }
        for (std::uint32_t at = 0; at < frames; at += chunkFrames) {
            const std::uint32_t count = std::min(chunkFrames, frames - at);
            const float* chunkStart = block.data() + static_cast<std::size_t>(at) * channels;
            double level = 0;
            if (channels == 1) {
                level = std::max(level, std::sqrt(sumOfSquares(chunkStart, count) / count));
            } else {
                interleavedSumsOfSquares(chunkStart, count, channels, partial.data(), sums.data());
                for (double sum : sums) level = std::max(level, std::sqrt(sum / count));
            }
            scan.envelope.push_back(compactLevel(level));
        }
    }
    return scan;
}

Json savedDocument(const std::string& id, const std::string& title, double created, const AudioStats& stats,
                   std::uint32_t channels, Json envelope, const std::string& sourceName) {
    Json document = Json::object();
    document["id"] = id;
    document["title"] = title;
    document["created"] = created;
    document["state"] = "saved";
    document["sampleRate"] = stats.sampleRate;
    document["channels"] = channels;
    document["frames"] = stats.frames;
    document["duration"] = static_cast<double>(stats.frames) / stats.sampleRate;
    document["envelope"] = std::move(envelope);
    document["originalMime"] = "audio/wav";
    document["note"] = stats.peak > 0.00001f
                           ? std::string("Saved")  // not translated: a mark the page shows in its language
                           : silentNote(sourceName);
    return document;
}

}  // namespace

Json RecordingLibrary::makeMetadata(const std::string& id, const std::string& title, const AudioStats& stats,
                                    double created, const std::string& sourceName) const {
    LevelScan scan = scanLevels(audioURL(id), false);
    return savedDocument(id, title, created, stats, scan.channels, std::move(scan.envelope), sourceName);
}

Json RecordingLibrary::recoveredMetadata(const std::string& id, const std::filesystem::path& audio,
                                         const Json* startDocument) const {
    if (!isValidUUID(id)) throw RecorderError(_("Invalid recording."));
    LevelScan scan = scanLevels(audio, true);
    AudioStats stats;
    stats.frames = scan.frames;
    stats.sampleRate = scan.sampleRate;
    stats.peak = scan.peak;

    const Json none = Json::object();
    const Json& start = startDocument ? *startDocument : none;
    const std::string title = stringMember(start, "title").value_or(_("Your browser recording"));
    std::optional<double> created = numberMember(start, "created");
    if (!created) {
        // The file was last written when the recording ended.
        struct stat st {};
        const double ended = ::stat(audio.c_str(), &st) == 0
                                 ? static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9
                                 : (env_.now ? env_.now() : 0.0);
        created = (ended - stats.duration()) * 1000.0;
    }
    Json document = savedDocument(id, title, *created, stats, scan.channels, std::move(scan.envelope), "");
    document["note"] =
        stats.peak > 0.00001f ? std::string(_(kRecoveredNote)) : std::string(_(kRecoveredNote)) + " " + silentNote("");
    // What the browser's player reported while it recorded.
    for (const char* key : {"mediaMarks", "mediaPlayer"})
        if (auto it = start.find(key); it != start.end()) document[key] = *it;
    return document;
}

Json RecordingLibrary::updateMetadata(const std::string& id, const Json& changes) const {
    const auto locked = lockDocument(id);
    Json document = readMetadata(id);
    const Json noChanges = Json::object();
    const Json& given = changes.is_object() ? changes : noChanges;

    for (const char* key : {"title", "titleEdited", "sourceTitle", "settings", "trackNames"}) {
        auto it = given.find(key);
        if (it != given.end()) document[key] = *it;
    }

    if (auto it = given.find("tags"); it != given.end()) document["tags"] = sanitizedTags(*it);

    // Per-track maps are replaced whole; keys become canonical anchors and a
    // member whose value does not pass is dropped.
    auto replaceTrackMap = [&](const char* key, const auto& valueOf) {
        auto it = given.find(key);
        if (it == given.end() || !it->is_object()) return;
        Json map = Json::object();
        std::size_t seen = 0;
        for (auto member = it->begin(); member != it->end() && seen < kTrackTagMemberLimit; ++member, ++seen) {
            auto anchor = parseTrackKeyNumber(member.key());
            if (!anchor) continue;
            if (std::optional<Json> value = valueOf(member.value())) map[formatTrackKey(*anchor)] = std::move(*value);
        }
        document[key] = std::move(map);
    };
    replaceTrackMap("trackTags", [](const Json& tags) { return std::optional<Json>(sanitizedTags(tags)); });
    // The recording an online identification named, added by the user's pick
    // of a suggestion.
    replaceTrackMap("trackIdentifications", [](const Json& value) -> std::optional<Json> {
        auto recording = value.is_object() ? stringMember(value, "musicBrainzRecordingId") : std::nullopt;
        if (!recording || !isValidUUID(*recording)) return std::nullopt;
        std::string lower = *recording;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return Json{{"musicBrainzRecordingId", lower}};
    });
    // Pictures are named, never given as paths: only names of the artwork
    // folder's form are kept.
    replaceTrackMap("trackArt", [](const Json& value) -> std::optional<Json> {
        if (!value.is_string() || !isArtworkFileName(value.get<std::string>())) return std::nullopt;
        return value;
    });

    if (auto title = stringMember(document, "title")) document["title"] = firstCharacters(*title, kTitleCharacterLimit);
    // Documents written before levels were stored compactly shrink as soon
    // as they are rewritten.
    compactEnvelope(document);

    writeMetadata(document);
    return document;
}

}  // namespace karvona
