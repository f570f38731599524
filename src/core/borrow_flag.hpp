// The borrow flag of an object shared with Python: 0 free, n > 0 shared borrows, -1 exclusive.
// Only compare-and-swap, atomic decrement and atomic store change it, so it is correct from any
// thread, although borrows are normally taken under the interpreter lock.
#pragma once

#include <atomic>
#include <cstddef>

namespace qn {

struct BorrowFlag {
    using Word = std::ptrdiff_t;

    static bool try_shared(std::atomic<Word>& flag) noexcept {
        Word current = flag.load(std::memory_order_relaxed);
        while (true) {
            if (current == -1) return false;
            if (flag.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) {
                std::atomic_thread_fence(std::memory_order_seq_cst);
                return true;
            }
        }
    }
    static void release_shared(std::atomic<Word>& flag) noexcept {
        flag.fetch_sub(1, std::memory_order_acq_rel);
    }
    static bool try_exclusive(std::atomic<Word>& flag) noexcept {
        Word expected = 0;
        return flag.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
    }
    static void release_exclusive(std::atomic<Word>& flag) noexcept {
        flag.store(0, std::memory_order_release);
    }
};

}  // namespace qn
