/*
 * Both printf-style functions hand their arguments to one helper that writes and flushes; the
 * diagnostic one first checks an atomic flag shared by all threads.
 */
#include "native/base/native_print.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sondrel {

namespace {

void print_to_stdout(const char* fmt, va_list ap) {
    std::vfprintf(stdout, fmt, ap);
    std::fflush(stdout);
}

std::atomic<bool>& diagnostics_switch() {
    // Initialized once, on the first call, even if threads race to it.
    static std::atomic<bool> on{[] {
        const char* v = std::getenv(kDiagnosticsVariable);
        // Only the exact text 0 switches it off; unset or 00 leaves it on.
        return !(v && std::strcmp(v, "0") == 0);
    }()};
    return on;
}

}  // namespace

void native_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    print_to_stdout(fmt, ap);
    va_end(ap);
}

bool diagnostics_on() { return diagnostics_switch().load(std::memory_order_relaxed); }

void switch_diagnostics(bool on) { diagnostics_switch().store(on, std::memory_order_relaxed); }

void diagnostic_printf(const char* fmt, ...) {
    if (!diagnostics_on()) return;
    va_list ap;
    va_start(ap, fmt);
    print_to_stdout(fmt, ap);
    va_end(ap);
}

}  // namespace sondrel
