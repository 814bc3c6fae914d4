// Native messages from the browser extension: the frames read from the
// browser's pipe, their JSON, and the toolbar link a message asks for,
// parsed back by the application's one parser of such links.

#include <sys/mman.h>
#include <unistd.h>

#include "app/toolbar_commands.h"
#include "common/recorder_error.h"
#include "extension/native_messaging.h"
#include "extension/toolbar_command_handler.h"
#include "fuzz_support.h"

using namespace karvona;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The bytes as the browser's pipe would hold them: frames one after another.
    static const int fd = ::memfd_create("native-messages", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
        ::lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    for (int frames = 0; frames < 16; ++frames) {
        const NativeFrame frame = readNativeFrame(fd, 4096);
        if (frame.status != FrameStatus::Message) break;
        std::optional<Json> message;
        try {
            message = nativeMessage(frame);
        } catch (const RecorderError&) {
            continue;
        }
        for (const char* browser : {"", "firefox-esr", "chromium"}) {
            const auto link = toolbarLink(message, "karvona", browser);
            if (!link) continue;
            // Every link the handler makes is one the application takes.
            if (!parseToolbarLink(*link)) karvona::fuzzing::finding("a link the application refuses: " + *link);
        }
    }
    return 0;
}
