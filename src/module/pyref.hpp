// Owning handles for the two Python resources the glue holds: object
// references and exported buffers.
//
// Every reference and every buffer taken between a function's boundary and
// its kernel lives in one of these, so an exception thrown anywhere on the
// way (PythonErrorSet or a kernel error) releases them on unwinding and no
// path decrements a count by hand.
#pragma once

#include <Python.h>

#include "../common/errors.hpp"

namespace movifront::py {

// Throws PythonErrorSet when a C API call returned NULL.
inline PyObject* check(PyObject* obj) {
    if (obj == nullptr) throw PythonErrorSet{};
    return obj;
}

// One owned reference (or none). The way in says what happens to the count:
// `steal` takes over a new reference, `borrow` adds one.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* obj) { return Ref(obj); }
    static Ref borrow(PyObject* obj) {
        Py_XINCREF(obj);
        return Ref(obj);
    }
    // A new reference returned by a C API call, or PythonErrorSet for NULL.
    static Ref checked(PyObject* obj) { return Ref(check(obj)); }

    Ref(Ref&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = obj_;
            obj_ = other.obj_;
            other.obj_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* get() const { return obj_; }
    // Hands the reference to the caller (for a function's return value).
    PyObject* release() {
        PyObject* obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    explicit Ref(PyObject* obj) : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// One exported buffer, or one pinned object, or none; released with the
// owner. Not movable: an exporter may keep the address of the Py_buffer it
// filled.
//
// Pinning is what the conversions do for an exact NumPy array, whose memory
// they read from the array's own fields: the extra reference is what an
// export would have added, so NumPy's resize check (which counts references)
// refuses to move or free the memory while any Python code runs during the
// call, exactly as it would for an exported buffer.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { release(); }

    // PyObject_GetBuffer(obj, flags); PythonErrorSet on refusal.
    void acquire(PyObject* obj, int flags) {
        release();
        if (PyObject_GetBuffer(obj, &view_, flags) != 0) throw PythonErrorSet{};
        held_ = true;
    }
    // Holds a reference to `obj` instead of an export.
    void pin(PyObject* obj) {
        release();
        Py_INCREF(obj);
        pinned_ = obj;
    }
    void release() {
        if (held_) {
            held_ = false;
            PyBuffer_Release(&view_);
        }
        if (pinned_ != nullptr) {
            PyObject* obj = pinned_;
            pinned_ = nullptr;
            Py_DECREF(obj);
        }
    }
    bool held() const { return held_; }
    const Py_buffer& view() const { return view_; }

private:
    // Filled by acquire and read only while held; left unset before, so a
    // handful of unused Buffers cost nothing to make.
    Py_buffer view_;
    bool held_ = false;
    PyObject* pinned_ = nullptr;
};

}  // namespace movifront::py
