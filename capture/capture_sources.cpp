/*
 * Turns a saved source preference and a listing of clients and processes into what a recording
 * captures, and into the lines of a picker. Both paths recognise browsers through one fixed table,
 * whose entries are passed around as pointers and compared by address. Clients are tested by the
 * names they carry, while processes stand in for browsers that have no audio client yet. A choice
 * holds the clients present now plus rules, which test identifiers and names in the same way.
 * Apart from the table nothing is kept between calls, so a result describes only the content and
 * preference passed in.
 */
#include "capture/capture_sources.h"
#include "common/text.h"

#include <algorithm>
#include <map>

#include "common/recorder_error.h"

namespace karvona {
namespace {

// The identifier the design's macOS build recorded by default; on Linux it
// matches nothing, so an old preferences file that holds it means "automatic".
constexpr std::string_view kHistoricalDefault = "com.apple.Safari";

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 sequences pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The size test must come first: std::equal is given no end for b and would read past it if b
    // were shorter.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool listed(const std::vector<std::string_view>& list, std::string_view value) {
    // An unset name must not identify anything, whatever the list holds.
    if (value.empty()) return false;
    return std::any_of(list.begin(), list.end(),
                       [&](std::string_view item) { return equalsIgnoringCase(item, value); });
}

bool processIsBrowser(const RunningProcess& process, const KnownBrowser& browser) {
    if (listed(browser.applicationIDs, process.flatpakID)) return true;
    return std::any_of(process.names.begin(), process.names.end(),
                       [&](const std::string& name) { return listed(browser.binaries, name); });
}

// Compares with regard to case, unlike the browser table tests, so a saved "Player" does not find
// a process named "player".
bool processHasIdentifier(const RunningProcess& process, const std::string& identifier) {
    if (!process.flatpakID.empty() && process.flatpakID == identifier) return true;
    return std::find(process.names.begin(), process.names.end(), identifier) != process.names.end();
}

// The preference value that would choose this browser process later: its
// sandbox id, else the program name its audio client will carry.
std::string processIdentifier(const RunningProcess& process, const KnownBrowser& browser) {
    if (!process.flatpakID.empty()) return process.flatpakID;
    // Returns the process's own spelling, not the table's, because processHasIdentifier later
    // compares it exactly.
    for (const std::string& name : process.names)
        if (listed(browser.binaries, name)) return name;
    return process.names.empty() ? std::string() : process.names.front();
}

// A client's own name, preferring one that plays or has played.
std::string clientName(const std::vector<const CaptureApplication*>& clients) {
    // Each pass loosens the condition: playing now, then having a stream number, then any client
    // at all. A silent client listed first thus loses to a playing one listed second, unless the
    // playing one has no name.
    for (int pass = 0; pass < 3; ++pass) {
        for (const CaptureApplication* client : clients) {
            const bool eligible = pass == 0 ? client->playing : pass == 1 ? client->newestStream.has_value() : true;
            if (eligible && !client->names.applicationName.empty()) return client->names.applicationName;
        }
    }
    return {};
}

const KnownBrowser* browserOf(const std::vector<const CaptureApplication*>& clients) {
    for (const CaptureApplication* client : clients)
        if (const KnownBrowser* browser = matchKnownBrowser(client->names)) return browser;
    return nullptr;
}

// The pointers refer into content.applications, so they hold only while that vector lives and is
// not changed.
std::vector<const CaptureApplication*> clientsWithIdentifier(const ShareableContent& content,
                                                             const std::string& identifier) {
    std::vector<const CaptureApplication*> clients;
    for (const CaptureApplication& application : content.applications)
        if (application.bundleIdentifier == identifier) clients.push_back(&application);
    return clients;
}

// Returns copies, so the result does not depend on the lifetime of the content. Comparing
// addresses works because matchKnownBrowser and the callers take their browsers from the same
// static table.
std::vector<CaptureApplication> clientsOfBrowser(const ShareableContent& content, const KnownBrowser& browser) {
    std::vector<CaptureApplication> clients;
    for (const CaptureApplication& application : content.applications)
        if (matchKnownBrowser(application.names) == &browser) clients.push_back(application);
    return clients;
}

}  // namespace

