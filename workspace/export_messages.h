#pragma once

#include "common/text.h"

// Texts and codes the export requests share (export_requests.cpp,
// export_all_requests.cpp).

namespace karvona::export_messages {

inline constexpr const char* kBusy = N_("Finish the current recording or export first.");
inline constexpr const char* kUnsupportedFormat = N_("Unsupported export format.");
inline constexpr const char* kCancelled = N_("Export cancelled. Your recording is still in the library.");
// The code of a request the user called off (a dismissed dialog, a cancelled
// export): news, not a failure.
inline constexpr const char* kCancelledCode = "cancelled";

}  // namespace karvona::export_messages
