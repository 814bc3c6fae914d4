#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace karvona {

// The per-user preference store. Integer reads of an absent key give 0.
class PreferenceStore {
public:
    virtual ~PreferenceStore() = default;
    virtual std::int64_t integer(const std::string& key) const = 0;
    virtual void setInteger(const std::string& key, std::int64_t value) = 0;
    virtual std::optional<std::string> string(const std::string& key) const = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
};

}  // namespace karvona
