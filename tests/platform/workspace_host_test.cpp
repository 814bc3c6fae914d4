// The workspace host on the real web view: the failure view as the window
// shows it, the reload button, and a content process that ends under a
// running session.

#include <cmath>
#include <cstdlib>
#include <memory>

#include "audio/sample_buffer.h"
#include "common/worker_pool.h"
#include "library/recording_library.h"
#include "library_support.h"
#include "platform/glib_log.h"
#include "platform/glib_main_loop.h"
#include "platform/key_file_preference_store.h"
#include "support/fake_capture_service.h"
#include "support/fakes.h"
#include "program_run_support.h"
#include "web_test_fixture.h"
#include "workspace/view_controller.h"

namespace karvona::platform {
namespace {

using namespace testing;

// A failure label holds this headline, a line break and then the reason, and the tests compare or
// split it in that form.
constexpr const char* kHeadline = "Could not load your recordings workspace.";
constexpr const char* kContentProcessStopped = "The system WebKit content process stopped. Try Reload workspace.";

// The counters belong to one load of the page: a reload runs this script again and starts them
// from zero, so what they show afterwards was heard by the new page.
const std::string kEditorPage = workspacePage(R"JS(window.seen = {change: 0, library: 0, meter: 0, lastMeter: null};
addEventListener('karvonachange', () => ++seen.change);
addEventListener('karvonalibrarychange', () => ++seen.library);
addEventListener('karvonameter', (event) => { ++seen.meter; seen.lastMeter = event.detail; });
)JS");

// Sets an environment variable for the life of the object.
class ScopedVariable {
public:
    // The name is kept as a pointer and not copied, so it must outlive the object, as a string
    // literal does.
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv(), which may invalidate the pointer getenv()
        // returned. An empty optional means that the variable was not set, which differs from
        // being set to an empty text.
        if (const char* old = std::getenv(name)) saved_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        // A variable that was absent before is removed again and not left behind as an empty one.
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }
    // A copy would restore the variable a second time, perhaps after someone else had set it.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// The labels and buttons shown over the web view, as a user sees them.
struct FailureWidgets {
    std::vector<std::string> labels;
    std::vector<std::string> buttons;
    // Runs in step with buttons, so the same index gives a button's text and its widget. The
    // pointers are borrowed from the widget tree and must not be used once a reload has removed
    // the failure view.
    std::vector<GtkWidget*> buttonWidgets;
    // Stays true when no label is found, so it says something only together with a check of
    // labels.
    bool allLabelsWrap = true;
};

// Walks the widget tree depth first and appends to found, so views stacked over the page are
// listed in the order of their widgets.
void collect(GtkWidget* widget, FailureWidgets& found) {
    // A hidden widget hides its whole subtree from the user, so the walk stops there. It also
    // stops at the web view, whose inner widgets are no part of the failure view.
    if (WEBKIT_IS_WEB_VIEW(widget) || !gtk_widget_get_visible(widget)) return;
    if (GTK_IS_BUTTON(widget)) {
        const char* label = gtk_button_get_label(GTK_BUTTON(widget));
        found.buttons.emplace_back(label ? label : "");
        found.buttonWidgets.push_back(widget);
        // GTK shows a button's text in a label inside the button. Going on to the children would
        // list that text among the labels as well.
        return;
    }
    if (GTK_IS_LABEL(widget)) {
        found.labels.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
        found.allLabelsWrap = found.allLabelsWrap && gtk_label_get_wrap(GTK_LABEL(widget));
    }
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
        collect(child, found);
}

// Takes a fresh snapshot on each call, so a test has to call it again after a failure or a reload.
FailureWidgets failureWidgets(WebKitWebViewHost& host) {
    FailureWidgets found;
    collect(host.widget(), found);
    return found;
}

class WorkspaceHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        KARVONA_REQUIRE_DISPLAY();
        // The folder carries the test's name, so no two tests of this fixture share a library or
        // preferences.
        folder = makeFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        resources = folder / "resources";
        writeFile(resources / "Flow" / "editor.html", kEditorPage);
        preferences = std::make_unique<KeyFilePreferenceStore>(folder / "preferences.ini");
    }

