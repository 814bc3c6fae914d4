#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace karvona {

// nlohmann::json keeps object members sorted by key, which is the order every
// document and payload of the system is written in.
using Json = nlohmann::json;

// Typed member reads: a member that is absent or of another JSON type counts
// as absent.
std::optional<std::string> stringMember(const Json& object, std::string_view key);
std::optional<double> numberMember(const Json& object, std::string_view key);
// An integer is a JSON number with an integral value (128.0 reads as 128).
std::optional<std::int64_t> integerMember(const Json& object, std::string_view key);
const Json* objectMember(const Json& object, std::string_view key);

std::optional<std::int64_t> integerValue(const Json& value);

// Each element of a list with its "envelope" member removed.
Json withoutEnvelopes(Json list);

// The object with every null member dropped, recursively through nested
// objects and through arrays of objects.
Json withoutNulls(Json object);

// Compact text, members sorted, UTF-8; invalid UTF-8 in strings throws.
std::string compactJSON(const Json& value);

// How deep arrays and objects may nest in JSON that comes in from outside
// (page requests, library documents, native messages). Serialising, copying
// and comparing a Json value recurse once per level, so deeper input would
// exhaust the stack of whichever thread touches it later.
inline constexpr std::size_t kJsonNestingLimit = 512;

// Thrown for text that nests deeper than kJsonNestingLimit.
class JsonNestingError : public std::runtime_error {
public:
    JsonNestingError();
};

// Whether arrays and objects in the text nest deeper than limit. One pass
// over the bytes, without recursion and without parsing.
bool nestsDeeperThan(std::string_view text, std::size_t limit = kJsonNestingLimit);

// Json::parse that first refuses text nested deeper than kJsonNestingLimit
// with JsonNestingError; invalid text throws nlohmann's parse_error.
Json parseBoundedJSON(std::string_view text);

}  // namespace karvona
