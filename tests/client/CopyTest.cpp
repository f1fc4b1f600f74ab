// Data out of and into pods of the test cluster, through real tar, dd, find and sh:
// round trips compared byte for byte, incremental restores, cut and stalled streams,
// failing commands, hostile paths, bad inputs, the writer's frames and the reader's bound
// on memory.
#include <gtest/gtest.h>

#include "tests/support/TestCluster.h"

#include "tests/client/ClientTestSupport.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "client/KubeCopy.h"
#include "client/PodCommands.h"
#include "client/TarWalk.h"
#include "host/standin/HostTestControl.h"

namespace fs = std::filesystem;
using namespace io::kubernetes::client;
using clienttest::describeTree;
using clienttest::drain;
using clienttest::readFile;
using clienttest::writeFile;
using nqtest::makeTree;

namespace {

constexpr size_t MiB = 1024 * 1024;

// Unpacks an archive with the machine's own tar, to show the stream is a plain archive.
void untar(const std::string& archive, const std::string& into) {
    clienttest::TempDir tmp;
    writeFile(tmp / "a.tar", archive);
    fs::create_directories(into);
    std::string command = "tar xf '" + tmp / "a.tar" + "' -C '" + into + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class Copy : public testing::Test {
protected:
    void SetUp() override {
        cluster.clearFaults();
        clienttest::clearFolder(worker.src);
        clienttest::clearFolder(worker.dst);
        clienttest::runInPod(client, worker.ns, worker.pod, {"rm", "-f", "/tmp/pwned"});
    }

    clienttest::Drained readTree(const std::string& directory, const std::string& after = "",
                                 const std::string& listing = "") {
        K8sReader reader(client);
        auto* in = reader.copyDirectoryFromPod(worker.ns, worker.pod, "", directory, after, listing);
        auto result = drain(*in);
        if (result.ok) {
            EXPECT_TRUE(reader.stream()->succeeded());
            EXPECT_EQ(reader.stream()->bytesReceived.load(), result.data.size());
        }
        return result;
    }

    int writeTree(const std::string& directory, const std::string& archive, std::string* failure = nullptr,
                  const std::vector<std::string>& protocols = {}) {
        K8sWriter writer(client);
        if (!protocols.empty()) writer.setProtocols(protocols);
        auto* out = writer.copyDirectoryToPod(worker.ns, worker.pod, "", directory);
        out->write(archive.data(), static_cast<std::streamsize>(archive.size()));
        int code = writer.close();
        if (failure) *failure = writer.failure();
        return code;
    }

    nqtest::TestCluster& cluster = nqtest::SharedCluster();
    const clienttest::Worker& worker = clienttest::SharedWorker();
    clienttest::ApiClientPtr client = clienttest::adminClient(cluster);
};

TEST_F(Copy, TreeRoundTripIsExact) {
    makeTree(fs::path(worker.src) / "tree", 64 * MiB);
    auto archive = readTree("/mnt/src/tree");
    ASSERT_TRUE(archive.ok) << archive.error;

    clienttest::TempDir local;
    untar(archive.data, local / "x");
    EXPECT_EQ(describeTree(local / "x"), describeTree(worker.src + "/tree")) << "the stream is a plain tar archive";

    fs::create_directories(worker.dst + "/tree");
    std::string failure;
    ASSERT_EQ(writeTree("/mnt/dst/tree", archive.data, &failure), 0) << failure;
    EXPECT_EQ(describeTree(worker.dst + "/tree"), describeTree(worker.src + "/tree"));
}

TEST_F(Copy, TreeRoundTripOverV4) {
    makeTree(fs::path(worker.src) / "tree", 3 * MiB);
    auto archive = readTree("/mnt/src/tree");
    ASSERT_TRUE(archive.ok) << archive.error;
    fs::create_directories(worker.dst + "/tree");
    std::string failure;
    ASSERT_EQ(writeTree("/mnt/dst/tree", archive.data, &failure, {"v4.channel.k8s.io"}), 0) << failure;
    EXPECT_EQ(describeTree(worker.dst + "/tree"), describeTree(worker.src + "/tree"));

    // A server that refuses the first protocol offered: the writer connects again with the next.
    clienttest::clearFolder(worker.dst + "/tree");
    K8sWriter writer(client);
    writer.setProtocols({"v9.channel.example", "v4.channel.k8s.io"});
    writer.copyDirectoryToPod(worker.ns, worker.pod, "", "/mnt/dst/tree");
    EXPECT_EQ(writer.protocol(), "v4.channel.k8s.io");
    ASSERT_EQ(writer.write(archive.data.data(), archive.data.size()), 0);
    ASSERT_EQ(writer.close(), 0) << writer.failure();
    EXPECT_EQ(describeTree(worker.dst + "/tree"), describeTree(worker.src + "/tree"));
}

// tar may end as soon as it has read the archive's end, and its connection close, before the
// writer ends the input: the write succeeded all the same. (Under v4 the framed input ends
// only with its end frame, which the pod's decoder waits for.)
TEST_F(Copy, ACommandThatEndsBeforeTheEndOfItsInputSucceeded) {
    makeTree(fs::path(worker.src) / "tree", 1 * MiB);
    auto archive = readTree("/mnt/src/tree");
    ASSERT_TRUE(archive.ok) << archive.error;
    for (const char* protocol : {"v5.channel.k8s.io"}) {
        clienttest::clearFolder(worker.dst);
        fs::create_directories(worker.dst + "/tree");
        K8sWriter writer(client);
        writer.setProtocols({protocol});
        writer.copyDirectoryToPod(worker.ns, worker.pod, "", "/mnt/dst/tree");
        ASSERT_EQ(writer.write(archive.data.data(), archive.data.size()), 0) << protocol;
        writer.getStream()->flush();
        // The command's end, as the pod's tar reaches the archive's end marker.
        for (int i = 0; i < 3000 && !writer.getListener()->isClosed(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(writer.getListener()->isClosed()) << protocol << ": tar waited for the end of its input";
        EXPECT_EQ(writer.close(), 0) << protocol << ": " << writer.failure();
        EXPECT_EQ(writer.failure(), "") << protocol;
        EXPECT_EQ(describeTree(worker.dst + "/tree"), describeTree(worker.src + "/tree")) << protocol;
    }
}

TEST_F(Copy, DeviceRoundTripIsExact) {
    const std::string data = clienttest::randomBytes(64 * MiB, 7);
    writeFile(worker.blk, data);
    K8sReader reader(client);
    auto got = drain(*reader.copyDeviceFromPod(worker.ns, worker.pod, "", "/dev/xvda"));
    ASSERT_TRUE(got.ok) << got.error;
    ASSERT_EQ(got.data.size(), data.size());
    EXPECT_TRUE(got.data == data);

    for (const auto& protocol : {"v5.channel.k8s.io", "v4.channel.k8s.io"}) {
        writeFile(worker.blk2, std::string(data.size(), '\0'));
        K8sWriter writer(client);
        writer.setProtocols({protocol});
        writer.copyDeviceToPod(worker.ns, worker.pod, "", "/dev/xvdb");
        EXPECT_EQ(writer.protocol(), protocol);
        for (size_t at = 0; at < got.data.size(); at += 3 * MiB + 17) {
            size_t n = std::min(3 * MiB + 17, got.data.size() - at);
            ASSERT_EQ(writer.write(got.data.data() + at, n), 0) << protocol;
        }
        ASSERT_EQ(writer.close(), 0) << protocol << ": " << writer.failure();
        EXPECT_LE(writer.peakBuffered(), K8sWriter::kBufferLimit) << protocol;
        EXPECT_TRUE(readFile(worker.blk2) == data) << protocol;
    }
}

std::set<std::string> column(const std::string& comm, int tabs) {
    std::set<std::string> entries;
    std::istringstream in(comm);
    std::string line;
    while (std::getline(in, line)) {
        int n = 0;
        while (n < static_cast<int>(line.size()) && line[n] == '\t') ++n;
        if (n == tabs) entries.insert(line.substr(n));
    }
    return entries;
}

TEST_F(Copy, IncrementalRoundTripRestoresEverything) {
    const fs::path src = fs::path(worker.src) / "inc";
    const fs::path dst = fs::path(worker.dst) / "inc";
    fs::create_directories(src / "keep dir");
    fs::create_directories(src / "gone dir/sub");
    writeFile(src / "keep.txt", "old content\n");
    writeFile(src / "keep dir/same.txt", "same\n");
    writeFile(src / "gone.txt", "soon gone\n");
    writeFile(src / "gone dir/sub/x", "x\n");
    clienttest::TempDir tmp;

    ASSERT_EQ(K8sReader::listDirectoryFromPod(client, worker.ns, worker.pod, "", "/mnt/src/inc", "", tmp / "before"), 0);
    const std::string since = std::to_string(std::time(nullptr));
    auto full = readTree("/mnt/src/inc");
    ASSERT_TRUE(full.ok) << full.error;
    fs::create_directories(dst);
    ASSERT_EQ(writeTree("/mnt/dst/inc", full.data), 0);

    writeFile(src / "keep.txt", "new content, longer than before\n");
    writeFile(src / "added.txt", "added\n");
    fs::create_directories(src / "added dir");
    writeFile(src / "added dir/inner file", "inner\n");
    writeFile(src / "keep dir/it's new", "quoted\n");
    fs::remove(src / "gone.txt");
    fs::remove_all(src / "gone dir");

    std::string kept;
    ASSERT_EQ(K8sReader::listDirectoryFromPod(client, worker.ns, worker.pod, "", "/mnt/src/inc", tmp / "before",
                                              tmp / "compared", kDefaultIdleLimit, &kept),
              0);
    EXPECT_EQ(kept, K8sReader::keptListingName(tmp / "before"));
    const std::string compared = readFile(tmp / "compared");
    EXPECT_EQ(column(compared, 0), (std::set<std::string>{"./gone dir", "./gone dir/sub", "./gone dir/sub/x", "./gone.txt"}))
        << compared;
    EXPECT_EQ(column(compared, 1),
              (std::set<std::string>{"./added dir", "./added dir/inner file", "./added.txt", "./keep dir/it's new"}))
        << compared;
    EXPECT_EQ(column(compared, 2), (std::set<std::string>{"./keep dir", "./keep dir/same.txt", "./keep.txt"})) << compared;

    // What the restoring side does with the first column.
    for (const auto& gone : column(compared, 0)) fs::remove_all(dst / gone);
    auto incremental = readTree("/mnt/src/inc", since, kept);
    ASSERT_TRUE(incremental.ok) << incremental.error;
    ASSERT_EQ(writeTree("/mnt/dst/inc", incremental.data), 0);
    EXPECT_EQ(describeTree(dst.string()), describeTree(src.string()));
}

TEST_F(Copy, IncrementalNeedsAnEarlierListingAndADate) {
    fs::create_directories(fs::path(worker.src) / "inc");
    clienttest::runInPod(client, worker.ns, worker.pod, {"rm", "-rf", commands::listingFolder("/mnt/src/inc")});
    auto r = readTree("/mnt/src/inc", "1600000000", "0123456789abcdef");
    EXPECT_FALSE(r.ok);
    K8sReader reader(client);
    EXPECT_THROW(reader.copyDirectoryFromPod(worker.ns, worker.pod, "", "/mnt/src/inc", "1600000000"),
                 std::invalid_argument)
        << "no earlier listing named";
    for (const char* bad : {"yesterday", "12 34", "1; touch /tmp/pwned", "-1", "123456789012345678901234567890",
                            "18446744073709551616"})
        EXPECT_THROW(reader.copyDirectoryFromPod(worker.ns, worker.pod, "", "/mnt/src/inc", bad),
                     std::invalid_argument)
            << bad;
}

// The since-time is of the caller's clock, the file times of the pod's: from a caller whose
// clock runs ahead of the pod's, or with a since-time in the pod's future, a file changed in
// place after the earlier listing is in the archive.
TEST_F(Copy, SinceTimeOfACallerAheadOfThePod) {
    const fs::path src = fs::path(worker.src) / "skew";
    fs::create_directories(src);
    writeFile(src / "changed", "before\n");
    clienttest::TempDir tmp;
    ASSERT_EQ(K8sReader::listDirectoryFromPod(client, worker.ns, worker.pod, "", "/mnt/src/skew", "", tmp / "l1"), 0);
    std::string kept;
    ASSERT_EQ(K8sReader::listDirectoryFromPod(client, worker.ns, worker.pod, "", "/mnt/src/skew", tmp / "l1",
                                              tmp / "l2", kDefaultIdleLimit, &kept),
              0);
    const struct {
        const char* what;
        uint64_t ahead;  // how far the caller's clock runs ahead of the pod's
        bool farFuture;  // the since-time: the largest there is, else the caller's time of the change
    } cases[] = {
        {"a caller 10 s ahead", 10, false},
        {"a caller 1000 s ahead", 1000, false},
        {"a since-time of the far future", 0, true},
    };
    for (const auto& c : cases) {
        const uint64_t changed = static_cast<uint64_t>(std::time(nullptr));
        writeFile(src / "changed", std::string("changed in place, ") + c.what + "\n");
        // Its time a few seconds on, so that a read slow to start on a loaded machine still
        // finds it after the threshold; a since-time of the caller's clock lies further ahead.
        nqtest::setTime(src / "changed", static_cast<time_t>(changed + 5));
        // The change is seconds old when the read runs, the since-time (the caller's clock when
        // the change was about to come) still ahead of the pod's clock.
        if (!c.farFuture)
            while (static_cast<uint64_t>(std::time(nullptr)) < changed + 3)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string since = c.farFuture ? "18446744073709551615" : std::to_string(changed + c.ahead);
        const uint64_t callerNow = static_cast<uint64_t>(std::time(nullptr)) + c.ahead;
        if (c.farFuture) {
            // Ahead of the caller's clock: no read, rather than one that leaves out what
            // changes until then.
            EXPECT_THROW(commands::readTree("/mnt/src/skew", since, callerNow, 0, kept), std::invalid_argument);
            continue;
        }
        auto r = clienttest::runInPod(client, worker.ns, worker.pod,
                                      commands::readTree("/mnt/src/skew", since, callerNow, 0, kept));
        ASSERT_TRUE(r.succeeded) << c.what << ": " << r.err;
        EXPECT_NE(r.out.find(std::string("changed in place, ") + c.what + "\n"), std::string::npos) << c.what;
    }
}

// A read of what changed whose commands start late, from a caller whose clock runs an hour
// ahead of the pod's (a pod on a node an hour behind): the pod's lag is measured so that it
// can only move the threshold back, and a change made a second after the since time is in
// the archive; what had not changed for seconds is not.
TEST_F(Copy, ALateStartMovesTheThresholdOnlyBack) {
    const fs::path src = fs::path(worker.src) / "late";
    fs::create_directories(src);
    writeFile(src / "changed", "before\n");
    writeFile(src / "kept", "kept\n");
    const auto waitUntil = [](uint64_t second) {
        while (static_cast<uint64_t>(std::time(nullptr)) < second)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    // The files' change times then lie well before the since time.
    waitUntil(static_cast<uint64_t>(std::time(nullptr)) + 3);
    clienttest::TempDir tmp;
    std::string kept;
    ASSERT_EQ(K8sReader::listDirectoryFromPod(client, worker.ns, worker.pod, "", "/mnt/src/late", "", tmp / "l1"), 0);
    ASSERT_EQ(K8sReader::listDirectoryFromPod(client, worker.ns, worker.pod, "", "/mnt/src/late", tmp / "l1",
                                              tmp / "l2", kDefaultIdleLimit, &kept),
              0);
    const uint64_t hour = 3600;
    const auto callerClock = [hour] { return static_cast<uint64_t>(std::time(nullptr)) + hour; };
    const uint64_t since = callerClock();
    // The change a second after the since time, as the pod's clock tells it.
    waitUntil(since - hour + 1);
    writeFile(src / "changed", "changed a second after the since time\n");
    nqtest::Fault late;
    late.method = "GET";
    late.path = "/api/v1/namespaces/" + worker.ns + "/pods/" + worker.pod + "/exec";
    late.times = -1;
    late.delaySeconds = 5;
    cluster.addFault(late);
    K8sReader reader(client);
    reader.setCallerClock(callerClock);
    auto* in = reader.copyDirectoryFromPod(worker.ns, worker.pod, "", "/mnt/src/late", std::to_string(since), kept);
    const auto archive = drain(*in);
    cluster.clearFaults();
    ASSERT_TRUE(archive.ok) << archive.error;
    EXPECT_NE(archive.data.find("changed a second after the since time\n"), std::string::npos) << "the change is missing";
    EXPECT_EQ(archive.data.find("kept\n"), std::string::npos) << "the threshold went back further than the pod's lag";
}

TEST(Commands, BadInputsFailCleanly) {
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"a since-time of 30 digits", [] { commands::readTree("/d", "123456789012345678901234567890"); }},
        {"a since-time one past 64 bits", [] { commands::readTree("/d", "18446744073709551616"); }},
        {"a since-time that is no number", [] { commands::readTree("/d", "1e9"); }},
        {"a since-time ahead of the caller's clock", [] { commands::readTree("/d", "1000", 999, 0, "ab"); }},
        {"a read of what changed naming no listing", [] { commands::readTree("/d", "1", 5, 0, ""); }},
        {"a listing name that is no name", [] { commands::readTree("/d", "1", 5, 0, "../x"); }},
        {"a listing name that only begins as the newest's", [] { commands::readTree("/d", "1", 5, 0, "newest/.."); }},
        {"a comparison keeping its listing under no name", [] { commands::compareTree("/d", "call1", ""); }},
        {"a comparison keeping its listing under a path", [] { commands::compareTree("/d", "call1", "a/b"); }},
        {"framed input of no command", [] { commands::withFramedInput({}); }},
        {"framed input of a command without a script", [] { commands::withFramedInput({"sh"}); }},
        {"framed input of a plain command", [] { commands::withFramedInput({"dd", "of=/x", "bs=1M"}); }},
    };
    for (const auto& c : cases) EXPECT_THROW(c.call(), std::invalid_argument) << c.name;
    // The largest time that fits still makes a command, one second earlier.
    EXPECT_EQ(commands::readTree("/d", "18446744073709551615", 18446744073709551615ULL, 0, "ab").back(),
              "18446744073709551614");
    EXPECT_EQ(commands::readTree("/d", "0", 0, 0, "ab").back(), "0");
    // The newest kept listing, whichever chain's comparison kept it.
    EXPECT_EQ(commands::readTree("/d", "1", 5, 0, commands::kNewestListing).at(6), "newest");
    EXPECT_FALSE(commands::isEpochSeconds("123456789012345678901234567890"));
    EXPECT_TRUE(commands::isEpochSeconds("1700000000"));
}

// What every error of a stalled stream names: the pod, the command and the limit.
void expectNamesTheStream(const std::string& text, const std::string& pod, const std::string& command,
                          const std::string& path, const std::string& what) {
    EXPECT_NE(text.find("pod "), std::string::npos) << what << ": " << text;
    EXPECT_NE(text.find(pod), std::string::npos) << what << ": " << text;
    EXPECT_NE(text.find(command), std::string::npos) << what << ": " << text;
    EXPECT_NE(text.find(path), std::string::npos) << what << ": " << text;
    EXPECT_NE(text.find("for 2 s"), std::string::npos) << what << ": " << text;
}

TEST_F(Copy, StalledPodEndsTheWaitAtTheIdleLimit) {
    const auto limit = std::chrono::seconds(2);
    writeFile(worker.src + "/stall.bin", clienttest::randomBytes(4 * MiB, 9));
    hoststub::CaptureLog log;

    // Readers: the data that came, then a bad stream.
    const struct {
        const char* name;
        long after;
    } reads[] = {{"a read before any byte", 0}, {"a read after a mebibyte", static_cast<long>(MiB)}};
    for (const auto& c : reads) {
        cluster.stallExec(worker.pod, c.after);
        {
            K8sReader reader(client);
            reader.setIdleLimit(limit);
            auto got = drain(*reader.copyFileFromPod(worker.ns, worker.pod, "", "/mnt/src/stall.bin"));
            EXPECT_FALSE(got.ok) << c.name;
            EXPECT_EQ(got.data.size(), static_cast<size_t>(c.after)) << c.name;
            expectNamesTheStream(got.error, worker.pod, "cat", "/mnt/src/stall.bin", c.name);
            EXPECT_FALSE(reader.stream()->succeeded()) << c.name;
        }
        cluster.clearFaults();
    }

    // Writers: close returns, without the command's status.
    const struct {
        const char* name;
        size_t size;
    } writes[] = {{"a write that fits the sockets, then close", 1000},
                  {"a write larger than the pod takes", 64 * MiB}};
    for (const auto& c : writes) {
        cluster.stallExec(worker.pod, 0);
        K8sWriter writer(client);
        writer.setIdleLimit(limit);
        writer.copyDeviceToPod(worker.ns, worker.pod, "", "/mnt/dst/stall.bin");
        const std::string data = clienttest::randomBytes(c.size, 2);
        writer.write(data.data(), data.size());
        // A pod that takes nothing holds the caller back: no more than the bound waits.
        EXPECT_LE(writer.peakBuffered(), K8sWriter::kBufferLimit) << c.name;
        EXPECT_EQ(writer.close(), -1) << c.name;
        expectNamesTheStream(writer.failure(), worker.pod, "dd", "/mnt/dst/stall.bin", c.name);
        EXPECT_EQ(writer.write("x", 1), -1) << c.name;
        cluster.clearFaults();
    }

    // A blocking copy into a file: no file, an unknown result.
    cluster.stallExec(worker.pod, 0);
    clienttest::TempDir tmp;
    EXPECT_EQ(K8sReader::copyFileFromPod(client, worker.ns, worker.pod, "", "/mnt/src/stall.bin", tmp / "copy", limit),
              -1);
    EXPECT_FALSE(fs::exists(tmp / "copy"));
    cluster.clearFaults();

    // Each connection given up left a line in the host's log.
    size_t givenUp = 0;
    for (const auto& line : log.lines())
        if (line.level == -1 && line.text.find("given up") != std::string::npos &&
            line.text.find(worker.pod) != std::string::npos)
            ++givenUp;
    EXPECT_GE(givenUp, 5u);
}

// A ustar header block: name, type, the size field as given, and its checksum.
std::string TarHeader(const std::string& name, char type, const std::string& sizeField) {
    std::string block(TarWalk::kBlock, '\0');
    block.replace(0, name.size(), name);
    block.replace(100, 7, "0000644");
    block.replace(124, sizeField.size(), sizeField);
    block.replace(136, 11, "00000000000");
    block[156] = type;
    block.replace(257, 6, std::string("ustar\0", 6));
    block.replace(263, 2, "00");
    block.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    char field[8];
    std::snprintf(field, sizeof field, "%06o", sum);
    block.replace(148, 7, std::string(field, 6) + '\0');
    return block;
}

// Members too large for the octal size field: GNU's base-256 field, or a pax header's size
// record before a header whose own field says 0. The walk follows each to the end blocks
// after its 9 GiB of data, which it passes without reading.
TEST(TarWalk, MembersBeyondTheOctalSizeField) {
    const uint64_t size = 9ull << 30;
    std::string base256(12, '\0');
    base256[0] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) base256[11 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
    const std::string record = "size=" + std::to_string(size) + "\n";
    std::string pax = std::to_string(record.size() + 3) + " " + record;
    ASSERT_EQ(pax.size(), record.size() + 3);
    pax.resize(TarWalk::kBlock, '\0');
    const struct {
        const char* what;
        std::string head;  // the blocks before the member's data
    } cases[] = {
        {"a GNU base-256 size", TarHeader("big", '0', base256)},
        {"a pax header's size", TarHeader("PaxHeaders/big", 'x', "00000000023") + pax +
                                    TarHeader("big", '0', "00000000000")},
    };
    const std::string piece(MiB, 'x');
    for (const auto& c : cases) {
        for (bool ended : {true, false}) {
            TarWalk walk;
            walk.feed(c.head.data(), c.head.size());
            for (uint64_t fed = 0; fed < size; fed += piece.size()) walk.feed(piece.data(), piece.size());
            EXPECT_FALSE(walk.ended()) << c.what;
            if (ended) {
                const std::string end(2 * TarWalk::kBlock, '\0');
                walk.feed(end.data(), end.size());
            }
            EXPECT_EQ(walk.ended(), ended) << c.what;
            EXPECT_EQ(walk.walked(), c.head.size() + size + (ended ? 2 * TarWalk::kBlock : 0)) << c.what;
        }
    }
}

TEST(BytePipe, WaitsEndAtTheIdleLimit) {
    const auto limit = std::chrono::milliseconds(200);
    {
        // A consumer of a stream nobody writes to.
        BytePipe pipe(1024);
        pipe.setIdleLimit(limit, "pod ns/p, command cat");
        std::string chunk;
        try {
            pipe.next(chunk);
            ADD_FAILURE() << "a read of nothing returned";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "pod ns/p, command cat: nothing arrived on the stream for 200 ms");
        }
        EXPECT_FALSE(pipe.write(std::string("late"))) << "the stream has ended";
    }
    {
        // A producer nobody takes from: its write fails; what waited still reaches a late
        // consumer, then the error.
        BytePipe pipe(4);
        pipe.setIdleLimit(limit, "pod ns/p, command dd");
        EXPECT_TRUE(pipe.write(std::string("abcd")));
        EXPECT_FALSE(pipe.write(std::string("efgh")));
        std::string chunk;
        ASSERT_TRUE(pipe.next(chunk));
        EXPECT_EQ(chunk, "abcd");
        try {
            pipe.next(chunk);
            ADD_FAILURE() << "a failed stream ended cleanly";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "pod ns/p, command dd: nothing was taken from the stream for 200 ms");
        }
    }
}

TEST(BytePipe, PiecesChangeHandsWhole) {
    BytePipe pipe(10);
    std::string piece(6, 'a');
    piece.reserve(1000);
    const char* const storage = piece.data();
    ASSERT_TRUE(pipe.write(std::move(piece)));

    // A piece waits for room for all of it.
    std::thread producer([&] { EXPECT_TRUE(pipe.write(std::string(6, 'b'))); });
    ASSERT_TRUE(pipe.waitUntilProducerHeld());
    EXPECT_EQ(pipe.buffered(), 6u);

    std::string got;
    ASSERT_TRUE(pipe.next(got));
    EXPECT_EQ(got, std::string(6, 'a'));
    EXPECT_EQ(got.data(), storage) << "the piece was copied";
    producer.join();

    // Given back, it is the producer's next piece, with its room.
    pipe.recycle(std::move(got));
    std::string spare;
    ASSERT_TRUE(pipe.spare(spare));
    EXPECT_EQ(spare.data(), storage);
    EXPECT_GE(spare.capacity(), 1000u);
    EXPECT_FALSE(pipe.spare(spare)) << "one piece given back, one taken";

    ASSERT_TRUE(pipe.next(got));
    EXPECT_EQ(got, std::string(6, 'b'));
    pipe.finish();
    EXPECT_FALSE(pipe.next(got));
    EXPECT_TRUE(pipe.refusing());
    EXPECT_FALSE(pipe.write(std::string(1, 'c')));
}

TEST(BytePipe, ReaderSkipsEachPiecesChannelByte) {
    auto pipe = std::make_shared<BytePipe>(1024);
    for (const char* piece : {"\x01" "abc", "\x01", "\x01" "de"}) ASSERT_TRUE(pipe->write(std::string(piece)));
    pipe->finish();
    PodInputStream in(pipe, 1);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "abcde");
    EXPECT_FALSE(in.bad());
}

