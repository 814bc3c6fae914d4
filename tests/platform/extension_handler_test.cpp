// The built native messaging host as a browser runs it: one framed message on
// stdin, one framed reply on stdout. Each test runs a copy of it in a stage
// tree of its own, whose bin/Karvona_Safari is a script that records how it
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

namespace karvona::platform {
namespace {

using testing::makeFolder;
using testing::readFile;
using testing::runUntil;
using testing::writeFile;

const std::filesystem::path kStagedHandlerFolder =
    (std::filesystem::path(KARVONA_STAGE_BIN) / ".." / "lib" / "karvona" / "extension").lexically_normal();

const Json kUnsupported = {{"accepted", false}, {"message", "Unsupported Karvona request."}};
const Json kDelivered = {{"accepted", true}, {"message", "Request delivered. Waiting for recorder status."}};

std::string lengthPrefix(std::uint32_t length) {
    std::string bytes(sizeof length, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes;
}

std::string frame(const std::string& body) { return lengthPrefix(static_cast<std::uint32_t>(body.size())) + body; }
std::string frame(const Json& message) { return frame(message.dump()); }

// A copy of the built handler in a tree laid out like the staged one.
class Stage {
public:
    explicit Stage(const std::string& name, bool withApplication = true) : root_(makeFolder(name)) {
        const auto folder = root_ / "lib" / "karvona" / "extension";
        std::filesystem::create_directories(folder);
        // A copy, not a link: the handler finds its tree from its own path.
        std::filesystem::copy_file(kStagedHandlerFolder / "Karvona_Safari_Extension", handler());
        std::filesystem::copy_file(kStagedHandlerFolder / "Info.json", folder / "Info.json");
        if (!withApplication) return;
        // Writes to stdout first: none of it may reach the browser's pipe.
        std::string script = R"sh(#!/bin/sh
echo 'application output'
args="$(printf '%s\n' "$@")"
set -- $(cat /proc/$$/stat)
printf '%s\npid=%s sid=%s\n' "$args" $$ "$6" > 'LAUNCHES.tmp'
mv 'LAUNCHES.tmp' 'LAUNCHES'
)sh";
        const std::string record = launches().string();
        for (auto at = script.find("LAUNCHES"); at != std::string::npos; at = script.find("LAUNCHES", at + 1))
            script.replace(at, 8, record);
        writeFile(application(), script);
        std::filesystem::permissions(application(), std::filesystem::perms::owner_all);
    }

    std::filesystem::path handler() const {
        return root_ / "lib" / "karvona" / "extension" / "Karvona_Safari_Extension";
    }
    std::filesystem::path application() const { return root_ / "bin" / "Karvona_Safari"; }
    // The application's arguments, one a line, then its pid and session.
    std::filesystem::path launches() const { return root_ / "launched.txt"; }
    void setInformation(const std::string& text) const { writeFile(handler().parent_path() / "Info.json", text); }

private:
    std::filesystem::path root_;
};

struct HandlerRun {
    bool exited = false;  // normally, not by a signal
    int exitStatus = -1;
    std::string output;
    std::string errors;

