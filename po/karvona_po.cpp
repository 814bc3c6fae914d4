// Build-time helper for the translations: reads the texts of the page's
// markup and the extension's manifest messages into template entries, makes
// the pseudo-locale, and turns a language's catalogue into what the page and
// the popup load and into the extension's own _locales file. PO files are
// read with libgettextpo and the markup with libxml2's HTML parser.
//
//   karvona-po html FILE...                      template entries of the markup's texts
//   karvona-po webext-template MESSAGES.json     template entries of the manifest's texts
//   karvona-po pseudo TEMPLATE.pot OUT.po        the pseudo-locale of a template
//   karvona-po catalogue PO LANG OUT.js PREFIX...  the page's module of the texts PREFIX... use
//   karvona-po webext-locale PO MESSAGES.json OUT.json
//   karvona-po check PO [TEMPLATE.pot]           placeholders kept; with a template, nothing missing
#include <gettext-po.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// ---------------------------------------------------------------- PO files

void xerror(int severity, po_message_t, const char* filename, size_t lineno, size_t, int, const char* text) {
    std::cerr << (filename ? filename : "") << ":" << lineno << ": " << text << "\n";
    if (severity == PO_SEVERITY_FATAL_ERROR) std::exit(1);
}
void xerror2(int severity, po_message_t, const char* f1, size_t l1, size_t, int, const char* t1, po_message_t,
             const char*, size_t, size_t, int, const char* t2) {
    std::cerr << (f1 ? f1 : "") << ":" << l1 << ": " << t1 << " " << t2 << "\n";
    if (severity == PO_SEVERITY_FATAL_ERROR) std::exit(1);
}
const po_xerror_handler kHandler{xerror, xerror2};

struct PoFile {
    po_file_t file;
    explicit PoFile(const std::string& path) : file(po_file_read(path.c_str(), &kHandler)) {
        if (!file) fail("could not read " + path);
    }
    ~PoFile() { po_file_free(file); }
    PoFile(const PoFile&) = delete;
    PoFile& operator=(const PoFile&) = delete;
};

struct Message {
    std::string context;  // empty: none
    std::string id, idPlural;
    std::vector<std::string> strings;  // msgstr, or msgstr[0..]
    std::vector<std::string> files;
    bool fuzzy = false;
    bool translated() const {
        if (fuzzy || strings.empty()) return false;
        for (const auto& s : strings)
            if (s.empty()) return false;
        return true;
    }
};

std::string header(const PoFile& po) {
    const char* h = po_file_domain_header(po.file, nullptr);
    return h ? h : "";
}

std::vector<Message> messagesOf(const PoFile& po) {
    std::vector<Message> out;
    po_message_iterator_t it = po_message_iterator(po.file, nullptr);
    while (po_message_t m = po_next_message(it)) {
        if (po_message_is_obsolete(m)) continue;
        Message msg;
        if (const char* c = po_message_msgctxt(m)) msg.context = c;
        msg.id = po_message_msgid(m);
        if (msg.id.empty()) continue;  // the header
        if (const char* p = po_message_msgid_plural(m)) {
            msg.idPlural = p;
            for (int i = 0; const char* s = po_message_msgstr_plural(m, i); ++i) msg.strings.emplace_back(s);
        } else {
            msg.strings.emplace_back(po_message_msgstr(m));
        }
        for (int i = 0; po_filepos_t pos = po_message_filepos(m, i); ++i) msg.files.emplace_back(po_filepos_file(pos));
        msg.fuzzy = po_message_is_fuzzy(m);
        out.push_back(std::move(msg));
    }
    po_message_iterator_free(it);
    return out;
}

// The key under which the page looks a text up: gettext's own, the context
// and the text joined by U+0004.
std::string keyOf(const Message& m) { return m.context.empty() ? m.id : m.context + "\x04" + m.id; }

// ---------------------------------------------------------------- writing PO text

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

const char* kTemplateHeader =
    "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\"Content-Transfer-Encoding: "
    "8bit\\n\"\n\n";

void writeEntry(std::ostream& out, const std::vector<std::string>& references, const std::string& comment,
                const std::string& id) {
    if (!comment.empty()) out << "#. " << comment << "\n";
    for (const auto& r : references) out << "#: " << r << "\n";
    out << "msgid " << quoted(id) << "\nmsgstr \"\"\n\n";
}

