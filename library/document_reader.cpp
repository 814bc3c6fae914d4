#include "library/document_reader.h"
#include "common/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <cerrno>
#include <filesystem>

#include "common/recorder_error.h"
#include "common/uuid.h"
#include "library/envelope.h"
#include "library/level_list.h"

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

// Why a document cannot be read, in the user's words.
std::string problem(simdjson::error_code error) {
    switch (error) {
        case simdjson::EMPTY: return _("it is empty");
        case simdjson::NUMBER_ERROR:
        case simdjson::NUMBER_OUT_OF_RANGE: return _("it holds a number that is malformed or too large");
        case simdjson::UTF8_ERROR: return _("it is not UTF-8 text");
        case simdjson::STRING_ERROR:
        case simdjson::UNESCAPED_CHARS:
        case simdjson::UNCLOSED_STRING: return _("it holds a text that is malformed");
        case simdjson::DEPTH_ERROR: return JsonNestingError().what();
        case simdjson::TRAILING_CONTENT: return _("something follows the end of its details");
        case simdjson::INCORRECT_TYPE: return _("it does not hold a recording's details");
        default: return _("its text is damaged");
    }
}

std::string problem(const std::exception& error) {
    if (dynamic_cast<const JsonNestingError*>(&error)) return error.what();
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&error)) return problem(simdjson::NUMBER_ERROR);
    return problem(simdjson::TAPE_ERROR);
}

// A member's value as the whole-document reader keeps it.
Json memberValue(ondemand::value& value, simdjson::error_code& error) {
    std::string_view raw;
    if ((error = rawText(value, raw))) return nullptr;
    // Bounded: a member nested thousands deep would overflow the stack later.
    return parseBoundedJSON(raw);
}

// A number of the envelope, of the type the JSON parser gives it: integers
// stay integers (unsigned past the signed range), others are doubles.
simdjson::error_code envelopeNumber(ondemand::value& value, Json* kept, double& number) {
    if (auto error = value.get_double().get(number)) return error;
    if (!kept) return simdjson::SUCCESS;
    const std::string_view token = value.raw_json_token();
    if (token.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t signedValue = 0;
        std::uint64_t unsignedValue = 0;
        if (!value.get_int64().get(signedValue)) {
            *kept = signedValue;
            return simdjson::SUCCESS;
        }
        if (!value.get_uint64().get(unsignedValue)) {
            *kept = unsignedValue;
            return simdjson::SUCCESS;
        }
    }
    *kept = number;
    return simdjson::SUCCESS;
}

}  // namespace

struct DocumentReader::Parser {
    ondemand::parser parser;
};

DocumentReader::DocumentReader() : parser_(std::make_unique<Parser>()) {}
DocumentReader::~DocumentReader() = default;

void DocumentReader::load(int fd, const std::string& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwFileError(errno, _("Could not read"), name);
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
            throwFileError(errno, _("Could not read"), name);
        }
        if (n == 0) break;
        length_ += static_cast<std::size_t>(n);
    }
}

void DocumentReader::loadFile(const std::string& path) {
    FileDescriptor file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) throwFileError(errno, _("Could not read"), path);
    load(file.fd, path);
}

