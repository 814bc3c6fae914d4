// The staged application identifies a stretch of a browser's music against a
// catalogue folder of the user's: the tracks are made by the test, one of
// them is played by a client known as the browser on a private sound server,
// recorded through the real capture path and identified through the real
// request channel by a page of the test's.

#include <gtest/gtest.h>
#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>

#include "end_to_end_support.h"

namespace karvona::platform {
namespace {

using namespace testing;
using karvona::testing::ChildProcess;
using karvona::testing::EnvironmentChanges;

constexpr int kTrackRate = 44100;
constexpr double kTrackSeconds = 24;
constexpr double kRecordSeconds = 12.5;
// From the stop on, how long the page keeps asking while the catalogue is
// still being indexed.
constexpr double kIdentifyBudgetSeconds = 45;
constexpr double kRunTimeout = 90;

struct CatalogueTrack {
    std::string file;
    std::string title;
    std::string artist;
    unsigned seed;
};

// The played one is in the middle, so that neither the first nor the last
// file found stands out; its artist holds letters beyond ASCII.
const std::vector<CatalogueTrack> kTracks = {
    {"lantern-walk.flac", "Lantern Walk", "The Quiet Orchard", 11},
    {"harbour-lights.flac", "Harbour Lights at Dawn", "Ödön & the Márta Strings", 23},
    {"copper-kettle.flac", "Copper Kettle Reel", "Fennick Avenue", 37},
};
constexpr std::size_t kPlayed = 1;

// Music for one seed, interleaved stereo: a plucked melody, a
// bass line, a chord pad and a beat of noise bursts, each with a pan of its
// own. Tempo, key and every note follow from the seed.
std::vector<float> synthesiseTrack(unsigned seed) {
    std::mt19937 rng(seed);
    const double bpm = std::uniform_real_distribution<double>(96, 136)(rng);
    const int key = std::uniform_int_distribution<int>(0, 11)(rng);
    const double beat = 60 / bpm;
    const std::size_t frames = static_cast<std::size_t>(kTrackSeconds * kTrackRate);
    std::vector<double> left(frames), right(frames);
    auto midiHz = [](double note) { return 440 * std::pow(2.0, (note - 69) / 12); };
    constexpr int kMajor[] = {0, 2, 4, 5, 7, 9, 11};

    // One voice's note: harmonics with falling weights under an attack-decay
    // envelope, placed with a constant-power pan.
    auto note = [&](double at, double length, double hz, double gain, int harmonics, double decay, double pan) {
        const auto first = static_cast<std::size_t>(at * kTrackRate);
        const auto count = static_cast<std::size_t>(length * kTrackRate);
        const double l = std::cos(pan * std::numbers::pi / 2), r = std::sin(pan * std::numbers::pi / 2);
        for (std::size_t i = 0; i < count && first + i < frames; ++i) {
            const double t = static_cast<double>(i) / kTrackRate;
            const double envelope = std::min(t / 0.01, 1.0) * std::exp(-t * decay) * std::min((length - t) / 0.02, 1.0);
            double value = 0;
            for (int h = 1; h <= harmonics; ++h) value += std::sin(2 * std::numbers::pi * hz * h * t) / (h * h);
            left[first + i] += gain * envelope * value * l;
            right[first + i] += gain * envelope * value * r;
        }
    };

    std::uniform_int_distribution<int> degree(0, 13);
    std::uniform_int_distribution<int> steps(1, 3);
    std::normal_distribution<double> noise(0, 1);
    const int bars = static_cast<int>(kTrackSeconds / (4 * beat)) + 1;
    for (int bar = 0; bar < bars; ++bar) {
        const double barStart = bar * 4 * beat;
        // Chord of the bar on a degree of the scale, held as a soft pad.
        const int root = degree(rng) % 7;
        for (int voice = 0; voice < 3; ++voice) {
            const int d = root + 2 * voice;
            const double pitch = 48 + key + kMajor[d % 7] + 12 * (d / 7);
            note(barStart, 4 * beat, midiHz(pitch), 0.05, 3, 0.4, 0.7);
        }
        // Bass on each beat: the chord's root, every other beat its fifth.
        for (int b = 0; b < 4; ++b) {
            const int d = root + (b % 2 ? 4 : 0);
            note(barStart + b * beat, beat * 0.9, midiHz(36 + key + kMajor[d % 7] + 12 * (d / 7)), 0.22, 5, 3, 0.45);
        }
        // Melody in eighths, quarters and dotted quarters.
        for (double at = 0; at < 4 * beat - 1e-9;) {
            const double length = std::min(steps(rng) * beat / 2, 4 * beat - at);
            const int d = degree(rng);
            note(barStart + at, length, midiHz(72 + key + kMajor[d % 7] + 12 * (d / 7)), 0.18, 4, 5, 0.3);
            at += length;
        }
        // A hat on every eighth, a kick on one and three.
        for (int e = 0; e < 8; ++e) {
            const auto first = static_cast<std::size_t>((barStart + e * beat / 2) * kTrackRate);
            for (std::size_t i = 0; i < kTrackRate / 25 && first + i < frames; ++i) {
                const double t = static_cast<double>(i) / kTrackRate;
                double value = 0.06 * noise(rng) * std::exp(-t * 90);
                if (e % 4 == 0)
                    value +=
                        0.35 * std::sin(2 * std::numbers::pi * (60 + 90 * std::exp(-t * 30)) * t) * std::exp(-t * 25);
                left[first + i] += value;
                right[first + i] += value;
            }
        }
    }

    double peak = 0;
    for (std::size_t i = 0; i < frames; ++i) peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
    std::vector<float> interleaved(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        interleaved[2 * i] = static_cast<float>(0.7 * left[i] / peak);
        interleaved[2 * i + 1] = static_cast<float>(0.7 * right[i] / peak);
    }
    return interleaved;
}

void writeRaw(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Runs a program to its end; its error output when it failed, else nothing.
std::optional<std::string> runToEnd(const std::vector<std::string>& argv) {
    std::vector<gchar*> pointers;
    for (const auto& arg : argv) pointers.push_back(const_cast<gchar*>(arg.c_str()));
    pointers.push_back(nullptr);
    gchar* errors = nullptr;
    gint status = -1;
    GError* error = nullptr;
    const bool spawned = g_spawn_sync(nullptr, pointers.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                                      &errors, &status, &error);
    std::optional<std::string> failure;
    if (!spawned) {
        failure = error->message;
        g_error_free(error);
    } else if (!g_spawn_check_wait_status(status, nullptr)) {
        failure = errors ? errors : "failed";
    }
    g_free(errors);
    return failure;
}

// Starts a recording once loaded, stops it at the given seconds of audio and
// then identifies seconds 3 to 11 of the saved recording, asking again while
// the catalogue is not ready. Keeps the last replies in the recording's page
// settings, where the test reads them.
std::string identifyingPage() {
    return R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>test workspace</title></head><body>
<script>
const seconds = )HTML" +
           std::to_string(kRecordSeconds) + R"HTML(;
const budgetMs = )HTML" +
           std::to_string(static_cast<int>(kIdentifyBudgetSeconds * 1000)) + R"HTML(;
const post = (body) => window.webkit.messageHandlers.karvona.postMessage(body);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let phase = 'recording';

async function ask(body) {
    try {
        return await post(body);
    } catch (error) {
        return {error: String(error && error.message !== undefined ? error.message : error)};
    }
}

async function identify(id) {
    const deadline = Date.now() + budgetMs;
    const replies = [];
    for (;;) {
        const reply = await ask({type: 'identify', id, track: {start: 3, end: 11}});
        replies.push(reply);
        if (!reply || reply.state !== 'unavailable' || Date.now() > deadline) break;
        await pause(250);
    }
    const report = {attempts: replies.length, replies: replies.slice(-3)};
    await ask({type: 'update', id, session: {settings: {identification: report}}});
}

addEventListener('karvonachange', async () => {
    if (phase !== 'recording' && phase !== 'stopping') return;
    const status = await post({type: 'status'});
    const session = status.session || {};
    if (phase === 'recording' && status.state === 'recording' && session.duration >= seconds) {
        phase = 'stopping';
        await post({type: 'stop'});
    } else if (phase === 'stopping' && status.state === 'idle' && session.state === 'saved') {
        phase = 'identifying';
        identify(session.id);
    }
});
post({type: 'start'});
</script>
</body></html>
)HTML";
}

