/*
 * Checks how audio clients and processes are recognised as browsers, and how a source to record is
 * then picked from them. Small builders make clients and processes, each test gathers them in a
 * ShareableContent, and chooseCaptureSource or listCaptureSources turns that content and a saved
 * preference into a choice or a picker list. The later tests lean on the name matching that the
 * first one pins down. A choice carries rules besides the clients present now, so it can also name
 * a program that has no client yet.
 */
#include "capture/capture_sources.h"

#include <gtest/gtest.h>

#include "common/recorder_error.h"

namespace karvona {
namespace {

// The identifier falls back to the binary when the id is empty, so client("", "firefox-esr", ...)
// is known as "firefox-esr". The last of the four names, the Flatpak ID, stays empty here; rows
// that need one write their names out by hand.
CaptureApplication client(std::string id, std::string binary, std::string name, std::uint32_t index,
                          std::optional<std::uint32_t> stream = std::nullopt, bool playing = false) {
    CaptureApplication application;
    application.names = {id, binary, name, ""};
    application.bundleIdentifier = id.empty() ? binary : id;
    application.clientIndex = index;
    application.newestStream = stream;
    application.playing = playing;
    return application;
}

RunningProcess process(std::vector<std::string> names, std::string flatpak = "") {
    RunningProcess p;
    // The same ID for every process, so these tests cannot tell processes apart by it, only by
    // their names and Flatpak ID.
    p.processID = 100;
    p.names = std::move(names);
    p.flatpakID = std::move(flatpak);
    return p;
}

// No match comes back as a null pointer. Mapping that to an empty key lets the table below state
// its misses as plain strings.
std::string keyOf(const AudioClientNames& names) {
    const KnownBrowser* browser = matchKnownBrowser(names);
    return browser ? std::string(browser->key) : "";
}

TEST(KnownBrowserTest, MatchesNamesBinariesAndSandboxIdsWholeAndWithoutCase) {
    struct Case {
        AudioClientNames names;
        std::string key;
    };
    // Each row gives application ID, process binary, application name and Flatpak ID, then the
    // expected key, which is empty for no match. One matching name is enough, whichever field
    // holds it. The near misses contain a known name only as a part: "org.mozilla.firefox.beta"
    // begins with Firefox's whole ID and still must not match.
    const std::vector<Case> cases = {
        // As Debian's browsers name their clients.
        {{"", "firefox-esr", "Firefox", ""}, "firefox"},
        {{"", "chromium", "Chromium", ""}, "chromium"},
        {{"", "chromium", "Chromium input", ""}, "chromium"},
        // Flatpak and Snap forms.
        {{"org.mozilla.firefox", "firefox", "Firefox", ""}, "firefox"},
        {{"", "", "", "org.chromium.Chromium"}, "chromium"},
        {{"com.google.Chrome", "", "", ""}, "google-chrome"},
        {{"firefox_firefox", "", "", ""}, "firefox"},
        {{"", "brave", "Brave Browser", ""}, "brave"},
        {{"", "msedge", "", ""}, "microsoft-edge"},
        {{"", "vivaldi-bin", "", ""}, "vivaldi"},
        {{"", "opera", "", ""}, "opera"},
        {{"", "librewolf", "", ""}, "librewolf"},
        {{"org.gnome.Epiphany", "", "", ""}, "epiphany"},
        {{"", "", "GNOME Web", ""}, "epiphany"},
        {{"", "FIREFOX-ESR", "", ""}, "firefox"},
        {{"", "", "google chrome", ""}, "google-chrome"},
        // Near misses.
        {{"", "firefox-devtools-helper", "", ""}, ""},
        {{"", "chromium-wrapper", "Chromium Helper", ""}, ""},
        {{"org.mozilla.firefox.beta", "", "", ""}, ""},
        {{"", "mpv", "mpv Media Player", ""}, ""},
        {{"", "", "", ""}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keyOf(c.names), c.key) << c.names.applicationID << "|" << c.names.processBinary << "|"
                                         << c.names.applicationName << "|" << c.names.flatpakID;
    }
    // These compare pointers, so different spellings must lead to the very same browser entry and
    // not just to an equal one.
    EXPECT_EQ(knownBrowserForIdentifier("firefox-esr"), knownBrowserByKey("firefox"));
    EXPECT_EQ(knownBrowserForIdentifier("org.chromium.Chromium"), knownBrowserByKey("chromium"));
    EXPECT_EQ(knownBrowserForIdentifier("mpv"), nullptr);
}

TEST(CaptureSourceTest, OnlyAnEmptyOrTheHistoricalPreferenceIsAutomatic) {
    EXPECT_TRUE(isAutomaticSource(std::nullopt));
    EXPECT_TRUE(isAutomaticSource(std::string()));
    // This one identifier means automatic although it is not empty. The start failures below rely
    // on it too: it must give the same message as no preference at all.
    EXPECT_TRUE(isAutomaticSource(std::string("com.apple.Safari")));
    EXPECT_FALSE(isAutomaticSource(std::string("firefox-esr")));
    EXPECT_EQ(sentenceStart("your browser"), "Your browser");
    EXPECT_EQ(sentenceStart("Firefox"), "Firefox");
}

TEST(CaptureSourceTest, TheAutomaticChoiceTakesTheBrowserThatStartedPlayingLast) {
    ShareableContent content;
    // mpv has the newest stream, 20, but is no browser and drops out. That leaves Firefox with 10
    // against Chromium with 14, so Chromium wins.
    content.applications = {client("", "firefox-esr", "Firefox", 1, 10, true),
                            client("", "chromium", "Chromium", 2, 14, true),
                            client("", "chromium", "Chromium input", 3), client("", "mpv", "mpv", 4, 20, true)};
    CaptureSourceChoice choice = chooseCaptureSource(std::nullopt, content);
    EXPECT_TRUE(choice.automatic);
    EXPECT_EQ(choice.displayName, "Chromium");
    EXPECT_EQ(choice.rules, (std::vector<CaptureSourceRule>{{CaptureSourceRule::Kind::Browser, "chromium"}}));
    // The choice covers the whole browser, not only the stream that won: client 3 has no stream
    // and does not play, yet it comes along with client 2.
    ASSERT_EQ(choice.applications.size(), 2u);
    EXPECT_EQ(choice.applications[0].clientIndex, 2u);
    EXPECT_EQ(choice.applications[1].clientIndex, 3u);

    // A paused browser loses to one that plays, however recent its stream.
    content.applications[1].playing = false;
    EXPECT_EQ(chooseCaptureSource(std::nullopt, content).displayName, "Firefox");

    // Nothing plays: every browser that runs waits, the first to play wins.
    content.applications[0].playing = false;
    // Epiphany has a process but no client, and it still has to get a rule. The three rules
    // expected below are Firefox, Chromium and Epiphany: Chromium's two clients share one, and mpv
    // gets none.
    content.processes = {process({"epiphany"})};
    choice = chooseCaptureSource(std::nullopt, content);
    EXPECT_TRUE(choice.lockToFirstSource);
    EXPECT_FALSE(choice.displayName);
    EXPECT_TRUE(choice.applications.empty());
    EXPECT_EQ(choice.rules.size(), 3u);
}

TEST(CaptureSourceTest, StartFailuresNameWhatToOpen) {
    struct Case {
        std::optional<std::string> preference;
        ShareableContent content;
        std::string message;
    };
    ShareableContent nothing;
    ShareableContent onlyPlayer;
    // A playing mpv and a helper whose name merely starts with "firefox" do not count as a
    // browser, so an automatic choice fails here just as it does with nothing running.
    onlyPlayer.applications = {client("", "mpv", "mpv", 1, 3, true)};
    onlyPlayer.processes = {process({"firefox-devtools-helper"})};
    // A known browser is named by its display name, so "org.mozilla.firefox" becomes "Firefox" in
    // the message. An identifier that is no known browser, such as "audacious", appears as it was
    // saved.
    const std::vector<Case> cases = {
        {std::nullopt, nothing, "Open a web browser, then try again."},
        {std::string("com.apple.Safari"), onlyPlayer, "Open a web browser, then try again."},
        {std::string("chromium"), onlyPlayer, "Start Chromium, then try again."},
        {std::string("org.mozilla.firefox"), nothing, "Start Firefox, then try again."},
        {std::string("audacious"), nothing, "Start audacious, then try again."},
    };
    for (const Case& c : cases) {
        try {
            chooseCaptureSource(c.preference, c.content);
            // Reached only when no exception was thrown. Without it a choice that wrongly succeeds
            // would pass unnoticed.
            ADD_FAILURE() << "no failure for " << c.preference.value_or("(none)");
        } catch (const RecorderError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST(CaptureSourceTest, AnExplicitChoiceRecordsThatProgramAlsoBeforeItHasAClient) {
    ShareableContent content;
    // Firefox plays as well, but an explicit preference leaves no contest: only the mpv client may
    // end up in the choice.
    content.applications = {client("", "firefox-esr", "Firefox", 1, 10, true), client("", "mpv", "mpv", 2, 11, true)};
    CaptureSourceChoice choice = chooseCaptureSource(std::string("mpv"), content);
    EXPECT_FALSE(choice.automatic);
    EXPECT_EQ(choice.displayName, "mpv");
    ASSERT_EQ(choice.applications.size(), 1u);
    EXPECT_EQ(choice.applications[0].clientIndex, 2u);

    // Only a process of the program runs (a browser opens its client when it plays).
    content.applications.clear();
    // The second process runs through bwrap and its names do not include "org.mozilla.firefox";
    // only its Flatpak ID equals the preference tested at the end.
    content.processes = {process({"chromium"}), process({"bwrap", "firefox"}, "org.mozilla.firefox")};
    choice = chooseCaptureSource(std::string("chromium"), content);
    EXPECT_TRUE(choice.applications.empty());
    // An explicit preference gives an Identifier rule holding the saved text, where the automatic
    // choice above gives a Browser rule holding the key.
    EXPECT_EQ(choice.rules, (std::vector<CaptureSourceRule>{{CaptureSourceRule::Kind::Identifier, "chromium"}}));
    EXPECT_EQ(choice.displayName, "Chromium");
    EXPECT_EQ(chooseCaptureSource(std::string("org.mozilla.firefox"), content).displayName, "Firefox");
}

TEST(CaptureSourceTest, RulesMatchAnIdentifierExactlyOrABrowsersEveryForm) {
    const CaptureSourceRule byIdentifier{CaptureSourceRule::Kind::Identifier, "firefox-esr"};
    const CaptureSourceRule byBrowser{CaptureSourceRule::Kind::Browser, "firefox"};
    EXPECT_TRUE(byIdentifier.matches("firefox-esr", {"", "firefox-esr", "Firefox", ""}));
    // Both forms belong to Firefox, but an Identifier rule compares only the identifier, so
    // "firefox-esr" does not cover the Flatpak form. The Browser rule in the next check does.
    EXPECT_FALSE(byIdentifier.matches("org.mozilla.firefox", {"org.mozilla.firefox", "firefox", "Firefox", ""}));
    EXPECT_TRUE(byBrowser.matches("org.mozilla.firefox", {"org.mozilla.firefox", "firefox", "Firefox", ""}));
    EXPECT_TRUE(byBrowser.matches("firefox-esr", {"", "firefox-esr", "Firefox", ""}));
    EXPECT_FALSE(byBrowser.matches("chromium", {"", "chromium", "Chromium", ""}));
    // An empty rule must match nothing, not even a client whose identifier is empty too; plain
    // equality would accept that pair.
    EXPECT_FALSE((CaptureSourceRule{CaptureSourceRule::Kind::Identifier, ""}.matches("", {})));
}

TEST(CaptureSourceTest, ThePickerListsBrowsersAndPlayersOncePlusTheSavedChoice) {
    ShareableContent content;
    content.applications = {
        client("", "chromium", "Chromium", 2, 14, true), client("", "chromium", "Chromium input", 3),
        client("", "mpv", "mpv Media Player", 4, 20, false), client("", "wireplumber", "WirePlumber", 5)};
    // Only the first Chromium client gets an icon. Two clients and one process of Chromium must
    // merge into a single entry that keeps this icon.
    content.applications[0].iconName = "chromium-browser";
    content.processes = {process({"firefox-esr"}), process({"chromium"})};

    // The saved "vlc" is neither a client nor a process, yet it must stay in the list so that the
    // saved choice remains visible.
    auto entries = listCaptureSources(content, std::string("vlc"));
    std::vector<std::string> lines;
    for (const CaptureSourceEntry& e : entries)
        lines.push_back(e.id + "|" + e.name + "|" + e.iconName + "|" + (e.running ? "running" : "-") + "|" +
                        (e.playing ? "playing" : "-"));
    // The automatic entry comes first, with an empty id, and shows as playing because Chromium
    // plays. Firefox is listed from its process alone, and paused mpv counts as running but not
    // playing. WirePlumber, a client without a stream, does not appear. For vlc the id doubles as
    // the name.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "|Any browser (automatic)||running|playing",
                         "chromium|Chromium|chromium-browser|running|playing",
                         "firefox-esr|Firefox||running|-",
                         "mpv|mpv Media Player||running|-",
                         "vlc|vlc||-|-",
                     }));
    EXPECT_TRUE(entries[0].automatic);
    EXPECT_TRUE(entries[1].browser);
    EXPECT_FALSE(entries[3].browser);

    // A saved browser that does not run keeps its own name.
    entries = listCaptureSources(ShareableContent{}, std::string("org.chromium.Chromium"));
    // With no content at all, two entries remain: the automatic one, which then is not playing,
    // and the saved browser.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name, "Chromium");
    EXPECT_FALSE(entries[1].running);
    EXPECT_FALSE(entries[0].playing);
}

}  // namespace
}  // namespace karvona
