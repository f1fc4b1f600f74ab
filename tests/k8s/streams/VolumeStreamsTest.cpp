// A volume's data streams through K8sVol opened on the test cluster's pods: trees and
// devices moved from one pod into a worker-layout pod and compared byte for byte, the
// incremental read after a listing, where writes go, and the result each stream ends with.
#include "tests/k8s/streams/StreamsTestSupport.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

#include "client/KubeCopy.h"
#include "client/KubeExec.h"
#include "client/KubeShell.h"
#include "client/PodCommands.h"

namespace fs = std::filesystem;
using namespace streamstest;
using io::kubernetes::client::K8sReader;
using io::kubernetes::client::K8sWriter;

namespace {

class VolumeStreams : public StreamsTest {
protected:
    void SetUp() override {
        StreamsTest::SetUp();
        for (const auto* dir : {&pods.data, &pods.copy, &pods.scratch}) nqtest::clearFolder(*dir);
        RunInPod("app", "rm -rf /tmp/diff.txt /mnt/data /tmp/nqk8s-list.*");
    }

    static std::istream& In(K8sVol& vol) {
        auto* in = dynamic_cast<std::istream*>(vol.getStream());
        if (!in) throw std::runtime_error("no input stream");
        return *in;
    }
    static std::ostream& Out(K8sVol& vol) {
        auto* out = dynamic_cast<std::ostream*>(vol.getStream());
        if (!out) throw std::runtime_error("no output stream");
        return *out;
    }

    // Moves everything `from` streams into `to`, piece by piece.
    static void Pump(K8sVol& from, K8sVol& to) {
        std::istream& in = In(from);
        std::ostream& out = Out(to);
        std::vector<char> piece(MiB);
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
            out.write(piece.data(), in.gcount());
    }

    static void Write(K8sVol& vol, const std::string& data) {
        Out(vol).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
};

TEST_F(VolumeStreams, TreeAndDeviceIntoAWorkerPod) {
    nqtest::makeTree(pods.data, 64 * MiB);
    const std::string device = nqtest::randomBytes(64 * MiB, 21);
    nqtest::writeFile(pods.raw, device);
    const struct {
        const char* what;
        const char *from, *fromPod;
        const char *to, *toPod;
    } cases[] = {{"tree", "data", "app", "copy", "worker"}, {"device", "raw", "appraw", "copyraw", "workerraw"}};
    for (const auto& c : cases) {
        K8sVol source, target;
        ASSERT_FALSE(OpenVolume(source, c.from, c.fromPod).IsError()) << c.what;
        ASSERT_FALSE(OpenVolume(target, c.to, c.toPod).IsError()) << c.what;
        CYmError e = source.ReadStream("");
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        e = target.WriteStream();
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        Pump(source, target);
        e = source.closeStream();
        EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        e = target.closeStream();
        EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
    }
    EXPECT_EQ(nqtest::describeTree(pods.copy), nqtest::describeTree(pods.data));
    EXPECT_TRUE(nqtest::readFile(pods.copyraw) == device);
}

// The set of paths of a three-column comparison in one column (0: only in the earlier
// listing, 1: only now, 2: both).
std::set<std::string> Column(const std::string& comm, size_t tabs) {
    std::set<std::string> paths;
    std::istringstream in(comm);
    std::string line;
    while (std::getline(in, line)) {
        size_t n = line.find_first_not_of('\t');
        if (n == tabs) paths.insert(line.substr(n));
    }
    return paths;
}

TEST_F(VolumeStreams, IncrementalReadAfterListing) {
    fs::create_directories(pods.data + "/a");
    nqtest::writeFile(pods.data + "/a/kept.txt", "kept\n");
    nqtest::writeFile(pods.data + "/a/changed.txt", "before\n");
    nqtest::writeFile(pods.data + "/gone.txt", "gone\n");
    for (const char* p : {"/a/kept.txt", "/a/changed.txt", "/gone.txt", "/a"}) nqtest::setTime(pods.data + p, 1600000000);
    K8sVol vol;
    ASSERT_FALSE(OpenVolume(vol, "data", "app").IsError());
    nqtest::TempDir tmp;
    CYmError e = vol.ListDir("", tmp / "earlier");
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(nqtest::readFile(tmp / "earlier"), "./a\n./a/changed.txt\n./a/kept.txt\n./gone.txt\n");

    // The listing's files were stamped back, which sets their change time to now, and a
    // read takes what changed from one second before its since time on, and earlier by as
    // much as the pod's clock seems behind (a command slow to answer on a loaded machine
    // looks like a pod behind): the since time is four whole seconds on, so that only what
    // changes after it is newer.
    const std::time_t stamped = std::time(nullptr);
    while (std::time(nullptr) < stamped + 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string since = std::to_string(std::time(nullptr));
    nqtest::writeFile(pods.data + "/a/changed.txt", "after\n");
    nqtest::writeFile(pods.data + "/added.txt", "added\n");
    fs::remove(pods.data + "/gone.txt");
    e = vol.ListDir(tmp / "earlier", tmp / "compared");
    ASSERT_FALSE(e.IsError()) << Text(e);
    const std::string compared = nqtest::readFile(tmp / "compared");
    EXPECT_EQ(Column(compared, 0), (std::set<std::string>{"./gone.txt"})) << compared;
    EXPECT_EQ(Column(compared, 1), (std::set<std::string>{"./added.txt"})) << compared;
    EXPECT_EQ(Column(compared, 2), (std::set<std::string>{"./a", "./a/changed.txt", "./a/kept.txt"})) << compared;

    e = vol.ReadStream(since);
    ASSERT_FALSE(e.IsError()) << Text(e);
    auto archive = nqtest::drain(In(vol));
    ASSERT_TRUE(archive.ok) << archive.error;
    EXPECT_FALSE(vol.closeStream().IsError());
    nqtest::writeFile(tmp / "inc.tar", archive.data);
    fs::create_directories(tmp / "out");
    const std::string untar = "tar xf '" + (tmp / "inc.tar") + "' -C '" + (tmp / "out") + "'";
    ASSERT_EQ(std::system(untar.c_str()), 0);
    std::set<std::string> got;
    for (auto it = fs::recursive_directory_iterator(tmp / "out"); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory()) got.insert(fs::relative(it->path(), tmp / "out").string());
    EXPECT_EQ(got, (std::set<std::string>{"a/changed.txt", "added.txt"}));
    EXPECT_EQ(nqtest::readFile(tmp / "out/a/changed.txt"), "after\n");
}

// A since-time ahead of this host's clock fails the read, saying by how much, before any
// command runs: a read from a time still to come would leave out what changes until then,
// and cutting it to the pod's present would leave out a change made after the listing.
TEST_F(VolumeStreams, SinceTimeAheadOfThisHostsClock) {
    nqtest::writeFile(pods.data + "/kept", "kept\n");
    nqtest::writeFile(pods.data + "/changed", "before\n");
    K8sVol vol;
    ASSERT_FALSE(OpenVolume(vol, "data", "app").IsError());
    nqtest::TempDir tmp;
    CYmError e = vol.ListDir("", tmp / "earlier");
    ASSERT_FALSE(e.IsError()) << Text(e);
    e = vol.ListDir(tmp / "earlier", tmp / "compared");
    ASSERT_FALSE(e.IsError()) << Text(e);
    const std::string since = std::to_string(std::time(nullptr) + 10);
    nqtest::writeFile(pods.data + "/changed", "changed in place\n");
    // The change is more than a second old when the read runs.
    const std::time_t changed = std::time(nullptr);
    while (std::time(nullptr) < changed + 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long before = Cluster().lastRequest();
    e = vol.ReadStream(since);
    if (!e.IsError()) {
        const auto archive = nqtest::drain(In(vol));
        EXPECT_TRUE(archive.ok) << archive.error;
        EXPECT_FALSE(vol.closeStream().IsError());
        EXPECT_TRUE(Contains(archive.data, "changed in place\n")) << "the changed file is left out";
        FAIL() << "a since-time 10 s ahead was read";
    }
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "s ahead of this host's clock")) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "[" + since + "]")) << Text(e);
    EXPECT_TRUE(Cluster().execQueries(before).empty()) << "a command ran";
    EXPECT_EQ(vol.getWriter(), nullptr);
}

