// nqk8s-host: a stand-in for the backup host that runs one snapshot's whole life against a
// cluster. It loads the library the way the host does (the entry points by name from the
// loaded library file), drives the snapshot engine's phases on one claim, and checks that
// the data a mapped snapshot gives back is, byte for byte, the data written before it.
//
//   nqk8s-host [--kubeconfig FILE] [--namespace NS] [--storage-class SC] [--image IMG]
//              [--size N[Ki|Mi|Gi]] [--wait-limit SECONDS] [--no-hooks] [--keep]
//
// Without --kubeconfig it starts the project's embedded test cluster. Exit 0: every step
// passed and the clean-up removed all the job made (the storage's snapshot that a snapshot
// class which retains its snapshots keeps is named with the command that removes it); 1: a
// step failed (cleaned up), or the clean-up left something (named with the command that
// removes it); 2: usage; 128 + the signal's number: interrupted by SIGINT, SIGTERM or SIGHUP
// at any step, the clean-up included (cleaned up; a second SIGINT or SIGTERM ends the job at
// once, however many hang-ups come). A stop signal its caller set to be ignored (`nohup`)
// stays ignored.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/NQSO.h"
#include "host/RJError.h"
#include "client/util/KubeConfig.h"
#include "host/standin/HostTestControl.h"
#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "k8s/K8sVolume.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/rest/K8sListOptions.h"
#include "kubeclient/api/ApiException.h"
#include "kubeclient/model/Models.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestCluster.h"

namespace fs = std::filesystem;

namespace {

typedef NQSO::ResultCode (*BatchFn)(NQSO::SnapInfo**, int16_t, NQSO::NQOSUtil*);

struct Options {
    std::string kubeconfig, ns, storageClass, image = "debian:stretch-slim";
    uint64_t size = 32ull << 20;
    uint64_t waitLimitMs = 0;  // 0: the library's own budgets
    bool hooks = true, keep = false;
};

int Usage(const std::string& why) {
    std::cerr << "nqk8s-host: " << why << "\n"
              << "usage: nqk8s-host [--kubeconfig FILE] [--namespace NS] [--storage-class SC] [--image IMG]\n"
              << "                  [--size N[Ki|Mi|Gi]] [--wait-limit SECONDS] [--no-hooks] [--keep]\n";
    return 2;
}

// A whole number of decimal digits only (no sign, blank or exponent), that fits.
bool ParseCount(const std::string& digits, uint64_t& n) {
    if (digits.empty() || digits.size() > 19 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    n = std::stoull(digits);
    return true;
}

// N, NKi, NMi or NGi bytes: at least one, and no more than 64 bits hold.
bool ParseSize(const std::string& text, uint64_t& size) {
    const std::map<std::string, int> shifts = {{"Ki", 10}, {"Mi", 20}, {"Gi", 30}};
    int shift = 0;
    std::string digits = text;
    if (text.size() > 2) {
        auto found = shifts.find(text.substr(text.size() - 2));
        if (found != shifts.end()) {
            shift = found->second;
            digits = text.substr(0, text.size() - 2);
        }
    }
    uint64_t n = 0;
    if (!ParseCount(digits, n) || n == 0 || n > (UINT64_MAX >> shift)) return false;
    size = n << shift;
    return true;
}

// The folder the job's work folder is made in: $TMPDIR, else /tmp.
std::string TempRoot() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// In GiB, or in MiB below one GiB.
std::string SizeText(uint64_t bytes) {
    char text[32];
    if (bytes >= (1ull << 30))
        std::snprintf(text, sizeof text, "%.1f GiB", bytes / double(1ull << 30));
    else
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / double(1ull << 20));
    return text;
}

// The job keeps the data it writes and the copy it reads back in its work folder, about twice
// the size; the embedded cluster keeps the claim, its snapshot and the mapped clone in its state
// folder, which it makes in the work folder: five times the size there in all. A little room
// comes on top for what is kept besides the data (tar's headers, the cluster's certificates
// and log: a fraction of a MiB in a run). Empty when the work folder's file system has the
// room, else why not.
std::string RoomFor(uint64_t size, bool embedded) {
    const uint64_t spare = 8ull << 20;
    const uint64_t times = embedded ? 5 : 2;
    const std::string root = TempRoot();
    struct statvfs fs {};
    if (statvfs(root.c_str(), &fs) != 0) return "cannot see the free space of " + root + ": " + std::strerror(errno);
    const uint64_t free = uint64_t(fs.f_bavail) * fs.f_frsize;
    if (free >= spare && size <= (free - spare) / times) return std::string();
    return "--size " + SizeText(size) + " needs about " + (embedded ? "five times" : "twice") + " that free in " +
           root + " (the data and the copy read back" +
           (embedded ? "; the embedded cluster's claim, its snapshot and the mapped clone" : "") + "), " + root +
           " has " + SizeText(free);
}

const char* Meaning(int status) {
    static const std::map<int, const char*> meanings = {
        {0, "not found"},     {1, "prepared"},     {2, "prepare failed"}, {5, "snapshot taken"},
        {6, "snap failed"},   {11, "map failed"},  {12, "mapped"},        {14, "unmapped"},
        {15, "unmap failed"}, {20, "deleted"},     {21, "delete failed"}, {22, "reverted"},
        {23, "revert failed"}, {24, "missing in the cluster"}};
    auto found = meanings.find(status);
    return found == meanings.end() ? "?" : found->second;
}

// A step failed: what the caller prints before cleaning up.
struct StepFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A signal ended the run: the job cleans up as at its end.
struct Interrupted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- Signals ----
// The handler only counts the signal and writes a byte into a pipe (both safe in a signal
// handler); a thread of the job reads the pipe and does the rest: the first signal wakes the
// pauses so that the job's steps and the library's waits end, the second prints what is left
// and ends the process. A closed terminal hangs the job up twice (the shell passes its
// hang-up on, and the kernel sends one when the session's leader exits), so a hang-up after
// the first signal is not counted: only a SIGINT or SIGTERM is the user's second signal.
static_assert(std::atomic<int>::is_always_lock_free, "the signal count is set in a signal handler");
std::atomic<int> g_signals{0};
std::atomic<int> g_firstSignal{0};
int g_signalPipe[2] = {-1, -1};

extern "C" void OnSignal(int signal) {
    const int saved = errno;
    int none = 0;
    const bool first = g_firstSignal.compare_exchange_strong(none, signal);
    if (first || signal != SIGHUP) {
        g_signals.fetch_add(1);
        const char byte = 1;
        ssize_t written = write(g_signalPipe[1], &byte, 1);
        (void)written;
    }
    errno = saved;
}

bool InterruptRequested() { return g_signals.load() > 0; }

// The signals that end a job from a terminal or a service: SIGHUP (a closed terminal, a
// dropped session) is taken as SIGTERM is, but is never the second signal (OnSignal).
const std::map<int, const char*> kStopSignals = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

std::string SignalName() {
    auto found = kStopSignals.find(g_firstSignal.load());
    return found == kStopSignals.end() ? "signal " + std::to_string(g_firstSignal.load()) : found->second;
}

void StopIfInterrupted() {
    if (InterruptRequested()) throw Interrupted("interrupted by " + SignalName());
}

// What the job makes that outlives a step, in the order the removals must run: the snapshot
// before the namespace that holds it (with the namespace goes the snapshot's name, and a
// content its class retains would be left without one); a content left without its snapshot;
// the volumes of the namespace's claims, which a storage class that retains them keeps once
// the claims have gone with the namespace; the storage's own snapshot, which a snapshot class
// that retains its snapshots keeps once their content has gone.
enum class Made { Snapshot, Content, Namespace, Volume, StorageSnapshot, Work };

// What the job has made and not yet removed, each with the command that removes it, for the
// words of a second signal and the clean-up's outcome. What a class keeps by its own choice
// once the job has removed its objects (the storage's snapshot) is said, but does not fail
// the clean-up.
class Leftovers {
public:
    void Add(Made id, const std::string& what, const std::string& how, const std::string& key = "",
             bool fails = true) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_items[{id, key}] = {what, how, fails};
    }
    void Remove(Made id, const std::string& key = "") {
        std::lock_guard<std::mutex> hold(m_lock);
        m_items.erase({id, key});
    }
    // What is left that fails the clean-up, named; empty when nothing is.
    std::string Names() {
        std::lock_guard<std::mutex> hold(m_lock);
        std::string names;
        for (const auto& item : m_items)
            if (item.second.fails) names += (names.empty() ? "" : ", ") + item.second.what;
        return names;
    }
    std::string Text() {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_items.empty()) return "nothing of the job's is left\n";
        std::string text = "left behind:\n";
        for (const auto& item : m_items)
            text += "  " + item.second.what + "; remove it with: " + item.second.how + "\n";
        return text;
    }

