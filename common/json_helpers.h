#pragma once

#include <cstdint>
#include <optional>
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

}  // namespace karvona