    // The window is declared after the controller and would be destroyed before it; resetting here
    // ends the controller while the window and the fakes are all still there.
    void TearDown() override { controller.reset(); }

    // A library in the test's folder; the default locations otherwise.
    void makeController(bool ownLibrary = true) {
        ViewControllerEnvironment env;
        env.loop = &loop;
        env.defaults = preferences.get();
        env.desktop = &desktop;
        env.log = &log;
        env.captureService = &capture;
        env.messenger = &messenger;
        env.activateApplication = [] {};
        env.resourceDirectory = resources;
        const auto root = folder / "Recordings";
        // The root is captured by value because the library may be opened after this function's
        // local is gone.
        env.openLibrary = [root, ownLibrary]() -> std::unique_ptr<RecordingLibrary> {
            // The plain library finds its own folder, which the test steers through XDG_DATA_HOME.
            if (!ownLibrary) return std::make_unique<RecordingLibrary>();
            return karvona::testing::openFolderLibrary(root);
        };
        env.makeWebView = stagedWebView(host);
        // The pool is looked at when the environment is built, so a test that wants workers must
        // create them before it calls makeController(). Otherwise the environment's own default
        // stays in place.
        if (workers) env.runInBackground = [this](std::function<void()> job) { workers->run(std::move(job)); };
        controller = std::make_unique<ViewController>(std::move(env));
        controller->loadView();
        ASSERT_NE(host, nullptr);
        window.show(*host);
    }

    std::string editorURI() const { return fileURI(resources / "Flow" / "editor.html"); }
    Json page(const std::string& body) { return callAsync(host->webView(), body); }
    Json request(const std::string& body) { return page("return await request(" + body + ");"); }

    // Presses a failure view's button the way GTK does for a click.
    void press(GtkWidget* button) { gtk_widget_activate(button); }

    std::filesystem::path folder;
    std::filesystem::path resources;
    // What the controller points to is declared before it, the worker pool included, and so
    // outlives it even if TearDown() did not run.
    GLibMainLoop loop;
    std::unique_ptr<KeyFilePreferenceStore> preferences;
    karvona::testing::FakeDesktop desktop;
    GLibLog log;
    karvona::testing::FakeCaptureService capture;
    karvona::testing::FakeMessenger messenger;
    WebKitWebViewHost* host = nullptr;
    // The app's worker pool, for tests that want one.
    std::unique_ptr<WorkerPool> workers;
    std::unique_ptr<ViewController> controller;
    WebWindow window;
};

TEST_F(WorkspaceHostTest, ALibraryFolderThatCannotBeCreatedShowsItsErrorAndReloadStillLoadsThePage) {
    // As root no permission stops the library; a file where its folder
    // belongs does.
    const auto data = folder / "data";
    // The library needs data/Karvona/Recordings, and a plain file named Karvona makes creating
    // that folder fail for any user.
    writeFile(data / "Karvona", "not a folder");
    // Must be set before the controller opens its library, and it holds until the end of the test,
    // so the reload meets the same blocked folder.
    ScopedVariable dataHome("XDG_DATA_HOME", data.string());
    makeController(/*ownLibrary=*/false);

    EXPECT_FALSE(controller->hasLibrary());
    const std::string reason = controller->errorMessage();
    EXPECT_NE(reason.find((data / "Karvona" / "Recordings").string()), std::string::npos) << reason;
    FailureWidgets shown = failureWidgets(*host);
    // Comparing the whole vector also proves that there is one label and no second failure view.
    EXPECT_EQ(shown.labels, std::vector<std::string>{std::string(kHeadline) + "\n" + reason});
    EXPECT_TRUE(shown.allLabelsWrap);
    ASSERT_EQ(shown.buttons, std::vector<std::string>{"Reload workspace"});
    EXPECT_TRUE(window.started.empty()) << "the page was loaded without its library";

    press(shown.buttonWidgets[0]);
    ASSERT_TRUE(window.waitForLoad(0)) << "Reload workspace did not load the page";
    // The reload loads the page although the library is still missing: the missing library held
    // back the first load but does not block this one.
    EXPECT_EQ(window.committed, std::vector<std::string>{editorURI()});
    shown = failureWidgets(*host);
    EXPECT_TRUE(shown.labels.empty() && shown.buttons.empty());

    // The page is there, the library is still absent, and the status says why.
    EXPECT_FALSE(controller->hasLibrary());
    // Requests that need the library fail with a fixed text, while the status still answers and
    // carries the actual reason.
    EXPECT_EQ(request("{type: 'list'}"), (Json{{"error", kLibraryUnavailable}}));
    const Json status = request("{type: 'status'}");
    EXPECT_EQ(at(status, "value.error"), reason) << status;
    // The file in the way must survive: neither the first attempt nor the reload may replace it
    // with a folder.
    EXPECT_FALSE(std::filesystem::is_directory(data / "Karvona"));
}