private:
    struct Item {
        std::string what, how;
        bool fails;
    };
    std::mutex m_lock;
    std::map<std::pair<Made, std::string>, Item> m_items;
};
Leftovers g_leftovers;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The host's pauses: the job's own sleep, cut short by a signal. Within the step under way,
// a line that names what the step waits for (on a terminal it updates in place at each
// pause), a full line with what has not started at every 10 s paused, terminal or not, and a
// count and a sum for the step's closing line. Pauses may come from the library's threads.
//
// Once the job is interrupted, or a step has paused its wait limit, pauses return at once:
// the library counts its waits' budgets in pauses, so its wait runs out in its looks and the
// step ends with the wait's reason. The clean-up's pauses are whole again.
class Pauses {
public:
    // What the step under way waits for, for the progress lines.
    void Waiting(const std::string& what) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_what = what;
    }
    void Limit(uint64_t ms) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_limitMs = ms;
    }
    // Says what has not started, for a progress line; run on a thread of its own, never on
    // the library's thread that pauses.
    void Describe(std::function<std::string()> describe) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_describe = std::move(describe);
    }
    // The clean-up: its waits pause in full again, though the job was interrupted.
    void Cleaning() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_cleaning = true;
    }
    // A signal came: the pause under way ends.
    void Wake() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_wake.notify_all();
    }

    void Pause(uint32_t ms) {
        std::string line;
        bool sleep = false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            ++m_count;
            ++m_totalCount;
            const bool interrupted = InterruptRequested() && !m_cleaning;
            const bool spent = m_limitMs != 0 && m_ms >= m_limitMs && !m_cleaning;
            if (interrupted || spent) {
                m_cut += ms;
                if (spent && !interrupted && !m_limitSaid) {
                    m_limitSaid = true;
                    line = "waited " + SecondsText(m_ms) + " for " + WhatText() +
                           ", the wait limit: the wait runs out now";
                }
            } else {
                sleep = true;
                if (m_limitMs != 0 && m_ms + ms > m_limitMs) {
                    m_cut += m_ms + ms - m_limitMs;
                    ms = static_cast<uint32_t>(m_limitMs - m_ms);
                }
                // A line before the pause that would pass the next 10 s mark: one at least
                // every 10 s of pauses.
                if (m_ms + ms > m_nextLineMs) {
                    m_nextLineMs = m_ms + kLineEveryMs;
                    line = "waiting for " + WhatText() + ", " + SecondsText(m_ms) + " paused in this step";
                }
                m_ms += ms;
                m_total += ms;
                if (line.empty() && m_terminal) {
                    std::printf("\r    ... waiting for %s: pause %zu of %u ms, %.2f s paused in this step\033[K",
                                WhatText().c_str(), m_count, ms, m_ms / 1e3);
                    std::fflush(stdout);
                    m_shown = true;
                }
            }
        }
        if (!line.empty()) Line(line);
        if (!sleep) return;
        std::unique_lock<std::mutex> hold(m_lock);
        m_wake.wait_for(hold, std::chrono::milliseconds(ms), [this] { return InterruptRequested() && !m_cleaning; });
    }
    // Takes the progress line away, so that a line of the job's own takes its place; the
    // next pause shows it again.
    void Clear() {
        std::lock_guard<std::mutex> hold(m_lock);
        ClearLine();
    }
    // Ends the progress line and answers the step's pauses as text ("no pauses" when none).
    std::string Close() {
        std::lock_guard<std::mutex> hold(m_lock);
        ClearLine();
        std::string text = Text(m_count, m_ms);
        if (m_cut) text += ", " + SecondsText(m_cut) + " more cut short";
        m_count = 0;
        m_ms = 0;
        m_cut = 0;
        m_nextLineMs = kLineEveryMs;
        m_limitSaid = false;
        m_what.clear();
        return text;
    }
    std::string Total() {
        std::lock_guard<std::mutex> hold(m_lock);
        return Text(m_totalCount, m_total);
    }

private:
    static constexpr uint64_t kLineEveryMs = 10000;

    // A progress line with what has not started, looked up on a thread of its own.
    void Line(const std::string& text) {
        std::function<std::string()> describe;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            describe = m_describe;
        }
        std::string why;
        if (describe) std::thread([&why, &describe] { why = describe(); }).join();
        std::lock_guard<std::mutex> hold(m_lock);
        ClearLine();
        std::printf("    ... %s%s%s\n", text.c_str(), why.empty() ? "" : "; not started: ", why.c_str());
        std::fflush(stdout);
    }
    std::string WhatText() const { return m_what.empty() ? "the library" : m_what; }
    static std::string SecondsText(uint64_t ms) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f s", ms / 1e3);
        return text;
    }
    void ClearLine() {
        if (m_shown) std::printf("\r\033[K");
        std::fflush(stdout);
        m_shown = false;
    }
    static std::string Text(size_t count, uint64_t ms) {
        if (count == 0) return "no pauses";
        char text[64];
        std::snprintf(text, sizeof text, "%zu pause%s, %.2f s", count, count == 1 ? "" : "s", ms / 1e3);
        return text;
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    const bool m_terminal = isatty(STDOUT_FILENO) == 1;
    bool m_shown = false, m_cleaning = false, m_limitSaid = false;
    size_t m_count = 0, m_totalCount = 0;
    uint64_t m_ms = 0, m_total = 0, m_cut = 0, m_limitMs = 0, m_nextLineMs = kLineEveryMs;
    std::string m_what;
    std::function<std::string()> m_describe;
};
Pauses g_pauses;

// Reads the signal pipe: the first signal wakes the pauses and says that the job cleans up,
// the second prints what is left and ends the process at once.
void WatchSignals() {
    char byte;
    int seen = 0;
    while (read(g_signalPipe[0], &byte, 1) == 1 || errno == EINTR) {
        const int signals = g_signals.load();
        if (signals == seen) continue;
        seen = signals;
        if (signals == 1) {
            std::fprintf(stderr,
                         "\nnqk8s-host: %s: removing what the job made (a second SIGINT or SIGTERM ends it at once)\n",
                         SignalName().c_str());
            std::fflush(stderr);
            g_pauses.Wake();
        } else {
            const std::string text = "\nnqk8s-host: a second signal: ending at once; " + g_leftovers.Text();
            ssize_t written = write(STDERR_FILENO, text.data(), text.size());
            (void)written;
            _exit(128 + g_firstSignal.load());
        }
    }
}

