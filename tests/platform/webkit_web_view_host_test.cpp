/*
 * Runs a real WebKitWebViewHost in a window against small pages written to a per-test folder. Page
 * scripts started through callAsync post messages, load subresources or navigate; the host passes
 * messages, navigation decisions and failures to RecordingDelegate, which answers and records
 * them. The tests then compare what the page saw with what the delegate recorded. Much of this
 * arrives through the main loop, so the tests wait with runUntil or waitForLoad before they look
 * at the recorded state.
 */
#include "platform/webkit_web_view_host.h"

#include <memory>

#include "web_test_fixture.h"

namespace karvona::platform {
namespace {

using namespace testing;

// Answers by the message's "type": "echo" with {"echo": body}, "fail" (and
// "fail-coded", with a code) with
// an error, "silent" with neither; "drop" lets the reply go unanswered.
class RecordingDelegate : public WebViewDelegate {
public:
    // Records the message before answering, so dropped ones are counted too. A body without a
    // string "type" is treated as "echo": the bare string 'just text' comes back as {"echo": "just
    // text"}. For "drop" the reply object goes out of scope uncalled, and the page's promise is
    // expected to reject rather than stay pending.
    void didReceiveScriptMessage(ScriptMessage message, ScriptReply reply) override {
        messages.push_back(message);
        const std::string type = stringMember(message.body, "type").value_or("echo");
        if (type == "fail")
            reply(std::nullopt, "It failed.");
        else if (type == "fail-coded")
            reply(std::nullopt, ScriptError("It was called off.", "cancelled"));
        else if (type == "silent")
            reply(std::nullopt, std::nullopt);
        else if (type != "drop")
            reply(Json{{"echo", message.body}}, std::nullopt);
    }
    bool decidePolicyForNavigation(const std::string& url) override {
        navigations.push_back(url);
        return url.rfind("file:", 0) == 0 || url.rfind("blob:", 0) == 0;
    }
    void webContentProcessDidTerminate() override { ++terminations; }
    void didFailNavigation(const std::string& errorText) override { failures.push_back(errorText); }
    void didFailProvisionalNavigation(const std::string& errorText) override {
        provisionalFailures.push_back(errorText);
    }

    std::vector<ScriptMessage> messages;
    std::vector<std::string> navigations;
    int terminations = 0;
    std::vector<std::string> failures;
    std::vector<std::string> provisionalFailures;
};

// load() always resolves, to 'loaded' or 'refused', so a refusal is an ordinary value to compare
// and not an exception. A 'read' that succeeds with empty text counts as refused. frameReply is
// created while the page is parsed, so its listener is in place before any later iframe can post
// to it.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>page</title></head><body>
<p>Test page</p>
<script>
window.post = (body) => window.webkit.messageHandlers.karvona.postMessage(body);
window.load = (src, kind) => new Promise((resolve) => {
    if (kind === 'read') {
        const xhr = new XMLHttpRequest();
        xhr.onload = () => resolve(xhr.responseText ? 'loaded' : 'refused');
        xhr.onerror = () => resolve('refused');
        xhr.open('GET', src);
        xhr.send();
        return;
    }
    const script = document.createElement('script');
    if (kind === 'module') script.type = 'module';
    script.src = src;
    script.onload = () => resolve('loaded');
    script.onerror = () => resolve('refused');
    document.head.appendChild(script);
});
window.frameReply = new Promise((resolve) => addEventListener('message', (event) => resolve(event.data)));
</script>
</body></html>
)HTML";

// Posts as soon as it is parsed and hands the outcome to the parent page. A rejection is forwarded
// as well, so a broken channel shows up as an {error} value instead of leaving the parent waiting.
constexpr const char* kFramePage = R"HTML(<!doctype html>
<html><body><script>
window.webkit.messageHandlers.karvona.postMessage({type: 'echo', from: 'frame'})
    .then((reply) => parent.postMessage({reply}, '*'), (error) => parent.postMessage({error: error.message}, '*'));
</script></body></html>
)HTML";

class WebKitWebViewHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        KARVONA_REQUIRE_DISPLAY();
        folder = makeFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        host = std::make_unique<WebKitWebViewHost>(delegate, KARVONA_STAGE_WEB_EXTENSIONS);
        window.show(*host);
    }

    // Loads a page the way the workspace does and waits until it is there.
    void load(const std::filesystem::path& page) {
        // Read before the load starts, so that only a load finishing after this point ends the
        // wait, not an earlier one.
        const int before = window.finishedLoads;
        host->loadFileURL(fileURI(page), fileURI(page.parent_path()));
        ASSERT_TRUE(window.waitForLoad(before)) << "the page did not load: " << page;
    }

    // The order of these members matters because they are destroyed in reverse. The window goes
    // first and disconnects its handler from the view while the host is still alive; the host goes
    // next, before the delegate it was constructed with.
    RecordingDelegate delegate;
    std::filesystem::path folder;
    std::unique_ptr<WebKitWebViewHost> host;
    WebWindow window;
};

TEST_F(WebKitWebViewHostTest, RepliesSettleThePagesPromiseAndMessagesNameTheirFrame) {
    const auto page = folder / "page.html";
    writeFile(page, kPage);
    load(page);

    struct Case {
        const char* script;
        Json expected;
    };
    // Each script runs in the page, and its return value comes back as JSON. Calling post() with
    // no argument is expected to reach the delegate as null, and a "silent" reply to resolve to
    // undefined.
    const Case cases[] = {
        {"return await post({type: 'echo', n: 1.5, list: [true, null, 'é']});",
         {{"echo", {{"type", "echo"}, {"n", 1.5}, {"list", {true, nullptr, "é"}}}}}},
        {"return await post('just text');", {{"echo", "just text"}}},
        {"return await post();", {{"echo", nullptr}}},
        {"try { await post({type: 'fail'}); return 'resolved'; } "
         "catch (e) { return [e instanceof Error, e.message, e.code === undefined ? null : e.code]; }",
         {true, "It failed.", nullptr}},
        {"try { await post({type: 'fail-coded'}); return 'resolved'; } "
         "catch (e) { return [e instanceof Error, e.message, e.code]; }",
         {true, "It was called off.", "cancelled"}},
        {"return (await post({type: 'silent'})) === undefined;", true},
        {"try { await post({type: 'drop'}); return 'resolved'; } catch (e) { return e instanceof Error; }", true},
        // Not serialisable: refused in the page, never sent.
        {"try { await post({type: 'echo', big: 1n}); return 'resolved'; } catch (e) { return e.name; }", "TypeError"},
    };
    for (const auto& c : cases) EXPECT_EQ(callAsync(host->webView(), c.script), c.expected) << c.script;

    // All but the BigInt case reach the delegate: eight cases, seven messages. The dropped one
    // counts, since it was received even though it was never answered.
    ASSERT_EQ(delegate.messages.size(), std::size(cases) - 1);
    for (const auto& message : delegate.messages) {
        EXPECT_TRUE(message.isMainFrame);
        EXPECT_EQ(message.frameURL, fileURI(page));
    }
}

TEST_F(WebKitWebViewHostTest, EveryFrameGetsTheHandlerAndItsMessagesSayWhichFrameSentThem) {
    const auto page = folder / "page.html";
    // The iframe follows the page's script, so the listener behind frameReply exists before the
    // frame loads.
    writeFile(page, std::string(kPage) + "<iframe src=\"frame.html\"></iframe>");
    writeFile(folder / "frame.html", kFramePage);
    load(page);

    // The outer "reply" is added by the frame's script and the inner "echo" by the delegate, which
    // shows the answer went back to the frame that asked.
    EXPECT_EQ(callAsync(host->webView(), "return await window.frameReply;"),
              (Json{{"reply", {{"echo", {{"type", "echo"}, {"from", "frame"}}}}}}));
    ASSERT_EQ(delegate.messages.size(), 1u);
    EXPECT_FALSE(delegate.messages[0].isMainFrame);
    EXPECT_EQ(delegate.messages[0].frameURL, fileURI(folder / "frame.html"));

    // A page script cannot take the channel away from the frame it runs in.
    EXPECT_EQ(callAsync(host->webView(),
                        "try { window.webkit = {}; } catch (e) {}"
                        "return (await post({type: 'echo', again: true})).echo.again;"),
              true);
}