// The earlier listing is the library's own, in a folder it makes for the volume: the
// application's own /tmp/diff.txt, a file or a link to a file of its claim, stays as it was
// through a listing, a listing against it and a read of what changed.
TEST_F(VolumeStreams, ListingsLeaveTheApplicationsFilesAlone) {
    const struct {
        const char* what;
        const char* make;
    } cases[] = {
        {"its own /tmp/diff.txt", "printf 'the application keeps this' > /tmp/diff.txt"},
        {"/tmp/diff.txt a link to a file of its claim", "ln -s /var/lib/data/precious /tmp/diff.txt"},
    };
    const std::string look = "if [ -L /tmp/diff.txt ]; then readlink /tmp/diff.txt; fi; cat /tmp/diff.txt";
    const std::string folder = io::kubernetes::client::commands::listingFolder("/var/lib/data");
    for (const auto& c : cases) {
        nqtest::clearFolder(pods.data);
        nqtest::writeFile(pods.data + "/precious", "the user's data\n");
        nqtest::writeFile(pods.data + "/gone", "gone\n");
        RunInPod("app", std::string("rm -rf /tmp/diff.txt; ") + c.make);
        const std::string before = RunInPod("app", look);
        K8sVol vol;
        ASSERT_FALSE(OpenVolume(vol, "data", "app").IsError()) << c.what;
        nqtest::TempDir tmp;
        const std::string since = std::to_string(std::time(nullptr));
        CYmError e = vol.ListDir("", tmp / "earlier");
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        fs::remove(pods.data + "/gone");
        nqtest::writeFile(pods.data + "/added", "added\n");
        e = vol.ListDir(tmp / "earlier", tmp / "compared");
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        EXPECT_EQ(Column(nqtest::readFile(tmp / "compared"), 0), std::set<std::string>{"./gone"}) << c.what;
        e = vol.ReadStream(since);
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        const auto archive = nqtest::drain(In(vol));
        EXPECT_TRUE(archive.ok) << c.what << ": " << archive.error;
        EXPECT_TRUE(Contains(archive.data, "added\n")) << c.what;
        EXPECT_FALSE(vol.closeStream().IsError()) << c.what;
        EXPECT_EQ(RunInPod("app", look), before) << c.what;
        EXPECT_EQ(nqtest::readFile(pods.data + "/precious"), "the user's data\n") << c.what;
        // The volume's folder is private and keeps only the listing the read compared with.
        EXPECT_EQ(RunInPod("app", "cd " + folder + " && stat -c %a . && ls -A"),
                  "700\nearlier." + K8sReader::keptListingName(tmp / "earlier") + "\n")
            << c.what;
    }
    RunInPod("app", "rm -f /tmp/diff.txt");

    // A link where the volume's folder goes is not followed: the listing fails and the
    // folder it leads to stays empty.
    RunInPod("app", "rm -rf " + folder + " /var/lib/data/elsewhere && mkdir /var/lib/data/elsewhere && ln -s "
                        "/var/lib/data/elsewhere " + folder);
    nqtest::TempDir tmp;
    K8sVol vol;
    ASSERT_FALSE(OpenVolume(vol, "data", "app").IsError());
    ASSERT_FALSE(vol.ListDir("", tmp / "earlier").IsError());
    EXPECT_TRUE(vol.ListDir(tmp / "earlier", tmp / "compared").IsError());
    EXPECT_FALSE(fs::exists(tmp / "compared"));
    EXPECT_TRUE(fs::is_empty(pods.data + "/elsewhere"));
    RunInPod("app", "rm -f " + folder);
}

