#include "scan.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "native/formats/vst2/vst2_processor.h"
#include "native/processor/piece_driver.h"
#include "native/formats/vst2/isolated_proxy.h"
#include "native/formats/vst2/vst2_facts.h"
#include "native/formats/vst2/vst2_loader.h"
#include "native/platform/file_kind.h"
#include "bundle_probe.h"
#include "finding.h"

namespace sondrel {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr const char kPluginSuffix[] = ".dll";
#else
// Compared with the whole extension, so a.so counts and a.so.1, whose extension is .1, does not.
constexpr const char kPluginSuffix[] = ".so";
#endif

void failed(Finding& f, const IsolatedFailure& failure) {
    // A time-out is looked at first, so it wins over a signal that is also set; what is neither
    // timed out nor refused counts as crashed.
    f.verdict = failure.timed_out ? "timed out" : failure.refused ? "refused" : "crashed";
    f.message = failure.text;
    f.signal = failure.signal;
    f.exit_status = failure.exit_status;
}

// The ELF identity of a file: class (1: 32-bit, 2: 64-bit), byte order and
// machine; false when it is no ELF file.
struct ElfIdentity {
    int elf_class = 0, byte_order = 0, machine = 0;
};
bool elf_identity(const char* path, ElfIdentity* out) {
    unsigned char head[20];
    if (platform::not_regular_file(path)) return false;  // a named pipe would wait for a writer
    FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    const std::size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    if (got < sizeof head || std::memcmp(head,
                                         "\x7f"
                                         "ELF",
                                         4) != 0)
        return false;
    out->elf_class = head[4];
    out->byte_order = head[5];
    out->machine = head[5] == 2 ? head[18] << 8 | head[19] : head[19] << 8 | head[18];
    return true;
}

// Why a file the loader refused cannot be a plug-in for this machine, or empty.
std::string foreign_machine(const std::string& path) {
    ElfIdentity file, own;
    if (!elf_identity(path.c_str(), &file) || !elf_identity("/proc/self/exe", &own)) return std::string();
    // The same kind of machine means that the refusal has some other reason, and the loader's own
    // text is kept.
    if (file.elf_class == own.elf_class && file.byte_order == own.byte_order && file.machine == own.machine)
        return std::string();
    const auto text = [](const ElfIdentity& e) {
        return std::string(e.elf_class == 1   ? "32-bit"
                           : e.elf_class == 2 ? "64-bit"
                                              : "unknown class") +
               (e.byte_order == 2 ? " big-endian" : " little-endian") + ", machine " + std::to_string(e.machine);
    };
    return "an ELF file for another machine (" + text(file) + "; this one is " + text(own) + ")";
}

Finding probe(const char* program, const std::string& path, double timeout_s, int quiet_fd) {
    Finding f;
    f.path = path;
    f.format = "VST2";
    const IsolatedLimits limits{timeout_s, timeout_s};
    const char* error = nullptr;
    IsolatedFailure failure;
    std::string detail;
    AEffect* e = isolated_plugin(program, path.c_str(), limits, quiet_fd, &error, nullptr, &failure, &detail);
    if (!e) {
        if (error) {
            f.verdict = "refused";
            const std::string foreign = error == kErrNotLoaded ? foreign_machine(path) : std::string();
            if (!foreign.empty()) detail = foreign;
            f.message = detail.empty() ? std::string(error) : std::string(error) + ": " + detail;
        } else {
            failed(f, failure);
        }
        return f;
    }
    // Driven as the module drives a plug-in, then switched off and closed, so
    // one that crashes anywhere there is found out too. Everything after the
    // load keeps within one time limit, however much it claims.
    const IsolatedOperation operation;
    // Its host process ends last, whatever way the probe ends.
    // cppcheck-suppress unreadVariable ; held for its end
    const std::unique_ptr<AEffect, void (*)(AEffect*)> released(e, isolated_release);
    const PluginFacts facts = vst_plugin_facts(e);
    f.name = facts.name;
    f.vendor = facts.vendor;
    f.product = facts.product;
    f.vst_version = facts.vst_version;
    f.category = facts.category;
    f.midi = vst_can_do(e, "receiveVstMidiEvent");
    for (VstInt32 i = 0; i < e->numParams && !isolated_failure(e); ++i) {
        f.param_names.push_back(vst_text(e, effGetParamName, i));
        if (e->getParameter) e->getParameter(e, i);
    }
    // One short block of silence: a plug-in that cannot process is found out here.
    if (!isolated_failure(e) && vst_drivable(e)) {
        PieceDriver driver;
        Vst2Processor processor(e, nullptr);
        Piece silence;
        silence.frames = kProbeFrames;
        if (driver.prepare(processor.layout(), kProbeFrames)) driver.run(processor, silence);
    }
    f.unique_id = e->uniqueID;
    f.version = e->version;
    f.inputs = e->numInputs;
    f.outputs = e->numOutputs;
    f.params = e->numParams;
    f.programs = e->numPrograms;
    f.latency = e->initialDelay;
    f.synth = (e->flags & effFlagsIsSynth) != 0;
    // Closed here, not by a PluginInstance: the module's register of live
    // instances closes one at a time, process-wide, so every probe would wait
    // for the others' closes (some take a tenth of a second), and none of
    // these plug-ins shares this process.
    e->dispatcher(e, effMainsChanged, 0, 0, nullptr, 0);
    e->dispatcher(e, effClose, 0, 0, nullptr, 0);
    if (const IsolatedFailure* late = isolated_failure(e))
        failed(f, *late);
    else
        f.verdict = "loaded";
    return f;
}

// ---- output

// A JSON string: texts are UTF-8; bytes that are not become U+FFFD.
void json_string(std::string& out, const std::string& s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so three;
        // 0xF0 >> 3 is 30, so four. A continuation byte fits none of these and gives 0.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the text is caught here, before the loop reads its
        // bytes.
        bool valid = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
        if (!valid) {
            out += "\\ufffd";
            // Only one byte is skipped, so a good character after a bad byte survives: C3 41
            // becomes U+FFFD and then A.
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out.append(s, i, len);
        }
        i += len;
    }
    out += '"';
}

