// Worker pods as sent to the cluster, field by field, and the volume access of an
// application: listings split into what is there and what was deleted.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/KubeCopy.h"
#include "client/PodCommands.h"
#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/snapshots/AppTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/Trees.h"

namespace {

using namespace apptest;
namespace fs = std::filesystem;

value Pod(const std::string& ns, const std::string& name) { return voltest::Get("/api/v1/namespaces/" + ns + "/pods/" + name); }

// The entries of a pod's volumes or a container's mounts that the worker itself asked for:
// the ServiceAccount admission adds the account token's kube-api-access volume to every pod
// whose account does not opt out.
value Ours(const value& entries) {
    value kept = value::array();
    if (!entries.is_array()) return kept;
    size_t n = 0;
    for (const auto& entry : entries.as_array())
        if (entry.at("name").as_string().rfind("kube-api-access-", 0) != 0) kept[n++] = entry;
    return kept;
}

// A field of a JSON object, null when absent.
value Field(const value& object, const std::string& key) {
    return object.is_object() && object.has_field(key) ? object.at(key) : value::null();
}
std::string StringField(const value& object, const std::string& key) {
    const value field = Field(object, key);
    return field.is_string() ? field.as_string() : std::string();
}

// The name a line of a deletion list gives, as a host reads it: a line between double quotes
// has "\\", "\"" and "\n" for a backslash, a double quote and a line end; any other line is
// the name itself.
std::string HostName(const std::string& line) {
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') return line;
    std::string name;
    for (size_t i = 1; i + 1 < line.size(); ++i) {
        if (line[i] == '\\' && i + 2 < line.size()) {
            ++i;
            name += line[i] == 'n' ? '\n' : line[i];
        } else {
            name += line[i];
        }
    }
    return name;
}

std::vector<std::string> FileLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Workers : public AppTest {
protected:
    // Claim a (a file system, its pod on a second node with an account of its own) and
    // claim b (a block device).
    void SetUp() override {
        AppTest::SetUp();
        space = ns("workers");
        node = nqtest::Unique("node");
        value n = value::object();
        n["metadata"]["name"] = value::string(node);
        voltest::Create("/api/v1/nodes", n);
        value sa = value::object();
        sa["metadata"]["name"] = value::string("robot");
        voltest::Create("/api/v1/namespaces/" + space + "/serviceaccounts", sa);
        AppClaim a{"a"};
        a.nodeName = node;
        a.serviceAccount = "robot";
        AppClaim b{"b", true};
        MakeGroup(space, "g", {a, b});
        app = OpenGroup(space, "g");
        ASSERT_TRUE(app);
    }

    // Replaces the namespace's OpenShift annotations by these. A whole PUT, since the
    // server, as kube-apiserver does, takes a PATCH only in a patch media type.
    void Annotate(const std::map<std::string, std::string>& annotations) {
        int code = 0;
        value nsObject = Cluster().api("GET", "/api/v1/namespaces/" + space, value::null(), &code);
        ASSERT_EQ(code, 200);
        value& meta = nsObject["metadata"];
        if (!meta.has_field("annotations") || !meta.at("annotations").is_object()) meta["annotations"] = value::object();
        for (const char* key : {"openshift.io/sa.scc.supplemental-groups", "openshift.io/sa.scc.uid-range",
                                "openshift.io/sa.scc.mcs"}) {
            auto found = annotations.find(key);
            if (found == annotations.end()) {
                if (meta.at("annotations").has_field(key)) meta["annotations"].erase(key);
            } else {
                meta["annotations"][key] = value::string(found->second);
            }
        }
        Cluster().api("PUT", "/api/v1/namespaces/" + space, nsObject, &code);
        ASSERT_EQ(code, 200);
    }

    std::string Live() { return Cluster().volumePath(space, "a"); }

    // The whole stream of claim a of the application, through `from` (default: `app`).
    std::string ReadAll(const std::string& since, K8sApp* from = nullptr) {
        if (!from) from = app.get();
        CYmError e = from->ReadStream("a", since);
        EXPECT_FALSE(e.IsError()) << Text(e);
        if (e.IsError()) return std::string();
        return Drain(*from);
    }
    // The rest of the stream that `from` opened on claim a.
    static std::string Drain(K8sApp& from) {
        auto* in = dynamic_cast<std::istream*>(from.GetVol("a")->getStream());
        if (!in) {
            ADD_FAILURE() << "no input stream";
            return std::string();
        }
        const auto drained = nqtest::drain(*in);
        EXPECT_TRUE(drained.ok) << drained.error;
        CYmError e = from.GetVol("a")->closeStream();
        EXPECT_FALSE(e.IsError()) << Text(e);
        return drained.data;
    }

    static void Untar(const std::string& archive, const fs::path& into, const fs::path& scratch) {
        nqtest::writeFile(scratch, archive);
        voltest::Shell("tar xf " + K8sUtils::ShellQuote(scratch) + " -C " + K8sUtils::ShellQuote(into));
    }

    // An incremental backup of claim a and its restore, as a host runs them: a full read and
    // a full listing (which `stored` may rewrite, as a listing kept from long ago), then
    // `change` on the live tree, a listing against the full one and a read of what changed
    // since the full read; the restore unpacks the full archive into a folder of its own,
    // removes what the deletion list names (with whatever it holds) and unpacks the
    // incremental archive. Returns that folder, tmp/restore/tree. With `sinceAfterChange` the
    // since time is taken two seconds after the change: what the change made is then older
    // than it, as on a file system that keeps a renamed entry's change time.
    fs::path Chain(const nqtest::TempDir& tmp, const std::function<void(const std::string&)>& change,
                   const std::function<void(const std::string&)>& stored = nullptr, bool sinceAfterChange = false) {
        std::string since = std::to_string(std::time(nullptr));
        const std::string full = ReadAll("");
        CYmError e = app->ListDir("a", "", tmp / "full", tmp / "fulldel");
        EXPECT_FALSE(e.IsError()) << Text(e);
        if (stored) stored(tmp / "full");
        change(Live());
        if (sinceAfterChange) {
            WaitSeconds(2);
            since = std::to_string(std::time(nullptr));
        }
        e = app->ListDir("a", tmp / "full", tmp / "next", tmp / "nextdel");
        EXPECT_FALSE(e.IsError()) << Text(e);
        return Rebuild(tmp, full, ReadAll(since), tmp / "nextdel");
    }

    // What a host's restore makes of a full archive, the deletion list and the incremental
    // archive, in a folder of its own under tmp/restore.
    static fs::path Rebuild(const nqtest::TempDir& tmp, const std::string& full, const std::string& incremental,
                            const std::string& deletions, const std::string& name = "tree") {
        const fs::path restored = fs::path(tmp / "restore") / name;
        fs::create_directories(restored);
        Untar(full, restored, tmp / (name + ".full.tar"));
        for (const auto& line : FileLines(deletions)) {
            std::error_code ignored;
            fs::remove_all(restored / HostName(line), ignored);
        }
        fs::create_directories(restored);
        Untar(incremental, restored, tmp / (name + ".incremental.tar"));
        return restored;
    }

    // Until the clock has moved on by `seconds` whole seconds: file change times, which a
    // test cannot set back, are then older than a since time taken next.
    static void WaitSeconds(int seconds) {
        const std::time_t from = std::time(nullptr);
        while (std::time(nullptr) < from + seconds) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::string space, node;
    std::unique_ptr<K8sApp> app;
};

TEST_F(Workers, PodsAsTheTableHasThem) {
    const long since = Cluster().lastRequest();
    CYmError e = app->CreateWorker(k8s_meta_t("w1", "Pod", space), K8S_VOL_MOUNT_AUTO, false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    std::vector<std::string> created;
    for (const auto& r : Cluster().requests(since))
        if (r.method == "POST" && r.path == "/api/v1/namespaces/" + space + "/pods") created.push_back(r.path);
    EXPECT_EQ(created.size(), 2u);

    const std::string nodeOfB = StringField(Pod(space, PodOf("b")).at("spec"), "nodeName");
    const struct {
        const char* pod;
        const char* mountKey;
        const char* volumeName;
        std::string path;
        std::string nodeName;
        std::string account;
    } cases[] = {
        {"a-w1", "volumeMounts", "a", "/mnt/a", node, "robot"},
        {"b-w1", "volumeDevices", "b", "/dev/b", nodeOfB, ""},
    };
    for (const auto& c : cases) {
        const value pod = Pod(space, c.pod);
        ASSERT_FALSE(pod.is_null()) << c.pod;
        const value& meta = pod.at("metadata");
        // The library's label, and the mark of what the pod was made for: the snapshot "w1" of
        // the group g.
        EXPECT_EQ(Field(meta, "labels").serialize(),
                  R"({"nq-backup-admin":"","nq-backup-app":"ConsistentVolumeGroup_g"})")
            << c.pod;
        EXPECT_EQ(Field(meta, "annotations").serialize(),
                  R"({"nq-backup-app":"ConsistentVolumeGroup/g","nq-backup-snapshot":"w1"})")
            << c.pod;
        const value& spec = pod.at("spec");
        ASSERT_EQ(spec.at("containers").size(), 1u) << c.pod;
        const value& container = spec.at("containers").at(0);
        EXPECT_EQ(container.at("name").as_string(), "nqcontainer") << c.pod;
        EXPECT_EQ(container.at("image").as_string(), "debian:stretch-slim") << c.pod;
        EXPECT_EQ(container.at("command").serialize(), R"(["/bin/sh","-c","tail -f /dev/null"])") << c.pod;
        EXPECT_EQ(container.at("resources").at("limits").at("memory").as_string(), "128Mi") << c.pod;
        EXPECT_EQ(container.at("resources").at("limits").at("cpu").as_string(), "500m") << c.pod;
        EXPECT_EQ(container.at("resources").at("requests").at("memory").as_string(), "64Mi") << c.pod;
        EXPECT_EQ(container.at("resources").at("requests").at("cpu").as_string(), "250m") << c.pod;
        EXPECT_TRUE(Field(container, "securityContext").is_null()) << c.pod;
        const value mounts = Ours(Field(container, c.mountKey));
        ASSERT_EQ(mounts.size(), 1u) << c.pod;
        EXPECT_EQ(mounts.at(0).at("name").as_string(), c.volumeName) << c.pod;
        EXPECT_EQ(mounts.at(0).at(std::string(c.mountKey) == "volumeMounts" ? "mountPath" : "devicePath").as_string(),
                  c.path)
            << c.pod;
        EXPECT_EQ(Ours(Field(container, std::string(c.mountKey) == "volumeMounts" ? "volumeDevices" : "volumeMounts"))
                      .size(),
                  0u)
            << c.pod;
        const value volumes = Ours(spec.at("volumes"));
        ASSERT_EQ(volumes.size(), 1u) << c.pod;
        EXPECT_EQ(volumes.at(0).at("name").as_string(), c.volumeName) << c.pod;
        EXPECT_EQ(volumes.at(0).at("persistentVolumeClaim").at("claimName").as_string(), c.volumeName) << c.pod;
        EXPECT_EQ(StringField(spec, "nodeName"), c.nodeName) << c.pod;
        if (!c.account.empty()) {
            EXPECT_EQ(spec.at("serviceAccountName").as_string(), c.account) << c.pod;
        }
        EXPECT_TRUE(Field(spec, "imagePullSecrets").is_null()) << c.pod;
        EXPECT_TRUE(Field(spec, "securityContext").is_null() || Field(spec, "securityContext").size() == 0) << c.pod;
        EXPECT_EQ(pod.at("status").at("phase").as_string(), "Running") << c.pod;
    }

    // File-system mode with the capability: the block claim gets no worker.
    e = app->CreateWorker(k8s_meta_t("w2", "Pod", space), K8S_VOL_MOUNT_FS, true, true);
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_TRUE(Pod(space, "b-w2").is_null());
    const value w2 = Pod(space, "a-w2");
    ASSERT_FALSE(w2.is_null());
    EXPECT_EQ(w2.at("spec").at("containers").at(0).at("securityContext").serialize(),
              R"({"capabilities":{"add":["SYS_ADMIN"]}})");

    ASSERT_FALSE(app->DeleteWorker(k8s_meta_t("w1", "Pod", space), false).IsError());
    ASSERT_FALSE(app->DeleteWorker(k8s_meta_t("w2", "Pod", space), false).IsError());
    EXPECT_EQ(Names(space, "pods", true), std::vector<std::string>{});
}

TEST_F(Workers, ImageRules) {
    const struct {
        const char* what;
        bool useApp, useInput;
        std::string registry, secret;
        std::string image, pullSecret;
    } cases[] = {
        {"the public image", false, false, "reg.example.com", "pull", "debian:stretch-slim", ""},
        {"the host's registry", false, true, "reg.example.com", "pull", "reg.example.com/debian:stretch-slim", "pull"},
        {"the application has none: the host's", true, true, "reg.example.com", "", "reg.example.com/debian:stretch-slim",
         ""},
        {"asked for but none set", false, true, "", "pull", "debian:stretch-slim", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        k8s_config_t::use_app_registry = c.useApp;
        k8s_config_t::use_input_registry = c.useInput;
        k8s_config_t::image_registry = c.registry;
        k8s_config_t::image_secret = c.secret;
        const std::string worker = "i" + std::to_string(++n);
        CYmError e = app->CreateWorker(k8s_meta_t(worker, "Pod", space), K8S_VOL_MOUNT_FS, false, false);
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        const value pod = Pod(space, "a-" + worker);
        ASSERT_FALSE(pod.is_null()) << c.what;
        EXPECT_EQ(pod.at("spec").at("containers").at(0).at("image").as_string(), c.image) << c.what;
        const value secrets = Field(pod.at("spec"), "imagePullSecrets");
        if (c.pullSecret.empty()) {
            EXPECT_TRUE(secrets.is_null()) << c.what;
        } else {
            EXPECT_EQ(secrets.serialize(), R"([{"name":")" + c.pullSecret + R"("}])") << c.what;
        }
        ASSERT_FALSE(app->DeleteWorker(k8s_meta_t(worker, "Pod", space), false).IsError()) << c.what;
    }
}

TEST_F(Workers, OpenShiftSecurityContextFromTheNamespace) {
    const struct {
        const char* what;
        std::map<std::string, std::string> annotations;
        std::string context;  // the pod's spec.securityContext, "" for none
    } cases[] = {
        {"ranges", {{"openshift.io/sa.scc.supplemental-groups", "500/10"}, {"openshift.io/sa.scc.uid-range", "700/20"}},
         R"({"fsGroup":500,"runAsUser":700})"},
        {"a uid without a size", {{"openshift.io/sa.scc.supplemental-groups", "500/10"}, {"openshift.io/sa.scc.uid-range", "700"}},
         R"({"fsGroup":500,"runAsUser":700})"},
        {"all three",
         {{"openshift.io/sa.scc.supplemental-groups", "500/10"},
          {"openshift.io/sa.scc.uid-range", "700/20"},
          {"openshift.io/sa.scc.mcs", "s0:c26,c5"}},
         R"({"fsGroup":500,"runAsUser":700,"seLinuxOptions":{"level":"s0:c26,c5"}})"},
        {"the level alone", {{"openshift.io/sa.scc.mcs", "s0:c1,c2"}}, R"({"seLinuxOptions":{"level":"s0:c1,c2"}})"},
        {"none", {}, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        Annotate(c.annotations);
        const std::string worker = "o" + std::to_string(++n);
        CYmError e = app->CreateWorker(k8s_meta_t(worker, "Pod", space), K8S_VOL_MOUNT_FS, false, false);
        ASSERT_FALSE(e.IsError()) << c.what << ": " << Text(e);
        const value context = Field(Pod(space, "a-" + worker).at("spec"), "securityContext");
        if (c.context.empty()) {
            EXPECT_TRUE(context.is_null() || context.size() == 0) << c.what << ": " << context.serialize();
        } else {
            EXPECT_EQ(context.serialize(), c.context) << c.what;
        }
        ASSERT_FALSE(app->DeleteWorker(k8s_meta_t(worker, "Pod", space), false).IsError()) << c.what;
    }

    // A namespace that cannot be read sets no context; the pod is made all the same.
    Annotate({{"openshift.io/sa.scc.mcs", "s0:c1,c2"}});
    nqtest::Fault fault;
    fault.method = "GET";
    fault.path = "/api/v1/namespaces/" + space;
    fault.times = -1;
    fault.status = 403;
    Cluster().addFault(fault);
    CYmError e = app->CreateWorker(k8s_meta_t("unread", "Pod", space), K8S_VOL_MOUNT_FS, false, false);
    Cluster().clearFaults();
    ASSERT_FALSE(e.IsError()) << Text(e);
    const value context = Field(Pod(space, "a-unread").at("spec"), "securityContext");
    EXPECT_TRUE(context.is_null() || context.size() == 0) << context.serialize();
}

// A restored claim is mounted in place of the claim, under its own name, on any node.
TEST_F(Workers, AutoModeMountsTheClone) {
    const k8s_meta_t snapshot("s", "Pod", space);
    ASSERT_FALSE(app->SnapShot(snapshot, GroupMeta(space, "g"), "", "", false, false).IsError());
    CYmError e = app->CreateVolsFromSnapshot(snapshot);
    ASSERT_FALSE(e.IsError()) << Text(e);
    e = app->CreateWorker(snapshot, K8S_VOL_MOUNT_AUTO, false, false);
    ASSERT_FALSE(e.IsError()) << Text(e);
    const value a = Pod(space, "a-s");
    EXPECT_EQ(a.at("spec").at("volumes").at(0).at("persistentVolumeClaim").at("claimName").as_string(), "a-s");
    EXPECT_EQ(a.at("spec").at("containers").at(0).at("volumeMounts").at(0).at("mountPath").as_string(), "/mnt/a-s");
    EXPECT_NE(StringField(a.at("spec"), "nodeName"), node) << "not pinned to the claim's node";
    const value b = Pod(space, "b-s");
    EXPECT_EQ(b.at("spec").at("containers").at(0).at("volumeDevices").at(0).at("devicePath").as_string(), "/dev/b-s");

    ASSERT_FALSE(app->DeleteWorker(snapshot, true).IsError());
    ASSERT_FALSE(app->DeleteSnapshot(snapshot).IsError());
    Cluster().settle();
    EXPECT_EQ(Names(space, "pods", true), std::vector<std::string>{});
    EXPECT_EQ(Names(space, "persistentvolumeclaims", true), std::vector<std::string>{});
    EXPECT_EQ(Names(space, "volumesnapshots", true), std::vector<std::string>{});
}

// What a user made under a worker's, a clone's or a snapshot's name is never replaced nor
// removed.
TEST_F(Workers, ForeignObjectsOfOurNamesAreLeftAlone) {
    value foreign = voltest::PodJson("a-w3", {voltest::Container("main", {})}, {});
    voltest::MakePod(space, foreign);
    voltest::MakeClaim(space, voltest::ClaimJson("a-w3"));
    voltest::Create("/apis/snapshot.storage.k8s.io/v1/namespaces/" + space + "/volumesnapshots",
                    SnapshotJson("a-w3", "a", false));
    Cluster().settle();
    const std::string podUid = Uid(Pod(space, "a-w3"));
    const std::string claimUid = Uid(voltest::Get(voltest::ClaimPath(space, "a-w3")));
    const std::string snapshotUid = Uid(Snapshot(space, "a-w3"));

    CYmError e = app->CreateWorker(k8s_meta_t("w3", "Pod", space), K8S_VOL_MOUNT_AUTO, false, false);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "a-w3")) << Text(e);
    EXPECT_EQ(Uid(Pod(space, "a-w3")), podUid);

    e = app->DeleteWorker(k8s_meta_t("w3", "Pod", space), true);
    EXPECT_FALSE(e.IsError()) << Text(e);
    e = app->DeleteSnapshot(k8s_meta_t("w3", "Pod", space));
    EXPECT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(Uid(Pod(space, "a-w3")), podUid);
    EXPECT_EQ(Uid(voltest::Get(voltest::ClaimPath(space, "a-w3"))), claimUid);
    EXPECT_EQ(Uid(Snapshot(space, "a-w3")), snapshotUid);
}

TEST_F(Workers, DeleteWorkerNeedsAnOpenApplication) {
    K8sApp closed;
    const long since = Cluster().lastRequest();
    CYmError e = closed.DeleteWorker(k8s_meta_t("w", "Pod", space), true);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1);
    EXPECT_TRUE(Contains(Text(e), "App not opened")) << Text(e);
    EXPECT_TRUE(Cluster().requests(since).empty());
}

TEST_F(Workers, UnknownVolumes) {
    nqtest::TempDir tmp;
    const struct {
        const char* what;
        std::function<CYmError()> call;
    } cases[] = {
        {"ReadStream", [&] { return app->ReadStream("none", ""); }},
        {"WriteStream", [&] { return app->WriteStream("none"); }},
        {"ListDir", [&] { return app->ListDir("none", "", tmp / "out", tmp / "deleted"); }},
    };
    for (const auto& c : cases) {
        CYmError e = c.call();
        EXPECT_EQ(RJErrorUtil::GetErrNo(e), 19) << c.what;
        EXPECT_TRUE(Contains(Text(e), "Vol [none] not exist")) << c.what << ": " << Text(e);
    }
}

// Listings of the claim where the application's pod has it: in full, then split into what is
// there now and what went since the previous one.
TEST_F(Workers, Listings) {
    const std::string data = Cluster().volumePath(space, "a");
    fs::create_directories(data + "/dir");
    nqtest::writeFile(data + "/kept", "k");
    nqtest::writeFile(data + "/gone", "g");
    nqtest::writeFile(data + "/dir/changed", "1");
    nqtest::TempDir tmp;

    // A device has no listing: a success would leave the host's files of an earlier one.
    nqtest::writeFile(tmp / "block", "stale");
    nqtest::writeFile(tmp / "blockdel", "stale");
    for (std::string previous : {std::string(), std::string(tmp / "block")}) {
        CYmError e = app->ListDir("b", previous, tmp / "block", tmp / "blockdel");
        EXPECT_TRUE(e.IsError()) << "a block claim listed against [" << previous << "]";
        EXPECT_TRUE(Contains(Text(e), "empty path volume [b]")) << Text(e);
    }
    K8sVol* block = app->GetVol("b");
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(block->ListDir("", tmp / "blockvol").IsError());
    EXPECT_FALSE(fs::exists(tmp / "blockvol"));

    CYmError e = app->ListDir("a", "", tmp / "full", tmp / "fulldel");
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(nqtest::readFile(tmp / "full"), "./dir\n./dir/changed\n./gone\n./kept\n");
    EXPECT_FALSE(fs::exists(tmp / "fulldel"));

    fs::remove(data + "/gone");
    nqtest::writeFile(data + "/dir/changed", "2");
    nqtest::writeFile(data + "/added", "a");
    nqtest::writeFile(tmp / "next", "stale");
    nqtest::writeFile(tmp / "nextdel", "stale");
    e = app->ListDir("a", tmp / "full", tmp / "next", tmp / "nextdel");
    ASSERT_FALSE(e.IsError()) << Text(e);
    EXPECT_EQ(nqtest::readFile(tmp / "next"), "./added\n./dir\n./dir/changed\n./kept\n");
    EXPECT_EQ(nqtest::readFile(tmp / "nextdel"), "./gone\n");
    EXPECT_FALSE(fs::exists(tmp / "next-temp")) << "the comparison goes once split";

    // Failures never pass for empty lists: a host would read every file as deleted.
    const struct {
        const char* what;
        std::string previous, output, deleted;
    } failures[] = {
        {"the previous listing is missing", tmp / "none", tmp / "f1", tmp / "f1del"},
        {"the deleted list cannot be written", tmp / "full", tmp / "f2", tmp / "no/such/dir/del"},
        {"the listing cannot be written", tmp / "full", tmp / "no/such/dir/out", tmp / "f3del"},
    };
    for (const auto& f : failures) {
        e = app->ListDir("a", f.previous, f.output, f.deleted);
        EXPECT_TRUE(e.IsError()) << f.what;
        EXPECT_FALSE(fs::exists(f.deleted) && fs::file_size(f.deleted) == 0 && fs::exists(f.output) &&
                     fs::file_size(f.output) == 0)
            << f.what;
    }
}

}  // namespace

namespace {

// Names that hold a line end, deleted beside live names that their pieces could be read as
// (the folder itself, its parent, another entry): the chain rebuilds the live tree exactly.
// From a listing of old that held those names split at their line ends, the pieces name
// nothing: the restore keeps the deleted names it never knew, and every live entry.
TEST_F(Workers, ChainCarriesEveryNameWhole) {
    const struct {
        const char* what;
        std::vector<std::string> before, deleted, added;
        bool splitStored;  // the stored full listing holds the names split, as listings of old did
    } cases[] = {
        {"x<line end>y deleted beside a live y", {"x\ny", "y"}, {"x\ny"}, {}, false},
        {"gone<line end>. deleted", {"gone\n.", "kept"}, {"gone\n."}, {}, false},
        {"gone<line end>.. deleted", {"gone\n..", "kept"}, {"gone\n.."}, {}, false},
        {"a folder named dir<line end>sub deleted beside dir/sub", {"dir\nsub/f", "dir/sub/f"}, {"dir\nsub"}, {}, false},
        {"a name holding line ends added and kept", {"old\nname", "plain"}, {}, {"new\n\nname", "./lead\n"}, false},
        {"pieces of split names in a listing of old", {"x\ny", "y", "gone\n.", "gone\n..", "kept"},
         {"x\ny", "gone\n.", "gone\n.."}, {}, true},
        {"a piece beginning with a double quote in a listing of old", {"x\n\"q", "kept"}, {"x\n\"q"}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nqtest::clearFolder(Live());
        for (const auto& name : c.before) {
            const fs::path path = fs::path(Live()) / name;
            fs::create_directories(path.parent_path());
            nqtest::writeFile(path, "before " + name);
        }
        nqtest::TempDir tmp;
        fs::create_directories(tmp / "restore");
        nqtest::writeFile(fs::path(tmp / "restore") / "beside", "outside the restore's folder");
        const fs::path restored = Chain(
            tmp,
            [&](const std::string& live) {
                for (const auto& name : c.deleted) fs::remove_all(fs::path(live) / name);
                for (const auto& name : c.added) nqtest::writeFile(fs::path(live) / name, "added");
            },
            [&](const std::string& full) {
                if (!c.splitStored) return;
                // What a listing of old held: each name as find printed it, line ends and all.
                std::string lines;
                for (const auto& line : FileLines(full)) lines += HostName(line) + "\n";
                nqtest::writeFile(full, lines);
            });
        // A listing of old never named the deleted names whole: the restore keeps them, and
        // nothing else.
        std::vector<std::string> rebuilt;
        for (const auto& line : nqtest::describeTree(restored.string())) {
            bool kept = false;
            for (const auto& name : c.deleted) kept = kept || (c.splitStored && line.rfind(name + " | ", 0) == 0);
            if (!kept) rebuilt.push_back(line);
        }
        EXPECT_EQ(rebuilt, nqtest::describeTree(Live()));
        EXPECT_TRUE(fs::exists(fs::path(tmp / "restore") / "beside")) << "the restore removed outside its folder";
        for (const auto& line : FileLines(tmp / "nextdel")) {
            const std::string name = HostName(line);
            EXPECT_TRUE(name.compare(0, 2, "./") == 0 && name != "./." && name != "./..") << line;
            EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(Live()) / name))) << "deleted but live: " << line;
        }
    }
}

}  // namespace

