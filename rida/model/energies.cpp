#include "rida/model/energies.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <span>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "rida/model/flat_terms.hpp"

namespace rida {
namespace {

using U = std::uint64_t;

// The length energy() asks for when a term lies beyond n values: the first such term in key
// order, linear before quadratic, decides; 0 when none does.
U first_beyond(const KrmxModel& m, U n) {
    const auto need = [](U i) { return i == std::numeric_limits<U>::max() ? i : i + 1; };
    for (auto it = m.linear.begin(); it != m.linear.end(); ++it)
        if (it.key() >= n) return need(it.key());
    U found = 0;
    m.quadratic.for_each([&](U i, U j, std::int64_t) {
        if (found == 0 && (i >= n || j >= n)) found = need(i >= n ? i : j);
    });
    return found;
}

// The terms as rows of (column, coefficient), every index below 2^32 (FlatTerms): one
// multiply-add per term and sample, with a block of samples laid out column-major so that each
// term is read once per block and its samples sit side by side.
struct Rows {
    std::span<const std::uint32_t> lin_index, row_index, row_end, col;
    std::span<const std::int64_t> lin_coeff, coeff;
    bool narrow_coeffs = false;  // every coefficient fits int32

    Rows() = default;
    explicit Rows(const FlatTerms& f)
        : lin_index(f.lin_index()), row_index(f.row_index()), row_end(f.row_end()), col(f.col()),
          lin_coeff(f.lin_coeff()), coeff(f.coeff()) {
        const auto narrow = [](std::int64_t c) { return c == static_cast<std::int32_t>(c); };
        narrow_coeffs = std::all_of(lin_coeff.begin(), lin_coeff.end(), narrow) && std::all_of(coeff.begin(), coeff.end(), narrow);
    }
};

constexpr std::size_t kBlock = 8;

// Energies of kBlock samples whose values are xt[var * kBlock + b].
void block_energies(const Rows& t, const U* xt, U* e) {
    std::array<U, kBlock> acc{};
    for (std::size_t k = 0; k < t.lin_index.size(); ++k) {
        const U c = static_cast<U>(t.lin_coeff[k]);
        const U* x = xt + std::size_t{t.lin_index[k]} * kBlock;
        for (std::size_t b = 0; b < kBlock; ++b) acc[b] += c * x[b];
    }
    std::size_t k = 0;
    for (std::size_t r = 0; r < t.row_index.size(); ++r) {
        std::array<U, kBlock> sum{};
        const std::size_t end = t.row_end[r];
        for (; k < end; ++k) {
            const U c = static_cast<U>(t.coeff[k]);
            const U* x = xt + std::size_t{t.col[k]} * kBlock;
            for (std::size_t b = 0; b < kBlock; ++b) sum[b] += c * x[b];
        }
        const U* xi = xt + std::size_t{t.row_index[r]} * kBlock;
        for (std::size_t b = 0; b < kBlock; ++b) acc[b] += sum[b] * xi[b];
    }
    for (std::size_t b = 0; b < kBlock; ++b) e[b] = acc[b];
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RIDA_ENERGIES_AVX2 1

// block_energies for coefficients and values that fit int32, with AVX2: each product then fits
// int64 exactly, so a 32 x 32 -> 64-bit multiply (4 lanes at a time) gives what the 64-bit
// wrapping one gives, and the sums wrap alike. Only the row sums times x[i] need full 64 bits.
__attribute__((target("avx2"))) void block_energies_narrow(const Rows& t, const U* xt, U* e) {
    static_assert(kBlock == 8, "two vectors of four lanes");
    __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
    for (std::size_t k = 0; k < t.lin_index.size(); ++k) {
        const __m256i c = _mm256_set1_epi64x(t.lin_coeff[k]);
        const U* x = xt + std::size_t{t.lin_index[k]} * kBlock;
        a0 = _mm256_add_epi64(a0, _mm256_mul_epi32(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x))));
        a1 = _mm256_add_epi64(a1, _mm256_mul_epi32(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 4))));
    }
    alignas(32) U acc[kBlock];
    _mm256_store_si256(reinterpret_cast<__m256i*>(acc), a0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(acc + 4), a1);
    std::size_t k = 0;
    for (std::size_t r = 0; r < t.row_index.size(); ++r) {
        __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
        for (const std::size_t end = t.row_end[r]; k < end; ++k) {
            const __m256i c = _mm256_set1_epi64x(t.coeff[k]);
            const U* x = xt + std::size_t{t.col[k]} * kBlock;
            s0 = _mm256_add_epi64(s0, _mm256_mul_epi32(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x))));
            s1 = _mm256_add_epi64(s1, _mm256_mul_epi32(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 4))));
        }
        alignas(32) U sum[kBlock];
        _mm256_store_si256(reinterpret_cast<__m256i*>(sum), s0);
        _mm256_store_si256(reinterpret_cast<__m256i*>(sum + 4), s1);
        const U* xi = xt + std::size_t{t.row_index[r]} * kBlock;
        for (std::size_t b = 0; b < kBlock; ++b) acc[b] += sum[b] * xi[b];
    }
    for (std::size_t b = 0; b < kBlock; ++b) e[b] = acc[b];
}

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

}  // namespace