std::string json_line(const Finding& f) {
    std::string out = "{";
    auto key = [&](const char* k) {
        if (out.size() > 1) out += ", ";
        json_string(out, k);
        out += ": ";
    };
    auto text = [&](const char* k, const std::string& v) {
        key(k);
        json_string(out, v);
    };
    auto number = [&](const char* k, long long v) {
        key(k);
        out += std::to_string(v);
    };
    auto flag = [&](const char* k, bool v) {
        key(k);
        out += v ? "true" : "false";
    };
    text("path", f.path);
    text("format", f.format);
    text("verdict", f.verdict);
    // What picks the plug-in out of its bundle, for loading it.
    if (!f.class_id.empty()) text("class_id", f.class_id);
    if (!f.uri.empty()) text("uri", f.uri);
    if (f.verdict != "loaded") {
        text("message", f.message);
        if (f.verdict == "crashed") {
            key("signal");
            out += f.signal ? std::to_string(f.signal) : "null";
            key("exit_status");
            out += f.exit_status >= 0 ? std::to_string(f.exit_status) : "null";
        }
        return out + "}";
    }
    text("name", f.name);
    text("vendor", f.vendor);
    text("product", f.product);
    number("unique_id", f.unique_id);
    text("unique_id_text",
         f.format == "VST2" ? unique_id_text(f.unique_id) : std::string());  // VST 2 alone has one
    number("version", f.version);
    number("vst_version", f.vst_version);
    number("category", f.category);
    text("category_name", category_name(f.category));
    number("inputs", f.inputs);
    number("outputs", f.outputs);
    number("params", f.params);
    number("programs", f.programs);
    number("latency", f.latency);
    flag("synth", f.synth);
    flag("midi", f.midi);
    key("param_names");
    out += '[';
    for (std::size_t i = 0; i < f.param_names.size(); ++i) {
        if (i) out += ", ";
        json_string(out, f.param_names[i]);
    }
    return out + "]}";
}

// width counts bytes and must be at least 1. At width 24, a text of 25 bytes becomes its first 23
// and a ~; one of 24 stays whole.
std::string printable(std::string s, std::size_t width) {
    std::replace_if(
        s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, '?');
    if (s.size() > width) {
        s.resize(width - 1);
        s += '~';
    }
    return s;
}

std::string table_row(const Finding& f) {
    char row[512];
    if (f.verdict != "loaded") {
        std::snprintf(row, sizeof row, "%-9s  %-48s  %s", f.verdict.c_str(), f.message.c_str(), f.path.c_str());
        return row;
    }
    std::string id = f.format == "VST2" ? unique_id_text(f.unique_id) : f.format;
    std::replace_if(
        id.begin(), id.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E; }, '.');
    std::snprintf(row, sizeof row, "%-9s  %-4s  %-24s  %-16s  %3lld %3lld  %5lld  %4lld  %-5s  %s", "loaded",
                  id.c_str(), printable(f.name, 24).c_str(), printable(f.vendor, 16).c_str(), f.inputs, f.outputs,
                  f.params, f.programs, f.synth ? "synth" : "", f.path.c_str());
    return row;
}

// ---- the files

bool is_plugin_name(const fs::path& p) { return p.extension() == kPluginSuffix; }

