// decrypt_bytes on arbitrary records, against open_in_place on the same bytes
// (both must agree on the outcome, the message and the plaintext), and
// encrypt_bytes on arbitrary content, which must open again to that content
// and to nothing under another password.
#include <cstring>

#include "crypto/seal.hpp"
#include "fuzz_support.hpp"
#include "base/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vl;
    const std::span<const std::uint8_t> input(data, size);

    const auto whole = decrypt_bytes(input, "pw");
    Bytes copy(input.begin(), input.end());
    const auto in_place = open_in_place(copy, "pw");
    VL_CHECK(whole.has_value() == in_place.has_value());
    if (whole) {
        VL_CHECK(whole->size() + kSealOverhead == size);
        VL_CHECK(in_place->size() == whole->size());
        VL_CHECK(whole->empty() || std::memcmp(whole->data(), in_place->data(), whole->size()) == 0);
    } else {
        VL_CHECK(whole.error() == in_place.error());
        const bool not_record = size < kRecordHeaderLen || std::memcmp(data, "VLE1", 4) != 0;
        VL_CHECK(whole.error() == (not_record ? msg::kNotRecord : msg::kOpenFailed));
    }

    // Round trip of the input as content.
    const auto sealed = encrypt_bytes(input, "pw");
    VL_CHECK(sealed.has_value());
    VL_CHECK(sealed->size() == size + kSealOverhead);
    const auto opened = decrypt_bytes(*sealed, "pw");
    VL_CHECK(opened.has_value());
    VL_CHECK(opened->size() == size && (size == 0 || std::memcmp(opened->data(), data, size) == 0));
    const auto wrong = decrypt_bytes(*sealed, "pW");
    VL_CHECK(!wrong && wrong.error() == msg::kOpenFailed);
    return 0;
}
