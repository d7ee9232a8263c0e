// Strided views of doubles over memory the kernels do not own.
//
// Strides are in bytes, as the buffer protocol gives them, so a view can sit
// on any slice, transpose or reversed array without a copy. Every element
// access through operator() is range-checked with the shared rule: a negative
// index is first counted from the end, and an index still outside the axis
// throws IndexOutOfBounds with that axis. `unchecked` skips the test and is
// only for loops whose range has been checked as a whole beforehand, in a way
// that keeps results and errors exactly as the checked loop would give them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "errors.hpp"

namespace movifront {

// One element of a view. A buffer may place its doubles at any byte, so the
// element is read and written by copying its eight bytes rather than through
// a double& (which must be aligned); for an aligned element the compiler
// makes the same single load or store.
template <class T>  // T is double or const double
class Elem {
public:
    explicit Elem(char* p) : p_(p) {}
    operator double() const {
        double v;
        std::memcpy(&v, p_, sizeof v);
        return v;
    }
    template <class U = T, class = std::enable_if_t<!std::is_const_v<U>>>
    const Elem& operator=(double v) const {
        std::memcpy(p_, &v, sizeof v);
        return *this;
    }
    const Elem& operator=(const Elem& other) const { return *this = static_cast<double>(other); }

private:
    char* p_;
};

template <class T>  // T is double or const double
struct View1T {
    using element_type = T;
    char* data = nullptr;      // first element
    std::ptrdiff_t n = 0;      // extent of axis 0
    std::ptrdiff_t stride = 0; // bytes between consecutive elements

    std::ptrdiff_t size() const { return n; }

    // Index after the negative-index rule, or IndexOutOfBounds(axis 0).
    std::ptrdiff_t index(std::ptrdiff_t i) const {
        if (i < 0) i += n;
        if (i < 0 || i >= n) throw IndexOutOfBounds{0};
        return i;
    }
    Elem<T> operator()(std::ptrdiff_t i) const { return unchecked(index(i)); }
    Elem<T> unchecked(std::ptrdiff_t i) const { return Elem<T>(data + i * stride); }
    // True when indices [lo, hi) can all be read without a test.
    bool covers(std::ptrdiff_t lo, std::ptrdiff_t hi) const { return lo >= 0 && hi <= n; }
};

template <class T>
struct View2T {
    using element_type = T;
    char* data = nullptr;
    std::ptrdiff_t n0 = 0, n1 = 0;  // extents: rows (nodes), columns (species)
    std::ptrdiff_t s0 = 0, s1 = 0;  // byte strides of the two axes

    // Both indices are tested before either is reported, and the last axis
    // out of range is the one named: an access missing its column names
    // axis 1 even when the row is missing too (an empty view has neither).
    Elem<T> operator()(std::ptrdiff_t i, std::ptrdiff_t j) const {
        int bad = -1;
        if (i < 0) i += n0;
        if (i < 0 || i >= n0) bad = 0;
        if (j < 0) j += n1;
        if (j < 0 || j >= n1) bad = 1;
        if (bad >= 0) throw IndexOutOfBounds{bad};
        return unchecked(i, j);
    }
    Elem<T> unchecked(std::ptrdiff_t i, std::ptrdiff_t j) const {
        return Elem<T>(data + i * s0 + j * s1);
    }
    // Column j as a 1-D view (j must be in range).
    View1T<T> column(std::ptrdiff_t j) const { return View1T<T>{data + j * s1, n0, s0}; }
};

using View1 = View1T<double>;
using CView1 = View1T<const double>;
using View2 = View2T<double>;
using CView2 = View2T<const double>;

inline CView1 as_const(const View1& v) { return CView1{v.data, v.n, v.stride}; }
inline CView2 as_const(const View2& v) { return CView2{v.data, v.n0, v.n1, v.s0, v.s1}; }

// How a row loop reaches its views, chosen at compile time:
//   Checked    every access range-checked;
//   Unchecked  every index the loop can touch was shown in range beforehand,
//              so the tests are left out and the doubles and errors are
//              the checked loop's;
//   Flat       in addition every 1-D view is contiguous and aligned, no
//              written view shares memory with another view and no divisor
//              the loop tests can be zero (see flat.hpp): nothing in the
//              loop can fail and its rows are independent, so the compiler
//              may run several at once, with the same IEEE operations.
// A loop is written once over at<M> and div<M> and instantiated per mode.
enum class Access { Checked, Unchecked, Flat };

template <Access M, class V>
inline decltype(auto) at(const V& v, std::ptrdiff_t i) {
    if constexpr (M == Access::Checked) {
        return v(i);
    } else if constexpr (M == Access::Unchecked) {
        return v.unchecked(i);
    } else {
        using T = typename V::element_type;
        return reinterpret_cast<T*>(v.data)[i];
    }
}
// 2-D views keep their strides in every mode (a column of the caller's
// array may sit at any byte).
template <Access M, class V>
inline decltype(auto) at(const V& v, std::ptrdiff_t i, std::ptrdiff_t j) {
    if constexpr (M == Access::Checked) {
        return v(i, j);
    } else {
        return v.unchecked(i, j);
    }
}
// The same choice by a flag, for loops that have no flat form.
template <bool Checked, class V>
inline decltype(auto) at(const V& v, std::ptrdiff_t i) {
    return at<Checked ? Access::Checked : Access::Unchecked>(v, i);
}
template <bool Checked, class V>
inline decltype(auto) at(const V& v, std::ptrdiff_t i, std::ptrdiff_t j) {
    return at<Checked ? Access::Checked : Access::Unchecked>(v, i, j);
}

// num / den with the zero-divisor test, unless the flat loop has shown that
// den is never zero.
template <Access M>
inline double div(double num, double den) {
    if constexpr (M == Access::Flat) {
        return num / den;
    } else {
        return fdiv(num, den);
    }
}

// Interior rows 1 .. n-2 in increasing order; in the flat mode the compiler
// is told the rows are independent, which the caller's memory test showed.
template <Access M, class Row>
inline void for_interior_rows(std::int32_t n, Row&& row) {
    if constexpr (M == Access::Flat) {
#pragma GCC ivdep
        for (std::int32_t i = 1; i + 1 < n; ++i) row(i);
    } else {
        for (std::int32_t i = 1; i + 1 < n; ++i) row(i);
    }
}

}  // namespace movifront