// One thing to probe: a VST 2 file or a bundle of another format.
struct Target {
    std::string path;
    const char* format;  // "VST2", or bundle_format's
};

// The plug-ins of root in order, each by its real path once (seen holds the
// real paths found so far) and each folder searched once, so links that lead
// round in a circle or to a folder already searched add nothing. A bundle is
// one target; the files inside it are its own.
void collect(const std::string& root, std::vector<Target>& targets, std::set<std::string>& seen, bool& missing) {
    std::error_code ec;
    const auto add = [&](const Target& target) {
        std::error_code e2;
        const fs::path real = fs::canonical(target.path, e2);
        if (seen.insert(e2 ? target.path : real.string()).second) targets.push_back(target);
    };
    if (const char* format = bundle_format(root)) {
        add({root, format});
    } else if (fs::is_directory(root, ec)) {
        std::vector<Target> found;
        std::set<fs::path> folders{fs::canonical(root, ec)};
        const auto options = fs::directory_options::follow_directory_symlink |
                             fs::directory_options::skip_permission_denied;
        for (fs::recursive_directory_iterator it(root, options, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            if (it->is_directory(e2)) {
                const fs::path real = fs::canonical(it->path(), e2);
                if (e2 || !folders.insert(real).second) {
                    it.disable_recursion_pending();
                } else if (const char* bundle = bundle_format(it->path().string())) {
                    found.push_back({it->path().string(), bundle});
                    it.disable_recursion_pending();
                }
            } else if (it->is_regular_file(e2) && is_plugin_name(it->path())) {
                found.push_back({it->path().string(), "VST2"});
            }
        }
        std::sort(found.begin(), found.end(), [](const Target& a, const Target& b) { return a.path < b.path; });
        for (const Target& target : found) add(target);
    } else if (fs::exists(root, ec)) {
        add({root, "VST2"});  // a file named explicitly is tried whatever its name
    } else {
        std::fprintf(stderr, "sondrel-vst-host: %s: no such file or folder\n", root.c_str());
        missing = true;
    }
}

// The order in which to probe the files: the biggest first, size standing
// for a probe's cost, so that a long probe is not left to the end of the scan;
// equal sizes in file order.
std::vector<std::size_t> biggest_first(const std::vector<Target>& files) {
    std::vector<std::uintmax_t> sizes(files.size());
    std::transform(files.begin(), files.end(), sizes.begin(), [](const Target& f) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(f.path, ec);
        return ec ? 0 : size;
    });
    std::vector<std::size_t> order(files.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    return order;
}

}  // namespace

int scan(const char* program, const ScanOptions& options) {
    std::vector<Target> files;
    bool missing = false;
    std::set<std::string> seen;
    for (const std::string& p : options.paths) collect(p, files, seen, missing);
    // What plug-ins print goes nowhere: the output is the findings alone.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<std::vector<Finding>> findings(files.size());
    std::vector<char> done(files.size(), 0);
    std::mutex mutex;
    std::condition_variable ready;
    const std::vector<std::size_t> order = biggest_first(files);  // the output stays in file order
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < order.size();) {
            const std::size_t i = order[k];
            // A probe that fails in a way of its own is that file's verdict, never the scan's end.
            std::vector<Finding> f;
            try {
                const Target& t = files[i];
                if (std::strcmp(t.format, "VST2") == 0)
                    f.push_back(probe(program, t.path, options.timeout_s, quiet));
                else
                    f = probe_bundle(program, t.path, t.format, options.timeout_s, quiet);
            } catch (const std::exception& e) {
                f.assign(1, Finding());
                f[0].path = files[i].path;
                f[0].format = files[i].format;
                f[0].verdict = "crashed";
                f[0].message = std::string("the scanner could not probe it: ") + e.what();
            }
            std::lock_guard<std::mutex> lock(mutex);
            findings[i] = std::move(f);
            done[i] = 1;
            ready.notify_all();
        }
    };
    const unsigned jobs = std::max(1u, std::min<unsigned>(options.jobs, static_cast<unsigned>(files.size())));
    std::vector<std::thread> threads;
    for (unsigned j = 0; j < jobs && !files.empty(); ++j) threads.emplace_back(worker);
    if (!options.json)
        std::printf("%-9s  %-4s  %-24s  %-16s  %3s %3s  %5s  %4s  %-5s  %s\n", "verdict", "id", "name", "vendor",
                    "in", "out", "params", "progs", "", "path");
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] { return done[i] != 0; });
        for (const Finding& f : findings[i]) {
            const std::string line = options.json ? json_line(f) : table_row(f);
            std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    for (std::thread& t : threads) t.join();
    if (quiet >= 0) ::close(quiet);
    return missing ? 1 : 0;
}

}  // namespace sondrel
