// The hook shell: each line runs to its end and reports its own exit status; a line the
// pod stops answering ends at the idle limit.
#include <gtest/gtest.h>

#include "tests/support/TestCluster.h"

#include "tests/client/ClientTestSupport.h"

#include <chrono>

#include "client/KubeShell.h"
#include "host/standin/HostTestControl.h"

using namespace io::kubernetes::client;

namespace {

class Shell : public testing::Test {
protected:
    nqtest::TestCluster& cluster = nqtest::SharedCluster();
    const clienttest::Worker& worker = clienttest::SharedWorker();
    clienttest::ApiClientPtr client = clienttest::adminClient(cluster);
};

TEST_F(Shell, EachLineGivesItsOwnStatusAndOutput) {
    K8sShell shell(client, worker.ns, worker.pod, "", "");
    EXPECT_EQ(shell.getListener()->resp(), "");
    EXPECT_EQ(shell.getListener()->err_code(), 0);
    const struct {
        const char* line;
        int code;
        std::string out;
    } lines[] = {
        {"echo hi", 0, "hi\n"},
        {"", 0, ""},
        {"false", 1, ""},
        {"(exit 3)", 3, ""},
        {"printf 'no line end'", 0, "no line end"},
        {"echo to-stderr >&2; exit_status_of_a_missing_command_is_127", 127, "to-stderr\n"},
        {"cd /mnt/src && X=kept", 0, ""},
        {"pwd; echo $X", 0, "/mnt/src\nkept\n"},
        // Output comes long before the end: run waits for the end all the same.
        {"echo first; i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done; echo $i", 0, "first\n100000\n"},
        {"cat", 0, ""},  // no input of its own: ends at once instead of eating the next line
        {"echo \"it's\" 'quoted' \\$HOME", 0, "it's quoted $HOME\n"},
    };
    for (const auto& l : lines) {
        std::string out;
        int code = shell.run(l.line, out);
        EXPECT_EQ(code, l.code) << l.line;
        if (l.code == 127) {
            EXPECT_EQ(out.rfind(l.out, 0), 0u) << l.line << ": " << out;
        } else {
            EXPECT_EQ(out, l.out) << l.line;
        }
        EXPECT_EQ(shell.getListener()->resp(), out) << l.line;
        EXPECT_EQ(shell.getListener()->err_code(), code) << l.line;
    }
    EXPECT_TRUE(shell.connected());
}

TEST_F(Shell, ALineThatEndsTheShell) {
    const struct {
        const char* line;
        int code;
    } cases[] = {{"exit 3", 3}, {"echo before; exit 0", 0}, {"echo '", 2}};
    for (const auto& c : cases) {
        K8sShell shell(client, worker.ns, worker.pod, "", "");
        std::string out;
        EXPECT_EQ(shell.run(c.line, out), c.code) << c.line;
        EXPECT_FALSE(shell.connected()) << c.line;
        // The shell is gone: a later line fails at once, with nothing to show.
        EXPECT_EQ(shell.run("echo again", out), -1) << c.line;
        EXPECT_EQ(out, "") << c.line;
    }
}

TEST_F(Shell, FirstLineIsTheCommand) {
    const struct {
        const char* command;
        int code;
        std::string out;
    } cases[] = {{"echo hi", 0, "hi\n"}, {"echo no >&2; (exit 5)", 5, "no\n"}};
    for (const auto& c : cases) {
        K8sShell shell(client, worker.ns, worker.pod, "", c.command);
        EXPECT_EQ(shell.getListener()->resp(), c.out) << c.command;
        EXPECT_EQ(shell.getListener()->err_code(), c.code) << c.command;
        std::string out;
        EXPECT_EQ(shell.run("echo next", out), 0) << c.command;
        EXPECT_EQ(out, "next\n") << c.command;
    }
}

TEST_F(Shell, StalledLineEndsAtTheIdleLimit) {
    const struct {
        const char* name;
        long after;              // stdout bytes before the stall
        const char* firstLine;   // the shell's command
        const char* laterLine;   // null: the first line stalls
    } cases[] = {
        {"before any output", 0, "", nullptr},
        {"within the first line's marker", 1, "", nullptr},
        {"in the output of a later line", 200000, "head -c 100000 /dev/zero", "head -c 300000 /dev/zero"},
    };
    for (const auto& c : cases) {
        hoststub::CaptureLog log;
        cluster.stallExec(worker.pod, c.after, 1, "^sh$");
        K8sShell shell(client, worker.ns, worker.pod, "", c.firstLine, std::chrono::seconds(2));
        if (c.laterLine) {
            ASSERT_EQ(shell.getListener()->err_code(), 0) << c.name;
            std::string out;
            EXPECT_EQ(shell.run(c.laterLine, out), -1) << c.name;
        }
        EXPECT_EQ(shell.getListener()->err_code(), -1) << c.name;
        const std::string failure = shell.getListener()->failureText();
        EXPECT_NE(failure.find("pod " + worker.ns + "/" + worker.pod + ", command sh"), std::string::npos)
            << c.name << ": " << failure;
        EXPECT_NE(failure.find("nothing sent or received for 2 s"), std::string::npos) << c.name << ": " << failure;
        EXPECT_FALSE(shell.connected()) << c.name;
        std::string out;
        EXPECT_EQ(shell.run("echo again", out), -1) << c.name;
        ASSERT_FALSE(log.lines().empty()) << c.name;
        EXPECT_NE(log.lines().front().text.find("the connection is given up"), std::string::npos)
            << c.name << ": " << log.lines().front().text;
        cluster.clearFaults();
    }
}

}  // namespace