// ---------------------------------------------------------------- the markup

// Whitespace folded as the page folds it before looking a text up.
std::string folded(const std::string& text) {
    std::string out;
    bool space = false;
    for (unsigned char c : text) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f') {
            space = !out.empty();
        } else {
            if (space) out += ' ';
            space = false;
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A text worth translating has a letter in it.
bool hasLetter(const std::string& text) {
    for (unsigned char c : text)
        if (std::isalpha(c) || c >= 0x80) return true;
    return false;
}

const std::set<std::string> kTextAttributes{"aria-label", "title", "placeholder", "alt", "aria-description"};

bool untranslated(xmlNode* node) {
    xmlChar* value = xmlGetProp(node, BAD_CAST "translate");
    bool no = value && xmlStrcasecmp(value, BAD_CAST "no") == 0;
    xmlFree(value);
    return no;
}

void markupTexts(xmlNode* node, const std::string& file, std::map<std::string, std::vector<std::string>>& found,
                 std::vector<std::string>& order) {
    auto add = [&](const std::string& raw, long line) {
        std::string text = folded(raw);
        if (!hasLetter(text)) return;
        if (!found.count(text)) order.push_back(text);
        found[text].push_back(file + ":" + std::to_string(line));
    };
    for (xmlNode* n = node; n; n = n->next) {
        if (n->type == XML_ELEMENT_NODE) {
            std::string name = reinterpret_cast<const char*>(n->name);
            if (name == "script" || name == "style" || untranslated(n)) continue;
            for (xmlAttr* a = n->properties; a; a = a->next) {
                std::string attribute = reinterpret_cast<const char*>(a->name);
                if (!kTextAttributes.count(attribute)) continue;
                xmlChar* value = xmlNodeListGetString(n->doc, a->children, 1);
                if (value) add(reinterpret_cast<const char*>(value), xmlGetLineNo(n));
                xmlFree(value);
            }
            // The document's title is the window's and the product's name.
            if (name != "title") markupTexts(n->children, file, found, order);
        } else if (n->type == XML_TEXT_NODE && n->content) {
            add(reinterpret_cast<const char*>(n->content), xmlGetLineNo(n));
        }
    }
}

int html(const std::vector<std::string>& files) {
    std::map<std::string, std::vector<std::string>> found;
    std::vector<std::string> order;
    for (const auto& file : files) {
        htmlDocPtr doc = htmlReadFile(file.c_str(), "UTF-8", HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
        if (!doc) fail("could not read " + file);
        markupTexts(xmlDocGetRootElement(doc), file, found, order);
        xmlFreeDoc(doc);
    }
    std::cout << kTemplateHeader;
    for (const auto& text : order) writeEntry(std::cout, found[text], "", text);
    return 0;
}

// ---------------------------------------------------------------- the extension's manifest

json readJson(const std::string& path) {
    std::ifstream in(path);
    if (!in) fail("could not read " + path);
    return json::parse(in);
}

int webextTemplate(const std::string& messagesPath) {
    json messages = readJson(messagesPath);
    std::cout << kTemplateHeader;
    for (const auto& [key, entry] : messages.items())
        writeEntry(std::cout, {messagesPath + ":1"}, entry.value("description", ""),
                   entry.at("message").get<std::string>());
    return 0;
}

// ---------------------------------------------------------------- the pseudo-locale

// What a text carries that must come through a translation unchanged:
// printf directives (%s, %1$s, %d, %%), the page's {name} placeholders and
// the markup's entities.
const std::regex kPlaceholder(R"(%(\d+\$)?[-+ #0]*\d*(\.\d+)?(l|ll|z)?[sdiuxXfgc%]|\{\w+\}|&\w+;)");

// The text lengthened by a third, between markers, so that a text that
// escaped the catalogue or a layout too tight for longer words shows.
std::string pseudo(const std::string& full) {
    // Line breaks at either end stay there: msgfmt checks that they match.
    const std::size_t head = full.find_first_not_of('\n');
    if (head == std::string::npos) return full;
    const std::size_t tail = full.find_last_not_of('\n') + 1;
    const std::string text = full.substr(head, tail - head);
    std::size_t letters = 0;
    for (auto it = std::sregex_token_iterator(text.begin(), text.end(), kPlaceholder, -1);
         it != std::sregex_token_iterator(); ++it) {
        for (unsigned char c : it->str())
            if ((c & 0xC0) != 0x80) ++letters;
    }
    std::string padding;
    std::size_t extra = (letters + 2) / 3;
    for (std::size_t i = 0; i < extra; ++i) padding += (i % 8 == 7) ? " " : "\u00B7";
    return full.substr(0, head) + "\u27E6" + text + (padding.empty() ? "" : " " + padding) + "\u27E7" +
           full.substr(tail);
}

int pseudoLocale(const std::string& templatePath, const std::string& outPath) {
    PoFile pot(templatePath);
    std::ofstream out(outPath);
    out << "msgid \"\"\nmsgstr \"\"\n\"Project-Id-Version: Karvona\\n\"\n\"PO-Revision-Date: 2000-01-01 "
           "00:00+0000\\n\"\n"
           "\"Last-Translator: karvona-po\\n\"\n\"Language-Team: none\\n\"\n"
           "\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
           "\"MIME-Version: 1.0\\n\"\n\"Content-Transfer-Encoding: 8bit\\n\"\n\"Language: en_XA\\n\"\n"
           "\"Plural-Forms: nplurals=2; plural=(n != 1);\\n\"\n\n";
    for (const auto& m : messagesOf(pot)) {
        for (const auto& f : m.files) out << "#: " << f << "\n";
        if (m.id.find('%') != std::string::npos) out << "#, c-format\n";
        if (!m.context.empty()) out << "msgctxt " << quoted(m.context) << "\n";
        out << "msgid " << quoted(m.id) << "\n";
        if (m.idPlural.empty()) {
            out << "msgstr " << quoted(pseudo(m.id)) << "\n\n";
        } else {
            out << "msgid_plural " << quoted(m.idPlural) << "\nmsgstr[0] " << quoted(pseudo(m.id)) << "\nmsgstr[1] "
                << quoted(pseudo(m.idPlural)) << "\n\n";
        }
    }
    if (!out) fail("could not write " + outPath);
    return 0;
}

// ---------------------------------------------------------------- checks

std::multiset<std::string> bracePlaceholders(const std::string& text) {
    static const std::regex brace(R"(\{\w+\})");
    std::multiset<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), brace); it != std::sregex_iterator(); ++it)
        out.insert(it->str());
    return out;
}

