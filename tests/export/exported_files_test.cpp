// Exported files as independent tools see them: decoders, validators, tag
// readers and sox.

#include <gtest/gtest.h>

#include <lame/lame.h>

#include <cmath>
#include <map>

#include "export/id3_tag.h"
#include "library/artwork.h"
#include "support/test_pictures.h"
#include "export_test_support.h"

namespace karvona::export_tests {
namespace {

// LAME's encoder delay plus the decoder's: where the source's first sample
// appears in a decoded MP3 without an info frame.
constexpr std::int64_t kMP3Delay = 1105;
// One AAC frame of 1024 samples that the encoder puts before the audio; it counts towards the
// expected number of frames.
constexpr std::int64_t kAACPriming = 1024;

// The range every test exports: 0.5 s to 3.2 s of a 3.5 s recording.
constexpr std::int64_t kFirst = 24000;
// (3.2 − 0.5) × 48000 samples per channel.
constexpr std::int64_t kFrames = 129600;

// The trackTags key is the track's anchor with six decimals, so "0.500000" belongs to anchor 0.5.
// Its title replaces "Nachtfahrt" from the general tags, while the other fields still come from
// those. Cyrillic, Japanese and a check mark make a wrong text encoding visible.
const Json kDocument = {
    {"title", "Session"},
    {"tags",
     {{"title", "Nachtfahrt"},
      {"artist", "Мой Исполнитель"},
      {"album", "東京 Nights"},
      {"albumArtist", "Various"},
      {"year", "2024"},
      {"trackNumber", "2/7"},
      {"genre", "Electronic"},
      {"comment", "Recorded live ✓"}}},
    {"trackTags", {{"0.500000", {{"title", "Часть 2 — 夜"}}}}},
};

// Prints the tag as JSON with frames keyed by their ID, so two frames with the same ID would show
// up as one.
const char* kMutagenScript = R"(
import json, sys
from mutagen.id3 import ID3
tag = ID3(sys.argv[1])
frames = {}
for f in tag.values():
    e = {"encoding": int(f.encoding)}
    if hasattr(f, "text"): e["text"] = [str(t) for t in f.text]
    if hasattr(f, "url"): e["url"] = f.url
    if hasattr(f, "desc"): e["desc"] = f.desc
    if hasattr(f, "lang"): e["lang"] = f.lang
    frames[f.FrameID] = e
print(json.dumps({"version": list(tag.version), "frames": frames}))
)";

// The top-level box types of an MPEG-4 file, in file order.
std::vector<std::string> topLevelBoxes(const std::string& bytes) {
    // Each box starts with a four-byte big-endian size and a four-byte type. The size includes
    // this header, so adding it to the position leads straight to the next box, and the contents
    // are skipped.
    std::vector<std::string> types;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        // Goes through unsigned char because a byte of 0x80 or more could otherwise be
        // sign-extended and spoil the combined size.
        auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])); };
        std::uint64_t size = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        types.push_back(bytes.substr(at + 4, 4));
        // A size of 1 means that the real size follows the type as a 64-bit number, as used for
        // very large boxes.
        if (size == 1 && at + 16 <= bytes.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i) size = size << 8 | byte(at + 8 + i);
        }
        // Size 0 means that the box reaches to the end of the file, so nothing can follow it.
        if (size == 0) break;
        // A size smaller than the header cannot be right, and stepping by it would land inside the
        // same box. The marker keeps the broken file visible in the result. A size of 1 with its
        // 64-bit field cut off ends here too.
        if (size < 8) {
            types.push_back("<bad size>");
            break;
        }
        at += size;
    }
    return types;
}

class ExportedFilesTest : public ExportTest {
protected:
    // Both recordings last 3.5 s (168000 ÷ 48000) and share one document. The mono one uses
    // another seed, so its samples are not a copy of a stereo channel. The members are initialised
    // in declaration order, so the samples must stay declared before the id made from them.
    ExportedFilesTest()
        : stereo(musicLike(2, 168000)),
          stereoId(addRecording(stereo, 48000, kDocument)),
          mono(musicLike(1, 168000, 48000, 5)),
          monoId(addRecording(mono, 48000, kDocument)) {}