// A thousand tag updates from the page at once, on the real loop and
// workers: the status is answered while they are written, each reply says
// what its own request changed, and the document ends as the last one left
// it. (How fast the status answers is measured in bench/.)
TEST_F(WorkspaceHostTest, ABurstOfUpdatesLeavesTheStatusAnsweredAndTheLastRequestWritten) {
    workers = std::make_unique<WorkerPool>("test-workers", 4);
    makeController();
    ASSERT_TRUE(window.waitForLoad(0));
    // The updates are sent without awaiting them, so all 1000 are under way when the status is
    // asked. lastAnswered turns true with the reply to update 999, and statusFirst therefore holds
    // only if the status overtook that reply. Promise.all keeps the order of the requests, so
    // titles[i] belongs to update i whatever order the replies came in.
    const Json result = page(R"JS(
        const id = (await request({type: 'sample', envelopeColumns: 0})).value.id;
        let lastAnswered = false;
        const updates = [];
        for (let i = 0; i < 1000; ++i)
            updates.push(request({type: 'update', id, envelopeColumns: 0,
                                  session: {tags: {title: 'Take ' + i}}}));
        updates[999].then(() => { lastAnswered = true; });
        const status = await request({type: 'status'});
        const statusFirst = !lastAnswered && 'value' in status;
        const titles = (await Promise.all(updates)).map((reply) => reply.value.tags.title);
        const final = (await request({type: 'get', id, envelopeColumns: 0})).value.tags.title;
        return {statusFirst, titles, final};
    )JS");
    EXPECT_EQ(result["statusFirst"], true) << "the status waited for the updates";
    ASSERT_EQ(result["titles"].size(), 1000u);
    // Each reply must carry its own title. A reply read from the finished document would say "Take
    // 999" for an early request too.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(result["titles"][i], "Take " + std::to_string(i));
    EXPECT_EQ(result["final"], "Take 999");
}