TEST_F(Copy, CutStreamIsAnError) {
    writeFile(worker.src + "/cut.bin", clienttest::randomBytes(8 * MiB, 3));
    for (const char* mode : {"drop", "close"}) {
        auto body = web::json::value::object();
        body["pod"] = web::json::value::string(worker.pod);
        body["afterBytes"] = web::json::value::number(static_cast<int64_t>(MiB));
        body["mode"] = web::json::value::string(mode);
        cluster.control("POST", "exec/cuts", body);
        K8sReader reader(client);
        auto got = drain(*reader.copyFileFromPod(worker.ns, worker.pod, "", "/mnt/src/cut.bin"));
        EXPECT_FALSE(got.ok) << mode;
        EXPECT_EQ(got.data.size(), MiB) << mode;
        EXPECT_NE(got.error.find("status"), std::string::npos) << mode << ": " << got.error;
        EXPECT_FALSE(reader.stream()->succeeded()) << mode;
        EXPECT_NE(reader.stream()->err_code(), 0) << mode;

        cluster.control("POST", "exec/cuts", body);
        clienttest::TempDir tmp;
        EXPECT_NE(K8sReader::copyFileFromPod(client, worker.ns, worker.pod, "", "/mnt/src/cut.bin", tmp / "copy"), 0)
            << mode;
        EXPECT_FALSE(fs::exists(tmp / "copy")) << mode;
    }
}

