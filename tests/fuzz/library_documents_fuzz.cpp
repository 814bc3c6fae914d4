// Recording documents through every reader: the list's summary, the whole
// document ("get", "update") and the one for drawing must take and refuse
// the same documents for the same reason, and agree on what they read. The
// input as an array of levels also goes through the list's bulk level
// check: every way of it agrees, and what it takes the JSON parser reads as
// finite numbers.

#include <fcntl.h>
#include <unistd.h>

#include <cmath>

#include "fuzz_support.h"
#include "library/document_reader.h"
#include "library/level_list.h"

using namespace karvona;

namespace {

void checkLevelList(std::string_view bytes) {
    const std::string array = "[" + std::string(bytes) + "]";
    const bool plain = isPlainLevelList(array);
    for (const auto scan : {LevelListScan::Bytewise, LevelListScan::Sse2, LevelListScan::Avx2}) {
        const auto other = isPlainLevelList(array, scan);
        if (other && *other != plain) fuzzing::finding("the ways of the level check disagree on " + array);
    }
    if (!plain) return;
    try {
        for (const auto& level : Json::parse(array))
            if (!level.is_number() || !std::isfinite(level.get<double>()))
                fuzzing::finding("the level check took " + level.dump());
    } catch (const std::exception& error) {
        fuzzing::finding(std::string("the level check took what the parser refuses: ") + error.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    checkLevelList(bytes);
    static const auto path = fuzzing::scratch() / "0F8FAD5B-D9CB-469F-A165-70867728950E.json";
    fuzzing::writeBytes(path, bytes);

    DocumentReader reader;
    std::string listReason, readReason, drawReason;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    const auto summary = reader.summarize(fd, path.string(), listReason);
    ::close(fd);
    const auto whole = reader.read(path.string(), readReason);
    const auto drawn = reader.readDownsampled(path.string(), 7, drawReason);

    if (summary.has_value() != whole.has_value() || whole.has_value() != drawn.has_value())
        fuzzing::finding("the readers disagree: list " + listReason + ", get " + readReason + ", drawing " +
                         drawReason);
    if (!whole) {
        if (listReason != readReason || readReason != drawReason)
            fuzzing::finding("different reasons: " + listReason + " / " + readReason + " / " + drawReason);
        return 0;
    }
    // The summary is the document without its envelope, as the list sends it.
    Json expected = *whole;
    expected.erase("envelope");
    expected["id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    const Json listed = Json::parse(summary->json);
    if (listed != expected) fuzzing::finding("the summary differs from the document: " + summary->json);
    // Whatever was read is written back as valid JSON.
    (void)Json::parse(whole->dump(-1, ' ', false, Json::error_handler_t::replace));
    return 0;
}
