// A recording splits and tags itself: a real browser plays three tones with
// short silences between them and names each in the page's media session;
// the staged application, following the browser's MPRIS player on the
// test's bus, saves the recording with three suggested tracks at the tone
// changes, applies them and exports them all as MP3 into a folder chosen
// through the file chooser portal (a stand-in of the test's). The files'
// tags, and Chromium's picture, are read back with mutagen.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>

#include "browsers/browser.h"
#include "audio/audio_file.h"
#include "end_to_end_support.h"
#include "portal_stand_in.h"
#include "playing_pages.h"

namespace karvona::platform {
namespace {

using namespace testing;
using karvona::testing::Browser;
using karvona::testing::BrowserEngine;
using karvona::testing::BrowserOptions;

constexpr double kAppTimeout = 60;
// What the page calls its tones.
const char* const kTitles[] = {"First tone", "Second tone", "Third tone"};
const char* const kArtists[] = {"Karvona Test", "Another Artist", "Karvona Test"};

// The workspace page of the test: records, and once the recording is saved
// asks for its suggested tracks, applies them in one update (names, tags,
// pictures) and exports them all; what it got goes into the document.
constexpr const char* kWorkspacePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>test workspace</title></head><body>
<script>
const post = (body) => window.webkit.messageHandlers.karvona.postMessage(body);
let phase = 'recording';
const note = (id, tracks, e2e) => post({type: 'update', id, session: {settings: {tracks, e2e}}});
addEventListener('karvonachange', async () => {
  const status = await post({type: 'status'});
  const session = status.session || {};
  if (phase !== 'recording' || status.state !== 'idle' || session.state !== 'saved') return;
  phase = 'tracks';
  const id = session.id;
  try {
    const suggestion = await post({type: 'suggest-tracks', id});
    const tracks = suggestion.tracks.map((t) => ({anchor: t.start, start: t.start, end: t.end, name: t.name}));
    const trackNames = {}, trackTags = {}, trackArt = {};
    suggestion.tracks.forEach((t, i) => {
      const key = t.start.toFixed(6);
      trackNames[key] = t.name;
      trackTags[key] = Object.assign({trackNumber: String(i + 1)}, t.tags);
      if (t.art) trackArt[key] = t.art;
    });
    await post({type: 'update', id, session: {settings: {tracks}, trackNames, trackTags, trackArt}});
    const summary = await post({type: 'export-all', id, format: 'mp3', bitrate: 128, tracks});
    await note(id, tracks, {suggestion, summary});
  } catch (error) {
    await note(id, [], {error: String(error && error.message || error)});
  }
});
post({type: 'start'});
</script>
</body></html>
)HTML";

// Where sound begins after a silence in the recording: the first 10 ms
// window above -30 dB after at least a second below -50 dB.
std::vector<double> toneOnsets(const std::filesystem::path& audio) {
    auto reader = AudioFileReader::open(audio);
    const AudioFormat format = reader->processingFormat();
    const auto window = static_cast<std::uint32_t>(format.sampleRate / 100);
    std::vector<float> samples(static_cast<std::size_t>(window) * format.channelCount);
    std::vector<double> onsets;
    int quietWindows = 0;
    for (std::int64_t index = 0;; ++index) {
        const std::uint32_t got = reader->readInterleaved(samples.data(), window);
        if (got == 0) break;
        double sum = 0;
        for (std::size_t i = 0; i < std::size_t{got} * format.channelCount; ++i) sum += double(samples[i]) * samples[i];
        const double db = 10 * std::log10(sum / (got * format.channelCount) + 1e-20);
        // A window of a fade in between counts as neither.
        if (db < -50) {
            ++quietWindows;
        } else if (db > -30) {
            if (quietWindows >= 100) onsets.push_back(static_cast<double>(index) / 100);
            quietWindows = 0;
        }
    }
    return onsets;
}

class TracksEndToEndTest : public EndToEndTest, public ::testing::WithParamInterface<BrowserEngine> {
protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        if (setUpStopped()) return;
        tree->replaceWorkspacePage(kWorkspacePage);
        environment = desktopEnvironment();
        // GTK asks the (stand-in) portal for its file choosers.
        environment["GDK_DEBUG"] = "portals";
        browserEnvironment = desktopEnvironment();
        browserEnvironment["TMPDIR"] = (user->runtime() / "tmp").string();
        std::filesystem::create_directories(user->runtime() / "tmp");
        exportFolder = folder / "Exported";
        std::filesystem::create_directories(exportFolder);
        portal = std::make_unique<FileChooserPortalStandIn>(bus.address());
        ASSERT_TRUE(portal->owned());
        portal->answer = exportFolder;
        writeFile(folder / "tones.html", tonesPage());
    }
    void TearDown() override {
        browser.reset();
        quitApplication();
    }

    std::optional<Json> finished() const {
        for (const Json& document : savedDocuments())
            if (at(document, "settings.e2e").is_object()) return document;
        return std::nullopt;
    }

    Environment environment;
    Environment browserEnvironment;
    std::filesystem::path exportFolder;
    std::unique_ptr<FileChooserPortalStandIn> portal;
    std::unique_ptr<Browser> browser;
};

