// Bulk transfer in the core: term arrays both ways, the binary form, batch energies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "rida/model/energies.hpp"
#include "rida/model/model_codec.hpp"
#include "rida/model/term_arrays.hpp"

namespace rida {
namespace {

// Checks the bulk paths of a model against slower or simpler references. Encoded bytes must decode
// to an equal value, array writers must match the item lists, bulk adds must match single adds,
// and batch energies must match the one-row energy function. The inputs come from seeded
// generators plus a hand-made extreme model, so a failing case repeats from run to run with the
// same build. Failure tests compare error text or error values too, which shows that the intended
// check fired and not some later one.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Terms are added, not set, so repeated keys sum and a zero coefficient may leave nothing behind:
// the result can hold fewer terms than asked for. The size must be above zero when terms are
// wanted, because indices are drawn modulo it. Small coefficients run from -9 to 9; big ones are
// raw 64-bit draws whose sums may wrap.
KrmxModel random_model(std::mt19937_64& rng, Domain d, std::uint64_t size, int terms, bool wide, bool big) {
    KrmxModel m(d, size, 3, 4);
    auto coeff = [&] { return big ? static_cast<std::int64_t>(rng()) : static_cast<std::int64_t>(rng() % 19) - 9; };
    for (int t = 0; t < terms; ++t) {
        m.add_linear(rng() % size, coeff());
        std::uint64_t j = rng() % size;
        // Every fifth term gets a column from 2^40 to 2^40 + 2, past both the size and 32 bits, so
        // one model mixes narrow and wide keys.
        if (wide && t % 5 == 0) j = (std::uint64_t{1} << 40) + rng() % 3;
        m.add_quad(rng() % size, j, coeff());
    }
    return m;
}

// The generator is seeded afresh here, so repeated calls in one build return the same list. The
// empty model is constructed directly because random_model cannot draw indices for size 0.
std::vector<KrmxModel> models() {
    std::mt19937_64 rng(11);
    std::vector<KrmxModel> out;
    out.emplace_back(Domain::spin(), 0);
    out.push_back(random_model(rng, Domain::binary(), 10, 30, false, false));
    out.push_back(random_model(rng, Domain::discrete(7), 50, 300, false, true));
    out.push_back(random_model(rng, Domain::spin(), 20, 60, true, true));
    KrmxModel edge(Domain::discrete(kMax), std::numeric_limits<std::uint64_t>::max(), ~std::uint64_t{0}, 1);
    // This index, 2^64 - 1, equals the size set above, so the term sits just past the last
    // variable, with the lowest coefficient int64 can hold.
    edge.set_linear(~std::uint64_t{0}, kMin);
    edge.set_quad(~std::uint64_t{0}, ~std::uint64_t{0}, kMax);
    edge.set_quad(0, ~std::uint64_t{0}, 1);
    out.push_back(edge);
    return out;
}

TEST(ModelCodec, RoundTripsEveryModelAndSample) {
    for (const KrmxModel& m : models()) {
        const auto bytes = encode_model(m);
        auto back = decode_model(bytes);
        // ASSERT rather than EXPECT: the lines below dereference the result, which has no value to
        // give after a failed decode.
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, m);
        EXPECT_TRUE(back->quadratic.check_invariants());
    }
    // Covers a default sample and one declared discrete(3) that carries the int64 extremes, so the
    // codec has to keep raw values whether or not they suit the domain.
    for (const KrmxSample& s : {KrmxSample{}, KrmxSample{Domain::discrete(3), {0, 2, kMin, kMax}, 2, 2}}) {
        auto back = decode_sample(encode_sample(s));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, s);
    }
}

