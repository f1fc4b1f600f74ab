#include "client/KubeShell.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "client/Hex.h"
#include "client/PodCommands.h"

namespace io {
namespace kubernetes {
namespace client {

namespace {

using Clock = std::chrono::steady_clock;

// One piece of what the terminal showed: text, or one of the shell's reports (its first
// letter as kind, the fields after it), or 'X' when the connection ended.
struct Piece {
    char kind = 'T';
    std::string text;
    std::vector<std::string> fields;
};

std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t to = text.find(at, from);
        parts.push_back(text.substr(from, to == std::string::npos ? std::string::npos : to - from));
        if (to == std::string::npos) return parts;
        from = to + 1;
    }
}

std::string makeTag() { return "nq" + randomHex(8); }

// Keeps the last `keep` bytes of a line's output (twice that before it trims, so that a
// long output is not moved at every piece), counting what goes.
void keepLast(std::string& text, size_t keep, size_t& dropped, bool final) {
    if (text.size() <= (final ? keep : 2 * keep)) return;
    const size_t cut = text.size() - keep;
    text.erase(0, cut);
    dropped += cut;
}

void crlfToLf(std::string& text) {
    size_t out = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        text[out++] = text[i];
    }
    text.resize(out);
}

}  // namespace

// Splits the terminal's output into text and the shell's reports, on the connection's
// threads; the caller's thread takes the pieces and keeps what they tell.
class ShellListener : public K8sWSListener {
public:
    void setTag(const std::string& tag) { m_prefix = std::string(commands::kShellReport) + tag + ";"; }

    void bytesMessage(const char* data, size_t size) override { append(data, size); }
    void textMessage(const char* data, size_t size) override { append(data, size); }

    void close(int status, const std::string& reason, const std::error_code& error) override {
        K8sWSListener::close(status, reason, error);
        std::lock_guard<std::mutex> lock(m_lock);
        flushText();
        Piece end;
        end.kind = 'X';
        m_pieces.push_back(end);
        m_changed.notify_all();
    }

    // Waits for pieces until `until`; returns those that came (none at the deadline).
    std::deque<Piece> take(Clock::time_point until) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_until(lock, until, [this] { return !m_pieces.empty(); });
        std::deque<Piece> taken;
        taken.swap(m_pieces);
        return taken;
    }

    void complete(const std::string& out, int code) {
        setResponse(out);
        set_err_code(code);
    }

    // What the reports told so far; the caller's thread alone reads and writes these.
    std::set<std::string> shells;               // pids that printed our prompt
    std::map<std::string, std::string> waited;  // pid -> key of its last wait report
    bool seesShells = false;  // the watcher has shown a shell waiting for the terminal
    // A wait report of a shell came after the last prompt: the key of the shell's wait
    // there is known.
    bool settled = false;
    // Set for a line typed once settled: a shell that waits anew without a prompt waits
    // in a read of its own (the builtin read, a command substitution reading the terminal).
    bool shellWaits = false;
    bool echo = true;                           // the terminal still echoes input
    bool watcher = false;                       // "H;ok" came
    bool watcherKnown = false;                  // "H;..." came
    bool ended = false;

private:
    void append(const char* data, size_t size) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_raw.append(data, size);
        parse();
        m_changed.notify_all();
    }

    void text(const std::string& piece) { m_text += piece; }

    void flushText() {
        if (m_text.empty()) return;
        Piece p;
        p.text.swap(m_text);
        m_pieces.push_back(std::move(p));
    }

    // Holds back what may be the start of a report until it is whole.
    void parse() {
        size_t pos = 0;
        const size_t size = m_raw.size();
        while (pos < size) {
            size_t esc = m_raw.find('\033', pos);
            if (esc == std::string::npos) {
                text(m_raw.substr(pos));
                pos = size;
                break;
            }
            text(m_raw.substr(pos, esc - pos));
            const size_t avail = size - esc;
            if (avail < m_prefix.size()) {
                if (m_raw.compare(esc, avail, m_prefix, 0, avail) == 0) {
                    pos = esc;
                    break;
                }
                text("\033");
                pos = esc + 1;
                continue;
            }
            if (m_raw.compare(esc, m_prefix.size(), m_prefix) != 0) {
                text("\033");
                pos = esc + 1;
                continue;
            }
            size_t bel = m_raw.find('\007', esc + m_prefix.size());
            if (bel == std::string::npos) {
                // Reports are short; a long run without an end is not one.
                if (avail > 512) {
                    text("\033");
                    pos = esc + 1;
                    continue;
                }
                pos = esc;
                break;
            }
            std::string body = m_raw.substr(esc + m_prefix.size(), bel - esc - m_prefix.size());
            flushText();
            Piece p;
            p.kind = body.empty() ? '?' : body[0];
            p.fields = split(body, ';');
            m_pieces.push_back(std::move(p));
            pos = bel + 1;
        }
        m_raw.erase(0, pos);
        flushText();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_prefix;
    std::string m_raw;
    std::string m_text;
    std::deque<Piece> m_pieces;
};

