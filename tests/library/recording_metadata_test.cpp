/*
 * Exercises the recording metadata code from the bottom up: text cleaning, cutting and track keys
 * first, then tag resolution, then JSON documents written, read, updated and built on disk. The
 * pure tests feed tables of cases to one function, while the disk tests share the fixture's
 * library and inspect the files left in its root. UpdateTest stores a base document before a test
 * starts, and its update() holds the reply against the stored file. The envelope tests write a
 * sound file before calling makeMetadata, because the levels and channel count come from the audio
 * while frames, rate and peak come from the AudioStats passed in.
 */
#include "library/recording_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "common/recorder_error.h"
#include "common/temp_files.h"
#include "common/uuid.h"
#include "library/envelope.h"
#include "library/library_fixture.h"

namespace karvona {
namespace {

namespace fs = std::filesystem;
using testing::kIdA;
using testing::kIdB;
using testing::LibraryTest;
using testing::recorderErrorOf;

// Four emoji joined by three zero width joiners: seven code points and 25 bytes in UTF-8, but one
// extended grapheme cluster. A cut that counted bytes or code points would split it, so it shows
// up such a mistake.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";

// A count of zero or less gives an empty string.
std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// ---- Pure helpers ---------------------------------------------------------

TEST(CleanedTagValue, RemovesBreaksTrimsSpacesAndKeeps500Characters) {
    struct Case {
        std::string input, expected;
    };
    // Order of work: breaks and NUL go first, then outer spaces, then the cut to 500, then spaces
    // once more. In the last case 498 letters, 2 spaces and 10 letters are cut to 500, which
    // leaves the 2 spaces at the end, and the second trim brings the result to 498. The literals
    // around \x0B and \x0C are split because a hex escape would swallow the following d or e, and
    // the NUL case gives its length because a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"  A\nB  ", "AB"},
        {"   ", ""},
        {"a\r\nb\rc\x0B"
         "d\x0C"
         "e",
         "abcde"},
        {"x\u0085y\u2028z\u2029!", "xyz!"},
        {std::string("nu\0l", 4), "nul"},
        // Tab, no-break space, ideographic and em spaces are trimmed; a zero
        // width space (not a space separator) is not; inner spaces stay.
        {"\t\u00A0\u3000 a b \u2003\t", "a b"},
        {"\u200Bx", "\u200Bx"},
        // A break between spaces: removed first, then the spaces trimmed.
        {" \n x \n ", "x"},
        {repeated("e\u0301", 600), repeated("e\u0301", 500)},
        {repeated(kFamily, 501), repeated(kFamily, 500)},
        {repeated("a", 500), repeated("a", 500)},
        // The cut ends on spaces: they go as well, so a clean value stays clean.
        {repeated("a", 498) + "  " + repeated("b", 10), repeated("a", 498)},
    };
    // The input is streamed so that a failure names its case.
    for (const auto& c : cases) EXPECT_EQ(cleanedTagValue(c.input), c.expected) << c.input;
}

// The limit counts what a reader sees as one character. In the first case 239 letters plus the
// family make exactly 240 characters, although they take 264 bytes, so only "bc" is dropped.
TEST(FirstCharacters, CountsExtendedGraphemeClusters) {
    EXPECT_EQ(firstCharacters(repeated("a", 239) + kFamily + "bc", 240), repeated("a", 239) + kFamily);
    EXPECT_EQ(firstCharacters(repeated(kFamily, 241), 240), repeated(kFamily, 240));
    // Flags are pairs of regional indicators; Hangul jamo compose.
    const std::string flags = "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7";
    // Four regional indicators form two flags, so one character keeps the first two code points
    // and never half a flag.
    EXPECT_EQ(firstCharacters(flags, 1), "\U0001F1E9\U0001F1EA");
    // A leading consonant, a vowel and a trailing consonant together make one syllable and count
    // once.
    EXPECT_EQ(firstCharacters("\u1100\u1161\u11A8x", 1), "\u1100\u1161\u11A8");
    // CR followed by LF is a single cluster, so a limit of 1 keeps both.
    EXPECT_EQ(firstCharacters("\r\nx", 1), "\r\n");
    // A limit of zero gives nothing, and a text shorter than the limit comes back whole.
    EXPECT_EQ(firstCharacters("abc", 0), "");
    EXPECT_EQ(firstCharacters("", 5), "");
}

// The number must fill the whole name: a space before or after it, or an exponent without digits,
// refuses the name. Plain strtod would skip leading white space and take "inf" and "nan", so those
// cases pin down the stricter rule. "1e400" overflows a double and is refused. "-1e-7" is refused
// for its sign even though it would print as zero with six decimals.
TEST(TrackKeyNumber, AcceptsWholeFiniteNonNegativePosixNumbers) {
    struct Case {
        std::string name;
        std::optional<double> expected;
    };
    // The NUL case is written as two literals because "\02" would be read as one octal escape; its
    // length of 3 keeps the text behind the NUL, which must make the name invalid.
    const std::vector<Case> cases = {
        {"12.5", 12.5},
        {"1e1", 10.0},
        {"0x1p3", 8.0},
        {"0X1P-1", 0.5},
        {"+2", 2.0},
        {"0", 0.0},
        {"1.5e-3", 0.0015},
        {".5", 0.5},
        {"abc", {}},
        {"-1", {}},
        {" 3", {}},
        {"\t3", {}},
        {"\n3", {}},
        {"3 ", {}},
        {"", {}},
        {"1,5", {}},
        {"inf", {}},
        {"nan", {}},
        {"1e400", {}},
        {"-1e-7", {}},
        {"0x", {}},
        {"1e", {}},
        {std::string("1\0"
                     "2",
                     3),
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseTrackKeyNumber(c.name), c.expected) << c.name;

    // Negative zero equals 0.0 under EXPECT_EQ, so the table could not tell them apart; signbit
    // can. The sign matters because formatTrackKey keeps it, which makes "-0.000000" a different
    // key from "0.000000".
    auto negativeZero = parseTrackKeyNumber("-0");
    ASSERT_TRUE(negativeZero.has_value());
    EXPECT_TRUE(std::signbit(*negativeZero));
}

// Track keys are looked up as text, so one number must give the same six-decimal string wherever
// it is formatted. The loop covers values close to a rounding step, values that vanish to zero and
// the largest double.
TEST(TrackKey, FormatsLikePrintfInThePosixLocale) {
    EXPECT_EQ(formatTrackKey(12.5), "12.500000");
    EXPECT_EQ(formatTrackKey(0), "0.000000");
    // The test runs in the C locale, where printf itself is the reference.
    for (double value : {0.0000005, 0.0000015, 2.5e-7, 1.0000005, 123456.7890125, 1e-300, 5e-324, 9007199254740993.0,
                         1.7976931348623157e308}) {
        // The largest double has 309 digits before the point; with the point, six decimals and the
        // terminator that is 317 bytes, so 400 is enough.
        char expected[400];
        std::snprintf(expected, sizeof expected, "%.6f", value);
        EXPECT_EQ(formatTrackKey(value), expected);
    }
    // Large values are written out in full, without an exponent.
    EXPECT_EQ(formatTrackKey(1e20), "100000000000000000000.000000");
    EXPECT_EQ(formatTrackKey(-0.0), "-0.000000");

    struct Case {
        Json track;
        std::optional<std::string> expected;
    };
    // The key comes from the track's "anchor", which must be a JSON number of zero or more,
    // integer or not. The string "12.5" is refused here although parseTrackKeyNumber takes that
    // same text as a member name.
    const std::vector<Case> cases = {
        {{{"anchor", 12.5}}, "12.500000"}, {{{"anchor", 0}}, "0.000000"}, {{{"anchor", 7u}}, "7.000000"},
        {{{"anchor", -0.0}}, "-0.000000"}, {{{"anchor", "12.5"}}, {}},    {{{"anchor", -1}}, {}},
        {{{"anchor", nullptr}}, {}},       {{{"name", "x"}}, {}},         {Json::array({1}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(trackTagKey(&c.track), c.expected) << c.track;
    // A null pointer stands for no track and gives no key.
    EXPECT_EQ(trackTagKey(nullptr), std::nullopt);
}

// Input that is not an object gives an empty object rather than an error, so callers can merge the
// result without checking it.
TEST(SanitizedTags, KeepsOnlyStringValuesOfTheEightKeys) {
    EXPECT_EQ(sanitizedTags("text"), Json::object());
    EXPECT_EQ(sanitizedTags(nullptr), Json::object());
    EXPECT_EQ(sanitizedTags(Json::array({"title"})), Json::object());
    Json all = Json::object();
    // Each key's value is its own name with a space before and a line break after, for example "
    // title\n", so the result shows both that the key was kept and that its value was cleaned.
    for (const char* key : kTagKeys) all[key] = std::string(" ") + key + "\n";
    all["extra"] = "x";
    // Replaces a valid year by a number: the member must be dropped, not turned into the text
    // "2024".
    all["year"] = 2024;
    Json expected = Json::object();
    for (const char* key : kTagKeys) expected[key] = key;
    expected.erase("year");
    EXPECT_EQ(sanitizedTags(all), expected);
}

// At recording level the title comes from the tags, then the document's title, then "Recording".
// At track level the recording's tags are the base and the track's tags go over them, but the
// title is taken from the track's own tags, then its name, then "Track"; the recording's title is
// not inherited.
TEST(EffectiveTags, ResolvesTrackAndRecordingLevels) {
    // The members of trackTags are named by formatted keys, so anchor 12.5 finds "12.500000" and
    // anchor 3 finds "3.000000". Anchor 4 has no entry and shows what a track gets without tags of
    // its own.
    const Json recording = {
        {"title", "Rec"},
        {"tags", {{"title", "R"}, {"album", "Y"}}},
        {"trackTags", {{"12.500000", {{"artist", " X\n"}}}, {"3.000000", {{"title", "Own"}, {"genre", "G"}}}}}};
    struct Case {
        const char* what;
        Json document;
        // Unset means no track was asked for. A track whose anchor is missing, negative or a
        // string ends up at recording level too.
        std::optional<Json> track;
        Json expected;
    };
    // Traced for anchor 12.5 and name "Song": the base is title "R" and album "Y", the track adds
    // artist " X\n" cleaned to "X", and "Song" replaces "R". The length 12 in the cleaned track
    // name counts bytes: U+2028 takes three of them, and the NUL inside would otherwise end the
    // text.
    const std::vector<Case> cases = {
        {"no track, no tags", {{"title", "Rec"}}, {}, {{"title", "Rec"}}},
        {"no string title", {{"title", 5}}, {}, {{"title", "Recording"}}},
        {"not an object", Json::array(), {}, {{"title", "Recording"}}},
        {"recording tags win over the title", recording, {}, {{"title", "R"}, {"album", "Y"}}},
        {"recording title cleaned like a tag", {{"title", " T\n"}}, {}, {{"title", "T"}}},
        {"nothing left of the title", {{"title", " \n\t"}}, {}, {{"title", "Recording"}}},
        {"track tags over recording tags, track name as title",
         recording,
         Json{{"anchor", 12.5}, {"name", "Song"}},
         {{"album", "Y"}, {"artist", "X"}, {"title", "Song"}}},
        {"no track name", recording, Json{{"anchor", 12.5}}, {{"album", "Y"}, {"artist", "X"}, {"title", "Track"}}},
        {"track's own title",
         recording,
         Json{{"anchor", 3}, {"name", "Song"}},
         {{"album", "Y"}, {"genre", "G"}, {"title", "Own"}}},
        {"track name cleaned like a tag",
         recording,
         Json{{"anchor", 4}, {"name", std::string(" N\0a\r\nme\u2028 ", 12)}},
         {{"album", "Y"}, {"title", "Name"}}},
        {"nothing left of the track name",
         recording,
         Json{{"anchor", 4}, {"name", "\n "}},
         {{"album", "Y"}, {"title", "Track"}}},
        {"trackTags not an object",
         {{"title", "Rec"}, {"trackTags", "x"}},
         Json{{"anchor", 0}, {"name", 7}},
         {{"title", "Track"}}},
        {"string anchor", recording, Json{{"anchor", "12.5"}, {"name", "Song"}}, {{"title", "R"}, {"album", "Y"}}},
        {"negative anchor", recording, Json{{"anchor", -12.5}}, {{"title", "R"}, {"album", "Y"}}},
        {"missing anchor", {{"title", "Rec"}}, Json{{"name", "Song"}}, {{"title", "Rec"}}},
    };
    for (const auto& c : cases) {
        // Points into the case itself, which outlives the call.
        const Json* track = c.track ? &*c.track : nullptr;
        EXPECT_EQ(effectiveTags(c.document, track), c.expected) << c.what;
    }
}

// ---- Documents on disk ------------------------------------------------------

class MetadataTest : public LibraryTest {
protected:
    // Parses the file directly instead of calling readMetadata, which sets "id" from the file name
    // and would hide what was really stored.
    Json stored(const std::string& id = kIdA) const { return Json::parse(readWholeFile(file(id + ".json"))); }
};

// Members are sorted at every depth, no white space is added, and the accented letter is stored as
// UTF-8 rather than as an escape. The exact text is compared, so a change in any of these shows.
TEST_F(MetadataTest, WritesCompactSortedJsonNamedByTheDocumentsId) {
    Json document = {{"id", kIdA}, {"b", 1}, {"a", {1, {{"z", 1}, {"y", nullptr}}}}, {"t", "\u00E9"}};
    library->writeMetadata(document);
    EXPECT_EQ(readWholeFile(file(std::string(kIdA) + ".json")),
              std::string("{\"a\":[1,{\"y\":null,\"z\":1}],\"b\":1,\"id\":\"") + kIdA + "\",\"t\":\"\u00E9\"}");
    EXPECT_EQ(library->readMetadata(kIdA), document);

    // A copy under another name is read, and so written back, as the
    // recording its file names; the original keeps its document.
    put(std::string(kIdB) + ".json", document.dump());
    // The text under B's name still says "id" A; reading it must put B there. writeMetadata
    // chooses the file by that member, so a stale id would send the next write over A's document.
    Json copied = library->readMetadata(kIdB);
    EXPECT_EQ(copied["id"], kIdB);
    copied["title"] = "x";
    library->writeMetadata(copied);
    EXPECT_EQ(stored(kIdB)["title"], "x");
    EXPECT_EQ(stored(kIdA), document);

    // No temporary files stay behind.
    EXPECT_EQ(entries(library->root()),
              (std::vector<std::string>{std::string(kIdA) + ".json", std::string(kIdB) + ".json"}));
}

// An id that is absent, not a string, or sought in something that is not an object counts as
// missing; a string that is no valid id is a different error.
TEST_F(MetadataTest, WriteFailures) {
    EXPECT_EQ(recorderErrorOf([&] { library->writeMetadata({{"title", "x"}}); }), "Missing recording ID.");
    EXPECT_EQ(recorderErrorOf([&] { library->writeMetadata({{"id", 5}}); }), "Missing recording ID.");
    EXPECT_EQ(recorderErrorOf([&] { library->writeMetadata(Json::array({kIdA})); }), "Missing recording ID.");
    EXPECT_EQ(recorderErrorOf([&] { library->writeMetadata({{"id", "abc"}}); }), "Invalid recording.");
    // Invalid UTF-8 cannot be serialised; the serialiser's error passes through.
    EXPECT_THROW(library->writeMetadata({{"id", kIdA}, {"title", "\xFF"}}), PlatformError);

    // A failed write leaves the previous file intact.
    library->writeMetadata({{"id", kIdA}, {"title", "old"}});
    // Without write permission on the directory no new file can be created in it, which makes the
    // write fail while the old document stays readable.
    fs::permissions(library->root(), fs::perms::owner_read | fs::perms::owner_exec);
    // A privileged user may write in spite of the permission bits, and then the write would not
    // fail, so the check is made only where access() confirms the refusal.
    if (::access(library->root().c_str(), W_OK) != 0) {
        EXPECT_THROW(library->writeMetadata({{"id", kIdA}, {"title", "new"}}), PlatformError);
        EXPECT_EQ(stored()["title"], "old");
    }
    // Permission has to come back before the directory's files can be removed again.
    fs::permissions(library->root(), fs::perms::owner_all);
    // Neither the refused directory nor the earlier text that could not be serialised may leave
    // another file behind.
    EXPECT_EQ(entries(library->root()), std::vector<std::string>{std::string(kIdA) + ".json"});
}

// A malformed id is a RecorderError with a message, while a valid id without a document is a
// PlatformError that carries the system's error number.
TEST_F(MetadataTest, ReadFailures) {
    EXPECT_EQ(recorderErrorOf([&] { library->readMetadata("abc"); }), "Invalid recording.");
    try {
        library->readMetadata(kIdA);
        ADD_FAILURE();
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
}

// Every way of reading a document takes and refuses the same ones, and says
// why in the same words: the list (which steps over the envelope), the whole
// document ("get", "update") and the one for drawing.
TEST_F(MetadataTest, TheListAndEveryReadAgreeOnDamagedDocuments) {
    // 600 levels, beyond the limit of 512 named in the message below.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    constexpr const char* kNumber = "it holds a number that is malformed or too large";
    constexpr const char* kDamaged = "its text is damaged";
    constexpr const char* kText = "it holds a text that is malformed";
    constexpr const char* kNotDetails = "it does not hold a recording's details";
    const std::string kDeep = "it nests arrays or objects more than 512 levels deep";
    // Numbers too large for a double make a document unreadable, but ones too small do not: 1e400
    // is refused and 1e-400 is accepted. An envelope that is not an array is no damage either. The
    // texts put faults both inside and outside the envelope, since the list steps over it and
    // could otherwise miss what the other reads refuse.
    struct Case {
        const char* name;
        std::string text;
        std::string reason;  // empty: readable
    } cases[] = {
        {"an envelope number out of range", R"({"title":"x","envelope":[0.5,1e400]})", kNumber},
        {"another number out of range", R"({"title":1e400,"envelope":[0.5]})", kNumber},
        {"a malformed envelope", R"({"title":"x","envelope":[0.5,,0.25]})", kDamaged},
        {"an envelope cut short", R"({"title":"x","envelope":[0.5,0.25)", kDamaged},
        {"a bad word in the envelope", R"({"title":"x","envelope":[0.5,tru]})", kDamaged},
        {"a malformed number in the envelope", R"({"envelope":[0.5,01]})", kNumber},
        {"levels too damaged to count", R"({"envelope":[0,1844A7,:x,"x"]})", kNumber},
        {"NUL bytes and garbage after the object", std::string(R"({"title":"x"})") + std::string(3, '\0') + "junk",
         kDamaged},
        {"a second object after the first", R"({"title":"x"} {"title":"y"})",
         "something follows the end of its details"},
        {"a word after the object", R"({"title":"x"} more)", kDamaged},
        {"cut short", R"({"id":)", kDamaged},
        {"empty", "", "it is empty"},
        {"an array", "[1]", kNotDetails},
        {"a string", R"("x")", kNotDetails},
        {"not UTF-8", "{\"title\":\"\xff\"}", "it is not UTF-8 text"},
        {"a lone surrogate", R"({"title":"\ud800"})", kDamaged},
        {"a lone surrogate in the envelope", R"({"envelope":[0.5,"\ud800"]})", kDamaged},
        {"a raw tab in a text", "{\"title\":\"a\tb\"}", kText},
        {"nested too deep", R"({"settings":)" + deep + "}", kDeep},
        {"nested too deep in the envelope", R"({"envelope":[0.5,)" + deep + "]}", kDeep},
        {"levels of every kind", R"({"envelope":[0,1,-0,1e-400,18446744073709551615,1e308,null,"x",[1]]})", ""},
        {"an envelope that is no array", R"({"envelope":{"a":1},"title":"\u00e9"})", ""},
        {"no members", "{}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = newUUID();
        const std::string path = file(id + ".json").string();
        put(id + ".caf", "audio");
        put(id + ".json", c.text);

        std::vector<std::string> reported;
        // The list does not throw for a damaged document; it leaves the recording out and hands
        // the reason to this callback.
        library->onUnreadableDocument = [&](const std::string& message) { reported.push_back(message); };
        bool listed = false;
        for (const auto& document : library->listRecordings()) listed = listed || document["id"] == id;

        std::string opened, drawn;
        Json whole;
        try {
            // An empty text after the call means the read succeeded. Only RecorderError is caught,
            // so another type of exception fails the test.
            whole = library->readMetadata(id);
        } catch (const RecorderError& error) {
            opened = error.what();
        }
        try {
            // Only the refusal matters here, so the document returned is dropped.
            library->readMetadataForDrawing(id, 4);
        } catch (const RecorderError& error) {
            drawn = error.what();
        }
        EXPECT_EQ(drawn, opened);
        if (c.reason.empty()) {
            EXPECT_TRUE(listed);
            EXPECT_TRUE(reported.empty());
            EXPECT_EQ(opened, "");
            // The readable texts hold no id, so the one expected is taken from the file name.
            Json expected = Json::parse(c.text);
            expected["id"] = id;
            EXPECT_EQ(whole, expected);
        } else {
            EXPECT_FALSE(listed);
            const std::string message = "Could not read the recording \u201C" + path + "\u201D: " + c.reason + ".";
            EXPECT_EQ(opened, message);
            // Exactly one report, and it wraps the same message that the direct reads throw.
            ASSERT_EQ(reported.size(), 1u);
            EXPECT_EQ(reported[0], "A recording is left out of the list. " + message);
        }
        // Removed before the next pass, otherwise the next listing would report this document
        // again and the count of one would fail.
        fs::remove(file(id + ".json"));
        fs::remove(file(id + ".caf"));
    }
}

// Two documents of the same id, with 0 and 40000 levels, replace each other while another thread
// reads. Any other count, or an error from a read, means that a half-written or missing file was
// seen.
TEST_F(MetadataTest, AReaderNeverSeesAPartialDocument) {
    // Documents of a few hundred kilobytes take many write calls each.
    Json small = {{"id", kIdA}, {"envelope", Json::array()}};
    Json large = {{"id", kIdA}, {"envelope", std::vector<double>(40000, 0.123456789)}};
    library->writeMetadata(small);

    // Shared by both threads, hence atomic. The reader only counts, and the checks are made after
    // it has been joined.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            try {
                Json document = library->readMetadata(kIdA);
                std::size_t n = document.at("envelope").size();
                if (n != 0 && n != 40000) ++bad;
            } catch (const std::exception&) {
                // An exception that left the thread function would end the whole program, so it is
                // counted instead.
                ++bad;
            }
            ++reads;
        }
    });
    // Even passes write the large document and odd ones the small, so the size changes with each
    // write, starting from the small one stored above.
    for (int i = 0; i < 150; ++i) library->writeMetadata(i % 2 ? small : large);
    // Let the reader overlap the writes at least a little even on a busy machine.
    for (int i = 0; i < 50 && reads.load() < 20; ++i) library->writeMetadata(i % 2 ? small : large);
    // Must come before join(), because the reader loops until it sees this flag.
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

// ---- Updates --------------------------------------------------------------

class UpdateTest : public MetadataTest {
protected:
    // Writes from the constructor, so it depends on the base fixture having its library ready
    // before SetUp would run.
    UpdateTest() {
        base = {{"id", kIdA},
                {"title", "Old"},
                {"state", "saved"},
                {"settings", {{"x", 1}}},
                {"tags", {{"artist", "Old"}}},
                {"trackTags", {{"1.000000", {{"title", "keep"}}}}}};
        library->writeMetadata(base);
    }
    // Applies the changes; the reply must be what was stored.
    Json update(const Json& changes) {
        Json result = library->updateMetadata(kIdA, changes);
        EXPECT_EQ(result, stored());
        return result;
    }
    // What the tests expect to find stored; a test may change it and write it again.
    Json base;
};

// Members of the changes replace the stored ones whole and are not merged: setting only a genre
// removes the stored artist, and new trackTags drop the "1.000000" entry of base.
TEST_F(UpdateTest, AppliesEachRule) {
    struct Case {
        const char* what;
        Json changes;
        Json expected;  // the members of base that change, null for a stored null
    };
    // Track names go through the number parser and formatter, so "1e1" becomes "10.000000" and
    // "abc" is dropped. "10" and "1e1" meet at one key; members are visited in sorted order, "10"
    // first, so the value of "1e1" stays. An entry of trackTags that is not an object is kept as
    // an empty one, whereas in trackIdentifications an entry without a valid id disappears.
    const std::vector<Case> cases = {
        {"empty change object", Json::object(), Json::object()},
        {"page members copied whatever their type; others ignored",
         {{"titleEdited", true},
          {"sourceTitle", 5},
          {"settings", nullptr},
          {"trackNames", {1, "a"}},
          {"state", "hacked"},
          {"id", kIdB},
          {"envelope", 1}},
         {{"titleEdited", true}, {"sourceTitle", 5}, {"settings", nullptr}, {"trackNames", {1, "a"}}}},
        {"tags cleaned",
         {{"tags", {{"artist", "  A\nB  "}, {"year", 2024}, {"mood", "x"}}}},
         {{"tags", {{"artist", "AB"}}}}},
        {"tag of spaces stored empty", {{"tags", {{"genre", "   "}}}}, {{"tags", {{"genre", ""}}}}},
        {"string tags", {{"tags", "text"}}, {{"tags", Json::object()}}},
        {"null tags", {{"tags", nullptr}}, {{"tags", Json::object()}}},
        {"track keys",
         {{"trackTags",
           {{"12.5", {{"artist", "a"}}},
            {"abc", Json::object()},
            {"-1", Json::object()},
            {" 3", Json::object()},
            {"1e1", {{"title", "t"}}},
            {"0x1p3", {{"genre", " g "}}}}}},
         {{"trackTags",
           {{"12.500000", {{"artist", "a"}}}, {"10.000000", {{"title", "t"}}}, {"8.000000", {{"genre", "g"}}}}}}},
        {"the later of two names of one key wins",
         {{"trackTags", {{"10", {{"artist", "first"}}}, {"1e1", {{"artist", "last"}}}, {"-0", "x"}}}},
         {{"trackTags", {{"10.000000", {{"artist", "last"}}}, {"-0.000000", Json::object()}}}}},
        {"empty trackTags replace", {{"trackTags", Json::object()}}, {{"trackTags", Json::object()}}},
        {"array trackTags ignored", {{"trackTags", {1, 2}}}, Json::object()},
        {"null trackTags ignored", {{"trackTags", nullptr}}, Json::object()},
        {"non-string title left alone", {{"title", 42}}, {{"title", 42}}},
        {"recordings of tracks: valid ids only, lower case, under track keys",
         {{"trackIdentifications",
           {{"12.5", {{"musicBrainzRecordingId", "CD2E7C47-16F5-46C6-A37C-A1EB7BF599FF"}, {"other", 1}}},
            {"3", {{"musicBrainzRecordingId", "not-an-id"}}},
            {"abc", {{"musicBrainzRecordingId", kIdB}}},
            {"4", "x"}}}},
         {{"trackIdentifications",
           {{"12.500000", {{"musicBrainzRecordingId", "cd2e7c47-16f5-46c6-a37c-a1eb7bf599ff"}}}}}}},
    };
    for (const auto& c : cases) {
        // Stored afresh so that no case builds on the changes of the one before.
        library->writeMetadata(base);
        Json expected = base;
        // Assigns whole members, so a null in the case expects a stored null, not a removed
        // member.
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it) expected[it.key()] = it.value();
        EXPECT_EQ(update(c.changes), expected) << c.what;
    }
}

// The limit counts grapheme clusters, as in firstCharacters: 240 families are 6000 bytes and stay
// whole, while the 241st accented letter is cut together with its accent.
TEST_F(UpdateTest, TitlesAreCutTo240Characters) {
    struct Case {
        std::string title, expected;
    };
    const std::vector<Case> cases = {
        {repeated("t", 300), repeated("t", 240)},
        {repeated("a", 239) + kFamily + repeated("b", 60), repeated("a", 239) + kFamily},
        {repeated(kFamily, 240), repeated(kFamily, 240)},
        {repeated("e\u0301", 241), repeated("e\u0301", 240)},
    };
    for (const auto& c : cases) EXPECT_EQ(update({{"title", c.title}})["title"], c.expected);

    // A long title already stored is cut by any update.
    base["title"] = repeated("s", 250);
    library->writeMetadata(base);
    // The changes are empty, so the cut cannot depend on a title being sent.
    EXPECT_EQ(update(Json::object())["title"], repeated("s", 240));
}

TEST_F(UpdateTest, UsesOnlyTheFirst5000TrackTagMembers) {
    // "!…" names sort before "7", so "7" is the last member in iteration order.
    auto changesWith = [](int invalidNames) {
        Json trackTags = Json::object();
        // These names are no numbers and store nothing, but they still use up the limit.
        for (int i = 0; i < invalidNames; ++i) trackTags["!" + std::to_string(10000 + i)] = Json::object();
        trackTags["7"] = {{"title", "seven"}};
        return Json{{"trackTags", trackTags}};
    };
    // 4999 refused names and "7" make 5000 members, so "7" is just inside. With 5000 before it,
    // "7" is number 5001 and is not looked at.
    EXPECT_EQ(update(changesWith(4999))["trackTags"], (Json{{"7.000000", {{"title", "seven"}}}}));
    EXPECT_EQ(update(changesWith(5000))["trackTags"], Json::object());
}

// A user copied recording A's files under B's name: B's document still says
// "id" A. Whatever path reaches it, it stays B's and A keeps its own.
TEST_F(UpdateTest, ACopyThatNamesAnotherRecordingStaysItsOwn) {
    // Kept as raw text, so that even a rewrite with equal content but different bytes would be
    // noticed.
    const std::string original = readWholeFile(file(std::string(kIdA) + ".json"));
    put(std::string(kIdB) + ".json", original);
    put(std::string(kIdA) + ".caf");
    put(std::string(kIdB) + ".caf");

    // The file is chosen by the id passed in. If the "id" inside B's text decided, this change
    // would land in A's document.
    const Json updated = library->updateMetadata(kIdB, {{"tags", {{"artist", "Copy"}}}});
    EXPECT_EQ(updated["id"], kIdB);
    EXPECT_EQ(stored(kIdB), updated);
    EXPECT_EQ(readWholeFile(file(std::string(kIdA) + ".json")), original);
    EXPECT_EQ(library->readMetadata(kIdB)["tags"], (Json{{"artist", "Copy"}}));

    // If the copy were listed under the id in its text, both entries would be A and the set would
    // hold one member.
    std::set<std::string> listed;
    for (const auto& document : library->listRecordings()) listed.insert(document["id"].get<std::string>());
    EXPECT_EQ(listed, (std::set<std::string>{kIdA, kIdB}));
}

TEST_F(UpdateTest, FailuresChangeNothing) {
    EXPECT_EQ(recorderErrorOf([&] { library->updateMetadata("abc", {{"title", "x"}}); }), "Invalid recording.");
    // An update does not create a document: a valid id with no file is an error and leaves no
    // file.
    EXPECT_THROW(library->updateMetadata(kIdB, {{"title", "x"}}), PlatformError);
    EXPECT_FALSE(fs::exists(file(std::string(kIdB) + ".json")));

    // A document that is not an object is never written over.
    put(std::string(kIdB) + ".json", "[\"kept\"]");
    // Only the end is compared, because the message begins with the path of the file.
    EXPECT_THAT(recorderErrorOf([&] {
                    library->updateMetadata(kIdB, {{"title", "x"}});
                }),
                ::testing::EndsWith("it does not hold a recording's details."));
    EXPECT_EQ(readWholeFile(file(std::string(kIdB) + ".json")), "[\"kept\"]");
}

// ---- The saved document ------------------------------------------------------

// Writes a 16-bit WAVE file with libsndfile, one vector per channel.
void writeWav(const fs::path& path, int rate, const std::vector<std::vector<float>>& channels) {
    SF_INFO info{};
    info.samplerate = rate;
    // One channel per vector, so a single empty vector makes a mono file without frames.
    info.channels = static_cast<int>(channels.size());
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // ASSERT macros only return from the function they stand in, and need it to return void; the
    // calling test goes on.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> interleaved;
    // The first channel sets the length, and the others must have at least as many samples because
    // they are indexed up to it.
    const std::size_t frames = channels.empty() ? 0 : channels[0].size();
    // WAVE samples are interleaved: one sample of each channel for frame 0, then frame 1, and so
    // on.
    for (std::size_t i = 0; i < frames; ++i)
        for (const auto& channel : channels) interleaved.push_back(channel[i]);
    // The count is in frames, not in single samples.
    sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(frames));
    sf_close(file);
}

// Builds a signal from runs of equal samples: {{960, 0.5f}, {80, 0.25f}} gives 1040 samples.
// Counts must not be negative, as they are cast to an unsigned size.
std::vector<float> segments(std::initializer_list<std::pair<int, float>> parts) {
    std::vector<float> out;
    for (auto [count, value] : parts) out.insert(out.end(), static_cast<std::size_t>(count), value);
    return out;
}

// The 2000 frames split into 960, 960 and 80, so three levels are expected, each the root mean
// square of the louder channel.
TEST_F(MetadataTest, MakesTheSavedDocumentWithA20msEnvelope) {
    // 960-frame chunks at 48000 Hz; the last one is short. The louder channel
    // of each chunk gives its level.
    writeWav(file(std::string(kIdA) + ".wav"), 48000,
             {segments({{960, 0.5f}, {960, 0.0f}, {80, 0.25f}}),
              segments({{960, -0.25f}, {480, 0.1f}, {480, -0.1f}, {80, 0.0f}})});
    // No channel count is set here; the 2 expected below comes from the file.
    AudioStats stats;
    stats.frames = 2000;
    stats.sampleRate = 48000;
    stats.peak = 0.5f;

    Json document = library->makeMetadata(kIdA, "Title", stats, 1234.5);

    std::vector<std::string> keys;
    for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
    // The list must match completely, so an extra member fails the test as well as a missing one.
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("id", "title", "created", "state", "sampleRate", "channels",
                                                      "frames", "duration", "envelope", "originalMime", "note"));
    EXPECT_EQ(document["id"], kIdA);
    EXPECT_EQ(document["title"], "Title");
    EXPECT_EQ(document["created"], 1234.5);
    EXPECT_EQ(document["state"], "saved");
    EXPECT_EQ(document["sampleRate"], 48000);
    EXPECT_EQ(document["channels"], 2);
    EXPECT_EQ(document["frames"], 2000);
    EXPECT_DOUBLE_EQ(document["duration"].get<double>(), 2000.0 / 48000.0);
    EXPECT_EQ(document["originalMime"], "audio/wav");
    EXPECT_EQ(document["note"], "Saved");
    ASSERT_EQ(document["envelope"].size(), 3u);
    EXPECT_NEAR(document["envelope"][0].get<double>(), 0.5, 1e-4);
    // The second channel swings between 0.1 and -0.1, so its average is 0 but its root mean square
    // is 0.1.
    EXPECT_NEAR(document["envelope"][1].get<double>(), 0.1, 1e-4);
    // The short chunk is divided by its own 80 frames. Dividing by 960 would give about 0.07
    // instead of 0.25.
    EXPECT_NEAR(document["envelope"][2].get<double>(), 0.25, 1e-4);
    EXPECT_FALSE(fs::exists(file(std::string(kIdA) + ".json")));  // built, not written
}

// The levels by their definition: each chunk read on its own, each channel's
// squares summed in order.
std::vector<double> chunkByChunkLevels(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    // Throws because an ASSERT macro cannot be used in a function that returns a value.
    if (!file) throw std::runtime_error(sf_strerror(nullptr));
    const auto chunk = static_cast<sf_count_t>(info.samplerate * 0.02);
    std::vector<float> samples(static_cast<std::size_t>(chunk * info.channels));
    std::vector<double> levels;
    sf_count_t frames;
    // The last read returns fewer frames than asked for, and a read at the end returns 0 and stops
    // the loop.
    while ((frames = sf_readf_float(file, samples.data(), chunk)) > 0) {
        double level = 0;
        for (int c = 0; c < info.channels; ++c) {
            double sum = 0;
            for (sf_count_t i = 0; i < frames; ++i) {
                // Widened to double before squaring, so that sums of squared 16-bit samples stay
                // exact.
                const double x = samples[static_cast<std::size_t>(i * info.channels + c)];
                sum += x * x;
            }
            // Divides by the frames really read, so a short last chunk is not made quieter.
            level = std::max(level, std::sqrt(sum / static_cast<double>(frames)));
        }
        levels.push_back(level);
    }
    sf_close(file);
    return levels;
}

TEST_F(MetadataTest, EnvelopeMatchesTheChunkByChunkLevels) {
    struct Case {
        int channels, rate, frames, format;
    };
    // Odd lengths leave a short last chunk; 61441 frames at 48000 Hz end one
    // frame past a whole number of 64-chunk blocks. Squares of 16-bit samples
    // add up exactly in double precision, so those levels must match to the
    // bit whatever the order of the adds; float samples to rounding error.
    const std::vector<Case> cases = {
        {3, 44100, 12345, SF_FORMAT_PCM_16}, {2, 48000, 61441, SF_FORMAT_PCM_16}, {1, 22050, 4999, SF_FORMAT_PCM_16},
        {5, 8000, 1283, SF_FORMAT_PCM_16},   {2, 44100, 30001, SF_FORMAT_FLOAT},  {3, 44100, 12345, SF_FORMAT_FLOAT},
    };
    // A fixed seed, so that a failing case can be run again with the same samples.
    std::mt19937 random(5);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::uniform_real_distribution<float> gain(0.0f, 1.0f);
    AudioStats stats;
    stats.peak = 1;
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.channels) + " channels, " + std::to_string(c.frames) + " frames at " +
                                 std::to_string(c.rate) + " Hz, format " + std::to_string(c.format);
        // The cases share one path; opening it for writing replaces the file of the case before.
        const auto path = file(std::string(kIdA) + ".wav");
        SF_INFO info{};
        info.samplerate = c.rate;
        info.channels = c.channels;
        info.format = SF_FORMAT_WAV | c.format;
        SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
        // Channel gains change every 100 frames, so the loudest channel moves.
        std::vector<float> samples(static_cast<std::size_t>(c.frames) * c.channels);
        std::vector<float> gains(c.channels);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // The index counts single samples, so 100 frames are 100 times the channel count: with
            // 3 channels the gains change at sample 300. A sample's channel is its index modulo
            // the channel count.
            if (i % (100 * c.channels) == 0)
                for (auto& g : gains) g = gain(random);
            samples[i] = gains[i % c.channels] * sample(random);
        }
        sf_writef_float(out, samples.data(), c.frames);
        sf_close(out);

        stats.frames = c.frames;
        stats.sampleRate = c.rate;
        const std::vector<double> expected = chunkByChunkLevels(path);
        const std::vector<double> envelope =
            library->makeMetadata(kIdA, "t", stats, 0)["envelope"].get<std::vector<double>>();
        const auto chunk = static_cast<std::size_t>(c.rate * 0.02);
        // Rounds up so that a short last chunk counts: 61441 frames in chunks of 960 give (61441 +
        // 959) / 960 = 65 levels.
        ASSERT_EQ(envelope.size(), (c.frames + chunk - 1) / chunk) << what;
        ASSERT_EQ(expected.size(), envelope.size()) << what;
        // Levels are stored with four significant digits.
        for (std::size_t i = 0; i < envelope.size(); ++i) {
            // Exact sums allow an exact comparison after rounding to four digits. For float
            // samples a tiny difference may tip that rounding, and half a step in the fourth digit
            // is at most 5e-4 of the value, as with 1.000.
            if (c.format == SF_FORMAT_PCM_16)
                ASSERT_EQ(envelope[i], compactLevel(expected[i])) << what << ", chunk " << i;
            else
                ASSERT_NEAR(envelope[i], expected[i], 5e-4 * expected[i]) << what << ", chunk " << i;
            // Rounding a stored level again must not change it, so a document can be read and
            // written repeatedly without drift.
            ASSERT_EQ(compactLevel(envelope[i]), envelope[i]);
        }
    }
}