// A listing whose comparison fails, refused by the server or cut off in the middle, leaves no
// copy of the earlier listing in the pod's /tmp: the call's folder goes with it. A read of what
// changed through the same volume then fails, rather than take a listing another comparison
// kept.
TEST_F(VolumeStreams, AFailedComparisonLeavesNoCopyBehind) {
    const std::string folder = io::kubernetes::client::commands::listingFolder("/var/lib/data");
    const std::string execPath = "/api/v1/namespaces/" + pods.ns + "/pods/app/exec";
    const struct {
        const char* what;
        std::function<void()> fault;
    } cases[] = {
        {"the comparison refused once",
         [&] {
             nqtest::Fault refused;
             refused.method = "GET";
             refused.path = execPath;
             refused.nth = 2;  // the upload goes first
             refused.status = 503;
             Cluster().addFault(refused);
         }},
        {"the comparison cut at its first byte",
         [&] {
             auto cut = web::json::value::object();
             cut["pod"] = web::json::value::string(pods.ns + "/app");
             cut["afterBytes"] = web::json::value::number(0);
             cut["mode"] = web::json::value::string("drop");
             cut["command"] = web::json::value::string("comm -z");
             Cluster().control("POST", "exec/cuts", cut);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunInPod("app", "rm -rf " + folder);
        nqtest::writeFile(pods.data + "/kept", "kept\n");
        K8sVol vol;
        ASSERT_FALSE(OpenVolume(vol, "data", "app").IsError());
        nqtest::TempDir tmp;
        ASSERT_FALSE(vol.ListDir("", tmp / "earlier").IsError());
        c.fault();
        CYmError e = vol.ListDir(tmp / "earlier", tmp / "compared");
        Cluster().clearFaults();
        EXPECT_TRUE(e.IsError()) << "the comparison passed";
        EXPECT_FALSE(fs::exists(tmp / "compared"));
        // Whatever still runs in the pod for the call has ended.
        for (int i = 0; i < 500 && Cluster().control("GET", "exec/running").at("running").as_integer() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(RunInPod("app", "ls -A " + folder), "") << "left in " << folder;
        K8sVol other;
        ASSERT_FALSE(OpenVolume(other, "data", "app").IsError());
        ASSERT_FALSE(other.ListDir(tmp / "earlier", tmp / "other").IsError());
        e = vol.ReadStream(std::to_string(std::time(nullptr)));
        EXPECT_TRUE(e.IsError()) << "a read after a failed comparison";
        EXPECT_TRUE(Contains(Text(e), "its last listing against an earlier listing through this volume failed"))
            << Text(e);
    }
}

// A read of what changed whose pod's clock, or whose read itself, is refused once fails, and
// its retry reads what changed against the same kept listing.
TEST_F(VolumeStreams, ARefusedStepOfAReadSinceFailsAndItsRetryReads) {
    const struct {
        const char* what;
        int nth;  // which exec of the read the server refuses
    } cases[] = {{"the pod's clock refused", 1}, {"the read refused", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nqtest::clearFolder(pods.data);
        nqtest::writeFile(pods.data + "/kept", "kept\n");
        K8sVol vol;
        ASSERT_FALSE(OpenVolume(vol, "data", "app").IsError());
        nqtest::TempDir tmp;
        const std::string since = std::to_string(std::time(nullptr));
        ASSERT_FALSE(vol.ListDir("", tmp / "earlier").IsError());
        nqtest::writeFile(pods.data + "/added", "added\n");
        ASSERT_FALSE(vol.ListDir(tmp / "earlier", tmp / "compared").IsError());
        nqtest::Fault refused;
        refused.method = "GET";
        refused.path = "/api/v1/namespaces/" + pods.ns + "/pods/app/exec";
        refused.nth = c.nth;
        refused.status = 503;
        Cluster().addFault(refused);
        CYmError e = vol.ReadStream(since);
        Cluster().clearFaults();
        EXPECT_TRUE(e.IsError()) << "a refused step passed";
        e = vol.ReadStream(since);
        ASSERT_FALSE(e.IsError()) << Text(e);
        const auto archive = nqtest::drain(In(vol));
        EXPECT_TRUE(archive.ok) << archive.error;
        EXPECT_FALSE(vol.closeStream().IsError());
        EXPECT_TRUE(Contains(archive.data, "added\n"));
    }
}

// Two volumes of one pod listed at the same time, round after round: each comparison is
// against its own earlier listing.
TEST_F(VolumeStreams, VolumesOfOnePodListedAtOnce) {
    const struct {
        const char* claim;
        std::string data;
    } sides[] = {{"data", pods.data}, {"scratch", pods.scratch}};
    K8sVol vols[2];
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(OpenVolume(vols[i], sides[i].claim, "app").IsError()) << sides[i].claim;
    nqtest::TempDir tmp;
    const int files = 1000;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 2; ++i) {
            nqtest::clearFolder(sides[i].data);
            for (int n = 0; n < files; ++n)
                nqtest::writeFile(sides[i].data + "/" + sides[i].claim + "-" + std::to_string(n), "x");
            CYmError e = vols[i].ListDir("", tmp / (std::string(sides[i].claim) + ".earlier"));
            ASSERT_FALSE(e.IsError()) << sides[i].claim << ": " << Text(e);
            fs::remove(sides[i].data + "/" + sides[i].claim + "-" + std::to_string(round));
        }
        CYmError results[2];
        std::thread threads[2];
        for (int i = 0; i < 2; ++i)
            threads[i] = std::thread([&, i] {
                const std::string base = tmp / sides[i].claim;
                results[i] = vols[i].ListDir(base + ".earlier", base + ".compared");
            });
        for (auto& t : threads) t.join();
        for (int i = 0; i < 2; ++i) {
            const std::string what = std::string(sides[i].claim) + ", round " + std::to_string(round);
            ASSERT_FALSE(results[i].IsError()) << what << ": " << Text(results[i]);
            const std::string compared = nqtest::readFile(tmp / (std::string(sides[i].claim) + ".compared"));
            EXPECT_EQ(Column(compared, 0),
                      std::set<std::string>{"./" + std::string(sides[i].claim) + "-" + std::to_string(round)})
                << what;
            EXPECT_EQ(Column(compared, 1), std::set<std::string>{}) << what;
            EXPECT_EQ(Column(compared, 2).size(), size_t(files - 1)) << what;
        }
    }
}

// A write lands where the record's pod has the volume, in the container that has it: an
// application's own mount or device path, not the worker layout's /mnt/<claim> or
// /dev/<claim>, which in its pod would be a folder or file in the container's own layer.
TEST_F(VolumeStreams, WritesGoWhereThePodHasTheClaim) {
    nqtest::TempDir tmp;
    fs::create_directories(tmp / "src");
    nqtest::writeFile(tmp / "src/restored.txt", "restored\n");
    ASSERT_EQ(std::system(("tar cf '" + (tmp / "a.tar") + "' -C '" + (tmp / "src") + "' .").c_str()), 0);
    const std::string archive = nqtest::readFile(tmp / "a.tar");
    const std::string bytes = nqtest::randomBytes(MiB, 25);
    const struct {
        const char* what;
        const char* claim;
        const char* pod;
        const char* container;
        const char* target;
        const std::string& data;  // the claim's data on the host
        bool device;
    } cases[] = {
        {"a tree mounted at /var/lib/data", "data", "app", "main", "/var/lib/data", pods.data, false},
        {"a device attached at /dev/xvdc", "raw", "appraw", "main", "/dev/xvdc", pods.raw, true},
        {"a tree beside a device", "mixdata", "mixed", "main", "/var/lib/mixed", pods.mixdata, false},
        {"a device at /dev/xvdb beside a tree", "mixraw", "mixed", "main", "/dev/xvdb", pods.mixraw, true},
        {"a tree in the second of two containers", "duodata", "duo", "app", "/var/lib/duo", pods.duodata, false},
        {"a device in the second of two containers", "duoraw", "duo", "app", "/dev/xvdd", pods.duoraw, true},
    };
    for (const auto& c : cases) {
        if (c.device)
            nqtest::writeFile(c.data, std::string(64 * MiB, '\0'));
        else
            nqtest::clearFolder(c.data);
        K8sVol vol;
        CYmError e = OpenVolume(vol, c.claim, c.pod);
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        const long since = Cluster().lastRequest();
        e = vol.WriteStream();
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        Write(vol, c.device ? bytes : archive);
        e = vol.closeStream();
        EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        if (c.device) {
            const std::string written = nqtest::readFile(c.data);
            EXPECT_EQ(written.size(), 64 * MiB) << c.what;
            EXPECT_TRUE(written.compare(0, bytes.size(), bytes) == 0) << c.what;
        } else {
            EXPECT_EQ(nqtest::readFile(c.data + "/restored.txt"), "restored\n") << c.what;
        }
        const auto queries = Cluster().execQueries(since);
        ASSERT_EQ(queries.size(), 1u) << c.what;
        EXPECT_TRUE(Contains(queries[0] + "&", std::string("command=") + c.target + "&"))
            << c.what << ": " << queries[0];
        EXPECT_TRUE(Contains(queries[0], std::string("container=") + c.container)) << c.what << ": " << queries[0];
        if (std::string(c.pod) != "duo") {
            int code = 0;
            RunInPod(c.pod, std::string("test -e /mnt/") + c.claim + " || test -e /dev/" + c.claim, &code);
            EXPECT_NE(code, 0) << c.what << ": the worker layout's path was made";
        }
    }
}

// Every command of a volume runs in the container that mounts or attaches its claim, the first
// or the second of two (a pod's exec that names none is refused there), so that it sees the
// claim; a record made without a container names none.
TEST_F(VolumeStreams, EveryCommandGoesToTheClaimsContainer) {
    struct Record {
        const char* what;
        const char* claim;
        const char* pod;
        const char* container;  // "": the record knows none
        const char* path;       // where that container has the claim
        const std::string& data;
        bool device;
    };
    const Record records[] = {
        {"a tree in the second of two containers", "duodata", "duo", "app", "/var/lib/duo", pods.duodata, false},
        {"a tree in the first of two containers", "duoside", "duo", "side", "/srv/side", pods.duoside, false},
        {"a device in the second of two containers", "duoraw", "duo", "app", "/dev/xvdd", pods.duoraw, true},
        {"a record made without a container", "copy", "worker", "", "/mnt/copy", pods.copy, false},
    };
    nqtest::TempDir tmp;
    const k8s_meta_t owner("duo", "Pod", pods.ns);
    const struct {
        const char* what;
        bool tree;  // only where a file system is mounted
        std::function<void(K8sVol&, const Record&)> run;
    } operations[] = {
        {"a read", false,
         [&](K8sVol& vol, const Record& r) {
             CYmError e = vol.ReadStream("");
             ASSERT_FALSE(e.IsError()) << Text(e);
             const auto read = nqtest::drain(In(vol));
             EXPECT_TRUE(read.ok) << read.error;
             if (r.device)
                 EXPECT_TRUE(read.data == nqtest::readFile(r.data));
             else
                 EXPECT_TRUE(Contains(read.data, std::string("in ") + r.claim)) << "the claim's own file";
             EXPECT_FALSE(vol.closeStream().IsError());
         }},
        {"a listing", true,
         [&](K8sVol& vol, const Record&) {
             CYmError e = vol.ListDir("", tmp / "list");
             ASSERT_FALSE(e.IsError()) << Text(e);
             EXPECT_EQ(nqtest::readFile(tmp / "list"), "./claim.txt\n");
         }},
        {"a listing against the earlier one", true,
         [&](K8sVol& vol, const Record&) {
             CYmError e = vol.ListDir(tmp / "list", tmp / "compared");
             ASSERT_FALSE(e.IsError()) << Text(e);
             EXPECT_EQ(nqtest::readFile(tmp / "compared"), "\t\t./claim.txt\n");
         }},
        {"a read of what changed", true,
         [&](K8sVol& vol, const Record&) {
             CYmError e = vol.ReadStream("1");
             ASSERT_FALSE(e.IsError()) << Text(e);
             EXPECT_TRUE(nqtest::drain(In(vol)).ok);
             EXPECT_FALSE(vol.closeStream().IsError());
         }},
        {"a hook's lines", true,
         [&](K8sVol& vol, const Record& r) {
             io::kubernetes::client::K8sShell* shell = nullptr;
             CYmError e = vol.ExecHook(owner, std::string("cd ") + r.path + "\necho pre > hooked", shell, true);
             std::unique_ptr<io::kubernetes::client::K8sShell> owned(shell);
             ASSERT_FALSE(e.IsError()) << Text(e);
             ASSERT_NE(shell, nullptr);
             e = vol.ExecHook(owner, "echo post >> hooked", shell, false);
             EXPECT_FALSE(e.IsError()) << Text(e);
             EXPECT_EQ(nqtest::readFile(r.data + "/hooked"), "pre\npost\n");
             fs::remove(r.data + "/hooked");
         }},
        {"a freeze and a thaw by command", true,
         [&](K8sVol& vol, const Record&) {
             EXPECT_FALSE(vol.Freeze(owner, "true").IsError());
             EXPECT_FALSE(vol.Unfreeze(owner, "true").IsError());
         }},
        {"a write", false,
         [&](K8sVol& vol, const Record& r) {
             CYmError e = vol.WriteStream();
             ASSERT_FALSE(e.IsError()) << Text(e);
             // A device takes the bytes it holds; a tree an empty archive.
             Write(vol, r.device ? nqtest::readFile(r.data) : std::string(10240, '\0'));
             e = vol.closeStream();
             EXPECT_FALSE(e.IsError()) << Text(e);
         }},
    };
    for (const auto& r : records) {
        if (r.device) {
            nqtest::writeFile(r.data, nqtest::randomBytes(64 * MiB, 26));
        } else {
            nqtest::clearFolder(r.data);
            nqtest::writeFile(r.data + "/claim.txt", std::string("in ") + r.claim);
        }
        K8sVol vol;
        CYmError e = r.container[0] ? OpenVolume(vol, r.claim, r.pod) : OpenWithoutContainer(vol, r.claim, r.pod);
        ASSERT_FALSE(e.IsError()) << r.what << ": " << Text(e);
        for (const auto& op : operations) {
            if (op.tree && r.device) continue;
            SCOPED_TRACE(std::string(r.what) + ", " + op.what);
            const long since = Cluster().lastRequest();
            op.run(vol, r);
            const auto queries = Cluster().execQueries(since);
            EXPECT_FALSE(queries.empty());
            for (const auto& q : queries) {
                if (r.container[0])
                    EXPECT_TRUE(Contains(q, std::string("container=") + r.container)) << q;
                else
                    EXPECT_FALSE(Contains(q, "container=")) << q;
            }
        }
    }
}

// dd makes a regular file of a path that holds no device, and writes any file it finds:
// a device write refuses both, with the command's status, and leaves them as they were.
TEST_F(VolumeStreams, ADeviceWriteNeedsABlockDevice) {
    RunInPod("appraw", "rm -f /dev/nodevice; printf kept > /tmp/regular");
    const struct {
        const char* what;
        const char* path;
        const char* check;  // prints what the path holds afterwards
        const char* left;
    } cases[] = {
        {"nothing at the device path", "/dev/nodevice", "test -e /dev/nodevice && echo made", ""},
        {"a regular file at the device path", "/tmp/regular", "cat /tmp/regular", "kept"},
    };
    for (const auto& c : cases) {
        K8sVol vol;
        CYmError e = OpenAsDeviceAt(vol, "raw", "appraw", c.path);
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        e = vol.WriteStream();
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        Write(vol, std::string(MiB, 'z'));
        e = vol.closeStream();
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), 1) << c.what << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), std::string(c.path) + " is not a block device")) << c.what << ": " << Text(e);
        EXPECT_EQ(RunInPod("appraw", c.check), c.left) << c.what;
    }
}