    ProgramResult ffprobe(std::vector<std::string> args, const std::filesystem::path& file) {
        // With the log level at "error" the output holds the requested values and no banner. This
        // matters because runProgram joins standard error to standard output, and the callers
        // parse the result.
        args.insert(args.begin(), {"/usr/bin/ffprobe", "-v", "error"});
        args.push_back(file.string());
        return runProgram(args);
    }

    // Sum of squared differences between the decoded samples from `offset` on
    // and the source range, channel by channel.
    static double mismatch(const std::vector<float>& decoded, const Channels& source, std::int64_t offset) {
        // The offset counts frames, not single values: in stereo, offset 1105 starts at index 2210
        // of the interleaved data. The decoded data must hold at least (offset + kFrames) ×
        // channels values, which the caller asserts for its largest offset.
        const auto channels = static_cast<std::int64_t>(source.size());
        double sum = 0;
        for (std::int64_t i = 0; i < kFrames; ++i)
            for (std::int64_t c = 0; c < channels; ++c) {
                const double d = decoded[static_cast<std::size_t>((offset + i) * channels + c)] -
                                 source[static_cast<std::size_t>(c)][static_cast<std::size_t>(kFirst + i)];
                sum += d * d;
            }
        return sum;
    }

    // The anchor selects the track's own tags and picture. Since those tags hold a title, the name
    // here must not appear in an exported file.
    const Json track{{"start", 0.5}, {"end", 3.2}, {"anchor", 0.5}, {"name", "Unused"}};
    Channels stereo;
    std::string stereoId;
    Channels mono;
    std::string monoId;
};

