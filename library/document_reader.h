#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/json_helpers.h"

namespace karvona {

// What the list shows of one recording document: every member but
// "envelope", as compact JSON text written the way the reply writes it.
struct DocumentSummary {
    std::string json;
    // "created" when it is a number, else 0 (such documents sort last).
    double created = 0;
};

// A document with its envelope cut to at most `columns` levels (left out for
// 0): each level is the largest of the stretch of envelope it stands for.
struct DownsampledDocument {
    Json document;
    // Levels in the stored envelope; 0 when it is missing or not an array.
    std::size_t envelopeLength = 0;
};

// Reads recording documents with simdjson's on-demand parser, which steps
// over the envelope (almost all of a long recording's document) without
// turning its digits into numbers. The members that are kept are parsed in
// full, so the list never passes on text that is not JSON. One reader serves
// one thread; its buffers grow to the largest document read and go with it.
class DocumentReader {
public:
    DocumentReader();
    ~DocumentReader();
    DocumentReader(const DocumentReader&) = delete;
    DocumentReader& operator=(const DocumentReader&) = delete;

    // The summary of the document in `fd` (read from its start), or nothing
    // when it is not a JSON object; `reason` then says why. Read errors
    // throw PlatformError naming `name`.
    std::optional<DocumentSummary> summarize(int fd, const std::string& name, std::string& reason);

    // The whole document at path with its envelope downsampled, or nothing
    // when it is not a JSON object (readMetadata then gives the error).
    std::optional<DownsampledDocument> readDownsampled(const std::string& path, std::size_t columns);

private:
    struct Parser;
    void load(int fd, const std::string& name);

    std::string buffer_;
    std::size_t length_ = 0;
    std::unique_ptr<Parser> parser_;
};

}  // namespace karvona