TEST_F(WebKitWebViewHostTest, SubresourcesLoadOnlyFromInsideThePagesFolder) {
    const auto site = folder / "site";
    writeFile(site / "page.html", kPage);
    writeFile(site / "sub" / "inside.js", "window.inside = true;");
    writeFile(folder / "outside.js", "window.outside = true;");
    LoopbackListener network;
    load(site / "page.html");

    struct Case {
        std::string kind;  // "script", "module" or "read" (a request for the file's text)
        std::string source;
        std::string expected;
    };
    const Case cases[] = {
        {"script", "sub/inside.js", "loaded"},
        {"script", "../outside.js", "refused"},
        {"script", fileURI(folder / "outside.js"), "refused"},
        // The escape is only decoded when the file is opened.
        {"script", "sub/..%2F..%2Foutside.js", "refused"},
        {"script", "data:text/javascript,window.fromData=1", "loaded"},
        {"script", "blob", "loaded"},
        {"script", network.url("/script.js"), "refused"},
        {"read", "sub/inside.js", "loaded"},
        {"read", "../outside.js", "refused"},
    };
    for (const auto& c : cases) {
        // "blob" stands for an expression the page evaluates to get a fresh blob: URL. Other
        // sources are dumped as JSON, which yields a quoted and escaped JavaScript string literal.
        const std::string source =
            c.source == "blob" ? "URL.createObjectURL(new Blob(['window.fromBlob = 1'], {type: 'text/javascript'}))"
                               : Json(c.source).dump();
        EXPECT_EQ(callAsync(host->webView(), "return await load(" + source + ", '" + c.kind + "');"), Json(c.expected))
            << c.kind << " " << c.source;
    }
    // Checks by effect as well as by event: the inside script ran, and none of the refused routes
    // to outside.js executed it.
    EXPECT_EQ(callAsync(host->webView(), "return [window.inside === true, window.outside === undefined];"),
              (Json{true, true}));
    EXPECT_EQ(network.connections, 0) << "nothing may reach the network";
}

// The workspace page is made of ES modules, which a file: page may load only
// once the view lets file: pages read files; what they import still comes
// only from the page's own folder.
TEST_F(WebKitWebViewHostTest, ThePagesModulesAndTheirImportsLoadFromItsFolder) {
    const auto site = folder / "site";
    writeFile(site / "page.html", R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>modules</title>
<script type="module" src="sub/main.js"></script>
<script type="module" src="sub/reaching.js"></script>
</head><body></body></html>)HTML");
    writeFile(site / "sub" / "main.js", "import { part } from './part.js'; window.modulePart = part;");
    writeFile(site / "sub" / "part.js", "export const part = 'inside';");
    writeFile(site / "sub" / "reaching.js", "import '../../outside.js'; window.reaching = true;");
    writeFile(folder / "outside.js", "window.outside = true;");
    load(site / "page.html");

    // Module scripts run on their own schedule, so the script polls for modulePart up to 100
    // times, 20 ms apart, about two seconds in all. A module's body runs only after its imports
    // have loaded, so the refused import in reaching.js must leave window.reaching unset.
    EXPECT_EQ(
        callAsync(host->webView(),
                  "for (let i = 0; i < 100 && !window.modulePart; i++) await new Promise((r) => setTimeout(r, 20));"
                  "return [window.modulePart || null, window.reaching === undefined, window.outside === undefined];"),
        (Json{"inside", true, true}));
}

TEST_F(WebKitWebViewHostTest, FailedLoadsAndAnEndedContentProcessReachTheDelegate) {
    // A missing file fails before anything is committed, so it must arrive as a provisional
    // failure and leave the other list empty.
    host->loadFileURL(fileURI(folder / "missing.html"), fileURI(folder));
    ASSERT_TRUE(runUntil([&] { return !delegate.provisionalFailures.empty(); }));
    EXPECT_FALSE(delegate.provisionalFailures[0].empty());
    EXPECT_TRUE(delegate.failures.empty());

    writeFile(folder / "page.html", kPage);
    load(folder / "page.html");
    // The end of the process is reported through the main loop, hence the wait on the counter.
    webkit_web_view_terminate_web_process(host->webView());
    ASSERT_TRUE(runUntil([&] { return delegate.terminations == 1; }));
}