// An audio file without frames gives an empty array as its envelope, not null and not an error.
TEST_F(MetadataTest, SavedDocumentEdgeCases) {
    writeWav(file(std::string(kIdA) + ".wav"), 44100, {{}});
    AudioStats stats;
    stats.sampleRate = 44100;
    Json empty = library->makeMetadata(kIdA, "t", stats, 0);
    EXPECT_EQ(empty["envelope"], Json::array());
    EXPECT_EQ(empty["channels"], 1);

    struct Case {
        float peak;
        const char* note;
    };
    // The limit belongs to the silent side: a peak of exactly 0.00001f is still silent, and the
    // very next float above it is not. The file stays the same throughout, so the note follows the
    // peak in the stats.
    for (auto c : {Case{0.00001f, "This recording appears silent. Check your browser playback."},
                   Case{0.0f, "This recording appears silent. Check your browser playback."},
                   Case{std::nextafter(0.00001f, 1.0f), "Saved"}}) {
        stats.peak = c.peak;
        EXPECT_EQ(library->makeMetadata(kIdA, "t", stats, 0)["note"], c.note) << c.peak;
    }

    EXPECT_EQ(recorderErrorOf([&] { library->makeMetadata("abc", "t", stats, 0); }), "Invalid recording.");
    // Has to run before the file for B is written below, as it relies on B having no audio.
    EXPECT_THROW(library->makeMetadata(kIdB, "t", stats, 0), PlatformError);  // no audio

    // 40 Hz gives chunks of 0.8 frames: refused rather than reading forever.
    writeWav(file(std::string(kIdB) + ".wav"), 40, {segments({{100, 0.5f}})});
    // The wording is left open; only a non-empty message is required.
    EXPECT_THAT(recorderErrorOf([&] { library->makeMetadata(kIdB, "t", stats, 0); }),
                ::testing::Not(::testing::IsEmpty()));
}

}  // namespace
}  // namespace karvona
