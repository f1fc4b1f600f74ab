// The hook shell: an interactive sh on a terminal. Shell lines report their own status
// through the prompt; a line typed into a program returns once that program waits for the
// terminal again, and not before it has done with the line; a line the pod stops
// answering ends at the idle limit.
#include <gtest/gtest.h>

#include "tests/support/TestCluster.h"

#include "tests/client/ClientTestSupport.h"

#include <chrono>
#include <utility>
#include <vector>

#include "client/KubeShell.h"
#include "host/standin/HostTestControl.h"

using namespace io::kubernetes::client;

namespace {

class Shell : public testing::Test {
protected:
    // The file the pod's /tmp holds at `name`, read through a command of its own.
    std::string podFile(const std::string& name) {
        return clienttest::runInPod(client, worker.ns, worker.pod, {"sh", "-c", "cat /tmp/" + name + " 2>/dev/null"})
            .out;
    }
    void removePodFile(const std::string& name) {
        clienttest::runInPod(client, worker.ns, worker.pod, {"rm", "-f", "/tmp/" + name});
    }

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
        {"echo \"it's\" 'quoted' \\$HOME", 0, "it's quoted $HOME\n"},
        {"printf 'a\\033]7770;not-ours\\007b\\n'", 0, "a\033]7770;not-ours\007b\n"},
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

TEST_F(Shell, LinesReachTheProgramReadingTheTerminal) {
    removePodFile("held");
    K8sShell shell(client, worker.ns, worker.pod, "", "");
    std::string out;
    // A client that holds something while it runs: each line it reads is done (after a
    // while: a lock takes time) before it reads the next; "unlock" ends it.
    ASSERT_EQ(shell.run("sh -c 'while read l; do sleep 1; echo \"$l $$\" >> /tmp/held; echo \"did $l\"; "
                        "[ \"$l\" = unlock ] && exit 0; done'",
                        out),
              0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(podFile("held"), "");
    ASSERT_EQ(shell.run("lock", out), 0);
    EXPECT_EQ(out, "did lock\n");
    const std::string held = podFile("held");
    ASSERT_EQ(held.rfind("lock ", 0), 0u) << held;
    const std::string pid = held.substr(5);
    // The program ends with this line: the shell's prompt gives its status.
    ASSERT_EQ(shell.run("unlock", out), 0);
    EXPECT_EQ(out, "did unlock\n");
    EXPECT_EQ(podFile("held"), "lock " + pid + "unlock " + pid);
    EXPECT_EQ(shell.run("sh -c 'exit 3'", out), 3);
    EXPECT_EQ(shell.run("echo still here", out), 0);
    EXPECT_EQ(out, "still here\n");
}

TEST_F(Shell, ProgramsThatWaitForTheTerminal) {
    K8sShell shell(client, worker.ns, worker.pod, "", "");
    std::string out;
    // head reads the terminal: it waits, and takes what is typed next; ending with that
    // line, it leaves the answer to the shell's prompt. (A program ended by raw input
    // instead, such as cat by ^D, leaves a prompt no line waits for.)
    ASSERT_EQ(shell.run("head -n 1", out), 0);
    EXPECT_EQ(out, "");
    ASSERT_EQ(shell.run("hello", out), 0);
    EXPECT_EQ(out, "hello\n");
    EXPECT_EQ(shell.run("echo after head", out), 0);
    EXPECT_EQ(out, "after head\n");
    // The shell's own wait for the rest of a line is a wait for the terminal too.
    EXPECT_EQ(shell.run("echo '", out), 0);
    EXPECT_EQ(shell.run("'", out), 0);
    EXPECT_EQ(out, "\n\n");
    // A shell started from it prompts as the first one does: its lines give their status.
    ASSERT_EQ(shell.run("sh", out), 0);
    EXPECT_EQ(shell.run("X=inner; (exit 6)", out), 6);
    EXPECT_EQ(shell.run("echo $X", out), 0);
    EXPECT_EQ(out, "inner\n");
    EXPECT_EQ(shell.run("exit", out), 0);
    EXPECT_EQ(shell.run("echo \"[$X]\"", out), 0);
    EXPECT_EQ(out, "[]\n");
}

// The shell reading the terminal itself, with no prompt: its builtin read, in the first
// shell or in one started from it, or a command substitution whose program reads. The line
// is done once the read waits; the next line is what it reads. A line that were not seen
// done would run into the idle limit and answer -1.
TEST_F(Shell, TheShellsOwnReads) {
    const struct {
        const char* what;
        const char* command;  // the shell's first line
        std::vector<std::pair<const char*, std::string>> lines;  // line, its output; each answers 0
    } cases[] = {
        {"a builtin read", "",
         {{"read X", ""}, {"frozen", ""}, {"echo \"[$X]\"", "[frozen]\n"}}},
        {"a read as the first line", "read X", {{"frozen", ""}, {"echo \"[$X]\"", "[frozen]\n"}}},
        {"two reads in one line", "",
         {{"read A; echo got \"$A\"; read B", ""}, {"a", "got a\n"}, {"b", ""}, {"echo \"[$A$B]\"", "[ab]\n"}}},
        {"a read in a shell started from it", "",
         {{"sh", ""},
          {"read Y", ""},
          {"inner", ""},
          {"echo \"[$Y]\"", "[inner]\n"},
          {"exit", ""},
          {"echo \"[$Y]\"", "[]\n"}}},
        {"a command substitution reading", "", {{"X=$(head -n 1)", ""}, {"sub", ""}, {"echo \"[$X]\"", "[sub]\n"}}},
    };
    for (const auto& c : cases) {
        K8sShell shell(client, worker.ns, worker.pod, "", c.command, std::chrono::seconds(20));
        ASSERT_EQ(shell.getListener()->err_code(), 0) << c.what << ": " << shell.getListener()->failureText();
        for (const auto& l : c.lines) {
            std::string out;
            EXPECT_EQ(shell.run(l.first, out), 0) << c.what << ": " << l.first;
            EXPECT_EQ(out, l.second) << c.what << ": " << l.first;
        }
        EXPECT_TRUE(shell.connected()) << c.what;
    }
}

TEST_F(Shell, ALineThatEndsTheShell) {
    const struct {
        const char* line;
        int code;
    } cases[] = {{"exit 3", 3}, {"echo before; exit 0", -1}};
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