TEST_P(TracksEndToEndTest, TheBrowsersMediaSessionSplitsTagsAndExportsTheRecording) {
    const BrowserEngine engine = GetParam();
    BrowserOptions options;
    options.engine = engine;
    options.profile = folder / "profile";
    options.logFolder = folder / "logs";
    options.environment = browserEnvironment;
    browser = std::make_unique<Browser>(options);
    ASSERT_TRUE(browser->started()) << browser->failure();

    // The browser runs but plays nothing yet: the recording waits for it.
    ExtensionListener listener(user->runtime());
    app = std::make_unique<ProgramRun>(std::vector<std::string>{tree->application().string()}, environment,
                                       folder / "logs");
    ASSERT_TRUE(app->started()) << app->startFailure();
    auto recording = [&] {
        for (const Json& status : listener.statuses())
            if (status.value("state", "") == "recording") return true;
        return false;
    };
    ASSERT_TRUE(runUntil([&] { return recording() || app->exited(); }, kAppTimeout)) << app->errors();

    const std::string tab = browser->openTab(fileURI(folder / "tones.html"));
    ASSERT_NE(tab, "") << browser->failure();
    const auto ended = browser->waitFor(tab, "document.title === 'ended'", 40);
    ASSERT_TRUE(ended.ok() && ended.value == true) << browser->evaluate(tab, "document.title").value << "\n"
                                                   << browser->log();
    // Some silence after the last tone, then Stop from the toolbar.
    runUntil([] { return false; }, 2.0);
    const HandlerReply stop = runHandler(*tree, Json{{"command", "stop"}}, environment, folder / "handler.txt");
    ASSERT_TRUE(stop.exited) << stop.errors;

    ASSERT_TRUE(runUntil([&] { return finished().has_value() || app->exited(); }, kAppTimeout))
        << "the page never finished\n"
        << app->errors();
    const Json document = *finished();
    const Json e2e = at(document, "settings.e2e");
    ASSERT_FALSE(e2e.contains("error")) << e2e;
    const std::string id = document["id"];

    // The player's marks, as the document keeps them.
    const Json& marks = document["mediaMarks"];
    ASSERT_TRUE(marks.is_array()) << document.dump();
    std::vector<double> itemTimes;
    for (const Json& mark : marks)
        if (mark.value("kind", "") == "item") itemTimes.push_back(mark["time"]);
    EXPECT_EQ(itemTimes.size(), 3u) << marks;

    // Three tracks at the tone changes, named and tagged by the page.
    const std::vector<double> onsets = toneOnsets(user->library() / (id + ".caf"));
    ASSERT_EQ(onsets.size(), 3u) << "tones heard in the recording";
    const Json& suggestion = e2e["suggestion"];
    EXPECT_EQ(suggestion["basis"], "player");
    const Json& tracks = suggestion["tracks"];
    ASSERT_EQ(tracks.size(), 3u) << suggestion;
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tracks[i]["name"], kTitles[i]);
        EXPECT_EQ(at(tracks[i], "tags.artist"), kArtists[i]);
        EXPECT_EQ(at(tracks[i], "tags.album"), "Three Tones");
        EXPECT_NEAR(tracks[i]["start"].get<double>(), onsets[i], 0.5);
        // Before the move to the silence, for the record.
        if (i < itemTimes.size() && i > 0)
            std::cout << "tone " << i + 1 << ": heard at " << onsets[i] << " s, marked at " << itemTimes[i]
                      << " s, track begins at " << tracks[i]["start"] << " s\n";
    }

    // Every track exported into the chosen folder, with its tags.
    ASSERT_EQ(portal->requests.size(), 1u);
    EXPECT_TRUE(portal->requests[0].directory);
    const Json& summary = e2e["summary"];
    EXPECT_EQ(summary["exported"], 3) << summary;
    std::vector<std::filesystem::path> files;
    for (const Json& track : summary["tracks"]) files.push_back(exportFolder / track["file"].get<std::string>());
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].filename(), "01 Karvona Test - First tone.mp3");
    const Json read = mp3Tags(files, folder / "mutagen");
    ASSERT_TRUE(read.is_array() && read.size() == 3) << read;
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(read[i]["title"], kTitles[i]);
        EXPECT_EQ(read[i]["artist"], kArtists[i]);
        EXPECT_EQ(read[i]["album"], "Three Tones");
        EXPECT_EQ(read[i]["track"], std::to_string(i + 1));
        // Chromium hands the page's artwork over as a picture file (its own
        // logo, which it gives for artwork it cannot use, would be left out);
        // Firefox ESR may give it or not, depending on its version.
        const Json& pictures = read[i]["pictures"];
        if (engine == BrowserEngine::Chromium) {
            EXPECT_EQ(pictures.size(), 1u) << read[i];
        }
        EXPECT_LE(pictures.size(), 1u) << read[i];
        for (const Json& picture : pictures) EXPECT_EQ(picture["mime"], "image/png");
    }
    // Each track's cover is the one its page set, not the one before
    // (Chromium first names a new item with the previous picture).
    if (engine == BrowserEngine::Chromium) {
        std::set<std::string> covers;
        for (const Json& file : read)
            if (!file["pictures"].empty()) covers.insert(file["pictures"][0]["sha1"].get<std::string>());
        EXPECT_EQ(covers.size(), 3u) << read;
    }
}

INSTANTIATE_TEST_SUITE_P(Browsers, TracksEndToEndTest,
                         ::testing::Values(BrowserEngine::Chromium, BrowserEngine::Firefox), [](const auto& engine) {
                             return engine.param == BrowserEngine::Chromium ? "Chromium" : "Firefox";
                         });

}  // namespace
}  // namespace karvona::platform
