// Arbitrary bytes as the binary form of a model and of a sample: decoded as untrusted input, and
// anything accepted must encode back to bytes that decode to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "rida/model/constraint_eval.hpp"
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
        // Records too: at least nine bytes each and one a variable.
        check(m->constraints.size() <= size / 9 && m->constraints.entries() <= size);
        // Records in range read any sample without fault; the objective drops exactly what
        // the records added.
        if (m->size <= 4096 && rida::check_records(*m)) {
            std::vector<std::int64_t> x(static_cast<std::size_t>(m->size), 1);
            std::vector<std::int64_t> viol(m->constraints.size());
            std::int64_t pen = 0;
            std::uint8_t ok = 0;
            rida::constraint_violations(*m, x.data(), 1, x.size(), viol.data());
            rida::constraint_feasible(*m, x.data(), 1, x.size(), &ok);
            rida::penalty_energies(*m, x.data(), 1, x.size(), &pen);
            if (rida::penalty_updates(*m) <= 100'000) {
                const rida::KrmxModel objective = rida::without_penalties(*m);
                check(objective.constraints.empty());
            }
        }
        // Only the writer's own encoding is read, so the bytes come back as they were, apart from
        // what the writer normalises (terms in key order, sums merged); either way the
        // re-encoding decodes to the same model and encodes to the same bytes again.
        const std::vector<std::uint8_t> bytes2 = rida::encode_model(*m);
        auto again = rida::decode_model(bytes2);
        check(again && *again == *m);
        check(rida::encode_model(*again) == bytes2);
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
