// Arrays of tens of MB read in scattered order (the verifier's per-block states) miss the TLB
// on almost every read with 4 KiB pages. Large ones are offered to the kernel for transparent
// huge pages; a refusal of the advice changes nothing but speed.
//
// The memory itself is an ordinary allocation, advised where whole 2 MiB pages fit inside it:
// an allocation of its own (aligned to 2 MiB) would be returned to the kernel when freed and
// faulted in again by the next verification, where the allocator reuses ordinary memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace rida {

inline constexpr std::size_t kHugePage = std::size_t{1} << 21;

struct HugePageFree {
    void operator()(void* p) const noexcept { ::operator delete(p, std::align_val_t{64}); }
};

template <class T>
using HugePageArray = std::unique_ptr<T[], HugePageFree>;

// Offers the whole huge pages inside the `bytes` at p to the kernel for transparent huge pages,
// from two huge pages on: such memory is then faulted in 2 MiB at a time, not 4 KiB.
inline void advise_huge_pages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= 2 * kHugePage) {
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t first = (at + kHugePage - 1) & ~(kHugePage - 1);
        const std::uintptr_t last = (at + bytes) & ~(kHugePage - 1);
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
}

// n uninitialised elements of a trivial type, 64-byte aligned; from two huge pages on, the
// whole huge pages inside are advised. Throws std::bad_alloc like new.
template <class T>
HugePageArray<T> huge_page_array(std::size_t n) {
    static_assert(std::is_trivial_v<T>);
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();  // the byte count would wrap
    const std::size_t bytes = n * sizeof(T);
    void* p = ::operator new(bytes, std::align_val_t{64});
    advise_huge_pages(p, bytes);
    return HugePageArray<T>(static_cast<T*>(p));
}

}  // namespace rida