class IdentifyEndToEndTest : public EndToEndTest {
protected:
    void SetUp() override {
        for (const char* program : {"ffmpeg", "pacat"}) {
            gchar* found = g_find_program_in_path(program);
            const bool present = found != nullptr;
            g_free(found);
            if (!present) GTEST_SKIP() << program << " is not installed";
        }
        EndToEndTest::SetUp();
        if (setUpStopped()) return;
        tree->replaceWorkspacePage(identifyingPage());
    }

    void TearDown() override {
        quitApplication();
        feed.reset();
        browser.reset();
    }

    // The tracks as tagged FLAC files in a folder of their own; the played
    // one also as the raw samples the browser plays.
    std::filesystem::path makeCatalogue() {
        const auto music = folder / "music";
        std::filesystem::create_directories(music);
        for (std::size_t i = 0; i < kTracks.size(); ++i) {
            const auto raw = folder / ("track-" + std::to_string(i) + ".f32");
            writeRaw(raw, synthesiseTrack(kTracks[i].seed));
            const auto failure = runToEnd({"ffmpeg",
                                           "-nostdin",
                                           "-v",
                                           "error",
                                           "-y",
                                           "-f",
                                           "f32le",
                                           "-ar",
                                           std::to_string(kTrackRate),
                                           "-ac",
                                           "2",
                                           "-i",
                                           raw.string(),
                                           "-metadata",
                                           "title=" + kTracks[i].title,
                                           "-metadata",
                                           "artist=" + kTracks[i].artist,
                                           "-c:a",
                                           "flac",
                                           "-sample_fmt",
                                           "s16",
                                           (music / kTracks[i].file).string()});
            if (failure) throw std::runtime_error("ffmpeg: " + *failure);
            if (i == kPlayed) played = raw;
        }
        return music;
    }

