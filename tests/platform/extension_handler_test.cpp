// The built native messaging host as a browser runs it: one framed message on
// stdin, one framed reply on stdout. Each test runs a copy of it in a stage
// tree of its own, whose bin/karvona is a script that records how it
// was started, and, where a running application is needed, a fake of it on a
// private session bus.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/json_helpers.h"
#include "platform_test_support.h"
#include "program_run_support.h"

namespace karvona::platform {
namespace {

using testing::makeFolder;
using testing::readFile;
using testing::runUntil;
using testing::writeFile;

// lexically_normal works on the text alone, so "x/stage/bin/../lib" becomes "x/stage/lib" without
// the disk being read or a link being followed.
const std::filesystem::path kStagedHandlerFolder =
    (std::filesystem::path(KARVONA_STAGE_BIN) / ".." / "lib" / "karvona" / "extension").lexically_normal();

// The tests compare these replies as whole JSON values, so an added key or a changed word in a
// message fails them just as a wrong "accepted" does.
const Json kUnsupported = {{"accepted", false}, {"message", "Unsupported Karvona request."}};
const Json kDelivered = {{"accepted", true}, {"message", "Request delivered. Waiting for recorder status."}};

// Builds the four length bytes on their own, so a case can announce a length its body does not
// have. The bytes are in the machine's own order, as native messaging wants them: 19 gives 13 00
// 00 00 on a little-endian machine.
std::string lengthPrefix(std::uint32_t length) {
    std::string bytes(sizeof length, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes;
}

// The string overload frames bodies that are no valid JSON, while the Json one dumps its message
// first. A bare literal could convert to either parameter type, which is why callers spell out
// std::string.
std::string frame(const std::string& body) { return testing::framed(body); }
std::string frame(const Json& message) { return frame(message.dump()); }

// A copy of the built handler in a tree laid out like the staged one.
class Stage {
public:
    // copy_file without options throws when its target exists, so each test needs a name of its
    // own for the folder. Everything is set up in here; afterwards a stage changes only through
    // setInformation and through the script's record.
    explicit Stage(const std::string& name, bool withApplication = true) : root_(makeFolder(name)) {
        const auto folder = root_ / "lib" / "karvona" / "extension";
        std::filesystem::create_directories(folder);
        // A copy, not a link: the handler finds its tree from its own path.
        std::filesystem::copy_file(kStagedHandlerFolder / "karvona-native-host", handler());
        // The handler gets its own copy of Info.json beside it, so setInformation can overwrite
        // that copy and leave the built stage as it was for other tests.
        std::filesystem::copy_file(kStagedHandlerFolder / "Info.json", folder / "Info.json");
        // Without the application not even the bin folder exists, which gives the handler a path
        // that cannot be started.
        if (!withApplication) return;
        std::filesystem::create_directories(application().parent_path());
        // Writes to stdout first: none of it may reach the browser's pipe.
        std::string script = R"sh(#!/bin/sh
echo 'application output'
args="$(printf '%s\n' "$@")"
set -- $(cat /proc/$$/stat)
printf '%s\npid=%s sid=%s\n' "$args" $$ "$6" > 'LAUNCHES.tmp'
mv 'LAUNCHES.tmp' 'LAUNCHES'
)sh";
        // The script saves its arguments before "set --" replaces them with the fields of
        // /proc/$$/stat, the sixth of which is the session id. It writes to a .tmp file in the
        // same folder and then renames it, so a test that sees the record sees all of it.
        const std::string record = launches().string();
        // Replaces the three eight-letter placeholders. The search goes on from inside the path
        // just inserted, so that path must not contain the upper-case placeholder itself; the
        // script's single quotes keep a path with spaces in one piece.
        for (auto at = script.find("LAUNCHES"); at != std::string::npos; at = script.find("LAUNCHES", at + 1))
            script.replace(at, 8, record);
        writeFile(application(), script);
        // The script is started as a program, so it needs the execute bit, and its interpreter
        // needs to read it.
        std::filesystem::permissions(application(), std::filesystem::perms::owner_all);
    }

    std::filesystem::path handler() const { return root_ / "lib" / "karvona" / "extension" / "karvona-native-host"; }
    std::filesystem::path application() const { return root_ / "bin" / "karvona"; }
    // The application's arguments, one a line, then its pid and session.
    std::filesystem::path launches() const { return root_ / "launched.txt"; }
    // Const because only the file on disk changes. The new text stays for every later run on the
    // same stage until it is set again.
    void setInformation(const std::string& text) const { writeFile(handler().parent_path() / "Info.json", text); }

private:
    std::filesystem::path root_;
};

struct HandlerRun : testing::HandlerExchange {
    // The one reply frame that must make up the whole output.
    std::optional<Json> reply() const { return testing::soleFrame(output); }
};

// Runs the handler on input while this thread's main context keeps serving
// the fake application.
HandlerRun runHandler(const Stage& stage, const std::string& input, const std::string& busAddress) {
    // The bus address decides which way the handler can go: the address of a private bus lets it
    // look for a running application, while kNoBus leaves it without any bus to ask.
    const testing::Environment environment = {{"DBUS_SESSION_BUS_ADDRESS", busAddress},
                                              {"XDG_ACTIVATION_TOKEN", std::nullopt},
                                              {"DESKTOP_STARTUP_ID", std::nullopt}};
    return {testing::exchangeWithHandler(stage.handler(), input, environment)};
}

// The lookup returns an allocated path or null, and g_free accepts both, so one call covers the
// two outcomes.
bool dbusDaemonInstalled() {
    gchar* program = g_find_program_in_path("dbus-daemon");
    const bool found = program != nullptr;
    g_free(program);
    return found;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, and the bus must live
// until the end of the test. For the same reason there is no enclosing block, which would end the
// bus at once. A daemon that is not installed skips the test, but one that is installed and does
// not start fails it.
#define KARVONA_START_PRIVATE_BUS(bus)                                                                         \
    if (!dbusDaemonInstalled()) GTEST_SKIP() << "dbus-daemon is not installed; the D-Bus paths are untested."; \
    testing::SessionBus bus;                                                                                   \
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start: " << bus.failure()

// GDBus checks incoming calls against this description and answers unknown methods or wrong
// argument types itself. methodCall can therefore unpack Open's parameters with a fixed format,
// and the two must be changed together.
constexpr const char* kApplicationInterface = R"(
<node>
  <interface name='org.freedesktop.Application'>
    <method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>
    <method name='Open'>
      <arg type='as' name='uris' direction='in'/>
      <arg type='a{sv}' name='platform_data' direction='in'/>
    </method>
    <method name='ActivateAction'>
      <arg type='s' name='action_name' direction='in'/>
      <arg type='av' name='parameter' direction='in'/>
      <arg type='a{sv}' name='platform_data' direction='in'/>
    </method>
  </interface>
</node>)";

// Stands in for the running application: owns its name on the bus and
// records what its org.freedesktop.Application interface is asked.
class FakeApplication {
public:
    // Only Open fills uris and platformData; for the other methods they stay empty and the name
    // alone is recorded.
    struct Call {
        std::string method;
        std::vector<std::string> uris;
        std::string platformData;  // printed GVariant
    };