bool DocumentReader::readMembers(EnvelopeUse use, std::size_t columns, Json& out, std::size_t& envelopeLength,
                                 std::string& reason) {
    simdjson::padded_string_view text(buffer_.data(), length_, buffer_.size());
    ondemand::document document;
    ondemand::object object;
    auto failed = [&](simdjson::error_code error) {
        reason = problem(error);
        return false;
    };
    if (auto error = parser_->parser.iterate(text).get(document)) return failed(error);
    if (auto error = document.get_object().get(object)) return failed(error);
    out = Json::object();
    envelopeLength = 0;
    try {
        for (auto member : object) {
            ondemand::field field;
            if (auto error = std::move(member).get(field)) return failed(error);
            std::string_view key;
            if (auto error = field.unescaped_key().get(key)) return failed(error);
            std::string name(key);
            ondemand::value value = field.value();
            simdjson::error_code error = simdjson::SUCCESS;
            ondemand::json_type type;
            if ((error = value.type().get(type))) return failed(error);
            if (name != "envelope" || type != ondemand::json_type::array) {
                Json parsed = memberValue(value, error);
                if (error) return failed(error);
                if (name == "envelope" && use != EnvelopeUse::Keep) {
                    if (use == EnvelopeUse::Downsample && columns > 0) out[name] = std::move(parsed);
                    continue;
                }
                out[std::move(name)] = std::move(parsed);
                continue;
            }
            // The envelope: every level is checked as the whole document's
            // reader would take it, and kept, downsampled or dropped.
            ondemand::array levels;
            if ((error = value.get_array().get(levels))) return failed(error);
            if (use == EnvelopeUse::Check) {
                // Levels as the app writes them pass at the speed of stepping
                // over them; any others go through the parser, level by level.
                std::string_view raw;
                if (!levels.raw_json().get(raw) && isPlainLevelList(raw)) continue;
                return readMembers(EnvelopeUse::CheckEach, 0, out, envelopeLength, reason);
            }
            std::optional<EnvelopeDownsampler> sampler;
            if (use == EnvelopeUse::Downsample) {
                // A second pass over the array is cheap next to parsing its numbers.
                if ((error = levels.count_elements().get(envelopeLength))) {
                    // Counting only steps over the levels; the checking read
                    // says what is wrong with them, as every reader does.
                    Json ignored;
                    std::size_t none = 0;
                    if (readMembers(EnvelopeUse::Check, 0, ignored, none, reason)) reason = problem(error);
                    return false;
                }
                if (columns > 0) sampler.emplace(envelopeLength, columns);
            }
            Json kept = Json::array();
            for (auto element : levels) {
                ondemand::value level;
                if ((error = std::move(element).get(level))) return failed(error);
                double number = 0;
                // Levels are numbers: the list only checks them, in one call each.
                if (use == EnvelopeUse::CheckEach) {
                    error = level.get_double().get(number);
                    if (!error) continue;
                    if (error != simdjson::INCORRECT_TYPE) return failed(error);
                }
                ondemand::json_type levelType;
                if ((error = level.type().get(levelType))) return failed(error);
                Json levelValue;
                if (levelType == ondemand::json_type::number) {
                    if ((error = envelopeNumber(level, use == EnvelopeUse::Keep ? &levelValue : nullptr, number)))
                        return failed(error);
                } else {
                    levelValue = memberValue(level, error);
                    if (error) return failed(error);
                }
                if (sampler) sampler->add(number);
                if (use == EnvelopeUse::Keep) kept.push_back(std::move(levelValue));
            }
            if (use == EnvelopeUse::Keep) out[name] = std::move(kept);
            if (sampler) out[name] = sampler->take();
        }
    } catch (const std::exception& error) {
        reason = problem(error);
        return false;
    }
    if (!atEnd(document)) return failed(simdjson::TRAILING_CONTENT);
    return true;
}

std::optional<DocumentSummary> DocumentReader::summarize(int fd, const std::string& name, std::string& reason) {
    load(fd, name);
    Json summary;
    std::size_t length = 0;
    if (!readMembers(EnvelopeUse::Check, 0, summary, length, reason)) return std::nullopt;
    // A copied document may still name the recording it was copied from.
    if (const std::string stem = std::filesystem::path(name).stem().string(); isValidUUID(stem)) summary["id"] = stem;

    DocumentSummary result;
    result.created = numberMember(summary, "created").value_or(0.0);
    result.json = summary.dump(-1, ' ', false, Json::error_handler_t::replace);
    return result;
}

std::optional<DownsampledDocument> DocumentReader::readDownsampled(const std::string& path, std::size_t columns,
                                                                   std::string& reason) {
    loadFile(path);
    DownsampledDocument result;
    if (!readMembers(EnvelopeUse::Downsample, columns, result.document, result.envelopeLength, reason))
        return std::nullopt;
    if (const std::string stem = std::filesystem::path(path).stem().string(); isValidUUID(stem))
        result.document["id"] = stem;
    return result;
}

std::optional<Json> DocumentReader::read(const std::string& path, std::string& reason) {
    loadFile(path);
    Json document;
    std::size_t length = 0;
    if (!readMembers(EnvelopeUse::Keep, 0, document, length, reason)) return std::nullopt;
    return document;
}

std::string damagedDocumentMessage(const std::string& path, const std::string& reason) {
    // TRANSLATORS: %1$s is a file's path, %2$s why it cannot be read.
    return formatText(_("Could not read the recording \u201c%1$s\u201d: %2$s."), path, reason);
}

}  // namespace karvona