TEST(ModelCodec, RefusesEveryTruncationAndTrailingByte) {
    for (const KrmxModel& m : models()) {
        auto bytes = encode_model(m);
        // The bound leaves out the full length, which decodes. The extra byte is appended after
        // this loop for the same reason: had it come earlier, the longest prefix would be the
        // complete encoding.
        for (std::size_t n = 0; n < bytes.size(); ++n)
            EXPECT_FALSE(decode_model(std::span(bytes.data(), n))) << "length " << n;
        bytes.push_back(0);
        EXPECT_FALSE(decode_model(bytes));
        EXPECT_FALSE(decode_sample(encode_model(m)));  // the wrong magic
    }
}

TEST(ModelCodec, CountsBeyondTheDataAreRefusedBeforeAnyReservation) {
    // Claims 2^63 linear terms in a handful of bytes.
    const std::vector<std::uint8_t> model = {'K', 'R', 'M', 'X', 1, 0, 0, 0, 5, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0};
    auto m = decode_model(model);
    ASSERT_FALSE(m);
    // Matching the text matters because input this short could be refused for other reasons; the
    // message shows that the count check was the one that stopped it.
    EXPECT_NE(m.error().message.find("term counts exceed the data"), std::string::npos) << m.error().message;
    const std::vector<std::uint8_t> sample = {'K', 'R', 'S', 'X', 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
    auto s = decode_sample(sample);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("length exceeds the data"), std::string::npos) << s.error().message;
}

TEST(ModelCodec, RandomMutationsDecodeOrFail) {
    std::mt19937_64 rng(5);
    const auto all = models();
    for (int round = 0; round < 3000; ++round) {
        auto bytes = encode_model(all[rng() % all.size()]);
        // Each step flips one bit. Three is odd, so even if two flips hit the same bit and cancel,
        // one change remains and the bytes always differ from the encoding.
        for (int k = 0; k < 3; ++k) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        auto m = decode_model(bytes);
        if (m) {
            EXPECT_TRUE(m->quadratic.check_invariants());
            // A mutation may still yield a valid model. It is then held to the same round trip,
            // comparing models and not bytes.
            EXPECT_EQ(*decode_model(encode_model(*m)), *m);
        }
    }
}

TEST(TermArrays, WriteInKeyOrder) {
    for (const KrmxModel& m : models()) {
        // The writers take bare pointers without lengths, so the arrays must be sized from the
        // model's own counts first.
        std::vector<std::uint64_t> idx(m.linear_size()), rows(m.quadratic_size()), cols(m.quadratic_size());
        std::vector<std::int64_t> lv(m.linear_size()), qv(m.quadratic_size());
        write_linear_arrays(m, idx.data(), lv.data());
        const QuadraticSummary sum = write_quadratic_arrays(m, rows.data(), cols.data(), qv.data());
        const auto lin = m.linear_items();
        const auto quad = m.quadratic_items();
        for (std::size_t k = 0; k < lin.size(); ++k) EXPECT_EQ(std::make_pair(idx[k], lv[k]), lin[k]);
        for (std::size_t k = 0; k < quad.size(); ++k) EXPECT_EQ(std::make_pair(std::make_pair(rows[k], cols[k]), qv[k]), quad[k]);
        // The summary agrees with the arrays it was gathered from.
        QuadraticSummary want;
        // An empty range has no element to dereference, so without terms the expected summary
        // keeps its defaults. For the extreme model the values are 1 and kMax, with one diagonal
        // term.
        if (!qv.empty()) {
            want.min_value = *std::min_element(qv.begin(), qv.end());
            want.max_value = *std::max_element(qv.begin(), qv.end());
            want.max_col = *std::max_element(cols.begin(), cols.end());
        }
        for (std::size_t k = 0; k < rows.size(); ++k) want.diagonal += rows[k] == cols[k];
        EXPECT_EQ(sum.min_value, want.min_value);
        EXPECT_EQ(sum.max_value, want.max_value);
        EXPECT_EQ(sum.max_col, want.max_col);
        EXPECT_EQ(sum.diagonal, want.diagonal);
    }
}