namespace {

// A folder replaced by a file or by a link between two listings: the deletion list names the
// folder itself with its former entries, and the chain, applying the deletions before the
// incremental archive, rebuilds the live tree, nothing removed through the link. Also when
// the new entry's times are older than the since time (made before, and moved into the
// folder's place): the read of what changed holds the entry, whatever its times.
TEST_F(Workers, ChainShowsAFolderReplaced) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> replace;
    } cases[] = {
        {"by a file", [](const fs::path& live) { nqtest::writeFile(live / "d", "a file now"); }},
        {"by a link to a folder holding the same names",
         [](const fs::path& live) { fs::create_directory_symlink("e", live / "d"); }},
        {"by a link to a file", [](const fs::path& live) { fs::create_symlink("e/x", live / "d"); }},
    };
    for (const auto& c : cases) {
        for (bool older : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (older ? ", older than the since time" : ""));
            nqtest::clearFolder(Live());
            for (const char* name : {"d/x", "d/sub/y", "e/x", "e/sub/y"}) {
                const fs::path path = fs::path(Live()) / name;
                fs::create_directories(path.parent_path());
                nqtest::writeFile(path, std::string("before ") + name);
            }
            nqtest::TempDir tmp;
            const fs::path restored = Chain(
                tmp,
                [&](const std::string& live) {
                    fs::remove_all(fs::path(live) / "d");
                    c.replace(live);
                },
                nullptr, older);
            EXPECT_EQ(nqtest::describeTree(restored.string()), nqtest::describeTree(Live()));
            std::set<std::string> deleted;
            for (const auto& line : FileLines(tmp / "nextdel")) deleted.insert(line);
            EXPECT_EQ(deleted, (std::set<std::string>{"./d", "./d/sub", "./d/sub/y", "./d/x"}));
        }
    }
}

}  // namespace

