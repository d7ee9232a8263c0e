/*
 * Defines the one state object the module's code shares and fills its name slots with interned
 * strings for later lookups.
 */
#include "state.hpp"

namespace movifront::py {

State state;

// Stops at the first failure with the exception set; slots already filled keep their references,
// so another call creates only the missing strings.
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
        {&n.ujm_key, mainsystem::kUjmKey},
    };
    const auto intern = [](PyObject** slot, const char* text) {
        if (*slot == nullptr) *slot = PyUnicode_InternFromString(text);  // else kept from an earlier load attempt
        return *slot != nullptr;
    };
    for (const Entry& e : entries) {
        if (!intern(e.slot, e.text)) return -1;
    }
    // The order of kKeyNames must match the Key enum, since callers index keys by the enum's
    // value.
    for (int k = 0; k < kKeyCount; ++k) {
        if (!intern(&n.keys[k], kKeyNames[k])) return -1;
    }
    for (int k = 0; k < mainsystem::kInputs; ++k) {
        if (!intern(&n.inputs[k], mainsystem::kInputKeys[k])) return -1;
    }
    return 0;
}

}  // namespace movifront::py
