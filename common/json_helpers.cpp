/*
 * Reads typed values out of parsed JSON, strips members from it and guards parsing against deep
 * nesting. The typed member readers share one lookup that gives null for a missing key or a
 * non-object, so a wrong shape becomes an empty result, not an exception. Text is scanned for
 * depth first and reaches the parser only if that scan passes.
 */
#include "common/json_helpers.h"
#include "common/text.h"

#include <cmath>

namespace karvona {
namespace {

// The pointer leads into the caller's object, so it is good only until that object is changed or
// destroyed.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> stringMember(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<double> numberMember(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<std::int64_t> integerValue(const Json& value) {
    // nlohmann counts unsigned numbers as integers too, so test them first.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // 128.0 passes; 128.5 differs from its truncation and gives nothing. The lower bound is
        // inclusive because -2^63 fits std::int64_t exactly.
        double d = value.get<double>();
        // 2^63 is exactly representable; anything at or above it overflows.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::int64_t> integerMember(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v ? integerValue(*v) : std::nullopt;
}

const Json* objectMember(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v && v->is_object() ? v : nullptr;
}

Json withoutEnvelopes(Json list) {
    if (!list.is_array()) return list;
    for (auto& element : list)
        if (element.is_object()) element.erase("envelope");
    return list;
}

Json withoutNulls(Json object) {
    if (!object.is_object()) return object;
    for (auto it = object.begin(); it != object.end();) {
        if (it->is_null()) {
            // erase returns the iterator after the removed member, so this branch must skip the
            // ++it below or that member would go unchecked.
            it = object.erase(it);
            continue;
        }
        if (it->is_object()) {
            *it = withoutNulls(std::move(*it));
        } else if (it->is_array()) {
            // Null elements stay, and an array directly inside this one is not entered.
            for (auto& element : *it)
                if (element.is_object()) element = withoutNulls(std::move(element));
        }
        ++it;
    }
    return object;
}

std::string compactJSON(const Json& value) { return value.dump(); }

JsonNestingError::JsonNestingError()
    : std::runtime_error(formatText(_("it nests arrays or objects more than %d levels deep"), kJsonNestingLimit)) {}

bool nestsDeeperThan(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at < end) {
        const char c = *at++;
        if (c == '"') {
            // Skip the string; an escape hides the character after it.
            while (at < end && *at != '"') at += *at == '\\' ? 2 : 1;
            ++at;
        } else if (c == '[' || c == '{') {
            // The limit itself is allowed: with limit 2, "[[" passes and a third opening bracket
            // returns true.
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closer at depth 0 is ignored, because the unsigned count would wrap round to
            // a huge value.
            --depth;
        }
    }
    return false;
}

Json parseBoundedJSON(std::string_view text) {
    // Must come before parse, so that no value beyond the limit is built.
    if (nestsDeeperThan(text)) throw JsonNestingError();
    return Json::parse(text);
}

}  // namespace karvona