// Four independent views of the same file: ffmpeg decodes it without complaint, mp3val finds
// constant bitrate, mpg123 sees no info frame, and ffprobe counts equal packets. The decoded audio
// is then aligned with the source to prove that the cut falls on the right sample.
TEST_F(ExportedFilesTest, MP3IsPlainConstantBitrateCutAtTheRightSample) {
    auto ffmpeg = tool("/usr/bin/ffmpeg", "ffmpeg");
    auto mp3val = tool("/usr/bin/mp3val", "mp3val");
    auto mpg123 = tool("/usr/bin/mpg123", "mpg123");
    // The tools are looked up before this check, so one run names each missing package. The lookup
    // has already recorded the failure; the return just skips the rest.
    if (!ffmpeg || !mp3val || !mpg123) return;

    struct Case {
        const char* name;
        bool isMono;
        std::int64_t kbps;
        // A frame covers 1152 samples, so it takes 1152 ÷ 8 × bitrate ÷ 48000 bytes: 144 × 128000
        // ÷ 48000 = 384. Mono at the same bitrate has the same size because the rate is for the
        // whole stream. These rates divide evenly, so no padding byte occurs.
        int packetBytes;
    } cases[] = {
        {"stereo 128", false, 128, 384},
        {"stereo 256", false, 256, 768},
        {"stereo 320", false, 320, 960},
        {"mono 128", true, 128, 384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = out(std::string(c.name) + ".mp3");
        exportTo(c.isMono ? monoId : stereoId, &track, AudioExportFormat::mp3(c.kbps * 1000), file);

        // With -xerror ffmpeg gives up at the first error, and at this log level a clean decode
        // prints nothing, so both the status and the empty output count.
        const auto decodeCheck =
            runProgram({*ffmpeg, "-nostdin", "-v", "error", "-xerror", "-i", file.string(), "-f", "null", "-"});
        EXPECT_EQ(decodeCheck.status, 0);
        EXPECT_EQ(decodeCheck.output, "");

        const auto validation = runProgram({*mp3val, file.string()});
        // The verdict is read from mp3val's text. Requiring "CBR" as well makes sure that it
        // really examined the file, since empty output would pass the two searches for problems.
        EXPECT_EQ(validation.output.find("WARNING"), std::string::npos) << validation.output;
        EXPECT_EQ(validation.output.find("ERROR"), std::string::npos) << validation.output;
        EXPECT_NE(validation.output.find("CBR"), std::string::npos) << validation.output;

        const auto verbose = runProgram({*mpg123, "-vvv", "-t", file.string()});
        EXPECT_EQ(verbose.status, 0);
        // These words would reveal an info frame at the start. Such a frame is an extra packet,
        // and a decoder that follows it may trim the delay that the alignment below relies on.
        for (const char* word : {"Xing", "Lame", "Info:"})
            EXPECT_EQ(verbose.output.find(word), std::string::npos) << word;

        const auto packets = ffprobe({"-select_streams", "a", "-show_entries", "packet=size", "-of", "csv=p=0"}, file);
        std::istringstream lines(packets.output);
        std::map<int, int> sizes;
        // Counts packets by size, so one entry in the map means that no packet differs from the
        // others.
        for (int size; lines >> size;) ++sizes[size];
        // The frames must cover the range plus the delay, rounded up: (129600 + 1105 + 1151) ÷
        // 1152 gives 114. The minimum of 2 plays no part at this length.
        const auto expectedFrames = std::max<std::int64_t>(2, (kFrames + kMP3Delay + 1151) / 1152);
        EXPECT_EQ(sizes, (std::map<int, int>{{c.packetBytes, static_cast<int>(expectedFrames)}}));

        // The source range starts exactly kMP3Delay samples into the decoded audio.
        const auto decoded = runProgram({*ffmpeg, "-nostdin", "-v", "error", "-i", file.string(), "-f", "f32le", "-"});
        ASSERT_EQ(decoded.status, 0);
        const auto samples = samplesOf<float>(decoded.output);
        const Channels& source = c.isMono ? mono : stereo;
        // Room for the largest offset tried below, so that mismatch does not read past the end.
        ASSERT_GE(samples.size(), static_cast<std::size_t>((kFrames + kMP3Delay + 8) * source.size()));
        std::int64_t best = -1;
        double bestMismatch = 0;
        // Tries 17 positions around the expected delay. A cut that is one sample off would move
        // the best match to a neighbouring offset. On a tie the earlier offset stays.
        for (std::int64_t offset = kMP3Delay - 8; offset <= kMP3Delay + 8; ++offset) {
            const double m = mismatch(samples, source, offset);
            if (best < 0 || m < bestMismatch) best = offset, bestMismatch = m;
        }
        EXPECT_EQ(best, kMP3Delay);
        double energy = 0;
        for (const auto& channel : source)
            for (std::int64_t i = 0; i < kFrames; ++i) energy += double(channel[kFirst + i]) * channel[kFirst + i];
        // The best of 17 offsets could still be a poor match, so the remaining error must also be
        // below 5 % of the energy of the source range.
        EXPECT_LT(bestMismatch, energy * 0.05) << "decoded audio resembles the source";
    }
}

TEST_F(ExportedFilesTest, MP3TagReadsBackAsUTF8ID3v24) {
    auto python = tool("/usr/bin/python3", "python3-mutagen");
    auto eyeD3 = tool("/usr/bin/eyeD3", "eyed3");
    if (!python || !eyeD3) return;
    const auto file = out("tagged.mp3");
    exportTo(stereoId, &track, AudioExportFormat::mp3(128000), file);

    const auto read = runProgram({*python, "-c", kMutagenScript, file.string()});
    ASSERT_EQ(read.status, 0) << read.output;
    const Json tag = Json::parse(read.output);
    EXPECT_EQ(tag["version"], (Json{2, 4, 0}));
    const Json& frames = tag["frames"];
    // Encoding 3 is UTF-8, which ID3 allows from version 2.4 on.
    for (const auto& [id, frame] : frames.items()) EXPECT_EQ(frame["encoding"], 3) << id;
    // TIT2 comes from the track's own tags, the other descriptive fields from the recording's.
    // TSSE is built from the version of the LAME library in use, so it follows an upgrade.
    const std::map<std::string, std::string> texts = {
        {"TIT2", "Часть 2 — 夜"}, {"TPE1", "Мой Исполнитель"},
        {"TALB", "東京 Nights"},  {"TPE2", "Various"},
        {"TDRC", "2024"},         {"TRCK", "2/7"},
        {"TCON", "Electronic"},   {"TSSE", std::string("Karvona / LAME ") + get_lame_version() + " (native)"}};
    for (const auto& [id, text] : texts) EXPECT_EQ(frames[id]["text"], (Json{text})) << id;
    EXPECT_EQ(frames["COMM"]["text"], (Json{"Recorded live ✓"}));
    EXPECT_EQ(frames["COMM"]["lang"], "eng");
    EXPECT_EQ(frames["COMM"]["desc"], "");
    EXPECT_EQ(frames["WXXX"]["url"], kEncoderURL);
    EXPECT_EQ(frames["WXXX"]["desc"], "Encoder URL");
    // Eight text frames plus COMM and WXXX make ten; a frame with any further ID fails here.
    EXPECT_EQ(frames.size(), texts.size() + 2);

    // A second reader goes over the same tag, because mutagen may accept something that eyeD3
    // warns about.
    const auto check = runProgram({*eyeD3, "-l", "warning", file.string()});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
}

TEST_F(ExportedFilesTest, ATrackNameBecomesTheTitleFrameCleanedLikeEveryTag) {
    auto python = tool("/usr/bin/python3", "python3-mutagen");
    if (!python) return;
    // A track without tags of its own: its name is the title.
    const struct {
        const char* what;
        // The first name is built with its length, 21 bytes, because a plain C string would end at
        // the NUL inside it. Line breaks and the NUL vanish without leaving a space, so "Part\n2"
        // becomes "Part2", while the spaces around the dash stay. A name with nothing left falls
        // back to "Track".
        std::string name;
        std::string title;
    } cases[] = {
        {"breaks, NUL and outer spaces", std::string("  Part\n2\0 \u2014 live\r\n\t", 21), "Part2 \u2014 live"},
        {"line and paragraph separators", "Side\u2028A\u2029", "SideA"},
        {"nothing left", "\r\n \t", "Track"},
    };
    for (const auto& c : cases) {
        const auto file = out("named.mp3");
        // Anchor 9 has no entry in trackTags, so the name is used, and it wins over the
        // recording's own title tag.
        const Json named{{"start", 0.5}, {"end", 1.0}, {"anchor", 9}, {"name", c.name}};
        exportTo(stereoId, &named, AudioExportFormat::mp3(128000), file);
        const auto read = runProgram({*python, "-c", kMutagenScript, file.string()});
        ASSERT_EQ(read.status, 0) << read.output;
        EXPECT_EQ(Json::parse(read.output)["frames"]["TIT2"]["text"], (Json{c.title})) << c.what;
    }
}

TEST_F(ExportedFilesTest, M4AIsFaststartAACLCNearItsBitrate) {
    if (!tool("/usr/bin/ffprobe", "ffmpeg")) return;
    struct Case {
        std::int64_t kbps;
        // At 256 kbit/s the average may fall 7 % short, so 238080 to 261120 bit/s passes; at 128
        // kbit/s the window is 125440 to 130560.
        double below;  // allowed shortfall of the average bit rate
        double above;
    } cases[] = {{128, 0.02, 0.02}, {192, 0.02, 0.02}, {256, 0.07, 0.02}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kbps);
        const auto file = out(std::to_string(c.kbps) + ".m4a");
        exportTo(stereoId, &track, AudioExportFormat::aac(c.kbps * 1000), file);

        const auto probe =
            ffprobe({"-show_entries",
                     "format_tags=major_brand:stream=codec_name,profile,nb_frames,bit_rate,sample_rate,channels", "-of",
                     "json"},
                    file);
        ASSERT_EQ(probe.status, 0) << probe.output;
        const Json info = Json::parse(probe.output);
        // Brands are four characters long, hence the trailing space.
        EXPECT_EQ(info["format"]["tags"]["major_brand"], "M4A ");
        const Json& stream = info["streams"][0];
        EXPECT_EQ(stream["codec_name"], "aac");
        EXPECT_EQ(stream["profile"], "LC");
        EXPECT_EQ(stream["sample_rate"], "48000");
        EXPECT_EQ(stream["channels"], 2);
        // Priming plus range, rounded up to whole frames: (129600 + 1024 + 1023) ÷ 1024 gives 128.
        // ffprobe writes this number as a string in its JSON.
        EXPECT_EQ(stream["nb_frames"], std::to_string((kFrames + kAACPriming + 1023) / 1024));
        const double rate = std::stod(stream["bit_rate"].get<std::string>());
        const double target = c.kbps * 1000.0;
        EXPECT_GE(rate, target * (1 - c.below));
        EXPECT_LE(rate, target * (1 + c.above));

        const auto boxes = topLevelBoxes(readBytes(file));
        const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
        const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.front(), "ftyp");
        // With moov ahead of mdat a player can start before it has the whole file. The two checks
        // against end() come first, because a missing box would make the order meaningless.
        EXPECT_TRUE(moov != boxes.end() && mdat != boxes.end() && moov < mdat) << "index before the audio";
    }
}

