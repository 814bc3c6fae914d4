// The list's cache file as a start finds it: whatever it holds, the list
// is the library's documents as they are, as JSON.

#include "fuzz_support.h"
#include "common/json_helpers.h"
#include "library/library_index.h"

using namespace karvona;

namespace {

constexpr const char* kIds[] = {"0F8FAD5B-D9CB-469F-A165-70867728950E", "1A2B3C4D-0000-4000-8000-000000000001"};

const std::filesystem::path& library() {
    static const std::filesystem::path root = [] {
        const auto folder = fuzzing::scratch() / "Recordings";
        std::filesystem::create_directories(folder);
        int created = 1;
        for (const char* id : kIds) {
            fuzzing::writeBytes(folder / (std::string(id) + ".caf"), "audio");
            fuzzing::writeBytes(folder / (std::string(id) + ".json"),
                                R"({"created":)" + std::to_string(created++) + R"(,"envelope":[0.5],"title":"t"})");
        }
        return folder;
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto cacheFile = fuzzing::scratch() / "cache" / "library-list.cache";
    std::filesystem::create_directories(cacheFile.parent_path());
    std::string text(reinterpret_cast<const char*>(data), size);
    // Inputs that name this library's folder ("$LIBRARY") reach past the header.
    const std::string placeholder = "$LIBRARY";
    if (auto at = text.find(placeholder); at != std::string::npos)
        text.replace(at, placeholder.size(), Json(library().string()).dump());
    // A last line "$CHECKSUM" becomes the checksum of the lines before it,
    // so that inputs reach the entries; the file's own (FNV-1a, 64-bit).
    const std::string sumLine = "$CHECKSUM\n";
    if (text.size() >= sumLine.size() && text.compare(text.size() - sumLine.size(), sumLine.size(), sumLine) == 0) {
        text.resize(text.size() - sumLine.size());
        std::uint64_t hash = 14695981039346656037ull;
        for (unsigned char c : text) {
            hash ^= c;
            hash *= 1099511628211ull;
        }
        text += std::to_string(hash) + "\n";
    }
    fuzzing::writeBytes(cacheFile, text);

    LibraryIndex::Options options;
    options.cacheFile = cacheFile;
    // Far after the documents were written: every one counts as settled.
    options.now = [] { return 4e9; };
    LibraryIndex index(library(), options);
    const Json listed = Json::parse(index.listingJSON());
    if (!listed.is_array() || listed.size() != 2) karvona::fuzzing::finding("the list is not the library's");
    for (const Json& document : listed)
        if (document.value("title", "") != "t") karvona::fuzzing::finding("a stale summary: " + document.dump());
    return 0;
}
