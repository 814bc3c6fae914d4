/*
 * Follows a request of the browser extension from its JSON message to the link handed to the
 * application. ToolbarCommandHandler takes the scheme from an InformationSource, builds the link,
 * passes it to a LinkOpener, and replies and logs once the opener completes. The fakes stand in
 * for the source, the opener and the log, so a test can set the scheme, fail or delay the opening
 * and look at what was recorded. Links are also parsed back with the application's own functions,
 * which ties the two sides together. The last tests cover the helpers for paths, hosts and the
 * information file.
 */
#include <gtest/gtest.h>

#include <utility>

#include "app/toolbar_commands.h"
#include "extension/toolbar_command_handler.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace karvona {
namespace {

using testing::FakeLog;

class FakeInformation : public InformationSource {
public:
    Json information() const override { return value; }
    // Tests replace this between requests to change the scheme the handler sees.
    Json value = Json::object();
};

// Records what it is asked to open and starts nothing. It completes inside open() unless deferred
// is set; then the test decides when by calling finish().
class FakeOpener : public LinkOpener {
public:
    struct Call {
        std::string link;
        std::filesystem::path application;
        bool activates;
    };
    void open(const std::string& link, const std::filesystem::path& application, bool activates,
              Completion completion) override {
        calls.push_back({link, application, activates});
        pending = std::move(completion);
        if (!deferred) finish();
    }
    // Takes the completion out before running it, so the same one cannot run twice. It needs an
    // open() still pending; an unset error reports success.
    void finish() { std::exchange(pending, nullptr)(error); }

    std::vector<Call> calls;
    // Handed to the completion: unset means the link was opened, a text says why not.
    std::optional<std::string> error;
    bool deferred = false;
    Completion pending;
};

const std::filesystem::path kHandlerFolder = "/opt/karvona/lib/karvona/extension";

class ExtensionHandlerTest : public ::testing::Test {
protected:
    // Every reply, in order; a correct handler gives exactly one.
    std::vector<Json> request(const std::optional<Json>& message) {
        std::vector<Json> replies;
        // The handler and the replies live only for this call, so it suits an opener that
        // completes at once. With a deferred one the completion would later write to a vector that
        // is gone; such a test needs to keep its own.
        ToolbarCommandHandler handler(information, opener, log, kHandlerFolder);
        handler.beginRequest(message, [&replies](const Json& reply) { replies.push_back(reply); });
        return replies;
    }

