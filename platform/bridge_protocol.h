#pragma once

// The messages between the web-process bridge and the web view host. Both
// sides are built from this tree, so the formats carry no version.
#include "common/text.h"

namespace karvona::bridge {

// Host to bridge, once, as the web process's initialization data: the
// bridge's own failures in the user's language, as the web process has no
// catalogue: (unreadable reply, page closing).
inline constexpr const char* kInitializationFormat = "(ss)";
inline constexpr const char* kUnreadableReplyText = N_("The workspace sent an unreadable reply.");
inline constexpr const char* kPageClosingText = N_("The page is closing.");

// Page to host: (body as JSON text, sent from the main frame, frame URI).
inline constexpr const char* kScriptMessage = "karvona.script-message";
inline constexpr const char* kScriptMessageFormat = "(sbs)";

// Host to page, as the reply to a script message: (kind, text).
inline constexpr const char* kScriptReplyName = "karvona.script-reply";
inline constexpr const char* kScriptReplyFormat = "(us)";
enum ReplyKind : unsigned {
    kReplyUndefined = 0,  // resolves with undefined
    kReplyValue = 1,      // resolves with JSON.parse(text)
    kReplyError = 2,      // rejects with new Error(text)
    // rejects with an Error of the message, its code set, from
    // JSON.parse(text) = {"message": ..., "code": ...}
    kReplyCodedError = 3,
};

}  // namespace karvona::bridge
