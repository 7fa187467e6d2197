// The arrays a whole-recording call's output is written to and joined in.
#include "binding/host/render_request.h"

#include <cstring>
#include <new>

namespace sondrel {

bool ResultArray::make(std::int32_t channels, Py_ssize_t frames) {
    array_ = Ref::steal(new_float_frames(channels, frames));
    if (!array_ || !buffer_.acquire(array_.get(), "result", true, true)) return false;
    try {
        // Rows lie one after the other in one block: with 1000 frames, channel 1 starts at float
        // 1000.
        for (std::int32_t c = 0; c < channels; ++c) rows_.push_back(buffer_.data() + c * frames);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

PyObject* ResultArray::finish() {
    // The pointers in rows() are not to be written through after this, as the buffer behind them
    // is let go.
    buffer_.release();
    return array_.release();
}

PyObject* frames_joined(std::int32_t channels, const float* const * head, Py_ssize_t head_frames,
                        const std::vector<std::vector<float>>& tail) {
    // The first tail row sets the length for all, so each other row must hold at least as many
    // frames.
    const Py_ssize_t extra = tail.empty() ? 0 : static_cast<Py_ssize_t>(tail[0].size());
    const Py_ssize_t width = head_frames + extra;
    Ref whole = Ref::steal(new_float_frames(channels, width));
    FloatBuffer all;
    if (!whole || !all.acquire(whole.get(), "result", true, true)) return nullptr;
    for (std::int32_t c = 0; c < channels; ++c) {
        float* row = all.data() + c * width;
        // head may be null when head_frames is 0, as Chain.process passes it, so it is not indexed
        // then.
        if (head_frames > 0) std::memcpy(row, head[c], static_cast<std::size_t>(head_frames) * sizeof(float));
        // An empty tail has no row to index, and its extra is 0, so the head alone fills the
        // array.
        if (static_cast<std::size_t>(c) < tail.size())
            std::memcpy(row + head_frames, tail[static_cast<std::size_t>(c)].data(),
                        static_cast<std::size_t>(extra) * sizeof(float));
    }
    all.release();
    return whole.release();
}

}  // namespace sondrel
