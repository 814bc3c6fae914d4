// What the set-up's run command leaves for the browsers: the native messaging
// manifests for Firefox, Chromium and Google Chrome, installed by its script
// into a private HOME, the desktop entry that takes the toolbar's links, what
// both do with the names of the first builds, and the staged status relay the
// manifests name, run as a browser runs it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "browsers/browser.h"
#include "platform_test_support.h"
#include "program_run_support.h"

namespace karvona::platform {
namespace {

using namespace testing;

// The ".." is resolved in the text alone, without following links: /x/stage/bin/.. becomes
// /x/stage/.
const std::filesystem::path kStage = (std::filesystem::path(KARVONA_STAGE_BIN) / "..").lexically_normal();

// How a run of the manifest script ended; -1 stands for a run that did not finish, which no
// exiting process can report, since exit statuses run from 0 to 255.
struct Install {
    int exitStatus = -1;
    std::string errors;
};

// Runs the script from the source tree on the given folder of programs, with HOME and the XDG
// variables taken from `environment`, so the manifests land in the test's folders.
Install installHosts(const std::filesystem::path& programs, const Environment& environment,
                     const std::filesystem::path& logs) {
    ProgramRun run({"bash", std::string(KARVONA_SOURCE_DIR) + "/scripts/native-messaging-hosts.sh", programs.string()},
                   environment, logs);
    if (!run.waitForExit(20)) return {-1, "did not finish"};
    return {run.exitStatus(), run.errors()};
}

TEST(NativeMessagingHosts, TheInstallLeavesAManifestPerHostAndBrowserNamingTheStagedProgramsAndTheFixedIds) {
    const auto folder = makeFolder("hosts");
    // A tree in a folder whose name JSON must escape.
    const auto tree = folder / "Karvona \"test\" \\ tree";
    // The stage is copied so that the script is given, and has to write down, a path with quotes
    // and a backslash; unescaped, these would make the manifests unparsable.
    std::filesystem::copy(kStage, tree, std::filesystem::copy_options::recursive);
    const auto programs = tree / "lib" / "karvona" / "extension";
    const auto extensions = tree / "share" / "karvona" / "browser-extension";
    // Chromium matches origins as whole strings, and the slash at the end belongs to them.
    const std::string chromiumOrigin =
        "chrome-extension://" + karvona::testing::chromiumExtensionId(extensions / "chromium") + "/";
    const Json firefoxManifest = Json::parse(readFile(extensions / "firefox" / "manifest.json"));
    const std::string firefoxId = firefoxManifest["browser_specific_settings"]["gecko"]["id"];
    EXPECT_EQ(firefoxId, "karvona@karvona.app");
    // Each browser's way of fixing the id stays in its own manifest: the gecko id in Firefox's,
    // and "key", from which Chromium derives the id, out of Firefox's.
    EXPECT_FALSE(
        Json::parse(readFile(extensions / "chromium" / "manifest.json")).contains("browser_specific_settings"));
    EXPECT_FALSE(firefoxManifest.contains("key"));

    struct Case {
        const char* name;
        // Without a value the variable is unset, and the XDG rule then puts the configuration in
        // .config under HOME, as the second case expects.
        std::optional<std::string> configHome;
        std::filesystem::path expectedConfig;
    } cases[] = {
        {"XDG_CONFIG_HOME set", (folder / "config").string(), folder / "config"},
        {"XDG_CONFIG_HOME unset", std::nullopt, folder / "home" / ".config"},
    };
    for (const auto& c : cases) {
        // Clears what the previous case installed, so that its Firefox manifests can't pass for
        // this one's.
        std::filesystem::remove_all(folder / "home");
        const Environment environment = {{"HOME", (folder / "home").string()}, {"XDG_CONFIG_HOME", c.configHome}};
        const Install install = installHosts(programs, environment, folder / "logs");
        ASSERT_EQ(install.exitStatus, 0) << c.name << ": " << install.errors;

        const std::pair<const char*, const char*> hosts[] = {
            {"app.karvona.karvona", "karvona-native-host"},
            {"app.karvona.status_relay", "karvona-status-relay"},
        };
        for (const auto& [name, program] : hosts) {
            const std::filesystem::path places[] = {
                folder / "home" / ".mozilla" / "native-messaging-hosts",
                c.expectedConfig / "chromium" / "NativeMessagingHosts",
                c.expectedConfig / "google-chrome" / "NativeMessagingHosts",
            };
            for (const auto& place : places) {
                const auto file = place / (std::string(name) + ".json");
                // Parsing without exceptions turns a missing or broken file into a discarded
                // value, which is not an object, so the next check fails with the file's text
                // rather than a parse error.
                const Json manifest = Json::parse(readFile(file), nullptr, false);
                ASSERT_TRUE(manifest.is_object()) << c.name << ": " << file << " holds " << readFile(file);
                EXPECT_EQ(manifest.value("name", ""), name) << file;
                EXPECT_EQ(manifest.value("type", ""), "stdio") << file;
                const std::filesystem::path path = manifest.value("path", "");
                EXPECT_TRUE(path.is_absolute()) << file;
                // Compares the files themselves and not the spelling of their paths, so a
                // different but equal way of writing the folder passes.
                EXPECT_TRUE(std::filesystem::equivalent(path, programs / program)) << file << ": " << path;
                EXPECT_EQ(::access(path.c_str(), X_OK), 0) << path;
                const bool firefox = place.string().find(".mozilla") != std::string::npos;
                // Firefox lists extension ids under "allowed_extensions", the Chromium browsers
                // list origins under "allowed_origins"; the other name would leave an empty value
                // and fail the comparison.
                const Json allowed = manifest.value(firefox ? "allowed_extensions" : "allowed_origins", Json());
                EXPECT_EQ(allowed, Json::array({firefox ? firefoxId : chromiumOrigin})) << file;
                // The four members read above and one more; any further member fails.
                EXPECT_EQ(manifest.size(), 5u) << file;
            }
        }
    }

    // A folder without the programs is refused, and nothing is written.
    std::filesystem::remove_all(folder / "home");
    // The test's own folder holds the copied tree further down but no programs directly, so the
    // script must stop with an error.
    const Install refused = installHosts(folder, {{"HOME", (folder / "home").string()}}, folder / "logs");
    EXPECT_NE(refused.exitStatus, 0);
    EXPECT_NE(refused.errors.find("build first"), std::string::npos) << refused.errors;
    EXPECT_FALSE(std::filesystem::exists(folder / "home" / ".mozilla"));
}

// A user who ran the set-up of a build with the first names runs it again.
TEST(NativeMessagingHosts, TheSetUpReplacesTheDesktopEntryAndManifestsOfTheFirstNames) {
    const auto folder = makeFolder("renamed");
    const auto home = folder / "home", config = folder / "config", data = folder / "data";
    const std::filesystem::path places[] = {home / ".mozilla" / "native-messaging-hosts",
                                            config / "chromium" / "NativeMessagingHosts",
                                            config / "google-chrome" / "NativeMessagingHosts"};
    // Collects each file of the first names as it is written, so that one loop after the run can
    // check that all of them are gone.
    std::vector<std::filesystem::path> old;
    for (const auto& place : places) {
        for (const char* name : {"com.karvona.safari.tessel.json", "com.karvona.safari.tessel.relay.json"}) {
            old.push_back(place / name);
            writeFile(place / name, "{}");
        }
        // Another program's manifest stays.
        writeFile(place / "org.example.other.json", "{}");
    }
    const auto oldEntry = data / "applications" / "com.karvona.safari.tessel.desktop";
    writeFile(oldEntry,
              "[Desktop Entry]\nType=Application\nName=Karvona\nExec=/nowhere/Karvona_Safari %U\n"
              "MimeType=x-scheme-handler/karvonasafari-tessel;\n");
    old.push_back(oldEntry);
    // The user's default for the old scheme names the old entry, and the queries at the end expect
    // the new one in its place.
    writeFile(config / "mimeapps.list",
              "[Default Applications]\nx-scheme-handler/karvonasafari-tessel=com.karvona.safari.tessel.desktop\n");

    // The run command's two steps, as it takes them.
    const Environment environment = {{"HOME", home.string()},
                                     {"XDG_CONFIG_HOME", config.string()},
                                     {"XDG_DATA_HOME", data.string()},
                                     {"XDG_DATA_DIRS", (folder / "no-system-data").string()}};
    // The "_" fills $0, which makes the source folder $1 and the stage $2. The set-up script is
    // sourced, not run, because the first step is a function it defines; && keeps the second step
    // from hiding a failure of the first.
    ProgramRun run({"bash", "-c",
                    "source \"$1/scripts/setup.sh\" && install_desktop_entry \"$2/bin/karvona\" && "
                    "bash \"$1/scripts/native-messaging-hosts.sh\" \"$2/lib/karvona/extension\"",
                    "_", KARVONA_SOURCE_DIR, kStage.string()},
                   environment, folder / "logs");
    ASSERT_TRUE(run.waitForExit(30));
    ASSERT_EQ(run.exitStatus(), 0) << run.errors();
    for (const auto& file : old) EXPECT_FALSE(std::filesystem::exists(file)) << file;
    for (const auto& place : places) {
        EXPECT_TRUE(std::filesystem::exists(place / "org.example.other.json")) << place;
        EXPECT_TRUE(std::filesystem::exists(place / "app.karvona.karvona.json")) << place;
    }
    // The run still exits with 0: this is a notice to the user, since the browser's side can't be
    // renewed by the set-up.
    EXPECT_NE(run.errors().find("an extension added before this set-up must be added again"), std::string::npos)
        << run.errors();

    // Links of both schemes reach the new entry.
    for (const char* scheme : {"karvona", "karvonasafari-tessel"}) {
        // The environment points XDG_DATA_DIRS at a folder that does not exist, so entries
        // installed on the computer can't answer. The colon before the name and the line break
        // after it pick out the line for the default application, not the list of registered ones.
        ProgramRun query({"gio", "mime", std::string("x-scheme-handler/") + scheme}, environment, folder / "logs");
        ASSERT_TRUE(query.waitForExit(10));
        EXPECT_NE(query.output().find(": app.karvona.Karvona.desktop\n"), std::string::npos)
            << scheme << ": " << query.output() << query.errors();
    }
}

TEST(NativeMessagingHosts, TheStagedRelayListensUntilItsInputEndsAndRefusesAnOpenSocketFolder) {
    const auto folder = makeFolder("relay");
    const auto relay = kStage / "lib" / "karvona" / "extension" / "karvona-status-relay";
    UserFolders user(folder / "user");
    const auto socketFolder = user.runtime() / "karvona";

    // The browser went at once: the relay said it listened, then left and took its socket along.
    HandlerExchange run = exchangeWithHandler(relay, "", user.environment());
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    const Json listening = {{"name", "relay"}, {"userInfo", {{"state", "listening"}}}};
    EXPECT_EQ(soleFrame(run.output), listening) << run.output;
    EXPECT_TRUE(std::filesystem::is_directory(socketFolder));
    // The folder must be open to its owner alone, mode 0700; the second half of the test loosens
    // exactly this.
    EXPECT_EQ(std::filesystem::status(socketFolder).permissions(), std::filesystem::perms::owner_all);
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(socketFolder)) left.insert(entry.path().filename());
    // The socket itself, the same name without ".lock", is gone, and only the lock file stays
    // behind.
    EXPECT_EQ(left, std::set<std::string>{"app.karvona.Karvona.Extension.sock.lock"});

    // Turns 0700 into 0750. The folder is the one the first run left, so the second run meets it
    // as existing and must refuse it, not quietly tighten it.
    std::filesystem::permissions(socketFolder, std::filesystem::perms::group_read | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    run = exchangeWithHandler(relay, "", user.environment());
    EXPECT_EQ(run.exitStatus, 1);
    // The refusal is told twice: by the exit status and by a frame the browser's side can show,
    // with the reason in its message.
    const auto notice = soleFrame(run.output);
    ASSERT_TRUE(notice) << run.output;
    EXPECT_EQ((*notice)["userInfo"].value("state", ""), "failed");
    EXPECT_NE((*notice)["userInfo"].value("message", "").find("is open to other users"), std::string::npos) << *notice;
}

}  // namespace
}  // namespace karvona::platform