    // The one reply frame that must make up the whole output.
    std::optional<Json> reply() const {
        if (output.size() < 4) return std::nullopt;
        std::uint32_t length = 0;
        std::memcpy(&length, output.data(), sizeof length);
        if (output.size() != 4 + static_cast<std::size_t>(length)) return std::nullopt;
        Json parsed = Json::parse(output.substr(4), nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed;
    }
};

// Runs the handler on input while this thread's main context keeps serving
// the fake application.
HandlerRun runHandler(const Stage& stage, const std::string& input, const std::string& busAddress) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    g_subprocess_launcher_setenv(launcher, "DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), TRUE);
    g_subprocess_launcher_unsetenv(launcher, "XDG_ACTIVATION_TOKEN");
    g_subprocess_launcher_unsetenv(launcher, "DESKTOP_STARTUP_ID");
    HandlerRun run;
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawn(launcher, &error, stage.handler().c_str(), nullptr);
    g_object_unref(launcher);
    if (!process) {
        run.errors = error->message;
        g_error_free(error);
        return run;
    }
    struct Exchange {
        bool done = false;
        GBytes* output = nullptr;
        GBytes* errors = nullptr;
    } exchange;
    GBytes* stdinBytes = g_bytes_new(input.data(), input.size());
    g_subprocess_communicate_async(
        process, stdinBytes, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* ex = static_cast<Exchange*>(data);
            g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &ex->output, &ex->errors, nullptr);
            ex->done = true;
        },
        &exchange);
    g_bytes_unref(stdinBytes);
    if (!runUntil([&] { return exchange.done; })) {
        g_subprocess_force_exit(process);
        runUntil([&] { return exchange.done; });
        run.errors = "the handler did not finish";
    }
    for (auto [bytes, text] : {std::pair{exchange.output, &run.output}, std::pair{exchange.errors, &run.errors}}) {
        if (!bytes) continue;
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        text->append(data, size);
        g_bytes_unref(bytes);
    }
    run.exited = g_subprocess_get_if_exited(process);
    if (run.exited) run.exitStatus = g_subprocess_get_exit_status(process);
    g_object_unref(process);
    return run;
}

// A session bus of the test's own, ended with the test.
class PrivateSessionBus {
public:
    PrivateSessionBus() {
        gchar* program = g_find_program_in_path("dbus-daemon");
        if (!program) return;
        g_free(program);
        GError* error = nullptr;
        daemon_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "dbus-daemon", "--session", "--nofork",
                                   "--nopidfile", "--print-address=1", nullptr);
        if (!daemon_) {
            failure_ = error->message;
            g_error_free(error);
            return;
        }
        GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
        gchar* line = g_data_input_stream_read_line_utf8(lines, nullptr, nullptr, &error);
        g_object_unref(lines);
        if (!line) {
            failure_ = error ? error->message : "dbus-daemon printed no address";
            g_clear_error(&error);
            return;
        }
        address_ = line;
        g_free(line);
    }
    ~PrivateSessionBus() {
        if (!daemon_) return;
        g_subprocess_force_exit(daemon_);
        g_subprocess_wait(daemon_, nullptr, nullptr);
        g_object_unref(daemon_);
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool installed() const { return daemon_ || !failure_.empty(); }
    const std::string& address() const { return address_; }
    const std::string& failure() const { return failure_; }

private:
    GSubprocess* daemon_ = nullptr;
    std::string address_;
    std::string failure_;
};

#define KARVONA_START_PRIVATE_BUS(bus)                                                                   \
    PrivateSessionBus bus;                                                                               \
    if (!bus.installed()) GTEST_SKIP() << "dbus-daemon is not installed; the D-Bus paths are untested."; \
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start: " << bus.failure()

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
    struct Call {
        std::string method;
        std::vector<std::string> uris;
        std::string platformData;  // printed GVariant
    };