    // Nothing is thrown: a step that fails leaves its reason in failure_, which a test must check
    // before it relies on the fake. The object is registered before the name is requested, so
    // whoever finds the name on the bus also finds the object behind it.
    explicit FakeApplication(const std::string& address) {
        connection_ = testing::connectToBus(address, failure_);
        if (!connection_) return;
        GError* error = nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kApplicationInterface, nullptr);
        static const GDBusInterfaceVTable vtable = {&FakeApplication::methodCall, nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(connection_, "/app/karvona/Karvona", node->interfaces[0],
                                                          &vtable, this, nullptr, &error);
        // The connection keeps its own reference to the interface it registered, so the parsed
        // description can go on success and on failure alike.
        g_dbus_node_info_unref(node);
        if (!registration_) {
            failure_ = error->message;
            g_error_free(error);
            return;
        }
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "app.karvona.Karvona", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) {
            failure_ = error->message;
            g_error_free(error);
            return;
        }
        // The bus answers 1 when the caller became the owner. Since queueing was declined, a name
        // that another connection holds gives 3 at once, and any answer but 1 counts as taken.
        guint32 outcome = 0;
        g_variant_get(reply, "(u)", &outcome);
        g_variant_unref(reply);
        if (outcome != 1) failure_ = "the name is taken";
    }
    // The object is withdrawn before the connection closes, because its callback holds a pointer
    // to this instance. Closing the connection also makes the bus release the name.
    ~FakeApplication() {
        if (!connection_) return;
        if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    // GDBus holds this object's address as callback data and the destructor releases the
    // connection, so a copy would be unknown to the one and release the other twice.
    FakeApplication(const FakeApplication&) = delete;
    FakeApplication& operator=(const FakeApplication&) = delete;

    const std::string& failure() const { return failure_; }

    // Filled by methodCall while the main context is being served, in order of arrival. It grows
    // until a test clears it.
    std::vector<Call> calls;
    // When set, Open fails with this message.
    std::optional<std::string> refusal;

private:
    static void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeApplication*>(data);
        Call call{method, {}, {}};
        if (g_str_equal(method, "Open")) {
            GVariantIter* uris = nullptr;
            GVariant* platformData = nullptr;
            // "as" yields an iterator and "@a{sv}" a new reference, and both have to be released
            // below. The "&s" strings of the loop are only borrowed from the message, so they are
            // copied into the call.
            g_variant_get(parameters, "(as@a{sv})", &uris, &platformData);
            const gchar* uri = nullptr;
            while (g_variant_iter_loop(uris, "&s", &uri)) call.uris.emplace_back(uri);
            g_variant_iter_free(uris);
            gchar* printed = g_variant_print(platformData, FALSE);
            call.platformData = printed;
            g_free(printed);
            g_variant_unref(platformData);
        }
        // Recorded before the answer is chosen, so a refused call is counted too.
        self->calls.push_back(std::move(call));
        // The method's name is not looked at here: while refusal is set, Activate and
        // ActivateAction fail as well. Returning at once matters, as an invocation may be answered
        // only once.
        if (self->refusal) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       self->refusal->c_str());
            return;
        }
        // None of the declared methods has an output argument, so a null value, which sends an
        // empty reply, fits them all.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GDBusConnection* connection_ = nullptr;
    guint registration_ = 0;
    std::string failure_;
};