TEST_F(ExportedFilesTest, WAVHoldsExactlyTheRangesSamples) {
    auto sox = tool("/usr/bin/sox", "sox");
    if (!sox) return;
    for (const bool isMono : {false, true}) {
        SCOPED_TRACE(isMono ? "mono" : "stereo");
        const auto file = out(isMono ? "mono.wav" : "stereo.wav");
        const std::string& id = isMono ? monoId : stereoId;
        exportTo(id, &track, AudioExportFormat::wav(), file);

        const auto exported = runProgram({*sox, file.string(), "-t", "s16", "-"});
        // The "s" suffix makes sox count samples instead of seconds, so the reference is cut at
        // the exact frame without any rounding of times.
        const auto range = runProgram({*sox, library->audioURL(id).string(), "-t", "s16", "-", "trim",
                                       std::to_string(kFirst) + "s", std::to_string(kFrames) + "s"});
        ASSERT_EQ(exported.status, 0) << exported.output;
        ASSERT_EQ(range.status, 0) << range.output;
        // Two bytes per sample: 259200 bytes in mono and 518400 in stereo.
        EXPECT_EQ(exported.output.size(), static_cast<std::size_t>(kFrames * (isMono ? 2 : 4)));
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both blocks of raw audio on a
        // failure.
        EXPECT_TRUE(exported.output == range.output) << "samples differ from the working audio's range";

        EXPECT_EQ(runProgram({*sox, "--i", "-b", file.string()}).output, "16\n");
        EXPECT_EQ(runProgram({*sox, "--i", "-e", file.string()}).output, "Signed Integer PCM\n");
        EXPECT_EQ(runProgram({*sox, "--i", "-r", file.string()}).output, "48000\n");

        const std::string bytes = readBytes(file);
        ASSERT_GE(bytes.size(), 12u);
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        EXPECT_EQ(bytes.substr(8, 4), "WAVE");
        const auto riff = samplesOf<std::uint32_t>(bytes.substr(4, 4));
        // The RIFF size leaves out its own eight-byte header, so adding 8 must give the file size.
        // A header left with a provisional size would fail here.
        EXPECT_EQ(std::size_t{riff.at(0)} + 8, bytes.size());
    }
}

