#pragma once

// The texts a user reads go through the "karvona" gettext catalogue:
//
//   _("Recording stopped")                        a text
//   N_("…")                                       a text marked where it is written, translated where used
//   P_("%d recording", "%d recordings", count)    a text with a number in it
//   C_("button", "Open")                          a text whose context tells it from another
//
// and formatText() fills in what varies, with the directives gettext checks
// a translation against: "%s" or "%d" (the next argument), "%1$s" (the first),
// "%%". Include this header in .cpp files only, so that the macros stay there.

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

namespace karvona {

inline constexpr const char* kTextDomain = "karvona";

const char* translate(const char* text) noexcept;
const char* translatePlural(const char* one, const char* many, unsigned long count) noexcept;
const char* translateInContext(const char* context, const char* text) noexcept;

// One value for formatText(): a text as it is, a number in digits.
class TextArgument {
public:
    TextArgument(const std::string& text) : text_(text) {}
    TextArgument(std::string_view text) : text_(text) {}
    TextArgument(const char* text) : text_(text ? text : "") {}
    template <std::integral N>
    TextArgument(N number) : text_(std::to_string(number)) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

std::string formatText(std::string_view pattern, std::initializer_list<TextArgument> arguments);

// A name or title in the language's quotation marks.
std::string inQuotes(std::string_view text);

template <typename... A>
std::string formatText(std::string_view pattern, const A&... arguments) {
    return formatText(pattern, {TextArgument(arguments)...});
}

}  // namespace karvona

#define _(text) ::karvona::translate(text)
#define N_(text) text
#define P_(one, many, count) ::karvona::translatePlural(one, many, static_cast<unsigned long>(count))
#define C_(context, text) ::karvona::translateInContext(context, text)