TEST(TermArrays, AddAsOneByOneWithWrapAround) {
    std::mt19937_64 rng(3);
    const std::uint64_t size = 40;
    std::vector<std::int64_t> li, lv, qi, qj, qv;
    // These values make wrap-around and cancellation common: kMax + 1 becomes kMin, and kMin +
    // kMin becomes 0, which must end as a removed term on both paths.
    const std::int64_t pick[] = {0, 1, -1, kMin, kMax, 7};
    for (int t = 0; t < 5000; ++t) {
        li.push_back(static_cast<std::int64_t>(rng() % size));
        lv.push_back(pick[rng() % 6]);
        qi.push_back(static_cast<std::int64_t>(rng() % size));
        // One column in fifty is 2^40, beyond the size, so the bulk path has to take wide keys in
        // the middle of narrow ones.
        qj.push_back(t % 50 == 0 ? (std::int64_t{1} << 40) : static_cast<std::int64_t>(rng() % size));
        qv.push_back(pick[rng() % 6]);
    }
    KrmxModel expect(Domain::binary(), size);
    for (std::size_t k = 0; k < li.size(); ++k) expect.add_linear(static_cast<std::uint64_t>(li[k]), lv[k]);
    for (std::size_t k = 0; k < qi.size(); ++k) expect.add_quad(static_cast<std::uint64_t>(qi[k]), static_cast<std::uint64_t>(qj[k]), qv[k]);
    // Linear terms have a single index, so the middle column stays empty.
    const TermColumns lin{IntColumn::of(li.data(), li.size()), {}, IntColumn::of(lv.data(), lv.size())};
    const TermColumns quad{IntColumn::of(qi.data(), qi.size()), IntColumn::of(qj.data(), qj.size()), IntColumn::of(qv.data(), qv.size())};
    KrmxModel got(Domain::binary(), size);
    ASSERT_TRUE(add_term_arrays(got, &lin, &quad));
    EXPECT_EQ(got, expect);
    EXPECT_TRUE(got.quadratic.check_invariants());
}

TEST(TermArrays, ErrorsNameTheFirstOffendingPosition) {
    const std::int64_t ok[] = {0, 1, 2};
    const std::int64_t neg[] = {0, 1, -4};
    const std::int64_t far[] = {0, 9, 3};
    const std::uint64_t huge[] = {1, std::uint64_t{1} << 63, 2};
    const IntColumn vals = IntColumn::of(ok, 3);
    // Built by hand as unsigned 64-bit, 8 bytes per element and 3 elements, so that 2^63 reaches
    // the check as a positive number and not as a negative int64.
    const IntColumn big{reinterpret_cast<const std::byte*>(huge), 8, 3, IntColumn::Kind::U64};
    struct Case {
        TermColumns lin;
        bool quad;
        std::string message;
    };
    // The last case puts index 9 in both quadratic columns of a size 4 model and still fails on
    // the value: quadratic indices are not held to the size, unlike linear ones.
    const Case cases[] = {
        {{IntColumn::of(neg, 3), {}, vals}, false, "linear indices[2] = -4 is negative"},
        {{IntColumn::of(far, 3), {}, vals}, false, "linear indices[1] = 9 is not below the model's size 4"},
        {{IntColumn::of(ok, 3), {}, IntColumn::of(ok, 2)}, false, "linear: values has length 2, expected 3"},
        {{IntColumn::of(ok, 3), {}, big}, false, "linear values[1] = 9223372036854775808 does not fit int64"},
        {{IntColumn::of(ok, 3), IntColumn::of(neg, 3), vals}, true, "quadratic cols[2] = -4 is negative"},
        {{IntColumn::of(ok, 3), IntColumn::of(ok, 1), vals}, true, "quadratic: cols has length 1, expected 3"},
        {{IntColumn::of(far, 3), IntColumn::of(far, 3), big}, true, "quadratic values[1] = 9223372036854775808 does not fit int64"},
    };
    for (const Case& c : cases) {
        KrmxModel m(Domain::binary(), 4);
        // The field lin holds the columns of either kind; the flag decides which argument receives
        // them, and the other is null.
        auto r = c.quad ? add_term_arrays(m, nullptr, &c.lin) : add_term_arrays(m, &c.lin, nullptr);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        // Good entries ahead of the bad one must not be left in the model.
        EXPECT_EQ(m.term_count(), 0u);
    }
}