// The tags and cover of a FLAC, Ogg Opus, MP4 or MP3 file as mutagen reads them.
const char* kMutagenAnyScript = R"(
import json, sys, base64
import mutagen
from mutagen.flac import Picture
f = mutagen.File(sys.argv[1])
out = {"length": f.info.length, "tags": {}, "pictures": []}
kind = type(f).__name__
if kind in ("FLAC", "OggOpus"):
    for key, values in f.tags.as_dict().items():
        if key.lower() == "metadata_block_picture":
            for v in values:
                p = Picture(base64.b64decode(v))
                out["pictures"].append({"mime": p.mime, "type": p.type, "bytes": len(p.data), "width": p.width})
        else:
            out["tags"][key.upper()] = values
    if kind == "FLAC":
        for p in f.pictures:
            out["pictures"].append({"mime": p.mime, "type": p.type, "bytes": len(p.data), "width": p.width})
elif kind == "MP4":
    for key, values in f.tags.items():
        if key == "covr":
            for v in values:
                out["pictures"].append({"mime": "image/png" if v.imageformat == 14 else "image/jpeg", "type": 3, "bytes": len(v), "width": 0})
        elif key == "trkn":
            out["tags"][key] = ["%d/%d" % tuple(values[0])]
        else:
            out["tags"][key] = [str(v) for v in values]
