// Starts the project's test cluster (tests/cluster, a local Kubernetes API server) for a test
// binary and talks to its control API. tests/cluster/README.md describes the server.
// Include gtest before this header: cpprest defines a macro U that gtest uses as a name.
#pragma once

#include <sys/types.h>

#include <cpprest/json.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nqtest {

struct ClusterOptions {
    bool http = false;            // also serve plain HTTP (anonymous allowed there)
    bool openshift = false;       // serve DeploymentConfigs and Routes
    bool ingressV1beta1 = false;  // also serve networking.k8s.io/v1beta1 Ingress
    std::vector<std::string> extraArgs;  // further switches of testcluster.py
};

// One injected fault: the nth .. nth+times-1 requests whose method and path fully match the
// regexes fail with `status` (a Status body), or lose their connection (`drop`), after `delay`.
// With a `body` they are answered with `status` and that body as it stands instead, as an
// authentication proxy or a default backend answers in the server's place (often with 200).
// With `after`, the matches are counted only from the request after the nth that matches it:
// a fault at a chosen point of a client's run, such as its first list after a given create.
struct Fault {
    struct After {
        std::string method = ".*";
        std::string path = ".*";
        int nth = 1;
    };
    std::string method = ".*";
    std::string path = ".*";
    int nth = 1;
    int times = 1;  // -1: every match from the nth on
    int status = 0;
    std::string reason;   // default: the reason kube-apiserver gives that code
    std::string message;
    bool drop = false;
    double delaySeconds = 0;
    std::optional<std::string> body;  // empty text: an answer without a body
    std::string contentType;          // of the body; default "text/html; charset=utf-8"
    std::optional<After> after;
};

// A sign-in page of an authentication proxy, answered with 200 in the server's place.
inline const char kSignInPage[] =
    "<!DOCTYPE html>\n<html><head><title>Sign in</title></head>\n"
    "<body><form method=\"post\" action=\"/oauth2/start\"><button>Sign in</button></form></body></html>\n";

// Every `method` request whose path matches `path` answered with 200 and the sign-in page.
inline Fault SignInPageFor(const std::string& path, const std::string& method = "GET") {
    Fault fault;
    fault.method = method;
    fault.path = path;
    fault.times = -1;
    fault.status = 200;
    fault.body = kSignInPage;
    return fault;
}

// One entry of the request log (never any credentials).
struct RequestRecord {
    long seq = 0;
    std::string method, path, query, contentType, user;
    int code = 0;  // 0 when the connection was dropped
};

class TestCluster {
public:
    // Starts the server on ephemeral ports and waits for it; throws std::runtime_error with the
    // server's log when it does not come up.
    explicit TestCluster(const ClusterOptions& options = {});
    // Stops the server (SIGTERM, then SIGKILL of its process group) and removes its state.
    ~TestCluster();
    TestCluster(const TestCluster&) = delete;
    TestCluster& operator=(const TestCluster&) = delete;

    const std::string& url() const { return url_; }          // https://127.0.0.1:PORT
    const std::string& httpUrl() const { return httpUrl_; }  // "" unless options.http
    std::string stateDir() const { return stateDir_; }
    std::string kubeconfig() const { return stateDir_ + "/kubeconfig"; }
    std::string caFile() const { return stateDir_ + "/ca.crt"; }
    std::string caPem() const;
    std::string token() const { return token_; }
    std::string basicUser() const { return basicUser_; }
    std::string basicPassword() const { return basicPassword_; }
    std::string clientCertFile() const { return clientCert_; }
    std::string clientKeyFile() const { return clientKey_; }
    std::string serviceAccountDir() const { return stateDir_ + "/serviceaccount"; }
    pid_t pid() const { return pid_; }

    // A control call (tests/cluster/README.md); throws std::runtime_error unless it succeeds.
    web::json::value control(const std::string& method, const std::string& path,
                             const web::json::value& body = web::json::value::null()) const;
    // A Kubernetes API call as the admin user; returns the decoded body, the status in *code.
    web::json::value api(const std::string& method, const std::string& path,
                         const web::json::value& body = web::json::value::null(), int* code = nullptr) const;

