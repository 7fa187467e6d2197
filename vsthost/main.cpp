// sondrel-vst-host: runs VST 2 plug-ins in a process of their own.
//   sondrel-vst-host --scan PATH... [--jobs N] [--json] [--timeout S]
//   sondrel-vst-host --serve [PARENT_PID] [--memory-limit BYTES]
//       (started by the sondrel module for an isolated VstPlugin)
//   sondrel-vst-host --describe-bundle VST3|LV2 BUNDLE PARENT_PID
//       (started by the scanner for each bundle)
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "process_bounds.h"
#include "bundle_probe.h"
#include "scan.h"
#include "serve.h"

// Under the address sanitizer a plug-in's crash must still end the process by
// its own signal, which is what the hosting process reports.
extern "C" const char* __asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0";
}

namespace {

const char kUsage[] =
    "usage: sondrel-vst-host --scan [--jobs N] [--json] [--timeout S] [--] PATH...\n"
    "  Loads every VST 2 plug-in file, VST3 bundle and LV2 bundle under the PATHs\n"
    "  (files or folders, searched recursively) in a process of its own and prints\n"
    "  what it found, a line per plug-in: a table, or one JSON object a line with\n"
    "  --json. --jobs: files and bundles loaded at once (default: the number of\n"
    "  cores); --timeout: seconds a plug-in may take to answer (10).\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// This program's own file, to start the host processes of a scan from.
std::string own_path(const char* argv0) {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    return argv0;
}

bool positive_number(const char* text, double* out) {
    char* end = nullptr;
    *out = std::strtod(text, &end);
    return end != text && *end == 0 && *out > 0 && *out < 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) {
        const char* parent = nullptr;
        std::uint64_t memory_limit = 0;
        for (int i = 2; i < argc; ++i) {
            if (std::strcmp(argv[i], "--memory-limit") == 0 && i + 1 < argc)
                memory_limit = std::strtoull(argv[++i], nullptr, 10);
            else
                parent = argv[i];
        }
        if (!sondrel::bind_host_process(parent, memory_limit)) {
            std::fprintf(stderr, "sondrel-vst-host: the memory limit could not be set\n");
            _exit(2);
        }
        const int status = sondrel::serve();
        sondrel::end_what_the_plugin_started();
        // No exit handlers: plug-ins never closed may crash in them.
        std::fflush(stdout);
        _exit(status);
    }
    // The scanner's own start of this program on one VST3 or LV2 bundle.
    if (argc == 5 && std::strcmp(argv[1], "--describe-bundle") == 0) {
        // It ends with the scanner, and what its plug-ins start ends with it.
        if (!sondrel::bind_host_process(argv[4], 0)) _exit(2);
        const int status = sondrel::describe_bundle(argv[2], argv[3]);
        sondrel::end_what_the_plugin_started();
        _exit(status);
    }
    if (argc < 2 || std::strcmp(argv[1], "--scan") != 0) return usage();
    sondrel::ScanOptions options;
    options.jobs = std::max(1u, std::thread::hardware_concurrency());
    bool only_paths = false;
    for (int i = 2; i < argc; ++i) {
        const char* a = argv[i];
        double number = 0;
        if (only_paths) {
            options.paths.push_back(a);
        } else if (std::strcmp(a, "--") == 0) {
            only_paths = true;
        } else if (std::strcmp(a, "--json") == 0) {
            options.json = true;
        } else if (std::strcmp(a, "--jobs") == 0 || std::strcmp(a, "--timeout") == 0) {
            if (i + 1 == argc || !positive_number(argv[i + 1], &number)) {
                std::fprintf(stderr, "sondrel-vst-host: %s needs a positive number\n", a);
                return usage();
            }
            ++i;
            if (a[2] == 'j') {
                if (number != static_cast<unsigned>(number)) return usage();
                options.jobs = static_cast<unsigned>(number);
            } else {
                options.timeout_s = number;
            }
        } else if (std::strncmp(a, "--", 2) == 0) {
            std::fprintf(stderr, "sondrel-vst-host: unknown option %s\n", a);
            return usage();
        } else {
            options.paths.push_back(a);
        }
    }
    if (options.paths.empty()) return usage();
    return sondrel::scan(own_path(argv[0]).c_str(), options);
}
