// The catalogue index file as the matcher finds it at launch: a damaged
// one is refused, never read past its end.

#include "fuzz_support.h"
#include "identify/catalogue_index.h"

using namespace karvona;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto path = fuzzing::scratch() / "catalogue.index";
    fuzzing::writeBytes(path, std::string_view(reinterpret_cast<const char*>(data), size));
    (void)CatalogueIndex::load(path);
    return 0;
}