constexpr const char* kNoBus = "unix:path=/nonexistent/karvona-test-bus";

TEST(ExtensionHandlerProgram, EveryInputGetsOneReplyFrameOrACleanExit) {
    const Stage stage("extension-stage-inputs");
    struct Case {
        const char* name;
        std::string input;
        std::optional<Json> reply;  // none: no output at all
    } cases[] = {
        {"duration 90", frame(Json{{"command", "duration"}, {"seconds", 90}}), kUnsupported},
        {"seconds as a string", frame(Json{{"command", "duration"}, {"seconds", "600"}}), kUnsupported},
        {"capitalised command", frame(Json{{"command", "Stop"}}), kUnsupported},
        {"not JSON", frame(std::string("start")), kUnsupported},
        {"invalid UTF-8", frame(std::string("{\"command\":\"st\xc3\"}")), kUnsupported},
        {"truncated length", std::string("\x13\x00", 2), kUnsupported},
        {"truncated body", lengthPrefix(19) + "{\"command\"", kUnsupported},
        {"oversized length", lengthPrefix(0xFFFFFFFFu) + "{}", kUnsupported},
        {"nothing", "", std::nullopt},
    };
    // "truncated length" sends two of the four length bytes, "truncated body" announces 19 bytes
    // and sends 10, and "oversized length" announces nearly 4 GiB and sends 2. Each must still be
    // answered with a refusal and exit status 0. Only input that ends before its first byte gets
    // no reply.
    for (const auto& c : cases) {
        const HandlerRun run = runHandler(stage, c.input, kNoBus);
        ASSERT_TRUE(run.exited) << c.name << ": " << run.errors;
        EXPECT_EQ(run.exitStatus, 0) << c.name << ": " << run.errors;
        if (c.reply)
            EXPECT_EQ(run.reply(), c.reply) << c.name << ": " << run.output;
        else
            EXPECT_EQ(run.output, "") << c.name;
    }
    // All cases share one stage that has an application, so a single check shows that no refused
    // message started it.
    EXPECT_FALSE(std::filesystem::exists(stage.launches())) << readFile(stage.launches());
}

TEST(ExtensionHandlerProgram, TheRunningApplicationGetsTheLinkAndTheActivationOverDBus) {
    KARVONA_START_PRIVATE_BUS(bus);
    // Declared after the bus, so it is destroyed first and closes its connection while the daemon
    // is still there.
    FakeApplication application(bus.address());
    ASSERT_EQ(application.failure(), "");
    const Stage stage("extension-stage-running");

    // The command becomes the link's host, with the seconds appended for a duration: 600 gives
    // "duration600". The scheme comes from RecorderURLScheme, and a value that is no string, such
    // as 7, falls back to "karvona". Only stop and open ask for activation.
    struct Case {
        std::string information;  // "" keeps the staged file
        Json message;
        std::string link;
        bool activates;
    } cases[] = {
        {"", Json{{"command", "duration"}, {"seconds", 600}}, "karvona://duration600", false},
        {"", Json{{"command", "stop"}}, "karvona://stop", true},
        {"", Json{{"command", "open"}}, "karvona://open", true},
        {"", Json{{"command", "start"}}, "karvona://start", false},
        {"", Json{{"command", "status"}}, "karvona://status", false},
        {R"({"RecorderURLScheme": 7})", Json{{"command", "start"}}, "karvona://start", false},
        {R"({"RecorderURLScheme": "karvona-test"})", Json{{"command", "stop"}}, "karvona-test://stop", true},
    };
    for (const auto& c : cases) {
        const std::string label = c.information + " " + c.message.dump();
        // A replaced Info.json is not restored, so the cases that need the staged file must stay
        // ahead of those that bring their own.
        if (!c.information.empty()) stage.setInformation(c.information);
        // Without this the count of one below would include the calls of earlier cases.
        application.calls.clear();
        const HandlerRun run = runHandler(stage, frame(c.message), bus.address());
        ASSERT_TRUE(run.exited) << label << ": " << run.errors;
        EXPECT_EQ(run.exitStatus, 0) << label;
        EXPECT_EQ(run.reply(), kDelivered) << label << ": " << run.output << run.errors;
        ASSERT_EQ(application.calls.size(), 1u) << label;
        EXPECT_EQ(application.calls[0].method, "Open");
        EXPECT_EQ(application.calls[0].uris, std::vector<std::string>{c.link}) << label;
        EXPECT_EQ(application.calls[0].platformData,
                  std::string("{'karvona-activate': <") + (c.activates ? "true" : "false") + ">}")
            << label;
        const std::string host = c.link.substr(c.link.find("://") + 3);
        EXPECT_NE(run.errors.find("Delivered " + host + " to containing app " + stage.application().string()),
                  std::string::npos)
            << run.errors;
    }
    EXPECT_FALSE(std::filesystem::exists(stage.launches())) << "started although running";
}