    FakeInformation information;
    FakeOpener opener;
    FakeLog log;
};

// Given for every message no link can be made from; the reason is not told apart.
const Json kUnsupported = {{"accepted", false}, {"message", "Unsupported Karvona request."}};
// Says only that the link was handed over, not that the recorder acted on it.
const Json kDelivered = {{"accepted", true}, {"message", "Request delivered. Waiting for recorder status."}};

TEST_F(ExtensionHandlerTest, MessagesBecomeToolbarLinksWithActivationFollowingTheCommand) {
    // Seconds must be a whole number the application offers: 7200.0 passes and becomes
    // duration7200, while 90, 600.5, true and the string "600" are refused. Command names match
    // exactly, so a capital, a trailing space or the link's own form duration600 is refused too.
    // Keys a command does not use are ignored. Only stop and open bring the application forward.
    struct Case {
        std::optional<Json> message;
        std::optional<std::string> host;  // none: unsupported
        bool activates = false;
    } cases[] = {
        {Json{{"command", "duration"}, {"seconds", 600}}, "duration600", false},
        {Json{{"command", "duration"}, {"seconds", 0}}, "duration0", false},
        {Json{{"command", "duration"}, {"seconds", 180}}, "duration180", false},
        {Json{{"command", "duration"}, {"seconds", 7200.0}}, "duration7200", false},
        {Json{{"command", "stop"}}, "stop", true},
        {Json{{"command", "open"}, {"seconds", 600}}, "open", true},
        {Json{{"command", "start"}}, "start", false},
        {Json{{"command", "status"}, {"extra", "ignored"}}, "status", false},
        {Json{{"command", "duration"}, {"seconds", 90}}, std::nullopt},
        {Json{{"command", "duration"}, {"seconds", "600"}}, std::nullopt},
        {Json{{"command", "duration"}, {"seconds", 600.5}}, std::nullopt},
        {Json{{"command", "duration"}, {"seconds", true}}, std::nullopt},
        {Json{{"command", "duration"}, {"seconds", -600}}, std::nullopt},
        {Json{{"command", "duration"}}, std::nullopt},
        {Json{{"command", "Stop"}}, std::nullopt},
        {Json{{"command", "START"}}, std::nullopt},
        {Json{{"command", "duration600"}}, std::nullopt},
        {Json{{"command", "start "}}, std::nullopt},
        {Json{{"command", 1}}, std::nullopt},
        {Json{{"seconds", 600}}, std::nullopt},
        {Json::array({"start"}), std::nullopt},
        {Json("start"), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string label = c.message ? c.message->dump() : "no message";
        // The fixture lives through the whole table, so both records are emptied to let the counts
        // below concern one case.
        opener.calls.clear();
        log.lines.clear();
        const auto replies = request(c.message);
        ASSERT_EQ(replies.size(), 1u) << label;
        if (!c.host) {
            EXPECT_EQ(replies[0], kUnsupported) << label;
            // A refused message must stop before the opener, and leaves no log line either.
            EXPECT_TRUE(opener.calls.empty()) << label;
            EXPECT_TRUE(log.lines.empty()) << label;
            continue;
        }
        EXPECT_EQ(replies[0], kDelivered) << label;
        ASSERT_EQ(opener.calls.size(), 1u) << label;
        const auto& call = opener.calls[0];
        EXPECT_EQ(call.link, "karvona://" + *c.host) << label;
        EXPECT_EQ(linkHost(call.link), c.host) << label;
        EXPECT_EQ(call.activates, c.activates) << label;
        // Derived from kHandlerFolder: three folders up from /opt/karvona/lib/karvona/extension is
        // /opt/karvona, and bin/karvona is added to it.
        EXPECT_EQ(call.application, "/opt/karvona/bin/karvona") << label;
        // The application takes exactly the links the handler makes.
        const auto command = commandOfLink(call.link);
        ASSERT_TRUE(command) << label;
        EXPECT_EQ(rawValue(*command), *c.host) << label;
        ASSERT_EQ(log.lines.size(), 1u) << label;
        EXPECT_EQ(log.lines[0].level, LogLevel::Default);
        EXPECT_EQ(log.lines[0].category, "Toolbar");
        EXPECT_EQ(log.lines[0].message, "Delivered " + *c.host + " to containing app /opt/karvona/bin/karvona");
    }
}

TEST_F(ExtensionHandlerTest, ThePopupsStopSwitchesBecomeLinksTheApplicationTakes) {
    // The switches are JSON booleans in the message and on or off in the link; a string or a
    // number is refused. A switch left out of the message is left out of the link, and with
    // neither there is nothing to change, so the request is refused. The player comes first in the
    // link whatever order the message was written in.
    struct Case {
        Json message;
        std::optional<std::string> link;  // none: unsupported
    } cases[] = {
        {Json{{"command", "stop-when"}, {"player", true}}, "karvona://stopwhen?player=on"},
        {Json{{"command", "stop-when"}, {"silence", false}, {"player", false}},
         "karvona://stopwhen?player=off&silence=off"},
        {Json{{"command", "stop-when"}}, std::nullopt},
        {Json{{"command", "stop-when"}, {"player", "on"}}, std::nullopt},
        {Json{{"command", "stop-when"}, {"silence", 1}}, std::nullopt},
    };
    for (const auto& c : cases) {
        opener.calls.clear();
        const auto replies = request(c.message);
        ASSERT_EQ(replies.size(), 1u) << c.message;
        if (!c.link) {
            EXPECT_EQ(replies[0], kUnsupported) << c.message;
            continue;
        }
        ASSERT_EQ(opener.calls.size(), 1u) << c.message;
        EXPECT_EQ(opener.calls[0].link, *c.link);
        EXPECT_FALSE(opener.calls[0].activates);
        EXPECT_EQ(commandOfLink(*c.link), ToolbarCommand::StopWhen);
    }
}

TEST_F(ExtensionHandlerTest, AStartOfOneTabCarriesItsTokenTitleAndBrowserInTheLink) {
    // The token is required and its form is strict: empty, with a space, 65 characters long or not
    // a string, it refuses the whole request. A title may be missing, which drops the parameter,
    // or empty, which keeps it as title=. If present it must be a string. Titles are
    // percent-encoded byte by byte, so é becomes %C3%A9 and an & cannot start a new parameter.
    struct Case {
        Json tab;
        std::string browser;
        std::optional<std::string> link;  // none: unsupported
    } cases[] = {
        {Json{{"token", "T0k-en_1"}, {"title", "Caf\u00e9 & \"more\"?"}}, "chromium",
         "karvona://start?tab=T0k-en_1&title=Caf%C3%A9%20%26%20%22more%22%3F&browser=chromium"},
        {Json{{"token", "t"}}, "", "karvona://start?tab=t"},
        {Json{{"token", "t"}, {"title", ""}}, "firefox-esr", "karvona://start?tab=t&title=&browser=firefox-esr"},
        // Control characters become spaces; a browser name out of form is left out.
        {Json{{"token", "t"}, {"title", "a\nb\u007f"}}, "chromium (deleted)", "karvona://start?tab=t&title=a%20b%20"},
        {Json{{"token", "t"}}, "Chrome", "karvona://start?tab=t"},
        {Json{{"token", ""}}, "", std::nullopt},
        {Json{{"token", "a b"}}, "", std::nullopt},
        {Json{{"token", std::string(65, 'a')}}, "", std::nullopt},
        {Json{{"token", 7}}, "", std::nullopt},
        {Json{{"title", "no token"}}, "", std::nullopt},
        {Json{{"token", "t"}, {"title", 5}}, "", std::nullopt},
        {Json::array({"t"}), "", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string label = c.tab.dump() + " " + c.browser;
        opener.calls.clear();
        std::vector<Json> replies;
        // The browser's name is given to the handler, not taken from the message. That is why a
        // bad one only drops the parameter and does not refuse the request.
        ToolbarCommandHandler handler(information, opener, log, kHandlerFolder, c.browser);
        handler.beginRequest(Json{{"command", "start"}, {"tab", c.tab}},
                             [&replies](const Json& reply) { replies.push_back(reply); });
        ASSERT_EQ(replies.size(), 1u) << label;
        if (!c.link) {
            EXPECT_EQ(replies[0], kUnsupported) << label;
            continue;
        }
        EXPECT_EQ(replies[0], kDelivered) << label;
        ASSERT_EQ(opener.calls.size(), 1u) << label;
        EXPECT_EQ(opener.calls[0].link, *c.link) << label;
        EXPECT_FALSE(opener.calls[0].activates) << label;
        // The application takes the link, and reads the same tab back.
        const auto request = parseToolbarLink(opener.calls[0].link);
        ASSERT_TRUE(request) << label;
        // Reading the parameter back shows that the encoding of the link and its parsing agree.
        EXPECT_EQ(request->parameter(kTabParameter), c.tab["token"].get<std::string>()) << label;
    }
    // Other commands ignore a tab, as they ignore every key they do not take.
    EXPECT_EQ(toolbarLink(Json{{"command", "stop"}, {"tab", Json{{"token", "t"}}}}, "karvona", "chromium"),
              "karvona://stop");

    // A long title is cut on a character boundary within what the link may carry.
    const std::string title = std::string(1023, 'x') + "\u00e9";
    // The title is 1025 bytes, as é takes two. A cut after 1024 would keep half of it and leave
    // invalid UTF-8, so the whole character goes and 1023 bytes remain.
    EXPECT_EQ(linkTabTitle(title), std::string(1023, 'x'));
    const auto link =
        toolbarLink(Json{{"command", "start"}, {"tab", Json{{"token", "t"}, {"title", title}}}}, "karvona");
    ASSERT_TRUE(link);
    const auto request = parseToolbarLink(*link);
    ASSERT_TRUE(request);
    // The same cut has to happen when the title passes through a whole link.
    EXPECT_EQ(request->parameter(kTabTitleParameter), std::string(1023, 'x'));
}

TEST_F(ExtensionHandlerTest, TheSchemeComesFromTheInformationDictionaryWithAFallback) {
    // Only a missing scheme or one that is not a string falls back to karvona. A string is taken
    // as given, even an empty one, and if it cannot stand in a link the request is refused.
    struct Case {
        Json information;
        std::optional<std::string> link;
    } cases[] = {
        {Json::object(), "karvona://start"},
        {Json{{"RecorderURLScheme", 7}}, "karvona://start"},
        {Json{{"RecorderURLScheme", nullptr}}, "karvona://start"},
        {Json{{"RecorderURLScheme", Json::array({"karvona-test"})}}, "karvona://start"},
        {Json{{"RecorderURLScheme", "karvona-test"}}, "karvona-test://start"},
        // A named scheme that cannot make a link is not replaced by the default.
        {Json{{"RecorderURLScheme", ""}}, std::nullopt},
        {Json{{"RecorderURLScheme", "not a scheme"}}, std::nullopt},
        {Json{{"RecorderURLScheme", "a:b"}}, std::nullopt},
        {Json{{"RecorderURLScheme", "x/y"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        information.value = c.information;
        opener.calls.clear();
        const auto replies = request(Json{{"command", "start"}});
        ASSERT_EQ(replies.size(), 1u) << c.information.dump();
        if (!c.link) {
            EXPECT_EQ(replies[0], kUnsupported) << c.information.dump();
            EXPECT_TRUE(opener.calls.empty()) << c.information.dump();
            continue;
        }
        ASSERT_EQ(opener.calls.size(), 1u) << c.information.dump();
        EXPECT_EQ(opener.calls[0].link, *c.link) << c.information.dump();
    }
}

TEST_F(ExtensionHandlerTest, RepliesOnlyWhenTheOpenerCompletes) {
    opener.deferred = true;
    std::vector<Json> replies;
    // Built here and not through request(), because the handler and the replies must outlive the
    // pending completion.
    ToolbarCommandHandler handler(information, opener, log, kHandlerFolder);
    handler.beginRequest(Json{{"command", "stop"}}, [&replies](const Json& reply) { replies.push_back(reply); });
    // The opener has the link by now but has not completed, so neither the reply nor the log may
    // claim a delivery.
    EXPECT_TRUE(replies.empty());
    EXPECT_TRUE(log.lines.empty());

    opener.finish();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], kDelivered);
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST_F(ExtensionHandlerTest, AFailedOpenIsReportedWithTheOpenersTextAndNotLogged) {
    // The duration below is a valid one, so the request reaches the opener and the failure comes
    // from there.
    opener.error = "Failed to execute child process (No such file or directory)";
    const auto replies = request(Json{{"command", "duration"}, {"seconds", 1800}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (Json{{"accepted", false},
                                {"message",
                                 "Could not open Karvona: Failed to execute child process (No such "
                                 "file or directory)"}}));
    EXPECT_TRUE(log.lines.empty());
}

TEST(ContainingApplication, ThreeFoldersUpFromTheHandlerThenBinKarvona) {
    EXPECT_EQ(containingApplication("/opt/karvona/lib/karvona/extension"), "/opt/karvona/bin/karvona");
    // The trailing slash must not count as a folder. Taken as an empty last part it would use up
    // one of the three steps and end at /usr/lib instead of /usr.
    EXPECT_EQ(containingApplication("/usr/lib/karvona/extension/"), "/usr/bin/karvona");
    EXPECT_EQ(containingApplication("/build/stage/lib/karvona/extension/./"), "/build/stage/bin/karvona");
    // No lookup: whatever the folders are called, three come off.
    EXPECT_EQ(containingApplication("/a/b/c/d"), "/a/bin/karvona");
}

TEST(LinkHost, TheHostOfTheAuthority) {
    EXPECT_EQ(linkHost("karvona://duration600"), "duration600");
    // Everything around the host is cut away: user and password, port, path, query and fragment.
    // The scheme may hold digits, plus, dot and hyphen after its first letter.
    EXPECT_EQ(linkHost("x+y.z-1://user:pw@host:80/path?q#f"), "host");
    // Without the two slashes there is no authority, so what follows the colon is not a host.
    EXPECT_EQ(linkHost("scheme:host"), std::nullopt);
    EXPECT_EQ(linkHost("scheme://"), std::nullopt);
    EXPECT_EQ(linkHost("1scheme://host"), std::nullopt);
    // A port that is not all digits makes the whole link unusable; the host before it is not
    // returned.
    EXPECT_EQ(linkHost("scheme://host:8o"), std::nullopt);
    EXPECT_EQ(linkHost("sch eme://host"), std::nullopt);
}

TEST(InformationFile, ReadsAnObjectAndTreatsEverythingElseAsEmpty) {
    testing::TempDir dir;
    const auto path = dir / "Info.json";
    // Nothing has been written yet: a missing file reads as an empty object, not as an error.
    EXPECT_EQ(InformationFile(path).information(), Json::object());

    testing::writeTextFile(path, R"({"RecorderURLScheme": "karvona-test", "Other": 1})");
    EXPECT_EQ(recorderURLScheme(InformationFile(path).information()), "karvona-test");

    // Valid JSON that is not an object, such as an array or a string, counts as empty just like
    // broken text, so callers can look up members without checking the type.
    for (const char* text : {"", "not json", "[\"karvona-test\"]", "\"karvona-test\"", "{\"RecorderURLScheme\":"}) {
        testing::writeTextFile(path, text);
        EXPECT_EQ(InformationFile(path).information(), Json::object()) << text;
    }
    testing::writeTextFile(path, R"({"RecorderURLScheme": 7})");
    // Here the file itself reads well; the fallback comes from recorderURLScheme, which does not
    // accept a number as a scheme.
    EXPECT_EQ(recorderURLScheme(InformationFile(path).information()), "karvona");
}

TEST(InformationFile, TheShippedFileNamesTheApplicationsScheme) {
    const InformationFile shipped(std::filesystem::path(KARVONA_SOURCE_DIR) / "extension" / "Info.json");
    // Reads the member directly, since recorderURLScheme would fall back to the default and hide a
    // key missing from the shipped file.
    EXPECT_EQ(stringMember(shipped.information(), "RecorderURLScheme"), std::string(kToolbarScheme));
}

}  // namespace
}  // namespace karvona