TEST_F(Copy, FailingCommandsReachTheCaller) {
    // Readers: the stream fails with the command's status.
    const struct {
        const char* name;
        std::function<Concurrency::streams::async_istream<char>*(K8sReader&)> start;
        int code;
    } reads[] = {
        {"missing file", [&](K8sReader& r) { return r.copyFileFromPod(worker.ns, worker.pod, "", "/mnt/src/none"); }, 1},
        {"missing tree",
         [&](K8sReader& r) { return r.copyDirectoryFromPod(worker.ns, worker.pod, "", "/mnt/src/none", ""); }, 1},
        {"missing device", [&](K8sReader& r) { return r.copyDeviceFromPod(worker.ns, worker.pod, "", "/dev/none"); }, 1},
    };
    for (const auto& c : reads) {
        K8sReader reader(client);
        auto got = drain(*c.start(reader));
        EXPECT_FALSE(got.ok) << c.name;
        EXPECT_EQ(reader.stream()->err_code(), c.code) << c.name;
        EXPECT_NE(got.error.find("exit status"), std::string::npos) << c.name << ": " << got.error;
    }
    // Writers: close returns the command's status.
    const struct {
        const char* name;
        bool tree;
        const char* path;
        int code;
    } writes[] = {{"tree into a missing folder", true, "/mnt/dst/none", 2},
                  {"device in a missing folder", false, "/no/such/dir/dev", 1}};
    // tar changes into its folder only for the first entry: give it one.
    writeFile(worker.src + "/entry", "x");
    auto archive = readTree("/mnt/src");
    ASSERT_TRUE(archive.ok);
    for (const auto& c : writes) {
        K8sWriter writer(client);
        if (c.tree)
            writer.copyDirectoryToPod(worker.ns, worker.pod, "", c.path);
        else
            writer.copyDeviceToPod(worker.ns, worker.pod, "", c.path);
        writer.write(archive.data.data(), archive.data.size());
        EXPECT_EQ(writer.close(), c.code) << c.name;
        EXPECT_FALSE(writer.failure().empty()) << c.name;
        EXPECT_EQ(writer.write("x", 1), -1) << c.name;
    }
    // Static copies keep no file of a failed command.
    clienttest::TempDir tmp;
    EXPECT_EQ(K8sReader::copyFileFromPod(client, worker.ns, worker.pod, "", "/mnt/src/none", tmp / "f"), 1);
    EXPECT_FALSE(fs::exists(tmp / "f"));
    EXPECT_NE(K8sReader::listDirectoryFromPod(client, worker.ns, worker.pod, "", "/mnt/src/none", "", tmp / "l"), 0);
    EXPECT_FALSE(fs::exists(tmp / "l"));
}