    // Faults and the request log.
    int addFault(const Fault& fault) const;  // returns the fault's id
    void clearFaults() const;                // API faults and exec stream cuts
    void cutExec(const std::string& podRegex, long afterBytes, int times = 1) const;
    // The next `times` matching exec streams stall after `afterBytes` stdout bytes (0: from
    // the handshake on): the connection stays open, no frame moves either way, until
    // clearFaults() (then it is dropped). commandRegex, when given, must match somewhere in
    // the command joined by blanks.
    void stallExec(const std::string& podRegex, long afterBytes = 0, int times = 1,
                   const std::string& commandRegex = "") const;
    std::vector<RequestRecord> requests(long since = 0) const;
    long lastRequest() const;  // seq of the newest entry; pass it to requests() to see what follows
    // The queries of the exec requests since `since`, as the cluster logs them (decoded):
    // command, container, streams; in order.
    std::vector<std::string> execQueries(long since) const;
    void clearRequests() const;

    // Switches: "openshift", "ingress_v1beta1", "csidriver_v1", "csidriver_v1beta1", "anonymous",
    // "sa_token_secrets" (service accounts get token secrets by themselves).
    void setSwitch(const std::string& name, bool on) const;
    // Redefines the snapshot kinds to serve these versions, the first preferred ("v1alpha1" ...).
    void setSnapshotVersions(const std::vector<std::string>& versions) const;

    // Controller pacing per category (pods, terminate, volumes, snapshots, deletion, workloads):
    // immediate by default; a step can wait for N further API requests, for seconds, or for
    // advance().
    void paceImmediate(const std::string& category) const;
    void paceByRequests(const std::string& category, int requests) const;
    void paceBySeconds(const std::string& category, double seconds) const;
    void paceManually(const std::string& category) const;
    int advance(const std::string& category = "", int count = -1) const;
    void settle() const;  // waits until the controllers have nothing left to do

    // Makes a deleted object stay Terminating for `seconds` (< 0: until releaseLingering()).
    // Empty namespace/name match any.
    void linger(const std::string& kind, const std::string& ns, const std::string& name, double seconds) const;
    void releaseLingering() const;

    // Users: a token user and/or basic user; `verbs` empty means every verb.
    void addUser(const std::string& name, const std::string& token, const std::string& password = "",
                 const std::vector<std::string>& verbs = {}) const;

    // Host path of the data behind a bound claim (a directory, or a file for Block).
    std::string volumePath(const std::string& ns, const std::string& claim) const;

    // fsfreeze stand-in records [{"namespace","pod","container","op","path","ok"}] and failure switch.
    web::json::value freezeLog() const;
    void setFreezeFailure(bool fail, int exitCode = 1) const;
    // The next `times` matching exec streams (pod "ns/name" or name, and a match in the
    // command joined by blanks) hold every frame after the opening one for `seconds`, or with
    // seconds < 0 until releaseExecDelays() or clearFaults(); the command runs meanwhile.
    void delayExec(const std::string& podRegex, double seconds = -1, int times = 1,
                   const std::string& commandRegex = "") const;
    void releaseExecDelays() const;

    // Runs build/tools/bin/kubectl --kubeconfig <ours> <args> (a shell command line); returns
    // its exit code, its stdout and stderr in *output.
    int kubectl(const std::string& args, std::string* output = nullptr) const;
    // The same with standard error apart: what a command prints is compared without kubectl's
    // own diagnostics (it logs an early frame it had no stream for yet, on a loaded machine).
    int kubectl(const std::string& args, std::string* output, std::string* errors) const;
    // Creates a namespace named <prefix>-<unique> and returns the name.
    std::string newNamespace(const std::string& prefix);

private:
    void start(const ClusterOptions& options);
    void stop();
    void readInfo();
    void pace(const std::string& category, const web::json::value& pace) const;

    std::string stateDir_, url_, httpUrl_, token_, basicUser_, basicPassword_, clientCert_, clientKey_;
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    int namespaces_ = 0;
};

// The cluster of this test binary (with plain HTTP too), started on first use, stopped at exit.
// Tests that change its switches, paces or faults put them back when they end.
TestCluster& SharedCluster();

}  // namespace nqtest