// An archive of the files under `root` (in that order) made by the local tar in `format`.
std::string Archive(const std::string& root, const std::vector<std::string>& files, const std::string& format) {
    nqtest::TempDir tmp;
    std::string command = "tar cf '" + (tmp / "a.tar") + "' --format=" + format + " -C '" + root + "'";
    for (const auto& f : files) command += " '" + f + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot run " + command);
    return nqtest::readFile(tmp / "a.tar");
}

// tar ends with success when its input stops right after a whole member: a write is done only
// when the archive came with its end-of-archive blocks, found by following the members'
// headers and sizes (a member's own data may end in zeros), long names and pax headers being
// members too; whatever pads the archive after them does not matter. A device write of no
// byte at all is no restore either, as a tree write of nothing is not.
TEST_F(VolumeStreams, AWriteEndsWithTheArchivesEnd) {
    nqtest::TempDir tmp;
    const std::string longName = std::string(120, 'n') + ".txt";
    nqtest::writeFile(tmp / "first", nqtest::randomBytes(4096, 30));
    nqtest::writeFile(tmp / "zeros", std::string(4096, '\0'));
    nqtest::writeFile(tmp / longName, "long\n");
    nqtest::writeFile(tmp / "second", "second\n");
    const std::string two = Archive(tmp.path(), {"first", "second"}, "gnu");
    const std::string zeros = Archive(tmp.path(), {"zeros", "second"}, "gnu");
    const std::string named = Archive(tmp.path(), {longName, "second"}, "gnu");
    const std::string pax = Archive(tmp.path(), {longName, "second"}, "pax");
    ASSERT_EQ(two.size(), 10240u);
    const size_t firstMember = 512 + 4096;
    const size_t members = firstMember + 2 * 512;
    // A long name takes a member of its own before the file's header.
    const size_t namedMember = 3 * 512 + 512;
    const struct {
        const char* what;
        const char* claim;
        const char* pod;
        std::string data;
        std::vector<std::string> landed;  // the files the claim holds afterwards
        int errNo;                        // 0: the write succeeds
        std::string message;
    } cases[] = {
        {"a whole archive into a live claim", "data", "app", two, {"first", "second"}, 0, ""},
        {"a whole archive into a worker", "copy", "worker", two, {"first", "second"}, 0, ""},
        {"an archive cut after a whole member, into a live claim", "data", "app", two.substr(0, firstMember),
         {"first"}, ECANCELED, "the archive ended after 4608 bytes without its end-of-archive blocks"},
        {"an archive cut after a whole member, into a worker", "copy", "worker", two.substr(0, firstMember),
         {"first"}, ECANCELED, "the archive ended after 4608 bytes without its end-of-archive blocks"},
        {"cut after a member whose data ends in zeros", "data", "app", zeros.substr(0, firstMember), {"zeros"},
         ECANCELED, "the archive ended after 4608 bytes without"},
        {"cut after one of the two end blocks", "data", "app", two.substr(0, members + 512),
         {"first", "second"}, ECANCELED, "without its end-of-archive blocks"},
        {"the end blocks without the record's padding", "data", "app", two.substr(0, members + 1024),
         {"first", "second"}, 0, ""},
        {"a whole archive with a long name", "data", "app", named, {longName, "second"}, 0, ""},
        {"cut after a member with a long name", "data", "app", named.substr(0, namedMember), {longName}, ECANCELED,
         "without its end-of-archive blocks"},
        {"a whole pax archive", "copy", "worker", pax, {longName, "second"}, 0, ""},
    };
    for (const auto& c : cases) {
        const std::string& root = std::string(c.claim) == "data" ? pods.data : pods.copy;
        nqtest::clearFolder(root);
        K8sVol vol;
        ASSERT_FALSE(OpenVolume(vol, c.claim, c.pod).IsError()) << c.what;
        CYmError e = vol.WriteStream();
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        Write(vol, c.data);
        e = vol.closeStream();
        if (c.errNo == 0) {
            EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        } else {
            EXPECT_EQ(RJErrorUtil::GetErrNo(e), c.errNo) << c.what << ": " << Text(e);
            EXPECT_TRUE(Contains(Text(e), std::string("write stream of volume [") + c.claim + "] failed: "))
                << c.what << ": " << Text(e);
            EXPECT_TRUE(Contains(Text(e), c.message)) << c.what << ": " << Text(e);
        }
        std::set<std::string> landed;
        for (const auto& entry : fs::directory_iterator(root)) landed.insert(entry.path().filename().string());
        EXPECT_EQ(landed, std::set<std::string>(c.landed.begin(), c.landed.end())) << c.what;
    }

    // Nothing at all: tar refuses it by itself, dd writes nothing and ends well.
    const struct {
        const char* what;
        const char* claim;
        const char* pod;
        int errNo;
        const char* message;
    } empty[] = {
        {"a tree", "copy", "worker", 2, "write stream of volume [copy] failed: "},
        {"a device", "copyraw", "workerraw", ENODATA, "write stream of volume [copyraw] failed: nothing written"},
    };
    for (const auto& c : empty) {
        K8sVol vol;
        ASSERT_FALSE(OpenVolume(vol, c.claim, c.pod).IsError()) << c.what;
        ASSERT_FALSE(vol.WriteStream().IsError()) << c.what;
        CYmError e = vol.closeStream();
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), c.errNo) << c.what << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), c.message)) << c.what << ": " << Text(e);
    }
}