TEST(Energies, EqualEnergyForEveryRowIncludingWrapAround) {
    std::mt19937_64 rng(9);
    for (int round = 0; round < 20; ++round) {
        const std::uint64_t size = 1 + rng() % 40;
        KrmxModel m = random_model(rng, Domain::discrete(5), size, static_cast<int>(rng() % 200), false, round % 2 == 1);
        // Covers no rows at all, a single row, and counts just under, at and past a multiple of
        // eight.
        for (std::size_t count : {0u, 1u, 7u, 8u, 17u}) {
            // The gap between rows is filled with random numbers as well, so reading it by mistake
            // would change a result. With size 10 and stride 12, row 2 starts at x[24] and ends at
            // x[33].
            const std::size_t stride = size + round % 3;  // rows may sit apart
            std::vector<std::int64_t> x(count * stride);
            // Full-range values fall in rounds 0, 4, 8 and so on, which have small coefficients;
            // the odd rounds pair big coefficients with values 0 to 4.
            for (auto& v : x) v = round % 4 == 0 ? static_cast<std::int64_t>(rng()) : static_cast<std::int64_t>(rng() % 5);
            std::vector<std::int64_t> out(count);
            ASSERT_TRUE(energies(m, x.data(), count, stride, out.data()));
            for (std::size_t r = 0; r < count; ++r)
                EXPECT_EQ(out[r], *energy(m, std::span(x.data() + r * stride, size))) << "row " << r;
        }
    }
}

TEST(Energies, Int32ExtremesWrapAsEnergyDoes) {
    // Coefficients and values at the edges of int32: the narrow kernel's products are exact and
    // their sums wrap as the 64-bit ones do.
    const std::int64_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    std::mt19937_64 rng(4);
    KrmxModel m(Domain::discrete(3), 30);
    for (int t = 0; t < 400; ++t) {
        m.set_quad(rng() % 30, rng() % 30, rng() % 2 ? lo : hi);  // set: every coefficient stays in int32
        m.set_linear(rng() % 30, rng() % 2 ? lo : hi);
    }
    std::vector<std::int64_t> x(16 * 30), out(16);
    // About a third of the values are lo, a third hi and a third -1. The product lo * lo is 2^62,
    // so two of them already pass the int64 maximum, and -1 * lo is 2^31, which no longer fits
    // int32.
    for (auto& v : x) v = rng() % 3 == 0 ? lo : (rng() % 2 ? hi : -1);
    ASSERT_TRUE(energies(m, x.data(), 16, 30, out.data()));
    for (std::size_t r = 0; r < 16; ++r) EXPECT_EQ(out[r], *energy(m, std::span(x.data() + r * 30, 30)));
}

TEST(Energies, TermBeyondTheSizeFailsAsEnergyDoes) {
    KrmxModel m(Domain::binary(), 3);
    m.set_quad(1, 8, 2);
    // Set second although its key sorts first. Both functions must report an equal error, so they
    // have to agree on which bad term they name.
    m.set_quad(0, 5, 1);
    std::vector<std::int64_t> zeros(3), out(1);
    auto e = energies(m, zeros.data(), 1, 3, out.data());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), energy(m, zeros).error());
    // Even with no rows and null pointers the call fails, so the terms are checked independently
    // of the row count.
    EXPECT_FALSE(energies(m, nullptr, 0, 3, nullptr));
}

}  // namespace
}  // namespace rida