// The page's {name} placeholders, which msgfmt does not know: a translation
// names only placeholders of its text (a singular may leave the count out).
std::vector<std::string> placeholderFaults(const Message& m) {
    std::vector<std::string> faults;
    if (!m.translated()) return faults;
    auto one = bracePlaceholders(m.id);
    auto all = bracePlaceholders(m.id + m.idPlural);
    for (std::size_t i = 0; i < m.strings.size(); ++i) {
        auto got = bracePlaceholders(m.strings[i]);
        bool ok = m.idPlural.empty() ? got == one : std::includes(all.begin(), all.end(), got.begin(), got.end());
        // Every form but a singular keeps every placeholder.
        if (ok && !m.idPlural.empty() && i > 0) {
            std::set<std::string> need(all.begin(), all.end()), have(got.begin(), got.end());
            ok = need == have;
        }
        if (!ok) faults.push_back("\"" + m.id + "\": the translation's placeholders differ from the text's");
    }
    return faults;
}

int check(const std::string& poPath, const std::string& templatePath) {
    PoFile po(poPath);
    std::vector<std::string> faults;
    std::map<std::string, const Message*> byKey;
    auto messages = messagesOf(po);
    for (const auto& m : messages) {
        byKey[keyOf(m)] = &m;
        for (auto& f : placeholderFaults(m)) faults.push_back(std::move(f));
    }
    if (!templatePath.empty()) {
        PoFile pot(templatePath);
        for (const auto& m : messagesOf(pot)) {
            auto found = byKey.find(keyOf(m));
            if (found == byKey.end() || !found->second->translated())
                faults.push_back("\"" + m.id + "\" (" + (m.files.empty() ? "" : m.files[0]) + ") is not translated");
        }
    }
    for (const auto& f : faults) std::cerr << poPath << ": " << f << "\n";
    return faults.empty() ? 0 : 1;
}