TEST_F(VolumeStreams, DeviceOnDiskWhenCloseReturns) {
    nqtest::writeFile(pods.copyraw, std::string(64 * MiB, '\0'));
    const std::string data = nqtest::randomBytes(64 * MiB, 22);
    K8sVol vol;
    ASSERT_FALSE(OpenVolume(vol, "copyraw", "workerraw").IsError());
    ASSERT_FALSE(vol.WriteStream().IsError());
    Write(vol, data);
    CYmError e = vol.closeStream();
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_TRUE(nqtest::readFile(pods.copyraw) == data);
}

TEST_F(VolumeStreams, EachStreamEndsWithItsResult) {
    nqtest::writeFile(pods.raw, nqtest::randomBytes(64 * MiB, 23));
    const struct {
        const char* what;
        const char* claim;
        const char* pod;
        bool write;
        std::function<void(K8sVol&)> use;
        int errNo;
        std::vector<std::string> messages;
    } cases[] = {
        {"a read to its end", "raw", "appraw", false, [](K8sVol& v) { EXPECT_TRUE(nqtest::drain(In(v)).ok); }, 0, {}},
        {"a cut read", "raw", "appraw", false,
         [](K8sVol& v) {
             EXPECT_FALSE(nqtest::drain(In(v)).ok);
         },
         -1, {"read stream of volume [raw] failed: ", "the connection ended before the command's status arrived"}},
        {"a read left half-way", "raw", "appraw", false,
         [](K8sVol& v) {
             std::vector<char> piece(MiB);
             In(v).read(piece.data(), static_cast<std::streamsize>(piece.size()));
         },
         ECANCELED, {"read stream of volume [raw] was closed before its end"}},
        {"a corrupt archive written", "copy", "worker", true,
         [](K8sVol& v) { Write(v, std::string(64 * 1024, 'x')); }, 2,
         {"write stream of volume [copy] failed: "}},
        {"a failing pump", "copyraw", "workerraw", true,
         [](K8sVol& v) {
             // The connection goes while the data is still being written.
             v.getWriter()->close();
             v.getWriter()->waitforclose();
             Write(v, std::string(8 * MiB, 'y'));
         },
         -1, {"write stream of volume [copyraw] failed: "}},
    };
    for (const auto& c : cases) {
        if (std::string(c.what) == "a cut read") Cluster().cutExec(pods.ns + "/appraw", 5 * MiB);
        K8sVol vol;
        ASSERT_FALSE(OpenVolume(vol, c.claim, c.pod).IsError()) << c.what;
        CYmError e = c.write ? vol.WriteStream() : vol.ReadStream("");
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        c.use(vol);
        e = vol.closeStream();
        Cluster().clearFaults();
        if (c.errNo == 0) {
            EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
            continue;
        }
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), c.errNo) << c.what << ": " << Text(e);
        for (const auto& m : c.messages) EXPECT_TRUE(Contains(Text(e), m)) << c.what << ": " << Text(e);
    }
}