TEST_F(Copy, StaticCopiesAndListing) {
    makeTree(fs::path(worker.src) / "tree", 1000);
    clienttest::TempDir tmp;
    ASSERT_EQ(K8sReader::copyFileFromPod(client, worker.ns, worker.pod, "", "/mnt/src/tree/big.bin", tmp / "big"), 0);
    EXPECT_EQ(readFile(tmp / "big"), readFile(worker.src + "/tree/big.bin"));
    ASSERT_EQ(K8sReader::copyDirectoryFromPod(client, worker.ns, worker.pod, "", "/mnt/src/tree", tmp / "t.tar"), 0);
    untar(readFile(tmp / "t.tar"), tmp / "t");
    EXPECT_EQ(describeTree(tmp / "t"), describeTree(worker.src + "/tree"));

    ASSERT_EQ(K8sReader::listDirectoryFromPod(client, worker.ns, worker.pod, "", "/mnt/src/tree/a", "", tmp / "list"), 0);
    EXPECT_EQ(readFile(tmp / "list"), "./b\n./b/c\n./b/c/deep.txt\n./top.txt\n");
}

TEST_F(Copy, HostilePathsAreJustPaths) {
    const char* names[] = {"a; touch /tmp/pwned", "$(touch /tmp/pwned)", "`touch /tmp/pwned`",
                           "x' ; touch /tmp/pwned ; '", "-rf --", "tab\there", "q\"uote && touch /tmp/pwned"};
    for (const char* name : names) {
        const std::string src = worker.src + "/" + name;
        fs::create_directories(src);
        writeFile(src + "/inside.txt", "inside\n");
        auto archive = readTree(std::string("/mnt/src/") + name);
        ASSERT_TRUE(archive.ok) << name << ": " << archive.error;
        const std::string dst = worker.dst + "/" + name;
        fs::create_directories(dst);
        ASSERT_EQ(writeTree(std::string("/mnt/dst/") + name, archive.data), 0) << name;
        EXPECT_EQ(readFile(dst + "/inside.txt"), "inside\n") << name;
        clienttest::TempDir tmp;
        ASSERT_EQ(K8sReader::listDirectoryFromPod(client, worker.ns, worker.pod, "", std::string("/mnt/src/") + name,
                                                  "", tmp / "list"),
                  0)
            << name;
        EXPECT_EQ(readFile(tmp / "list"), "./inside.txt\n") << name;
        K8sReader file(client);
        auto got = drain(*file.copyFileFromPod(worker.ns, worker.pod, "", std::string("/mnt/src/") + name + "/inside.txt"));
        EXPECT_EQ(got.data, "inside\n") << name;
        K8sReader device(client);
        got = drain(*device.copyDeviceFromPod(worker.ns, worker.pod, "", std::string("/mnt/src/") + name + "/inside.txt"));
        EXPECT_EQ(got.data, "inside\n") << name;
    }
    // The issue's own example, a path that does not exist.
    auto missing = readTree("/mnt/a; touch /tmp/pwned");
    EXPECT_FALSE(missing.ok);
    auto check = clienttest::runInPod(client, worker.ns, worker.pod, {"test", "-e", "/tmp/pwned"});
    EXPECT_EQ(check.code, 1) << "a path ran as a command";
}

