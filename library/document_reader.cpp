#include "library/document_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <cerrno>
#include <filesystem>

#include "common/recorder_error.h"
#include "common/uuid.h"
#include "library/envelope.h"

namespace karvona {
namespace {

namespace ondemand = simdjson::ondemand;

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The text of a value as it stands in the document; consumes the value.
simdjson::error_code rawText(ondemand::value& value, std::string_view& text) {
    ondemand::json_type type;
    if (auto error = value.type().get(type)) return error;
    if (type == ondemand::json_type::object) {
        ondemand::object object;
        if (auto error = value.get_object().get(object)) return error;
        return object.raw_json().get(text);
    }
    if (type == ondemand::json_type::array) {
        ondemand::array array;
        if (auto error = value.get_array().get(array)) return error;
        return array.raw_json().get(text);
    }
    // A scalar token runs on to the next token; the white space is not its.
    text = value.raw_json_token();
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
        text.remove_suffix(1);
    return simdjson::SUCCESS;
}

// Nothing may follow the top-level object.
bool atEnd(ondemand::document& document) {
    const char* location = nullptr;
    return document.current_location().get(location) == simdjson::OUT_OF_BOUNDS;
}

}  // namespace

struct DocumentReader::Parser {
    ondemand::parser parser;
};

DocumentReader::DocumentReader() : parser_(std::make_unique<Parser>()) {}
DocumentReader::~DocumentReader() = default;

void DocumentReader::load(int fd, const std::string& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwFileError(errno, "Could not read", name);
    // The parser reads up to a block past the end of the text.
    const auto expected = static_cast<std::size_t>(st.st_size);
    if (buffer_.size() < expected + simdjson::SIMDJSON_PADDING) buffer_.resize(expected + simdjson::SIMDJSON_PADDING);
    length_ = 0;
    for (;;) {
        if (buffer_.size() - length_ < simdjson::SIMDJSON_PADDING + 1)
            buffer_.resize(buffer_.size() * 2);  // grew while being read
        const ssize_t n = ::pread(fd, buffer_.data() + length_, buffer_.size() - length_ - simdjson::SIMDJSON_PADDING,
                                  static_cast<off_t>(length_));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwFileError(errno, "Could not read", name);
        }
        if (n == 0) break;
        length_ += static_cast<std::size_t>(n);
    }
}

std::optional<DocumentSummary> DocumentReader::summarize(int fd, const std::string& name, std::string& reason) {
    load(fd, name);
    simdjson::padded_string_view text(buffer_.data(), length_, buffer_.size());
    ondemand::document document;
    ondemand::object object;
    auto failed = [&](simdjson::error_code error) {
        reason = simdjson::error_message(error);
        return std::nullopt;
    };
    if (auto error = parser_->parser.iterate(text).get(document)) return failed(error);
    if (auto error = document.get_object().get(object)) return failed(error);

    Json summary = Json::object();
    try {
        for (auto member : object) {
            ondemand::field field;
            if (auto error = std::move(member).get(field)) return failed(error);
            std::string_view key;
            if (auto error = field.unescaped_key().get(key)) return failed(error);
            // Left unread, the envelope is stepped over as the loop goes on.
            if (key == "envelope") continue;
            std::string memberName(key);
            std::string_view raw;
            ondemand::value value = field.value();
            if (auto error = rawText(value, raw)) return failed(error);
            // Bounded: a member nested thousands deep would overflow the stack later.
            summary[std::move(memberName)] = parseBoundedJSON(raw);
        }
    } catch (const std::exception& error) {
        reason = error.what();
        return std::nullopt;
    }
    if (!atEnd(document)) return failed(simdjson::TRAILING_CONTENT);
    // A copied document may still name the recording it was copied from.
    if (const std::string stem = std::filesystem::path(name).stem().string(); isValidUUID(stem)) summary["id"] = stem;

    DocumentSummary result;
    result.created = numberMember(summary, "created").value_or(0.0);
    result.json = summary.dump(-1, ' ', false, Json::error_handler_t::replace);
    return result;
}

std::optional<DownsampledDocument> DocumentReader::readDownsampled(const std::string& path, std::size_t columns) {
    FileDescriptor file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) throwFileError(errno, "Could not read", path);
    load(file.fd, path);
    simdjson::padded_string_view text(buffer_.data(), length_, buffer_.size());
    ondemand::document document;
    ondemand::object object;
    if (parser_->parser.iterate(text).get(document) || document.get_object().get(object)) return std::nullopt;

    DownsampledDocument result;
    result.document = Json::object();
    try {
        for (auto member : object) {
            ondemand::field field;
            std::string_view key;
            if (std::move(member).get(field) || field.unescaped_key().get(key)) return std::nullopt;
            std::string name(key);
            ondemand::value value = field.value();
            ondemand::json_type type;
            if (value.type().get(type)) return std::nullopt;
            ondemand::array levels;
            if (name == "envelope" && type == ondemand::json_type::array) {
                if (value.get_array().get(levels)) return std::nullopt;
                // A second pass over the array is cheap next to parsing its numbers.
                std::size_t count = 0;
                if (levels.count_elements().get(count)) return std::nullopt;
                result.envelopeLength = count;
                if (columns == 0) {
                    result.document.erase(name);
                    continue;
                }
                EnvelopeDownsampler sampler(count, columns);
                for (auto level : levels) {
                    double number = 0;
                    if (std::move(level).get_double().get(number)) number = 0;
                    sampler.add(number);
                }
                result.document[name] = sampler.take();
                continue;
            }
            std::string_view raw;
            if (rawText(value, raw)) return std::nullopt;
            result.document[name] = parseBoundedJSON(raw);
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!atEnd(document)) return std::nullopt;
    if (const std::string stem = std::filesystem::path(path).stem().string(); isValidUUID(stem))
        result.document["id"] = stem;
    return result;
}

}  // namespace karvona
