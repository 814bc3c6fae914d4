#pragma once

#include <string>
#include <vector>

namespace karvona::platform {

// Takes the language and the formats of numbers and dates from the
// desktop's environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, ...) and binds
// Karvona's catalogues of this tree; call first in a program's main, before
// GTK (which is then told not to set the locale again). LANGUAGE is honoured
// also where no locale is set, and numbers in files and messages to other
// programs stay in the C form whatever the locale.
void setUpLanguage();

// The user's languages in gettext's form, most wanted first ("de_DE", "de");
// English and "C" end the list, as nothing after them would be used.
std::vector<std::string> userLanguages();

// The locale of dates and numbers as a BCP 47 tag ("de-DE"), empty for C.
std::string formatLocale();

}  // namespace karvona::platform