TEST(ExtensionHandlerProgram, AnApplicationThatRefusesTheLinkIsReported) {
    KARVONA_START_PRIVATE_BUS(bus);
    FakeApplication application(bus.address());
    ASSERT_EQ(application.failure(), "");
    application.refusal = "The window is gone.";
    const Stage stage("extension-stage-refused");

    const HandlerRun run = runHandler(stage, frame(Json{{"command", "open"}}), bus.address());
    // GDBus puts the remote error's name in front of a message it receives; the exact comparison
    // shows that only the application's own words reach the browser.
    EXPECT_EQ(run.reply(), (Json{{"accepted", false}, {"message", "Could not open Karvona: The window is gone."}}))
        << run.output << run.errors;
    EXPECT_EQ(run.errors.find("Delivered"), std::string::npos) << run.errors;
    // A refusal comes from an application that is running, so it must not lead to a second one
    // being started.
    EXPECT_FALSE(std::filesystem::exists(stage.launches()));
}

TEST(ExtensionHandlerProgram, AnApplicationNotRunningIsStartedWithTheLink) {
    KARVONA_START_PRIVATE_BUS(bus);
    const Stage stage("extension-stage-absent");
    struct Case {
        std::string busAddress;
        Json message;
        std::string hint;
        std::string link;
    } cases[] = {
        {bus.address(), Json{{"command", "duration"}, {"seconds", 600}}, "--background", "karvona://duration600"},
        {bus.address(), Json{{"command", "stop"}}, "--activate", "karvona://stop"},
        {kNoBus, Json{{"command", "start"}}, "--background", "karvona://start"},
    };
    for (const auto& c : cases) {
        const std::string label = c.busAddress + " " + c.message.dump();
        // The wait below only looks for the file, so a record left by the previous case would
        // satisfy it at once with the wrong contents.
        std::filesystem::remove(stage.launches());
        const HandlerRun run = runHandler(stage, frame(c.message), c.busAddress);
        ASSERT_TRUE(run.exited) << label << ": " << run.errors;
        // Also shows that the application's own output stayed out of the reply.
        EXPECT_EQ(run.reply(), kDelivered) << label << ": " << run.output << run.errors;
        // The script runs as a process of its own and may write its record after the handler has
        // replied and exited.
        ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(stage.launches()); })) << label;

        const std::string launched = readFile(stage.launches());
        EXPECT_EQ(launched.substr(0, launched.find("pid=")), c.hint + "\n" + c.link + "\n") << label;
        // The application leads a session of its own, apart from the browser's.
        unsigned pid = 0, sid = 0;
        ASSERT_EQ(std::sscanf(launched.c_str() + launched.find("pid="), "pid=%u sid=%u", &pid, &sid), 2) << launched;
        EXPECT_EQ(pid, sid) << label;
    }
}

TEST(ExtensionHandlerProgram, AMissingApplicationIsReported) {
    const Stage stage("extension-stage-missing", /*withApplication=*/false);
    const HandlerRun run = runHandler(stage, frame(Json{{"command", "start"}}), kNoBus);
    const auto reply = run.reply();
    ASSERT_TRUE(reply) << run.output << run.errors;
    EXPECT_EQ((*reply)["accepted"], false);
    const std::string message = (*reply)["message"].get<std::string>();
    // rfind from position 0 can only match at the very start, so this checks the prefix. The
    // reason after it is left open, except that it must name the path that was tried.
    EXPECT_EQ(message.rfind("Could not open Karvona: ", 0), 0u) << message;
    EXPECT_NE(message.find(stage.application().string()), std::string::npos) << message;
}

}  // namespace
}  // namespace karvona::platform
