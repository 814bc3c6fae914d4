/*
 * Builds a real ViewController over fakes and drives it by hand, so that the test decides when
 * things happen. A request goes in through didReceiveScriptMessage and its answer lands in a
 * shared Reply. Work meant for a worker waits in backgroundJobs until runBackgroundJobs(), timers
 * wait for tick(), and sound comes from deliverAudio(); these end in settle(), which drains the
 * capture queue and the main loop in turn. Recordings, trash, staging files and page files share
 * one temp folder.
 */
#pragma once

#include <gtest/gtest.h>

#include <cmath>

#include "audio/sample_buffer.h"
#include "common/recorder_error.h"
#include "support/fake_capture_service.h"
#include "support/fakes.h"
#include "identify/recognition.h"
#include "support/manual_main_loop.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "common/url.h"
#include "workspace/view_controller.h"

namespace karvona::testing {

namespace fs = std::filesystem;

inline constexpr const char* kUnsupported = "Unsupported workspace request.";
inline constexpr const char* kChange = "window.dispatchEvent(new Event('karvonachange'))";
inline constexpr const char* kLibraryChange = "window.dispatchEvent(new Event('karvonalibrarychange'))";

// A recognition service whose answers the test gives.
class FakeRecognitionService : public RecognitionService {
public:
    bool isIdentificationAvailable() const override { return available; }
    void match(const Signature&, std::weak_ptr<RecognitionDelegate> delegate) override {
        waiting.push_back(std::move(delegate));
    }
    // Answers the oldest match still waiting.
    void answer(const std::optional<RecognitionMatch>& match) {
        // Taken off the list before the delegate is called, because the callback may ask for
        // another match, which appends to `waiting`. A delegate that is gone uses up its turn
        // without an answer. At least one match must be waiting.
        auto delegate = waiting.front().lock();
        waiting.erase(waiting.begin());
        if (!delegate) return;
        if (match)
            delegate->didFindMatch(*match);
        else
            delegate->didNotFindMatch(Signature{}, std::nullopt);
    }

    bool available = true;
    std::vector<std::weak_ptr<RecognitionDelegate>> waiting;
};

// A controller over fakes of every platform service, a library in a temp
// folder and the staged page, driven on the manual loop.
struct Reply {
    std::optional<Json> value;
    std::optional<std::string> error;
    std::string code;
    // Tells a reply still due (0) from one given, and shows a second answer as 2.
    int calls = 0;
};

class ViewControllerTest : public ::testing::Test {
protected:
    ViewControllerTest() {
        // writeTextFile() creates no folders, so this one must exist before the pages are written.
        fs::create_directories(dir / "share" / "Flow");
        // Staging files land in the test's own folder.
        tmpVariable.emplace("TMPDIR", dir.path().string());
        writeTextFile(dir.path() / "share" / "Flow" / "editor.html", "<!doctype html>");
        writeTextFile(dir.path() / "share" / "Flow" / "other.html", "<!doctype html>");
    }

    // Ends the controller while the fixture's loop and fakes still exist, since its environment
    // holds plain pointers to them.
    ~ViewControllerTest() override { controller.reset(); }

    // A controller that has also done its launch's recovery work.
    void makeController(bool libraryOpens = true) { makeController(environment(libraryOpens)); }
    void makeController(ViewControllerEnvironment env) {
        controller = std::make_unique<ViewController>(std::move(env));
        controller->loadView();
        runBackgroundJobs();
    }

    // Every service faked; the library in the test's folder.
    ViewControllerEnvironment environment(bool libraryOpens = true) {
        ViewControllerEnvironment env;
        env.loop = &loop;
        env.defaults = &store;
        env.desktop = &desktop;
        env.log = &log;
        env.captureService = &capture;
        env.messenger = &messenger;
        env.activateApplication = [this] { ++activations; };
        env.saveDialog = &saveDialog;
        env.folderDialog = &folderDialog;
        env.recognition = &recognition;
        // Only queued, so a test can look at the state between a request and its background work;
        // the jobs later run on the test's own thread.
        env.runInBackground = [this](std::function<void()> job) { backgroundJobs.push_back(std::move(job)); };
        env.resourceDirectory = dir.path() / "share";
        env.makeWebView = [this](WebViewDelegate&) {
            auto view = std::make_unique<FakeWebView>();
            // Ownership goes to the caller; `web` only borrows the view and is valid no longer
            // than it lives. Making another view redirects it.
            web = view.get();
            return view;
        };
        fs::path root = dir.path() / "Recordings";
        // Captures copies, because environment() has returned by the time this is called. With
        // libraryOpens false it plays a folder that may not be created.
        env.openLibrary = [root, libraryOpens]() -> std::unique_ptr<RecordingLibrary> {
            if (!libraryOpens)
                throw PlatformError("posix", 13, "Could not create the library folder: Permission denied.");
            LibraryEnvironment libraryEnv;
            libraryEnv.root = root;
            libraryEnv.trash = std::make_shared<HomeTrash>(root.parent_path() / "Trash");
            libraryEnv.mover = std::make_shared<RenameFileMover>();
            libraryEnv.now = [] { return 0.0; };
            return std::make_unique<RecordingLibrary>(libraryEnv);
        };
        return env;
    }

    std::string pageURL() const { return fileURL(dir.path() / "share" / "Flow" / "editor.html"); }