namespace {

enum class Outcome { Pending, Done };

// What one piece means for the line being waited for. A shell (a process that prints our
// prompt) waiting at its prompt is answered by the prompt, which tells the status too and
// comes before any report of that wait; a shell that waits for the terminal without one
// reads it itself and has done with the line. A wait report is news only with a key not
// seen before for that process, since a report sent before the line was read may arrive
// after the line was typed; for a shell, only once the key of its wait at the prompt is
// known (settled), which the first report after a prompt may not yet tell.
Outcome consider(ShellListener& l, const Piece& p, std::string& out, int& code, bool& unsure) {
    auto field = [&](size_t i) { return i < p.fields.size() ? p.fields[i] : std::string(); };
    switch (p.kind) {
        case 'T':
            out += p.text;
            return Outcome::Pending;
        case 'P':
            l.shells.insert(field(2));
            l.settled = false;
            code = std::atoi(field(1).c_str());
            return Outcome::Done;
        case 'C':
            l.settled = false;
            code = 0;
            return Outcome::Done;
        case 'W':
        case 'U': {
            const std::string pid = field(2), key = field(1);
            auto seen = l.waited.find(pid);
            const bool news = seen == l.waited.end() || seen->second != key;
            l.waited[pid] = key;
            if (l.shells.count(pid)) {
                l.seesShells = true;
                l.settled = true;
                if (!l.shellWaits) return Outcome::Pending;
            }
            if (!news) return Outcome::Pending;
            if (p.kind == 'W') {
                code = 0;
                return Outcome::Done;
            }
            unsure = true;
            return Outcome::Pending;
        }
        case 'B':
        case 'S':
            unsure = !l.watcher;
            return Outcome::Pending;
        case 'E':
            l.echo = field(1) != "0";
            return Outcome::Pending;
        case 'H':
            l.watcherKnown = true;
            l.watcher = field(1) == "ok";
            return Outcome::Pending;
        case 'X': {
            l.ended = true;
            const int status = l.exitStatus();
            code = status > 0 ? status : -1;
            return Outcome::Done;
        }
        default:
            return Outcome::Pending;
    }
}

}  // namespace

K8sShell::K8sShell(std::shared_ptr<api::ApiClient> client, const std::string& ns, const std::string& pod,
                   const std::string& container, const std::string& command, std::chrono::milliseconds idleLimit)
    : K8sExec(std::move(client), std::make_shared<ShellListener>()), m_tag(makeTag()) {
    shell().setTag(m_tag);
    setIdleLimit(idleLimit);
    asyncexec(ns, pod, {"sh"}, container, true, true);
    setUp();
    // Between lines the shell may stay open and quiet for as long as its owner likes; only
    // a running line is watched (run turns the watch on).
    ws.watchIdle(false);
    if (shell().ended) return;
    if (command.empty()) {
        shell().complete("", 0);
        return;
    }
    std::string out;
    run(command, out);
}

K8sShell::~K8sShell() = default;

ShellListener& K8sShell::shell() { return *static_cast<ShellListener*>(listener.get()); }

