// The class a restored claim gets on a cluster without a default class: one it lacks cannot
// be provisioned, and nothing is created. A process of its own, since the default class is
// learnt once per process.
#include <gtest/gtest.h>

#include <string>

#include "host/standin/HostTestControl.h"
#include "k8s/K8sCluster.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/K8sVolume.h"
#include "tests/support/TestCluster.h"

namespace {

using web::json::value;

// Named returns a JSON object holding only metadata.name; Claim and Bare build the claim, the
// storage class and the namespace on top of it.
value Named(const std::string& name) {
    value body = value::object();
    body["metadata"] = value::object();
    body["metadata"]["name"] = value::string(name);
    return body;
}

// Claim serializes a claim named "saved". An empty storageClass leaves spec.storageClassName out,
// and an empty annotated leaves the beta annotation out, so a case can name its class in either
// place or in neither. For example, Claim("", "only") names the class only through the annotation.
std::string Claim(const std::string& storageClass, const std::string& annotated) {
    value claim = Named("saved");
    claim["apiVersion"] = value::string("v1");
    claim["kind"] = value::string("PersistentVolumeClaim");
    if (!annotated.empty()) {
        claim["metadata"]["annotations"] = value::object();
        claim["metadata"]["annotations"]["volume.beta.kubernetes.io/storage-class"] = value::string(annotated);
    }
    claim["spec"] = value::object();
    claim["spec"]["accessModes"] = value::array({value::string("ReadWriteOnce")});
    claim["spec"]["resources"]["requests"]["storage"] = value::string("1Mi");
    if (!storageClass.empty()) claim["spec"]["storageClassName"] = value::string(storageClass);
    return claim.serialize();
}

// A cluster of its own without a default class, with the class "only" (which nothing
// provisions) and the namespace `ns`, the library connected to it.
struct Bare {
    // The class and the namespace are posted through the test cluster's API. Each response is
    // checked with EXPECT_EQ rather than ASSERT, so a failed setup is reported but the constructor
    // still finishes.
    explicit Bare(const std::string& ns) : cluster(Options()) {
        value sc = Named("only");
        sc["provisioner"] = value::string("example.com/none");
        int code = 0;
        cluster.api("POST", "/apis/storage.k8s.io/v1/storageclasses", sc, &code);
        EXPECT_EQ(code, 201);
        cluster.api("POST", "/api/v1/namespaces", Named(ns), &code);
        EXPECT_EQ(code, 201);
    }
    // Options is static so the member initializer can call it before the object exists.
    static nqtest::ClusterOptions Options() {
        nqtest::ClusterOptions options;
        options.extraArgs = {"--bare"};
        return options;
    }
    // Each test calls Connect only after the objects its setup needs have been posted.
    CYmError Connect() { return handle.Connect("", "Configfile", cluster.kubeconfig(), nullptr); }
    // Declared first, so it is constructed before cluster and handle and destroyed after both.
    hoststub::CaptureLog log;
    nqtest::TestCluster cluster;
    K8sCluster handle{"default"};
};

// manifestClass and annotated go into the claim's manifest, and requested is passed to Import. A
// zero errNo expects success with storageClassName equal to want; a nonzero errNo expects that
// error number and no claim.
struct ClassCase {
    const char* what;
    std::string manifestClass, annotated, requested;
    int errNo;
    std::string want;
};

TEST(NoDefaultClass, ClassTable) {
    Bare fixture("restore");
    nqtest::TestCluster& bare = fixture.cluster;
    int code = 0;
    CYmError e = fixture.Connect();
    ASSERT_FALSE(e.IsError()) << e.AsString();
    // The cases depend on no default class having been learnt: without one, a class the cluster
    // lacks cannot be replaced.
    ASSERT_EQ(K8sVol::m_storageDefault.name, "");

    // The first case puts "gold" in the manifest with nothing requested, and gold is missing, so
    // it expects -1 and a 404. The second requests "gold" over the manifest's "only" and fails the
    // same way. The last requests "manual" and keeps the manifest's "gold" even though the cluster
    // lacks it.
    const ClassCase cases[] = {
        {"a class the cluster lacks", "gold", "", "", -1, ""},
        {"asked for one the cluster lacks", "only", "", "gold", -1, ""},
        {"a class the cluster has", "only", "", "", 0, "only"},
        {"named by the old annotation", "", "only", "", 0, "only"},
        {"manual keeps what the manifest says", "gold", "", "manual", 0, "gold"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Each case imports under its own name (c0, c1, …), so a claim left by one case cannot
        // make another case's GET succeed.
        const std::string name = "c" + std::to_string(i++);
        K8sVol vol;
        e = vol.Import(k8s_meta_t(name, "PersistentVolumeClaim", "restore"), Claim(c.manifestClass, c.annotated),
                       nullptr, nullptr, "w", c.requested, false);
        // The GET also runs for failing cases, where a 404 shows that the import created nothing.
        const value claim = bare.api("GET", "/api/v1/namespaces/restore/persistentvolumeclaims/" + name,
                                     value::null(), &code);
        if (c.errNo) {
            EXPECT_EQ(RJErrorUtil::GetErrNo(e), c.errNo) << c.what;
            // Both failing cases name gold, one through the manifest and one through the request,
            // so the same message fits both.
            EXPECT_NE(e.AsString().find("Storage class [gold] not present."), std::string::npos) << e.AsString();
            EXPECT_EQ(code, 404) << c.what;
            continue;
        }
        ASSERT_FALSE(e.IsError()) << c.what << ": " << e.AsString();
        ASSERT_EQ(code, 200) << c.what;
        EXPECT_EQ(claim.at("spec").at("storageClassName").as_string(), c.want) << c.what;
    }
}

// An overwrite naming a class the cluster lacks, without a default class to take its place,
// fails before it deletes anything: the live Deployment and its claim stay.
TEST(NoDefaultClass, AnOverwriteToAMissingClassDeletesNothing) {
    // The claim "db" of class "only" is created directly through the API before the library
    // connects, so it is live when the import starts.
    Bare fixture("live");
    nqtest::TestCluster& bare = fixture.cluster;
    int code = 0;
    value claim = value::parse(Claim("only", ""));
    claim["metadata"]["name"] = value::string("db");
    const value liveClaim = bare.api("POST", "/api/v1/namespaces/live/persistentvolumeclaims", claim, &code);
    ASSERT_EQ(code, 201);
    const std::string workload = R"({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "web"},
        "spec": {"replicas": 1, "selector": {"matchLabels": {"app": "web"}},
                 "template": {"metadata": {"labels": {"app": "web"}},
                              "spec": {"containers": [{"name": "c", "image": "busybox",
                                                       "volumeMounts": [{"name": "data", "mountPath": "/data"}]}],
                                       "volumes": [{"name": "data", "persistentVolumeClaim": {"claimName": "db"}}]}}}})";
    const value liveWorkload =
        bare.api("POST", "/apis/apps/v1/namespaces/live/deployments", value::parse(workload), &code);
    ASSERT_EQ(code, 201);
    bare.settle();
    CYmError e = fixture.Connect();
    ASSERT_FALSE(e.IsError()) << e.AsString();

