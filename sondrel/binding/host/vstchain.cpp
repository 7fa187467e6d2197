// Chain: plug-ins run one after the other over whole recordings, rendered
// natively link to link (native/host/render.h) with the interpreter lock
// released throughout; its links, length, items and pickling.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "native/host/render.h"
#include "native/formats/vst2/isolated_proxy.h"
#include "binding/host/param_keys.h"
#include "binding/host/audio_args.h"
#include "binding/host/automation_args.h"
#include "binding/host/midi_args.h"
#include "binding/host/process_args.h"
#include "binding/host/render_request.h"
#include "binding/host/python_control.h"
#include "binding/host/plugin_isolated.h"
#include "binding/host/vstchain_decl.h"
#include "binding/host/plugin_decl.h"
#include "binding/host/plugin_object.h"
#include "binding/host/plugin_python.h"
#include "binding/core/registry.h"

namespace sondrel {
namespace {

constexpr Method kProcess{decl::Chain::process::qualname};

struct ChainObject {
    PyObject_HEAD
    PyObject* links;  // a tuple of Plugin, each once
};

ChainObject* as_chain(PyObject* o) { return reinterpret_cast<ChainObject*>(o); }

// The links as a tuple (empty before __init__ and after clearing).
Py_ssize_t link_count(PyObject* self) {
    PyObject* links = as_chain(self)->links;
    return PyTuple_Check(links) ? PyTuple_GET_SIZE(links) : 0;
}

bool loaded(PyObject* plugin) {
    const PluginObject* p = as_plugin(plugin);
    return p->instance && p->instance->processor();
}

PyObject* obj_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = as_chain(type->tp_alloc(type, 0));
    if (self) self->links = PyTuple_New(0);
    if (self && !self->links) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

// given as the tuple of links a chain holds: at least one, each a Plugin
// with a plug-in loaded, none twice. Null with the error raised.
Ref checked_links(PyObject* given) {
    Ref links = Ref::steal(PySequence_Tuple(given));
    if (!links) return Ref();
    const Py_ssize_t n = PyTuple_GET_SIZE(links.get());
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "Chain: a chain needs at least one plug-in");
        return Ref();
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* link = PyTuple_GET_ITEM(links.get(), i);
        if (!PyObject_TypeCheck(link, &PluginType)) {
            PyErr_Format(PyExc_TypeError, "Chain: links[%zd] is a %s, not a VstPlugin", i, Py_TYPE(link)->tp_name);
            return Ref();
        }
        // A plug-in holds one state: twice in a chain it would render both places' audio into it.
        for (Py_ssize_t j = 0; j < i; ++j)
            if (PyTuple_GET_ITEM(links.get(), j) == link) {
                PyErr_Format(PyExc_ValueError,
                             "Chain: links[%zd] is links[%zd] again; a plug-in can be one link only", i, j);
                return Ref();
            }
        if (!loaded(link)) {
            PyErr_Format(PyExc_ValueError, "Chain: links[%zd] has no plug-in loaded", i);
            return Ref();
        }
    }
    return links;
}

int obj_init(PyObject* o, PyObject* args, PyObject* kwds) {
    PyObject* given = nullptr;
    if (!parse<decl::Chain::init>(args, kwds, &given)) return -1;
    Ref links = checked_links(given);
    if (!links) return -1;
    set_field(as_chain(o)->links, std::move(links));
    return 0;
}

constexpr auto obj_traverse = traverse_fields<ChainObject, &ChainObject::links>;
constexpr auto obj_clear = clear_fields<ChainObject, &ChainObject::links>;

// ---- process

// The links counted as in use (with the interpreter lock) from when their
// instances are read until done(): none is replaced or freed under the render,
// whatever other threads do while its arguments are read or it runs.
class LinksInUse {
public:
    explicit LinksInUse(const std::vector<PluginObject*>& plugins) : plugins_(plugins) {}
    LinksInUse(const LinksInUse&) = delete;
    LinksInUse& operator=(const LinksInUse&) = delete;
    ~LinksInUse() { done(); }
    void add(PluginObject* p) {
        ++p->users;
        ++counted_;
    }
    // Before a failed link is dropped: only its last user drops it.
    void done() {
        for (std::size_t k = 0; k < counted_; ++k) --plugins_[k]->users;
        counted_ = 0;
    }

private:
    const std::vector<PluginObject*>& plugins_;
    std::size_t counted_ = 0;
};