else:
    for frame in f.tags.getall("APIC"):
        out["pictures"].append({"mime": frame.mime, "type": int(frame.type), "bytes": len(frame.data), "width": 0})
    for frame in f.tags.values():
        if hasattr(frame, "text") and frame.FrameID != "APIC":
            out["tags"][frame.FrameID] = [str(t) for t in frame.text]
print(json.dumps(out))
)";

using karvona::testing::smallPNG;

TEST_F(ExportedFilesTest, FLACAndOpusDecodeAtTheRangesLengthWithTheTrackTagsAndCover) {
    auto python = tool("/usr/bin/python3", "python3-mutagen");
    if (!python || !tool("/usr/bin/ffprobe", "ffmpeg")) return;
    const auto picture = sniffPicture(smallPNG());
    // The picture is dereferenced below, so an unrecognised one has to stop the test here.
    ASSERT_TRUE(picture);
    // Adds the picture to the document as it was read back, which keeps the tags already stored
    // there. The key is the same anchor text as in trackTags.
    Json document = library->readMetadata(stereoId);
    document["trackArt"] = {{"0.500000", library->storeArtwork(stereoId, *picture)}};
    library->writeMetadata(document);

    const struct {
        const char* name;
        AudioExportFormat format;
        const char* codec;
        double frameSeconds;  // one frame of the codec: how far the length may be off
    } cases[] = {
        {"track.flac", AudioExportFormat::flac(), "flac", 1.0 / 48000},
        {"track.opus", AudioExportFormat::opus(128000), "opus", 0.020},
        {"track192.opus", AudioExportFormat::opus(192000), "opus", 0.020},
    };
    const double expected = static_cast<double>(kFrames) / 48000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = out(c.name);
        exportTo(stereoId, &track, c.format, file);

        const auto probe =
            ffprobe({"-show_entries", "format=duration:stream=codec_name,sample_rate,channels", "-of", "json"}, file);
        ASSERT_EQ(probe.status, 0) << probe.output;
        // Parses without exceptions: text that is not JSON gives a discarded value, and the next
        // line then fails with ffprobe's output in the message.
        const Json info = Json::parse(probe.output, nullptr, false);
        ASSERT_TRUE(info.is_object()) << probe.output;
        EXPECT_EQ(info["streams"][0]["codec_name"], c.codec);
        EXPECT_EQ(info["streams"][0]["sample_rate"], "48000");
        EXPECT_EQ(info["streams"][0]["channels"], 2);
        // The extra 1e-6 leaves room for the duration being printed with six decimals; for FLAC
        // one frame is only about 0.00002 s.
        EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), expected, c.frameSeconds + 1e-6);
        const auto decodeCheck = runProgram(
            {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", file.string(), "-f", "null", "-"});
        EXPECT_EQ(decodeCheck.status, 0) << decodeCheck.output;

        const auto read = runProgram({*python, "-c", kMutagenAnyScript, file.string()});
        ASSERT_EQ(read.status, 0) << read.output;
        const Json tags = Json::parse(read.output);
        EXPECT_NEAR(tags["length"].get<double>(), expected, c.frameSeconds + 1e-6);
        // The script turns the keys to upper case, so these names match whatever case the file
        // uses.
        const std::map<std::string, std::string> texts = {
            {"TITLE", "Часть 2 — 夜"}, {"ARTIST", "Мой Исполнитель"},
            {"ALBUM", "東京 Nights"},  {"ALBUMARTIST", "Various"},
            {"DATE", "2024"},          {"TRACKNUMBER", "2/7"},
            {"GENRE", "Electronic"},   {"DESCRIPTION", "Recorded live ✓"}};
        for (const auto& [key, text] : texts) EXPECT_EQ(tags["tags"][key], (Json{text})) << key;
        ASSERT_EQ(tags["pictures"].size(), 1u) << tags;
        EXPECT_EQ(tags["pictures"][0]["mime"], "image/png");
        // Type 3 is the front cover. In both containers the type and width come from the picture
        // block stored with the image, so they check the fields written by the exporter.
        EXPECT_EQ(tags["pictures"][0]["type"], 3);
        EXPECT_EQ(tags["pictures"][0]["width"], 2);
        EXPECT_EQ(tags["pictures"][0]["bytes"], smallPNG().size());
    }

    // The lossless file holds exactly the range's samples.
    const auto decoded = runProgram(
        {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", out("track.flac").string(), "-f", "s16le", "-"});
    const auto samples = samplesOf<std::int16_t>(decoded.output);
    // Without the full number of samples the loop below would read past the end. A failed decode
    // also stops here.
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(kFrames * 2));
    std::int64_t differing = 0;
    // The source lies on the 16-bit grid, so multiplying by 32768 gives back the exact integer and
    // no tolerance is needed. Counting the differences gives one failure message instead of up to
    // 259200.
    for (std::int64_t i = 0; i < kFrames; ++i)
        for (int ch = 0; ch < 2; ++ch)
            if (samples[static_cast<std::size_t>(i * 2 + ch)] !=
                static_cast<std::int16_t>(
                    std::lround(stereo[static_cast<std::size_t>(ch)][static_cast<std::size_t>(kFirst + i)] * 32768.0)))
                ++differing;
    EXPECT_EQ(differing, 0);
}

// Covers the two formats that store pictures in their own ways, an APIC frame in MP3 and a covr
// item in MP4. The script brings both to the same shape, so the picture checks are shared.
TEST_F(ExportedFilesTest, TheTracksPictureIsTheCoverOfMP3AndM4AToo) {
    auto python = tool("/usr/bin/python3", "python3-mutagen");
    if (!python) return;
    const auto picture = sniffPicture(smallPNG());
    ASSERT_TRUE(picture);
    Json document = library->readMetadata(stereoId);
    document["trackArt"] = {{"0.500000", library->storeArtwork(stereoId, *picture)}};
    library->writeMetadata(document);

    for (const auto& [name, format] : {std::pair{"cover.mp3", AudioExportFormat::mp3(128000)},
                                       std::pair{"cover.m4a", AudioExportFormat::aac(128000)}}) {
        SCOPED_TRACE(name);
        const auto file = out(name);
        exportTo(stereoId, &track, format, file);
        const auto read = runProgram({*python, "-c", kMutagenAnyScript, file.string()});
        ASSERT_EQ(read.status, 0) << read.output;
        const Json tags = Json::parse(read.output);
        ASSERT_EQ(tags["pictures"].size(), 1u) << tags;
        EXPECT_EQ(tags["pictures"][0]["mime"], "image/png");
        EXPECT_EQ(tags["pictures"][0]["type"], 3);
        // An equal byte count shows that the picture was not converted to another size or format
        // on its way into the file.
        EXPECT_EQ(tags["pictures"][0]["bytes"], smallPNG().size());
        // The MP3 frames have their own test, so the title is enough here. The item names below
        // exist in MP4 alone.
        if (format.kind() == AudioExportFormat::Kind::MP3) {
            EXPECT_EQ(tags["tags"]["TIT2"], (Json{"Часть 2 — 夜"})) << tags;
            continue;
        }
        // The MP4 items players read, as iTunes-style atoms.
        const std::map<std::string, std::string> items = {
            {"\u00a9nam", "Часть 2 — 夜"}, {"\u00a9ART", "Мой Исполнитель"},
            {"\u00a9alb", "東京 Nights"},  {"aART", "Various"},
            {"\u00a9day", "2024"},         {"trkn", "2/7"},
            {"\u00a9gen", "Electronic"},   {"\u00a9cmt", "Recorded live ✓"}};
        // The track number is stored as a pair of integers, which the script prints as "2/7"
        // again, so this also proves that the text was split correctly.
        for (const auto& [key, text] : items) EXPECT_EQ(tags["tags"][key], (Json{text})) << key << ": " << tags;
    }
    // Without a picture of its own a track has no cover.
    const Json other{{"start", 0.5}, {"end", 1.0}, {"anchor", 2}};
    // Anchor 2 matches no entry in trackArt, although the document still holds the picture for
    // 0.5. The cover must not spread from one track to another.
    exportTo(stereoId, &other, AudioExportFormat::mp3(128000), out("plain.mp3"));
    const auto read = runProgram({*python, "-c", kMutagenAnyScript, out("plain.mp3").string()});
    EXPECT_EQ(Json::parse(read.output)["pictures"].size(), 0u);
}

}  // namespace
}  // namespace karvona::export_tests
