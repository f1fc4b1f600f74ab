// Applications whose pods carry a second container beside the one that has the claim (a
// metrics exporter, a log shipper, a mesh proxy): hooks, live reads, listings and freezes
// reach the claim in the container that mounts or attaches it, first or second, since the API
// server refuses an exec into such a pod that names no container.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/k8s/snapshots/AppTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/Trees.h"

namespace {

using namespace apptest;
namespace fs = std::filesystem;

struct Layout {
    const char* name;
    const char* kind;  // "Deployment" (claim "data") or "StatefulSet" (a claim per pod)
    int replicas;
    bool claimFirst;  // the claim's container comes before the sidecar
    bool block;       // the claim is attached as a device, not mounted
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Sidecars : public AppTest, public ::testing::WithParamInterface<Layout> {
protected:
    // The workload "app": its pods have the sidecar "sidecar" and the container "main", which
    // has the claim and may freeze, after the init container "init", which has it too.
    void SetUp() override {
        AppTest::SetUp();
        const Layout& l = GetParam();
        space = ns("sidecar");
        voltest::ClaimSpec claim;
        if (l.block) {
            claim.mode = "Block";
            claim.size = "64Mi";
        }
        value main = l.block ? voltest::Container("main", {}, {{"vol", kDevicePath}})
                             : voltest::Container("main", {{"vol", kMountPath}});
        main["securityContext"]["capabilities"]["add"] = value::array({value::string("SYS_ADMIN")});
        const value sidecar = voltest::Container("sidecar", {});
        const std::vector<value> containers = l.claimFirst ? std::vector<value>{main, sidecar}
                                                           : std::vector<value>{sidecar, main};
        std::map<std::string, std::string> volumes;
        const bool set = std::string(l.kind) == "StatefulSet";
        if (!set) {
            voltest::MakeClaim(space, voltest::ClaimJson("data", claim));
            volumes["vol"] = "data";
            claims = {"data"};
        } else {
            for (int i = 0; i < l.replicas; ++i) claims.push_back("vol-app-" + std::to_string(i));
        }
        // An init container that prepares the claim is never where the claim is reached.
        value init = l.block ? voltest::Container("init", {}, {{"vol", kDevicePath}})
                             : voltest::Container("init", {{"vol", kMountPath}});
        init["command"] = value::array({value::string("true")});
        value pod = voltest::PodJson("", containers, volumes);
        pod["spec"]["initContainers"] = value::array({init});
        value workload = voltest::WorkloadJson(l.kind, "app", l.replicas, pod);
        if (set) workload["spec"]["volumeClaimTemplates"] = value::array({voltest::ClaimTemplateJson("vol", claim)});
        voltest::Create(std::string("/apis/apps/v1/namespaces/") + space + (set ? "/statefulsets" : "/deployments"),
                        workload);
        Cluster().settle();
        key = K8sUtils::FullResourceName(space, l.kind, "app");
        handle = std::make_unique<K8sCluster>("default");
    }

    std::string Live(const std::string& claim) { return Cluster().volumePath(space, claim); }

    // The whole stream of a volume of the live application.
    std::string ReadAll(K8sApp& app, const std::string& claim, const std::string& since) {
        CYmError e = app.ReadStream(claim, since);
        EXPECT_FALSE(e.IsError()) << claim << ": " << Text(e);
        if (e.IsError()) return std::string();
        auto* in = dynamic_cast<std::istream*>(app.GetVol(claim)->getStream());
        if (!in) {
            ADD_FAILURE() << claim << ": no input stream";
            return std::string();
        }
        const auto drained = nqtest::drain(*in);
        EXPECT_TRUE(drained.ok) << claim << ": " << drained.error;
        e = app.GetVol(claim)->closeStream();
        EXPECT_FALSE(e.IsError()) << claim << ": " << Text(e);
        return drained.data;
    }

    std::string space, key;
    std::vector<std::string> claims;
    std::unique_ptr<K8sCluster> handle;
};

TEST_P(Sidecars, EveryCommandReachesTheClaim) {
    const Layout& l = GetParam();
    const long start = Cluster().lastRequest();
    for (const auto& claim : claims) {
        if (l.block)
            voltest::WriteAt(Live(claim), 0, "----");
        else
            nqtest::writeFile(Live(claim) + "/claim.txt", "in " + claim + "\n");
    }

    // Hooks: the pre hook's mark is in the snapshot, the post hook's in the live claim, both
    // written where the claim is.
    const std::string pre = l.block ? std::string("printf pre | dd of=") + kDevicePath + " conv=notrunc 2>/dev/null"
                                    : std::string("echo pre >> ") + kMountPath + "/marker";
    const std::string post = l.block ? std::string("printf post | dd of=") + kDevicePath + " conv=notrunc 2>/dev/null"
                                     : std::string("echo post >> ") + kMountPath + "/marker";
    CYmError e = handle->SnapshotApp(key, "s1", pre, post, false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    for (const auto& claim : claims) {
        const Copy copy = CopyOf(space, claim + "-s1");
        ASSERT_FALSE(copy.path.empty()) << claim;
        if (l.block) {
            EXPECT_EQ(nqtest::readFile(copy.path).substr(0, 4), "pre-") << claim;
            EXPECT_EQ(nqtest::readFile(Live(claim)).substr(0, 4), "post") << claim;
        } else {
            EXPECT_EQ(nqtest::readFile(copy.path + "/marker"), "pre\n") << claim;
            EXPECT_EQ(nqtest::readFile(Live(claim) + "/marker"), "pre\npost\n") << claim;
        }
    }
    EXPECT_EQ(RunningExecs(), 0);

    // Live reads: a tree as it is, a device's bytes.
    K8sApp* app = handle->GetApp(key);
    ASSERT_NE(app, nullptr);
    nqtest::TempDir tmp;
    for (const auto& claim : claims) {
        const std::string read = ReadAll(*app, claim, "");
        if (l.block) {
            EXPECT_TRUE(read == nqtest::readFile(Live(claim))) << claim << ": " << read.size() << " bytes";
            continue;
        }
        nqtest::writeFile(tmp / "read.tar", read);
        fs::create_directories(tmp / claim);
        voltest::Shell("tar xf " + K8sUtils::ShellQuote(tmp / "read.tar") + " -C " + K8sUtils::ShellQuote(tmp / claim));
        EXPECT_EQ(nqtest::describeTree(tmp / claim), nqtest::describeTree(Live(claim))) << claim;
    }

    if (!l.block) {
        // Listings, full and against the earlier one (uploaded into the pod), and a read of
        // what changed since.
        for (const auto& claim : claims) {
            const std::string list = tmp / (claim + ".list"), compared = tmp / (claim + ".now");
            e = app->ListDir(claim, "", list, tmp / "deleted");
            ASSERT_FALSE(e.IsError()) << claim << ": " << Text(e);
            EXPECT_EQ(Lines(nqtest::readFile(list)), (std::vector<std::string>{"./claim.txt", "./marker"})) << claim;
            const std::string since = std::to_string(std::time(nullptr));
            fs::remove(Live(claim) + "/claim.txt");
            nqtest::writeFile(Live(claim) + "/added.txt", "added\n");
            e = app->ListDir(claim, list, compared, tmp / (claim + ".deleted"));
            ASSERT_FALSE(e.IsError()) << claim << ": " << Text(e);
            EXPECT_EQ(Lines(nqtest::readFile(compared)), (std::vector<std::string>{"./added.txt", "./marker"}))
                << claim;
            EXPECT_EQ(Lines(nqtest::readFile(tmp / (claim + ".deleted"))), std::vector<std::string>{"./claim.txt"})
                << claim;
            EXPECT_TRUE(Contains(ReadAll(*app, claim, since), "added\n")) << claim;
        }

        // A freeze and a thaw of each claim's file system, in its container.
        Cluster().control("DELETE", "exec/freezes");
        const k8s_meta_t snapshot("s2", "Pod", space);
        for (const auto& claim : claims) {
            K8sVol* vol = app->GetVol(claim);
            ASSERT_NE(vol, nullptr) << claim;
            e = vol->Freeze(snapshot, "");
            EXPECT_FALSE(e.IsError()) << claim << ": " << Text(e);
            e = vol->Unfreeze(snapshot, "");
            EXPECT_FALSE(e.IsError()) << claim << ": " << Text(e);
        }
        const value records = Cluster().freezeLog();
        ASSERT_EQ(records.size(), 2 * claims.size()) << records.serialize();
        for (const auto& record : records.as_array()) {
            EXPECT_EQ(record.at("container").as_string(), "main") << record.serialize();
            EXPECT_EQ(record.at("path").as_string(), kMountPath) << record.serialize();
            EXPECT_TRUE(record.at("ok").as_bool()) << record.serialize();
        }
    }

    const auto queries = Cluster().execQueries(start);
    EXPECT_FALSE(queries.empty());
    for (const auto& q : queries) EXPECT_TRUE(Contains(q, "container=main")) << q;
}

// A container with the claim's volume mounted as `mounts` (path -> sub-path, "" for the whole
// claim), read-only when told.
value Mounting(const std::string& name, const std::map<std::string, std::string>& mounts, bool readOnly) {
    value c = voltest::Container(name, {});
    value list = value::array();
    size_t i = 0;
    for (const auto& m : mounts) {
        value entry = value::object();
        entry["name"] = value::string("vol");
        entry["mountPath"] = value::string(m.first);
        if (!m.second.empty()) entry["subPath"] = value::string(m.second);
        if (readOnly) entry["readOnly"] = value::boolean(true);
        list[i++] = entry;
    }
    c["volumeMounts"] = list;
    return c;
}

class WholeClaim : public AppTest {
protected:
    // The pod "app" of `containers` (and `init` containers) with the claim "data" as "vol".
    void Make(const std::vector<value>& containers, const std::vector<value>& init = {}) {
        space = ns("whole");
        voltest::MakeClaim(space, voltest::ClaimJson("data"));
        value pod = voltest::PodJson("app", containers, {{"vol", "data"}});
        if (!init.empty()) pod["spec"]["initContainers"] = value::array(init);
        voltest::MakePod(space, pod);
        Cluster().settle();
        key = K8sUtils::FullResourceName(space, "Pod", "app");
    }
    std::string Live() { return Cluster().volumePath(space, "data"); }
    std::string space, key;
};

// A log shipper listed first that mounts only the claim's "logs" folder, read-only or not,
// sees a part of it: reads and listings go where the whole claim is mounted, writes where it
// is mounted whole and writable, so that a read holds the whole claim and a tree written
// lands at its root.
TEST_F(WholeClaim, CommandsRunWhereTheWholeClaimIsMounted) {
    const value main = Mounting("main", {{kMountPath, ""}}, false);
    const struct {
        const char* what;
        std::vector<value> containers;
    } rows[] = {
        {"a read-only log shipper first", {Mounting("ship", {{"/logs", "logs"}}, true), main}},
        {"a writable log shipper first", {Mounting("ship", {{"/logs", "logs"}}, false), main}},
        {"a log shipper, then a read-only whole mount",
         {Mounting("ship", {{"/logs", "logs"}}, false), Mounting("viewer", {{"/view", ""}}, true), main}},
    };
    for (const auto& row : rows) {
        Make(row.containers);
        nqtest::writeFile(Live() + "/top.txt", "at the root\n");
        fs::create_directories(Live() + "/logs");
        nqtest::writeFile(Live() + "/logs/l.txt", "a log\n");
        const long start = Cluster().lastRequest();
        K8sCluster handle("default");
        K8sApp* app = handle.GetApp(key);
        ASSERT_NE(app, nullptr) << row.what;

        CYmError e = app->ReadStream("data", "");
        ASSERT_FALSE(e.IsError()) << row.what << ": " << Text(e);
        auto* in = dynamic_cast<std::istream*>(app->GetVol("data")->getStream());
        ASSERT_NE(in, nullptr) << row.what;
        const auto drained = nqtest::drain(*in);
        EXPECT_TRUE(drained.ok) << row.what << ": " << drained.error;
        e = app->GetVol("data")->closeStream();
        EXPECT_FALSE(e.IsError()) << row.what << ": " << Text(e);
        nqtest::TempDir tmp;
        nqtest::writeFile(tmp / "read.tar", drained.data);
        fs::create_directories(tmp / "read");
        voltest::Shell("tar xf " + K8sUtils::ShellQuote(tmp / "read.tar") + " -C " +
                       K8sUtils::ShellQuote(tmp / "read"));
        EXPECT_EQ(nqtest::describeTree(tmp / "read"), nqtest::describeTree(Live())) << row.what;

        e = app->ListDir("data", "", tmp / "list", tmp / "deleted");
        ASSERT_FALSE(e.IsError()) << row.what << ": " << Text(e);
        EXPECT_EQ(Lines(nqtest::readFile(tmp / "list")),
                  (std::vector<std::string>{"./logs", "./logs/l.txt", "./top.txt"}))
            << row.what;

        fs::create_directories(tmp / "src");
        nqtest::writeFile(tmp / "src/written.txt", "written\n");
        voltest::Shell("tar cf " + K8sUtils::ShellQuote(tmp / "src.tar") + " -C " + K8sUtils::ShellQuote(tmp / "src") +
                       " .");
        e = app->WriteStream("data");
        ASSERT_FALSE(e.IsError()) << row.what << ": " << Text(e);
        auto* out = dynamic_cast<std::ostream*>(app->GetVol("data")->getStream());
        ASSERT_NE(out, nullptr) << row.what;
        const std::string archive = nqtest::readFile(tmp / "src.tar");
        out->write(archive.data(), static_cast<std::streamsize>(archive.size()));
        e = app->GetVol("data")->closeStream();
        EXPECT_FALSE(e.IsError()) << row.what << ": " << Text(e);
        EXPECT_EQ(nqtest::readFile(Live() + "/written.txt"), "written\n") << row.what;
        EXPECT_FALSE(fs::exists(Live() + "/logs/written.txt")) << row.what;

        const auto queries = Cluster().execQueries(start);
        EXPECT_FALSE(queries.empty()) << row.what;
        for (const auto& q : queries) EXPECT_FALSE(Contains(q, "container=ship")) << row.what << ": " << q;
    }
}

// A claim mounted only through sub-paths has no container that sees all of it: reads, writes
// and listings fail naming the claim and the pod. A claim mounted only by an init container
// is reached by no running container: the application fails to open, naming it.
TEST_F(WholeClaim, NoContainerWithTheWholeClaim) {
    Make({Mounting("ship", {{"/logs", "logs"}}, false)});
    K8sCluster handle("default");
    K8sApp* app = handle.GetApp(key);
    ASSERT_NE(app, nullptr);
    nqtest::TempDir tmp;
    const struct {
        const char* what;
        std::function<CYmError()> call;
    } calls[] = {
        {"read", [&] { return app->ReadStream("data", ""); }},
        {"write", [&] { return app->WriteStream("data"); }},
        {"listing", [&] { return app->ListDir("data", "", tmp / "list", tmp / "deleted"); }},
    };
    const long start = Cluster().lastRequest();
    for (const auto& call : calls) {
        CYmError e = call.call();
        ASSERT_TRUE(e.IsError()) << call.what;
        EXPECT_TRUE(Contains(Text(e), "claim [data] is mounted in pod [app] only through sub-paths"))
            << call.what << ": " << Text(e);
    }
    EXPECT_TRUE(Cluster().execQueries(start).empty());

    value init = Mounting("init", {{kMountPath, ""}}, false);
    init["command"] = value::array({value::string("true")});
    Make({voltest::Container("main", {})}, {init});
    K8sCluster later("default");
    K8sApp* none = nullptr;
    CYmError e = later.GetApp(key, none);
    ASSERT_TRUE(e.IsError());
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(Contains(Text(e), "claim [data] is mounted in pod [app] only by its init container [init]")) << Text(e);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Sidecars,
                         ::testing::Values(Layout{"SidecarThenClaim", "Deployment", 1, false, false},
                                           Layout{"ClaimThenSidecar", "Deployment", 1, true, false},
                                           Layout{"StatefulSetOfTwo", "StatefulSet", 2, false, false},
                                           Layout{"DeviceInTheSecond", "Deployment", 1, false, true}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
