// Applications whose pods carry a second container beside the one that has the claim (a
// metrics exporter, a log shipper, a mesh proxy): hooks, live reads, listings and freezes
// reach the claim in the container that mounts or attaches it, first or second, since the API
// server refuses an exec into such a pod that names no container.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <istream>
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

INSTANTIATE_TEST_SUITE_P(Layouts, Sidecars,
                         ::testing::Values(Layout{"SidecarThenClaim", "Deployment", 1, false, false},
                                           Layout{"ClaimThenSidecar", "Deployment", 1, true, false},
                                           Layout{"StatefulSetOfTwo", "StatefulSet", 2, false, false},
                                           Layout{"DeviceInTheSecond", "Deployment", 1, false, true}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
