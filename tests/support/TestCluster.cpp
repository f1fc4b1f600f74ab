/*
 * Runs the test cluster server as a child process and drives it over HTTPS. The constructor makes
 * a private state folder, forks and execs the Python server with its stdout on a pipe and its
 * stderr in server.log, waits for a first line of the form "READY <url> <httpUrl>", then reads
 * credentials from cluster.json in that folder. Control methods build JSON bodies and send them
 * through control(), which throws on any status outside 2xx, while api() takes the same call()
 * path with the admin token. stop() runs both when construction fails and in the destructor; it
 * kills the server's process group and removes the state folder.
 */
#include "tests/support/TestCluster.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <cpprest/http_client.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef NQ_SOURCE_DIR
#error "NQ_SOURCE_DIR must be defined"
#endif
#ifndef NQ_TOOLS_BIN
// With an empty tools folder, kubectl() first looks for "/kubectl" and, when that does not exist,
// runs whatever "kubectl" the shell finds on PATH.
#define NQ_TOOLS_BIN ""
#endif
#ifndef NQ_PYTHON
#define NQ_PYTHON "/usr/bin/python3"
#endif

namespace nqtest {
namespace {

namespace fs = std::filesystem;
using web::json::value;

// Bounds the wait for the server's READY line in start().
constexpr auto kStartTimeout = std::chrono::seconds(90);
// How long stop() waits after SIGTERM before it kills the whole process group.
constexpr auto kStopTimeout = std::chrono::seconds(15);

// A file that cannot be opened yields empty text, not an exception.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keeps the last n characters, e.g. characters 6000..9999 of a 10000-character log, so an error
// message shows the end of the output.
std::string tail(const std::string& text, size_t n = 4000) {
    return text.size() > n ? text.substr(text.size() - n) : text;
}

// Wraps s in single quotes for the shell; an embedded quote closes the quoting, is escaped and
// reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Uses TMPDIR unless it is unset or empty; mkdtemp overwrites the XXXXXX in place, hence the
// writable, NUL-terminated buffer.
std::string makeStateDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nqtest-cluster-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    return buf.data();
}

// Waits for the server to exit, at most `budget`; true once it is gone.
bool waitExit(pid_t pid, std::chrono::milliseconds budget) {
    auto end = std::chrono::steady_clock::now() + budget;
    while (true) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Certificates are still validated, with the cluster's CA PEM added to the TLS context so its
// self-issued server certificate is accepted.
web::http::client::http_client makeClient(const std::string& base, const std::string& caPem) {
    web::http::client::http_client_config cfg;
    cfg.set_timeout(std::chrono::seconds(60));
    cfg.set_validate_certificates(true);
    cfg.set_ssl_context_callback([caPem](boost::asio::ssl::context& ctx) {
        ctx.add_certificate_authority(boost::asio::buffer(caPem.data(), caPem.size()));
    });
    return web::http::client::http_client(base, cfg);
}

// Makes a fresh client per call. The status goes to *code before the body is read; an empty body
// becomes JSON null, and a body that is not JSON is returned as a string value so error pages
// still reach the caller.
value call(const std::string& base, const std::string& caPem, const std::string& method,
           const std::string& path, const value& body, const std::string& bearer, int* code) {
    auto client = makeClient(base, caPem);
    web::http::http_request req(method);
    req.set_request_uri(path);
    if (!bearer.empty()) req.headers().add("Authorization", "Bearer " + bearer);
    req.headers().add("Accept", "application/json");
    if (!body.is_null()) req.set_body(body);
    auto resp = client.request(req).get();
    if (code) *code = resp.status_code();
    auto text = resp.extract_string(true).get();
    if (text.empty()) return value::null();
    try {
        return value::parse(text);
    } catch (const web::json::json_exception&) {
        return value::string(text);
    }
}

// A missing or non-string field gives "", so optional fields in cluster.json or the request log
// never throw.
std::string str(const value& v, const std::string& key) {
    return v.has_field(key) && v.at(key).is_string() ? v.at(key).as_string() : std::string();
}

}  // namespace

// A throwing constructor never runs the destructor, so any failure in start() or readInfo() calls
// stop() itself before rethrowing; that kills the child and removes the folder.
TestCluster::TestCluster(const ClusterOptions& options) {
    stateDir_ = makeStateDir();
    try {
        start(options);
        readInfo();
    } catch (...) {
        stop();
        throw;
    }
}

TestCluster::~TestCluster() { stop(); }

// argv points into the strings of args, which stay alive in the child until execv replaces the
// process.
void TestCluster::start(const ClusterOptions& options) {
    std::vector<std::string> args = {NQ_PYTHON, std::string(NQ_SOURCE_DIR) + "/tests/cluster/testcluster.py",
                                     "--state-dir", stateDir_, "--cleanup"};
    if (options.http) args.push_back("--http");
    if (options.openshift) args.push_back("--openshift");
    if (options.ingressV1beta1) args.push_back("--ingress-v1beta1");
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string logPath = stateDir_ + "/server.log";

    // O_CLOEXEC keeps the read end out of the server; dup2 onto stdout gives the child a copy of
    // the write end without that flag.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Taken before fork so the child can tell whether this process already died.
    const pid_t parent = getpid();
    // The death signal follows the thread that forks, so only the main thread asks for it; the
    // server also notices by itself (within a second) that its parent is gone.
    const bool mainThread = gettid() == parent;
    pid_ = fork();
    if (pid_ < 0) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // Own process group, so a stop reaches every command the server started; and the
        // server goes when the test binary goes, even if it crashes.
        setpgid(0, 0);
        if (mainThread) prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl ran, no death signal would ever come; a changed parent
        // id catches that case.
        if (getppid() != parent) _exit(1);
        dup2(fds[1], STDOUT_FILENO);
        // If the log cannot be opened, stderr stays the inherited one.
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) dup2(log, STDERR_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv fails; the parent then sees end of file on the pipe and reports
        // the log.
        _exit(127);
    }
    // Set from both sides, so kill(-pid_) reaches the group whichever process runs first.
    setpgid(pid_, pid_);
    // Closing our write end makes read() return 0 once the child and its descendants close stdout.
    close(fds[1]);
    stdoutFd_ = fds[0];

