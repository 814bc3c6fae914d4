// Links and file addresses: toolbar links as the desktop hands them to the
// application, and the URL helpers the page's frame checks use.

#include "app/toolbar_commands.h"
#include "common/url.h"
#include "extension/toolbar_command_handler.h"
#include "fuzz_support.h"

using namespace karvona;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto request = parseToolbarLink(text)) {
        if (commandOfLink(text) != request->command) karvona::fuzzing::finding("two answers for one link");
        for (const auto& [name, value] : request->parameters)
            if (!isValidUTF8(value)) karvona::fuzzing::finding("a parameter that is not UTF-8");
    }
    (void)urlScheme(text);
    (void)linkHost(text);
    (void)linkTabTitle(text);
    if (auto parts = parseURL(text); parts && parts->query) (void)parseQuery(*parts->query);
    if (auto decoded = percentDecode(text)) {
        // Encoding what was decoded gives text that decodes to it again.
        if (percentDecode(percentEncodeComponent(*decoded)) != decoded)
            karvona::fuzzing::finding("percent-encoding does not round-trip");
    }
    if (auto standard = standardizedFileURL(text)) {
        // A lexically normal path: no "." or ".." segments are left.
        // Its query and fragment are the address's own; a decoded "?" is the path's.
        const auto mark = text.find_first_of("?#");
        const std::size_t suffix = mark == std::string_view::npos ? 0 : text.size() - mark;
        const std::string path = standard->substr(0, standard->size() - suffix);
        if (path.find("/../") != std::string::npos || path.find("/./") != std::string::npos || path.ends_with("/..") ||
            path.ends_with("/."))
            karvona::fuzzing::finding("a standardized file URL that is not normal: " + *standard);
    }
    return 0;
}
