// The proof-of-work field as a visitor may send it, decoded and read by the
// strict payload reader. Checked: an input that reads gives parameters that
// write back as JSON which reads the same again inside a payload of its own,
// and every hex string holds only lower-case hex of its length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base64_text.h"
#include "shield/pow_payload.h"

namespace {

void check_hex(const char* text, size_t digits) {
    if (std::strlen(text) != digits)
        abort();
    for (size_t i = 0; i < digits; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')))
            abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks whether the input is the field itself or the JSON
    // that the field would carry, so that both layers are reached.
    if (size == 0)
        return 0;
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string field = data[0] & 1 ? base64_text(rest) : rest;
    static PowPayload payload;
    if (!pow_payload_read(field.c_str(), &payload))
        return 0;
    check_hex(payload.signature, 64);
    check_hex(payload.derived_key, 64);
    check_hex(payload.parameters.key_prefix, 32);
    check_hex(payload.parameters.key_signature, 64);
    check_hex(payload.parameters.nonce, 32);
    check_hex(payload.parameters.salt, 32);
    char json[kPowJsonCapacity];
    if (pow_parameters_json(payload.parameters, json, sizeof json) == 0)
        abort();
    char signature[kPowHex32Capacity], derived[kPowHex32Capacity];
    std::memcpy(signature, payload.signature, sizeof signature);
    std::memcpy(derived, payload.derived_key, sizeof derived);
    unsigned long counter = payload.counter;
    std::string again = std::string("{\"challenge\":{\"parameters\":") + json + ",\"signature\":\"" + signature +
                        "\"},\"solution\":{\"counter\":" + std::to_string(counter) + ",\"derivedKey\":\"" + derived +
                        "\"}}";
    PowParameters first = payload.parameters;
    if (!pow_payload_read(base64_text(again).c_str(), &payload))
        abort();
    char json_again[kPowJsonCapacity];
    pow_parameters_json(payload.parameters, json_again, sizeof json_again);
    if (std::strcmp(json, json_again) != 0 || payload.counter != counter || first.cost != payload.parameters.cost)
        abort();
    return 0;
}