namespace {

// The energies of one piece of rows, into out.
void piece_energies(const KrmxModel& model, const FlatTerms& flat, const Rows& t, bool have_rows, const RowPiece& p,
                    std::int64_t* out) {
    const std::int64_t* x = p.x;
    const std::size_t count = p.count, row_stride = p.stride;
    const U n = model.size;
    if (!have_rows) {  // an index past 2^32 - 2: n values could not be in memory anyway
        std::vector<std::int64_t> row(static_cast<std::size_t>(n));
        for (std::size_t r = 0; r < count; ++r) {
            std::copy_n(x + r * row_stride, row.size(), row.begin());
            const auto e = energy(model, row);  // every term lies within the size, checked before
            out[r] = e ? *e : 0;
        }
        return;
    }
    const std::size_t nv = static_cast<std::size_t>(n);
    const std::size_t blocked = count - count % kBlock;
    if (blocked > 0) {
        // As large as kBlock rows of the input, so never more memory than the caller holds.
        std::vector<U> xt(nv * kBlock);
        std::array<U, kBlock> e{};
#ifdef RIDA_ENERGIES_AVX2
        const bool narrow_kernel = t.narrow_coeffs && have_avx2();
#else
        const bool narrow_kernel = false;
#endif
        for (std::size_t r0 = 0; r0 < blocked; r0 += kBlock) {
            bool narrow_values = true;
            for (std::size_t b = 0; b < kBlock; ++b) {
                const std::int64_t* row = x + (r0 + b) * row_stride;
                for (std::size_t v = 0; v < nv; ++v) {
                    const std::int64_t value = row[v];  // read once: x may be a caller's array in use
                    xt[v * kBlock + b] = static_cast<U>(value);
                    narrow_values &= value == static_cast<std::int32_t>(value);
                }
            }
#ifdef RIDA_ENERGIES_AVX2
            if (narrow_kernel && narrow_values) {
                block_energies_narrow(t, xt.data(), e.data());
                for (std::size_t b = 0; b < kBlock; ++b) out[r0 + b] = static_cast<std::int64_t>(e[b]);
                continue;
            }
#endif
            block_energies(t, xt.data(), e.data());
            for (std::size_t b = 0; b < kBlock; ++b) out[r0 + b] = static_cast<std::int64_t>(e[b]);
        }
    }
    // Every term that names a value reads it, so each row is copied first: the caller's array may
    // be written by another thread meanwhile, and one energy must come from one set of values.
    std::vector<std::int64_t> row(count > blocked ? nv : 0);
    for (std::size_t r = blocked; r < count; ++r) {
        std::copy_n(x + r * row_stride, nv, row.begin());
        out[r] = flat.energy(row.data());
    }
}

}  // namespace

Expected<void, SizeMismatch> energies(const KrmxModel& model, const RowFeed& feed, std::int64_t* out) {
    const U n = model.size;
    if (const U beyond = first_beyond(model, n); beyond != 0) return unexpected(SizeMismatch{n, beyond});
    // Prepared once, by the first thread to get a non-empty piece, and shared read-only by all.
    FlatTerms flat;
    Rows t;
    bool have_rows = false;
    std::once_flag prepared;
    feed.spread([&] {
        for (RowPiece p; feed(p);) {
            if (p.count == 0) continue;
            std::call_once(prepared, [&] {
                have_rows = flat.build(model);
                if (have_rows) t = Rows(flat);
            });
            piece_energies(model, flat, t, have_rows, p, out + p.first);
        }
    });
    return {};
}

Expected<void, SizeMismatch> energies(const KrmxModel& model, const std::int64_t* x, std::size_t count,
                                      std::size_t row_stride, std::int64_t* out) {
    OnePiece one(x, count, row_stride);
    return energies(model, one.feed(), out);
}

}  // namespace rida
