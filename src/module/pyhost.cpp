/*
 * Gives the kernels their arrays, shapes and mapping values by calling back into Python, and keeps
 * what they get alive until the host goes. Each array request looks up np and its zeros anew, so a
 * replaced np is honoured. The resulting object goes through add() into a slot, and its view is
 * then taken with that slot's own buffer; drop() empties the slot for the next array. Only
 * scratch() may skip the NumPy call and take memory from the arena. Failures leave as C++
 * exceptions with the Python error set.
 */
#include "pyhost.hpp"

#include "convert.hpp"
#include "state.hpp"

#if PY_VERSION_HEX < 0x03090000
// The vectorcall entry point has its public name from 3.9 on.
#define PyObject_Vectorcall _PyObject_Vectorcall
#endif

namespace movifront::py {

Ref call(PyObject* fn, PyObject* const* args, std::size_t nargs) {
    return Ref::checked(PyObject_Vectorcall(fn, args, nargs, nullptr));
}

ScratchArena::~ScratchArena() {
    while (blocks_ != nullptr) {
        Block* next = blocks_->next;
        std::free(blocks_);
        blocks_ = next;
    }
}

// Requires n >= 0, which scratch() checks: a negative n would pass the first test and move used_
// backwards.
double* ScratchArena::take(std::int32_t n) {
    if (n <= kInline - used_) {
        double* p = inline_ + used_;
        used_ += n;
        // Neither a fresh nor a reused host block has this storage cleared, so it is zeroed here.
        for (std::int32_t i = 0; i < n; ++i) p[i] = 0.0;
        return p;
    }
    // With used_ at 1000, a request for 30 doubles exceeds the 24 left and gets 16 + 240 bytes
    // here; used_ stays put, so a later request for 24 still fits in place.
    const std::size_t bytes = sizeof(Block) + static_cast<std::size_t>(n) * sizeof(double);
    void* raw = std::calloc(1, bytes);
    if (raw == nullptr) return nullptr;
    Block* b = static_cast<Block*>(raw);
    b->next = blocks_;
    blocks_ = b;
    return reinterpret_cast<double*>(b + 1);
}

HostCore::~HostCore() {
    // Slots from used_ on were never constructed and must not be destroyed; emptied ones still
    // count in used_. The deque destroys its own.
    for (int i = used_ - 1; i >= 0; --i) inline_slot(i).~Slot();
}

HostCore::Slot& HostCore::add(Ref obj) {
    Slot* slot = nullptr;
    // A positive free_ means some constructed slot is empty, so one of the two scans finds it.
    if (free_ > 0) {
        for (int i = 0; i < used_ && slot == nullptr; ++i) {
            if (!inline_slot(i).obj) slot = &inline_slot(i);
        }
        if (slot == nullptr && more_) {
            for (Slot& s : *more_) {
                if (!s.obj) {
                    slot = &s;
                    break;
                }
            }
        }
        --free_;
    } else if (used_ < kInline) {
        slot = new (&inline_slot(used_)) Slot();
        ++used_;
    } else {
        if (!more_) more_ = std::make_unique<std::deque<Slot>>();
        // Growing a deque at its end leaves existing elements where they are, as the slots'
        // buffers require.
        more_->emplace_back();
        slot = &more_->back();
    }
    slot->obj = std::move(obj);
    return *slot;
}

void HostCore::drop(const Array1& a) {
    // Scratch arrays have no handle and stay in the arena until the host is destroyed.
    if (a.handle == nullptr) return;
    const auto release = [&](Slot& s) {
        if (s.obj.get() != a.handle) return false;
        s.buf.release();
        s.obj = Ref();
        ++free_;
        return true;
    };
    // Newest first; if one object fills two slots, a single drop empties only the later one.
    for (int i = used_ - 1; i >= 0; --i) {
        if (release(inline_slot(i))) return;
    }
    if (more_) {
        for (auto it = more_->rbegin(); it != more_->rend(); ++it) {
            if (release(*it)) return;
        }
    }
}

std::int32_t HostCore::shape(ArgIndex arg, int axis) {
    // np.shape(obj)[axis]
    Ref np = lookup_global(state.names.np);
    Ref fn = Ref::checked(PyObject_GetAttr(np.get(), state.names.shape));
    PyObject* a[] = {args_[arg]};
    Ref shp = call(fn.get(), a, 1);
    Ref extent;
    // Only an exact tuple is read directly; any other result, tuple subclasses included, goes
    // through its own item lookup.
    if (PyTuple_CheckExact(shp.get())) {
        if (axis >= PyTuple_GET_SIZE(shp.get())) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            throw PythonErrorSet{};
        }
        extent = Ref::borrow(PyTuple_GET_ITEM(shp.get(), axis));
    } else {
        Ref index = Ref::checked(PyLong_FromLong(axis));
        extent = Ref::checked(PyObject_GetItem(shp.get(), index.get()));
    }
    return to_int32(extent.get());
}