namespace {

// Two chains of one volume, each through a handle of its own (two hosts, or two policies of
// one), listing in turn or at once: a folder renamed after chain A's full listing is in
// chain B's; A's read of what changed compares with A's own listing, and each chain's restore
// rebuilds the live tree. A read from a new handle (another process) names its chain's earlier
// listing, or, for the chain whose comparison was the latest (B, listing in turn), takes the
// newest listing the pod keeps through the call that names none.
TEST_F(Workers, ChainsOfOneVolumeTakeTheirOwnListing) {
    const struct {
        const char* what;
        bool atOnce;    // the two comparisons run at the same time
        bool newHandle; // each read through a handle of its own, A's naming its earlier listing
    } cases[] = {{"listed in turn", false, false},
                 {"listed at once", true, false},
                 {"listed in turn, each read from a new handle", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nqtest::clearFolder(Live());
        for (const char* name : {"old/x", "old/sub/y", "kept"}) {
            const fs::path path = fs::path(Live()) / name;
            fs::create_directories(path.parent_path());
            nqtest::writeFile(path, std::string("before ") + name);
        }
        // The files' change times then lie before either since time.
        WaitSeconds(2);
        std::unique_ptr<K8sApp> other = OpenGroup(space, "g");
        ASSERT_TRUE(other);
        struct Side {
            const char* name;
            K8sApp* app;
            std::string since, full, incremental;
            CYmError compared;
        } sides[] = {{"A", app.get(), "", "", "", CYmError()}, {"B", other.get(), "", "", "", CYmError()}};
        nqtest::TempDir tmp;
        auto start = [&](Side& side) {
            side.since = std::to_string(std::time(nullptr));
            side.full = ReadAll("", side.app);
            CYmError e = side.app->ListDir("a", "", tmp / (std::string(side.name) + ".full"), tmp / "fulldel");
            EXPECT_FALSE(e.IsError()) << side.name << ": " << Text(e);
        };
        auto compare = [&](Side& side) {
            const std::string base = tmp / side.name;
            side.compared = side.app->ListDir("a", base + ".full", base + ".next", base + ".nextdel");
        };
        start(sides[0]);
        fs::rename(fs::path(Live()) / "old", fs::path(Live()) / "new");
        start(sides[1]);
        if (c.atOnce) {
            std::thread threads[2];
            for (int i = 0; i < 2; ++i) threads[i] = std::thread([&, i] { compare(sides[i]); });
            for (auto& t : threads) t.join();
        } else {
            for (auto& side : sides) compare(side);
        }
        for (auto& side : sides) {
            ASSERT_FALSE(side.compared.IsError()) << side.name << ": " << Text(side.compared);
            if (!c.newHandle) {
                side.incremental = ReadAll(side.since, side.app);
                continue;
            }
            std::unique_ptr<K8sApp> reader = OpenGroup(space, "g");
            ASSERT_TRUE(reader);
            CYmError e = &side == &sides[1]
                             ? reader->ReadStream("a", side.since)
                             : reader->ReadStream("a", side.since, tmp / (std::string(side.name) + ".full"));
            ASSERT_FALSE(e.IsError()) << side.name << ": " << Text(e);
            side.incremental = Drain(*reader);
        }
        for (auto& side : sides) {
            const fs::path restored = Rebuild(tmp, side.full, side.incremental,
                                              tmp / (std::string(side.name) + ".nextdel"), side.name);
            EXPECT_EQ(nqtest::describeTree(restored.string()), nqtest::describeTree(Live())) << side.name;
        }
    }
}

}  // namespace

namespace {

// The kept listings of claim a in its pod: the names in the claim's listing folder that a
// read of what changed compares with.
std::vector<std::string> KeptListings(const std::string& space) {
    const std::string folder = io::kubernetes::client::commands::listingFolder(kMountPath);
    std::vector<std::string> kept;
    std::istringstream in(voltest::ExecInPod(
        space, PodOf("a"), "cd " + K8sUtils::ShellQuote(folder) + " 2>/dev/null && ls -A | grep '^earlier' || :"));
    for (std::string line; std::getline(in, line);) kept.push_back(line);
    return kept;
}

std::string KeptName(const std::string& earlierListing) {
    return "earlier." + io::kubernetes::client::K8sReader::keptListingName(earlierListing);
}

// A host whose every step runs in a process of its own (restarted or upgraded between them, or
// opening the application anew each time), each through a new K8sCluster: a full read and a
// full listing; a change; the listing against the full one; the read of what changed since the
// full read through the call that names no earlier listing. The read compares with the listing
// that the comparison left in the pod: full archive, deletions and incremental archive rebuild
// the live tree. A second round, listing against the first round's listing and reading since
// the first round's listing, rebuilds it again, and the pod keeps only the listing the last read
// took. Before any comparison the read fails: the pod keeps no listing. A listing whose
// comparison is refused once, or a read whose pod's clock or whose command is, fails, and its
// retry, from another new K8sCluster, goes on with the chain; an upload refused once is
// connected again within the listing.
TEST_F(Workers, AChainWhoseEveryStepIsANewHostReadsAgainstTheListingLeftInThePod) {
    const struct {
        const char* what;
        int listingRefused;  // which exec of a listing against the earlier one the server refuses once (0: none)
        bool listingFails;   // and whether that listing fails
        int readRefused;     // which exec of a read of what changed it refuses once (0: none)
    } cases[] = {{"every step answered", 0, false, 0},
                 {"each listing's upload refused once", 1, false, 0},
                 {"each comparison refused once", 2, true, 0},
                 {"each read's pod clock refused once", 0, false, 1},
                 {"each read refused once", 0, false, 2}};
    const std::string key = GroupKey(space, "g");
    // The nth command run in claim a's pod from now on is refused.
    auto refuseExecOnce = [&](int nth) {
        nqtest::Fault refused;
        refused.method = "GET";
        refused.path = "/api/v1/namespaces/" + space + "/pods/" + PodOf("a") + "/exec";
        refused.nth = nth;
        refused.status = 503;
        Cluster().addFault(refused);
    };
    // One step of the host: a new K8sCluster, the application opened through it.
    auto step = [&](const std::function<CYmError(K8sApp&)>& run) {
        K8sCluster host("default");
        K8sApp* opened = nullptr;
        CYmError e = host.GetApp(key, opened);
        if (e.IsError()) return e;
        if (!opened) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "no application %s", key.c_str());
        return run(*opened);
    };
    // The read of what changed, as a new host starts it through the call of old.
    auto readSince = [&](const std::string& since, std::string& archive) {
        return step([&](K8sApp& host) {
            CYmError e = host.ReadStream("a", since);
            if (!e.IsError()) archive = Drain(host);
            return e;
        });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nqtest::clearFolder(Live());
        voltest::ExecInPod(space, PodOf("a"),
                           "rm -rf " + K8sUtils::ShellQuote(io::kubernetes::client::commands::listingFolder(kMountPath)));
        for (const char* name : {"old/x", "old/sub/y", "kept", "changed", "gone"}) {
            const fs::path path = fs::path(Live()) / name;
            fs::create_directories(path.parent_path());
            nqtest::writeFile(path, std::string("before ") + name);
        }
        nqtest::TempDir tmp;
        const fs::path restored = fs::path(tmp / "restore");
        fs::create_directories(restored);

        std::string since = std::to_string(std::time(nullptr));
        std::string full;
        CYmError e = step([&](K8sApp& host) {
            full = ReadAll("", &host);
            return host.ListDir("a", "", tmp / "list0", tmp / "del0");
        });
        ASSERT_FALSE(e.IsError()) << Text(e);
        Untar(full, restored, tmp / "full.tar");
        std::string none;
        e = readSince(since, none);
        EXPECT_TRUE(e.IsError()) << "a read of what changed with no listing kept in the pod";
        EXPECT_TRUE(Contains(Text(e), "no earlier listing in /tmp/nqk8s-list.")) << Text(e);

        const std::function<void(const fs::path&)> changes[] = {
            [](const fs::path& live) {
                fs::remove(live / "gone");
                nqtest::writeFile(live / "changed", "changed in the first round");
                nqtest::writeFile(live / "added", "added in the first round");
                fs::rename(live / "old", live / "new");
            },
            [](const fs::path& live) {
                fs::remove_all(live / "new/sub");
                nqtest::writeFile(live / "kept", "changed in the second round");
                fs::create_directories(live / "later");
                nqtest::writeFile(live / "later/z", "added in the second round");
            },
        };
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("round " + std::to_string(round + 1));
            const std::string earlier = tmp / ("list" + std::to_string(round));
            const std::string listed = tmp / ("list" + std::to_string(round + 1));
            const std::string deleted = tmp / ("del" + std::to_string(round + 1));
            changes[round](Live());
            // The next round reads what changed since this round's listing began.
            const std::string next = std::to_string(std::time(nullptr));
            auto list = [&](K8sApp& host) { return host.ListDir("a", earlier, listed, deleted); };
            if (c.listingRefused) {
                refuseExecOnce(c.listingRefused);
                e = step(list);
                Cluster().clearFaults();
                EXPECT_EQ(e.IsError(), c.listingFails) << Text(e);
            }
            if (!c.listingRefused || c.listingFails) e = step(list);
            ASSERT_FALSE(e.IsError()) << Text(e);
            std::string incremental;
            if (c.readRefused) {
                refuseExecOnce(c.readRefused);
                e = readSince(since, incremental);
                Cluster().clearFaults();
                EXPECT_TRUE(e.IsError()) << "a refused read passed";
            }
            e = readSince(since, incremental);
            ASSERT_FALSE(e.IsError()) << Text(e);
            for (const auto& line : FileLines(deleted)) {
                std::error_code ignored;
                fs::remove_all(restored / HostName(line), ignored);
            }
            Untar(incremental, restored, tmp / ("incremental" + std::to_string(round + 1) + ".tar"));
            EXPECT_EQ(nqtest::describeTree(restored.string()), nqtest::describeTree(Live()));
            EXPECT_EQ(KeptListings(space), std::vector<std::string>{KeptName(earlier)});
            since = next;
        }
    }
}

// A chain through one handle, round after round (change, listing against the last listing,
// read of what changed): the pod keeps no listing that a read has taken once the next
// comparison is made, only the one the chain's next read takes.
TEST_F(Workers, KeptListingsDoNotPileUp) {
    nqtest::clearFolder(Live());
    nqtest::writeFile(fs::path(Live()) / "kept", "kept");
    nqtest::TempDir tmp;
    CYmError e = app->ListDir("a", "", tmp / "list0", tmp / "del0");
    ASSERT_FALSE(e.IsError()) << Text(e);
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string since = std::to_string(std::time(nullptr));
        nqtest::writeFile(fs::path(Live()) / ("file" + std::to_string(round)), "added");
        const std::string earlier = tmp / ("list" + std::to_string(round - 1));
        e = app->ListDir("a", earlier, tmp / ("list" + std::to_string(round)), tmp / "del");
        ASSERT_FALSE(e.IsError()) << Text(e);
        const std::string incremental = ReadAll(since);
        EXPECT_TRUE(Contains(incremental, "file" + std::to_string(round)));
        EXPECT_EQ(KeptListings(space), std::vector<std::string>{KeptName(earlier)});
    }
}

}  // namespace
