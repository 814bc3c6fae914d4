#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/json_helpers.h"

namespace karvona {

inline constexpr const char* kExtensionIdentifier = "app.karvona.Karvona.Extension";

// Sends messages to the browser extension. The payload holds no nulls.
class ExtensionMessenger {
public:
    virtual ~ExtensionMessenger() = default;
    // Never blocks; completion (possibly on another thread) gets the error text
    // of a failed delivery, or nothing.
    virtual void dispatchMessage(const std::string& name, const std::string& extensionIdentifier, const Json& payload,
                                 std::function<void(std::optional<std::string> error)> completion) = 0;
};

}  // namespace karvona