// A read is of every file whole. A file the container may not open, or whose read ends
// early on a failing disk (tar pads it with zeros), fails the read, naming it; only an entry
// gone between the listing and tar leaves the archive as a later listing would have made it,
// and is named in the log.
TEST_F(VolumeStreams, AReadTakesEveryFileWhole) {
    nqtest::TempDir tmp;
    const struct {
        const char* what;
        const char* claim;
        const char* pod;
        std::function<void()> prepare;
        std::function<void()> meanwhile;  // once the archive has started
        int errNo;                        // 0: the read succeeds
        std::string message;              // in the error, or in the log line of a success
        std::string left;                 // the entry the archive lacks
    } cases[] = {
        {"a file the container cannot read", "guarded", "guarded",
         [&] {
             nqtest::clearFolder(pods.guarded);
             nqtest::writeFile(pods.guarded + "/open", "o");
             nqtest::writeFile(pods.guarded + "/secret", "s");
             fs::permissions(pods.guarded + "/secret", fs::perms::none);
         },
         nullptr, 2, "tar: ./secret: Cannot open: Permission denied", ""},
        {"a file that reads short", "imaged", "imaged",
         [&] {
             // An ext2 file system of 1 KiB blocks whose disk ends five blocks into the file.
             fs::create_directories(tmp / "src");
             nqtest::writeFile(tmp / "src/f", nqtest::randomBytes(64 * 1024, 27));
             const std::string image = tmp / "fs.img";
             const std::string script = "mkfs.ext2 -q -F -b 1024 -d '" + (tmp / "src") + "' '" + image +
                                        "' 512K >/dev/null && b=$(debugfs -R 'blocks /f' '" + image +
                                        "' 2>/dev/null | cut -d' ' -f1) && truncate -s $(((b + 5) * 1024)) '" +
                                        image + "'";
             ASSERT_EQ(std::system(script.c_str()), 0) << script;
             fs::remove_all(pods.imaged);
             fs::copy_file(image, pods.imaged);
         },
         nullptr, 1, "tar: ./f: File shrank by 60416 bytes; padding with zeros", ""},
        {"a file gone between the listing and tar", "data", "app",
         [&] {
             // tar is held back by a caller who reads nothing yet, long before the last entry.
             nqtest::writeFile(pods.data + "/a-big", nqtest::randomBytes(64 * MiB, 28));
             nqtest::writeFile(pods.data + "/z-gone", "gone");
         },
         [&] { fs::remove(pods.data + "/z-gone"); }, 0, "tar: ./z-gone: Cannot stat: No such file or directory",
         "./z-gone"},
    };
    for (const auto& c : cases) {
        c.prepare();
        hoststub::CaptureDebug log;
        K8sVol vol;
        ASSERT_FALSE(OpenVolume(vol, c.claim, c.pod).IsError()) << c.what;
        CYmError e = vol.ReadStream("");
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        if (c.meanwhile) c.meanwhile();
        const auto archive = nqtest::drain(In(vol));
        e = vol.closeStream();
        if (c.errNo != 0) {
            EXPECT_FALSE(archive.ok) << c.what;
            EXPECT_EQ(RJErrorUtil::GetErrNo(e), c.errNo) << c.what << ": " << Text(e);
            EXPECT_TRUE(Contains(Text(e), c.message)) << c.what << ": " << Text(e);
            continue;
        }
        ASSERT_TRUE(archive.ok) << c.what << ": " << archive.error;
        EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        EXPECT_TRUE(Contains(archive.data, "./a-big")) << c.what;
        EXPECT_FALSE(Contains(archive.data, c.left)) << c.what;
        bool logged = false;
        for (const auto& line : log.lines())
            logged = logged || (line.tag == "K8sVol::read" && line.level == 0 && Contains(line.text, c.message));
        EXPECT_TRUE(logged) << c.what;
    }
}