const std::vector<KnownBrowser>& knownBrowsers() {
    // Built once on first use and not changed afterwards, which keeps the entries' addresses
    // valid. The order has an effect: the lookups return the first entry that fits, and
    // chooseCaptureSource adds its rules in this order.
    static const std::vector<KnownBrowser> browsers = {
        {"firefox",
         "Firefox",
         {"org.mozilla.firefox", "org.mozilla.Firefox", "firefox_firefox", "firefox.desktop", "firefox-esr.desktop"},
         {"firefox", "firefox-esr", "firefox-bin", "firefox-developer-edition", "firefox-nightly"},
         {"Firefox", "Firefox ESR", "Mozilla Firefox",       // not translated: product names
          "Firefox Developer Edition", "Firefox Nightly"}},  // not translated: product names
        {"librewolf",
         "LibreWolf",
         {"io.gitlab.librewolf-community", "librewolf.desktop"},
         {"librewolf", "librewolf-bin"},
         {"LibreWolf"}},
        {"chromium",
         "Chromium",
         {"org.chromium.Chromium", "chromium_chromium", "chromium.desktop", "chromium-browser.desktop"},
         {"chromium", "chromium-browser"},
         {"Chromium"}},
        {"google-chrome",
         "Google Chrome",  // not translated: product names
         {"com.google.Chrome", "com.google.ChromeDev", "google-chrome.desktop"},
         {"chrome", "google-chrome", "google-chrome-stable", "google-chrome-beta", "google-chrome-unstable"},
         {"Google Chrome"}},  // not translated: product names
        {"brave",
         "Brave",
         {"com.brave.Browser", "brave_brave", "brave-browser.desktop"},
         {"brave", "brave-browser", "brave-browser-stable"},
         {"Brave", "Brave Browser"}},  // not translated: product names
        {"vivaldi",
         "Vivaldi",
         {"com.vivaldi.Vivaldi", "vivaldi-stable.desktop"},
         {"vivaldi", "vivaldi-bin", "vivaldi-stable"},
         {"Vivaldi"}},
        {"microsoft-edge",
         "Microsoft Edge",  // not translated: product names
         {"com.microsoft.Edge", "microsoft-edge.desktop"},
         {"msedge", "microsoft-edge", "microsoft-edge-stable", "microsoft-edge-beta", "microsoft-edge-dev"},
         {"Microsoft Edge"}},  // not translated: product names
        {"opera", "Opera", {"com.opera.Opera", "opera_opera", "opera.desktop"}, {"opera", "opera-stable"}, {"Opera"}},
        {"epiphany",
         "GNOME Web",
         {"org.gnome.Epiphany", "org.gnome.Epiphany.desktop"},
         {"epiphany", "epiphany-browser"},
         {"GNOME Web", "Epiphany"}},
    };
    return browsers;
}

const KnownBrowser* matchKnownBrowser(const AudioClientNames& names) {
    for (const KnownBrowser& browser : knownBrowsers()) {
        // All four names are tried on one browser before the next, so table order outranks the
        // kind of name. A client whose application name fits the first entry and whose binary fits
        // the third is taken for the first.
        if (listed(browser.applicationIDs, names.applicationID) || listed(browser.applicationIDs, names.flatpakID) ||
            listed(browser.binaries, names.processBinary) || listed(browser.names, names.applicationName)) {
            return &browser;
        }
    }
    return nullptr;
}

const KnownBrowser* knownBrowserByKey(std::string_view key) {
    for (const KnownBrowser& browser : knownBrowsers())
        if (browser.key == key) return &browser;
    return nullptr;
}

// Ids and binaries are tried but application names are not, so an identifier that equals only a
// client's visible name gives null.
const KnownBrowser* knownBrowserForIdentifier(std::string_view identifier) {
    for (const KnownBrowser& browser : knownBrowsers())
        if (listed(browser.applicationIDs, identifier) || listed(browser.binaries, identifier)) return &browser;
    return nullptr;
}