// Runs work with every link's lock held and the interpreter lock released,
// each link a call in progress meanwhile (PluginCall: none is replaced under
// it, and a progress callback calling one of them is refused). The locks are
// taken in one order (by address), so chains sharing plug-ins on other
// threads never wait for each other in a circle. Returns the index of the
// first link closed meanwhile (at exit), else -1; -2 with an exception set.
Py_ssize_t with_links_held(PyObject* links, const std::vector<PluginObject*>& plugins,
                           const std::function<void()>& work) {
    std::vector<std::unique_ptr<PluginCall>> calls;
    Py_ssize_t closed = -1;
    try {
        std::vector<std::size_t> order;
        for (std::size_t k = 0; k < plugins.size(); ++k) order.push_back(k);
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return std::less<std::mutex*>()(&plugins[a]->instance->mutex(), &plugins[b]->instance->mutex());
        });
        calls.reserve(plugins.size());
        for (std::size_t k : order) {
            calls.push_back(
                std::make_unique<PluginCall>(PyTuple_GET_ITEM(links, static_cast<Py_ssize_t>(k)),
                                             plugin_method(PyTuple_GET_ITEM(links, static_cast<Py_ssize_t>(k)),
                                                           decl::Plugin::process::qualname)));
            if (*calls.back()) continue;
            PyErr_Clear();
            if (!plugins[k]->instance->processor()) {
                // Held all the same: the lowest index closed is the one named.
                if (closed < 0 || static_cast<Py_ssize_t>(k) < closed) closed = static_cast<Py_ssize_t>(k);
                continue;
            }
            PyErr_Format(PyExc_RuntimeError, "%s: links[%zu]: called from inside a call of the same plug-in",
                         kProcess.shown(), k);
            closed = -2;
            break;
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        closed = -2;
    }
    if (closed == -1) without_interpreter_lock(work);
    // Left in the order they were made, the last first.
    while (!calls.empty()) calls.pop_back();
    return closed;
}

// The exception of a link whose isolated process failed (the first of them;
// each is dropped, as its own call would drop it). True if there was one.
bool link_failed(PyObject* links) {
    bool failed = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(links); ++i) {
        if (!isolated_failure(as_plugin(PyTuple_GET_ITEM(links, i))->proxy)) continue;
        char where[64];
        std::snprintf(where, sizeof where, "%s: links[%zd]", kProcess.shown(), i);
        std::optional<KeptError> kept;
        if (failed) kept.emplace();  // the first failure is the one raised
        failed = isolated_failed_in(PyTuple_GET_ITEM(links, i), where) || failed;
    }
    return failed;
}

// The chain's automation: {(link, param): curve}, link an index into the
// chain, param one of that link's; each link's curves go to its own schedule.
bool parse_chain_automation(PyObject* links, PyObject* automation, Py_ssize_t frames,
                            std::vector<AutomationSchedule>& out, std::vector<Ref>& keep) {
    if (automation == Py_None) return true;
    Ref items = automation_items(automation, kProcess.shown(), "{(link, param): curve}");
    if (!items) return false;
    const Py_ssize_t count = PyTuple_GET_SIZE(links);
    std::vector<std::pair<Py_ssize_t, VstInt32>> seen;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.get()); ++k) {
        PyObject* item = PyList_GET_ITEM(items.get(), k);
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        PyObject* curve = PyTuple_GET_ITEM(item, 1);
        // A bare parameter would leave the link to a guess.
        if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) {
            PyErr_Format(PyExc_TypeError,
                         "%s: automation key %R is not a (link, param) pair: a chain's automation is "
                         "{(link, param): curve}, link an index into the chain",
                         kProcess.shown(), key);
            return false;
        }
        PyObject* link_obj = PyTuple_GET_ITEM(key, 0);
        if (!PyIndex_Check(link_obj)) {
            PyErr_Format(PyExc_TypeError, "%s: automation of %R: link must be an index into the chain (got %s)",
                         kProcess.shown(), key, Py_TYPE(link_obj)->tp_name);
            return false;
        }
        const Py_ssize_t link = PyNumber_AsSsize_t(link_obj, nullptr);
        if (link == -1 && PyErr_Occurred()) return false;
        if (link < 0 || link >= count) {
            PyErr_Format(PyExc_ValueError, "%s: automation of %R: the chain has links 0..%zd", kProcess.shown(),
                         key, count - 1);
            return false;
        }
        char owner[40];
        std::snprintf(owner, sizeof owner, "links[%zd]", link);
        PyObject* plugin = PyTuple_GET_ITEM(links, link);
        const AutomationKey at{
            kProcess.shown(), plugin_method(plugin, decl::Plugin::process::qualname), key, "", owner, true};
        VstInt32 index = 0;
        if (!automation_param(plugin, PyTuple_GET_ITEM(key, 1),
                              as_plugin(plugin)->instance->processor()->param_count(), at, &index))
            return false;
        // Two keys may name one parameter (an index and its name).
        const std::pair<Py_ssize_t, VstInt32> which{link, index};
        if (std::find(seen.begin(), seen.end(), which) != seen.end()) return at.twice(index);
        Ref what = at.what();
        if (!what) return false;
        try {
            seen.push_back(which);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        if (!parse_curve(curve, kProcess.shown(), what.get(), frames, index, out[static_cast<std::size_t>(link)],
                         keep))
            return false;
    }
    return true;
}

