#include "native/base/native_print.h"

#include <cstdarg>
#include <cstdio>

namespace sondrel {

void native_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

}  // namespace sondrel
