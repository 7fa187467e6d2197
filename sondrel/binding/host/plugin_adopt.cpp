/*
 * Turns a loaded processor into the plug-in of a Python object in two steps. adopt_processor
 * prepares it at the settings' rate and block size and wraps it with them in an instance;
 * install_instance then swaps that instance in for the object's earlier one. Both take ownership
 * of what they are given, so a failure in either leaves the caller nothing to free. The remaining
 * functions call a type and raise load errors.
 */
#include "binding/host/plugin_adopt.h"

#include <new>
#include <utility>

#include "binding/host/plugin_errors.h"

namespace sondrel {

PyObject* construct_with(PyTypeObject* type, PyObject* path, PyObject* keywords) {
    Ref args = Ref::steal(PyTuple_Pack(1, path));
    return args ? PyObject_Call(reinterpret_cast<PyObject*>(type), args.get(), keywords) : nullptr;
}

void raise_load_error(const char* who, PyObject* path, const std::string& reason) {
    Ref why = Ref::steal(PyUnicode_DecodeUTF8(reason.data(), static_cast<Py_ssize_t>(reason.size()), "replace"));
    // If either text cannot be made, the exception of that failure stays set in place of the load
    // error.
    Ref shown = Ref::steal(why ? PyObject_Str(path) : nullptr);
    if (shown) PyErr_Format(g_plugin_load_error, "%s: %U: %U", who, shown.get(), why.get());
}

bool refuse_isolated(const char* who, const char* format) {
    PyErr_Format(PyExc_ValueError, "%s: isolated=True is not available for %s plug-ins yet", who, format);
    return false;
}

std::unique_ptr<PluginInstance> adopt_processor(std::unique_ptr<Processor> processor,
                                                std::unique_ptr<Settings> settings) {
    // Read before the call below moves the settings away, since the order in which arguments are
    // evaluated is unspecified.
    const std::int32_t block = settings->block();
    bool prepared = false;
    without_interpreter_lock([&] { prepared = processor->prepare(settings->rate(), block); });
    try {
        if (prepared)
            return std::make_unique<PluginInstance>(std::move(processor), block,
                                                    std::shared_ptr<Settings>(std::move(settings)));
    } catch (const std::bad_alloc&) {
    }
    PyErr_NoMemory();
    return nullptr;
}

int install_instance(PyObject* o, Method method, std::unique_ptr<PluginInstance> instance, PyObject* path,
                     PyObject* load_keywords) {
    auto* self = as_plugin(o);
    // A load lets other threads run: one may have begun a call of the earlier plug-in meanwhile.
    if (self->users > 0) {
        // Only the newcomer is closed; the object keeps its earlier plug-in and fields.
        instance.reset();
        in_use_elsewhere(method);
        return -1;
    }
    release_plugin(o);
    self->instance = instance.release();
    self->isolated = 0;
    set_field(self->load_keywords, Ref::borrow(load_keywords));
    set_field(self->load_error, none());
    set_field(self->dll, Ref::borrow(path));
    self->enabled = 1;
    return 0;
}

}  // namespace sondrel