PyObject* Chain_process(PyObject* self, PyObject* args, PyObject* kwds) {
    ProcessArgs given;
    if (!parse_process_args<decl::Chain::process>(args, kwds, &given, kProcess.shown())) return nullptr;
    const double tail = given.tail;
    // Held for the call: __init__ on another thread may replace the field meanwhile.
    Ref links = Ref::borrow(as_chain(self)->links);
    const Py_ssize_t count = PyTuple_Check(links.get()) ? PyTuple_GET_SIZE(links.get()) : 0;
    if (count == 0) {
        PyErr_Format(PyExc_ValueError, "%s: the chain has no links", kProcess.shown());
        return nullptr;
    }
    std::vector<PluginObject*> plugins;
    std::vector<PluginInstance*> instances;
    LinksInUse in_use(plugins);
    try {
        plugins.reserve(static_cast<std::size_t>(count));
        instances.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* link = PyTuple_GET_ITEM(links.get(), i);
            if (!loaded(link)) {
                PyErr_Format(PyExc_Exception, "%s: links[%zd]: no plug-in loaded", kProcess.shown(), i);
                return nullptr;
            }
            plugins.push_back(as_plugin(link));
            in_use.add(as_plugin(link));
            instances.push_back(as_plugin(link)->instance);
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!render_at_rate(PyTuple_GET_ITEM(links.get(), i), kProcess, given.samplerate)) return nullptr;
    // One rate through the chain: a link at another would play its part at the wrong speed.
    const double rate = instances[0]->settings().rate();
    for (Py_ssize_t i = 1; i < count; ++i) {
        const double other = instances[static_cast<std::size_t>(i)]->settings().rate();
        if (other != rate) {
            char rates[96];
            std::snprintf(rates, sizeof rates, "runs at %g Hz, links[0] at %g Hz", other, rate);
            PyErr_Format(PyExc_ValueError, "%s: links[%zd] %s", kProcess.shown(), i, rates);
            return nullptr;
        }
    }
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!instances[static_cast<std::size_t>(i)]->processor()->drivable()) {
            PyErr_Format(PyExc_Exception, "%s: links[%zd]: the plug-in has no processing the host can call",
                         kProcess.shown(), i);
            return nullptr;
        }
    const VstInt32 takes = instances.front()->processor()->layout().inputs;
    const VstInt32 gives = instances.back()->processor()->layout().outputs;
    std::vector<AutomationSchedule> schedules;
    std::vector<const AutomationSchedule*> automated;
    std::vector<Ref> curves;  // what the schedules read
    try {
        schedules.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    RenderRequest request;
    if (!read_render_request(
            given, takes, rate, kProcess.shown(), "the first plug-in", request, [&](Py_ssize_t frames) {
                return parse_chain_automation(links.get(), given.automation, frames, schedules, curves);
            }))
        return nullptr;
    PythonControl& control = request.control;
    const Py_ssize_t out_frames = request.out_frames();
    try {
        std::transform(schedules.begin(), schedules.end(), std::back_inserter(automated),
                       [](const AutomationSchedule& s) { return s.empty() ? nullptr : &s; });
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    const bool auto_tail = tail < 0.0;
    ResultArray out;
    std::vector<std::vector<float>> grown;  // the output, when its length is known only at the end
    try {
        if (auto_tail) grown.resize(static_cast<std::size_t>(gives));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (!auto_tail && !out.make(gives, out_frames)) return nullptr;
    RenderJob job;
    job.stages = instances.data();
    job.count = instances.size();
    job.input = request.audio.input();
    job.tail = static_cast<VstInt32>(request.tail_frames);
    job.compensate = given.compensate;
    job.auto_tail = auto_tail;
    job.tail_window = given.tail_window;
    job.events = request.events.data();
    job.event_count = request.events.size();
    job.automation = automated.data();
    job.step = request.step;
    job.tempo = &given.tempo;
    job.control = control.control();
    RenderOutput sink;
    sink.outputs = out.rows().data();
    sink.outputs_given = out.rows().size();
    sink.out_frames = auto_tail ? 0 : out_frames;
    sink.grown = auto_tail ? &grown : nullptr;
    RenderResult rendered = RenderResult::ok;
    std::size_t at_link = 0;
    const Py_ssize_t closed = with_links_held(links.get(), plugins, [&] {
        const IsolatedCallsApart apart;  // as a plug-in's render
        rendered = render(job, sink, &at_link);
    });
    if (closed == -2) return nullptr;
    if (closed >= 0) {
        PyErr_Format(PyExc_Exception, "%s: links[%zd]: no plug-in loaded", kProcess.shown(), closed);
        return nullptr;
    }
    in_use.done();
    if (link_failed(links.get())) return nullptr;
    if (rendered == RenderResult::no_memory) return PyErr_NoMemory();
    if (rendered == RenderResult::not_drivable) {
        PyErr_Format(PyExc_Exception, "%s: links[%zu]: the plug-in has no processing the host can call",
                     kProcess.shown(), at_link);
        return nullptr;
    }
    if (!control.finish()) return nullptr;
    if (!auto_tail) return out.finish();
    return frames_joined(gives, nullptr, 0, grown);
}

// ---- the links as a sequence, and pickling

PyObject* Chain_links(PyObject* self, void*) { return Ref::borrow(as_chain(self)->links).release(); }

Py_ssize_t chain_length(PyObject* self) { return link_count(self); }

PyObject* chain_item(PyObject* self, Py_ssize_t i) {
    if (i < 0 || i >= link_count(self)) {
        PyErr_SetString(PyExc_IndexError, "Chain index out of range");
        return nullptr;
    }
    return Ref::borrow(PyTuple_GET_ITEM(as_chain(self)->links, i)).release();
}

// Indexes and slices, as the tuple of links takes them.
PyObject* chain_subscript(PyObject* self, PyObject* key) {
    if (PyIndex_Check(key)) {
        Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) return nullptr;
        if (i < 0) i += link_count(self);
        return chain_item(self, i);
    }
    Ref links = Ref::borrow(as_chain(self)->links);
    return PyObject_GetItem(links.get(), key);
}

PyObject* Chain_call(PyObject* self, PyObject* args, PyObject* kwds) {
    return call_process(self, args, kwds, "Chain()");
}

PyObject* Chain_len(PyObject* self) { return PyLong_FromSsize_t(link_count(self)); }

PyObject* Chain_getitem(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* key = nullptr;
    if (!parse<decl::Chain::getitem>(args, kwds, &key)) return nullptr;
    return chain_subscript(self, key);
}

// A change of the links: made on a list of them, then checked whole and kept,
// so a refused change leaves the chain as it was. A render going on keeps the
// links it started with.
template <class Change>
bool change_links(PyObject* self, Change&& change) {
    Ref list = Ref::steal(PySequence_List(as_chain(self)->links));
    if (!list || !change(list.get())) return false;
    Ref links = checked_links(list.get());
    if (!links) return false;
    set_field(as_chain(self)->links, std::move(links));
    return true;
}

int chain_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    return change_links(self,
                        [&](PyObject* list) {
                            return (value ? PyObject_SetItem(list, key, value) : PyObject_DelItem(list, key)) == 0;
                        })
               ? 0
               : -1;
}

