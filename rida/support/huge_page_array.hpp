// Arrays of tens of MB read in scattered order (the verifier's per-block states) miss the TLB
// on almost every read with 4 KiB pages. These are aligned to 2 MiB and offered to the kernel
// for transparent huge pages; a refusal of the advice changes nothing but speed.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace rida {

inline constexpr std::size_t kHugePage = std::size_t{1} << 21;

// Frees with the alignment the array was allocated with.
struct HugePageFree {
    std::size_t align = 64;
    void operator()(void* p) const noexcept { ::operator delete(p, std::align_val_t{align}); }
};

template <class T>
using HugePageArray = std::unique_ptr<T[], HugePageFree>;

// n uninitialised elements of a trivial type, 64-byte aligned; on huge pages from two of them
// on (below that, a huge page would mostly hold zeros the kernel had to write). Throws
// std::bad_alloc like new.
template <class T>
HugePageArray<T> huge_page_array(std::size_t n) {
    static_assert(std::is_trivial_v<T>);
    const std::size_t bytes = n * sizeof(T);
    if (bytes < 2 * kHugePage) return HugePageArray<T>(static_cast<T*>(::operator new(bytes, std::align_val_t{64})), HugePageFree{64});
    const std::size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* p = ::operator new(rounded, std::align_val_t{kHugePage});
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return HugePageArray<T>(static_cast<T*>(p), HugePageFree{kHugePage});
}

}  // namespace rida
