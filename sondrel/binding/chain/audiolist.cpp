// _audiolist: plays its sources one after the other, then silence for ever.
#include "binding/chain/audiobase.h"
#include "binding/chain/audiolist_decl.h"
#include "binding/core/registry.h"

#include <utility>

namespace sondrel {
namespace {

struct AudioListObject {
    PyObject_HEAD
    PyObject* links;      // Python list of the sources, in playing order
    Py_ssize_t currlink;  // index of the link being played, -1 when none is
};

AudioListObject* as_list(PyObject* o) { return reinterpret_cast<AudioListObject*>(o); }

PyObject* obj_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = as_list(type->tp_alloc(type, 0));
    if (self) {
        self->links = new_none();
        self->currlink = -1;
    }
    return reinterpret_cast<PyObject*>(self);
}

int obj_init(PyObject* o, PyObject* args, PyObject* kwds) {
    if (!parse<decl::_audiolist::init>(args, kwds)) return -1;
    Ref links = Ref::steal(PyList_New(0));
    if (!links) return -1;
    set_field(as_list(o)->links, std::move(links));
    as_list(o)->currlink = -1;
    return 0;
}

constexpr auto obj_traverse = traverse_fields<AudioListObject, &AudioListObject::links>;
constexpr auto obj_clear = clear_fields<AudioListObject, &AudioListObject::links>;

bool restart_link(PyObject* link) {
    Ref done = Ref::steal(PyObject_CallMethod(link, "restart", nullptr));
    return static_cast<bool>(done);
}

PyObject* audiolist_append(PyObject* o, PyObject* args, PyObject* kwds) {
    PyObject* link = nullptr;
    if (!parse<decl::_audiolist::append>(args, kwds, &link)) return nullptr;
    AudioListObject* self = as_list(o);
    Ref links = Ref::borrow(self->links);
    Ref done = Ref::steal(PyObject_CallMethod(links.get(), "append", "(O)", link));
    if (!done) return nullptr;
    // The list's first link becomes current again; only the appended one restarts.
    if (self->currlink < 0) {
        self->currlink = 0;
        if (!restart_link(link)) return nullptr;
    }
    return new_none();
}

PyObject* audiolist_restart(PyObject* o) {
    AudioListObject* self = as_list(o);
    Ref links = Ref::borrow(self->links);
    Py_ssize_t count = PyObject_Length(links.get());
    if (count < 0) return nullptr;
    self->currlink = count == 0 ? -1 : 0;
    // A link's restart may change the list: its length is taken again each time.
    for (Py_ssize_t i = 0; i < PyObject_Length(links.get()); ++i) {
        Ref link = Ref::steal(PySequence_GetItem(links.get(), i));
        if (!link || !restart_link(link.get())) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return new_none();
}

PyObject* audiolist_getlinks(PyObject* o) { return Ref::borrow(as_list(o)->links).release(); }

// A link's answer: a numpy array is the plain form (an empty block is its end),
// anything else the pair form (block, ended flag).
bool unpack_answer(PyObject* answer, PyTypeObject* ndarray, Ref& block, bool& ended) {
    if (PyObject_TypeCheck(answer, ndarray)) {
        block = Ref::borrow(answer);
        ended = false;
        return true;
    }
    Ref pair = Ref::steal(PySequence_Fast(answer, "cannot unpack a link's answer that is not a sequence"));
    if (!pair) return false;
    if (PySequence_Fast_GET_SIZE(pair.get()) != 2) {
        PyErr_SetString(PyExc_ValueError, "unpack sequence of wrong size");
        return false;
    }
    block = Ref::borrow(PySequence_Fast_GET_ITEM(pair.get(), 0));
    int flag = PyObject_IsTrue(PySequence_Fast_GET_ITEM(pair.get(), 1));
    ended = flag > 0;
    return flag >= 0;
}

// Part of the module's output, checked by the tests: not a debugging leftover.
bool print_link_ended(Py_ssize_t currlink) {
    Ref item = Ref::steal(Py_BuildValue("(sn)", "Link ended, currlink is now ", currlink));
    return item && py_print(item.get());
}

// Gathers leng values from the links in turn. A link that answers an empty block
// while values are wanted has ended, whatever its flag says, so a request always
// finishes: every round either gathers values or moves to the next link.
PyObject* grab(PyObject* o, Py_ssize_t leng) {
    AudioListObject* self = as_list(o);
    PyTypeObject* ndarray = ndarray_type();
    if (!ndarray) return nullptr;
    Ref links = Ref::borrow(self->links);
    BlockGatherer gathered(leng);
    for (bool done = false; !done;) {
        const Py_ssize_t remaining = gathered.remaining();
        Ref block;
        const bool from_link = self->currlink >= 0;
        bool ended = false;
        if (from_link) {
            Ref link = Ref::steal(PySequence_GetItem(links.get(), self->currlink));
            if (!link) return nullptr;
            Ref answer = Ref::steal(pull_grabdata(link.get(), remaining));
            if (!answer || !unpack_answer(answer.get(), ndarray, block, ended)) return nullptr;
        } else {
            block = Ref::steal(new_float_array(remaining));
            if (!block) return nullptr;
        }
        const Py_ssize_t n = PyObject_Length(block.get());
        if (n < 0) return nullptr;
        if (from_link && (ended || (n == 0 && remaining > 0))) {
            Py_ssize_t count = PyObject_Length(links.get());
            if (count < 0) return nullptr;
            self->currlink = self->currlink < count - 1 ? self->currlink + 1 : -1;
            if (!print_link_ended(self->currlink)) return nullptr;
        }
        if (!gathered.add(block.get(), n, done)) return nullptr;
    }
    return gathered.result();
}

using Grabdata = SourceGrabdata<grab, decl::_audiolist::_grabdata>;

PyMethodDef obj_methods[] = {
    SONDREL_DEF(decl::_audiolist::restart, audiolist_restart),
    SONDREL_DEF(decl::_audiolist::_grabdata, Grabdata::method),
    SONDREL_DEF(decl::_audiolist::_getlinks, audiolist_getlinks),
    SONDREL_DEF(decl::_audiolist::append, audiolist_append),
    SONDREL_METHODS_END,
};

}  // namespace

PyTypeObject AudioListType =
    make_class<obj_clear>("sondrel._audiolist", sizeof(AudioListObject), decl::_audiolist::init::doc, nullptr,
                          {obj_new, SONDREL_INIT(decl::_audiolist::init, obj_init), obj_traverse, obj_methods});

// Asked natively in a pull.
const bool kNativeSource = register_native_source(&AudioListType, Grabdata::native);

}  // namespace sondrel