// Clearing the library in the middle of a burst of updates, on the real loop
// and workers: it counts what the updates before it wrote, and none of those
// after it writes a document back.
TEST_F(WorkspaceHostTest, AClearInABurstOfUpdatesComesAfterTheUpdatesBeforeItAndBeforeThoseAfterIt) {
    workers = std::make_unique<WorkerPool>("test-workers", 4);
    makeController();
    ASSERT_TRUE(window.waitForLoad(0));
    // The 300 updates on each side go round three recordings by i % 3, so each recording gets 100
    // before the clear and 100 after it. The token is requested behind the first batch, and the
    // second batch is sent right after the clear without waiting for its answer. An earlier update
    // that was refused would have no value, and reading its title would fail the script.
    const Json result = page(R"JS(
        const ids = [];
        for (let i = 0; i < 3; ++i) ids.push((await request({type: 'sample', envelopeColumns: 0})).value.id);
        const update = (i) => request({type: 'update', id: ids[i % 3], envelopeColumns: 0,
                                       session: {tags: {title: 'Take ' + i}}});
        const before = [], after = [];
        for (let i = 0; i < 300; ++i) before.push(update(i));
        const prepared = request({type: 'prepare-library-clear'});
        const token = (await prepared).value.token;
        const cleared = request({type: 'clear-library', token});
        for (let i = 0; i < 300; ++i) after.push(update(i));
        const titles = (await Promise.all(before)).map((reply) => reply.value.tags.title);
        const refused = (await Promise.all(after)).filter((reply) => 'error' in reply).length;
        const clear = await cleared;
        const list = (await request({type: 'list'})).value;
        return {titles, refused, clear, listed: list.length};
    )JS");
    ASSERT_EQ(result["titles"].size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(result["titles"][i], "Take " + std::to_string(i));
    // The clear counts recordings and not updates: 3, although 300 updates were written to them.
    EXPECT_EQ(result["clear"]["value"]["count"], 3) << result["clear"].dump();
    // Each later update names a recording that the clear has removed, so all 300 must come back as
    // errors.
    EXPECT_EQ(result["refused"], 300);
    EXPECT_EQ(result["listed"], 0);
    std::size_t documents = 0;
    // The comparison adds 1 for a JSON file and 0 for any other entry. Looking at the disk catches
    // a document that a late worker wrote although the list is empty.
    for (const auto& entry : std::filesystem::directory_iterator(folder / "Recordings"))
        documents += entry.path().extension() == ".json";
    EXPECT_EQ(documents, 0u) << "a document was written back";
}

TEST_F(WorkspaceHostTest, TwoFailedNavigationsStackTwoFailureViewsAndOneReloadRemovesBoth) {
    makeController();
    ASSERT_TRUE(window.waitForLoad(0));

    // Each round waits until its own failure view is up before the next navigation starts, so the
    // two failures cannot merge into one.
    for (int failures = 1; failures <= 2; ++failures) {
        const std::string missing = "missing-" + std::to_string(failures) + ".html";
        EXPECT_EQ(page("location.href = '" + missing + "'; return true;"), true);
        ASSERT_TRUE(runUntil([&] {
            return failureWidgets(*host).buttons.size() == static_cast<std::size_t>(failures);
        })) << "no failure view for "
            << missing;
    }
    const FailureWidgets shown = failureWidgets(*host);
    ASSERT_EQ(shown.labels.size(), 2u);
    for (const auto& label : shown.labels) {
        const std::string prefix = std::string(kHeadline) + "\n";
        // rfind() with position 0 tests for a prefix. The reason after it is not compared, just
        // required to be there.
        EXPECT_EQ(label.rfind(prefix, 0), 0u) << label;
        EXPECT_GT(label.size(), prefix.size()) << "no reason on the second line";
    }
    EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Reload workspace", "Reload workspace"}));
    // The failed navigations left the page where it was.
    EXPECT_EQ(page("return location.href;"), editorURI());

    const int loads = window.finishedLoads;
    // Pressing the second view's button must also remove the first view, whose button was not
    // touched.
    press(shown.buttonWidgets[1]);
    ASSERT_TRUE(window.waitForLoad(loads));
    const FailureWidgets after = failureWidgets(*host);
    EXPECT_TRUE(after.labels.empty() && after.buttons.empty());
    EXPECT_EQ(window.committed.back(), editorURI());
    EXPECT_EQ(request("{type: 'status'}").contains("value"), true);
}

TEST_F(WorkspaceHostTest, AnEndedContentProcessShowsTheCrashTextAndAReloadFindsTheSessionStillRunning) {
    makeController();
    ASSERT_TRUE(window.waitForLoad(0));

    // The reply comes while the capture is still starting; the recording state follows on a later
    // turn of the loop, hence the wait.
    EXPECT_EQ(at(request("{type: 'start'}"), "value.state"), "starting");
    ASSERT_TRUE(runUntil([&] { return controller->state() == "recording"; }));
    const std::string id = stringMember(*controller->current(), "id").value_or("");
    auto deliver = [&](double seconds) {
        // One second is 48000 frames. The sine below advances 0.0576 radians a frame, 2764.8 a
        // second, which is about 440 Hz at a quarter of full scale.
        const auto frames = static_cast<std::size_t>(seconds * 48000);
        std::vector<std::vector<float>> channels(2, std::vector<float>(frames));
        for (std::size_t i = 0; i < frames; ++i)
            channels[0][i] = channels[1][i] = 0.25f * static_cast<float>(std::sin(static_cast<double>(i) * 0.0576));
        // The newest stream gets the buffer, and the result is false if that stream is not
        // running. Asserting it therefore also proves that the capture survived the crash.
        return capture.streams.back()->deliver(SampleBuffer(AudioFormat::standard(48000, 2), std::move(channels)));
    };
    ASSERT_TRUE(deliver(1));

    webkit_web_view_terminate_web_process(host->webView());
    ASSERT_TRUE(runUntil([&] { return !failureWidgets(*host).labels.empty(); })) << "no failure view";
    const FailureWidgets shown = failureWidgets(*host);
    EXPECT_EQ(shown.labels, std::vector<std::string>{std::string(kHeadline) + "\n" + kContentProcessStopped});
    ASSERT_EQ(shown.buttons, std::vector<std::string>{"Reload workspace"});

    // Health ticks go on without a page: the next second of audio is told.
    const std::size_t states = messenger.named("state").size();
    ASSERT_TRUE(deliver(1));
    // The count was taken before the audio was delivered, so a state message from before the crash
    // cannot satisfy this wait.
    ASSERT_TRUE(runUntil([&] { return messenger.named("state").size() >= states + 1; }));
    EXPECT_EQ(controller->state(), "recording");
    ASSERT_TRUE(deliver(1));

    const int loads = window.finishedLoads;
    press(shown.buttonWidgets[0]);
    ASSERT_TRUE(window.waitForLoad(loads));
    // The pressed button went away with its view, so the widgets collected before the reload are
    // not used again.
    EXPECT_TRUE(failureWidgets(*host).labels.empty());
    const Json status = request("{type: 'status'}");
    EXPECT_EQ(at(status, "value.state"), "recording") << status;
    EXPECT_EQ(at(status, "value.session.id"), id);
    // The fresh page hears the running session: its meter, and the next
    // second of audio.
    ASSERT_TRUE(deliver(1));
    EXPECT_TRUE(runUntil([&] {
        const Json seen = page("return seen;");
        return seen.value("change", 0) >= 1 && seen.value("meter", 0) >= 1;
    })) << page("return seen;");
    EXPECT_EQ(at(page("return seen;"), "lastMeter.sessionId"), id);
    // Four deliveries of one second were made: one before the crash, two without a page and one
    // after the reload. Any second lost on the way would keep the duration below 4.0.
    ASSERT_TRUE(runUntil([&] { return at(request("{type: 'status'}"), "value.session.duration") == 4.0; }))
        << "the audio after the crash was not written";

    EXPECT_EQ(at(request("{type: 'stop'}"), "value.state"), "stopping");
    ASSERT_TRUE(runUntil([&] { return controller->state() == "idle"; }));
    EXPECT_EQ(controller->errorMessage(), "");
    const Json saved = request("{type: 'get', id: '" + id + "'}");
    EXPECT_EQ(at(saved, "value.state"), "saved") << saved;
    // The same four seconds as frames, 192000 in all, now read from the saved recording after the
    // stop.
    EXPECT_EQ(at(saved, "value.frames"), 4 * 48000);
    EXPECT_TRUE(std::filesystem::exists(folder / "Recordings" / (id + ".caf")));
}

}  // namespace
}  // namespace karvona::platform
