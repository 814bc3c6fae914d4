// The workspace controller on the real web view: the channel, its refusals
// and the navigation rules as the page meets them.

#include <memory>

#include "library/recording_library.h"
#include "platform/glib_log.h"
#include "platform/glib_main_loop.h"
#include "platform/key_file_preference_store.h"
#include "support/fakes.h"
#include "web_test_fixture.h"
#include "workspace/view_controller.h"

namespace karvona::platform {
namespace {

using namespace testing;

// One text answers a misspelt type, a request from a frame and a request from another page, so the
// page cannot tell which rule refused it.
constexpr const char* kUnsupported = "Unsupported workspace request.";

// The promise keeps the frame's answer, so a test can await it whether or not the message has
// already arrived.
const std::string kEditorPage = workspacePage(
    "window.frameOutcome = new Promise((resolve) => addEventListener('message', (event) => resolve(event.data)));\n",
    "<iframe src=\"frame.html\"></iframe>\n");

// The same request from inside the workspace page, but from a frame.
constexpr const char* kFramePage = R"HTML(<!doctype html>
<html><body><script>
window.webkit.messageHandlers.karvona.postMessage({type: 'status'})
    .then((value) => parent.postMessage({value}, '*'), (error) => parent.postMessage({error: error.message}, '*'));
</script></body></html>
)HTML";

// A rejected request resolves to {error} here, so the test gets the refusal as JSON and not as a
// failed script.
constexpr const char* kOtherPage = R"HTML(<!doctype html>
<html><body><script>
window.request = (body) => window.webkit.messageHandlers.karvona.postMessage(body)
    .then((value) => ({value}), (error) => ({error: error.message}));
</script></body></html>
)HTML";

class WorkspaceChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        KARVONA_REQUIRE_DISPLAY();
        resources = makeFolder("resources");
        writeFile(resources / "Flow" / "editor.html", kEditorPage);
        writeFile(resources / "Flow" / "frame.html", kFramePage);
        writeFile(resources / "Flow" / "other.html", kOtherPage);
        preferences = std::make_unique<KeyFilePreferenceStore>(root() / "channel-prefs" / "preferences.ini");

        ViewControllerEnvironment env;
        env.loop = &loop;
        env.defaults = preferences.get();
        env.desktop = &desktop;
        env.log = &log;
        env.resourceDirectory = resources;
        env.openLibrary = [] { return std::make_unique<RecordingLibrary>(); };
        // The member host starts out null and is filled in through this factory, so the check
        // after loadView() tells whether a web view was made.
        env.makeWebView = stagedWebView(host);
        controller = std::make_unique<ViewController>(std::move(env));
        controller->loadView();
        ASSERT_NE(host, nullptr);
        window.show(*host);
        // The argument is the number of loads already finished, so 0 waits for the first one.
        ASSERT_TRUE(window.waitForLoad(0)) << "the workspace page did not load";
    }

    // The body is script source, not JSON text, so a test can pass a whole expression that the
    // page evaluates.
    Json request(const std::string& body) { return callAsync(host->webView(), "return await request(" + body + ");"); }

    // Members are destroyed in reverse order, so the loop, preferences, desktop and log that the
    // controller points to outlive it.
    GLibMainLoop loop;
    std::unique_ptr<KeyFilePreferenceStore> preferences;
    karvona::testing::FakeDesktop desktop;
    GLibLog log;
    std::filesystem::path resources;
    WebKitWebViewHost* host = nullptr;
    std::unique_ptr<ViewController> controller;
    WebWindow window;
};

TEST_F(WorkspaceChannelTest, TheWorkspacePageGetsItsStatusThroughTheChannel) {
    const Json reply = request("{type: 'status'}");
    ASSERT_TRUE(reply.contains("value")) << reply;
    EXPECT_EQ(reply["value"]["ok"], true);
    EXPECT_EQ(reply["value"]["state"], "idle");
    // The type is matched with its case: "Status" is not "status".
    EXPECT_EQ(request("{type: 'Status'}"), (Json{{"error", kUnsupported}}));
}

TEST_F(WorkspaceChannelTest, RequestsNestedTooDeeplyAreRefusedBeforeTheControllerSeesThem) {
    // A status request carrying `depth` nested arrays: depth + 1 levels in all.
    auto nested = [](int depth) {
        // The value is built in the page: v starts as 0 and each turn wraps it in one more array,
        // and the request object around it adds the last level.
        return "(() => { let v = 0; for (let i = 0; i < " + std::to_string(depth) +
               "; ++i) v = [v]; return {type: 'status', extra: v}; })()";
    };
    // 511 arrays and the request object make 512 levels, which is still accepted; 512 arrays make
    // 513 and are refused with a text of their own.
    EXPECT_EQ(request(nested(511))["value"]["state"], "idle");
    EXPECT_EQ(request(nested(512)),
              (Json{{"error", "The request was refused: it nests arrays or objects more than 512 levels deep."}}));
}

TEST_F(WorkspaceChannelTest, RequestsFromAFrameOrFromAnotherLocalPageAreRefused) {
    EXPECT_EQ(callAsync(host->webView(), "return await frameOutcome;"), (Json{{"error", kUnsupported}}));

    const int before = window.finishedLoads;
    // This page lies in the same folder as the editor, so its refusal turns on which page asks and
    // not on the folder it came from.
    host->loadFileURL(fileURI(resources / "Flow" / "other.html"), fileURI(resources / "Flow"));
    ASSERT_TRUE(window.waitForLoad(before));
    EXPECT_EQ(request("{type: 'status'}"), (Json{{"error", kUnsupported}}));
}

TEST_F(WorkspaceChannelTest, ThePageMayNavigateToBlobsButNotToTheNetwork) {
    LoopbackListener network;
    const std::string editor = fileURI(resources / "Flow" / "editor.html");

    // Dumping the URL as JSON gives a quoted script string.
    EXPECT_EQ(callAsync(host->webView(), "location.href = " + Json(network.url("/away")).dump() + "; return true;"),
              true);
    // Nothing reports a refused navigation. An allowed one starts within a
    // fraction of a second (in a new content process), so a few quiet
    // seconds mean it was refused.
    EXPECT_FALSE(runUntil([&] { return network.connections > 0 || window.started.size() > 1; }, 3))
        << "the navigation to the network went ahead";
    // The refused navigation must leave the workspace page in place, since the next step runs its
    // script there.
    EXPECT_EQ(callAsync(host->webView(), "return location.href;"), editor);

    const int before = window.finishedLoads;
    EXPECT_EQ(callAsync(host->webView(),
                        "location.href = URL.createObjectURL(new Blob(['<p>generated</p>'], {type: 'text/html'}));"
                        "return true;"),
              true);
    ASSERT_TRUE(window.waitForLoad(before));
    // One commit is the editor and one the blob; a third would mean that the network address was
    // committed too.
    ASSERT_EQ(window.committed.size(), 2u);
    EXPECT_EQ(window.committed[0], editor);
    EXPECT_EQ(window.committed[1].rfind("blob:", 0), 0u) << window.committed[1];
    // A navigation refused by the rules is not a load failure, so it must not raise the failure
    // view.
    EXPECT_TRUE(host->failureTexts().empty());
}

}  // namespace
}  // namespace karvona::platform