    explicit FakeApplication(const std::string& address) {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) {
            failure_ = error->message;
            g_error_free(error);
            return;
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kApplicationInterface, nullptr);
        static const GDBusInterfaceVTable vtable = {&FakeApplication::methodCall, nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(connection_, "/com/karvona/safari/tessel",
                                                          node->interfaces[0], &vtable, this, nullptr, &error);
        g_dbus_node_info_unref(node);
        if (!registration_) {
            failure_ = error->message;
            g_error_free(error);
            return;
        }
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "com.karvona.safari.tessel", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) {
            failure_ = error->message;
            g_error_free(error);
            return;
        }
        guint32 outcome = 0;
        g_variant_get(reply, "(u)", &outcome);
        g_variant_unref(reply);
        if (outcome != 1) failure_ = "the name is taken";
    }
    ~FakeApplication() {
        if (!connection_) return;
        if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    FakeApplication(const FakeApplication&) = delete;
    FakeApplication& operator=(const FakeApplication&) = delete;

    const std::string& failure() const { return failure_; }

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
            g_variant_get(parameters, "(as@a{sv})", &uris, &platformData);
            const gchar* uri = nullptr;
            while (g_variant_iter_loop(uris, "&s", &uri)) call.uris.emplace_back(uri);
            g_variant_iter_free(uris);
            gchar* printed = g_variant_print(platformData, FALSE);
            call.platformData = printed;
            g_free(printed);
            g_variant_unref(platformData);
        }
        self->calls.push_back(std::move(call));
        if (self->refusal) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       self->refusal->c_str());
            return;
        }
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
    for (const auto& c : cases) {
        const HandlerRun run = runHandler(stage, c.input, kNoBus);
        ASSERT_TRUE(run.exited) << c.name << ": " << run.errors;
        EXPECT_EQ(run.exitStatus, 0) << c.name << ": " << run.errors;
        if (c.reply)
            EXPECT_EQ(run.reply(), c.reply) << c.name << ": " << run.output;
        else
            EXPECT_EQ(run.output, "") << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(stage.launches())) << readFile(stage.launches());
}

TEST(ExtensionHandlerProgram, TheRunningApplicationGetsTheLinkAndTheActivationOverDBus) {
    KARVONA_START_PRIVATE_BUS(bus);
    FakeApplication application(bus.address());
    ASSERT_EQ(application.failure(), "");
    const Stage stage("extension-stage-running");

    struct Case {
        std::string information;  // "" keeps the staged file
        Json message;
        std::string link;
        bool activates;
    } cases[] = {
        {"", Json{{"command", "duration"}, {"seconds", 600}}, "karvonasafari-tessel://duration600", false},
        {"", Json{{"command", "stop"}}, "karvonasafari-tessel://stop", true},
        {"", Json{{"command", "open"}}, "karvonasafari-tessel://open", true},
        {"", Json{{"command", "start"}}, "karvonasafari-tessel://start", false},
        {"", Json{{"command", "status"}}, "karvonasafari-tessel://status", false},
        {R"({"RecorderURLScheme": 7})", Json{{"command", "start"}}, "karvonasafari-tessel://start", false},
        {R"({"RecorderURLScheme": "karvona-test"})", Json{{"command", "stop"}}, "karvona-test://stop", true},
    };
    for (const auto& c : cases) {
        const std::string label = c.information + " " + c.message.dump();
        if (!c.information.empty()) stage.setInformation(c.information);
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
    EXPECT_EQ(run.reply(), (Json{{"accepted", false}, {"message", "Could not open Karvona: The window is gone."}}))
        << run.output << run.errors;
    EXPECT_EQ(run.errors.find("Delivered"), std::string::npos) << run.errors;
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
        {bus.address(), Json{{"command", "duration"}, {"seconds", 600}}, "--background",
         "karvonasafari-tessel://duration600"},
        {bus.address(), Json{{"command", "stop"}}, "--activate", "karvonasafari-tessel://stop"},
        {kNoBus, Json{{"command", "start"}}, "--background", "karvonasafari-tessel://start"},
    };
    for (const auto& c : cases) {
        const std::string label = c.busAddress + " " + c.message.dump();
        std::filesystem::remove(stage.launches());
        const HandlerRun run = runHandler(stage, frame(c.message), c.busAddress);
        ASSERT_TRUE(run.exited) << label << ": " << run.errors;
        // Also shows that the application's own output stayed out of the reply.
        EXPECT_EQ(run.reply(), kDelivered) << label << ": " << run.output << run.errors;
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
    EXPECT_EQ(message.rfind("Could not open Karvona: ", 0), 0u) << message;
    EXPECT_NE(message.find(stage.application().string()), std::string::npos) << message;
}

}  // namespace
}  // namespace karvona::platform
