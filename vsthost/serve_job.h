// The host process's side of a render's job (sondrel/native/formats/vst2/isolated_job.h):
// the stage's job kept from JobBegin to JobEnd, and each JobSpan run over the
// plug-in here by the same Stage code as an in-process render, so its pieces,
// calls and output are that render's.
#pragma once

#include <memory>
#include <vector>

#include "native/formats/vst2/isolated_job.h"
#include "native/formats/vst2/vst2_processor.h"

namespace sondrel {

class ServedJob {
public:
    ServedJob();
    ~ServedJob();
    ServedJob(const ServedJob&) = delete;
    ServedJob& operator=(const ServedJob&) = delete;

    // The plug-in the jobs run over, as loaded, and the block size it was told.
    void loaded(AEffect* effect, VstInt32 told);
    // The plug-in was closed: no job runs over it any more.
    void closed() { effect_ = nullptr; }
    // The settings the plug-in is loaded with and answered from (the job's
    // instance owns them once made).
    VstSettings& settings() const { return *answered_; }

    void begin(isolated::Link& link, const isolated::Request& r, isolated::Reply& reply);
    void span(isolated::Link& link, const isolated::Request& r, isolated::Reply& reply);
    void end(isolated::Link& link);

    struct Beating;

private:
    std::unique_ptr<VstSettings> settings_;  // until the instance takes them
    VstSettings* answered_;
    AEffect* effect_ = nullptr;
    VstInt32 told_ = 0;
    // Made at the first job over the plug-in and kept for the life of the
    // process: destroyed, it would close a plug-in the parent closes.
    PluginInstance* instance_ = nullptr;
    std::unique_ptr<Beating> beating_;
    isolated::ReadJob job_;
    Stage stage_;
    std::vector<const float*> rows_;
    long long span_ = 0;
    std::size_t rows_in_ = 0;
    bool begun_ = false;
};

}  // namespace sondrel
