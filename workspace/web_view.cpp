/*
 * Parses text posted by the page and turns parser exceptions into return values.
 */
#include "workspace/web_view.h"
#include "common/text.h"

namespace karvona {

std::variant<Json, ScriptError> scriptMessageBody(std::string_view text) {
    try {
        return parseBoundedJSON(text);
    } catch (const JsonNestingError& error) {
        return ScriptError(formatText(_("The request was refused: %s."), error.what()));
    } catch (const std::exception&) {
        // A literal null in the text gives this same result, so callers cannot tell the two apart.
        return Json(nullptr);
    }
}

}  // namespace karvona