void K8sShell::setUp() {
    ShellListener& l = shell();
    std::string setup = commands::shellSetup(m_tag) + "\n";
    std::string ignored;
    int code = -1;
    bool unsure = false, prompted = false;
    if (write(setup.data(), setup.size()) != 0) {
        l.complete(l.failureText(), -1);
        l.ended = true;
        return;
    }
    // What the terminal shows before the first prompt of ours (the default prompt, the
    // echo of the setup) is no one's output.
    while (!prompted) {
        for (const Piece& p : l.take(Clock::time_point::max())) {
            if (consider(l, p, ignored, code, unsure) == Outcome::Done) {
                if (l.ended) {
                    l.complete(l.failureText(), code);
                    return;
                }
                prompted = prompted || p.kind == 'P';
            }
        }
    }
    // The watcher reports as soon as it runs, then where the shell waits; one that never
    // does leaves the quiet time, and one that cannot see the shell's own wait leaves the
    // shell's reads unseen.
    const Clock::time_point until = Clock::now() + kQuietTime;
    while ((!l.watcherKnown || (l.watcher && !l.settled)) && Clock::now() < until) {
        for (const Piece& p : l.take(until)) {
            if (consider(l, p, ignored, code, unsure) == Outcome::Done && l.ended) {
                l.complete(l.failureText(), code);
                return;
            }
        }
    }
}

int K8sShell::run(const std::string& line, std::string& out) {
    ShellListener& l = shell();
    out.clear();
    if (l.ended || !connected()) return -1;
    std::string ignored;
    int code = -1;
    bool unsure = false;
    // What came since the last line was answered still tells where the shell stands; its
    // text belongs to no line.
    for (const Piece& p : l.take(Clock::now())) consider(l, p, ignored, code, unsure);
    if (l.ended) return -1;
    // The watcher looks every 200 ms: after a prompt, its report of the shell waiting
    // there is waited for, or that report, arriving after the line, would pass for the
    // shell reading the terminal itself.
    if (l.seesShells && !l.settled) {
        const Clock::time_point until = Clock::now() + kQuietTime;
        while (!l.settled && !l.ended && Clock::now() < until)
            for (const Piece& p : l.take(until)) consider(l, p, ignored, code, unsure);
        if (l.ended) return -1;
    }
    l.shellWaits = l.settled;
    l.reset();
    unsure = !l.watcher;
    code = -1;
    std::string text;
    size_t dropped = 0;
    Clock::time_point quietFrom = Clock::now();
    const std::string typed = line + "\n";
    // The line is watched until it is answered: a pod that stops answering ends the wait at
    // the idle limit, by closing the connection (an 'X' piece).
    ws.watchIdle(true);
    bool done = write(typed.data(), typed.size()) != 0;
    if (done) {
        // The terminal is gone: the pieces up to the end tell how it ended.
        for (;;) {
            bool over = false;
            for (const Piece& p : l.take(Clock::time_point::max()))
                if (consider(l, p, text, code, unsure) == Outcome::Done && l.ended) over = true;
            keepLast(text, kOutputKept, dropped, false);
            if (over) break;
        }
    }
    while (!done) {
        const Clock::time_point until = unsure ? quietFrom + kQuietTime : Clock::time_point::max();
        auto pieces = l.take(until);
        if (pieces.empty()) {
            if (unsure && Clock::now() >= quietFrom + kQuietTime) {
                code = 0;
                done = true;
            }
            continue;
        }
        for (const Piece& p : pieces) {
            if (done) {
                // After the answer: still news of where the shell stands, not output.
                int later = 0;
                consider(l, p, ignored, later, unsure);
                continue;
            }
            if (p.kind == 'T' || p.kind == 'U') quietFrom = Clock::now();
            if (consider(l, p, text, code, unsure) == Outcome::Done) done = true;
        }
        keepLast(text, kOutputKept, dropped, false);
    }
    ws.watchIdle(false);
    l.shellWaits = false;
    crlfToLf(text);
    if (dropped == 0 && l.echo && text.compare(0, line.size() + 1, line + "\n") == 0) text.erase(0, line.size() + 1);
    keepLast(text, kOutputKept, dropped, true);
    if (dropped > 0) text = "[" + std::to_string(dropped) + " bytes of output left out]\n" + text;
    out = text;
    l.complete(out, code);
    return code;
}

int K8sShell::write(const char* data, size_t length) {
    std::string frame(1, static_cast<char>(K8sWSListener::StdIn));
    frame.append(data, length);
    return send(frame.data(), frame.size()) ? 0 : -1;
}

void K8sShell::close() {
    K8sExec::close();
    waitforclose();
}

}  // namespace client
}  // namespace kubernetes
}  // namespace io
