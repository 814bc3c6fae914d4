// Datagrams the status relay receives on its socket: whatever it passes on
// to the browser is one bounded JSON object.

#include "common/json_helpers.h"
#include "extension/status_relay.h"
#include "fuzz_support.h"

using namespace karvona;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const auto message = relayedMessage(datagram);
    if (!message) return 0;
    if (nestsDeeperThan(*message)) karvona::fuzzing::finding("a relayed message nests too deep");
    if (!Json::parse(*message).is_object()) karvona::fuzzing::finding("a relayed message is not an object");
    return 0;
}