// A read closed before the caller took all of it answers the same whether the archive was
// small enough to arrive whole with its status before the close or not: the stream was not
// read to its end.
TEST_F(VolumeStreams, ClosedBeforeItsEnd) {
    const struct {
        const char* what;
        size_t size;
    } cases[] = {{"small", 64 * 1024}, {"large", 64 * MiB}};
    for (const auto& c : cases) {
        nqtest::clearFolder(pods.data);
        nqtest::writeFile(pods.data + "/f", nqtest::randomBytes(c.size, 29));
        K8sVol vol;
        ASSERT_FALSE(OpenVolume(vol, "data", "app").IsError()) << c.what;
        CYmError e = vol.ReadStream("");
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        std::vector<char> piece(4096);
        In(vol).read(piece.data(), static_cast<std::streamsize>(piece.size()));
        ASSERT_EQ(In(vol).gcount(), 4096) << c.what;
        if (c.size < io::kubernetes::client::K8sReaderStream::kDefaultHighWaterMark) {
            // The whole small archive and its status come by themselves.
            auto* listener = vol.getWriter()->getListener();
            for (int i = 0; i < 1000 && !listener->statusReceived(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(listener->succeeded()) << c.what;
        }
        e = vol.closeStream();
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), ECANCELED) << c.what << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), "read stream of volume [data] was closed before its end")) << c.what << ": "
                                                                                                  << Text(e);
    }
}