TEST_F(Copy, WriterFrames) {
    const size_t max = K8sWriter::kMaxFrameData;
    const struct {
        const char* name;
        std::vector<size_t> writes;  // 0: a flush
        std::vector<size_t> frames;
    } cases[] = {
        {"2.5 frames without a flush", {5 * max / 2}, {max, max, max / 2}},
        {"exactly one frame's worth", {max}, {max}},
        {"nothing written", {}, {}},
        {"a flush sends what waits", {100, 0, 200}, {100, 200}},
        {"one byte", {1}, {1}},
        {"a frame's end inside a write", {max - 1, 3}, {max, 2}},
        {"a flush after a full frame sends nothing more", {max, 0, 5}, {max, 5}},
    };
    for (const auto& c : cases) {
        std::string expected;
        K8sWriter writer(client);
        auto* out = writer.copyDeviceToPod(worker.ns, worker.pod, "", "/mnt/dst/frames.bin");
        EXPECT_EQ(writer.protocol(), "v5.channel.k8s.io") << c.name;
        for (size_t n : c.writes) {
            if (n == 0) {
                out->flush();
                continue;
            }
            std::string data = clienttest::randomBytes(n, n);
            expected += data;
            out->write(data.data(), static_cast<std::streamsize>(n));
        }
        ASSERT_EQ(writer.close(), 0) << c.name << ": " << writer.failure();
        EXPECT_EQ(writer.frameSizes(), c.frames) << c.name;
        EXPECT_TRUE(readFile(worker.dst + "/frames.bin") == expected) << c.name;
    }
}