TEST_F(WebKitWebViewHostTest, NavigationsAskTheDelegateAndCancelledOnesStaySilent) {
    writeFile(folder / "page.html", kPage);
    writeFile(folder / "next.html", "<p>next</p>");
    LoopbackListener network;
    load(folder / "page.html");

    // The script returns right after assigning location.href, before the navigation is decided.
    // The wait below is for a second recorded URL, the first being page.html itself.
    EXPECT_EQ(callAsync(host->webView(), "location.href = " + Json(network.url("/away")).dump() + "; return true;"),
              true);
    ASSERT_TRUE(runUntil([&] { return delegate.navigations.size() >= 2; }));
    EXPECT_EQ(delegate.navigations.back(), network.url("/away"));
    // Taken after the cancelled navigation, so the wait is for next.html to finish.
    const int before = window.finishedLoads;
    EXPECT_EQ(callAsync(host->webView(), "location.href = 'next.html'; return true;"), true);
    ASSERT_TRUE(window.waitForLoad(before));

    EXPECT_EQ(delegate.navigations.back(), fileURI(folder / "next.html"));
    // The cancelled URL was put to the delegate but must not appear among the committed loads.
    EXPECT_EQ(window.committed,
              (std::vector<std::string>{fileURI(folder / "page.html"), fileURI(folder / "next.html")}));
    EXPECT_EQ(network.connections, 0);

    // A generated file the page cannot show is refused by WebKit as a
    // change of policy, not a failure of the navigation.
    int failedLoads = 0;
    // An emission hook sees the signal before connected handlers do, so it counts the failure even
    // if a handler stops the emission by returning TRUE.
    const guint loadFailed = g_signal_lookup("load-failed", WEBKIT_TYPE_WEB_VIEW);
    const gulong hook = g_signal_add_emission_hook(
        loadFailed, 0,
        [](GSignalInvocationHint*, guint, const GValue*, gpointer count) -> gboolean {
            ++*static_cast<int*>(count);
            // TRUE keeps the hook installed; FALSE would remove it after the first emission.
            return TRUE;
        },
        &failedLoads, nullptr);
    EXPECT_EQ(callAsync(host->webView(),
                        "location.href = URL.createObjectURL(new Blob(['data'], {type: 'application/octet-stream'}));"
                        "return true;"),
              true);
    // An EXPECT and not an ASSERT, because the test must go on to remove the hook. An early return
    // would leave it pointing at the local failedLoads.
    EXPECT_TRUE(runUntil([&] { return failedLoads == 1; }));
    g_signal_remove_emission_hook(loadFailed, hook);
    EXPECT_EQ(delegate.navigations.back().rfind("blob:", 0), 0u);
    // The refused blob was put to the delegate, yet the page shown before it stays, and neither
    // failure list gains an entry although load-failed was emitted once.
    EXPECT_EQ(callAsync(host->webView(), "return location.href;"), fileURI(folder / "next.html"));
    EXPECT_TRUE(delegate.failures.empty());
    EXPECT_TRUE(delegate.provisionalFailures.empty());
}

// Both failure views share one reload action, which counts its calls and removes every view, as a
// successful retry would need.
TEST_F(WebKitWebViewHostTest, FailureViewsStackAndOneReloadRemovesThemAll) {
    int reloads = 0;
    auto reload = [&] {
        ++reloads;
        host->removeFailureViews();
    };
    host->addFailureView("Could not load your recordings workspace.\nFirst", reload);
    host->addFailureView("Could not load your recordings workspace.\nSecond", reload);
    EXPECT_EQ(host->failureTexts(), (std::vector<std::string>{"Could not load your recordings workspace.\nFirst",
                                                              "Could not load your recordings workspace.\nSecond"}));
    int layers = 0;
    // Counts the direct children of the host's widget: one web view plus two failure views makes
    // three.
    for (GtkWidget* child = gtk_widget_get_first_child(host->widget()); child;
         child = gtk_widget_get_next_sibling(child))
        ++layers;
    EXPECT_EQ(layers, 3) << "the web view and two failure views";

    // The button's own action removes it.
    host->activateFailureReload(1);
    // Index 1 is the second view. One call means only that view's action ran, yet both texts are
    // gone, because removeFailureViews() clears them together.
    EXPECT_EQ(reloads, 1);
    EXPECT_TRUE(host->failureTexts().empty());
    // The web view must be the first child with no sibling after it, so no failure layer is left
    // on top.
    EXPECT_EQ(gtk_widget_get_first_child(host->widget()), GTK_WIDGET(host->webView()));
    EXPECT_EQ(gtk_widget_get_next_sibling(GTK_WIDGET(host->webView())), nullptr);
}

}  // namespace
}  // namespace karvona::platform
