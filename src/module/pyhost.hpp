// The kernels' Host over Python: np.shape, np.zeros and mapping reads for
// every kernel (PyHost), plus the property module and the solver for the
// trace kernels (PyTraceHost, in tracehost.cpp).
//
// Every array the host obtains (from np.zeros, the property module or the
// solver) is held, with the buffer it exports, until the kernel drops it or
// the host is destroyed at the end of the call; `Array1::handle` /
// `Array2::handle` is the PyObject* of the array, which the entry points wrap
// as results. Scratch arrays in the host's own storage have no handle.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>

#include "../common/host.hpp"
#include "pool.hpp"
#include "pyref.hpp"

namespace movifront::py {

// Zero-filled storage of the host's own for scratch arrays: a few thousand
// doubles in place, larger requests from calloc (which, like NumPy, gets
// large blocks as fresh pages). Everything is freed with the host.
class ScratchArena {
public:
    ScratchArena() = default;
    ScratchArena(const ScratchArena&) = delete;
    ScratchArena& operator=(const ScratchArena&) = delete;
    ~ScratchArena();
    // n zeroed doubles, or nullptr when the memory cannot be had.
    double* take(std::int32_t n);

private:
    // Heap blocks are chained through a header in front of their doubles.
    struct alignas(16) Block {
        Block* next;
    };
    static constexpr std::int32_t kInline = 1024;
    double inline_[kInline];
    std::int32_t used_ = 0;
    Block* blocks_ = nullptr;
};

// The Host calls shared by both hosts. About 12 KiB with its slots and
// scratch space, so it lives on the heap (see pool.hpp), one per call.
class HostCore final : public Pooled<HostCore> {
public:
    // `args`: the bound arguments of the call, in parameter order.
    explicit HostCore(PyObject* const* args) : args_(args) {}
    HostCore(const HostCore&) = delete;
    HostCore& operator=(const HostCore&) = delete;
    ~HostCore();

    std::int32_t shape(ArgIndex arg, int axis);
    double read(ArgIndex arg, Key key);
    double read(ArgIndex arg, const char* key);
    Array1 zeros(std::int32_t n);
    // zeros(n), telling whether the call was NumPy's own np.zeros: then the
    // array is new, held only by this host, and shares memory with nothing.
    Array1 zeros(std::int32_t n, bool& unshared);
    Array2 zeros2(std::int32_t n, std::int32_t m);
    Array1 scratch(std::int32_t n);
    void drop(const Array1& a);

    // Keeps `obj` for the rest of the call, taken as a writable 1-D view.
    Array1 keep1(Ref obj);
    PyObject* arg(ArgIndex i) const { return args_[i]; }

private:
    struct Slot {
        Ref obj;
        Buffer buf;
    };
    Slot& add(Ref obj);
    // np.zeros, looked up through the module global np at this use.
    Ref zeros_function(Ref& np);
    // The int object for a count, reused while the count stays the same.
    PyObject* count(std::int32_t n);

    // Slots never move once filled (an exporter may keep the address of its
    // Py_buffer): enough in place for every kernel's own arrays (jacobianF
    // makes 25 results), then a deque made on first need. A slot emptied by drop()
    // is filled again by the next array. The slots in place are made as they
    // are first used and only those are destroyed, so a call that makes
    // three arrays pays for three.
    static constexpr int kInline = 32;
    Slot& inline_slot(int i) { return std::launder(reinterpret_cast<Slot*>(inline_storage_))[i]; }
    PyObject* const* args_;
    alignas(Slot) unsigned char inline_storage_[kInline * sizeof(Slot)];
    int used_ = 0;
    int free_ = 0;  // emptied slots
    std::unique_ptr<std::deque<Slot>> more_;
    Ref count_obj_;
    std::int32_t count_ = 0;
    ScratchArena arena_;
};

class PyHost final : public Host {
public:
    explicit PyHost(PyObject* const* args) : core_(new HostCore(args)) {}
    std::int32_t shape(ArgIndex arg, int axis) override { return core_->shape(arg, axis); }
    double read(ArgIndex arg, Key key) override { return core_->read(arg, key); }
    double read(ArgIndex arg, const char* key) override { return core_->read(arg, key); }
    Array1 zeros(std::int32_t n) override { return core_->zeros(n); }
    Array1 zeros(std::int32_t n, bool& unshared) { return core_->zeros(n, unshared); }
    Array2 zeros2(std::int32_t n, std::int32_t m) override { return core_->zeros2(n, m); }
    Array1 scratch(std::int32_t n) override { return core_->scratch(n); }
    void drop(const Array1& a) override { core_->drop(a); }

private:
    std::unique_ptr<HostCore> core_;
};

class PyTraceHost : public TraceHost {
public:
    // `constants`: position of the constants mapping among `args`.
    PyTraceHost(PyObject* const* args, ArgIndex constants)
        : core_(new HostCore(args)), constants_(constants) {}

    std::int32_t shape(ArgIndex arg, int axis) override { return core_->shape(arg, axis); }
    double read(ArgIndex arg, Key key) override { return core_->read(arg, key); }
    double read(ArgIndex arg, const char* key) override { return core_->read(arg, key); }
    Array1 zeros(std::int32_t n) override { return core_->zeros(n); }
    Array2 zeros2(std::int32_t n, std::int32_t m) override { return core_->zeros2(n, m); }
    Array1 scratch(std::int32_t n) override { return core_->scratch(n); }
    void drop(const Array1& a) override { core_->drop(a); }

    Array1 property(Property which, double Thj, double xh2o, double alphaj) override;
    std::unique_ptr<Solution> solve(const Array1& lower, const Array1& diago, const Array1& upper,
                                    const Array1& sm) override;
    bool own_solver() override;

private:
    std::unique_ptr<HostCore> core_;
    ArgIndex constants_;
};

// Calls `fn` with positional arguments; a new reference or PythonErrorSet.
Ref call(PyObject* fn, PyObject* const* args, std::size_t nargs);

}  // namespace movifront::py
