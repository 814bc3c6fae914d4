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

// Reads recording documents with simdjson's on-demand parser. Every way of
// reading a document (the list's summary, the whole document, the one for
// drawing) takes and refuses the same documents: one JSON object and nothing
// after it but white space, nested at most kJsonNestingLimit deep below each
// member, with finite numbers and UTF-8 text. The envelope (almost all of a
// long recording's document) is checked, not parsed into a value, where the
// reply leaves it out: in bulk where its levels are in the app's own form,
// else level by level. One reader serves one thread; its
// buffers grow to the largest document read and go with it.
class DocumentReader {
public:
    DocumentReader();
    ~DocumentReader();
    DocumentReader(const DocumentReader&) = delete;
    DocumentReader& operator=(const DocumentReader&) = delete;

    // The summary of the document in `fd` (read from its start), or nothing
    // when it is damaged; `reason` then says why, in the user's words. Read
    // errors throw PlatformError naming `name`.
    std::optional<DocumentSummary> summarize(int fd, const std::string& name, std::string& reason);

    // The whole document at path with its envelope downsampled (left out
    // for 0 columns), or nothing with the reason when it is damaged.
    std::optional<DownsampledDocument> readDownsampled(const std::string& path, std::size_t columns,
                                                       std::string& reason);

    // The whole document at path, or nothing with the reason when it is
    // damaged.
    std::optional<Json> read(const std::string& path, std::string& reason);

private:
    struct Parser;
    // Check: quickly where the levels are as the app writes them, else as
    // CheckEach does, one by one.
    enum class EnvelopeUse { Check, CheckEach, Downsample, Keep };
    void load(int fd, const std::string& name);
    void loadFile(const std::string& path);
    // Reads the loaded text into out, its envelope as `use` says; false with
    // the reason when the document is damaged.
    bool readMembers(EnvelopeUse use, std::size_t columns, Json& out, std::size_t& envelopeLength, std::string& reason);

    std::string buffer_;
    std::size_t length_ = 0;
    std::unique_ptr<Parser> parser_;
};

// The sentence that says a document cannot be read: "Could not read the
// recording “<path>”: <reason>."
std::string damagedDocumentMessage(const std::string& path, const std::string& reason);

}  // namespace karvona
