#include "platform/language.h"

#include <glib.h>
#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "platform/install_paths.h"

namespace karvona::platform {

namespace {

bool isPlainLocale(const char* name) {
    return !name || !*name || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0;
}

// "de_DE.UTF-8@euro" -> "de_DE"
std::string withoutCodeset(std::string name) {
    if (auto at = name.find_first_of(".@"); at != std::string::npos) name.resize(at);
    return name;
}

}  // namespace

void setUpLanguage() {
    std::setlocale(LC_ALL, "");
    // gettext reads LANGUAGE only outside the C locale; a desktop that says
    // LANGUAGE=de and sets no locale still means German.
    const char* language = std::getenv("LANGUAGE");
    if (language && *language && isPlainLocale(std::setlocale(LC_MESSAGES, nullptr)))
        std::setlocale(LC_MESSAGES, "C.UTF-8");
    // Numbers in documents, preferences and the page's messages are written
    // with printf and read back everywhere: always with a point.
    std::setlocale(LC_NUMERIC, "C");
    const auto folder = installRoot() / "share" / "locale";
    ::bindtextdomain(kTextDomain, folder.c_str());
    ::bind_textdomain_codeset(kTextDomain, "UTF-8");
}

std::vector<std::string> userLanguages() {
    std::vector<std::string> out;
    for (const gchar* const* name = g_get_language_names(); *name; ++name) {
        std::string plain = withoutCodeset(*name);
        if (plain.empty() || plain == "C" || plain == "POSIX") break;
        bool seen = false;
        for (const auto& known : out) seen = seen || known == plain;
        if (!seen) out.push_back(plain);
        if (plain == "en" || plain.rfind("en_", 0) == 0) break;
    }
    return out;
}

std::string formatLocale() {
    const char* time = std::setlocale(LC_TIME, nullptr);
    if (isPlainLocale(time)) return {};
    std::string tag = withoutCodeset(time);
    if (tag == "C" || tag == "POSIX") return {};
    for (auto& c : tag)
        if (c == '_') c = '-';
    return tag;
}

}  // namespace karvona::platform
