#include "common/text.h"

#include <libintl.h>

#include <cctype>

namespace karvona {

const char* translate(const char* text) noexcept { return ::dgettext(kTextDomain, text); }

const char* translatePlural(const char* one, const char* many, unsigned long count) noexcept {
    return ::dngettext(kTextDomain, one, many, count);
}

// gettext's own form of a text in context: the two joined by U+0004; an
// untranslated one comes back as the key and stands for the text.
const char* translateInContext(const char* context, const char* text) noexcept {
    std::string key = std::string(context) + '\x04' + text;
    const char* found = ::dgettext(kTextDomain, key.c_str());
    return found == key.c_str() ? text : found;
}

std::string formatText(std::string_view pattern, std::initializer_list<TextArgument> arguments) {
    std::string out;
    out.reserve(pattern.size() + 32);
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c != '%' || i + 1 == pattern.size()) {
            out += c;
            continue;
        }
        std::size_t j = i + 1;
        if (pattern[j] == '%') {
            out += '%';
            i = j;
            continue;
        }
        // "%N$s": the Nth argument.
        std::size_t index = next, k = j, number = 0;
        while (k < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[k])))
            number = number * 10 + static_cast<std::size_t>(pattern[k++] - '0');
        bool positional = k > j && k < pattern.size() && pattern[k] == '$';
        if (positional) {
            index = number - 1;
            j = k + 1;
        }
        if (j < pattern.size() && (pattern[j] == 's' || pattern[j] == 'd' || pattern[j] == 'u')) {
            if (!positional) ++next;
            if (index < arguments.size()) out += (arguments.begin() + index)->text();
            i = j;
            continue;
        }
        out += c;  // not a directive: kept as written
    }
    return out;
}

// TRANSLATORS: a name or title in quotation marks.
std::string inQuotes(std::string_view text) { return formatText(_("\u201c%s\u201d"), text); }

}  // namespace karvona
