/*
 * Describes the plug-ins of a VST3 or LV2 bundle by loading them in a separate process, so one
 * that crashes or hangs ends that process and not the scanner. probe_bundle starts the process
 * with its standard output on a pipe; there describe_bundle loads each plug-in and sends a Finding
 * as it is done. The scanner collects the bytes until the pipe closes or the time limit passes,
 * then parses them and adds an entry if the process failed. record and parse share an unlabelled
 * field order and must be changed together.
 */
#include "bundle_probe.h"

#include <fcntl.h>
#include <lv2/core/lv2.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "native/formats/lv2/lv2_processor.h"
#include "native/formats/lv2/lv2_world.h"
#include "native/formats/vst2/isolated_proxy.h"
#include "native/formats/vst3/vst3_module.h"
#include "native/formats/vst3/vst3_processor.h"
#include "native/processor/piece_driver.h"

extern char** environ;

namespace sondrel {
namespace {

namespace fs = std::filesystem;

constexpr double kProbeRate = 44100.0;

// ---- the process started for a bundle

// A finding goes to the scanner as NUL-ended fields in a fixed order, the
// parameter names last, one field each.
void put(std::string& out, const std::string& field) {
    // The zero byte is the only separator, so a field that held one would shift every field after
    // it.
    out += field;
    out += '\0';
}

std::string record(const Finding& f) {
    std::string out;
    // Seven texts come first, then twelve numbers with the count of names among them, so parse
    // knows how many names follow. Path and format are not sent, as the scanner knows them.
    for (const std::string* s : {&f.verdict, &f.message, &f.name, &f.vendor, &f.product, &f.class_id, &f.uri})
        put(out, *s);
    for (long long n : {f.unique_id, f.version, f.vst_version, f.category, f.inputs, f.outputs,
                        static_cast<long long>(f.param_names.size()), f.params, f.programs, f.latency,
                        static_cast<long long>(f.synth), static_cast<long long>(f.midi)})
        put(out, std::to_string(n));
    for (const std::string& name : f.param_names) put(out, name);
    return out;
}

// Written at once, so the scanner's time limit runs from each plug-in's end.
void send(int fd, const Finding& f) {
    const std::string out = record(f);
    for (std::size_t done = 0; done < out.size();) {
        // A pipe may accept only part of the record, so the loop goes on from the bytes already
        // taken.
        const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Leaves at once, without running exit handlers or destructors, which could belong to a
        // loaded plug-in.
        if (n <= 0) _exit(3);
        done += static_cast<std::size_t>(n);
    }
}

// Described as the module would use it, then driven through one block of
// silence, so a plug-in that cannot process is found out here.
void describe(Processor& p, Finding& f) {
    const PluginFacts facts = p.facts();
    f.name = facts.name;
    f.vendor = facts.vendor;
    f.product = facts.product;
    f.version = facts.version;
    f.category = facts.category;
    const ChannelLayout layout = p.layout();
    f.inputs = layout.inputs;
    f.outputs = layout.outputs;
    f.params = p.param_count();
    for (std::int32_t i = 0; i < p.param_count(); ++i) {
        f.param_names.push_back(p.param_info(i).name);
        // The value is dropped; the call is there to exercise the plug-in's getter.
        p.get_param(i);
    }
    f.programs = p.program_count();
    if (p.prepare(kProbeRate, kProbeFrames) && p.drivable()) {
        PieceDriver driver;
        Piece silence;
        silence.frames = kProbeFrames;
        if (driver.prepare(p.layout(), kProbeFrames)) driver.run(p, silence);
    }
    // Read after prepare, because latency can depend on the rate and block size.
    f.latency = p.latency();
    p.close();
    // Nothing has been sent yet, so a crash anywhere above leaves no finding for this plug-in and
    // shows up through the process's end.
    f.verdict = "loaded";
}

Finding refused(const char* error, const std::string& detail) {
    Finding f;
    f.verdict = "refused";
    // With a detail the two are joined, as in "error: detail"; without one no stray colon is left.
    f.message = detail.empty() ? std::string(error) : std::string(error) + ": " + detail;
    return f;
}

void describe_vst3(int out, const std::string& path) {
    const char* error = nullptr;
    std::string detail;
    const std::shared_ptr<Vst3Module> module = Vst3Module::open(path, &error, &detail);
    if (!module) return send(out, refused(error, detail));
    bool any = false;
    for (const Vst3Class& c : module->classes()) {
        if (c.category != vst3::kVstAudioEffectClass) continue;
        any = true;
        Finding f;
        f.class_id = class_id_text(c.cid);
        // Reused for each class, so cleared to keep one class's detail out of the next one's
        // message.
        detail.clear();
        std::unique_ptr<Vst3Processor> p = Vst3Processor::create(path, Vst3Choice{"", f.class_id}, &error, &detail);
        if (p) {
            describe(*p, f);
            f.synth = c.sub_categories.find("Instrument") != std::string::npos;
        } else {
            // refused returns a fresh Finding that replaces f, so the id is kept aside and put
            // back.
            const std::string id = f.class_id;
            f = refused(error, detail);
            f.class_id = id;
            f.name = c.name;
        }
        send(out, f);
    }
    // A module that opens but holds no effect class still yields one finding.
    if (!any) send(out, refused(kErrVst3NoEffect, std::string()));
}

void describe_lv2(int out, const std::string& path) {
    Lv2World& world = Lv2World::get();
    std::string error;
    std::vector<std::pair<std::string, bool>> plugins;  // URI, whether an instrument
    {
        // Held only while the world's data is read. The URIs are copied to strings, so the loads
        // below run without the lock and without pointers into the world.
        const std::lock_guard<std::mutex> lock(world.mutex());
        std::vector<const LilvPlugin*> found;
        world.bundle_plugins(path, &found, &error);
        for (const LilvPlugin* plugin : found) {
            const LilvNode* kind = lilv_plugin_class_get_uri(lilv_plugin_get_class(plugin));
            plugins.emplace_back(lilv_node_as_uri(lilv_plugin_get_uri(plugin)),
                                 std::string(lilv_node_as_uri(kind)) == LV2_CORE__InstrumentPlugin);
        }
    }
    // A bundle of no plug-ins (one that only describes an extension, say) has nothing to report.
    if (!error.empty()) return send(out, refused(error.c_str(), std::string()));
    for (const auto& [uri, instrument] : plugins) {
        Finding f;
        error.clear();
        std::unique_ptr<Lv2Processor> p = Lv2Processor::load(uri, path, &error, kProbeRate, kProbeFrames);
        if (p) {
            describe(*p, f);
            f.synth = instrument;
        } else {
            f = refused(error.c_str(), std::string());
        }
        f.uri = uri;
        send(out, f);
    }
}

// ---- the scanner's side

// The findings in data, complete ones only (a process that ended mid-record
// leaves the rest unread).
std::vector<Finding> parse(const std::string& data, const std::string& path, const char* format) {
    std::vector<Finding> found;
    std::size_t at = 0;
    bool ok = true;
    // Once an ending zero is not found, ok stays false and later calls return empty strings
    // without moving on, so the code below needs no check after each field.
    const auto field = [&]() -> std::string {
        const std::size_t end = ok ? data.find('\0', at) : std::string::npos;
        if (end == std::string::npos) {
            ok = false;
            return std::string();
        }
        std::string out = data.substr(at, end - at);
        at = end + 1;
        return out;
    };
    // An empty field converts to 0.
    const auto number = [&] { return std::strtoll(field().c_str(), nullptr, 10); };
    while (ok && at < data.size()) {
        Finding f;
        f.path = path;
        f.format = format;
        for (std::string* s : {&f.verdict, &f.message, &f.name, &f.vendor, &f.product, &f.class_id, &f.uri})
            *s = field();
        long long names = 0;
        for (long long* n : {&f.unique_id, &f.version, &f.vst_version, &f.category, &f.inputs, &f.outputs, &names,
                             &f.params, &f.programs, &f.latency})
            *n = number();
        f.synth = number() != 0;
        f.midi = number() != 0;
        // Testing ok ends the loop when the data runs out, whatever count the record claimed.
        for (long long i = 0; ok && i < names; ++i) f.param_names.push_back(field());
        if (ok) found.push_back(std::move(f));
    }
    return found;
}

Finding bundle_failure(const std::string& path, const char* format, const char* verdict, std::string message) {
    Finding f;
    f.path = path;
    f.format = format;
    f.verdict = verdict;
    f.message = std::move(message);
    return f;
}

}  // namespace

const char* bundle_format(const std::string& folder) {
    std::error_code ec;
    const fs::path p(folder);
    // The extension decides first: a .vst3 path that is not a folder gives nullptr and is not
    // tried as LV2. The error_code overloads report failure as false instead of throwing.
    if (p.extension() == ".vst3") return fs::is_directory(p, ec) ? "VST3" : nullptr;
    return fs::is_directory(p, ec) && fs::is_regular_file(p / "manifest.ttl", ec) ? "LV2" : nullptr;
}

int describe_bundle(const char* format, const char* path) {
    // What plug-ins print goes nowhere: the scanner reads the findings alone.
    const int out = ::dup(STDOUT_FILENO);
    // The pipe arrives as standard output; out already holds a copy of it, so redirecting standard
    // output does not cut off the findings.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0 || quiet < 0 || ::dup2(quiet, STDOUT_FILENO) < 0) return 2;
    if (std::string(format) == "VST3")
        describe_vst3(out, path);
    else
        describe_lv2(out, path);
    return 0;
}

std::vector<Finding> probe_bundle(const char* program, const std::string& path, const char* format,
                                  double timeout_s, int quiet_fd) {
    int pipe_fds[2];
    // Close-on-exec keeps both original ends out of the new process; the duplicate placed on its
    // standard output does not inherit the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return {bundle_failure(path, format, "crashed", "the plug-in process could not be started")};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    if (quiet_fd >= 0) posix_spawn_file_actions_adddup2(&actions, quiet_fd, STDERR_FILENO);
    // argv needs writable char pointers, so the arguments are held in strings that live through
    // the spawn.
    std::string arg0 = program, arg1 = "--describe-bundle", arg2 = format, arg3 = path,
                arg4 = std::to_string(::getpid());
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), arg4.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // posix_spawn returns the error number itself. The parent's write end is closed by now; left
    // open, it would keep the read loop from ever seeing the end of the data.
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return {bundle_failure(path, format, "crashed", "the plug-in process could not be started")};
    }
    // Each plug-in of the bundle has the time limit from the last one's end.
    std::string data;
    bool timed_out = false;
    for (char buffer[4096];;) {
        pollfd waiting{pipe_fds[0], POLLIN, 0};
        // Rounded up to whole milliseconds, so 0.0005 s waits 1 ms and not 0. Each arrival of data
        // starts the limit afresh.
        const int ready = ::poll(&waiting, 1, static_cast<int>(std::ceil(timeout_s * 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            timed_out = true;
            break;
        }
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the data: the process has closed its end or is gone.
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    // Killed before the wait below, which would otherwise block on a hung process.
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    // Collects the exit status, so no zombie remains, and tries again when a signal interrupts the
    // wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Findings sent before a failure are kept. If the second of three plug-ins crashes, the result
    // is the first one's finding followed by one "crashed" entry.
    std::vector<Finding> found = parse(data, path, format);
    if (timed_out) {
        found.push_back(
            bundle_failure(path, format, "timed out", "did not answer within " + seconds_text(timeout_s) + " s"));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        Finding f = bundle_failure(path, format, "crashed", ended_text(status));
        if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
        if (WIFEXITED(status)) f.exit_status = WEXITSTATUS(status);
        found.push_back(std::move(f));
    }
    return found;
}

}  // namespace sondrel