PyObject* Chain_setitem(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject *key = nullptr, *value = nullptr;
    if (!parse<decl::Chain::setitem>(args, kwds, &key, &value) || chain_ass_subscript(self, key, value) < 0)
        return nullptr;
    return new_none();
}

PyObject* Chain_delitem(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* key = nullptr;
    if (!parse<decl::Chain::delitem>(args, kwds, &key) || chain_ass_subscript(self, key, nullptr) < 0)
        return nullptr;
    return new_none();
}

PyObject* Chain_append(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* plugin = nullptr;
    if (!parse<decl::Chain::append>(args, kwds, &plugin) ||
        !change_links(self, [&](PyObject* list) { return PyList_Append(list, plugin) == 0; }))
        return nullptr;
    return new_none();
}

PyObject* Chain_insert(PyObject* self, PyObject* args, PyObject* kwds) {
    Py_ssize_t index = 0;
    PyObject* plugin = nullptr;
    if (!parse<decl::Chain::insert>(args, kwds, &index, &plugin) ||
        !change_links(self, [&](PyObject* list) { return PyList_Insert(list, index, plugin) == 0; }))
        return nullptr;
    return new_none();
}

PyObject* Chain_pop(PyObject* self, PyObject* args, PyObject* kwds) {
    Py_ssize_t index = -1;
    if (!parse<decl::Chain::pop>(args, kwds, &index)) return nullptr;
    const Py_ssize_t n = link_count(self);
    if (index < 0) index += n;
    if (index < 0 || index >= n) {
        PyErr_SetString(PyExc_IndexError, "Chain.pop: index out of range");
        return nullptr;
    }
    Ref taken = Ref::borrow(PyTuple_GET_ITEM(as_chain(self)->links, index));
    if (!change_links(self, [&](PyObject* list) { return PySequence_DelItem(list, index) == 0; })) return nullptr;
    return taken.release();
}