    // Reads until a newline arrives, the deadline passes or the pipe reports end of file or an
    // error; each poll waits at most one second.
    std::string out;
    auto end = std::chrono::steady_clock::now() + kStartTimeout;
    while (out.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{stdoutFd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
        if (r > 0) {
            char buf[512];
            ssize_t n = read(stdoutFd_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    std::istringstream line(out.substr(0, out.find('\n')));
    std::string word;
    line >> word >> url_ >> httpUrl_;
    // The message holds the last 4000 characters of stdout and server.log together.
    if (word != "READY" || url_.empty()) {
        throw std::runtime_error("test cluster did not start: " + tail(out + "\n" + readFile(logPath)));
    }
}

// value::parse throws on malformed JSON, which the constructor turns into stop() and a rethrow;
// missing fields become "".
void TestCluster::readInfo() {
    auto info = value::parse(readFile(stateDir_ + "/cluster.json"));
    token_ = str(info, "token");
    basicUser_ = str(info, "basicUser");
    basicPassword_ = str(info, "basicPassword");
    clientCert_ = str(info, "clientCert");
    clientKey_ = str(info, "clientKey");
}

// Safe to call twice: pid_ and stdoutFd_ are reset to -1, and removing an already removed folder
// only sets ec.
void TestCluster::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!waitExit(pid_, kStopTimeout)) {
            // The negative pid addresses the process group whose id is the server's pid.
            kill(-pid_, SIGKILL);
            waitExit(pid_, std::chrono::seconds(5));
        }
        // Anything of its group that outlived it (a command it ran) goes too.
        kill(-pid_, SIGKILL);
        pid_ = -1;
    }
    if (stdoutFd_ >= 0) {
        close(stdoutFd_);
        stdoutFd_ = -1;
    }
    std::error_code ec;
    if (!stateDir_.empty()) {
        fs::remove_all(stateDir_, ec);
    }
}

// Read from disk on every call, including each control() and api() request.
std::string TestCluster::caPem() const { return readFile(caFile()); }

// Control calls carry no bearer token and live under "/control/"; the failure message includes the
// decoded body.
value TestCluster::control(const std::string& method, const std::string& path, const value& body) const {
    int code = 0;
    auto out = call(url_, caPem(), method, "/control/" + path, body, "", &code);
    if (code < 200 || code >= 300) {
        throw std::runtime_error("control " + method + " " + path + " failed (" + std::to_string(code) +
                                 "): " + out.serialize());
    }
    return out;
}

// The status is not checked here; callers read it from *code.
value TestCluster::api(const std::string& method, const std::string& path, const value& body, int* code) const {
    return call(url_, caPem(), method, path, body, token_, code);
}

// Optional fields are sent only when set, so the server's defaults apply; an engaged but empty
// body is still sent and means an answer without a body.
int TestCluster::addFault(const Fault& f) const {
    value v = value::object();
    v["method"] = value::string(f.method);
    v["path"] = value::string(f.path);
    if (f.after) {
        v["after"]["method"] = value::string(f.after->method);
        v["after"]["path"] = value::string(f.after->path);
        v["after"]["nth"] = value::number(f.after->nth);
    }
    v["nth"] = value::number(f.nth);
    v["times"] = value::number(f.times);
    if (f.status) v["status"] = value::number(f.status);
    if (!f.reason.empty()) v["reason"] = value::string(f.reason);
    if (!f.message.empty()) v["message"] = value::string(f.message);
    if (f.drop) v["drop"] = value::boolean(true);
    if (f.delaySeconds > 0) v["delay"] = value::number(f.delaySeconds);
    if (f.body) v["body"] = value::string(*f.body);
    if (!f.contentType.empty()) v["contentType"] = value::string(f.contentType);
    // Throws if the reply's "id" is missing or not an integer.
    return control("POST", "faults", v).at("id").as_integer();
}

void TestCluster::clearFaults() const { control("DELETE", "faults"); }

void TestCluster::cutExec(const std::string& podRegex, long afterBytes, int times) const {
    value v = value::object();
    v["pod"] = value::string(podRegex);
    // The cast to int64_t selects one of the JSON number overloads for a long.
    v["afterBytes"] = value::number(static_cast<int64_t>(afterBytes));
    v["times"] = value::number(times);
    control("POST", "exec/cuts", v);
}

// Shares the endpoint of cutExec, told apart by "mode": "stall".
void TestCluster::stallExec(const std::string& podRegex, long afterBytes, int times,
                            const std::string& commandRegex) const {
    value v = value::object();
    v["pod"] = value::string(podRegex);
    v["afterBytes"] = value::number(static_cast<int64_t>(afterBytes));
    v["times"] = value::number(times);
    v["mode"] = value::string("stall");
    if (!commandRegex.empty()) v["command"] = value::string(commandRegex);
    control("POST", "exec/cuts", v);
}

std::vector<RequestRecord> TestCluster::requests(long since) const {
    std::vector<RequestRecord> out;
    auto v = control("GET", "requests?since=" + std::to_string(since));
    for (auto& e : v.at("items").as_array()) {
        RequestRecord r;
        r.seq = e.at("seq").as_number().to_int64();
        r.method = str(e, "method");
        r.path = str(e, "path");
        r.query = str(e, "query");
        r.contentType = str(e, "contentType");
        r.user = str(e, "user");
        // A dropped connection is logged without an integer code and is recorded as 0.
        r.code = e.at("code").is_integer() ? e.at("code").as_integer() : 0;
        out.push_back(std::move(r));
    }
    return out;
}

// Keeps paths that end in "/exec" after at least one other character, e.g.
// "/api/v1/namespaces/a/pods/p/exec" but not "/exec" alone.
std::vector<std::string> TestCluster::execQueries(long since) const {
    std::vector<std::string> queries;
    for (const auto& r : requests(since))
        if (r.path.size() > 5 && r.path.compare(r.path.size() - 5, 5, "/exec") == 0) queries.push_back(r.query);
    return queries;
}

// Asking for entries after LONG_MAX returns no items; only the "last" field is used.
long TestCluster::lastRequest() const {
    return static_cast<long>(control("GET", "requests?since=" + std::to_string(LONG_MAX))
                                 .at("last").as_number().to_int64());
}

void TestCluster::clearRequests() const { control("DELETE", "requests"); }

void TestCluster::setSwitch(const std::string& name, bool on) const {
    value v = value::object();
    v[name] = value::boolean(on);
    control("PATCH", "switches", v);
}

// Assigning by index grows the JSON array one element at a time.
void TestCluster::setSnapshotVersions(const std::vector<std::string>& versions) const {
    value list = value::array();
    for (size_t i = 0; i < versions.size(); ++i) list[i] = value::string(versions[i]);
    value v = value::object();
    v["snapshotVersions"] = list;
    control("PATCH", "switches", v);
}

void TestCluster::pace(const std::string& category, const value& pace) const {
    value v = value::object();
    v[category] = pace;
    control("PATCH", "pacing", v);
}

// An empty pacing object selects immediate steps.
void TestCluster::paceImmediate(const std::string& category) const { pace(category, value::object()); }

void TestCluster::paceByRequests(const std::string& category, int requests) const {
    value p = value::object();
    p["requests"] = value::number(requests);
    pace(category, p);
}

void TestCluster::paceBySeconds(const std::string& category, double seconds) const {
    value p = value::object();
    p["seconds"] = value::number(seconds);
    pace(category, p);
}

void TestCluster::paceManually(const std::string& category) const {
    value p = value::object();
    p["manual"] = value::boolean(true);
    pace(category, p);
}

// An empty category and a negative count are left out of the body, so the server picks; returns
// the number of steps advanced.
int TestCluster::advance(const std::string& category, int count) const {
    value v = value::object();
    if (!category.empty()) v["category"] = value::string(category);
    if (count >= 0) v["count"] = value::number(count);
    return control("POST", "pacing/advance", v).at("advanced").as_integer();
}

void TestCluster::settle() const { control("POST", "settle"); }

// An empty namespace or name and negative seconds are sent as JSON null.
void TestCluster::linger(const std::string& kind, const std::string& ns, const std::string& name,
                         double seconds) const {
    value v = value::object();
    v["kind"] = value::string(kind);
    v["namespace"] = ns.empty() ? value::null() : value::string(ns);
    v["name"] = name.empty() ? value::null() : value::string(name);
    v["seconds"] = seconds < 0 ? value::null() : value::number(seconds);
    control("POST", "linger", v);
}

void TestCluster::releaseLingering() const { control("DELETE", "linger"); }

// An empty token, password or verb list is left out of the body.
void TestCluster::addUser(const std::string& name, const std::string& token, const std::string& password,
                          const std::vector<std::string>& verbs) const {
    value v = value::object();
    v["name"] = value::string(name);
    if (!token.empty()) v["token"] = value::string(token);
    if (!password.empty()) v["password"] = value::string(password);
    if (!verbs.empty()) {
        value list = value::array();
        for (size_t i = 0; i < verbs.size(); ++i) list[i] = value::string(verbs[i]);
        v["verbs"] = list;
    }
    control("POST", "users", v);
}

std::string TestCluster::volumePath(const std::string& ns, const std::string& claim) const {
    return control("GET", "volumes/" + ns + "/" + claim).at("path").as_string();
}

value TestCluster::freezeLog() const { return control("GET", "exec/freezes").at("items"); }

void TestCluster::setFreezeFailure(bool fail, int exitCode) const {
    value v = value::object();
    v["fail"] = value::boolean(fail);
    v["exitCode"] = value::number(exitCode);
    control("PUT", "exec/freeze-failure", v);
}

void TestCluster::delayExec(const std::string& podRegex, double seconds, int times,
                            const std::string& commandRegex) const {
    value v = value::object();
    v["pod"] = value::string(podRegex);
    v["seconds"] = seconds < 0 ? value::null() : value::number(seconds);
    v["times"] = value::number(times);
    if (!commandRegex.empty()) v["command"] = value::string(commandRegex);
    control("POST", "exec/delays", v);
}

void TestCluster::releaseExecDelays() const { control("DELETE", "exec/delays"); }

// Without an errors target, stderr is merged into *output by "2>&1".
int TestCluster::kubectl(const std::string& args, std::string* output) const {
    return kubectl(args, output, nullptr);
}

// Tool order: NQ_KUBECTL when set and non-empty, else the tools folder, and if the chosen path
// does not exist, "kubectl" from PATH.
int TestCluster::kubectl(const std::string& args, std::string* output, std::string* errors) const {
    const char* env = std::getenv("NQ_KUBECTL");
    std::string tool = env && *env ? env : std::string(NQ_TOOLS_BIN) + "/kubectl";
    if (!fs::exists(tool)) tool = "kubectl";
    // The counter and pid keep the stderr files of concurrent calls apart.
    static std::atomic<unsigned> calls{0};
    const std::string errorFile = stateDir_ + "/kubectl-stderr-" + std::to_string(getpid()) + "-" +
                                  std::to_string(calls++);
    // Its discovery cache stays in our state folder instead of piling up under $HOME.
    std::string cmd = quote(tool) + " --kubeconfig " + quote(kubeconfig()) + " --cache-dir " +
                      quote(stateDir_ + "/kubecache") + " " + args +
                      (errors ? " 2>" + quote(errorFile) : std::string(" 2>&1"));
    // popen runs the line through the shell; args is not quoted here, so callers quote their own
    // arguments.
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose returns a wait status; death by signal, like a failed popen, gives -1.
    int status = pclose(p);
    if (output) *output = out;
    if (errors) {
        *errors = readFile(errorFile);
        std::error_code ec;
        fs::remove(errorFile, ec);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each call gets its own generator seeded from a shared counter started from random_device.
// Characters other than letters and digits become '-', letters are lowered and the prefix is cut
// to 40, so "My_Test" gives "my-test-1-" and five letters or digits on the first call.
std::string TestCluster::newNamespace(const std::string& prefix) {
    static std::atomic<unsigned> seed{static_cast<unsigned>(std::random_device{}())};
    std::mt19937 rng(seed++);
    std::string name;
    for (char c : prefix) name += static_cast<char>(std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '-');
    name = name.substr(0, 40) + "-" + std::to_string(++namespaces_) + "-";
    for (int i = 0; i < 5; ++i) name += "bcdfghjklmnpqrstvwxz2456789"[rng() % 27];
    value body = value::object();
    body["metadata"] = value::object();
    body["metadata"]["name"] = value::string(name);
    int code = 0;
    auto out = api("POST", "/api/v1/namespaces", body, &code);
    // Only 201 Created counts; an existing name or any other answer throws with the body.
    if (code != 201) throw std::runtime_error("cannot create namespace " + name + ": " + out.serialize());
    return name;
}

// A function-local static is built once, on first call, even with concurrent callers, and
// destroyed at program exit, which stops the server.
TestCluster& SharedCluster() {
    static TestCluster cluster([] {
        ClusterOptions options;
        options.http = true;
        return options;
    }());
    return cluster;
}

}  // namespace nqtest