TEST_F(Copy, WriterDestroyedWithoutClose) {
    K8sWriter writer(client);
    writer.copyDirectoryToPod(worker.ns, worker.pod, "", "/mnt/dst");
    EXPECT_EQ(writer.write("partial", 7), 0);
}

TEST_F(Copy, SlowReaderHoldsBackTheStream) {
    const std::string data = clienttest::randomBytes(64 * MiB, 11);
    writeFile(worker.blk, data);
    const size_t mark = MiB;
    K8sReader reader(client, mark);
    auto* in = reader.copyDeviceFromPod(worker.ns, worker.pod, "", "/dev/xvda");
    char first[100];
    ASSERT_TRUE(in->read(first, sizeof first));
    // The consumer pauses: the websocket's thread waits at the mark instead of reading on.
    ASSERT_TRUE(reader.stream()->buffer().waitUntilProducerHeld());
    const size_t frame = 1 * MiB + 1;  // one message of the server
    EXPECT_LE(reader.stream()->buffer().buffered(), mark + frame);
    EXPECT_LE(reader.stream()->bytesReceived.load(), sizeof first + mark + 2 * frame);
    auto rest = drain(*in);
    ASSERT_TRUE(rest.ok) << rest.error;
    EXPECT_TRUE(std::string(first, sizeof first) + rest.data == data);
    EXPECT_LE(reader.stream()->buffer().peak(), mark + frame);
}

TEST_F(Copy, ReaderClosedEarlyLetsGo) {
    writeFile(worker.blk, clienttest::randomBytes(64 * MiB, 5));
    K8sReader reader(client, MiB);
    auto* in = reader.copyDeviceFromPod(worker.ns, worker.pod, "", "/dev/xvda");
    char first[10];
    ASSERT_TRUE(in->read(first, sizeof first));
    ASSERT_TRUE(reader.stream()->buffer().waitUntilProducerHeld());
    reader.close();
    reader.waitforclose();
    EXPECT_FALSE(reader.connected());
    EXPECT_FALSE(reader.stream()->succeeded());
    auto rest = drain(*in);
    EXPECT_FALSE(rest.ok);
}

}  // namespace
