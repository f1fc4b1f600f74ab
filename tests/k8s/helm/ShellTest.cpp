// The local shell: exit status, output, quoting.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "host/RJError.h"
#include "k8s/utils/K8sUtils.h"

namespace {

// One row of the table: the command, the text already in the output string before the call, the
// expected error number and the text expected afterwards.
struct ShellCase {
    const char* what;
    std::string cmd;
    std::string before;  // output text on entry
    int32_t errNo;       // 0: success
    std::string output;  // output text on return
};

TEST(Shell, StatusAndOutput) {
    // 300 characters, so the case checks that one long line comes back unbroken, as the case name
    // describes.
    const std::string longLine(300, 'x');
    const ShellCase cases[] = {
        {"success appends", "echo hello", "", 0, "hello\n"},
        {"output is not cleared first", "echo two", "one\n", 0, "one\ntwo\n"},
        {"silent success leaves the output", "true", "kept", 0, "kept"},
        {"a line longer than the read buffer arrives whole", "printf '%s\\n' " + longLine, "", 0, longLine + "\n"},
        {"exit 1 is the wait status 256", "echo out; exit 1", "", 256, "out\n"},
        {"exit 3", "exit 3", "", 768, ""},
        {"standard error is not captured", "echo err >&2; echo out", "", 0, "out\n"},
        {"a missing command", "nq-no-such-command-here 2>/dev/null", "", 127 * 256, ""},
        {"a NUL byte does not cut the output", "printf 'a\\000b'", "", 0, std::string("a\0b", 3)},
    };
    // Each case starts from its own copy of the entry text, so the cases cannot affect one
    // another.
    for (const auto& c : cases) {
        std::string out = c.before;
        // Shell appends the command's standard output to out rather than replacing it; the "not
        // cleared first" and "kept" cases depend on this.
        CYmError err = K8sUtils::Shell(c.cmd, out);
        EXPECT_EQ(out, c.output) << c.what;
        // On success only the output is checked; the error-text checks below apply only to
        // failures.
        if (c.errNo == 0) {
            EXPECT_FALSE(err.IsError()) << c.what << ": " << err.AsString();
            continue;
        }
        ASSERT_TRUE(err.IsError()) << c.what;
        // The error number is the raw wait status, not the exit code: exit 1 gives 256 and exit 3
        // gives 768, which is the code times 256, and a missing command gives 127 * 256.
        EXPECT_EQ(RJErrorUtil::GetErrNo(err), c.errNo) << c.what;
        // A failure's text names the command and repeats the captured standard output, e.g. "cmd
        // [exit 3] returned error []".
        EXPECT_NE(err.AsString().find("cmd [" + c.cmd + "] returned error [" + c.output + "]"), std::string::npos)
            << c.what << ": " << err.AsString();
    }
}

// Standard error never reaches out; it shows up only in the text of a failure's error.
TEST(Shell, ErrorOutputGoesIntoTheErrorOnly) {
    const struct {
        const char* what;
        std::string cmd;
        int32_t errNo;       // 0: success
        std::string output;  // standard output only
        std::string inError;  // text the error carries
    } cases[] = {
        {"success ignores it", "echo warning >&2; echo out", 0, "out\n", ""},
        {"a failure carries it", "echo out; echo 'Error: release: not found' >&2; exit 1", 256, "out\n",
         "returned error [out\n]: [Error: release: not found]"},
        {"a missing command says so", "nq-no-such-command-here", 127 * 256, "", "not found"},
    };
    for (const auto& c : cases) {
        std::string out;
        CYmError err = K8sUtils::Shell(c.cmd, out);
        EXPECT_EQ(out, c.output) << c.what;
        if (c.errNo == 0) {
            EXPECT_FALSE(err.IsError()) << c.what << ": " << err.AsString();
            continue;
        }
        ASSERT_TRUE(err.IsError()) << c.what;
        EXPECT_EQ(RJErrorUtil::GetErrNo(err), c.errNo) << c.what;
        // Only a substring is matched, so the rest of the error text may change freely.
        EXPECT_NE(err.AsString().find(c.inError), std::string::npos) << c.what << ": " << err.AsString();
    }
}

// Each value is quoted twice in one command line, which checks that quoting keeps one value as
// exactly one argument.
TEST(Shell, QuotedValuesReachTheCommandWhole) {
    const std::string values[] = {
        "plain", "", "two words", "it's", "a'b;c", "$(touch /tmp/nq-shell-injected)", "`id`", "x\"y\\z", "-n",
        "semi;colon && echo no", "new\nline", "*", "~root", "'", "''",
    };
    for (const auto& value : values) {
        std::string out;
        // printf reuses the format for each argument, so two whole arguments print as
        // "value|value|". An empty value still prints "|", and a value split into several words
        // would add extra bars.
        CYmError err = K8sUtils::Shell("printf '%s|' " + K8sUtils::ShellQuote(value) + " " + K8sUtils::ShellQuote(value), out);
        ASSERT_FALSE(err.IsError()) << value << ": " << err.AsString();
        EXPECT_EQ(out, value + "|" + value + "|") << value;
    }
    // The "$(touch ...)" value would create this file if it had been expanded by the shell; access
    // returns nonzero when the file is absent.
    EXPECT_NE(::access("/tmp/nq-shell-injected", F_OK), 0) << "a quoted value ran as a command";
}

TEST(Shell, QuoteForm) {
    // A single quote is written by closing the quote, adding an escaped quote and reopening: a'b
    // becomes 'a' \' 'b' joined together.
    EXPECT_EQ(K8sUtils::ShellQuote("a'b"), "'a'\\''b'");
    // An empty value still yields a pair of quotes, so it stays one empty argument instead of
    // vanishing.
    EXPECT_EQ(K8sUtils::ShellQuote(""), "''");
}

}  // namespace