double HostCore::read(ArgIndex arg, Key key) {
    return mapping_double(args_[arg], state.names.keys[static_cast<int>(key)]);
}

double HostCore::read(ArgIndex arg, const char* key) {
    Ref k = Ref::checked(PyUnicode_FromString(key));
    return mapping_double(args_[arg], k.get());
}

Ref HostCore::zeros_function(Ref& np) {
    np = lookup_global(state.names.np);
    return Ref::checked(PyObject_GetAttr(np.get(), state.names.zeros));
}

PyObject* HostCore::count(std::int32_t n) {
    // np.zeros(n) in a loop passes the same int object every time; so does
    // this, and the int is made once.
    if (!count_obj_ || count_ != n) {
        count_obj_ = Ref::checked(PyLong_FromLong(n));
        count_ = n;
    }
    return count_obj_.get();
}

Array1 HostCore::zeros(std::int32_t n) {
    bool unshared;
    return zeros(n, unshared);
}

Array1 HostCore::zeros(std::int32_t n, bool& unshared) {
    Ref np;
    Ref fn = zeros_function(np);
    unshared = np.get() == state.numpy_module && fn.get() == state.numpy_zeros;
    PyObject* a[] = {count(n)};
    return keep1(call(fn.get(), a, 1));
}

Array1 HostCore::scratch(std::int32_t n) {
    // The same look-ups as zeros(n); only NumPy's own call, whose result
    // nobody else sees, is replaced by zeroed memory of the host's. A count
    // NumPy refuses, or memory that cannot be had, goes to np.zeros, which
    // reports it in its own words.
    Ref np;
    Ref fn = zeros_function(np);
    if (n >= 0 && np.get() == state.numpy_module && fn.get() == state.numpy_zeros) {
        // A count of 0 also succeeds here, giving an empty view with a null handle.
        if (double* p = arena_.take(n)) {
            Array1 out;
            out.v = View1{reinterpret_cast<char*>(p), n, static_cast<std::ptrdiff_t>(sizeof(double))};
            return out;
        }
    }
    PyObject* a[] = {count(n)};
    return keep1(call(fn.get(), a, 1));
}

Array2 HostCore::zeros2(std::int32_t n, std::int32_t m) {
    Ref dims = Ref::checked(Py_BuildValue("(ii)", static_cast<int>(n), static_cast<int>(m)));
    Ref np;
    Ref fn = zeros_function(np);
    PyObject* a[] = {dims.get()};
    Slot& slot = add(call(fn.get(), a, 1));
    Array2 out;
    // The buffer is filled inside the slot, not copied in afterwards, so its address holds until
    // release.
    to_view2(slot.obj.get(), true, slot.buf, out.v);
    out.handle = slot.obj.get();
    return out;
}

Array1 HostCore::keep1(Ref obj) {
    Slot& slot = add(std::move(obj));
    Array1 out;
    to_view1(slot.obj.get(), true, slot.buf, out.v);
    out.handle = slot.obj.get();
    return out;
}

}  // namespace movifront::py