    const std::string key = K8sUtils::FullResourceName("live", "Deployment", "web");
    k8s_manifests_t set = {{K8sUtils::FullResourceName("live", "PersistentVolumeClaim", "db"), claim.serialize()},
                           {key, workload}};
    // Only requests made after this point are checked below; all of them must be GETs, which shows
    // the failed import only read from the cluster.
    const long since = bare.lastRequest();
    e = fixture.handle.ImportApp(key, set, "fast", true, true, false, false);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), -1) << e.AsString();
    EXPECT_NE(e.AsString().find("Storage class [fast] not present."), std::string::npos) << e.AsString();
    for (const auto& r : bare.requests(since)) EXPECT_EQ(r.method, "GET") << r.method << " " << r.path;
    const value claimAfter = bare.api("GET", "/api/v1/namespaces/live/persistentvolumeclaims/db", value::null(), &code);
    ASSERT_EQ(code, 200);
    // Comparing uids rather than only checking existence shows that neither object was deleted and
    // made again.
    EXPECT_EQ(claimAfter.at("metadata").at("uid"), liveClaim.at("metadata").at("uid"));
    const value workloadAfter = bare.api("GET", "/apis/apps/v1/namespaces/live/deployments/web", value::null(), &code);
    ASSERT_EQ(code, 200);
    EXPECT_EQ(workloadAfter.at("metadata").at("uid"), liveWorkload.at("metadata").at("uid"));
}

}  // namespace
