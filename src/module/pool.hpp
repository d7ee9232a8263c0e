// Heap storage, reused from call to call, for the per-call objects that are
// too large for the C stack.
//
// A kernel may be entered again from any Python code it calls (a property
// function, an np stand-in, a solver), so every entry's own frame must stay
// small: the bound arguments and the host's slots and scratch space live in
// blocks from here instead. A class derives from Pooled<itself> (and is
// final, so that every block has its size); `new` then takes a block that an
// earlier call gave back, and `delete` keeps up to a few of them for the next
// call, so a driver's loop of calls does not go to malloc at all.
//
// The free list is shared without a lock: blocks are only taken and given
// back while the calling thread holds the interpreter lock, and no Python
// code runs in between (the module runs with the lock in every build it
// supports).
#pragma once

#include <cstddef>
#include <new>

namespace movifront::py {

template <class T>
class Pooled {
public:
    static void* operator new(std::size_t size) {
        if (size == sizeof(T) && free_ != nullptr) {
            Free* block = free_;
            free_ = block->next;
            --cached_;
            return block;
        }
        return ::operator new(size);
    }
    static void operator delete(void* p, std::size_t size) noexcept {
        if (p == nullptr) return;
        if (size == sizeof(T) && cached_ < kCached) {
            Free* block = static_cast<Free*>(p);
            block->next = free_;
            free_ = block;
            ++cached_;
            return;
        }
        ::operator delete(p);
    }

private:
    struct Free {
        Free* next;
    };
    // Enough for a call that re-enters a kernel a few levels deep.
    static constexpr int kCached = 4;
    static inline Free* free_ = nullptr;
    static inline int cached_ = 0;
};

}  // namespace movifront::py