PyObject* Chain_remove(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* plugin = nullptr;
    if (!parse<decl::Chain::remove>(args, kwds, &plugin)) return nullptr;
    Py_ssize_t at = 0;
    while (at < link_count(self) && PyTuple_GET_ITEM(as_chain(self)->links, at) != plugin) ++at;
    if (at == link_count(self)) {
        PyErr_SetString(PyExc_ValueError, "Chain.remove: the plug-in is no link of the chain");
        return nullptr;
    }
    if (!change_links(self, [&](PyObject* list) { return PySequence_DelItem(list, at) == 0; })) return nullptr;
    return new_none();
}

// Rebuilt from its plug-ins: a chain pickles when they do.
PyObject* Chain_reduce(PyObject* self) {
    Ref links = Ref::steal(PySequence_List(as_chain(self)->links));
    return links ? Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(Py_TYPE(self)), links.get()) : nullptr;
}

PyMethodDef obj_methods[] = {
    SONDREL_DEF(decl::Chain::process, Chain_process),
    SONDREL_DEF(decl::Chain::reduce, Chain_reduce),
    coexisting(PyMethodDef SONDREL_DEF(decl::Chain::len, Chain_len)),
    coexisting(PyMethodDef SONDREL_DEF(decl::Chain::getitem, Chain_getitem)),
    coexisting(PyMethodDef SONDREL_DEF(decl::Chain::setitem, Chain_setitem)),
    coexisting(PyMethodDef SONDREL_DEF(decl::Chain::delitem, Chain_delitem)),
    coexisting(PyMethodDef SONDREL_DEF(decl::Chain::call, Chain_call)),
    SONDREL_DEF(decl::Chain::append, Chain_append),
    SONDREL_DEF(decl::Chain::insert, Chain_insert),
    SONDREL_DEF(decl::Chain::pop, Chain_pop),
    SONDREL_DEF(decl::Chain::remove, Chain_remove),
    SONDREL_METHODS_END,
};

PyGetSetDef obj_getset[] = {
    {"links", Chain_links, nullptr, "The plug-ins, in order (a tuple).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PySequenceMethods as_sequence = {chain_length, nullptr, nullptr, chain_item};
PyMappingMethods as_mapping = {chain_length, chain_subscript, chain_ass_subscript};

PyTypeObject make_chain_type() {
    PyTypeObject t = make_class<obj_clear>("sondrel.Chain", sizeof(ChainObject), decl::Chain::init::doc, nullptr,
                                           {obj_new, SONDREL_INIT(decl::Chain::init, obj_init), obj_traverse,
                                            obj_methods});
    t.tp_as_sequence = &as_sequence;
    t.tp_as_mapping = &as_mapping;
    t.tp_getset = obj_getset;
    t.tp_call = call_slot;
    return t;
}

}  // namespace

PyTypeObject ChainType = make_chain_type();

}  // namespace sondrel
