// Requests of the workspace page, as the text the page posts: each reaches
// the controller (over the fakes of the desktop and the sound server, with
// a library in a scratch folder) as the channel hands it over, and is
// answered at most once, with JSON or a message.

#include "common/log.h"
#include "fuzz_support.h"
#include "library/recording_library.h"
#include "library/trash.h"
#include "support/fake_capture_service.h"
#include "support/fakes.h"
#include "support/manual_main_loop.h"
#include "workspace/view_controller.h"

using namespace karvona;

namespace {

// Fakes that keep nothing, so that millions of requests take no more memory.
class SilentLog : public Log {
public:
    void write(LogLevel, const std::string&, const std::string&) override {}
};

class SilentMessenger : public ExtensionMessenger {
public:
    void dispatchMessage(const std::string&, const std::string&, const Json&,
                         std::function<void(std::optional<std::string>)> completion) override {
        if (completion) completion(std::nullopt);
    }
};

// A fresh controller and library every few thousand requests, so that what
// earlier inputs added (recordings, sessions) does not slow later ones.
struct World {
    World() {
        const auto root = fuzzing::scratch() / "page";
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        std::filesystem::create_directories(root / "share" / "Flow");
        fuzzing::writeBytes(root / "share" / "Flow" / "editor.html", "<!doctype html>");
        ViewControllerEnvironment env;
        env.loop = &loop;
        env.defaults = &store;
        env.desktop = &desktop;
        env.log = &log;
        env.captureService = &capture;
        env.messenger = &messenger;
        env.activateApplication = [] {};
        env.resourceDirectory = root / "share";
        env.makeWebView = [](WebViewDelegate&) { return std::make_unique<testing::SilentWebView>(); };
        env.openLibrary = [root] {
            LibraryEnvironment library;
            library.root = root / "Recordings";
            library.trash = std::make_shared<HomeTrash>(root / "Trash");
            library.mover = std::make_shared<RenameFileMover>();
            library.now = [] { return 1'700'000'000.0; };
            return std::make_unique<RecordingLibrary>(library);
        };
        controller = std::make_unique<ViewController>(std::move(env));
        controller->loadView();
        loop.runUntilIdle();
    }

    testing::ManualMainLoop loop;
    testing::FakePreferenceStore store;
    testing::FakeDesktop desktop;
    SilentLog log;
    testing::FakeCaptureService capture;
    SilentMessenger messenger;
    std::unique_ptr<ViewController> controller;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::unique_ptr<World> world;
    static int served = 0;
    if (!world || ++served % 4000 == 0) {
        world.reset();
        world = std::make_unique<World>();
    }
    auto body = scriptMessageBody(std::string_view(reinterpret_cast<const char*>(data), size));
    const Json* request = std::get_if<Json>(&body);
    if (!request || !request->is_object()) return 0;
    const auto type = stringMember(*request, "type");
    if (!type) return 0;
    // A reply may come on a later turn, after this input.
    auto replies = std::make_shared<int>(0);
    world->controller->handleWorkspaceRequest(*type, *request, [replies, type = *type](RequestResult result) {
        if (++*replies > 1) karvona::fuzzing::finding("more than one reply to " + type);
        if (const auto* value = std::get_if<ReplyValue>(&result))
            (void)Json::parse(value->text());
        else if (std::get<RequestError>(result).message.empty())
            karvona::fuzzing::finding("an error without a message");
    });
    world->loop.runUntilIdle();
    return 0;
}
