// Base of the classes that own a resource (a buffer view, a shared memory area,
// a semaphore, the handlers to put back): a copy would release it twice.
#pragma once

namespace sondrel {

class NotCopyable {
public:
    NotCopyable(const NotCopyable&) = delete;
    NotCopyable& operator=(const NotCopyable&) = delete;

protected:
    NotCopyable() = default;
    ~NotCopyable() = default;
};

}  // namespace sondrel
