#include "workspace/web_view.h"

namespace karvona {

std::variant<Json, ScriptError> scriptMessageBody(std::string_view text) {
    try {
        return parseBoundedJSON(text);
    } catch (const JsonNestingError& error) {
        return ScriptError(std::string("The request was refused: ") + error.what() + ".");
    } catch (const std::exception&) {
        return Json(nullptr);
    }
}

}  // namespace karvona