// ---------------------------------------------------------------- what the page loads

// The catalogue's plural rule as gettext writes it, which is also a
// JavaScript expression of n; checked to be nothing else before it is
// written into a module (the page's policy allows no eval).
std::string pluralRule(const std::string& head) {
    char* field = po_header_field(head.c_str(), "Plural-Forms");
    std::string forms = field ? field : "nplurals=2; plural=(n != 1);";
    std::free(field);
    std::smatch m;
    static const std::regex shape(R"(^\s*nplurals\s*=\s*(\d+)\s*;\s*plural\s*=\s*([^;]+);?\s*$)");
    if (!std::regex_match(forms, m, shape)) fail("unreadable Plural-Forms: " + forms);
    std::string expression = m[2];
    static const std::regex safe(R"(^[n0-9\s()?:<>=!&|%+\-*/]+$)");
    if (!std::regex_match(expression, safe)) fail("Plural-Forms holds more than an expression of n: " + expression);
    return expression;
}

bool usedFrom(const Message& m, const std::vector<std::string>& prefixes) {
    for (const auto& f : m.files)
        for (const auto& p : prefixes)
            if (f.rfind(p, 0) == 0) return true;
    return false;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) fail("could not write " + path);
}

int catalogue(const std::string& poPath, const std::string& language, const std::string& outPath,
              const std::vector<std::string>& prefixes) {
    PoFile po(poPath);
    json messages = json::object();
    std::vector<std::string> faults;
    for (const auto& m : messagesOf(po)) {
        if (!usedFrom(m, prefixes) || !m.translated()) continue;
        for (auto& f : placeholderFaults(m)) faults.push_back(std::move(f));
        messages[keyOf(m)] = m.idPlural.empty() ? json(m.strings[0]) : json(m.strings);
    }
    for (const auto& f : faults) std::cerr << poPath << ": " << f << "\n";
    if (!faults.empty()) return 1;
    std::ostringstream out;
    out << "// Made from po/" << language << ".po by the build; edit that file instead.\n"
        << "export const language = " << json(language).dump() << ";\n"
        << "export const plural = (n) => Number(" << pluralRule(header(po)) << ");\n"
        << "export const messages = " << messages.dump(0, ' ', false) << ";\n";
    writeFile(outPath, out.str());
    return 0;
}

int webextLocale(const std::string& poPath, const std::string& messagesPath, const std::string& outPath) {
    PoFile po(poPath);
    std::map<std::string, std::string> translated;
    for (const auto& m : messagesOf(po))
        if (m.context.empty() && m.idPlural.empty() && m.translated()) translated[m.id] = m.strings[0];
    json messages = readJson(messagesPath);
    for (auto& [key, entry] : messages.items()) {
        auto found = translated.find(entry.at("message").get<std::string>());
        if (found != translated.end()) entry["message"] = found->second;
        entry.erase("description");
    }
    writeFile(outPath, messages.dump(2, ' ', false) + "\n");
    return 0;
}

int usage() {
    std::cerr << "usage: karvona-po html FILE... | webext-template MESSAGES | pseudo POT OUT | "
                 "catalogue PO LANG OUT PREFIX... | webext-locale PO MESSAGES OUT | check PO [POT]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string verb = args[0];
    try {
        if (verb == "html" && args.size() >= 2) return html({args.begin() + 1, args.end()});
        if (verb == "webext-template" && args.size() == 2) return webextTemplate(args[1]);
        if (verb == "pseudo" && args.size() == 3) return pseudoLocale(args[1], args[2]);
        if (verb == "catalogue" && args.size() >= 5)
            return catalogue(args[1], args[2], args[3], {args.begin() + 4, args.end()});
        if (verb == "webext-locale" && args.size() == 4) return webextLocale(args[1], args[2], args[3]);
        if (verb == "check" && (args.size() == 2 || args.size() == 3))
            return check(args[1], args.size() == 3 ? args[2] : "");
    } catch (const std::exception& e) {
        std::cerr << "karvona-po: " << e.what() << "\n";
        return 1;
    }
    return usage();
}