// The stop signals go to OnSignal from here on (blocking calls go on: SA_RESTART), but for
// one the job's caller set to be ignored: `nohup` ignores hang-ups so that a closed terminal
// leaves the job running, and a shell without job control ignores SIGINT for a job it starts
// in the background.
void CatchSignals() {
    if (pipe(g_signalPipe) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    for (int fd : g_signalPipe) fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::thread(WatchSignals).detach();
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const auto& stop : kStopSignals) {
        struct sigaction before {};
        if (sigaction(stop.first, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(stop.first, &action, nullptr);
    }
}

// Standard output for a line of the job's own, in place of a wait's progress line.
std::ostream& Say() {
    g_pauses.Clear();
    return std::cout;
}

// Runs one step; a step other than the clean-up does not start once the job is interrupted.
void Step(const std::string& name, const std::function<void()>& work, bool stoppable = true) {
    if (stoppable) StopIfInterrupted();
    std::cout << "==> " << name << std::endl;
    const auto start = std::chrono::steady_clock::now();
    const auto finish = [&](const char* how) {
        std::printf("<== %s: %s %.2f s (%s)\n", name.c_str(), how, Seconds(start), g_pauses.Close().c_str());
        std::fflush(stdout);
    };
    try {
        work();
    } catch (const Interrupted& e) {
        finish("interrupted after");
        throw Interrupted(std::string(e.what()) + " at " + name);
    } catch (const StepFailed& e) {
        finish("failed after");
        throw StepFailed(name + ": " + e.what());
    } catch (...) {
        finish("failed after");
        throw;
    }
    finish("done in");
}

// After a call of the library: an interrupt first (the call's waits were cut short), then
// the call's failure.
void Check(const CYmError& e, const std::string& what) {
    StopIfInterrupted();
    if (e.IsError()) throw StepFailed(what + " failed: " + e.AsString());
}

std::string Quote(const std::string& s) { return K8sUtils::ShellQuote(s); }

// The server of the kubeconfig's current context. A file that cannot be read fails with the
// system's reason: one that is missing is told apart from one the job may not read.
std::string ServerOf(const std::string& kubeconfig) {
    const int fd = open(kubeconfig.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::strerror(errno));
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
    const int error = errno;
    close(fd);
    if (n < 0) throw std::runtime_error(std::strerror(error));
    std::istringstream file(text);
    return io::kubernetes::client::util::KubeConfig::loadKubeConfig(&file)->getServer();
}

// The deterministic sample tree: nested folders, an empty file and folder, hidden, spaced
// and quoted names, a symlink, and the rest of `size` in files of pseudo-random bytes.
void WriteTree(const fs::path& root, uint64_t size) {
    fs::create_directories(root / "nested/deeper/deepest");
    fs::create_directories(root / "empty dir");
    std::ofstream(root / "empty");
    std::ofstream(root / ".hidden") << "hidden\n";
    std::ofstream(root / "with space.txt") << "spaced name\n";
    std::ofstream(root / "it's \"quoted\".txt") << "quoted name\n";
    std::ofstream(root / "nested/deeper/deepest/leaf.txt") << "leaf\n";
    fs::create_symlink("nested/deeper/deepest/leaf.txt", root / "link-to-leaf");
    std::mt19937_64 random(42);
    const uint64_t piece = 4ull << 20;
    for (int i = 0; size > 0; ++i) {
        StopIfInterrupted();
        const uint64_t n = std::min(size, piece);
        std::vector<uint64_t> words((n + 7) / 8);
        for (auto& w : words) w = random();
        std::ofstream out(root / "nested" / ("blob-" + std::to_string(i) + ".bin"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(n));
        size -= n;
    }
}

void PrintRate(const char* verb, uint64_t bytes, double seconds) {
    const double mb = bytes / 1e6;
    g_pauses.Clear();
    if (mb >= 1)
        std::printf("    %s %.1f MB at %.1f MB/s\n", verb, mb, mb / std::max(seconds, 1e-6));
    else
        std::printf("    %s %.1f kB\n", verb, bytes / 1e3);
}

// Runs the local tar `command` against the volume's open stream, `move` carrying the bytes
// between them and answering how many; then closes both.
void RunTar(K8sVol& vol, const std::string& command, const char* mode, const char* verb,
            const std::function<uint64_t(FILE*)>& move) {
    FILE* tar = popen(command.c_str(), mode);
    if (!tar) throw StepFailed("cannot run tar");
    const auto start = std::chrono::steady_clock::now();
    const uint64_t total = move(tar);
    const int tarStatus = pclose(tar);
    Check(vol.closeStream(), "closeStream");
    if (tarStatus != 0) throw StepFailed("local tar failed");
    PrintRate(verb, total, Seconds(start));
}

// Streams the local tar of `root` into the volume of `app`, whose command unpacks it.
void WriteInto(K8sApp& app, const std::string& volume, const fs::path& root) {
    Check(app.WriteStream(volume), "WriteStream");
    K8sVol* vol = app.GetVol(volume);
    auto* out = vol ? dynamic_cast<std::ostream*>(vol->getStream()) : nullptr;
    if (!out) throw StepFailed("no write stream");
    RunTar(*vol, "tar -C " + Quote(root.string()) + " -cf - .", "r", "wrote", [out](FILE* tar) {
        std::vector<char> buffer(1 << 20);
        uint64_t total = 0;
        size_t n;
        while (!InterruptRequested() && (n = fread(buffer.data(), 1, buffer.size(), tar)) > 0) {
            out->write(buffer.data(), static_cast<std::streamsize>(n));
            total += n;
        }
        return total;
    });
}

// Unpacks the volume's tar stream into `into` with the local tar.
void ReadFrom(K8sApp& app, const std::string& volume, const fs::path& into) {
    fs::create_directories(into);
    Check(app.ReadStream(volume, ""), "ReadStream");
    K8sVol* vol = app.GetVol(volume);
    auto* in = vol ? dynamic_cast<std::istream*>(vol->getStream()) : nullptr;
    if (!in) throw StepFailed("no read stream");
    RunTar(*vol, "tar -C " + Quote(into.string()) + " -xf -", "w", "read", [in](FILE* tar) {
        std::vector<char> buffer(1 << 20);
        uint64_t total = 0;
        while (!InterruptRequested() &&
               (in->read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in->gcount() > 0)) {
            fwrite(buffer.data(), 1, static_cast<size_t>(in->gcount()), tar);
            total += static_cast<uint64_t>(in->gcount());
        }
        return total;
    });
}

std::string RandomTag() {
    std::mt19937 random(std::random_device{}());
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string tag;
    for (int i = 0; i < 6; ++i) tag += digits[random() % 36];
    return tag;
}

class Host {
public:
    explicit Host(const Options& o) : m_options(o) {}
    int Run();

private:
    void Load();
    void Cluster();
    std::string StorageClass();
    void Sample();
    void Data();
    int Call(const char* name);
    void Phase(const char* name, int expectResult, int expectStatus);
    void CheckMapped();
    void Unmap();
    void Cleanup(const hoststub::CaptureDebug& debug);
    void LearnSnapshot();
    bool SnapshotGone();
    void CheckContent();
    std::string ContentOfHandle();
    void NoteClaims();
    struct Claim;
    void NoteVolume(const std::string& uid, Claim& claim,
                    const io::kubernetes::client::model::PersistentVolumeV1& volume);
    std::string FindVolumes();
    void RemoveVolumes(bool namespaceGone);
    std::string Kubectl() const { return "kubectl --kubeconfig " + Quote(m_kubeconfig); }
    std::string RemoveHow() const;
    std::string SnapshotName() const { return "data-" + m_id; }
    std::string SnapshotWhat() const {
        return "snapshot " + SnapshotName() + " in namespace " + m_options.ns + " on " + m_url;
    }
    std::string SnapshotRemoveHow() const;
    std::string ContentWhat() const {
        return "snapshot content " + m_taken.content + " (of snapshot " + SnapshotName() + " in namespace " +
               m_options.ns + ") on " + m_url;
    }
    std::string ContentRemoveHow() const;
    std::string StorageSnapshotRemoveHow() const;
    std::string VolumeWhat(const Claim& claim) const {
        return "volume " + claim.volume + " of claim " + m_options.ns + "/" + claim.name + " on " + m_url;
    }
    std::string VolumeRemoveHow(const std::string& volume) const;
    // A claim whose volume the job knows not even by name.
    static bool Unseen(const Claim& claim) { return !claim.looked && claim.volume.empty(); }
    std::string UnseenVolumeWhat(const Claim& claim) const {
        return "the volume, if any, of claim " + m_options.ns + "/" + claim.name + " on " + m_url;
    }
    std::string UnseenVolumeRemoveHow(const std::string& uid) const;

    Options m_options;
    std::unique_ptr<nqtest::TestCluster> m_embedded;
    std::string m_url, m_kubeconfig, m_key, m_id;
    bool m_madeNamespace = false;
    // From the snap's call until a delete finds the snapshot deleted or not there, or the
    // cluster shows it gone.
    bool m_snapshotLeft = false;
    // What the cluster records of the snapshot the run took, learnt once the snap has passed:
    // its uid, the content it is bound to (by the content's own name and uid, with its deletion
    // policy, driver and class) and the handle of the storage's snapshot the content stands for.
    struct Taken {
        std::string uid, content, contentUid, policy, driver, snapshotClass, handle;
    } m_taken;
    // The claims seen in the run's namespace, by uid, each with the volume bound to it and
    // whether that volume's class retains it once the claim is gone; the uids the last look
    // listed, when it could; whether the map was called (its clone may be bound after any
    // listing of the claims).
    struct Claim {
        std::string name, volume;
        bool looked = false;    // its volume read, naming the claim back
        bool retained = false;  // its volume's policy is not Delete (so far as looked)
    };
    std::map<std::string, Claim> m_claims;
    std::set<std::string> m_liveClaims;
    bool m_claimsListed = false;
    bool m_mapped = false;
    void* m_library = nullptr;
    std::map<std::string, BatchFn> m_entries;
    hoststub::HostRecord m_record;
    std::unique_ptr<K8sCluster> m_tool;
    fs::path m_work, m_home;
    int m_lastResult = -1;
    std::string m_lastPhase;
};

void Host::Load() {
    // The loaded copy: the library file this process already holds for the class interface.
    Dl_info where{};
    if (!dladdr(reinterpret_cast<void*>(&K8sUtils::ShellQuote), &where) || !where.dli_fname)
        throw StepFailed("cannot find the library file");
    m_library = dlopen(where.dli_fname, RTLD_NOW);
    if (!m_library) throw StepFailed(std::string("dlopen: ") + dlerror());
    for (const char* name : {"nqso_prepareDevices", "nqso_snapDevices", "nqso_mapSnaps", "nqso_unmapSnaps",
                             "nqso_deleteSnaps", "nqso_reconcileSnaps"}) {
        void* fn = dlsym(m_library, name);
        if (!fn) throw StepFailed(std::string("entry point ") + name + " missing in " + where.dli_fname);
        m_entries[name] = reinterpret_cast<BatchFn>(fn);
    }
    Say() << "    library " << where.dli_fname << std::endl;
}

void Host::Cluster() {
    if (m_options.kubeconfig.empty()) {
        // The cluster makes its state folder in $TMPDIR as it starts: made in the work folder,
        // it is among what the job names as left from the moment it is there.
        const fs::path states = m_work / "cluster";
        fs::create_directories(states);
        {
            nqtest::ScopedEnv inWork("TMPDIR", states.string());
            m_embedded = std::make_unique<nqtest::TestCluster>();
        }
        m_url = m_embedded->url();
        m_kubeconfig = m_embedded->kubeconfig();
    } else {
        m_kubeconfig = m_options.kubeconfig;
        try {
            m_url = ServerOf(m_kubeconfig);
        } catch (const std::exception& e) {
            throw StepFailed("cannot read " + m_kubeconfig + ": " + e.what());
        }
        if (m_url.empty()) throw StepFailed("no server in " + m_kubeconfig);
    }
    Say() << "    server " << m_url << std::endl;
    m_tool = std::make_unique<K8sCluster>("default");
    Check(m_tool->Connect(m_url, "Configfile", m_kubeconfig, nullptr), "Connect");
}

// What the cluster's storage classes are, for a message: each with its driver and the
// snapshot class the library found for that driver.
std::string ClassesText(const std::vector<k8s_meta_t>& classes) {
    if (classes.empty()) return "the cluster has no storage class";
    std::map<std::string, k8s_storage_prov_t> known;
    std::string byDefault;
    {
        std::lock_guard<std::mutex> hold(K8sVol::m_storageMapLock);
        known = K8sVol::m_storage;
        byDefault = K8sVol::m_storageDefault.name;
    }
    std::string text = "the cluster's storage classes: ";
    for (size_t i = 0; i < classes.size(); ++i) {
        const std::string& name = classes[i].name;
        const k8s_storage_prov_t& record = known[name];
        text += (i ? ", " : "") + name + " (" + (name == byDefault ? "default, " : "") + "driver " +
                (record.provisioner.empty() ? "?" : record.provisioner) +
                (record.snapshot_class.empty() ? ", no snapshot class" : ", snapshot class " + record.snapshot_class) +
                ")";
    }
    return text;
}

// ---- What has not started ----
namespace model = io::kubernetes::client::model;

// One list of the namespace through the client the library connected; empty when it fails,
// with why in `error`.
template <typename Method>
auto List(Method method, const ListOptions& options, const std::string& ns, std::string* error = nullptr) {
    const std::shared_ptr<k8sclient> bundle = k8sclient::Current();
    using Result = decltype(Listing(method(bundle->core_v1_api))(options, ns).get());
    try {
        if (!bundle) throw std::runtime_error("not connected");
        return Listing(method(bundle->core_v1_api))(options, ns).get();
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    }
    return Result();
}
#define CORE_LIST(methodName)                                                       \
    [](const std::shared_ptr<io::kubernetes::client::api::CoreV1Api>& api) {         \
        return [api](auto&&... args) { return api->methodName(std::forward<decltype(args)>(args)...); }; \
    }

enum class Look { Present, Absent, Unknown };

// One read through the client the library connected: the object, and Present; Absent when
// the server answers 404; Unknown, with why in `error`, when the read fails otherwise.
template <typename Call>
auto Read(Call call, Look& look, std::string* error = nullptr) {
    const std::shared_ptr<k8sclient> bundle = k8sclient::Current();
    using Result = decltype(call(*bundle).get());
    look = Look::Unknown;
    if (error) error->clear();
    try {
        if (!bundle) throw std::runtime_error("not connected");
        Result found = call(*bundle).get();
        if (found) look = Look::Present;
        return found;
    } catch (const io::kubernetes::client::api::ApiException& e) {
        if (e.getCode() == 404) look = Look::Absent;
        if (error) *error = e.what();
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    }
    return Result();
}

// The snapshot kinds are read as v1, the version every cluster of today serves; a 404 of a
// cluster that serves another would read as an object that is gone.
bool SnapshotsReadable() { return k8sclient::snapshotversion.get() == "v1"; }

// Looks until `done` answers true, pausing between looks (from a quarter second, doubling up
// to 2 s) for no more than the 90 s the library gives a cluster-wide object to go; answers
// the last look.
bool Await(const std::string& what, const std::function<bool()>& done) {
    g_pauses.Waiting(what);
    uint32_t pause = 250;
    for (uint64_t paused = 0; paused < 90000; paused += pause, pause = std::min<uint32_t>(pause * 2, 2000)) {
        if (done()) return true;
        g_pauses.Pause(pause);
    }
    return done();
}

// A look the cluster refuses (a 503 of an API server that restarts, a dropped connection) is
// asked again, up to this many looks in all with the host's pause between (a quarter second,
// doubling), before the job decides on what it saw: a volume of the run's is found by such
// looks, and one refused look would leave it unnamed.
constexpr int kLooks = 4;

bool Retried(const std::function<bool()>& look) {
    uint32_t pause = 250;
    for (int looks = 1;; ++looks, pause *= 2) {
        if (look()) return true;
        if (looks == kLooks) return false;
        g_pauses.Pause(pause);
    }
}

// The reason and message of the newest warning event of the object; empty without one.
std::string LastWarning(const std::string& ns, const std::string& kind, const std::string& name) {
    ListOptions options;
    options.fieldSelector = "involvedObject.kind=" + kind + ",involvedObject.name=" + name + ",type=Warning";
    auto events = List(CORE_LIST(listNamespacedEvent), options, ns);
    if (!events) return std::string();
    std::shared_ptr<model::EventV1> newest;
    std::string newestTime;
    for (const auto& event : events->getItems()) {
        if (!event) continue;
        std::string time = event->getLastTimestamp();
        if (time.empty()) time = event->getEventTime();
        if (time.empty() && event->getMetadata()) time = event->getMetadata()->getCreationTimestamp();
        if (!newest || time >= newestTime) {  // listed oldest first
            newest = event;
            newestTime = time;
        }
    }
    return newest ? newest->getReason() + ": " + newest->getMessage() : std::string();
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Joined(const std::vector<std::string>& parts, const char* between) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : between) + part;
    return text;
}

// The pods of the namespace that do not run ready and the claims that are not bound, each
// with why, as the cluster tells it: a container that waits (an image that cannot be pulled),
// a condition that is false (a pod that cannot be scheduled), a claim it mounts that is not
// bound, the newest warning event. Empty when everything runs.
std::string NotStarted(const std::string& ns) {
    std::string error;
    auto pods = List(CORE_LIST(listNamespacedPod), ListOptions{}, ns, &error);
    if (!pods) return "cannot list the pods of " + ns + ": " + error;
    auto claims = List(CORE_LIST(listNamespacedPersistentVolumeClaim), ListOptions{}, ns);
    std::map<std::string, std::string> claimPhases;
    if (claims)
        for (const auto& claim : claims->getItems())
            if (claim && claim->getMetadata())
                claimPhases[claim->getMetadata()->getName()] = claim->getStatus() ? claim->getStatus()->getPhase() : "";
    std::vector<std::string> said;
    std::set<std::string> claimsSaid;
    const auto claimText = [&](const std::string& name) {
        claimsSaid.insert(name);
        auto found = claimPhases.find(name);
        const std::string phase = found == claimPhases.end() ? std::string()
                                  : found->second.empty()     ? std::string("Pending")
                                                              : found->second;
        std::string text = "claim " + name + " " + (phase.empty() ? "missing" : phase + ", unbound");
        const std::string warning = LastWarning(ns, "PersistentVolumeClaim", name);
        return warning.empty() ? text : text + " (" + warning + ")";
    };
    for (const auto& pod : pods->getItems()) {
        if (!pod || !pod->getMetadata()) continue;
        auto status = pod->getStatus();
        const std::string phase = status ? status->getPhase() : std::string();
        if (phase == "Succeeded") continue;
        std::vector<std::string> why;
        const std::string warning = LastWarning(ns, "Pod", pod->getMetadata()->getName());
        bool ready = phase == "Running";
        if (status) {
            for (const auto& container : status->getContainerStatuses()) {
                if (!container) continue;
                ready = ready && container->getReady();
                const web::json::value state = container->getState();
                if (!state.is_object() || !state.has_field("waiting") || !state.at("waiting").is_object()) continue;
                const web::json::value& waiting = state.at("waiting");
                std::string text = "container " + container->getName() + " waiting";
                if (waiting.has_field("reason") && waiting.at("reason").is_string())
                    text += ": " + waiting.at("reason").as_string();
                if (waiting.has_field("message") && waiting.at("message").is_string())
                    text += ": " + waiting.at("message").as_string();
                why.push_back(text);
            }
            for (const auto& condition : status->getConditions())
                if (condition && condition->getStatus() == "False" && !condition->getMessage().empty() &&
                    condition->getType() == "PodScheduled" && !Contains(warning, condition->getMessage()))
                    why.push_back("not scheduled: " + condition->getMessage());
        }
        if (ready) continue;
        if (pod->getSpec())
            for (const auto& volume : pod->getSpec()->getVolumes()) {
                if (!volume || !volume->getPersistentVolumeClaim()) continue;
                const std::string claim = volume->getPersistentVolumeClaim()->getClaimName();
                auto found = claimPhases.find(claim);
                if (found == claimPhases.end() || found->second != "Bound") why.push_back(claimText(claim));
            }
        if (!warning.empty()) why.push_back("last warning " + warning);
        said.push_back("pod " + pod->getMetadata()->getName() + " " + (phase.empty() ? "without a phase" : phase) +
                       (why.empty() ? "" : " (" + Joined(why, "; ") + ")"));
    }
    for (const auto& claim : claimPhases)
        if (claim.second != "Bound" && !claimsSaid.count(claim.first)) said.push_back(claimText(claim.first));
    return Joined(said, "; ");
}

// The class of the job's claim, checked before anything is made: a claim of a class the
// cluster does not have never binds (the job would wait for its pod until the time runs out),
// and the snap refuses a claim whose driver has no snapshot class.
std::string Host::StorageClass() {
    std::vector<k8s_meta_t> classes;
    Check(m_tool->DiscoverStorageClass(classes), "storage classes");
    std::string name = m_options.storageClass;
    if (name.empty()) name = K8sVol::m_storageDefault.name;
    if (name.empty())
        throw StepFailed("the cluster has no default storage class; name one with --storage-class (" +
                         ClassesText(classes) + ")");
    const bool exists =
        std::any_of(classes.begin(), classes.end(), [&name](const k8s_meta_t& c) { return c.name == name; });
    if (!exists) throw StepFailed("storage class " + name + " does not exist; " + ClassesText(classes));
    k8s_storage_prov_t record;
    {
        std::lock_guard<std::mutex> hold(K8sVol::m_storageMapLock);
        auto known = K8sVol::m_storage.find(name);
        if (known != K8sVol::m_storage.end()) record = known->second;
    }
    if (record.snapshot_class.empty())
        throw StepFailed("storage class " + name + " cannot be snapshotted: its driver " +
                         (record.provisioner.empty() ? "?" : record.provisioner) +
                         (record.csi ? " has no snapshot class" : " is no CSI driver") + "; " + ClassesText(classes));
    Say() << "    storage class " << name << ", snapshot class " << record.snapshot_class << std::endl;
    return name;
}

void Host::Sample() {
    const std::string storageClass = StorageClass();
    const std::string ns = m_options.ns.empty() ? "nqk8s-job-" + RandomTag() : m_options.ns;
    bool exists = false;
    Check(K8sUtils::DoesExist(k8s_meta_t(ns, "Namespace", ""), exists, nullptr), "namespace check");
    if (exists) throw StepFailed("namespace " + ns + " exists already; the job makes its own");
    const CYmError made = K8sUtils::CreateK8sObj(k8s_meta_t(ns, "Namespace", ""), k8s_meta_t(),
                                                 "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: " + ns + "\n",
                                                 true, false, false);
    if (!made.IsError()) {
        m_madeNamespace = true;
        m_options.ns = ns;
        if (!m_options.keep && !m_embedded)
            g_leftovers.Add(Made::Namespace, "namespace " + ns + " on " + m_url, RemoveHow());
        g_pauses.Describe([ns] { return NotStarted(ns); });
    }
    Check(made, "namespace");
    Say() << "    namespace " << ns << std::endl;

    const uint64_t claimSize = std::max<uint64_t>(1ull << 30, m_options.size * 3);
    Check(K8sUtils::CreateK8sObj(k8s_meta_t("data", "PersistentVolumeClaim", ns), k8s_meta_t(),
                                 "apiVersion: v1\nkind: PersistentVolumeClaim\nmetadata:\n  name: data\nspec:\n"
                                 "  storageClassName: " + storageClass + "\n  accessModes: [ReadWriteOnce]\n"
                                 "  resources:\n    requests:\n      storage: " + K8sUtils::BytesToK8sSize(claimSize) + "\n",
                                 true, false, false),
          "claim");
    Check(K8sUtils::CreateK8sObj(
              k8s_meta_t("sample", "Deployment", ns), k8s_meta_t(),
              "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: sample\nspec:\n  replicas: 1\n"
              "  selector:\n    matchLabels: {app: sample}\n  template:\n    metadata:\n      labels: {app: sample}\n"
              "    spec:\n      containers:\n      - name: main\n        image: \"" + m_options.image + "\"\n"
              "        command: [sleep, infinity]\n        volumeMounts:\n        - {name: data, mountPath: /mnt/data}\n"
              "      volumes:\n      - name: data\n        persistentVolumeClaim: {claimName: data}\n",
              true, false, false),
          "deployment");
    g_pauses.Waiting("Deployment sample to be ready");
    Check(K8sUtils::WaitForReady(k8s_meta_t("sample", "Deployment", ns)), "deployment ready");
    NoteClaims();
    m_key = K8sUtils::FullResourceName(ns, "PersistentVolumeClaim", "data");
    m_record.engineDetails = hoststub::EngineDetails(m_url, "Configfile", m_kubeconfig);
    m_record.volumeName = m_key;
}

void Host::Data() {
    WriteTree(m_work / "data", m_options.size);
    const std::string key = K8sUtils::FullResourceName(m_options.ns, "Deployment", "sample");
    K8sApp* app = m_tool->GetApp(key);
    if (!app) throw StepFailed("cannot open the sample application");
    g_pauses.Waiting("the sample pod's write stream");
    WriteInto(*app, "data", m_work / "data");
    if (m_options.hooks) {
        fs::create_directories(m_home / "kscripts");
        std::ofstream(m_home / "kscripts" / (m_options.ns + ".data.prescript")) << "sh\nsync\n";
        std::ofstream(m_home / "kscripts" / (m_options.ns + ".data.postscript")) << "sync\n";
    }
}

// Calls one of the host's entry points on the job's record and says what it answered. A
// snap makes a snapshot the job has to remove, until a delete finds it deleted or not there,
// or the cluster shows it gone; what the cluster records of it is learnt once the snap has
// passed. The claims are noted before an unmap removes the mapped clone.
int Host::Call(const char* name) {
    NQSO::SnapInfo* batch[] = {&m_record};
    const std::string phase = name;
    if (phase == "nqso_snapDevices") {
        m_snapshotLeft = true;
        if (!m_embedded) g_leftovers.Add(Made::Snapshot, SnapshotWhat(), SnapshotRemoveHow());
    }
    if (phase == "nqso_deleteSnaps" && m_snapshotLeft) LearnSnapshot();
    if (phase == "nqso_mapSnaps") m_mapped = true;
    if (phase == "nqso_unmapSnaps") NoteClaims();
    m_lastPhase = name;
    g_pauses.Waiting(phase + " on claim data");
    m_lastResult = m_entries.at(name)(batch, 1, nullptr);
    g_pauses.Clear();
    std::printf("    %s: result %d, status %d (%s)\n", name, m_lastResult, m_record.status, Meaning(m_record.status));
    std::fflush(stdout);
    if (phase == "nqso_snapDevices" && m_record.status == NQSO::SNAP_STATUS_SNAPPED) LearnSnapshot();
    if (phase == "nqso_deleteSnaps") {
        const bool deleted =
            m_record.status == NQSO::SNAP_STATUS_DELETED || m_record.status == NQSO::SNAP_STATUS_NOT_FOUND;
        if (deleted || SnapshotGone()) {
            m_snapshotLeft = false;
            g_leftovers.Remove(Made::Snapshot);
            // A delete that failed after the snapshot went left its content, known by its own
            // name from here on.
            if (!deleted && !m_taken.content.empty() && !m_embedded)
                g_leftovers.Add(Made::Content, ContentWhat(), ContentRemoveHow());
        }
    }
    return m_lastResult;
}

// Learns what the cluster records of the snapshot the run took, as far as it has not yet:
// once the snap has passed, and again before a delete, so that a content its delete leaves
// without the snapshot is still known by its own name, and the storage's snapshot by its
// handle. Only a content that names the snapshot back by its uid is taken as its.
void Host::LearnSnapshot() {
    if (!m_taken.handle.empty() || !SnapshotsReadable()) return;
    Look look;
    const std::string name = SnapshotName(), ns = m_options.ns;
    if (m_taken.content.empty()) {
        auto snapshot =
            Read([&](k8sclient& c) { return c.storage_v1_api->readNamespacedVolumeSnapshot(name, ns); }, look);
        if (!snapshot || !snapshot->getMetadata() || !snapshot->getStatus()) return;
        m_taken.uid = snapshot->getMetadata()->getUid();
        m_taken.content = snapshot->getStatus()->getBoundVolumeSnapshotContentName();
        if (m_taken.content.empty()) return;
    }
    const std::string contentName = m_taken.content;
    auto content = Read([&](k8sclient& c) { return c.storage_v1_api->readVolumeSnapshotContent(contentName); }, look);
    auto spec = content ? content->getSpec() : nullptr;
    if (!spec || !content->getMetadata()) return;
    auto bound = spec->getVolumeSnapshotRef();
    if (!bound || bound->getUid() != m_taken.uid) {
        m_taken.content.clear();
        return;
    }
    m_taken.contentUid = content->getMetadata()->getUid();
    m_taken.policy = spec->getDeletionPolicy();
    m_taken.driver = spec->getDriver();
    m_taken.snapshotClass = spec->getVolumeSnapshotClassName();
    if (content->getStatus()) m_taken.handle = content->getStatus()->getSnapshotHandle();
    // The commands that remove the snapshot name its content now.
    if (m_snapshotLeft && !m_embedded) g_leftovers.Add(Made::Snapshot, SnapshotWhat(), SnapshotRemoveHow());
}

// Whether the cluster shows the run's snapshot gone: nothing of its name, or one of another uid.
bool Host::SnapshotGone() {
    if (m_taken.uid.empty() || !SnapshotsReadable()) return false;
    Look look;
    const std::string name = SnapshotName(), ns = m_options.ns;
    auto snapshot = Read([&](k8sclient& c) { return c.storage_v1_api->readNamespacedVolumeSnapshot(name, ns); }, look);
    if (look == Look::Absent) return true;
    return snapshot && snapshot->getMetadata() && snapshot->getMetadata()->getUid() != m_taken.uid;
}

// Once the snapshot has gone, the content it was bound to is to have gone with it (one being
// deleted is waited for): one that is left is named by its own name, with the commands that
// remove it and the storage's snapshot behind it. Once the content has gone, a class that
// retains its snapshots still keeps the storage's snapshot, which the job names by its handle
// with the commands that remove it: the library's delete removes the content alone, as
// another content may stand for the same storage snapshot.
void Host::CheckContent() {
    if (m_snapshotLeft || m_taken.content.empty() || m_embedded) return;
    Look look = Look::Unknown;
    std::string why;
    std::shared_ptr<model::VolumeSnapshotContentV1> content;
    const std::string contentName = m_taken.content;
    const auto lookAt = [&] {
        content = Read([&](k8sclient& c) { return c.storage_v1_api->readVolumeSnapshotContent(contentName); }, look,
                       &why);
        // One of another uid came after the run's; where the run's uid could not be read, the
        // content its snapshot named is taken as the run's.
        if (content && (!content->getMetadata() ||
                        (!m_taken.contentUid.empty() && content->getMetadata()->getUid() != m_taken.contentUid)))
            look = Look::Absent;
    };
    const auto going = [&] { return look == Look::Present && !content->getMetadata()->getDeletionTimestamp().empty(); };
    // A look that fails is taken again, as is one at a content being deleted: a content is
    // named as left only when the cluster shows it there.
    lookAt();
    if (look == Look::Unknown || going()) Await("snapshot content " + contentName + " to be deleted", [&] {
            lookAt();
            return look != Look::Unknown && !going();
        });
    if (look == Look::Absent) {
        g_leftovers.Remove(Made::Content);
        if (m_taken.policy != "Retain" || m_taken.handle.empty()) return;
        // Another content that stands for the same storage snapshot (one made for its handle
        // since) shares it: it is not the run's alone to remove.
        const std::string other = ContentOfHandle();
        if (!other.empty()) {
            Say() << "    the storage keeps snapshot " << m_taken.handle << " of driver " << m_taken.driver
                  << ": snapshot class " << m_taken.snapshotClass << " retains it, and content " << other
                  << " stands for it too" << std::endl;
            return;
        }
        g_leftovers.Add(Made::StorageSnapshot,
                        "snapshot " + m_taken.handle + " of driver " + m_taken.driver + " on the storage of " + m_url +
                            ", which snapshot class " + m_taken.snapshotClass + " retains",
                        StorageSnapshotRemoveHow(), "", false);
        Say() << "    the storage keeps snapshot " << m_taken.handle << " of driver " << m_taken.driver
              << ": snapshot class " << m_taken.snapshotClass << " retains it\n"
              << "    remove it with: " << StorageSnapshotRemoveHow() << std::endl;
        return;
    }
    g_leftovers.Add(Made::Content, ContentWhat(), ContentRemoveHow());
    g_pauses.Clear();
    std::cerr << "    snapshot content " << contentName << " not removed: "
              << (look == Look::Unknown ? "cannot look at it: " + why
                  : going()             ? std::string("still being deleted")
                                        : "its snapshot is gone, its deletion policy " + m_taken.policy + " keeps it")
              << "\n    remove it with: " << ContentRemoveHow() << "\n";
}

// The name of a content that stands for the storage's snapshot the run's content stood for;
// empty when none does, or when the contents cannot be listed.
std::string Host::ContentOfHandle() {
    Look look;
    auto contents = Read([](k8sclient& c) { return c.storage_v1_api->listVolumeSnapshotContent(); }, look);
    if (!contents) return std::string();
    for (const auto& content : contents->getItems()) {
        if (!content || !content->getMetadata() || !content->getSpec()) continue;
        const auto status = content->getStatus();
        const auto source = content->getSpec()->getSource();
        if (content->getSpec()->getDriver() == m_taken.driver &&
            ((status && status->getSnapshotHandle() == m_taken.handle) ||
             (source && source->getSnapshotHandle() == m_taken.handle)))
            return content->getMetadata()->getName();
    }
    return std::string();
}

// Notes the claims of the run's namespace with the volume each is bound to (the map's clone
// among them), so that the volumes are known once the claims have gone: a storage class that
// retains its volumes keeps them then. A refused look is asked again; a volume whose read
// still fails is looked at again at the next note and at the clean-up, and is taken as the
// claim's only when it names the claim back by its uid.
void Host::NoteClaims() {
    // The embedded cluster goes with its storage.
    if (!m_madeNamespace || m_embedded) return;
    std::shared_ptr<model::PersistentVolumeClaimListV1> claims;
    m_claimsListed = Retried([&] {
        claims = List(CORE_LIST(listNamespacedPersistentVolumeClaim), ListOptions{}, m_options.ns);
        return bool(claims);
    });
    if (!claims) return;
    m_liveClaims.clear();
    for (const auto& claim : claims->getItems()) {
        if (!claim || !claim->getMetadata()) continue;
        const std::string uid = claim->getMetadata()->getUid();
        m_liveClaims.insert(uid);
        Claim& noted = m_claims[uid];
        noted.name = claim->getMetadata()->getName();
        if (noted.looked || !claim->getSpec() || claim->getSpec()->getVolumeName().empty()) continue;
        const std::string volumeName = noted.volume = claim->getSpec()->getVolumeName();
        Look look;
        std::shared_ptr<model::PersistentVolumeV1> volume;
        Retried([&] {
            volume = Read([&](k8sclient& c) { return c.core_v1_api->readPersistentVolume(volumeName); }, look);
            return look != Look::Unknown;
        });
        auto spec = volume ? volume->getSpec() : nullptr;
        if (spec && spec->getClaimRef() && spec->getClaimRef()->getUid() == uid) NoteVolume(uid, noted, *volume);
    }
}

// Takes `volume`, which names the claim of `uid` back, as the claim's: one that its class
// retains is among what the job is to remove from here on.
void Host::NoteVolume(const std::string& uid, Claim& claim, const model::PersistentVolumeV1& volume) {
    g_leftovers.Remove(Made::Volume, "claim " + uid);
    claim.volume = volume.getMetadata()->getName();
    claim.looked = true;
    claim.retained = volume.getSpec()->getPersistentVolumeReclaimPolicy() != "Delete";
    if (claim.retained) g_leftovers.Add(Made::Volume, VolumeWhat(claim), VolumeRemoveHow(claim.volume), claim.volume);
}

// Finds the volumes of the run's claims by the claims themselves, not only by what a listing of
// the claims happened to see: each of the cluster's volumes whose claimRef names a claim of the
// run's namespace (which the run made, never an existing one) by its name and uid is that
// claim's. So a volume bound after the last listing that worked (a clone its provisioner binds
// a moment after the map returns), which its class keeps once the claim is gone, is found too,
// also for a claim no listing saw. The volumes are listed only while a claim's volume is not
// known, or once the map was called. When they cannot be listed, a claim whose volume is not
// even known by name is named with the command that finds its volume by the claim's uid and
// switches it; answers why they could not be, empty when they were.
std::string Host::FindVolumes() {
    if (!m_madeNamespace || m_embedded) return std::string();
    bool needed = m_mapped;
    for (const auto& noted : m_claims) needed = needed || !noted.second.looked;
    if (!needed) return std::string();
    Look look;
    std::string why;
    std::shared_ptr<model::PersistentVolumeListV1> volumes;
    Retried([&] {
        volumes = Read([](k8sclient& c) { return c.core_v1_api->listPersistentVolume(); }, look, &why);
        return look != Look::Unknown;
    });
    if (!volumes) {
        for (const auto& noted : m_claims)
            if (Unseen(noted.second))
                g_leftovers.Add(Made::Volume, UnseenVolumeWhat(noted.second), UnseenVolumeRemoveHow(noted.first),
                                "claim " + noted.first);
        return why.empty() ? std::string("no answer") : why;
    }
    for (const auto& volume : volumes->getItems()) {
        auto spec = volume && volume->getMetadata() ? volume->getSpec() : nullptr;
        auto ref = spec ? spec->getClaimRef() : nullptr;
        if (!ref || ref->getNamespace() != m_options.ns || ref->getUid().empty()) continue;
        auto noted = m_claims.find(ref->getUid());
        if (noted == m_claims.end())
            noted = m_claims.emplace(ref->getUid(), Claim{ref->getName(), "", false, false}).first;
        if (noted->second.name != ref->getName() || noted->second.looked) continue;
        NoteVolume(noted->first, noted->second, *volume);
    }
    // Those no volume names have none (so far).
    for (const auto& noted : m_claims)
        if (!noted.second.looked) g_leftovers.Remove(Made::Volume, "claim " + noted.first);
    return std::string();
}

// The volumes of the run's claims that their class retains are the run's own: each is
// switched to Delete, so that the cluster deletes it, with what the storage holds of it, once
// its claim is gone (at once for a claim already gone, which the job waits for; with the
// namespace for one it still holds, also when --keep keeps it until its user deletes it). One
// that is not removed is named with the command that switches it.
void Host::RemoveVolumes(bool namespaceGone) {
    const std::string unlisted = FindVolumes();
    if (!unlisted.empty()) {
        g_pauses.Clear();
        for (const auto& noted : m_claims)
            if (Unseen(noted.second))
                std::cerr << "    " << UnseenVolumeWhat(noted.second)
                          << " not looked for: cannot list the cluster's volumes: " << unlisted
                          << "\n    remove it with: " << UnseenVolumeRemoveHow(noted.first) << "\n";
    }
    std::vector<Claim*> awaited;
    for (auto& noted : m_claims) {
        Claim& claim = noted.second;
        if (claim.volume.empty() || (claim.looked && !claim.retained)) continue;
        const bool claimGone = namespaceGone || (m_claimsListed && !m_liveClaims.count(noted.first));
        Look look;
        std::string why;
        const std::string volumeName = claim.volume;
        std::shared_ptr<model::PersistentVolumeV1> volume;
        const auto lookAt = [&] {
            volume = Read([&](k8sclient& c) { return c.core_v1_api->readPersistentVolume(volumeName); }, look, &why);
            return look != Look::Unknown;
        };
        if (!lookAt()) Await("volume " + volumeName, lookAt);
        auto spec = volume ? volume->getSpec() : nullptr;
        if (look == Look::Absent || (spec && (!spec->getClaimRef() || spec->getClaimRef()->getUid() != noted.first))) {
            g_leftovers.Remove(Made::Volume, claim.volume);
            continue;
        }
        if (!spec) {
            why = "cannot look at it: " + why;
        } else if (spec->getPersistentVolumeReclaimPolicy() == "Delete" && !claim.looked) {
            continue;  // the cluster deletes it with its claim
        } else if (spec->getPersistentVolumeReclaimPolicy() != "Delete") {
            const CYmError e =
                K8sUtils::Update(k8s_meta_t(claim.volume, "PersistentVolume", ""), K8sUtils::PV_RECLAIM_DELETE);
            if (e.IsError())
                why = "its reclaim policy " + spec->getPersistentVolumeReclaimPolicy() + " keeps it: " + e.AsString();
        }
        if (!why.empty()) {
            g_leftovers.Add(Made::Volume, VolumeWhat(claim), VolumeRemoveHow(claim.volume), claim.volume);
            g_pauses.Clear();
            std::cerr << "    volume " << claim.volume << " of claim " << m_options.ns << "/" << claim.name
                      << " not removed: " << why << "\n    remove it with: " << VolumeRemoveHow(claim.volume) << "\n";
            continue;
        }
        if (claimGone)
            awaited.push_back(&claim);
        else
            g_leftovers.Remove(Made::Volume, claim.volume);
    }
    if (awaited.empty()) return;
    Await("the volumes of the run's claims to be deleted", [&] {
        for (auto it = awaited.begin(); it != awaited.end();) {
            Look look;
            const std::string volumeName = (*it)->volume;
            Read([&](k8sclient& c) { return c.core_v1_api->readPersistentVolume(volumeName); }, look);
            if (look != Look::Absent) {
                ++it;
                continue;
            }
            Say() << "    removed volume " << volumeName << " of claim " << m_options.ns << "/" << (*it)->name
                  << ", which its class retains" << std::endl;
            g_leftovers.Remove(Made::Volume, volumeName);
            it = awaited.erase(it);
        }
        return awaited.empty();
    });
    for (const Claim* claim : awaited) {
        g_leftovers.Add(Made::Volume, VolumeWhat(*claim), VolumeRemoveHow(claim->volume), claim->volume);
        g_pauses.Clear();
        std::cerr << "    volume " << claim->volume << " of claim " << m_options.ns << "/" << claim->name
                  << " not removed: still there, its reclaim policy switched to Delete\n"
                  << "    remove it with: " << VolumeRemoveHow(claim->volume) << "\n";
    }
}

void Host::Phase(const char* name, int expectResult, int expectStatus) {
    const int before = m_record.status;
    Call(name);
    StopIfInterrupted();
    if (m_lastResult != expectResult)
        throw StepFailed(std::string(name) + " answered " + std::to_string(m_lastResult) + ", expected " +
                         std::to_string(expectResult));
    const int want = expectStatus < 0 ? before : expectStatus;
    if (m_record.status != want)
        throw StepFailed(std::string(name) + " left status " + std::to_string(m_record.status) + " (" +
                         Meaning(m_record.status) + "), expected " + std::to_string(want) + " (" + Meaning(want) + ")");
}

void Host::CheckMapped() {
    // The claim the map made is the host's: it is read where it is, through a worker pod that
    // mounts it, and no restore of the application's snapshot is made over it.
    const std::string mapped = K8sUtils::FullResourceName(m_options.ns, "PersistentVolumeClaim", m_record.mappedName);
    const std::string reader = "read";
    g_pauses.Waiting("the worker pod that reads claim " + m_record.mappedName);
    Check(m_tool->CreateAppFromSnapshot(mapped, reader, false, false), "CreateAppFromSnapshot");
    K8sApp* worker = m_tool->GetWorker(mapped, reader);
    if (!worker || worker->GetInfo().volumes.empty()) throw StepFailed("no worker pod for " + m_record.mappedName);
    ReadFrom(*worker, worker->GetInfo().volumes.front().meta.name, m_work / "restored");
    Check(m_tool->DeleteSnapshotApp(mapped, reader, false, false, false), "DeleteSnapshotApp");
    FILE* diff = popen(("diff -r --no-dereference " + Quote((m_work / "data").string()) + " " +
                        Quote((m_work / "restored").string()) + " 2>&1").c_str(), "r");
    std::string differences;
    char line[4096];
    while (diff && fgets(line, sizeof line, diff)) differences += line;
    const int status = diff ? pclose(diff) : -1;
    // A difference diff found and told is a verdict, signal or not; otherwise a signal stops the
    // compare with none: the terminal's signals end diff too, before it has compared anything.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1 && !differences.empty())
        throw StepFailed("the mapped snapshot differs from the data written:\n" + differences);
    StopIfInterrupted();
    if (status != 0)
        throw StepFailed("cannot compare the mapped snapshot with the data written: " +
                         (status == -1          ? std::string("cannot run diff")
                          : WIFSIGNALED(status) ? "diff ended by signal " + std::to_string(WTERMSIG(status))
                                                : "diff answered " + std::to_string(WEXITSTATUS(status))) +
                         (differences.empty() ? "" : ":\n" + differences));
    Say() << "    the mapped snapshot holds the data written, byte for byte" << std::endl;
}

void Host::Unmap() {
    m_tool.reset();
    Phase("nqso_unmapSnaps", 0, NQSO::SNAP_STATUS_UNMAPPED);
    if (!m_record.mappedName.empty()) throw StepFailed("mapped name left: " + m_record.mappedName);
    const std::string s = "data-" + m_id;
    for (const char* kind : {"Pod", "PersistentVolumeClaim"}) {
        bool exists = true;
        Check(K8sUtils::DoesExist(k8s_meta_t(s, kind, m_options.ns), exists, nullptr), "existence check");
        if (exists) throw StepFailed(std::string(kind) + " " + s + " still there");
    }
}

// The command that removes the job's namespace.
std::string Host::RemoveHow() const {
    return Kubectl() + " delete namespace " + Quote(m_options.ns);
}

// The library's debug lines from the `from`th on, on standard error.
void SayDebug(const std::vector<hoststub::DebugLine>& lines, size_t from) {
    g_pauses.Clear();
    for (size_t i = from; i < lines.size(); ++i)
        std::cerr << "  log [" << lines[i].level << "] " << lines[i].tag << ": " << lines[i].text << "\n";
}

const char kDeletionDelete[] = R"({"spec":{"deletionPolicy":"Delete"}})";

// The commands that remove the snapshot the run took with all its class keeps of it: under a
// class that retains its snapshots the content, and the storage's own snapshot behind it,
// stay when only the snapshot is deleted, unless the content is first told to go with it.
// The content is named by its own name once the job knows it.
std::string Host::SnapshotRemoveHow() const {
    const std::string kubectl = Kubectl();
    const std::string snapshot = Quote(SnapshotName()) + " -n " + Quote(m_options.ns);
    const std::string content =
        m_taken.content.empty()
            ? "\"$(" + kubectl + " get volumesnapshot " + snapshot +
                  " -o jsonpath='{.status.boundVolumeSnapshotContentName}')\""
            : Quote(m_taken.content);
    return kubectl + " patch volumesnapshotcontent " + content + " --type merge -p " + Quote(kDeletionDelete) +
           // Known by its name, a content whose patch fails is not left behind by the delete.
           (m_taken.content.empty() ? "; " : " && ") + kubectl + " delete volumesnapshot " + snapshot;
}

// The commands that remove a content left without its snapshot, and the storage's snapshot
// behind it: told to go with its storage snapshot, then deleted.
std::string Host::ContentRemoveHow() const {
    const std::string kubectl = Kubectl();
    return kubectl + " patch volumesnapshotcontent " + Quote(m_taken.content) + " --type merge -p " +
           Quote(kDeletionDelete) + " && " + kubectl + " delete volumesnapshotcontent " + Quote(m_taken.content);
}

// The commands that remove the storage's snapshot once no content stands for it: a content
// made for its handle (under the name of the one that went) that goes with it, then deleted.
std::string Host::StorageSnapshotRemoveHow() const {
    using web::json::value;
    value content = value::object();
    content["apiVersion"] = value::string("snapshot.storage.k8s.io/v1");
    content["kind"] = value::string("VolumeSnapshotContent");
    content["metadata"]["name"] = value::string(m_taken.content);
    content["spec"]["deletionPolicy"] = value::string("Delete");
    content["spec"]["driver"] = value::string(m_taken.driver);
    content["spec"]["source"]["snapshotHandle"] = value::string(m_taken.handle);
    content["spec"]["volumeSnapshotRef"]["name"] = value::string(SnapshotName());
    content["spec"]["volumeSnapshotRef"]["namespace"] = value::string(m_options.ns);
    const std::string kubectl = Kubectl();
    // Run later, the command looks first: a content made for the handle since (one that
    // imports the snapshot elsewhere) shares the storage's snapshot, which then stays its.
    const std::string handle = "\"" + m_taken.handle + "\"";
    const std::string holders = "{.items[?(@.status.snapshotHandle==" + handle + ")].metadata.name}" +
                                "{.items[?(@.spec.source.snapshotHandle==" + handle + ")].metadata.name}";
    return "held=$(" + kubectl + " get volumesnapshotcontent -o jsonpath=" + Quote(holders) +
           ") && if [ -n \"$held\" ]; then echo \"content $held stands for it: left to it\"; else printf '%s\\n' " +
           Quote(content.serialize()) + " | " + kubectl + " create -f - && " + kubectl +
           " delete volumesnapshotcontent " + Quote(m_taken.content) + "; fi";
}

// The command that removes a volume its class retains: switched to Delete, it is deleted by
// the cluster, with what the storage holds of it, once its claim is gone.
std::string Host::VolumeRemoveHow(const std::string& volume) const {
    return Kubectl() + " patch persistentvolume " + Quote(volume) + " --type merge -p " +
           Quote(R"({"spec":{"persistentVolumeReclaimPolicy":"Delete"}})");
}

// The command that finds the volume of a claim by the claim's uid, which its claimRef names,
// and switches it to Delete, so that the cluster deletes it once the claim is gone; it says so
// when no volume names the claim.
std::string Host::UnseenVolumeRemoveHow(const std::string& uid) const {
    const std::string kubectl = Kubectl();
    return "v=$(" + kubectl + " get persistentvolumes -o jsonpath=" +
           Quote("{.items[?(@.spec.claimRef.uid==\"" + uid + "\")].metadata.name}") +
           ") && if [ -n \"$v\" ]; then " + kubectl + " patch persistentvolume \"$v\" --type merge -p " +
           Quote(R"({"spec":{"persistentVolumeReclaimPolicy":"Delete"}})") +
           "; else echo \"no volume names claim " + uid + "\"; fi";
}

// Removes what the job made, as at its end: the snapshot the run took through the host's
// delete, as a passing run deletes it (its content is then to be gone too), then the
// namespace, the volumes of its claims that their class retains, the embedded cluster and the
// work folder. Says what it could not remove and how, and fails naming what is left.
void Host::Cleanup(const hoststub::CaptureDebug& debug) {
    // The volumes first: what a second signal lists names them from here on.
    NoteClaims();
    FindVolumes();
    if (m_snapshotLeft) {
        const size_t seen = debug.lines().size();
        Call("nqso_deleteSnaps");
        if (m_record.status != NQSO::SNAP_STATUS_DELETED && m_record.status != NQSO::SNAP_STATUS_NOT_FOUND) {
            g_pauses.Clear();
            std::cerr << "    snapshot " << SnapshotName()
                      << (m_snapshotLeft ? " not removed" : " gone, its delete unfinished")
                      << ": nqso_deleteSnaps answered " << m_lastResult << ", status " << m_record.status << " ("
                      << Meaning(m_record.status) << ")\n";
            SayDebug(debug.lines(), seen);
            if (m_snapshotLeft && !m_embedded) std::cerr << "    remove it with: " << SnapshotRemoveHow() << "\n";
        }
    }
    CheckContent();
    bool namespaceGone = false;
    if (m_madeNamespace && m_options.keep) {
        Say() << "    kept namespace " << m_options.ns << std::endl;
    } else if (m_madeNamespace && m_snapshotLeft && !m_embedded) {
        // Deleted with its namespace, the snapshot would leave a content its class retains
        // without a name that finds it.
        std::cerr << "    namespace " << m_options.ns << " not removed: it holds snapshot " << SnapshotName()
                  << ", which is to go first\n"
                  << "    remove it with: " << RemoveHow() << "\n";
    } else if (m_madeNamespace) {
        const CYmError e = K8sUtils::Delete(k8s_meta_t(m_options.ns, "Namespace", ""));
        if (!e.IsError()) {
            namespaceGone = true;
            g_leftovers.Remove(Made::Namespace);
        } else {
            g_pauses.Clear();
            std::cerr << "    namespace " << m_options.ns << " not removed: " << e.AsString() << "\n";
            if (!m_embedded) std::cerr << "    remove it with: " << RemoveHow() << "\n";
        }
    }
    RemoveVolumes(namespaceGone);
    // Its state folder is in the work folder: the cluster stops first.
    m_embedded.reset();
    std::error_code error;
    fs::remove_all(m_work, error);
    if (!error && !fs::exists(m_work, error)) {
        g_leftovers.Remove(Made::Work);
    } else {
        g_pauses.Clear();
        std::cerr << "    work folder " << m_work.string() << " not removed: " << error.message() << "\n"
                  << "    remove it with: rm -rf " << Quote(m_work.string()) << "\n";
    }
    const std::string left = g_leftovers.Names();
    if (!left.empty()) throw StepFailed("not removed: " + left);
}

int Host::Run() {
    CatchSignals();
    const std::string pattern = TempRoot() + "/nqk8s-host-XXXXXX";
    std::vector<char> folder(pattern.begin(), pattern.end());
    folder.push_back('\0');
    if (!mkdtemp(folder.data())) {
        const int error = errno;
        return Usage("cannot make a work folder in " + TempRoot() + ": " + std::strerror(error));
    }
    m_work = folder.data();
    g_leftovers.Add(Made::Work,
                    "work folder " + m_work.string() +
                        (m_options.kubeconfig.empty() ? " (with the embedded cluster's state folder)" : ""),
                    "rm -rf " + Quote(m_work.string()));
    m_home = m_work / "home";
    fs::create_directories(m_home);
    hoststub::SetHomeDirectory(m_home.string());
    // The job's pauses are its own (Pauses): the stand-in's sleep returns at once.
    hoststub::RecordSleeps ownPauses(false);
    hoststub::SetSleepHook([&ownPauses](uint32_t ms) {
        ownPauses.clear();
        g_pauses.Pause(ms);
    });
    g_pauses.Limit(m_options.waitLimitMs);
    const auto start = std::chrono::steady_clock::now();
    hoststub::CaptureLog log;
    hoststub::CaptureDebug debug;
    std::string failure, interrupted;
    try {
        Step("0. load the library", [&] { Load(); });
        Step("1. cluster", [&] { Cluster(); });
        Step("2. sample application", [&] { Sample(); });
        Step("3. data", [&] { Data(); });
        Step("4. prepare", [&] {
            Phase("nqso_prepareDevices", 0, NQSO::SNAP_STATUS_PREPARED);
            m_id = m_record.values[NQSO::SNAPINFO_KEY_SNAP_UUID];
            if (m_id.empty()) throw StepFailed("no snapshot id under key 6");
            Say() << "    snapshot id " << m_id << std::endl;
        });
        Step("5. snap, change the live data, reconcile", [&] {
            Phase("nqso_snapDevices", 0, NQSO::SNAP_STATUS_SNAPPED);
            fs::create_directories(m_work / "change");
            std::ofstream(m_work / "change" / "with space.txt") << "rewritten after the snapshot\n";
            std::ofstream(m_work / "change" / "added.txt") << "added after the snapshot\n";
            K8sApp* app = m_tool->GetApp(K8sUtils::FullResourceName(m_options.ns, "Deployment", "sample"));
            if (!app) throw StepFailed("cannot open the sample application");
            g_pauses.Waiting("the sample pod's write stream");
            WriteInto(*app, "data", m_work / "change");
            Phase("nqso_reconcileSnaps", 0, -1);
        });
        Step("6. map", [&] {
            Phase("nqso_mapSnaps", 0, NQSO::SNAP_STATUS_MAPPED);
            NoteClaims();
            if (m_record.mappedName != "data-" + m_id) throw StepFailed("mapped name " + m_record.mappedName);
        });
        Step("7. read the mapped snapshot", [&] { CheckMapped(); });
        Step("8. unmap", [&] { Unmap(); });
        Step("9. delete, reconcile", [&] {
            Phase("nqso_deleteSnaps", 0, NQSO::SNAP_STATUS_DELETED);
            Phase("nqso_reconcileSnaps", 2, NQSO::SNAP_STATUS_MISSING);
        });
    } catch (const Interrupted& e) {
        interrupted = e.what();
    } catch (const StepFailed& e) {
        failure = e.what();
    } catch (const std::exception& e) {
        failure = std::string("unexpected: ") + e.what();
    }
    if (!interrupted.empty()) {
        std::cerr << "INTERRUPTED: " << interrupted << "\n";
    } else if (!failure.empty()) {
        std::cerr << "FAILED at " << failure << "\n";
        if (m_lastResult >= 0)
            std::cerr << "  last phase " << m_lastPhase << ": result " << m_lastResult << ", status " << m_record.status
                      << " (" << Meaning(m_record.status) << ")\n";
        if (m_madeNamespace) {
            const std::string waiting = NotStarted(m_options.ns);
            if (!waiting.empty()) std::cerr << "  not started in namespace " << m_options.ns << ": " << waiting << "\n";
        }
        SayDebug(debug.lines(), 0);
        for (const auto& l : log.lines()) std::cerr << "  log [" << l.level << "] " << l.function << ": " << l.text << "\n";
        bool unsupported = failure.find("snap not supported") != std::string::npos;
        for (const auto& l : debug.lines()) unsupported = unsupported || l.text.find("snap not supported") != std::string::npos;
        if (unsupported) std::cerr << "  hint: the storage class has no snapshot class; choose one with --storage-class\n";
    }
    m_tool.reset();
    g_pauses.Describe(nullptr);
    g_pauses.Cleaning();
    std::string cleanupFailure;
    try {
        Step("10. clean up", [&] { Cleanup(debug); }, false);
    } catch (const StepFailed& e) {
        cleanupFailure = e.what();
    } catch (const std::exception& e) {
        cleanupFailure = std::string("10. clean up: unexpected: ") + e.what();
    }
    hoststub::SetSleepHook(nullptr);
    // A signal during the clean-up finds it under way: it ends as it would have, and the
    // status says that the job was stopped.
    if (interrupted.empty() && InterruptRequested())
        std::cerr << "INTERRUPTED: interrupted by " << SignalName() << " at 10. clean up\n";
    if (!cleanupFailure.empty()) std::cerr << "FAILED at " << cleanupFailure << "\n";
    if (InterruptRequested()) return 128 + g_firstSignal.load();
    if (!failure.empty() || !cleanupFailure.empty()) return 1;
    std::printf("job passed in %.2f s (%s)\n", Seconds(start), g_pauses.Total().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An empty value is no choice either: `--kubeconfig "$KUBECONFIG"` with the variable
        // unset would otherwise test the embedded cluster in place of the one meant.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc || !*argv[i + 1]) return false;
            into = argv[++i];
            return true;
        };
        std::string size;
        if (arg == "--kubeconfig") {
            if (!value(o.kubeconfig)) return Usage("--kubeconfig needs a file");
        } else if (arg == "--namespace") {
            if (!value(o.ns)) return Usage("--namespace needs a name");
        } else if (arg == "--storage-class") {
            if (!value(o.storageClass)) return Usage("--storage-class needs a name");
        } else if (arg == "--image") {
            if (!value(o.image)) return Usage("--image needs an image");
        } else if (arg == "--size") {
            if (!value(size) || !ParseSize(size, o.size))
                return Usage("--size needs a whole number of bytes above zero, with Ki, Mi or Gi if wanted, such as 32Mi" +
                             (size.empty() ? std::string() : ", not " + size));
        } else if (arg == "--wait-limit") {
            uint64_t seconds = 0;
            if (!value(size) || !ParseCount(size, seconds) || seconds == 0 || seconds > UINT64_MAX / 1000)
                return Usage("--wait-limit needs a number of seconds, such as 60");
            o.waitLimitMs = seconds * 1000;
        } else if (arg == "--no-hooks") {
            o.hooks = false;
        } else if (arg == "--keep") {
            o.keep = true;
        } else if (arg == "--help" || arg == "-h") {
            Usage("runs a snapshot's whole life through the library's entry points");
            return 0;
        } else {
            return Usage("unknown option " + arg);
        }
    }
    const std::string room = RoomFor(o.size, o.kubeconfig.empty());
    if (!room.empty()) return Usage(room);
    // A reader gone (a local tar ended by the terminal's Ctrl-C) is an error of the write,
    // not the end of the job.
    signal(SIGPIPE, SIG_IGN);
    return Host(o).Run();
}
