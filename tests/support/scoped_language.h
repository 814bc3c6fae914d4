#pragma once

#include <libintl.h>

#include <clocale>
#include <string>

#include "common/text.h"
#include "support/scoped_environment.h"

namespace karvona::testing {

// The catalogues the build made, in one language for the object's lifetime
// ("de", or the pseudo-locale "en_XA"); the tests are English otherwise.
class ScopedLanguage {
public:
    explicit ScopedLanguage(const std::string& language) : language_("LANGUAGE", language) {
        ::bindtextdomain(kTextDomain, KARVONA_LOCALE_DIR);
        ::bind_textdomain_codeset(kTextDomain, "UTF-8");
        // gettext reads LANGUAGE outside the C locale only; setting the
        // locale also drops what it had looked up before.
        std::setlocale(LC_MESSAGES, "C.UTF-8");
    }
    ~ScopedLanguage() { std::setlocale(LC_MESSAGES, "C"); }
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;

private:
    ScopedEnvironment language_;
};

}  // namespace karvona::testing
