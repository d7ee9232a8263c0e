// Tests for running a row loop over plain contiguous arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <type_traits>

#include "../common/views.hpp"

namespace movifront::flat {

// The memory of a 1-D view: where it starts, how many doubles, how far apart.
struct Span {
    const char* data;
    std::ptrdiff_t n, stride;
};
template <class T>
inline Span span(const View1T<T>& v) {
    return Span{v.data, v.n, v.stride};
}

template <class T>
inline T* ptr(const View1T<T>& v) {
    return reinterpret_cast<T*>(v.data);
}

// Every view has the stride of one double, and no written view shares a byte
// with any other view (read or written), so restrict-qualified pointers over
// them say the truth.
template <class Writes>
inline bool contiguous(std::initializer_list<Span> reads, const Writes& writes) {
    constexpr std::ptrdiff_t item = static_cast<std::ptrdiff_t>(sizeof(double));
    // A buffer may start at any byte; vector loads and stores over a pointer
    // the compiler takes to be aligned are only safe when it is.
    const auto plain = [](const Span& v) {
        return v.stride == item && reinterpret_cast<std::uintptr_t>(v.data) % alignof(double) == 0;
    };
    for (const Span& r : reads) {
        if (!plain(r)) return false;
    }
    for (const Span& w : writes) {
        if (!plain(w)) return false;
    }
    const auto disjoint = [](const Span& a, const Span& b) {
        return a.n == 0 || b.n == 0 || a.data + a.n * item <= b.data || b.data + b.n * item <= a.data;
    };
    for (auto w = std::begin(writes); w != std::end(writes); ++w) {
        for (const Span& r : reads) {
            if (!disjoint(*w, r)) return false;
        }
        for (auto o = w + 1; o != std::end(writes); ++o) {
            if (!disjoint(*w, *o)) return false;
        }
    }
    return true;
}
inline bool contiguous(std::initializer_list<Span> reads, std::initializer_list<Span> writes) {
    return contiguous<std::initializer_list<Span>>(reads, writes);
}

// No difference xi[j+1] - xi[j], 0 <= j <= n-2, is zero (NaN is not), so no
// division by a spacing can refuse. xi must hold n contiguous doubles.
inline bool nonzero_spacing(const CView1& xi, std::int32_t n) {
    const double* x = reinterpret_cast<const double*>(xi.data);
    bool zero = false;
    for (std::int32_t j = 0; j + 1 < n; ++j) zero |= (x[j + 1] - x[j] == 0.0);
    return !zero;
}

// The same test for an xi of any stride and alignment holding at least n
// doubles.
inline bool nonzero_spacing_any(const CView1& xi, std::int32_t n) {
    if (xi.stride == static_cast<std::ptrdiff_t>(sizeof(double)) &&
        reinterpret_cast<std::uintptr_t>(xi.data) % alignof(double) == 0) {
        return nonzero_spacing(xi, n);
    }
    bool zero = false;
    for (std::int32_t j = 0; j + 1 < n; ++j) {
        zero |= (xi.unchecked(j + 1) - xi.unchecked(j) == 0.0);
    }
    return !zero;
}

}  // namespace movifront::flat
