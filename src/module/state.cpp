#include "state.hpp"

namespace movifront::py {

State state;

int intern_names() {
    struct Entry {
        PyObject** slot;
        const char* text;
    };
    Names& n = state.names;
    const Entry entries[] = {
        {&n.np, "np"},
        {&n.mp, "mp"},
        {&n.thomas_vecteurs, "thomas_vecteurs"},
        {&n.shape, "shape"},
        {&n.zeros, "zeros"},
        {&n.TraceDiff, "TraceDiff"},
        {&n.DTraceDiff, "DTraceDiff"},
        {&n.Kdd, "Kdd"},
        {&n.DKdd, "DKdd"},
        {&n.Cm, "Cm"},
        {&n.Dj, "Dj"},
        {&n.dXdt, "dXdt"},
        {&n.Czirc, "Czirc"},
        {&n.kpl, "kpl"},
        {&n.XH2O, "XH2O"},
        {&n.Dscale, "Dscale"},
        {&n.k1Cm, "1Cm"},
        {&n.k1Dj, "1Dj"},
        {&n.k1dX, "1dX"},
        {&n.k2ujm, "2ujm"},
        {&n.k5u, "5u"},
        {&n.k6R, "6R"},
        {&n.k6Xs, "6Xs"},
    };
    for (const Entry& e : entries) {
        if (*e.slot != nullptr) continue;  // kept from an earlier load attempt
        *e.slot = PyUnicode_InternFromString(e.text);
        if (*e.slot == nullptr) return -1;
    }
    return 0;
}

}  // namespace movifront::py
