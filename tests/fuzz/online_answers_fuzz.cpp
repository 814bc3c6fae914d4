// Answers of the online lookup service: whatever comes back, the page gets
// a result object.

#include "fuzz_support.h"
#include "identify/online_lookup.h"

using namespace karvona;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    HttpResponse response;
    response.status = 200;
    response.body.assign(reinterpret_cast<const char*>(data), size);
    const Json result = lookupResult(response, 215.0);
    if (!result.is_object()) karvona::fuzzing::finding("a result that is not an object");
    (void)result.dump();
    return 0;
}