    // A playback client known as the browser, its stream open and waiting
    // for samples on a pipe, so that it is there when the capture starts.
    void connectBrowser() {
        pipe = folder / "browser.pipe";
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
        EnvironmentChanges environment = server->clientEnvironment();
        // Named as Debian's Firefox ESR names its client.
        environment["PULSE_PROP"] = "application.process.binary=firefox-esr";
        // Opened for reading and writing, the pipe neither blocks the opening
        // nor ends when the feed that comes later closes it.
        browser = std::make_unique<ChildProcess>(
            std::vector<std::string>{
                "sh", "-c",
                "exec pacat --playback --raw --format=float32le --rate=" + std::to_string(kTrackRate) +
                    " --channels=2 --latency-msec=50 --stream-name=Music 0<>\"$0\"",
                pipe.string()},
            environment, folder / "pacat.txt");
        ASSERT_TRUE(karvona::testing::waitFor(
            [&] {
                for (const auto& input : server->list("sink-inputs"))
                    if (input.value("properties", Json::object()).value("application.process.binary", "") ==
                        "firefox-esr")
                        return true;
                return false;
            },
            20))
            << "the browser's stream did not open: " << readFile(folder / "pacat.txt") << server->list("sink-inputs");
    }

    void launch() { launchApplication(); }

    // The saved document whose page settings hold the identification report.
    std::optional<Json> reportedDocument() const {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(user->library(), ignored)) {
            if (entry.path().extension() != ".json") continue;
            Json document = Json::parse(readFile(entry.path()), nullptr, false);
            if (at(document, "settings.identification").is_object()) return document;
        }
        return std::nullopt;
    }

    std::filesystem::path played;
    std::filesystem::path pipe;
    std::unique_ptr<ChildProcess> browser;
    std::unique_ptr<ChildProcess> feed;
};

TEST_F(IdentifyEndToEndTest, AStretchOfARecordedCatalogueTrackIsMatchedWithItsTitleAndArtist) {
    const auto music = makeCatalogue();
    writeFile(user->preferences(), "[Preferences]\nidentificationCatalogueFolder=" + music.string() + "\n");
    ASSERT_NO_FATAL_FAILURE(connectBrowser());
    ExtensionListener listener(user->runtime());
    ASSERT_EQ(listener.failure(), "");
    ASSERT_NO_FATAL_FAILURE(launch());

    auto recording = [&] {
        for (const auto& status : listener.statuses())
            if (status.value("state", "") == "recording") return true;
        return false;
    };
    ASSERT_TRUE(runUntil([&] { return recording() || app->exited(); }, kRunTimeout))
        << "the recording did not start; " << listener.statuses().size() << " statuses\n"
        << app->errors();
    ASSERT_FALSE(app->exited()) << app->errors();
    // The music starts once the capture runs, and plays to its end.
    feed = std::make_unique<ChildProcess>(
        std::vector<std::string>{"sh", "-c", "exec cat \"$0\" > \"$1\"", played.string(), pipe.string()},
        EnvironmentChanges{}, folder / "feed.txt");

    // A session that ended with a message (a transient one while recording
    // is no failure).
    auto failedSession = [&]() -> std::optional<Json> {
        for (const auto& status : listener.statuses())
            if (status.value("state", "") == "idle" && !status.value("error", "").empty()) return status;
        return std::nullopt;
    };
    ASSERT_TRUE(runUntil([&] { return reportedDocument() || failedSession() || app->exited(); }, kRunTimeout))
        << "no identification reported; last status "
        << (listener.statuses().empty() ? Json() : listener.statuses().back()) << "\n"
        << app->errors();
    ASSERT_FALSE(failedSession()) << *failedSession();
    ASSERT_FALSE(app->exited()) << app->errors();

    const Json document = *reportedDocument();
    EXPECT_GE(document.value("duration", 0.0), kRecordSeconds) << document;
    const Json report = at(document, "settings.identification");
    const Json replies = report.value("replies", Json::array());
    ASSERT_FALSE(replies.empty()) << report;
    const Json& last = replies.back();
    ASSERT_EQ(last.value("state", ""), "matched")
        << report.dump() << "\nafter " << report.value("attempts", 0) << " attempts\n"
        << app->errors();
    EXPECT_EQ(at(last, "suggestion.title"), kTracks[kPlayed].title) << last;
    EXPECT_EQ(at(last, "suggestion.artist"), kTracks[kPlayed].artist) << last;
}

}  // namespace
}  // namespace karvona::platform
