// Writes the page requests of the protocol table (tests/contract/
// workspace_protocol.json), one file each, as seeds of the page requests'
// fuzz target: every request body a row sends, placeholders and all.
//
// Usage: make_seeds <protocol table> <folder>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace {

void collect(const nlohmann::json& value, std::vector<nlohmann::json>& bodies) {
    if (value.is_object()) {
        for (const char* key : {"request", "send", "hold"})
            if (auto found = value.find(key); found != value.end() && found->is_object()) bodies.push_back(*found);
        for (const auto& member : value) collect(member, bodies);
    } else if (value.is_array()) {
        for (const auto& element : value) collect(element, bodies);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <protocol table> <folder>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    const auto table = nlohmann::json::parse(text.str());
    std::vector<nlohmann::json> bodies;
    collect(table, bodies);
    const std::filesystem::path folder = argv[2];
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    int n = 0;
    for (const auto& body : bodies) {
        std::ofstream out(folder / ("row-" + std::to_string(++n) + ".json"));
        out << body.dump();
    }
    std::printf("%d seeds from the protocol table\n", n);
    return n > 0 ? 0 : 1;
}
