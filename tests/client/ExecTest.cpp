// The exec request and the channel protocol: URLs, status texts and frames, and commands
// run in a pod of the test cluster over v5 and v4.
#include <gtest/gtest.h>

#include "tests/support/TestCluster.h"

#include "tests/client/ClientTestSupport.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <stdexcept>

#include "client/KubeExec.h"
#include "client/KubeShell.h"
#include "client/WebSockets.h"
#include "client/util/Config.h"
#include "host/standin/HostTestControl.h"
#include "kubeclient/api/TcpKeepAlive.h"

using namespace io::kubernetes::client;
using clienttest::SharedWorker;

namespace {

struct PathCase {
    const char* name;
    std::string ns, pod;
    std::vector<std::string> command;
    std::string container;
    bool stdin, tty;
    std::string expected;
};

class MakePath : public testing::TestWithParam<PathCase> {};

TEST_P(MakePath, EncodesEveryPart) {
    const auto& c = GetParam();
    // The arguments go to makePath in order: namespace, pod, command words, container, stdin and
    // tty. The expected strings show the shape: the query starts with "?&", container appears only
    // when non-empty, stdout and stderr are always true, and each command word becomes its own
    // percent-encoded command parameter.
    EXPECT_EQ(K8sExec::makePath(c.ns, c.pod, c.command, c.container, c.stdin, c.tty), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MakePath,
    testing::Values(
        PathCase{"no container", "ns1", "pod1", {"sh", "-c", "cat /mnt/a"}, "", false, false,
                 "/api/v1/namespaces/ns1/pods/pod1/exec?&stdin=false&stdout=true&stderr=true&tty=false"
                 "&command=sh&command=-c&command=cat%20%2Fmnt%2Fa"},
        PathCase{"container, stdin and tty", "ns1", "pod1", {"ls"}, "c1", true, true,
                 "/api/v1/namespaces/ns1/pods/pod1/exec?&container=c1&stdin=true&stdout=true&stderr=true&tty=true"
                 "&command=ls"},
        PathCase{"names are encoded", "n s", "p/od", {"a&b=c", "\xC3\xBC"}, "c?1#", false, false,
                 "/api/v1/namespaces/n%20s/pods/p%2Fod/exec?&container=c%3F1%23&stdin=false&stdout=true"
                 "&stderr=true&tty=false&command=a%26b%3Dc&command=%C3%BC"},
        PathCase{"shell characters stay one argument", "ns", "p", {"x; touch '/tmp/pwned' | y<z ~.-_"}, "", false,
                 false,
                 "/api/v1/namespaces/ns/pods/p/exec?&stdin=false&stdout=true&stderr=true&tty=false"
                 "&command=x%3B%20touch%20%27%2Ftmp%2Fpwned%27%20%7C%20y%3Cz%20~.-_"}),
    [](const testing::TestParamInfo<PathCase>& info) {
        // Test names may hold only letters, digits and underscores, so every other character
        // becomes '_'; "no container" becomes "no_container".
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(SocketUrl, FollowsTheServerScheme) {
    const struct {
        const char* base;
        const char* expected;
    } cases[] = {
        {"https://127.0.0.1:6443", "wss://127.0.0.1:6443/api/v1/x?y=1"},
        {"http://localhost:8080", "ws://localhost:8080/api/v1/x?y=1"},
        {"https://example.com/prefix/", "wss://example.com/prefix/api/v1/x?y=1"},
        {"http://[::1]:8080", "ws://[::1]:8080/api/v1/x?y=1"},
    };
    // https maps to wss and http maps to ws, with host, port, IPv6 brackets and any path prefix
    // kept. A trailing slash on the base does not double the slash in front of the request path.
    for (const auto& c : cases)
        EXPECT_EQ(util::WSClient::socketUrl(c.base, "/api/v1/x?y=1"), c.expected) << c.base;
    // A scheme other than http or https is rejected rather than passed through.
    EXPECT_THROW(util::WSClient::socketUrl("ftp://host", "/x"), std::invalid_argument);
}

TEST(ParseExitCode, ReadsStatusTexts) {
    const struct {
        const char* name;
        const char* payload;
        int expected;
    } cases[] = {
        {"success", R"({"metadata":{},"status":"Success"})", 0},
        {"exit code 2",
         R"({"status":"Failure","reason":"NonZeroExitCode","details":{"causes":[{"reason":"ExitCode","message":"2"}]}})",
         2},
        {"exit code behind another cause",
         R"({"status":"Failure","reason":"NonZeroExitCode","details":{"causes":[{"reason":"Other","message":"9"},{"reason":"ExitCode","message":"42abc"}]}})",
         42},
        {"no exit-code cause", R"({"status":"Failure","reason":"NonZeroExitCode","details":{"causes":[]}})", 1},
        {"no details", R"({"status":"Failure","reason":"NonZeroExitCode"})", 1},
        {"an exit code of 0 in a failure", R"({"status":"Failure","reason":"NonZeroExitCode","details":{"causes":[{"reason":"ExitCode","message":"0"}]}})", 1},
        {"internal error", R"({"status":"Failure","reason":"InternalError","message":"boom"})", 1},
        {"empty", "", 0},
        {"not JSON", "command terminated with exit code 7", 1},
        {"not an object", "[1,2]", 1},
    };
    // A Success status gives 0, and an ExitCode cause gives the leading digits of its message
    // ("42abc" gives 42) even when other causes come first. A failure with no usable cause gives
    // 1, and so does a cause of "0", since a failure must not read as success. Text that is not
    // JSON, or JSON that is not an object, also gives 1. Only an empty payload gives 0.
    for (const auto& c : cases) EXPECT_EQ(K8sWSListener::parseExitCode(c.payload), c.expected) << c.name;
}

// Builds a channel-protocol message: one leading channel byte, then the payload. Channel 1 is
// stdout, 2 is stderr and 3 is the status channel.
std::string frame(unsigned char channel, const std::string& payload) {
    return std::string(1, static_cast<char>(channel)) + payload;
}

TEST(Listener, FramesAndTheirResult) {
    const std::string exit2 =
        R"({"status":"Failure","reason":"NonZeroExitCode","details":{"causes":[{"reason":"ExitCode","message":"2"}]}})";
    const struct {
        const char* name;
        std::vector<std::string> frames;
        bool close;
        int code;
        bool succeeded;
        std::string response;
    } cases[] = {
        {"a frame of the channel byte alone changes nothing", {frame(1, "")}, true, -1, false, ""},
        {"the first of several output frames is the response",
         {frame(1, "one"), frame(1, "two"), frame(3, R"({"status":"Success"})")}, true, 0, true, "one"},
        {"error output counts as output", {frame(2, "oops"), frame(3, exit2)}, true, 2, false, "oops"},
        {"an exit code survives a clean close", {frame(1, "x"), frame(3, exit2)}, true, 2, false, "x"},
        {"output without a status is no success", {frame(1, "partial")}, true, -1, false, "partial"},
        {"a status that is not JSON is a failure", {frame(3, "garbage")}, true, 1, false, ""},
        {"unknown channels are ignored", {frame(7, "x"), frame(1, "y")}, false, 0, false, "y"},
    };
    // Each case starts from a fresh listener, so no state carries between cases. close(1000, ...)
    // is the normal WebSocket close code. After a close with no status frame, err_code is -1 and
    // succeeded is false, even when output arrived.
    for (const auto& c : cases) {
        K8sWSListener listener;
        // Frames go straight to handleMessage with their channel byte still attached, the same way
        // they would arrive from a socket.
        for (const auto& f : c.frames) listener.handleMessage(f.data(), f.size());
        if (c.close) listener.close(1000, "", {});
        EXPECT_EQ(listener.err_code(), c.code) << c.name;
        // The unknown-channel case never closes; it expects code 0 and no success, and only the
        // channel-1 payload as the response.
        EXPECT_EQ(listener.succeeded(), c.succeeded) << c.name;
        EXPECT_EQ(listener.resp(), c.response) << c.name;
    }
}

TEST(Listener, ResetAfterCloseDoesNotWait) {
    K8sWSListener listener;
    // With no output received, the close reason becomes the response text.
    listener.close(1000, "bye", {});
    EXPECT_EQ(listener.resp(), "bye");
    // reset clears the response and sets the code back to -1, and the test expects it to return at
    // once after a close.
    listener.reset();
    EXPECT_EQ(listener.resp(), "");
    EXPECT_EQ(listener.err_code(), -1);
}

// Cluster and worker pod are shared across tests, and every test builds its own admin client.
class ExecInPod : public testing::Test {
protected:
    nqtest::TestCluster& cluster = nqtest::SharedCluster();
    const clienttest::Worker& worker = SharedWorker();
    clienttest::ApiClientPtr client = clienttest::adminClient(cluster);
};

TEST_F(ExecInPod, OutputAndSuccess) {
    auto listener = std::make_shared<K8sWSListener>();
    K8sExec exec(client, listener);
    // exec returns only after the stream ends, so output, code and connection state can be checked
    // right away.
    exec.exec(worker.ns, worker.pod, {"sh", "-c", "echo hello"}, "", false, false);
    EXPECT_EQ(listener->resp(), "hello\n");
    EXPECT_EQ(listener->err_code(), 0);
    EXPECT_TRUE(listener->succeeded());
    // The connection is closed by the time exec returns.
    EXPECT_FALSE(exec.connected());
}

TEST_F(ExecInPod, FailingCommandGivesItsExitStatus) {
    const struct {
        const char* name;
        std::vector<std::string> command;
        int code;
        std::string output;
    } cases[] = {
        {"exit 3 after error output", {"sh", "-c", "echo oops >&2; exit 3"}, 3, "oops\n"},
        {"a failing cd", {"sh", "-c", "cd /no/such/folder"}, 2, ""},
        {"false", {"false"}, 1, ""},
        {"a pipeline under pipefail", {"/bin/bash", "-c", "set -o pipefail; false | cat"}, 1, ""},
    };
    for (const auto& c : cases) {
        // runInPod reports the exit code, success and captured stderr. The stderr text is compared
        // only where a case names one.
        auto r = clienttest::runInPod(client, worker.ns, worker.pod, c.command);
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_FALSE(r.succeeded) << c.name;
        if (!c.output.empty()) {
            EXPECT_EQ(r.err, c.output) << c.name;
        }
    }
    auto listener = std::make_shared<K8sWSListener>();
    K8sExec exec(client, listener);
    exec.exec(worker.ns, worker.pod, {"sh", "-c", "echo oops >&2; exit 3"}, "", false, false);
    // The failure text carries both the exit status and the command's stderr.
    EXPECT_NE(listener->failureText().find("exit status 3"), std::string::npos) << listener->failureText();
    EXPECT_NE(listener->failureText().find("oops"), std::string::npos) << listener->failureText();
}

TEST_F(ExecInPod, RefusedRequestsRaiseWithTheServersAnswer) {
    const struct {
        const char* name;
        std::string pod, container;
        std::string expected;
    } cases[] = {
        {"missing pod", "no-such-pod", "", "HTTP 404"},
        {"missing container", "worker", "nope", "HTTP 400"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh exec and listener, so a refused request cannot leave state behind
        // for the next case.
        K8sExec exec(client, std::make_shared<K8sWSListener>());
        try {
            exec.exec(worker.ns, c.pod, {"true"}, c.container, false, false);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::runtime_error& e) {
            // The refused upgrade surfaces as a runtime_error whose message carries the server's
            // HTTP status.
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.name << ": " << e.what();
        }
        // A refused request leaves no open connection.
        EXPECT_FALSE(exec.connected()) << c.name;
    }
}

TEST_F(ExecInPod, ProtocolsOffered) {
    const struct {
        const char* name;
        std::vector<std::string> offered;
        std::string chosen;
    } cases[] = {
        {"both, newest first", util::WSClient::channelProtocols(), "v5.channel.k8s.io"},
        {"v4 alone", {"v4.channel.k8s.io"}, "v4.channel.k8s.io"},
    };
    for (const auto& c : cases) {
        auto listener = std::make_shared<K8sWSListener>();
        K8sExec exec(client, listener);
        exec.setProtocols(c.offered);
        exec.exec(worker.ns, worker.pod, {"sh", "-c", "echo hi; exit 4"}, "", false, false);
        EXPECT_EQ(exec.protocol(), c.chosen) << c.name;
        EXPECT_EQ(listener->protocol(), c.chosen) << c.name;
        EXPECT_EQ(listener->resp(), "hi\n") << c.name;
        // The exit code 4 must be read under v4 as well as v5.
        EXPECT_EQ(listener->err_code(), 4) << c.name;
    }
    K8sExec refused(client, std::make_shared<K8sWSListener>());
    // A protocol the server does not speak fails the handshake with an exception.
    refused.setProtocols({"v9.channel.example"});
    EXPECT_THROW(refused.exec(worker.ns, worker.pod, {"true"}, "", false, false), std::runtime_error);
}

TEST_F(ExecInPod, PlainHttpServerUsesWs) {
    ASSERT_FALSE(cluster.httpUrl().empty());
    // A configuration built from the plain http URL must reach exec over ws.
    auto plain = util::Config::fromUrl(cluster.httpUrl());
    auto r = clienttest::runInPod(plain, worker.ns, worker.pod, {"sh", "-c", "printf plain"});
    EXPECT_TRUE(r.succeeded);
    EXPECT_EQ(r.out, "plain");
}

TEST_F(ExecInPod, LargeOutputArrivesWhole) {
    // More than one output frame of the server; every byte in order.
    auto r = clienttest::runInPod(client, worker.ns, worker.pod,
                                  {"sh", "-c", "i=0; while [ $i -lt 300000 ]; do echo line$i; i=$((i+1)); done"});
    ASSERT_TRUE(r.succeeded);
    std::string expected;
    for (int i = 0; i < 300000; ++i) expected += "line" + std::to_string(i) + "\n";
    // Comparing sizes first gives a short failure message, and EXPECT_TRUE avoids printing a diff
    // of megabytes of text.
    EXPECT_EQ(r.out.size(), expected.size());
    EXPECT_TRUE(r.out == expected);
}

TEST_F(ExecInPod, ListenerFailureFailsTheStreamAndIsLogged) {
    // Fails on the first output; the command itself would run for ever.
    class Failing : public K8sWSListener {
    public:
        // The base handler runs first so the output is recorded, and then the throw happens.
        void bytesMessage(const char* data, size_t size) override {
            K8sWSListener::bytesMessage(data, size);
            throw std::runtime_error("the consumer broke");
        }
    };
    hoststub::CaptureLog log;
    auto listener = std::make_shared<Failing>();
    K8sExec exec(client, listener);
    exec.exec(worker.ns, worker.pod, {"sh", "-c", "echo out; sleep 1000"}, "", false, false);
    // exec still returns even though the command sleeps: the throw ends the stream and
    // disconnects.
    EXPECT_FALSE(exec.connected());
    EXPECT_FALSE(listener->succeeded());
    // No status frame arrived, so the code stays -1.
    EXPECT_EQ(listener->err_code(), -1);
    const std::string failure = listener->failureText();
    EXPECT_NE(failure.find("the consumer broke"), std::string::npos) << failure;
    // The failure text names the pod as namespace/pod and the start of the command.
    EXPECT_NE(failure.find("pod " + worker.ns + "/" + worker.pod + ", command sh -c"), std::string::npos) << failure;
    bool logged = false;
    // The log must hold a level -1 line that mentions both the thrown message and the pod.
    for (const auto& line : log.lines())
        logged = logged || (line.level == -1 && line.text.find("the consumer broke") != std::string::npos &&
                            line.text.find(worker.pod) != std::string::npos);
    EXPECT_TRUE(logged);
}

// The sockets of this process connected to a port, by inode.
std::map<ino_t, int> socketsTo(int port) {
    std::map<ino_t, int> found;
    // Each entry under /proc/self/fd is a descriptor of this process, and its name is the
    // descriptor number.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return found;
    while (dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        struct stat st {};
        // The "." and ".." entries are skipped, along with any descriptor that is not a socket.
        // The directory's own descriptor also appears in the listing but fails the socket check.
        if (entry->d_name[0] == '.' || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // Unconnected or listening sockets have no peer, so getpeername fails and they are
        // skipped.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        int peerPort = -1;
        if (peer.ss_family == AF_INET) peerPort = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
        if (peer.ss_family == AF_INET6) peerPort = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
        // Keys are inodes rather than descriptor numbers, so a number reused by a new socket is
        // not taken for the old one.
        if (peerPort == port) found[st.st_ino] = fd;
    }
    ::closedir(dir);
    return found;
}

// Returns -1 when getsockopt fails, so a failed read never equals any expected option value.
int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

TEST_F(ExecInPod, EveryConnectionHasTcpKeepAlive) {
    ASSERT_FALSE(cluster.httpUrl().empty());
    // Counts calls of the configuration's own native-handle hook, which must keep running
    // alongside the keep-alive setup.
    std::atomic<int> ownHookCalls{0};
    const struct {
        const char* name;
        std::string url;
        bool exec;
    } cases[] = {
        {"REST over https", cluster.url(), false},
        {"REST over http", cluster.httpUrl(), false},
        {"exec over https", cluster.url(), true},
        {"exec over http", cluster.httpUrl(), true},
    };
    for (const auto& c : cases) {
        const int port = web::uri(c.url).port();
        // The sockets already connected to the port are recorded first, so the new ones can be
        // told apart afterwards.
        const auto before = socketsTo(port);
        // The https cases use the admin client, and the http cases a configuration built from the
        // plain URL.
        auto fresh = c.url == cluster.url() ? clienttest::adminClient(cluster) : util::Config::fromUrl(c.url);
        // A hook of the configuration's own still runs.
        fresh->getConfiguration()->getHttpConfig().set_nativehandle_options(
            [&](web::http::client::native_handle) { ++ownHookCalls; });
        std::unique_ptr<K8sShell> shell;
        // Building the shell opens its websocket, so no further call is needed before inspecting
        // sockets.
        if (c.exec)
            shell = std::make_unique<K8sShell>(fresh, worker.ns, worker.pod, "", "");
        else
            ASSERT_EQ(clienttest::restStatus(fresh), 200) << c.name;
        // The new connection: the shell's websocket, or the REST client's pooled connection.
        std::vector<int> made;
        for (const auto& socket : socketsTo(port))
            if (!before.count(socket.first)) made.push_back(socket.second);
        ASSERT_FALSE(made.empty()) << c.name;
        for (int fd : made) {
            EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << c.name;
            // The idle time and interval are compared by their count() values, and the probe count
            // directly.
            EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), api::TcpKeepAliveTimes::kIdle.count()) << c.name;
            EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), api::TcpKeepAliveTimes::kInterval.count()) << c.name;
            EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), api::TcpKeepAliveTimes::kProbes) << c.name;
        }
    }
    // Over the four cases the configuration's own hook is expected to have run exactly twice.
    EXPECT_EQ(ownHookCalls.load(), 2);
}

}  // namespace
