// Arbitrary bytes as the binary form of a model and of a sample: decoded as untrusted input, and
// anything accepted must encode back to bytes that decode to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rida/model/model_codec.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto m = rida::decode_model(bytes)) {
        check(m->linear.check_invariants() && m->quadratic.check_invariants());
        // A term takes at least two bytes: nothing accepted holds more than its input justifies.
        check(m->term_count() <= size / 2);
        auto again = rida::decode_model(rida::encode_model(*m));
        check(again && *again == *m);
    } else {
        check(!m.error().message.empty());
    }
    if (auto s = rida::decode_sample(bytes)) {
        check(s->values.size() <= size);
        auto again = rida::decode_sample(rida::encode_sample(*s));
        check(again && *again == *s);
    } else {
        check(!s.error().message.empty());
    }
    return 0;
}
