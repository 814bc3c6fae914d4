// The browser starts this program for each toolbar message: one native
// message in on stdin, one reply out on stdout, then exit.

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "extension/native_messaging.h"
#include "extension/toolbar_command_handler.h"
#include "platform/gio_link_opener.h"
#include "platform/glib_log.h"
#include "platform/install_paths.h"
#include "platform/language.h"

namespace {

// The program that started this one, the browser, by the name of its file
// ("chromium", "firefox-esr"); empty when it cannot be read.
std::string browserProgram() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(::getppid()) + "/exe", error);
    if (error) return {};
    std::string name = exe.filename().string();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

}  // namespace

int main() {
    using namespace karvona;
    platform::setUpLanguage();
    // A browser that hung up makes the reply's write fail instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // stdout carries the reply alone.
    g_log_writer_default_set_use_stderr(TRUE);

    const NativeFrame frame = readNativeFrame(STDIN_FILENO);
    // The browser closed the pipe without asking anything.
    if (frame.status == FrameStatus::EndOfInput) return 0;

    const auto folder = platform::executableDirectory();
    const InformationFile information(folder / kInformationFileName);
    platform::GioLinkOpener opener;
    platform::GLibLog log;
    ToolbarCommandHandler handler(information, opener, log, folder, browserProgram());

    std::optional<Json> reply;
    std::optional<Json> message;
    try {
        message = nativeMessage(frame);
    } catch (const std::exception& error) {
        reply = extensionReply(false, error.what());
    }
    if (!reply) handler.beginRequest(message, [&reply](const Json& value) { reply = value; });
    while (!reply) g_main_context_iteration(nullptr, TRUE);

    // Replacing rather than throwing on text that is not UTF-8 keeps an odd
    // error description from ending the program without a reply.
    writeNativeFrame(STDOUT_FILENO, reply->dump(-1, ' ', false, Json::error_handler_t::replace));
    return 0;
}
