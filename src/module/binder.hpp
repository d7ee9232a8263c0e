// One argument binder and converter for every function of the module.
//
// A function is described by a static table of its parameters (name and
// kind). `Frame` binds the vectorcall arguments to the table, then converts
// them one by one in parameter order; the first failure throws
// PythonErrorSet. The frame owns every buffer it took and releases them
// when it goes out of scope, on every path. At over a kilobyte it is made on
// the heap (pool.hpp), so a kernel's own C stack frame stays small.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "../common/views.hpp"
#include "pool.hpp"
#include "pyref.hpp"

namespace movifront::py {

enum class Kind : unsigned char {
    Float,    // a double
    Mapping,  // passed on untouched
    View1,    // writable 1-D view of doubles
    View2,    // writable 2-D view of doubles
    CView1,   // read-only 1-D view of doubles
    CView2,   // read-only 2-D view of doubles
};

struct Param {
    const char* name;
    Kind kind;
};

constexpr int kMaxParams = 15;
constexpr int kMaxViews = 4;

struct Signature {
    const char* name;      // bare name, as the binding errors print it
    const Param* params;
    int count;
    PyObject* keywords[kMaxParams];  // interned parameter names
};

template <std::size_t N>
constexpr int count_of(const Param (&)[N]) {
    return static_cast<int>(N);
}

constexpr bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Position of the parameter `name` in a table; in a constant expression a
// name the table lacks does not compile.
template <std::size_t N>
constexpr int position(const Param (&params)[N], const char* name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (same_text(params[i].name, name)) return static_cast<int>(i);
    }
    throw "no such parameter";
}

// Interns the parameter names of `sig`. 0, or -1 with an exception set.
int intern_keywords(Signature& sig);

// A converted argument: the fields that its kind uses.
struct Value {
    char* data;
    std::ptrdiff_t n0, n1, s0, s1;
    double d;

    CView1 view1() const { return CView1{data, n0, s0}; }
    CView2 view2() const { return CView2{data, n0, n1, s0, s1}; }
};

template <class E>
class Args;

class Frame final : public Pooled<Frame> {
public:
    // Binds and converts; throws PythonErrorSet on the first failure.
    Frame(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    static std::unique_ptr<Frame> make(const Signature& sig, PyObject* const* args,
                                       Py_ssize_t nargs, PyObject* kwnames) {
        return std::make_unique<Frame>(sig, args, nargs, kwnames);
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    // The bound argument objects, in parameter order (borrowed: the caller's
    // references outlive the call).
    PyObject* const* objects() const { return bound_; }
    PyObject* object(int i) const { return bound_[i]; }

private:
    // The converted values are read only through Args, typed by the table.
    template <class E>
    friend class Args;
    const Value& operator[](int i) const { return values_[i]; }

    void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    void convert(const Signature& sig);

    PyObject* bound_[kMaxParams];
    Value values_[kMaxParams];
    Buffer buffers_[kMaxViews];
};

// The converted arguments of entry point E (a struct with a `params`
// table), each taken as what its kind makes of it: get<I>() is a double for
// a Float, a view for a view kind and the object for a Mapping, so no slot
// can be read as another kind.
template <class E>
class Args {
public:
    explicit Args(const Frame& f) : f_(f) {}
    template <int I>
    auto get() const {
        constexpr Kind k = E::params[I].kind;
        if constexpr (k == Kind::Float) {
            return f_[I].d;
        } else if constexpr (k == Kind::View1 || k == Kind::CView1) {
            return f_[I].view1();
        } else if constexpr (k == Kind::View2 || k == Kind::CView2) {
            return f_[I].view2();
        } else {
            return f_.object(I);
        }
    }
    // The kernel's argument struct K from every argument but the mappings,
    // in signature order: K declares its fields in that order, and a field
    // of another type than its parameter's kind gives does not compile.
    template <class K>
    K unpack() const {
        return unpack<K>(std::make_index_sequence<kValues>{});
    }
    PyObject* const* objects() const { return f_.objects(); }

private:
    static constexpr int kValues = [] {
        int c = 0;
        for (const Param& p : E::params) c += p.kind != Kind::Mapping;
        return c;
    }();
    static constexpr std::array<int, kValues> kPositions = [] {
        std::array<int, kValues> at{};
        int c = 0, i = 0;
        for (const Param& p : E::params) {
            if (p.kind != Kind::Mapping) at[static_cast<std::size_t>(c++)] = i;
            ++i;
        }
        return at;
    }();
    template <class K, std::size_t... J>
    K unpack(std::index_sequence<J...>) const {
        return K{get<kPositions[J]>()...};
    }

    const Frame& f_;
};

}  // namespace movifront::py