bool CaptureSourceRule::matches(const std::string& identifier, const AudioClientNames& names) const {
    // An empty value is refused, or it would match every client that has no identifier.
    if (kind == Kind::Identifier) return !value.empty() && identifier == value;
    const KnownBrowser* browser = matchKnownBrowser(names);
    return browser && browser->key == value;
}

// Callers may dereference the preference once this has returned false.
bool isAutomaticSource(const std::optional<std::string>& preference) {
    return !preference || preference->empty() || *preference == kHistoricalDefault;
}

std::string sentenceStart(std::string name) {
    // Only an ASCII first letter is raised; a name that starts with a multi-byte character comes
    // back as it was.
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

std::string sourceDisplayName(const std::string& identifier, const ShareableContent& content) {
    // Live clients are asked first, because their names can reveal a browser that the identifier
    // alone does not. The table is tried with the identifier next, and the raw identifier is the
    // last resort, so the result is empty only if the identifier is.
    const auto clients = clientsWithIdentifier(content, identifier);
    if (const KnownBrowser* browser = browserOf(clients)) return std::string(browser->displayName);
    if (std::string name = clientName(clients); !name.empty()) return name;
    if (const KnownBrowser* browser = knownBrowserForIdentifier(identifier)) return std::string(browser->displayName);
    return identifier;
}

CaptureSourceChoice chooseCaptureSource(const std::optional<std::string>& preference, const ShareableContent& content) {
    CaptureSourceChoice choice;
    if (!isAutomaticSource(preference)) {
        const std::string& identifier = *preference;
        for (const CaptureApplication* client : clientsWithIdentifier(content, identifier))
            choice.applications.push_back(*client);
        // A process without an audio client is enough. The list of applications then stays empty,
        // and the rule below is what lets the program join later.
        const bool running = !choice.applications.empty() ||
                             std::any_of(content.processes.begin(), content.processes.end(),
                                         [&](const RunningProcess& p) { return processHasIdentifier(p, identifier); });
        const std::string name = sourceDisplayName(identifier, content);
        if (!running) throw RecorderError(formatText(_("Start %s, then try again."), name));
        choice.rules = {{CaptureSourceRule::Kind::Identifier, identifier}};
        choice.displayName = name;
        return choice;
    }

    choice.automatic = true;
    // The browser that started playing last is the one the user just turned to.
    const KnownBrowser* playing = nullptr;
    std::optional<std::uint32_t> newest;
    for (const CaptureApplication& application : content.applications) {
        if (!application.playing) continue;
        const KnownBrowser* browser = matchKnownBrowser(application.names);
        if (!browser) continue;
        // A client without a stream number counts as 0, and the first playing browser is taken
        // whatever its number. Later ones must be strictly higher: with 4, 9 and 9 the second
        // client wins and the third does not replace it.
        const std::uint32_t order = application.newestStream.value_or(0);
        if (!playing || !newest || order > *newest) {
            playing = browser;
            newest = order;
        }
    }

    std::vector<const KnownBrowser*> running;
    if (playing) {
        // A playing browser shuts out the idle ones, so exactly one rule results and the name is
        // known at once.
        running.push_back(playing);
    } else {
        for (const KnownBrowser& browser : knownBrowsers()) {
            // Clients and processes are separate lists, and either sign counts.
            const bool hasClient = !clientsOfBrowser(content, browser).empty();
            const bool hasProcess = std::any_of(content.processes.begin(), content.processes.end(),
                                                [&](const RunningProcess& p) { return processIsBrowser(p, browser); });
            if (hasClient || hasProcess) running.push_back(&browser);
        }
    }
    if (running.empty()) throw RecorderError(_("Open a web browser, then try again."));

    for (const KnownBrowser* browser : running) {
        choice.rules.push_back({CaptureSourceRule::Kind::Browser, std::string(browser->key)});
        // Clients are copied in only when a single browser is left. With two idle browsers the
        // choice has two rules, no clients, no display name and the lock set.
        if (running.size() == 1) choice.applications = clientsOfBrowser(content, *browser);
    }
    if (running.size() == 1) {
        choice.displayName = std::string(running.front()->displayName);
    } else {
        choice.lockToFirstSource = true;
    }
    return choice;
}

std::vector<CaptureSourceEntry> listCaptureSources(const ShareableContent& content,
                                                   const std::optional<std::string>& preference) {
    std::vector<CaptureSourceEntry> entries;

    // One line per identifier: a browser's playback and input clients share one.
    std::map<std::string, std::vector<const CaptureApplication*>> groups;
    for (const CaptureApplication& application : content.applications)
        if (!application.bundleIdentifier.empty()) groups[application.bundleIdentifier].push_back(&application);

    // An empty string stands for no saved choice. It equals no group's identifier, because clients
    // with an empty one were left out above.
    const std::string saved = isAutomaticSource(preference) ? std::string() : *preference;
    std::vector<const KnownBrowser*> browsersListed;
    for (const auto& [identifier, clients] : groups) {
        const KnownBrowser* browser = browserOf(clients);
        // A stream number is enough, even if nothing sounds now. A group without one is dropped
        // unless it belongs to a browser or is the saved choice.
        const bool plays =
            std::any_of(clients.begin(), clients.end(), [](auto* c) { return c->newestStream.has_value(); });
        if (!browser && !plays && identifier != saved) continue;
        CaptureSourceEntry entry;
        entry.id = identifier;
        entry.name = browser ? std::string(browser->displayName) : clientName(clients);
        if (entry.name.empty()) entry.name = identifier;
        for (const CaptureApplication* client : clients) {
            // The first icon found stays until a playing client with an icon replaces it, and
            // among several playing ones the last wins. A playing client without an icon changes
            // nothing.
            if (entry.iconName.empty() || client->playing) {
                if (!client->iconName.empty()) entry.iconName = client->iconName;
            }
            entry.playing = entry.playing || client->playing;
        }
        entry.browser = browser != nullptr;
        entry.running = true;
        if (browser) browsersListed.push_back(browser);
        entries.push_back(std::move(entry));
    }

    // Browsers that run but have no audio client until they play.
    for (const KnownBrowser& browser : knownBrowsers()) {
        // A browser that already has a line through its clients gets no second one from its
        // processes, even where the two identifiers differ.
        if (std::find(browsersListed.begin(), browsersListed.end(), &browser) != browsersListed.end()) continue;
        for (const RunningProcess& process : content.processes) {
            if (!processIsBrowser(process, browser)) continue;
            CaptureSourceEntry entry;
            entry.id = processIdentifier(process, browser);
            entry.name = std::string(browser.displayName);
            entry.browser = true;
            entry.running = true;
            entries.push_back(std::move(entry));
            browsersListed.push_back(&browser);
            // One line per browser, however many processes it runs.
            break;
        }
    }

    // Browsers come first, then names in order without regard to ASCII case. Equal names keep
    // their earlier order, which for client entries is by identifier, since the map iterates
    // sorted.
    std::stable_sort(entries.begin(), entries.end(), [](const CaptureSourceEntry& a, const CaptureSourceEntry& b) {
        if (a.browser != b.browser) return a.browser;
        return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                            [](char x, char y) { return lower(x) < lower(y); });
    });

    // Added after the sort, so a saved choice with no line of its own goes last. Its running flag
    // keeps the default of false.
    if (!saved.empty() &&
        std::none_of(entries.begin(), entries.end(), [&](const CaptureSourceEntry& e) { return e.id == saved; })) {
        CaptureSourceEntry entry;
        entry.id = saved;
        entry.name = sourceDisplayName(saved, content);
        entry.browser = knownBrowserForIdentifier(saved) != nullptr;
        entries.push_back(std::move(entry));
    }

    // The id stays empty, which isAutomaticSource reads as the automatic choice when it comes back
    // as a preference.
    CaptureSourceEntry automatic;
    automatic.name = _(kAutomaticSourceName);
    automatic.automatic = true;
    automatic.running = true;
    // Worked out before the insertion and from browser lines only, so another program that plays
    // does not mark the automatic choice as playing.
    automatic.playing = std::any_of(entries.begin(), entries.end(), [](auto& e) { return e.browser && e.playing; });
    entries.insert(entries.begin(), std::move(automatic));
    return entries;
}

}  // namespace karvona
