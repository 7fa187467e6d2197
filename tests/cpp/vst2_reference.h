// A VST 2 plug-in driven straight through its record, as the reference a
// build of the same plug-in in another format is held to. Free of the plug-in
// interface's headers, which the VST 2 host's own declarations still clash with.
#pragma once

#include <memory>
#include <string>

class Vst2Reference {
public:
    // Loaded and switched on; loaded() false, with error() set, when it could not be.
    explicit Vst2Reference(const std::string& path);
    ~Vst2Reference();
    Vst2Reference(const Vst2Reference&) = delete;
    Vst2Reference& operator=(const Vst2Reference&) = delete;

    bool loaded() const;
    const std::string& error() const { return error_; }
    int inputs() const;
    int outputs() const;
    int latency() const;
    int version() const;
    int param_count() const;
    std::string param_name(int index) const;
    float get_param(int index) const;
    void set_param(int index, float value);
    // Switched off, told the rate and block, switched on.
    void prepare(float rate, int block);
    void process(float** inputs, float** outputs, int frames);

private:
    struct Plugin;
    std::unique_ptr<Plugin> plugin_;
    std::string error_;
};
