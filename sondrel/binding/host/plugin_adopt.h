// What the classes of the formats loaded through their own native loaders
// (Vst3Plugin, Lv2Plugin) share: the loader's refusal raised, and the loaded
// processor made the object's instance.
#pragma once

#include <memory>
#include <string>

#include "binding/core/binding.h"
#include "binding/host/plugin_object.h"

namespace sondrel {

// type(path, **keywords): the format's loader for a pickle read and load_plugin.
PyObject* construct_with(PyTypeObject* type, PyObject* path, PyObject* keywords);

// PluginLoadError "<who>: <path>: <reason>".
void raise_load_error(const char* who, PyObject* path, const std::string& reason);

// ValueError "<who>: isolated=True is not available for <format> plug-ins yet"; false.
bool refuse_isolated(const char* who, const char* format);

// The processor, told the settings' rate and block size, as an instance
// following them; null with MemoryError raised.
std::unique_ptr<PluginInstance> adopt_processor(std::unique_ptr<Processor> processor,
                                                std::unique_ptr<Settings> settings);

// Gives the object the instance (the earlier one closed), the path as given
// and the format's keywords that load it again. -1, with the exception set,
// when another thread is inside a call of the earlier plug-in.
int install_instance(PyObject* o, Method method, std::unique_ptr<PluginInstance> instance, PyObject* path,
                     PyObject* load_keywords);

}  // namespace sondrel
