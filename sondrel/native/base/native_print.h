// Native diagnostics: formatted straight to the process's standard output,
// past sys.stdout, flushed after each line. Touches no Python, so the host
// layer and the stream side may use it from any thread.
#pragma once

namespace sondrel {

void native_printf(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The module's diagnostic lines (a plug-in's feature queries, program changes,
// a load that failed, a monitor that stopped) can be switched off for scripts
// that read their own output. On unless the environment holds
// kDiagnosticsVariable=0 when the switch is first read (the module reads it at
// import, the host program at its first line); the module's switch keeps the
// variable up to date for the processes started after it.
constexpr const char* kDiagnosticsVariable = "SONDREL_DIAGNOSTICS";
bool diagnostics_on();
void switch_diagnostics(bool on);

// native_printf when diagnostics are on, nothing otherwise.
void diagnostic_printf(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace sondrel