    // Posts a message and returns its reply slot; the reply may still be due.
    std::shared_ptr<Reply> begin(Json body, bool mainFrame = true, std::optional<std::string> frame = std::nullopt) {
        // Shared with the callback, so that a reply arriving after begin() has returned still has
        // a place to land.
        auto reply = std::make_shared<Reply>();
        // Without a frame the message claims to come from the staged editor page; pass another URL
        // to play a different sender.
        controller->didReceiveScriptMessage(ScriptMessage{std::move(body), mainFrame, frame.value_or(pageURL())},
                                            [reply](std::optional<ReplyValue> value, std::optional<ScriptError> error) {
                                                if (value) reply->value = value->json();
                                                if (error) {
                                                    reply->error = error->message;
                                                    reply->code = error->code;
                                                }
                                                ++reply->calls;
                                            });
        loop.runUntilIdle();
        return reply;
    }
    std::shared_ptr<Reply> begin(const std::string& type, Json extra) {
        extra["type"] = type;
        return begin(std::move(extra));
    }
    // A request answered at once.
    Reply post(Json body, bool mainFrame = true, std::optional<std::string> frame = std::nullopt) {
        auto reply = begin(std::move(body), mainFrame, std::move(frame));
        EXPECT_EQ(reply->calls, 1);
        return *reply;
    }
    Reply request(const std::string& type, Json extra = Json::object()) {
        extra["type"] = type;
        // These four types may need a worker, so one round of background jobs runs if no reply has
        // come by then. The others must be answered by the main loop alone, which post() checks.
        if (type != "get" && type != "update" && type != "set-track-art" && type != "delete")
            return post(std::move(extra));
        // Documents are read and written on the workers.
        auto reply = begin(std::move(extra));
        if (reply->calls == 0) runBackgroundJobs();
        EXPECT_EQ(reply->calls, 1);
        return *reply;
    }

    // A request answered on a worker: no reply until the background work has run.
    Reply onWorker(const std::string& type) {
        auto reply = begin(Json{{"type", type}});
        EXPECT_EQ(reply->calls, 0) << type << " answered on the main loop";
        runBackgroundJobs();
        EXPECT_EQ(reply->calls, 1);
        return *reply;
    }
    Reply storage() { return onWorker("library-storage"); }
    Reply listing() { return onWorker("list"); }

    // Lets the capture queue and the main loop run until both are quiet.
    void settle() {
        // The empty sync() waits for capture work already queued, then the loop runs what that
        // work posted. Several rounds are needed because a loop task may queue capture work again;
        // a chain longer than six rounds would not be drained.
        for (int i = 0; i < 6; ++i) {
            controller->recorder().captureQueue().sync([] {});
            loop.runUntilIdle();
        }
    }
    // Moves the virtual clock on in 0.1 s steps, settling after each.
    void tick(double seconds) {
        // Rounds to whole steps: 0.5 s gives 0.5 * 10 + 0.5 = 5.5, cut to 5 steps, while 0.04 s
        // gives none.
        for (int steps = static_cast<int>(seconds * 10 + 0.5); steps > 0; --steps) {
            loop.advance(0.1);
            settle();
        }
    }
    // The stream opened last. One must have been opened, as back() of an empty list is undefined.
    FakeStreamRecord& stream() { return *capture.streams.back(); }
    // Delivers seconds of a stereo tone in one-second buffers (the last one
    // shorter) and waits until they are written.
    void deliverAudio(double seconds, float amplitude = 0.25f) {
        long frames = static_cast<long>(seconds * 48000 + 0.5);
        while (frames > 0) {
            // For 1.5 s, 72000 frames go out as 48000 and then 24000. The virtual clock does not
            // move meanwhile. An amplitude of 0 still delivers buffers, only silent ones, which is
            // not the same as delivering nothing.
            long n = std::min(frames, 48000L);
            std::vector<std::vector<float>> channels(2, std::vector<float>(static_cast<std::size_t>(n)));
            for (long i = 0; i < n; ++i)
                channels[0][static_cast<std::size_t>(i)] = channels[1][static_cast<std::size_t>(i)] =
                    amplitude * static_cast<float>(std::sin(i * 0.0576));
            EXPECT_TRUE(stream().deliver(SampleBuffer(AudioFormat::standard(48000, 2), std::move(channels))));
            frames -= n;
        }
        settle();
    }
    fs::path libraryRoot() const { return dir.path() / "Recordings"; }
    std::string currentId() const {
        return controller->current() ? stringMember(*controller->current(), "id").value_or("") : "";
    }

    // Optional so that `dir` is made in the system's temp folder before TMPDIR points into it.
    // Declared first, it is destroyed last and restores the old value after the folder is gone.
    std::optional<ScopedEnvironment> tmpVariable;
    TempDir dir;
    ManualMainLoop loop;
    FakePreferenceStore store;
    FakeDesktop desktop;
    FakeLog log;
    FakeCaptureService capture;
    FakeMessenger messenger;
    FakeSaveDialog saveDialog;
    FakeFolderDialog folderDialog;
    FakeRecognitionService recognition;
    // Background work runs when the test says so.
    std::vector<std::function<void()>> backgroundJobs;
    void runBackgroundJobs() {
        // Takes the list away before running it: a job may queue further jobs, which would
        // otherwise grow the vector being walked. Those wait for the next call. The clear() makes
        // the member empty whatever the move left in it.
        auto jobs = std::move(backgroundJobs);
        backgroundJobs.clear();
        for (auto& job : jobs) job();
        settle();
    }
    FakeWebView* web = nullptr;
    int activations = 0;
    std::unique_ptr<ViewController> controller;
};

}  // namespace karvona::testing