// A caller that parses the archive stops after its end-of-archive blocks and leaves tar's zero
// padding of the last record unread: it has taken the whole archive. One that stops anywhere
// before (inside a member, after a member whose data ends in zeros, after one end block) has
// not, whatever is left.
TEST_F(VolumeStreams, AReadTakenUpToTheArchivesEnd) {
    const struct {
        const char* what;
        std::string file;  // the claim's one file, "./f": a header and its data, then the end
        size_t taken;      // bytes the caller reads before it closes
        int errNo;         // 0: the read is whole
    } cases[] = {
        {"up to the end blocks", nqtest::randomBytes(100, 31), 512 + 512 + 1024, 0},
        {"up to the end blocks and a little of the padding", nqtest::randomBytes(100, 31), 512 + 512 + 1024 + 100,
         0},
        {"up to one of the two end blocks", nqtest::randomBytes(100, 31), 512 + 512 + 512, ECANCELED},
        {"up to the end of the member", nqtest::randomBytes(100, 31), 512 + 512, ECANCELED},
        {"inside the member", nqtest::randomBytes(4096, 31), 1000, ECANCELED},
        {"up to the end of a member of zeros", std::string(1024, '\0'), 512 + 1024, ECANCELED},
    };
    for (const auto& c : cases) {
        nqtest::clearFolder(pods.data);
        nqtest::writeFile(pods.data + "/f", c.file);
        K8sVol vol;
        ASSERT_FALSE(OpenVolume(vol, "data", "app").IsError()) << c.what;
        CYmError e = vol.ReadStream("");
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        std::vector<char> taken(c.taken);
        In(vol).read(taken.data(), static_cast<std::streamsize>(taken.size()));
        ASSERT_EQ(static_cast<size_t>(In(vol).gcount()), c.taken) << c.what;
        e = vol.closeStream();
        if (c.errNo == 0) {
            EXPECT_FALSE(e.IsError()) << c.what << ": " << Text(e);
            continue;
        }
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), c.errNo) << c.what << ": " << Text(e);
        EXPECT_TRUE(Contains(Text(e), "read stream of volume [data] was closed before its end")) << c.what << ": "
                                                                                                  << Text(e);
    }
}

TEST_F(VolumeStreams, AccessorsInEachState) {
    nqtest::writeFile(pods.raw, nqtest::randomBytes(MiB, 24));
    K8sVol vol;
    struct Expect {
        const char* state;
        const char* stream;  // "none", "in" or "out"
        bool exec;
        bool healthy;
    };
    auto check = [&](const Expect& x) {
        std::ios* s = vol.getStream();
        const std::string kind = x.stream;
        if (kind == "none") {
            EXPECT_EQ(s, nullptr) << x.state;
        } else if (kind == "in") {
            EXPECT_NE(dynamic_cast<std::istream*>(s), nullptr) << x.state;
        } else {
            EXPECT_NE(dynamic_cast<std::ostream*>(s), nullptr) << x.state;
        }
        EXPECT_EQ(vol.getWriter() != nullptr, x.exec) << x.state;
        EXPECT_EQ(vol.CheckStream(), x.healthy) << x.state;
    };
    // Never opened: nothing to give, nothing to close, nothing to start.
    check({"never opened", "none", false, false});
    EXPECT_FALSE(vol.closeStream().IsError());
    for (CYmError e : {vol.ReadStream(""), vol.WriteStream(), vol.ListDir("", "/nonexistent/list"),
                       vol.Freeze(k8s_meta_t(), ""), vol.Unfreeze(k8s_meta_t(), "")})
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << Text(e);
    io::kubernetes::client::K8sShell* shell = nullptr;
    EXPECT_EQ(RJErrorUtil::GetErrNo(vol.ExecHook(k8s_meta_t(), "true", shell, true)), -1);
    EXPECT_EQ(shell, nullptr);

    ASSERT_FALSE(OpenVolume(vol, "raw", "appraw").IsError());
    check({"open, no stream", "none", false, false});
    EXPECT_FALSE(vol.closeStream().IsError());

    ASSERT_FALSE(vol.ReadStream("").IsError());
    check({"reading", "in", true, true});
    EXPECT_NE(dynamic_cast<K8sReader*>(vol.getWriter()), nullptr);
    EXPECT_TRUE(nqtest::drain(In(vol)).ok);
    EXPECT_FALSE(vol.closeStream().IsError());
    check({"read and closed", "in", true, true});

    ASSERT_FALSE(vol.WriteStream().IsError());
    check({"writing", "out", true, true});
    EXPECT_NE(dynamic_cast<K8sWriter*>(vol.getWriter()), nullptr);
    // Closed without a byte written: nothing was restored.
    EXPECT_EQ(RJErrorUtil::GetErrNo(vol.closeStream()), ENODATA);

    ASSERT_FALSE(vol.ReadStream("").IsError());
    check({"reading after a write", "in", true, true});
    EXPECT_NE(dynamic_cast<K8sReader*>(vol.getWriter()), nullptr);
    EXPECT_TRUE(nqtest::drain(In(vol)).ok);

    vol.Close();
    check({"closed", "none", false, false});
    EXPECT_FALSE(vol.closeStream().IsError());
}

TEST_F(VolumeStreams, NoPathNoStream) {
    // A pod whose containers do not mount the claim: the record keeps no path.
    K8sVol vol;
    CYmError opened = OpenThroughOtherPod(vol, "data", "appraw");
    EXPECT_TRUE(Contains(Text(opened), "pvc not found in")) << Text(opened);
    for (bool read : {true, false}) {
        m_sleeps.clear();
        const long since = Cluster().lastRequest();
        CYmError e = read ? vol.ReadStream("") : vol.WriteStream();
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << read;
        EXPECT_TRUE(Contains(Text(e), "empty path volume [data]")) << Text(e);
        EXPECT_TRUE(Cluster().execQueries(since).empty());
        EXPECT_EQ(m_sleeps.pauses().size(), 0u);
    }
}

TEST_F(VolumeStreams, SinceTimeThatIsNoTime) {
    K8sVol vol;
    ASSERT_FALSE(OpenVolume(vol, "data", "app").IsError());
    const long since = Cluster().lastRequest();
    CYmError e = vol.ReadStream("1; reboot");
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
    EXPECT_EQ(m_sleeps.pauses().size(), 0u);
    EXPECT_TRUE(Cluster().requests(since).empty());
    EXPECT_EQ(vol.getWriter(), nullptr);
}

}  // namespace
