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

HostCore::Slot& HostCore::add(Ref obj) {
    Slot* slot = nullptr;
    if (used_ < kInline) {
        slot = &inline_[used_++];
    } else {
        if (!more_) more_ = std::make_unique<std::deque<Slot>>();
        more_->emplace_back();
        slot = &more_->back();
    }
    slot->obj = std::move(obj);
    return *slot;
}

std::int32_t HostCore::shape(ArgIndex arg, int axis) {
    // np.shape(obj)[axis]
    Ref np = lookup_global(state.names.np);
    Ref fn = Ref::checked(PyObject_GetAttr(np.get(), state.names.shape));
    PyObject* a[] = {args_[arg]};
    Ref shp = call(fn.get(), a, 1);
    Ref extent;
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

double HostCore::read(ArgIndex arg, const char* key) {
    Ref k = key_object(key);
    return mapping_double(args_[arg], k.get());
}

Ref HostCore::call_zeros(PyObject* shape_arg) {
    Ref np = lookup_global(state.names.np);
    Ref fn = Ref::checked(PyObject_GetAttr(np.get(), state.names.zeros));
    PyObject* a[] = {shape_arg};
    return call(fn.get(), a, 1);
}

Array1 HostCore::zeros(std::int32_t n) {
    Ref count = Ref::checked(PyLong_FromLong(n));
    return keep1(call_zeros(count.get()));
}

Array2 HostCore::zeros2(std::int32_t n, std::int32_t m) {
    Ref dims = Ref::checked(Py_BuildValue("(ii)", static_cast<int>(n), static_cast<int>(m)));
    Slot& slot = add(call_zeros(dims.get()));
    Array2 out;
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
