// Every API method the library calls, against the test cluster: the request each one
// produces (verb, path, query, as the cluster's request log saw them) and the model it
// gives back; then quoted manifests, raw YAML, errors, credentials and TLS.
// gtest first: cpprestsdk defines a macro U that gtest's templates cannot take.
#include <gtest/gtest.h>

#include "kubeclient/api/Apis.h"
#include "kubeclient/api/ApiException.h"
#include "tests/kubeclient/JsonCompare.h"
#include "tests/support/TestCluster.h"
#include "tests/kubeclient/TestData.h"

#include <boost/asio/ssl.hpp>
#include <cpprest/http_client.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace api = io::kubernetes::client::api;
namespace model = io::kubernetes::client::model;
using web::json::value;

namespace {

// Replaces occurrences from left to right. Each new search starts just after the inserted text, so
// a replacement that itself contains `from` is not matched again. For example, with `to` =
// "ab12cd", "pv-{u}" becomes "pv-ab12cd" in a single pass.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Everything makeClient needs for one client. The TLS cases build variants of it to try each mix
// of URL, key, CA and validation.
struct ClientOptions {
    std::string url;
    std::string authorization;  // the "authorization" API key; empty: none
    std::string caPem;          // trusted in the TLS context; empty: the system's authorities
    bool validate = true;
};

// Each client gets a configuration of its own, so changing one client's settings never reaches
// another. The key is set only when it is non-empty, which lets the credential cases send no
// authorization header at all.
std::shared_ptr<api::ApiClient> makeClient(const ClientOptions& options) {
    auto config = std::make_shared<api::ApiConfiguration>();
    config->setBaseUrl(options.url);
    if (!options.authorization.empty()) config->setApiKey("authorization", options.authorization);
    auto& http = config->getHttpConfig();
    // Certificate checking follows `validate`. The "validation off" case relies on this to reach
    // the cluster with no CA given.
    http.set_validate_certificates(options.validate);
    if (!options.caPem.empty()) {
        // The PEM is copied into the callback because the callback runs when a connection's TLS
        // context is prepared, after `options` may be gone.
        std::string pem = options.caPem;
        http.set_ssl_context_callback([pem](boost::asio::ssl::context& ctx) {
            ctx.add_certificate_authority(boost::asio::buffer(pem.data(), pem.size()));
        });
    }
    return std::make_shared<api::ApiClient>(config);
}

// The client most tests use: the shared cluster's URL, its bearer token and its own CA, with
// validation on. The request-log checks expect its requests under the user "admin".
std::shared_ptr<api::ApiClient> adminClient() {
    auto& cluster = nqtest::SharedCluster();
    return makeClient({cluster.url(), "Bearer " + cluster.token(), cluster.caPem(), true});
}

// The API objects over one client, the test's namespace and a suffix that keeps the
// names of cluster-wide objects apart from other runs.
struct Ctx {
    // Each Ctx asks the shared cluster for a new namespace, so tests that build their own Ctx do
    // not see each other's namespaced objects. Every API object in the Ctx is bound to the one
    // client `c`.
    explicit Ctx(std::shared_ptr<api::ApiClient> c)
        : cluster(nqtest::SharedCluster()),
          ns(cluster.newNamespace("kubeclient")),
          client(c),
          core(c), apps(c), dc(c), route(c), storage(c), storageBeta(c), storageAlpha(c), net(c), netBeta(c),
          rbac(c), admission(c), extensions(c), apis(c) {
        // Six characters drawn from 36 give 36^6, about 2.2 billion suffixes. The seed comes from
        // random_device, so runs against the same cluster pick different names for cluster-wide
        // objects such as pv-{u}, ns-{u} or cr-{u}.
        std::mt19937 rng(std::random_device{}());
        for (int i = 0; i < 6; ++i) u += "abcdefghijklmnopqrstuvwxyz0123456789"[rng() % 36];
    }

    // Takes the text by value, so the caller's string stays unfilled. It fills {ns} first, then
    // {u}. With ns "kc1" and u "a1b2c3", "{ns}/p-{u}" becomes "kc1/p-a1b2c3".
    std::string fill(std::string text) const {
        replaceAll(text, "{ns}", ns);
        replaceAll(text, "{u}", u);
        return text;
    }
    // Fills the placeholders before parsing, so the names inside a JSON body are this run's own.
    // value::parse throws on text that is not JSON, and the test loop then reports that row as
    // failed.
    template <class M>
    std::shared_ptr<M> body(const char* json) const {
        auto m = std::make_shared<M>();
        m->fromJson(value::parse(fill(json)));
        return m;
    }
    // Shorthand the rows use to fill a name or selector just before a call, as in c("p-{u}").
    std::string operator()(const char* text) const { return fill(text); }

    // Held by reference to the shared cluster; the control calls (switches, faults, snapshot
    // versions, request log) go through it.
    nqtest::TestCluster& cluster;
    std::string ns, u;
    std::shared_ptr<api::ApiClient> client;
    api::CoreV1Api core;
    api::AppsV1Api apps;
    api::AppsOpenshiftIoV1Api dc;
    api::RouteOpenshiftIoV1Api route;
    api::StorageV1Api storage;
    api::StorageV1beta1Api storageBeta;
    api::StorageV1alpha1Api storageAlpha;
    api::NetworkingV1Api net;
    api::NetworkingV1beta1Api netBeta;
    api::RbacAuthorizationV1Api rbac;
    api::AdmissionregistrationV1Api admission;
    api::ApiextensionsV1Api extensions;
    api::ApisApi apis;
    // Shared by all rows. A row that sends raw text sets it just before its call, and a row that
    // asks for YAML gets the answer's text written into it for its check. The next row that uses
    // it overwrites it.
    std::string raw;  // a raw body the rows read into or send
};

using Call = std::function<std::shared_ptr<model::ModelBase>(Ctx&)>;

// One library method, the request it must produce and what its answer must hold. The test runs
// `call` and then matches `verb`, `path` and `query` against the request log. The text fields keep
// their {ns} and {u} placeholders until the test fills them at check time.
struct Row {
    std::string method;  // Class::method
    std::string verb;
    std::string path;    // as the request log shows it ({ns} and {u} filled in)
    std::string query;
    Call call;
    std::string kind = {};  // the answer's kind; "" unchecked
    std::string name = {};  // the answer's name, or a name its items hold; "" unchecked
    // Extra checks on the answer's JSON, run after the kind and name checks; nullptr means none.
    std::function<void(Ctx&, const value&)> check = nullptr;
};

// Blocks on the task, so an exception raised by the request is rethrown inside the row's call,
// where the test loop catches it. The result is upcast to ModelBase so every row has the same
// return type.
template <class T>
std::shared_ptr<model::ModelBase> done(pplx::task<std::shared_ptr<T>> task) {
    return task.get();
}

// Stands for an optional argument left unset. Position matters: a selector only counts when the
// right number of none values comes before it.
const auto none = boost::none;
// The content type passed with a raw string. Raw bodies are sent as YAML, and reads given it put
// the YAML answer into that string.
const std::string yaml = "application/yaml";

// Each macro is joined at compile time to the string literal that follows it. The {ns} inside is
// filled only when the test compares paths.
#define NS "/api/v1/namespaces/{ns}"
#define APPS "/apis/apps/v1/namespaces/{ns}"

// Numbers are given as strings ("0", "8080"), and the create row's check requires them back as
// integers. The labels app=kc and enabled="true" are what listPodForAllNamespaces selects on.
const char* kPod = R"({"metadata":{"name":"p-{u}","labels":{"app":"kc","enabled":"true"}},
  "spec":{"terminationGracePeriodSeconds":"0","containers":[{"name":"c","image":"busybox","ports":[{"containerPort":"8080"}]}]}})";
// A read, change, replace: the replaced object carries the label "replaced".
template <class M, class Read, class Replace>
std::shared_ptr<model::ModelBase> replaceLabelled(Read read, Replace replace) {
    // The object that was read is changed in place and sent back whole, so the PUT holds every
    // field the cluster returned plus the label. Each replace row therefore makes a GET before its
    // PUT, and the forward search of the request log steps over that GET.
    std::shared_ptr<M> current = read().get();
    current->getMetadata()->getLabels()["replaced"] = "yes";
    return replace(current).get();
}

// Shared check for every replace row. If the label is absent, at() throws, which ends the whole
// test rather than failing just the row.
void expectReplaced(Ctx&, const value& answer) {
    EXPECT_EQ(answer.at("metadata").at("labels").at("replaced").as_string(), "yes");
}

// Order matters: each object is created before it is read, replaced, listed and deleted. The pod
// and claim are not deleted here, because the snapshot rows name pvc-{u} as their source; both are
// deleted at the end of allSnapshotRows.
std::vector<Row> coreRows() {
    std::vector<Row> rows = {
        {"CoreV1Api::createNamespacedPod", "POST", NS "/pods", "",
         [](Ctx& c) { return done(c.core.createNamespacedPod(c.ns, c.body<model::PodV1>(kPod))); }, "Pod", "p-{u}",
         [](Ctx&, const value& v) {
             // The port sent as the string "8080" must come back as the integer 8080, while the
             // label "true" stays a string, since label values are strings.
             EXPECT_EQ(v.at("spec").at("containers").at(0).at("ports").at(0).at("containerPort").as_integer(), 8080);
             EXPECT_EQ(v.at("metadata").at("labels").at("enabled").as_string(), "true");
         }},
        {"CoreV1Api::readNamespacedPod", "GET", NS "/pods/p-{u}", "",
         [](Ctx& c) { return done(c.core.readNamespacedPod(c("p-{u}"), c.ns)); }, "Pod", "p-{u}"},
        {"CoreV1Api::replaceNamespacedPod", "PUT", NS "/pods/p-{u}", "",
         [](Ctx& c) {
             return replaceLabelled<model::PodV1>([&] { return c.core.readNamespacedPod(c("p-{u}"), c.ns); },
                                                  [&](auto b) { return c.core.replaceNamespacedPod(c("p-{u}"), c.ns, b); });
         },
         "Pod", "p-{u}", expectReplaced},
        {"CoreV1Api::listNamespacedPod", "GET", NS "/pods", "fieldSelector=metadata.name=p-{u}",
         [](Ctx& c) {
             // The field selector is the sixth optional argument, after five none values. The
             // log's decoded query must then read "fieldSelector=metadata.name=p-{u}" with the
             // suffix filled in.
             return done(c.core.listNamespacedPod(c.ns, none, none, none, none, none, c("metadata.name=p-{u}")));
         },
         "PodList", "p-{u}"},
        {"CoreV1Api::listPodForAllNamespaces", "GET", "/api/v1/pods", "labelSelector=app in (kc),enabled=true",
         [](Ctx& c) {
             // A set-based label selector with "in", parentheses, a space and a comma. Here it is
             // the seventh optional argument, and the decoded query in the log must equal this
             // text exactly.
             return done(c.core.listPodForAllNamespaces(none, none, none, none, none, none,
                                                        std::string("app in (kc),enabled=true")));
         },
         "PodList", "p-{u}"},
        {"CoreV1Api::createNamespacedPersistentVolumeClaim", "POST", NS "/persistentvolumeclaims", "",
         [](Ctx& c) {
             // The claim asks for 1Mi of class "standard". It must exist until the snapshot rows,
             // which take pvc-{u} as their source.
             return done(c.core.createNamespacedPersistentVolumeClaim(
                 c.ns, c.body<model::PersistentVolumeClaimV1>(
                           R"({"metadata":{"name":"pvc-{u}"},"spec":{"accessModes":["ReadWriteOnce"],
                               "storageClassName":"standard","resources":{"requests":{"storage":"1Mi"}}}})")));
         },
         "PersistentVolumeClaim", "pvc-{u}"},
        {"CoreV1Api::readNamespacedPersistentVolumeClaim", "GET", NS "/persistentvolumeclaims/pvc-{u}", "",
         [](Ctx& c) { return done(c.core.readNamespacedPersistentVolumeClaim(c("pvc-{u}"), c.ns, yaml, c.raw)); },
         "PersistentVolumeClaim", "pvc-{u}",
         [](Ctx& c, const value&) {
             // With the yaml content type, the library writes the answer's text into c.raw. Lines
             // such as "kind: PersistentVolumeClaim" appear only if the text really is YAML, not
             // JSON.
             EXPECT_NE(c.raw.find("kind: PersistentVolumeClaim"), std::string::npos) << c.raw;
             EXPECT_NE(c.raw.find(c("name: pvc-{u}")), std::string::npos) << c.raw;
         }},
        {"CoreV1Api::listNamespacedPersistentVolumeClaim", "GET", NS "/persistentvolumeclaims", "",
         [](Ctx& c) { return done(c.core.listNamespacedPersistentVolumeClaim(c.ns)); }, "PersistentVolumeClaimList",
         "pvc-{u}"},
        {"CoreV1Api::listPersistentVolumeClaimForAllNamespaces", "GET", "/api/v1/persistentvolumeclaims", "",
         [](Ctx& c) { return done(c.core.listPersistentVolumeClaimForAllNamespaces()); }, "PersistentVolumeClaimList",
         "pvc-{u}"},
        {"CoreV1Api::createPersistentVolume", "POST", "/api/v1/persistentvolumes", "",
         [](Ctx& c) {
             // A PersistentVolume made by hand with a CSI source, in a storage class named after
             // this run. Its readOnly is a quoted boolean, and its reclaim policy starts as Delete
             // for the patch row to change.
             return done(c.core.createPersistentVolume(c.body<model::PersistentVolumeV1>(
                 R"({"metadata":{"name":"pv-{u}"},"spec":{"capacity":{"storage":"1Mi"},"accessModes":["ReadWriteOnce"],
                     "persistentVolumeReclaimPolicy":"Delete","storageClassName":"manual-{u}",
                     "csi":{"driver":"csi.testcluster.io","volumeHandle":"kc-{u}","readOnly":"false"}}})")));
         },
         "PersistentVolume", "pv-{u}"},
        {"CoreV1Api::readPersistentVolume", "GET", "/api/v1/persistentvolumes/pv-{u}", "",
         [](Ctx& c) { return done(c.core.readPersistentVolume(c("pv-{u}"))); }, "PersistentVolume", "pv-{u}"},
        {"CoreV1Api::patchPersistentVolume", "PATCH", "/api/v1/persistentvolumes/pv-{u}", "",
         [](Ctx& c) {
             // A merge patch sent as raw text: the model argument is nullptr and the content type
             // is merge-patch+json. The check then requires the reclaim policy to have changed
             // from Delete to Retain.
             c.raw = R"({"spec":{"persistentVolumeReclaimPolicy":"Retain"}})";
             return done(c.core.patchPersistentVolume(c("pv-{u}"), nullptr,
                                                      std::string("application/merge-patch+json"), c.raw));
         },
         "PersistentVolume", "pv-{u}",
         [](Ctx&, const value& v) { EXPECT_EQ(v.at("spec").at("persistentVolumeReclaimPolicy").as_string(), "Retain"); }},
        {"CoreV1Api::listPersistentVolume", "GET", "/api/v1/persistentvolumes", "fieldSelector=metadata.name=pv-{u}",
         [](Ctx& c) { return done(c.core.listPersistentVolume(none, none, none, none, none, c("metadata.name=pv-{u}"))); },
         "PersistentVolumeList", "pv-{u}"},
        {"CoreV1Api::deletePersistentVolume", "DELETE", "/api/v1/persistentvolumes/pv-{u}", "",
         [](Ctx& c) { return done(c.core.deletePersistentVolume(c("pv-{u}"))); }},
        {"CoreV1Api::createNamespace", "POST", "/api/v1/namespaces", "",
         [](Ctx& c) { return done(c.core.createNamespace(c.body<model::NamespaceV1>(R"({"metadata":{"name":"ns-{u}"}})"))); },
         "Namespace", "ns-{u}"},
        {"CoreV1Api::readNamespace", "GET", "/api/v1/namespaces/ns-{u}", "",
         [](Ctx& c) { return done(c.core.readNamespace(c("ns-{u}"))); }, "Namespace", "ns-{u}"},
        {"CoreV1Api::replaceNamespace", "PUT", "/api/v1/namespaces/ns-{u}", "",
         [](Ctx& c) {
             // ns-{u} is a second namespace, separate from the test's own, which these rows
             // create, replace, list and delete.
             return replaceLabelled<model::NamespaceV1>([&] { return c.core.readNamespace(c("ns-{u}")); },
                                                        [&](auto b) { return c.core.replaceNamespace(c("ns-{u}"), b); });
         },
         "Namespace", "ns-{u}", expectReplaced},
        {"CoreV1Api::listNamespace", "GET", "/api/v1/namespaces", "fieldSelector=metadata.name=ns-{u}",
         [](Ctx& c) { return done(c.core.listNamespace(none, none, none, none, none, c("metadata.name=ns-{u}"))); },
         "NamespaceList", "ns-{u}"},
        {"CoreV1Api::deleteNamespace", "DELETE", "/api/v1/namespaces/ns-{u}", "",
         [](Ctx& c) { return done(c.core.deleteNamespace(c("ns-{u}"))); }},
        {"CoreV1Api::createNamespacedConfigMap", "POST", NS "/configmaps", "",
         [](Ctx& c) {
             // ConfigMap data values are strings, so "3" must come back as the string "3", unlike
             // the quoted numbers in typed fields elsewhere.
             return done(c.core.createNamespacedConfigMap(
                 c.ns, c.body<model::ConfigMapV1>(R"({"metadata":{"name":"cm-{u}"},"data":{"flag":"true","n":"3"}})")));
         },
         "ConfigMap", "cm-{u}",
         [](Ctx&, const value& v) { EXPECT_EQ(v.at("data").at("n").as_string(), "3"); }},
        {"CoreV1Api::readNamespacedConfigMap", "GET", NS "/configmaps/cm-{u}", "",
         [](Ctx& c) { return done(c.core.readNamespacedConfigMap(c("cm-{u}"), c.ns)); }, "ConfigMap", "cm-{u}"},
        {"CoreV1Api::replaceNamespacedConfigMap", "PUT", NS "/configmaps/cm-{u}", "",
         [](Ctx& c) {
             return replaceLabelled<model::ConfigMapV1>(
                 [&] { return c.core.readNamespacedConfigMap(c("cm-{u}"), c.ns); },
                 [&](auto b) { return c.core.replaceNamespacedConfigMap(c("cm-{u}"), c.ns, b); });
         },
         "ConfigMap", "cm-{u}", expectReplaced},
        {"CoreV1Api::listNamespacedConfigMap", "GET", NS "/configmaps", "fieldSelector=metadata.name=cm-{u}",
         [](Ctx& c) {
             return done(c.core.listNamespacedConfigMap(c.ns, none, none, none, none, none, c("metadata.name=cm-{u}")));
         },
         "ConfigMapList", "cm-{u}"},
        {"CoreV1Api::deleteNamespacedConfigMap", "DELETE", NS "/configmaps/cm-{u}", "",
         [](Ctx& c) { return done(c.core.deleteNamespacedConfigMap(c("cm-{u}"), c.ns)); }},
        {"CoreV1Api::createNamespacedSecret", "POST", NS "/secrets", "",
         [](Ctx& c) {
             // The label kc={u} is what the listNamespacedSecret row selects on. The secret is
             // given as stringData, and the read row's check compares the data field of the
             // answer.
             return done(c.core.createNamespacedSecret(
                 c.ns, c.body<model::SecretV1>(
                           R"({"metadata":{"name":"sec-{u}","labels":{"kc":"{u}"}},"type":"Opaque","stringData":{"password":"p"}})")));
         },
         "Secret", "sec-{u}"},
        {"CoreV1Api::readNamespacedSecret", "GET", NS "/secrets/sec-{u}", "",
         [](Ctx& c) { return done(c.core.readNamespacedSecret(c("sec-{u}"), c.ns)); }, "Secret", "sec-{u}",
         [](Ctx&, const value& v) { EXPECT_EQ(v.at("data").at("password").as_string(), "cA=="); }},
        {"CoreV1Api::replaceNamespacedSecret", "PUT", NS "/secrets/sec-{u}", "",
         [](Ctx& c) {
             return replaceLabelled<model::SecretV1>(
                 [&] { return c.core.readNamespacedSecret(c("sec-{u}"), c.ns); },
                 [&](auto b) { return c.core.replaceNamespacedSecret(c("sec-{u}"), c.ns, b); });
         },
         "Secret", "sec-{u}", expectReplaced},
        {"CoreV1Api::listNamespacedSecret", "GET", NS "/secrets", "labelSelector=kc={u}",
         [](Ctx& c) { return done(c.core.listNamespacedSecret(c.ns, none, none, none, none, none, none, c("kc={u}"))); },
         "SecretList", "sec-{u}"},
        {"CoreV1Api::deleteNamespacedSecret", "DELETE", NS "/secrets/sec-{u}", "",
         [](Ctx& c) { return done(c.core.deleteNamespacedSecret(c("sec-{u}"), c.ns)); }},
        {"CoreV1Api::createNamespacedServiceAccount", "POST", NS "/serviceaccounts", "",
         [](Ctx& c) {
             // The boolean is sent quoted as "false", and the check requires a real JSON false in
             // the answer.
             return done(c.core.createNamespacedServiceAccount(
                 c.ns, c.body<model::ServiceAccountV1>(R"({"metadata":{"name":"sa-{u}"},"automountServiceAccountToken":"false"})")));
         },
         "ServiceAccount", "sa-{u}",
         [](Ctx&, const value& v) { EXPECT_FALSE(v.at("automountServiceAccountToken").as_bool()); }},
        {"CoreV1Api::readNamespacedServiceAccount", "GET", NS "/serviceaccounts/sa-{u}", "",
         [](Ctx& c) { return done(c.core.readNamespacedServiceAccount(c("sa-{u}"), c.ns)); }, "ServiceAccount", "sa-{u}"},
        {"CoreV1Api::replaceNamespacedServiceAccount", "PUT", NS "/serviceaccounts/sa-{u}", "",
         [](Ctx& c) {
             return replaceLabelled<model::ServiceAccountV1>(
                 [&] { return c.core.readNamespacedServiceAccount(c("sa-{u}"), c.ns); },
                 [&](auto b) { return c.core.replaceNamespacedServiceAccount(c("sa-{u}"), c.ns, b); });
         },
         "ServiceAccount", "sa-{u}", expectReplaced},
        {"CoreV1Api::listNamespacedServiceAccount", "GET", NS "/serviceaccounts", "",
         [](Ctx& c) { return done(c.core.listNamespacedServiceAccount(c.ns)); }, "ServiceAccountList", "sa-{u}"},
        {"CoreV1Api::listServiceAccountForAllNamespaces", "GET", "/api/v1/serviceaccounts",
         "fieldSelector=metadata.name=sa-{u}",
         [](Ctx& c) {
             return done(c.core.listServiceAccountForAllNamespaces(none, none, none, none, none, c("metadata.name=sa-{u}")));
         },
         "ServiceAccountList", "sa-{u}"},
        {"CoreV1Api::deleteNamespacedServiceAccount", "DELETE", NS "/serviceaccounts/sa-{u}", "",
         [](Ctx& c) { return done(c.core.deleteNamespacedServiceAccount(c("sa-{u}"), c.ns)); }},
        {"CoreV1Api::createNamespacedService", "POST", NS "/services", "",
         [](Ctx& c) {
             // targetPort holds either an integer or a name: "8080" must come back as an integer
             // while "web" stays a string, one port of each.
             return done(c.core.createNamespacedService(
                 c.ns, c.body<model::ServiceV1>(R"({"metadata":{"name":"svc-{u}"},"spec":{"selector":{"app":"kc"},
                     "ports":[{"name":"http","port":"80","targetPort":"8080"},{"name":"named","port":"81","targetPort":"web"}]}})")));
         },
         "Service", "svc-{u}",
         [](Ctx&, const value& v) {
             // If the first port's targetPort came back as a string, as_integer would throw
             // instead of failing the expectation.
             EXPECT_EQ(v.at("spec").at("ports").at(0).at("targetPort").as_integer(), 8080);
             EXPECT_EQ(v.at("spec").at("ports").at(1).at("targetPort").as_string(), "web");
         }},
        {"CoreV1Api::readNamespacedService", "GET", NS "/services/svc-{u}", "",
         [](Ctx& c) { return done(c.core.readNamespacedService(c("svc-{u}"), c.ns)); }, "Service", "svc-{u}"},
        {"CoreV1Api::replaceNamespacedService", "PUT", NS "/services/svc-{u}", "",
         [](Ctx& c) {
             return replaceLabelled<model::ServiceV1>(
                 [&] { return c.core.readNamespacedService(c("svc-{u}"), c.ns); },
                 [&](auto b) { return c.core.replaceNamespacedService(c("svc-{u}"), c.ns, b); });
         },
         "Service", "svc-{u}", expectReplaced},
        {"CoreV1Api::listNamespacedService", "GET", NS "/services", "fieldSelector=metadata.name=svc-{u}",
         [](Ctx& c) {
             return done(c.core.listNamespacedService(c.ns, none, none, none, none, none, c("metadata.name=svc-{u}")));
         },
         "ServiceList", "svc-{u}"},
        {"CoreV1Api::deleteNamespacedService", "DELETE", NS "/services/svc-{u}", "",
         [](Ctx& c) { return done(c.core.deleteNamespacedService(c("svc-{u}"), c.ns)); }},
        {"CoreV1Api::listNamespacedEvent", "GET", NS "/events", "fieldSelector=involvedObject.name=svc-{u},type=Warning",
         [](Ctx& c) {
             // Selects Warning events about svc-{u}. Only the list kind is checked, because there
             // may be no such events, so no name is required.
             return done(c.core.listNamespacedEvent(c.ns, none, none, none, none, none,
                                                    c("involvedObject.name=svc-{u},type=Warning")));
         },
         "EventList"},
    };
    return rows;
}

// Create, read, replace, list (in the namespace and everywhere) and delete of one
// workload kind of apps/v1.
template <class M, class L>
void workloadRows(std::vector<Row>& rows, const std::string& kind, const std::string& plural, const std::string& name,
                  const char* body,
                  pplx::task<std::shared_ptr<M>> (api::AppsV1Api::*create)(
                      utility::string_t, std::shared_ptr<M>, boost::optional<utility::string_t>,
                      boost::optional<utility::string_t&>, boost::optional<utility::string_t>,
                      boost::optional<utility::string_t>, boost::optional<utility::string_t>),
                  pplx::task<std::shared_ptr<M>> (api::AppsV1Api::*read)(
                      utility::string_t, utility::string_t, boost::optional<utility::string_t>,
                      boost::optional<utility::string_t&>, boost::optional<utility::string_t>),
                  pplx::task<std::shared_ptr<M>> (api::AppsV1Api::*replace)(
                      utility::string_t, utility::string_t, std::shared_ptr<M>, boost::optional<utility::string_t>,
                      boost::optional<utility::string_t&>, boost::optional<utility::string_t>,
                      boost::optional<utility::string_t>, boost::optional<utility::string_t>),
                  std::function<pplx::task<std::shared_ptr<L>>(Ctx&)> list,
                  std::function<pplx::task<std::shared_ptr<L>>(Ctx&)> listAll,
                  std::function<pplx::task<std::shared_ptr<model::StatusV1>>(Ctx&)> remove) {
    // The path keeps {ns} and the unfilled name. The rows fill the name with c(name.c_str()) when
    // they run, and the test fills the path when it searches the log.
    std::string path = APPS "/" + plural;
    // The lambdas capture by value the member-function pointers, `body` (a string literal, so it
    // outlives the rows) and `name`, because the rows run after workloadRows has returned. The
    // five none values are the create's optional arguments.
    rows.push_back({"AppsV1Api::createNamespaced" + kind, "POST", path, "",
                    [=](Ctx& c) { return done((c.apps.*create)(c.ns, c.body<M>(body), none, none, none, none, none)); },
                    kind, name});
    rows.push_back({"AppsV1Api::readNamespaced" + kind, "GET", path + "/" + name, "",
                    [=](Ctx& c) { return done((c.apps.*read)(c(name.c_str()), c.ns, none, none, none)); }, kind, name});
    rows.push_back({"AppsV1Api::replaceNamespaced" + kind, "PUT", path + "/" + name, "",
                    [=](Ctx& c) {
                        // The inner lambdas capture by reference the outer lambda's copies and
                        // `c`. This holds because replaceLabelled calls both of them before it
                        // returns.
                        return replaceLabelled<M>(
                            [&] { return (c.apps.*read)(c(name.c_str()), c.ns, none, none, none); },
                            [&](auto b) { return (c.apps.*replace)(c(name.c_str()), c.ns, b, none, none, none, none, none); });
                    },
                    kind, name, expectReplaced});
    // The expected query carries the unfilled name. The `list` function passed in must use the
    // same field selector, or the log comparison fails.
    rows.push_back({"AppsV1Api::listNamespaced" + kind, "GET", path, "fieldSelector=metadata.name=" + name,
                    [=](Ctx& c) { return done(list(c)); }, kind + "List", name});
    // The all-namespaces list sends no selector, so the object's name must be among every item of
    // that kind in the cluster.
    rows.push_back({"AppsV1Api::list" + kind + "ForAllNamespaces", "GET", "/apis/apps/v1/" + plural, "",
                    [=](Ctx& c) { return done(listAll(c)); }, kind + "List", name});
    // The delete comes last for each kind. Its answer is a Status, so neither kind nor name is
    // checked.
    rows.push_back({"AppsV1Api::deleteNamespaced" + kind, "DELETE", path + "/" + name, "",
                    [=](Ctx& c) { return done(remove(c)); }});
}

// Three workload kinds with six rows each, always in the order create, read, replace, list, list
// everywhere, delete.
std::vector<Row> appsRows() {
    std::vector<Row> rows;
    // The manifest says apps/v1beta2: the create must send the version it is sent to.
    workloadRows<model::DeploymentV1, model::DeploymentListV1>(
        rows, "Deployment", "deployments", "dep-{u}",
        R"({"apiVersion":"apps/v1beta2","kind":"Deployment","metadata":{"name":"dep-{u}"},
            "spec":{"replicas":"1","selector":{"matchLabels":{"app":"w-{u}"}},)"
        R"("template":{"metadata":{"labels":{"app":"w-{u}"}},"spec":{"containers":[{"name":"c","image":"busybox"}]}}}})",
        &api::AppsV1Api::createNamespacedDeployment, &api::AppsV1Api::readNamespacedDeployment,
        &api::AppsV1Api::replaceNamespacedDeployment,
        [](Ctx& c) { return c.apps.listNamespacedDeployment(c.ns, none, none, none, none, none, c("metadata.name=dep-{u}")); },
        [](Ctx& c) { return c.apps.listDeploymentForAllNamespaces(); },
        [](Ctx& c) { return c.apps.deleteNamespacedDeployment(c("dep-{u}"), c.ns); });
    // serviceName names sts-{u}, a service these rows do not create.
    workloadRows<model::StatefulSetV1, model::StatefulSetListV1>(
        rows, "StatefulSet", "statefulsets", "sts-{u}",
        R"({"metadata":{"name":"sts-{u}"},"spec":{"replicas":"1","serviceName":"sts-{u}",
            "selector":{"matchLabels":{"app":"w-{u}"}},)"
        R"("template":{"metadata":{"labels":{"app":"w-{u}"}},"spec":{"containers":[{"name":"c","image":"busybox"}]}}}})",
        &api::AppsV1Api::createNamespacedStatefulSet, &api::AppsV1Api::readNamespacedStatefulSet,
        &api::AppsV1Api::replaceNamespacedStatefulSet,
        [](Ctx& c) { return c.apps.listNamespacedStatefulSet(c.ns, none, none, none, none, none, c("metadata.name=sts-{u}")); },
        [](Ctx& c) { return c.apps.listStatefulSetForAllNamespaces(); },
        [](Ctx& c) { return c.apps.deleteNamespacedStatefulSet(c("sts-{u}"), c.ns); });
    // A DaemonSet has no replica count, so its manifest gives only the selector and template.
    workloadRows<model::DaemonSetV1, model::DaemonSetListV1>(
        rows, "DaemonSet", "daemonsets", "ds-{u}",
        R"({"metadata":{"name":"ds-{u}"},"spec":{"selector":{"matchLabels":{"app":"w-{u}"}},)"
        R"("template":{"metadata":{"labels":{"app":"w-{u}"}},"spec":{"containers":[{"name":"c","image":"busybox"}]}}}})",
        &api::AppsV1Api::createNamespacedDaemonSet, &api::AppsV1Api::readNamespacedDaemonSet,
        &api::AppsV1Api::replaceNamespacedDaemonSet,
        [](Ctx& c) { return c.apps.listNamespacedDaemonSet(c.ns, none, none, none, none, none, c("metadata.name=ds-{u}")); },
        [](Ctx& c) { return c.apps.listDaemonSetForAllNamespaces(); },
        [](Ctx& c) { return c.apps.deleteNamespacedDaemonSet(c("ds-{u}"), c.ns); });
    // rows.front() is the Deployment create, since its rows were pushed first. Although its
    // manifest says apps/v1beta2, the answer must read apps/v1, and the replica count sent as "1"
    // must come back as the integer 1.
    rows.front().check = [](Ctx&, const value& v) {
        EXPECT_EQ(v.at("apiVersion").as_string(), "apps/v1");
        EXPECT_EQ(v.at("spec").at("replicas").as_integer(), 1);
    };
    return rows;
}

#define DCS "/apis/apps.openshift.io/v1/namespaces/{ns}/deploymentconfigs"
#define ROUTES "/apis/route.openshift.io/v1/namespaces/{ns}/routes"

// DeploymentConfig and Route rows, in the same create, read, replace, list, delete order as the
// other groups.
std::vector<Row> openshiftRows() {
    return {
        {"AppsOpenshiftIoV1Api::createNamespacedDeploymentConfig", "POST", DCS, "",
         [](Ctx& c) {
             // The "openshift" switch is turned on before the first request of this group. The
             // later rows of the group do not set it again, so they rely on it still being on.
             c.cluster.setSwitch("openshift", true);
             return done(c.dc.createNamespacedDeploymentConfig(
                 c.ns, c.body<model::DeploymentConfigV1OpenShift>(
                           R"({"metadata":{"name":"dc-{u}"},"spec":{"replicas":"1","selector":{"app":"w-{u}"},)"
                           R"("template":{"metadata":{"labels":{"app":"w-{u}"}},"spec":{"containers":[{"name":"c","image":"busybox"}]}}}})")));
         },
         "DeploymentConfig", "dc-{u}"},
        {"AppsOpenshiftIoV1Api::readNamespacedDeploymentConfig", "GET", DCS "/dc-{u}", "",
         [](Ctx& c) { return done(c.dc.readNamespacedDeploymentConfig(c("dc-{u}"), c.ns)); }, "DeploymentConfig", "dc-{u}"},
        {"AppsOpenshiftIoV1Api::replaceNamespacedDeploymentConfig", "PUT", DCS "/dc-{u}", "",
         [](Ctx& c) {
             return replaceLabelled<model::DeploymentConfigV1OpenShift>(
                 [&] { return c.dc.readNamespacedDeploymentConfig(c("dc-{u}"), c.ns); },
                 [&](auto b) { return c.dc.replaceNamespacedDeploymentConfig(c("dc-{u}"), c.ns, b); });
         },
         "DeploymentConfig", "dc-{u}", expectReplaced},
        // OpenShift's lists: the field selector is the fifth optional argument.
        {"AppsOpenshiftIoV1Api::listNamespacedDeploymentConfig", "GET", DCS, "fieldSelector=metadata.name=dc-{u}",
         [](Ctx& c) {
             // With five optional arguments before it, the field selector lands in the fifth
             // optional position.
             return done(c.dc.listNamespacedDeploymentConfig(c.ns, none, none, none, none, c("metadata.name=dc-{u}")));
         },
         "DeploymentConfigList", "dc-{u}"},
        {"AppsOpenshiftIoV1Api::listDeploymentConfigForAllNamespaces", "GET",
         "/apis/apps.openshift.io/v1/deploymentconfigs", "labelSelector=app=none-{u}",
         [](Ctx& c) {
             // Selects a label that nothing carries, so the check requires an empty items array
             // and no name is checked.
             return done(c.dc.listDeploymentConfigForAllNamespaces(none, none, none, none, none, c("app=none-{u}")));
         },
         "DeploymentConfigList", "",
         [](Ctx&, const value& v) { EXPECT_EQ(v.at("items").size(), 0u); }},
        {"AppsOpenshiftIoV1Api::deleteNamespacedDeploymentConfig", "DELETE", DCS "/dc-{u}", "",
         [](Ctx& c) {
             // The delete passes an explicit, empty DeleteOptions body rather than leaving it out.
             return done(c.dc.deleteNamespacedDeploymentConfig(c("dc-{u}"), c.ns, std::make_shared<model::DeleteOptionsV1>()));
         }},
        {"RouteOpenshiftIoV1Api::createNamespacedRoute", "POST", ROUTES, "",
         [](Ctx& c) {
             // The route refers to svc-{u} only by name, and coreRows has already deleted that
             // service. The check requires the quoted "8080" back as an integer.
             return done(c.route.createNamespacedRoute(
                 c.ns, c.body<model::RouteV1OpenShift>(R"({"metadata":{"name":"rt-{u}"},"spec":{"host":"kc.example.com",
                     "to":{"kind":"Service","name":"svc-{u}","weight":"100"},"port":{"targetPort":"8080"}}})")));
         },
         "Route", "rt-{u}",
         [](Ctx&, const value& v) { EXPECT_EQ(v.at("spec").at("port").at("targetPort").as_integer(), 8080); }},
        {"RouteOpenshiftIoV1Api::readNamespacedRoute", "GET", ROUTES "/rt-{u}", "",
         [](Ctx& c) { return done(c.route.readNamespacedRoute(c("rt-{u}"), c.ns)); }, "Route", "rt-{u}"},
        {"RouteOpenshiftIoV1Api::replaceNamespacedRoute", "PUT", ROUTES "/rt-{u}", "",
         [](Ctx& c) {
             return replaceLabelled<model::RouteV1OpenShift>(
                 [&] { return c.route.readNamespacedRoute(c("rt-{u}"), c.ns); },
                 [&](auto b) { return c.route.replaceNamespacedRoute(c("rt-{u}"), c.ns, b); });
         },
         "Route", "rt-{u}", expectReplaced},
        {"RouteOpenshiftIoV1Api::listNamespacedRoute", "GET", ROUTES, "fieldSelector=metadata.name=rt-{u}",
         [](Ctx& c) { return done(c.route.listNamespacedRoute(c.ns, none, none, none, none, c("metadata.name=rt-{u}"))); },
         "RouteList", "rt-{u}"},
        {"RouteOpenshiftIoV1Api::deleteNamespacedRoute", "DELETE", ROUTES "/rt-{u}", "",
         [](Ctx& c) {
             return done(c.route.deleteNamespacedRoute(c("rt-{u}"), c.ns, std::make_shared<model::DeleteOptionsV1>()));
         }},
    };
}

// A StorageClass goes through its whole life here; the CSIDriver lists expect the test cluster's
// driver name among their items.
std::vector<Row> storageRows() {
    return {
        {"StorageV1Api::createStorageClass", "POST", "/apis/storage.k8s.io/v1/storageclasses", "",
         [](Ctx& c) {
             // allowVolumeExpansion is sent as the quoted "true", and the check requires a JSON
             // true.
             return done(c.storage.createStorageClass(c.body<model::StorageClassV1>(
                 R"({"metadata":{"name":"sc-{u}"},"provisioner":"csi.testcluster.io","reclaimPolicy":"Retain",
                     "allowVolumeExpansion":"true"})")));
         },
         "StorageClass", "sc-{u}",
         [](Ctx&, const value& v) { EXPECT_TRUE(v.at("allowVolumeExpansion").as_bool()); }},
        {"StorageV1Api::readStorageClass", "GET", "/apis/storage.k8s.io/v1/storageclasses/sc-{u}", "",
         [](Ctx& c) { return done(c.storage.readStorageClass(c("sc-{u}"))); }, "StorageClass", "sc-{u}"},
        {"StorageV1Api::replaceStorageClass", "PUT", "/apis/storage.k8s.io/v1/storageclasses/sc-{u}", "",
         [](Ctx& c) {
             return replaceLabelled<model::StorageClassV1>([&] { return c.storage.readStorageClass(c("sc-{u}")); },
                                                           [&](auto b) { return c.storage.replaceStorageClass(c("sc-{u}"), b); });
         },
         "StorageClass", "sc-{u}", expectReplaced},
        {"StorageV1Api::listStorageClass", "GET", "/apis/storage.k8s.io/v1/storageclasses", "",
         [](Ctx& c) { return done(c.storage.listStorageClass()); }, "StorageClassList", "sc-{u}"},
        {"StorageV1Api::deleteStorageClass", "DELETE", "/apis/storage.k8s.io/v1/storageclasses/sc-{u}", "",
         [](Ctx& c) { return done(c.storage.deleteStorageClass(c("sc-{u}"))); }},
        {"StorageV1Api::getAPIResources", "GET", "/apis/storage.k8s.io/v1/", "",
         [](Ctx& c) { return done(c.storage.getAPIResources()); }, "APIResourceList", "",
         [](Ctx&, const value& v) { EXPECT_NE(v.serialize().find("\"CSIDriver\""), std::string::npos); }},
        {"StorageV1Api::listCSIDriver", "GET", "/apis/storage.k8s.io/v1/csidrivers", "",
         [](Ctx& c) { return done(c.storage.listCSIDriver()); }, "CSIDriverList", "csi.testcluster.io"},
        {"StorageV1beta1Api::getAPIResources", "GET", "/apis/storage.k8s.io/v1beta1/", "",
         [](Ctx& c) {
             // The v1beta1 storage group is switched on before its discovery call. The following
             // v1beta1 CSIDriver row relies on the switch still being on.
             c.cluster.setSwitch("csidriver_v1beta1", true);
             return done(c.storageBeta.getAPIResources());
         },
         "APIResourceList"},
        {"StorageV1beta1Api::listCSIDriver", "GET", "/apis/storage.k8s.io/v1beta1/csidrivers", "",
         [](Ctx& c) { return done(c.storageBeta.listCSIDriver()); }, "CSIDriverList", "csi.testcluster.io"},
    };
}

// The snapshot kinds of one version, served by the cluster as the only version.
template <class Api, class Snapshot, class Content>
std::vector<Row> snapshotRows(const std::string& apiClass, const std::string& version, Api Ctx::*member,
                              const char* snapshotBody, const char* contentBody) {
    // Every path in these rows is built from the version: with "v1beta1", snapshots live under
    // /apis/snapshot.storage.k8s.io/v1beta1/namespaces/{ns}/volumesnapshots.
    const std::string g = "/apis/snapshot.storage.k8s.io/" + version;
    const std::string snaps = g + "/namespaces/{ns}/volumesnapshots";
    const std::string contents = g + "/volumesnapshotcontents";
    // Names carry the version, so the three versions' objects never collide; for example,
    // vs-v1-{u} and vs-v1beta1-{u}.
    const std::string vs = "vs-" + version + "-{u}", vsc = "vsc-" + version + "-{u}";
    return {
        {apiClass + "::createNamespacedVolumeSnapshot", "POST", snaps, "",
         [=](Ctx& c) {
             // The first row of each version makes the cluster serve only that version. Every
             // later row of the same version relies on that setting, so the version's rows must
             // stay together and in this order.
             c.cluster.setSnapshotVersions({version});
             // `member` picks the Ctx API object for this version, such as &Ctx::storageBeta for
             // v1beta1, so one template serves all three API classes.
             return done((c.*member).createNamespacedVolumeSnapshot(c.ns, c.body<Snapshot>(snapshotBody)));
         },
         "VolumeSnapshot", vs,
         [=](Ctx&, const value& v) { EXPECT_EQ(v.at("apiVersion").as_string(), "snapshot.storage.k8s.io/" + version); }},
        {apiClass + "::readNamespacedVolumeSnapshot", "GET", snaps + "/" + vs, "",
         [=](Ctx& c) { return done((c.*member).readNamespacedVolumeSnapshot(c(vs.c_str()), c.ns)); }, "VolumeSnapshot", vs},
        {apiClass + "::listNamespacedVolumeSnapshot", "GET", snaps, "fieldSelector=metadata.name=" + vs,
         [=](Ctx& c) {
             return done((c.*member).listNamespacedVolumeSnapshot(c.ns, none, none, none, none, none,
                                                                  c(("metadata.name=" + vs).c_str())));
         },
         "VolumeSnapshotList", vs},
        {apiClass + "::deleteNamespacedVolumeSnapshot", "DELETE", snaps + "/" + vs, "",
         [=](Ctx& c) { return done((c.*member).deleteNamespacedVolumeSnapshot(c(vs.c_str()), c.ns)); }},
        {apiClass + "::createVolumeSnapshotContent", "POST", contents, "",
         [=](Ctx& c) { return done((c.*member).createVolumeSnapshotContent(c.body<Content>(contentBody))); },
         "VolumeSnapshotContent", vsc},
        {apiClass + "::readVolumeSnapshotContent", "GET", contents + "/" + vsc, "",
         [=](Ctx& c) { return done((c.*member).readVolumeSnapshotContent(c(vsc.c_str()))); }, "VolumeSnapshotContent", vsc},
        {apiClass + "::patchVolumeSnapshotContent", "PATCH", contents + "/" + vsc, "",
         [=](Ctx& c) {
             // A merge patch sent as raw text with a nullptr model, like the PersistentVolume
             // patch. It changes the content's deletion policy from Delete to Retain.
             c.raw = R"({"spec":{"deletionPolicy":"Retain"}})";
             return done((c.*member).patchVolumeSnapshotContent(c(vsc.c_str()), nullptr,
                                                                std::string("application/merge-patch+json"), c.raw));
         },
         "VolumeSnapshotContent", vsc,
         [](Ctx&, const value& v) { EXPECT_EQ(v.at("spec").at("deletionPolicy").as_string(), "Retain"); }},
        {apiClass + "::listVolumeSnapshotContent", "GET", contents, "fieldSelector=metadata.name=" + vsc,
         [=](Ctx& c) {
             // The content list is cluster-wide, so it takes no namespace and the field selector
             // is the sixth argument.
             return done((c.*member).listVolumeSnapshotContent(none, none, none, none, none, c(("metadata.name=" + vsc).c_str())));
         },
         "VolumeSnapshotContentList", vsc},
        {apiClass + "::deleteVolumeSnapshotContent", "DELETE", contents + "/" + vsc, "",
         [=](Ctx& c) { return done((c.*member).deleteVolumeSnapshotContent(c(vsc.c_str()))); }},
        {apiClass + "::listVolumeSnapshotClass", "GET", g + "/volumesnapshotclasses", "",
         [=](Ctx& c) { return done((c.*member).listVolumeSnapshotClass()); }, "VolumeSnapshotClassList", "csi-snapclass"},
        {apiClass + "::readVolumeSnapshotClass", "GET", g + "/volumesnapshotclasses/csi-snapclass", "",
         [=](Ctx& c) { return done((c.*member).readVolumeSnapshotClass("csi-snapclass", yaml, c.raw)); },
         "VolumeSnapshotClass", "csi-snapclass",
         [](Ctx& c, const value&) { EXPECT_NE(c.raw.find(": csi.testcluster.io"), std::string::npos) << c.raw; }},
    };
}

// VERSION is replaced per version in allSnapshotRows; {u} and {ns} are filled when the row runs.
// The source is the claim pvc-{u} made by coreRows.
const char* kSnapshot = R"({"metadata":{"name":"vs-VERSION-{u}"},"spec":{"volumeSnapshotClassName":"csi-snapclass",
    "source":{"persistentVolumeClaimName":"pvc-{u}"}}})";
// A content made by hand that refers to a snapshot named pre-{u}, which no row creates. Its handle
// is unique to the run.
const char* kContent = R"({"metadata":{"name":"vsc-VERSION-{u}"},"spec":{"deletionPolicy":"Delete",
    "driver":"csi.testcluster.io","source":{"snapshotHandle":"kc-handle-{u}"},
    "volumeSnapshotRef":{"name":"pre-{u}","namespace":"{ns}"}}})";
// v1alpha1 has a schema of its own: snapshotClassName, and a source given as kind and name. So it
// gets separate bodies with the version already written into the names.
const char* kSnapshotAlpha = R"({"metadata":{"name":"vs-v1alpha1-{u}"},"spec":{"snapshotClassName":"csi-snapclass",
    "source":{"kind":"PersistentVolumeClaim","name":"pvc-{u}"}}})";
// The alpha content nests the driver and handle under csiVolumeSnapshotSource and gives
// restoreSize as a quoted number.
const char* kContentAlpha = R"({"metadata":{"name":"vsc-v1alpha1-{u}"},"spec":{"deletionPolicy":"Delete",
    "csiVolumeSnapshotSource":{"driver":"csi.testcluster.io","snapshotHandle":"kc-handle-{u}","restoreSize":"1048576"},
    "volumeSnapshotRef":{"name":"pre-{u}","namespace":"{ns}"}}})";

std::vector<Row> allSnapshotRows() {
    // These are statics because snapshotRows' lambdas keep the const char* rather than the text.
    // Function-static strings keep those pointers valid for as long as the rows exist.
    static const std::string v1Snap = [] { std::string s = kSnapshot; replaceAll(s, "VERSION", "v1"); return s; }();
    static const std::string v1Content = [] { std::string s = kContent; replaceAll(s, "VERSION", "v1"); return s; }();
    static const std::string betaSnap = [] { std::string s = kSnapshot; replaceAll(s, "VERSION", "v1beta1"); return s; }();
    static const std::string betaContent = [] { std::string s = kContent; replaceAll(s, "VERSION", "v1beta1"); return s; }();
    std::vector<Row> rows;
    // Appends each version's rows in turn: v1, then v1beta1, then v1alpha1. Each block begins with
    // the row that switches the served version.
    for (auto& r : snapshotRows<api::StorageV1Api, model::VolumeSnapshotV1, model::VolumeSnapshotContentV1>(
             "StorageV1Api", "v1", &Ctx::storage, v1Snap.c_str(), v1Content.c_str()))
        rows.push_back(r);
    for (auto& r : snapshotRows<api::StorageV1beta1Api, model::VolumeSnapshotV1beta1, model::VolumeSnapshotContentV1beta1>(
             "StorageV1beta1Api", "v1beta1", &Ctx::storageBeta, betaSnap.c_str(), betaContent.c_str()))
        rows.push_back(r);
    for (auto& r : snapshotRows<api::StorageV1alpha1Api, model::VolumeSnapshotV1alpha1, model::VolumeSnapshotContentV1alpha1>(
             "StorageV1alpha1Api", "v1alpha1", &Ctx::storageAlpha, kSnapshotAlpha, kContentAlpha))
        rows.push_back(r);
    // The claim is deleted only after every version's snapshot rows have used it. The served
    // snapshot versions are set back to v1 first, so later tests do not keep the alpha-only
    // setting.
    rows.push_back({"CoreV1Api::deleteNamespacedPersistentVolumeClaim", "DELETE", NS "/persistentvolumeclaims/pvc-{u}", "",
                    [](Ctx& c) {
                        c.cluster.setSnapshotVersions({"v1"});
                        return done(c.core.deleteNamespacedPersistentVolumeClaim(c("pvc-{u}"), c.ns));
                    }});
    // The pod from coreRows is deleted last of the core objects.
    rows.push_back({"CoreV1Api::deleteNamespacedPod", "DELETE", NS "/pods/p-{u}", "",
                    [](Ctx& c) { return done(c.core.deleteNamespacedPod(c("p-{u}"), c.ns)); }});
    return rows;
}

#define NET "/apis/networking.k8s.io/v1/namespaces/{ns}"
#define NETB "/apis/networking.k8s.io/v1beta1/namespaces/{ns}"

// v1 NetworkPolicy and Ingress, then the v1beta1 Ingress API, which needs its switch turned on.
std::vector<Row> networkingRows() {
    return {
        {"NetworkingV1Api::createNamespacedNetworkPolicy", "POST", NET "/networkpolicies", "",
         [](Ctx& c) {
             // The policy's port is given as the quoted "8080", and the check requires the integer
             // 8080 back.
             return done(c.net.createNamespacedNetworkPolicy(
                 c.ns, c.body<model::NetworkPolicyV1>(R"({"metadata":{"name":"np-{u}"},"spec":{
                     "podSelector":{"matchLabels":{"app":"kc"}},"policyTypes":["Ingress"],
                     "ingress":[{"ports":[{"port":"8080","protocol":"TCP"}]}]}})")));
         },
         "NetworkPolicy", "np-{u}",
         [](Ctx&, const value& v) {
             EXPECT_EQ(v.at("spec").at("ingress").at(0).at("ports").at(0).at("port").as_integer(), 8080);
         }},
        {"NetworkingV1Api::readNamespacedNetworkPolicy", "GET", NET "/networkpolicies/np-{u}", "",
         [](Ctx& c) { return done(c.net.readNamespacedNetworkPolicy(c("np-{u}"), c.ns)); }, "NetworkPolicy", "np-{u}"},
        {"NetworkingV1Api::replaceNamespacedNetworkPolicy", "PUT", NET "/networkpolicies/np-{u}", "",
         [](Ctx& c) {
             return replaceLabelled<model::NetworkPolicyV1>(
                 [&] { return c.net.readNamespacedNetworkPolicy(c("np-{u}"), c.ns); },
                 [&](auto b) { return c.net.replaceNamespacedNetworkPolicy(c("np-{u}"), c.ns, b); });
         },
         "NetworkPolicy", "np-{u}", expectReplaced},
        {"NetworkingV1Api::listNamespacedNetworkPolicy", "GET", NET "/networkpolicies", "",
         [](Ctx& c) { return done(c.net.listNamespacedNetworkPolicy(c.ns)); }, "NetworkPolicyList", "np-{u}"},
        {"NetworkingV1Api::deleteNamespacedNetworkPolicy", "DELETE", NET "/networkpolicies/np-{u}", "",
         [](Ctx& c) { return done(c.net.deleteNamespacedNetworkPolicy(c("np-{u}"), c.ns)); }},
        {"NetworkingV1Api::createNamespacedIngress", "POST", NET "/ingresses", "",
         [](Ctx& c) {
             // A v1 Ingress names its backend service and port number. The v1 rows only create,
             // read, list and delete it.
             return done(c.net.createNamespacedIngress(c.ns, c.body<model::IngressV1>(R"({"metadata":{"name":"ing1-{u}"},
                 "spec":{"rules":[{"host":"kc.example.com","http":{"paths":[{"path":"/","pathType":"Prefix",
                 "backend":{"service":{"name":"svc-{u}","port":{"number":"80"}}}}]}}]}})")));
         },
         "Ingress", "ing1-{u}"},
        {"NetworkingV1Api::readNamespacedIngress", "GET", NET "/ingresses/ing1-{u}", "",
         [](Ctx& c) { return done(c.net.readNamespacedIngress(c("ing1-{u}"), c.ns)); }, "Ingress", "ing1-{u}"},
        {"NetworkingV1Api::listNamespacedIngress", "GET", NET "/ingresses", "",
         [](Ctx& c) { return done(c.net.listNamespacedIngress(c.ns)); }, "IngressList", "ing1-{u}"},
        {"NetworkingV1Api::deleteNamespacedIngress", "DELETE", NET "/ingresses/ing1-{u}", "",
         [](Ctx& c) { return done(c.net.deleteNamespacedIngress(c("ing1-{u}"), c.ns)); }},
        {"NetworkingV1beta1Api::getAPIResources", "GET", "/apis/networking.k8s.io/v1beta1/", "",
         [](Ctx& c) {
             // The v1beta1 networking group is switched on before its discovery call. The check
             // requires "Ingress" among its resources, and the following v1beta1 rows rely on the
             // switch.
             c.cluster.setSwitch("ingress_v1beta1", true);
             return done(c.netBeta.getAPIResources());
         },
         "APIResourceList", "",
         [](Ctx&, const value& v) { EXPECT_NE(v.serialize().find("\"Ingress\""), std::string::npos) << v.serialize(); }},
        {"NetworkingV1beta1Api::createNamespacedIngress", "POST", NETB "/ingresses", "",
         [](Ctx& c) {
             // The v1beta1 backend uses serviceName and servicePort. The read row's check requires
             // servicePort back as the integer 80 and the apiVersion networking.k8s.io/v1beta1.
             return done(c.netBeta.createNamespacedIngress(
                 c.ns, c.body<model::IngressV1beta1Networking>(R"({"metadata":{"name":"ing-{u}"},"spec":{"rules":[
                     {"host":"kc.example.com","http":{"paths":[{"path":"/","backend":{"serviceName":"svc-{u}","servicePort":"80"}}]}}]}})")));
         },
         "Ingress", "ing-{u}"},
        {"NetworkingV1beta1Api::readNamespacedIngress", "GET", NETB "/ingresses/ing-{u}", "",
         [](Ctx& c) { return done(c.netBeta.readNamespacedIngress(c("ing-{u}"), c.ns)); }, "Ingress", "ing-{u}",
         [](Ctx&, const value& v) {
             EXPECT_EQ(v.at("apiVersion").as_string(), "networking.k8s.io/v1beta1");
             EXPECT_EQ(v.at("spec").at("rules").at(0).at("http").at("paths").at(0).at("backend").at("servicePort").as_integer(), 80);
         }},
        {"NetworkingV1beta1Api::replaceNamespacedIngress", "PUT", NETB "/ingresses/ing-{u}", "",
         [](Ctx& c) {
             return replaceLabelled<model::IngressV1beta1Networking>(
                 [&] { return c.netBeta.readNamespacedIngress(c("ing-{u}"), c.ns); },
                 [&](auto b) { return c.netBeta.replaceNamespacedIngress(c("ing-{u}"), c.ns, b); });
         },
         "Ingress", "ing-{u}", expectReplaced},
        {"NetworkingV1beta1Api::listNamespacedIngress", "GET", NETB "/ingresses", "fieldSelector=metadata.name=ing-{u}",
         [](Ctx& c) {
             return done(c.netBeta.listNamespacedIngress(c.ns, none, none, none, none, none, c("metadata.name=ing-{u}")));
         },
         "IngressList", "ing-{u}"},
        {"NetworkingV1beta1Api::deleteNamespacedIngress", "DELETE", NETB "/ingresses/ing-{u}", "",
         [](Ctx& c) { return done(c.netBeta.deleteNamespacedIngress(c("ing-{u}"), c.ns)); }},
    };
}

#define RBAC "/apis/rbac.authorization.k8s.io/v1"

// Roles and bindings, both namespaced and cluster-wide. Only the cluster-wide ones are deleted
// here, each binding before the role it refers to.
std::vector<Row> rbacRows() {
    return {
        {"RbacAuthorizationV1Api::createNamespacedRole", "POST", RBAC "/namespaces/{ns}/roles", "",
         [](Ctx& c) {
             // An empty string in apiGroups stands for the core group, so the role allows get and
             // list on pods.
             return done(c.rbac.createNamespacedRole(c.ns, c.body<model::RoleV1>(R"({"metadata":{"name":"role-{u}"},
                 "rules":[{"apiGroups":[""],"resources":["pods"],"verbs":["get","list"]}]})")));
         },
         "Role", "role-{u}"},
        {"RbacAuthorizationV1Api::readNamespacedRole", "GET", RBAC "/namespaces/{ns}/roles/role-{u}", "",
         [](Ctx& c) { return done(c.rbac.readNamespacedRole(c("role-{u}"), c.ns)); }, "Role", "role-{u}"},
        {"RbacAuthorizationV1Api::replaceNamespacedRole", "PUT", RBAC "/namespaces/{ns}/roles/role-{u}", "",
         [](Ctx& c) {
             return replaceLabelled<model::RoleV1>([&] { return c.rbac.readNamespacedRole(c("role-{u}"), c.ns); },
                                                   [&](auto b) { return c.rbac.replaceNamespacedRole(c("role-{u}"), c.ns, b); });
         },
         "Role", "role-{u}", expectReplaced},
        {"RbacAuthorizationV1Api::listNamespacedRole", "GET", RBAC "/namespaces/{ns}/roles", "",
         [](Ctx& c) { return done(c.rbac.listNamespacedRole(c.ns)); }, "RoleList", "role-{u}"},
        {"RbacAuthorizationV1Api::createNamespacedRoleBinding", "POST", RBAC "/namespaces/{ns}/rolebindings", "",
         [](Ctx& c) {
             // The binding gives role-{u} to the namespace's default service account.
             return done(c.rbac.createNamespacedRoleBinding(c.ns, c.body<model::RoleBindingV1>(R"({"metadata":{"name":"rb-{u}"},
                 "roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"role-{u}"},
                 "subjects":[{"kind":"ServiceAccount","name":"default","namespace":"{ns}"}]})")));
         },
         "RoleBinding", "rb-{u}"},
        {"RbacAuthorizationV1Api::readNamespacedRoleBinding", "GET", RBAC "/namespaces/{ns}/rolebindings/rb-{u}", "",
         [](Ctx& c) { return done(c.rbac.readNamespacedRoleBinding(c("rb-{u}"), c.ns)); }, "RoleBinding", "rb-{u}"},
        {"RbacAuthorizationV1Api::replaceNamespacedRoleBinding", "PUT", RBAC "/namespaces/{ns}/rolebindings/rb-{u}", "",
         [](Ctx& c) {
             return replaceLabelled<model::RoleBindingV1>(
                 [&] { return c.rbac.readNamespacedRoleBinding(c("rb-{u}"), c.ns); },
                 [&](auto b) { return c.rbac.replaceNamespacedRoleBinding(c("rb-{u}"), c.ns, b); });
         },
         "RoleBinding", "rb-{u}", expectReplaced},
        {"RbacAuthorizationV1Api::listNamespacedRoleBinding", "GET", RBAC "/namespaces/{ns}/rolebindings", "",
         [](Ctx& c) { return done(c.rbac.listNamespacedRoleBinding(c.ns)); }, "RoleBindingList", "rb-{u}"},
        {"RbacAuthorizationV1Api::createClusterRole", "POST", RBAC "/clusterroles", "",
         [](Ctx& c) {
             // A cluster role that allows get on namespaces, bound to the same account by crb-{u}
             // below.
             return done(c.rbac.createClusterRole(c.body<model::ClusterRoleV1>(R"({"metadata":{"name":"cr-{u}"},
                 "rules":[{"apiGroups":[""],"resources":["namespaces"],"verbs":["get"]}]})")));
         },
         "ClusterRole", "cr-{u}"},
        {"RbacAuthorizationV1Api::readClusterRole", "GET", RBAC "/clusterroles/cr-{u}", "",
         [](Ctx& c) { return done(c.rbac.readClusterRole(c("cr-{u}"))); }, "ClusterRole", "cr-{u}"},
        {"RbacAuthorizationV1Api::replaceClusterRole", "PUT", RBAC "/clusterroles/cr-{u}", "",
         [](Ctx& c) {
             return replaceLabelled<model::ClusterRoleV1>([&] { return c.rbac.readClusterRole(c("cr-{u}")); },
                                                          [&](auto b) { return c.rbac.replaceClusterRole(c("cr-{u}"), b); });
         },
         "ClusterRole", "cr-{u}", expectReplaced},
        {"RbacAuthorizationV1Api::listClusterRole", "GET", RBAC "/clusterroles", "",
         [](Ctx& c) { return done(c.rbac.listClusterRole()); }, "ClusterRoleList", "cr-{u}"},
        {"RbacAuthorizationV1Api::createClusterRoleBinding", "POST", RBAC "/clusterrolebindings", "",
         [](Ctx& c) {
             return done(c.rbac.createClusterRoleBinding(c.body<model::ClusterRoleBindingV1>(R"({"metadata":{"name":"crb-{u}"},
                 "roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole","name":"cr-{u}"},
                 "subjects":[{"kind":"ServiceAccount","name":"default","namespace":"{ns}"}]})")));
         },
         "ClusterRoleBinding", "crb-{u}"},
        {"RbacAuthorizationV1Api::readClusterRoleBinding", "GET", RBAC "/clusterrolebindings/crb-{u}", "",
         [](Ctx& c) { return done(c.rbac.readClusterRoleBinding(c("crb-{u}"))); }, "ClusterRoleBinding", "crb-{u}"},
        {"RbacAuthorizationV1Api::replaceClusterRoleBinding", "PUT", RBAC "/clusterrolebindings/crb-{u}", "",
         [](Ctx& c) {
             return replaceLabelled<model::ClusterRoleBindingV1>(
                 [&] { return c.rbac.readClusterRoleBinding(c("crb-{u}")); },
                 [&](auto b) { return c.rbac.replaceClusterRoleBinding(c("crb-{u}"), b); });
         },
         "ClusterRoleBinding", "crb-{u}", expectReplaced},
        {"RbacAuthorizationV1Api::listClusterRoleBinding", "GET", RBAC "/clusterrolebindings", "",
         [](Ctx& c) { return done(c.rbac.listClusterRoleBinding()); }, "ClusterRoleBindingList", "crb-{u}"},
        {"RbacAuthorizationV1Api::deleteClusterRoleBinding", "DELETE", RBAC "/clusterrolebindings/crb-{u}", "",
         [](Ctx& c) { return done(c.rbac.deleteClusterRoleBinding(c("crb-{u}"))); }},
        {"RbacAuthorizationV1Api::deleteClusterRole", "DELETE", RBAC "/clusterroles/cr-{u}", "",
         [](Ctx& c) { return done(c.rbac.deleteClusterRole(c("cr-{u}"))); }},
    };
}

#define WEBHOOKS "/apis/admissionregistration.k8s.io/v1/mutatingwebhookconfigurations"
#define CRDS "/apis/apiextensions.k8s.io/v1/customresourcedefinitions"
#define WIDGETS "/apis/example.io/v1/namespaces/{ns}/widgets{u}"

// The definition is sent as raw YAML. Its names all carry {u}, so the group's resource widgets{u}
// and kind Widget{u} are new for each run. Preserving unknown fields lets the widget's spec keep
// size and color.
const char* kDefinition = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: widgets{u}.example.io
spec:
  group: example.io
  scope: Namespaced
  names: {kind: Widget{u}, listKind: Widget{u}List, plural: widgets{u}, singular: widget{u}}
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}
)";

// Sent as raw YAML. size is an unquoted YAML integer, which the create row's check reads back as
// 3, and color is a quoted string.
const char* kWidget = R"(apiVersion: example.io/v1
kind: Widget{u}
metadata:
  name: w-{u}
spec:
  size: 3
  color: "blue"
)";

// Admission webhooks, a custom resource definition and its objects through the generic CR methods,
// discovery calls, and a built-in cluster object made through createClusterCRObject.
std::vector<Row> extensionRows() {
    return {
        {"AdmissionregistrationV1Api::createMutatingWebhookConfiguration", "POST", WEBHOOKS, "",
         [](Ctx& c) {
             // The hook's rules cover only the resource "nothing" in example.io, in namespaces
             // labelled kc-hook={u}, with failurePolicy Ignore and a URL on port 9. It therefore
             // does not act on the other rows' requests. timeoutSeconds is sent quoted and checked
             // as the integer 5.
             return done(c.admission.createMutatingWebhookConfiguration(c.body<model::MutatingWebhookConfigurationV1>(
                 R"({"metadata":{"name":"mwc-{u}"},"webhooks":[{"name":"kc.example.io","admissionReviewVersions":["v1"],
                     "sideEffects":"None","failurePolicy":"Ignore","timeoutSeconds":"5",
                     "clientConfig":{"url":"https://127.0.0.1:9/hook"},
                     "rules":[{"operations":["CREATE"],"apiGroups":["example.io"],"apiVersions":["v1"],"resources":["nothing"]}],
                     "namespaceSelector":{"matchLabels":{"kc-hook":"{u}"}}}]})")));
         },
         "MutatingWebhookConfiguration", "mwc-{u}",
         [](Ctx&, const value& v) { EXPECT_EQ(v.at("webhooks").at(0).at("timeoutSeconds").as_integer(), 5); }},
        {"AdmissionregistrationV1Api::readMutatingWebhookConfiguration", "GET", WEBHOOKS "/mwc-{u}", "",
         [](Ctx& c) { return done(c.admission.readMutatingWebhookConfiguration(c("mwc-{u}"))); },
         "MutatingWebhookConfiguration", "mwc-{u}"},
        {"AdmissionregistrationV1Api::replaceMutatingWebhookConfiguration", "PUT", WEBHOOKS "/mwc-{u}", "",
         [](Ctx& c) {
             return replaceLabelled<model::MutatingWebhookConfigurationV1>(
                 [&] { return c.admission.readMutatingWebhookConfiguration(c("mwc-{u}")); },
                 [&](auto b) { return c.admission.replaceMutatingWebhookConfiguration(c("mwc-{u}"), b); });
         },
         "MutatingWebhookConfiguration", "mwc-{u}", expectReplaced},
        {"AdmissionregistrationV1Api::listMutatingWebhookConfiguration", "GET", WEBHOOKS,
         "fieldSelector=metadata.name=mwc-{u}",
         [](Ctx& c) {
             return done(c.admission.listMutatingWebhookConfiguration(none, none, none, none, none, c("metadata.name=mwc-{u}")));
         },
         "MutatingWebhookConfigurationList", "mwc-{u}"},
        {"AdmissionregistrationV1Api::deleteMutatingWebhookConfiguration", "DELETE", WEBHOOKS "/mwc-{u}", "",
         [](Ctx& c) { return done(c.admission.deleteMutatingWebhookConfiguration(c("mwc-{u}"))); }},
        {"ApiextensionsV1Api::createCustomResourceDefinition", "POST", CRDS, "",
         [](Ctx& c) {
             // The definition goes as raw YAML in c.raw with a nullptr model. The answer is still
             // parsed into the typed model that the row checks.
             c.raw = c(kDefinition);
             return done(c.extensions.createCustomResourceDefinition(nullptr, yaml, c.raw));
         },
         "CustomResourceDefinition", "widgets{u}.example.io"},
        {"ApiextensionsV1Api::readCustomResourceDefinition", "GET", CRDS "/widgets{u}.example.io", "",
         [](Ctx& c) { return done(c.extensions.readCustomResourceDefinition(c("widgets{u}.example.io"))); },
         "CustomResourceDefinition", "widgets{u}.example.io",
         [](Ctx& c, const value&) {
             // A second, typed read of the definition. The check requires the group, the plural
             // and a status whose storedVersions is exactly {"v1"}.
             auto crd = c.extensions.readCustomResourceDefinition(c("widgets{u}.example.io")).get();
             EXPECT_EQ(crd->getSpec()->getGroup(), "example.io");
             EXPECT_EQ(crd->getSpec()->getNames()->getPlural(), c("widgets{u}"));
             ASSERT_TRUE(crd->getStatus());
             EXPECT_EQ(crd->getStatus()->getStoredVersions(), std::vector<std::string>{"v1"});
         }},
        {"ApiextensionsV1Api::listCustomResourceDefinition", "GET", CRDS, "",
         [](Ctx& c) { return done(c.extensions.listCustomResourceDefinition()); }, "CustomResourceDefinitionList",
         "widgets{u}.example.io"},
        {"AppsV1Api::createNamespacedCRObject", "POST", WIDGETS, "",
         [](Ctx& c) {
             // The argument order is namespace, plural, group, version, then the nullptr model,
             // the content type and the raw text.
             c.raw = c(kWidget);
             return done(c.apps.createNamespacedCRObject(c.ns, c("widgets{u}"), "example.io", "v1", nullptr, yaml, c.raw));
         },
         "Widget{u}", "w-{u}",
         [](Ctx&, const value& v) { EXPECT_EQ(v.at("spec").at("size").as_integer(), 3); }},
        {"AppsV1Api::readNamespacedCRObject", "GET", WIDGETS "/w-{u}", "",
         [](Ctx& c) {
             // The read takes name, namespace, group, version, plural: the plural comes after the
             // group and version here, unlike in the create.
             return done(c.apps.readNamespacedCRObject(c("w-{u}"), c.ns, "example.io", "v1", c("widgets{u}"), yaml, c.raw));
         },
         "Widget{u}", "w-{u}",
         [](Ctx& c, const value&) { EXPECT_NE(c.raw.find("color: blue"), std::string::npos) << c.raw; }},
        {"AppsV1Api::listNamespacedCRObject", "GET", WIDGETS, "fieldSelector=metadata.name=w-{u}",
         [](Ctx& c) {
             // The list takes four optional arguments before the field selector. The answer's kind
             // must be Widget{u}List, filled with this run's suffix.
             return done(c.apps.listNamespacedCRObject(c.ns, c("widgets{u}"), "example.io", "v1", none, none, none, none,
                                                       none, c("metadata.name=w-{u}")));
         },
         "Widget{u}List", "w-{u}"},
        {"AppsV1Api::listCRObjectForAllNamespaces", "GET", "/apis/example.io/v1/widgets{u}", "",
         [](Ctx& c) { return done(c.apps.listCRObjectForAllNamespaces(c("widgets{u}"), "example.io", "v1")); },
         "Widget{u}List", "w-{u}"},
        {"AppsV1Api::deleteNamespacedCRObject", "DELETE", WIDGETS "/w-{u}", "",
         [](Ctx& c) { return done(c.apps.deleteNamespacedCRObject(c("w-{u}"), c.ns, c("widgets{u}"), "example.io", "v1")); }},
        {"ApiextensionsV1Api::deleteCustomResourceDefinition", "DELETE", CRDS "/widgets{u}.example.io", "",
         [](Ctx& c) { return done(c.extensions.deleteCustomResourceDefinition(c("widgets{u}.example.io"))); }},
        {"ApisApi::getAPIVersions", "GET", "/apis/", "",
         [](Ctx& c) { return done(c.apis.getAPIVersions()); }, "APIGroupList", "",
         [](Ctx& c, const value&) {
             // A second call whose typed answer must list the "apps" group among all groups.
             auto groups = c.apis.getAPIVersions().get();
             bool apps = false;
             for (auto& g : groups->getGroups()) apps = apps || g->getName() == "apps";
             EXPECT_TRUE(apps);
         }},
        {"ApisApi::getAPIResources", "GET", "/api/v1/", "",
         [](Ctx& c) { return done(c.apis.getAPIResources("", "v1")); }, "APIResourceList", "",
         [](Ctx&, const value& v) { EXPECT_NE(v.serialize().find("\"Endpoints\""), std::string::npos); }},
        {"AppsV1Api::createClusterCRObject", "POST", "/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations",
         "",
         [](Ctx& c) {
             // A built-in kind, ValidatingWebhookConfiguration, made through the generic
             // cluster-scoped CR methods from raw YAML. It carries no rules, so it matches
             // nothing.
             c.raw = c("apiVersion: admissionregistration.k8s.io/v1\nkind: ValidatingWebhookConfiguration\n"
                       "metadata: {name: vwc-{u}}\nwebhooks: [{name: check.example.io, admissionReviewVersions: [v1], "
                       "sideEffects: None, clientConfig: {url: 'https://check.example.io/'}}]\n");
             return done(c.apps.createClusterCRObject("validatingwebhookconfigurations", "admissionregistration.k8s.io",
                                                      "v1", nullptr, yaml, c.raw));
         },
         "ValidatingWebhookConfiguration", "vwc-{u}"},
        {"AppsV1Api::readClusterCRObject", "GET",
         "/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations/vwc-{u}", "",
         [](Ctx& c) {
             // Reads the object back as YAML into c.raw; the check looks for the webhook's name in
             // that text.
             return done(c.apps.readClusterCRObject(c("vwc-{u}"), "admissionregistration.k8s.io", "v1",
                                                    "validatingwebhookconfigurations", yaml, c.raw));
         },
         "ValidatingWebhookConfiguration", "vwc-{u}",
         [](Ctx& c, const value&) { EXPECT_NE(c.raw.find("check.example.io"), std::string::npos) << c.raw; }},
    };
}

// The query as the request log shows it, percent-decoded (the log's own text decodes
// some characters and keeps others).
std::string decoded(const std::string& query) {
    // Decodes each %XX into one byte and copies every other character unchanged, so "a%20b%3Dc"
    // becomes "a b=c". A '+' stays a '+', not a space.
    std::string out;
    for (std::size_t i = 0; i < query.size(); ++i) {
        // Decoding needs two more characters after the '%'; a '%' in one of the last two positions
        // is copied as it stands.
        if (query[i] == '%' && i + 2 < query.size()) {
            out += static_cast<char>(std::stoi(query.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += query[i];
        }
    }
    return out;
}

// The name of the answer, or of every item when it is a list.
std::vector<std::string> namesIn(const value& answer) {
    // Every list item must have metadata.name, or at() throws. An answer that is neither a list
    // nor named gives an empty vector, so a row that expects a name then fails.
    std::vector<std::string> names;
    if (answer.has_field("items")) {
        for (const auto& item : answer.at("items").as_array())
            names.push_back(item.at("metadata").at("name").as_string());
    } else if (answer.has_field("metadata") && answer.at("metadata").has_field("name")) {
        names.push_back(answer.at("metadata").at("name").as_string());
    }
    return names;
}

// Runs every row in order on one Ctx, checks each answer's kind, name and extra checks, and then
// matches the requests against the cluster's log. Finally it requires every method listed in the
// data file to have been called.
TEST(ApiMethods, EveryMethodSendsItsRequestAndGivesItsModel) {
    Ctx c(adminClient());
    std::vector<Row> rows;
    // Groups are joined in this order because later groups use objects from earlier ones, such as
    // the claim pvc-{u} in the snapshot rows and the pod deleted at their end.
    for (auto part : {coreRows(), appsRows(), openshiftRows(), storageRows(), allSnapshotRows(), networkingRows(),
                      rbacRows(), extensionRows()})
        rows.insert(rows.end(), part.begin(), part.end());

    // The request log is read once at the end (each control call costs a TLS
    // handshake): the rows' requests must appear in it in the rows' order.
    long mark = c.cluster.lastRequest();
    // Holds only methods whose call returned, so a method that threw counts as not called in the
    // final listing check.
    std::set<std::string> called;
    // Holds pointers into `rows`, which is not changed after this point, in the order the calls
    // returned.
    std::vector<const Row*> answered;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method);
        std::shared_ptr<model::ModelBase> answer;
        try {
            // Runs the call. An ApiException is reported with the answer's body and skipped; the
            // rows after it still run, though those that depend on its object will likely fail
            // too.
            answer = row.call(c);
        } catch (const api::ApiException& e) {
            ADD_FAILURE() << row.method << ": " << e.what() << ": " << e.getContentText();
            continue;
        } catch (const std::exception& e) {
            ADD_FAILURE() << row.method << ": " << e.what();
            continue;
        }
        called.insert(row.method);
        answered.push_back(&row);
        // A null model ends the whole test rather than the row, since nothing after it could be
        // checked.
        ASSERT_TRUE(answer) << row.method;
        value json = answer->toJson();
        if (!row.kind.empty()) {
            // The expected kind is filled too, because custom kinds such as Widget{u} carry the
            // suffix.
            EXPECT_EQ(json.at("kind").as_string(), c.fill(row.kind)) << row.method;
        }
        if (!row.name.empty()) {
            // For a list, the expected name must be one of the item names; otherwise it must be
            // the object's own name.
            auto names = namesIn(json);
            EXPECT_NE(std::find(names.begin(), names.end(), c.fill(row.name)), names.end())
                << row.method << ": " << c.fill(row.name) << " not in the answer";
        }
        if (row.check) row.check(c, json);
    }

    // Reads every request made since `mark` in a single control call; the rows' requests are in it
    // in call order, mixed with the extra GETs of replace rows and checks.
    auto log = c.cluster.requests(mark);
    // The search only moves forward, so each log entry is matched at most once. A row's match must
    // also come after the previous row's match.
    std::size_t cursor = 0;
    for (const Row* row : answered) {
        std::string path = c.fill(row->path);
        std::size_t at = cursor;
        while (at < log.size() && !(log[at].method == row->verb && log[at].path == path)) ++at;
        // When a row's request is not found, the cursor is left where it was, so the rows after it
        // can still be matched.
        if (at == log.size()) {
            ADD_FAILURE() << row->method << ": no " << row->verb << " " << path << " in the request log";
            continue;
        }
        // The query is compared after percent-decoding and with placeholders filled; an empty
        // expected query means no query at all.
        EXPECT_EQ(decoded(log[at].query), c.fill(row->query)) << row->method;
        // Every request must have reached the cluster under the admin client's user.
        EXPECT_EQ(log[at].user, "admin") << row->method;
        cursor = at + 1;
    }

    // The data file lists one Class::method per line. Blank lines and lines beginning with '#' are
    // skipped.
    std::ifstream listed(std::string(NQ_KUBECLIENT_DATA) + "/library-methods.txt");
    std::string method;
    int count = 0;
    while (std::getline(listed, method)) {
        if (method.empty() || method[0] == '#') continue;
        ++count;
        EXPECT_TRUE(called.count(method)) << method << " was not called";
    }
    // A file that is missing or nearly empty gives no lines, and would otherwise pass; requiring
    // more than 100 methods catches that.
    EXPECT_GT(count, 100);
}

// ---- bodies, raw text, errors ----

TEST(ApiBodies, QuotedManifestsAreCreatedWithTypedValues) {
    // Stored manifests are passed through nqtest::quoteScalars and then created. The expectations
    // require the numbers and booleans back as typed values, while the int-or-string fields that
    // hold names or percentages stay strings.
    Ctx c(adminClient());
    value deployment = nqtest::quoteScalars(value::parse(readData("deployment.json")));
    deployment["metadata"]["namespace"] = value::string(c.ns);
    // resourceVersion and uid belong to the object the manifest was taken from and are removed
    // before the create; the namespace is set to the test's own.
    deployment["metadata"].as_object().erase("resourceVersion");
    deployment["metadata"].as_object().erase("uid");
    auto d = std::make_shared<model::DeploymentV1>();
    d->fromJson(deployment);
    auto created = c.apps.createNamespacedDeployment(c.ns, d).get();
    auto read = c.apps.readNamespacedDeployment(created->getMetadata()->getName(), c.ns).get()->toJson();
    // The replica count must read back as the integer 2.
    EXPECT_EQ(read.at("spec").at("replicas").as_integer(), 2);
    const auto& container = read.at("spec").at("template").at("spec").at("containers").at(0);
    EXPECT_EQ(container.at("ports").at(1).at("containerPort").as_integer(), 443);
    EXPECT_EQ(container.at("livenessProbe").at("httpGet").at("port").as_integer(), 10254);
    // The readiness probe names its port, so "metrics" must stay a string, unlike the liveness
    // probe's port 10254.
    EXPECT_EQ(container.at("readinessProbe").at("httpGet").at("port").as_string(), "metrics");
    EXPECT_TRUE(container.at("volumeMounts").at(0).at("readOnly").as_bool());
    // maxSurge is a percentage and stays the string "25%", while maxUnavailable comes back as the
    // integer 1.
    EXPECT_EQ(read.at("spec").at("strategy").at("rollingUpdate").at("maxSurge").as_string(), "25%");
    EXPECT_EQ(read.at("spec").at("strategy").at("rollingUpdate").at("maxUnavailable").as_integer(), 1);

    value service = nqtest::quoteScalars(value::parse(readData("service.json")));
    service["metadata"]["namespace"] = value::string(c.ns);
    service["metadata"].as_object().erase("resourceVersion");
    service["metadata"].as_object().erase("uid");
    // Owner references and the cluster IPs of the stored service are removed before the create;
    // the service keeps everything else, including its node port.
    service["metadata"].as_object().erase("ownerReferences");
    service["spec"].as_object().erase("clusterIP");
    service["spec"].as_object().erase("clusterIPs");
    auto s = std::make_shared<model::ServiceV1>();
    s->fromJson(service);
    value svc;
    // A rejected create is reported with the answer's body before the test stops.
    try {
        svc = c.core.createNamespacedService(c.ns, s).get()->toJson();
    } catch (const api::ApiException& e) {
        FAIL() << e.what() << ": " << e.getContentText();
    }
    // The first port targets the name "http" and the second the number 8443, so both forms of
    // targetPort are checked on one object.
    EXPECT_EQ(svc.at("spec").at("ports").at(0).at("targetPort").as_string(), "http");
    EXPECT_EQ(svc.at("spec").at("ports").at(1).at("targetPort").as_integer(), 8443);
    EXPECT_EQ(svc.at("spec").at("ports").at(1).at("nodePort").as_integer(), 30443);
    EXPECT_EQ(svc.at("spec").at("sessionAffinityConfig").at("clientIP").at("timeoutSeconds").as_integer(), 10800);
    EXPECT_EQ(svc.at("metadata").at("labels").at("enabled").as_string(), "true");
    EXPECT_FALSE(svc.at("spec").at("publishNotReadyAddresses").as_bool());
}

TEST(ApiBodies, RawYamlIsSentByteForByte) {
    Ctx c(adminClient());
    // (Not a key such as n: the server reads YAML 1.1, where an unquoted n is false.)
    std::string manifest = c("# kept as written\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: raw-{u}\ndata:\n  count: '3'\n");
    // A copy of the text from before the call, so the test can see whether the call changed the
    // caller's string.
    const std::string original = manifest;
    long mark = c.cluster.lastRequest();
    // The model argument is nullptr: the raw manifest, comment line included, is the body, sent
    // with the yaml content type.
    auto created = c.core.createNamespacedConfigMap(c.ns, nullptr, yaml, manifest).get();
    EXPECT_EQ(manifest, original);  // the caller's text is not touched
    EXPECT_EQ(created->getData().at("count"), "3");
    auto log = c.cluster.requests(mark);
    // Exactly one request must have been made since `mark`, and it must carry the YAML content
    // type.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].contentType, "application/yaml");
}

// One error answer to provoke: the call, the HTTP status it must raise and the Status reason its
// body must hold.
struct ErrorCase {
    const char* name;
    std::function<void(Ctx&)> call;
    int code;
    const char* reason;  // in the body
};

class ApiErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Requires an ApiException whose code, error_code() and body agree with the case, and whose
// message contains the status number.
TEST_P(ApiErrorTest, ErrorAnswersRaiseApiExceptionWithTheBody) {
    Ctx c(adminClient());
    try {
        // A call that raises some other exception escapes the catch and fails the test as an
        // error.
        GetParam().call(c);
        ADD_FAILURE() << GetParam().name << ": no exception";
    } catch (const api::ApiException& e) {
        EXPECT_EQ(e.getCode(), GetParam().code) << GetParam().name;
        // The code is checked twice, once through getCode() and once through the std::system_error
        // code, and the two must match the status.
        EXPECT_EQ(e.error_code().value(), GetParam().code) << GetParam().name;
        // Reads the answer body from the exception's stream and parses it as a Status object.
        std::string body((std::istreambuf_iterator<char>(*e.getContent())), std::istreambuf_iterator<char>());
        value status = value::parse(body);
        EXPECT_EQ(status.at("kind").as_string(), "Status") << body;
        EXPECT_EQ(status.at("reason").as_string(), GetParam().reason) << body;
        EXPECT_NE(std::string(e.what()).find(std::to_string(GetParam().code)), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApiErrorTest,
    ::testing::Values(
        ErrorCase{"read of a missing pod", [](Ctx& c) { c.core.readNamespacedPod("missing", c.ns).get(); }, 404, "NotFound"},
        ErrorCase{"create of an existing namespace",
                  [](Ctx& c) {
                      // Creates a namespace named after the test's own namespace, which the Ctx
                      // has already made, so the cluster answers 409.
                      c.core.createNamespace(c.body<model::NamespaceV1>(R"({"metadata":{"name":"{ns}"}})")).get();
                  },
                  409, "AlreadyExists"},
        ErrorCase{"invalid object",
                  [](Ctx& c) {
                      // "Not Valid" holds a space and capitals, which object names do not allow,
                      // so the cluster answers 422.
                      c.core.createNamespacedConfigMap(c.ns, c.body<model::ConfigMapV1>(R"({"metadata":{"name":"Not Valid"}})")).get();
                  },
                  422, "Invalid"},
        ErrorCase{"injected server error",
                  [](Ctx& c) {
                      // A fault makes the cluster answer GETs of this path with 503, so the list
                      // fails before any real listing is done.
                      nqtest::Fault fault;
                      fault.method = "GET";
                      fault.path = c("/api/v1/namespaces/{ns}/configmaps");
                      fault.status = 503;
                      c.cluster.addFault(fault);
                      c.core.listNamespacedConfigMap(c.ns).get();
                  },
                  503, "ServiceUnavailable"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) {
        // Parameter names may hold only letters, digits and underscores, so every other character
        // of the case's name becomes '_'.
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// ---- successful answers that are not what was asked for ----

// A 2xx answer is taken only when it holds the document the call asked for; an
// authentication proxy's sign-in page, an empty body or a document of another kind would
// otherwise read as an object or a list with nothing in it.
struct AnswerCase {
    // One 200 answer made up by the cluster, the call that meets it, the operation name expected
    // in the message and the pieces the reported answer must contain.
    const char* name;
    const char* verb;
    const char* path;  // {ns} filled in
    std::string body;  // answered with 200, as it stands
    std::string contentType;
    std::function<void(Ctx&)> call;
    const char* operation;
    std::vector<std::string> received;  // in UnexpectedAnswer::received(); empty: the call succeeds
};

// Lets gtest print a case by its name instead of dumping the structure's bytes in failure
// messages.
void PrintTo(const AnswerCase& a, std::ostream* os) { *os << a.name; }

class ApiAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// A fault answers the request with 200 and the case's body. The test then requires either an
// UnexpectedAnswer naming the operation and what was received, or a result the call takes,
// depending on whether `received` is empty.
TEST_P(ApiAnswerTest, OnlyTheDocumentAskedForIsTaken) {
    const AnswerCase& a = GetParam();
    Ctx c(adminClient());
    // Creates the ConfigMap "cm" first; the cases that read or delete cm are answered by the
    // fault.
    c.core.createNamespacedConfigMap(c.ns, c.body<model::ConfigMapV1>(R"({"metadata":{"name":"cm"}})")).get();
    nqtest::Fault fault;
    fault.method = a.verb;
    fault.path = c(a.path);
    fault.status = 200;
    fault.body = a.body;
    fault.contentType = a.contentType;
    c.cluster.addFault(fault);
    // Taken after the ConfigMap create, so the log from here on holds only the case's own request.
    const long mark = c.cluster.lastRequest();
    try {
        a.call(c);
        EXPECT_TRUE(a.received.empty()) << a.name << ": taken";
    } catch (const api::UnexpectedAnswer& e) {
        EXPECT_FALSE(a.received.empty()) << a.name << ": " << e.what();
        EXPECT_EQ(e.getCode(), 200) << a.name;
        for (const auto& part : a.received)
            EXPECT_NE(e.received().find(part), std::string::npos) << a.name << ": " << e.received();
        // The message must be exactly "error calling <operation>: " followed by what received()
        // reports.
        EXPECT_EQ(std::string(e.what()), std::string("error calling ") + a.operation + ": " + e.received()) << a.name;
    }
    // Faults are cleared before the log checks, so a failing assertion below cannot leave the
    // fault in place for later tests.
    c.cluster.clearFaults();
    const auto log = c.cluster.requests(mark);
    // Exactly one request with status 200: the call must not retry after an answer it rejects.
    ASSERT_EQ(log.size(), 1u) << a.name;
    EXPECT_EQ(log[0].code, 200) << a.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApiAnswerTest,
    ::testing::Values(
        AnswerCase{"a sign-in page for a list", "GET", "/api/v1/namespaces/{ns}/configmaps", nqtest::kSignInPage, "",
                   [](Ctx& c) { c.core.listNamespacedConfigMap(c.ns).get(); }, "listNamespacedConfigMap",
                   {"answered 200 with text/html; charset=utf-8, no JSON or YAML document: ",
                    "\"<!DOCTYPE html>\\n<html><head><title>Sign in</title></head>\\n<body>\"..."}},
        AnswerCase{"an empty body for a list", "GET", "/api/v1/namespaces/{ns}/configmaps", "", "application/json",
                   [](Ctx& c) { c.core.listNamespacedConfigMap(c.ns).get(); }, "listNamespacedConfigMap",
                   {"answered 200 with application/json, an empty body"}},
        AnswerCase{"a JSON array for a list", "GET", "/api/v1/namespaces/{ns}/configmaps", "[]\n", "application/json",
                   [](Ctx& c) { c.core.listNamespacedConfigMap(c.ns).get(); }, "listNamespacedConfigMap",
                   {"answered 200 with application/json, no object: \"[]\\n\""}},
        AnswerCase{"another kind for a list", "GET", "/api/v1/namespaces/{ns}/configmaps",
                   R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Success"})", "application/json",
                   [](Ctx& c) { c.core.listNamespacedConfigMap(c.ns).get(); }, "listNamespacedConfigMap",
                   {"answered 200 with application/json, a Status, not a list"}},
        AnswerCase{"a proxy's error for a list", "GET", "/api/v1/namespaces/{ns}/configmaps",
                   R"({"error":"no healthy upstream"})", "application/json",
                   [](Ctx& c) { c.core.listNamespacedConfigMap(c.ns).get(); }, "listNamespacedConfigMap",
                   {"answered 200 with application/json, an object without a kind, not a list"}},
        AnswerCase{"items without a kind for a list", "GET", "/api/v1/namespaces/{ns}/configmaps", R"({"items":[]})",
                   "application/json", [](Ctx& c) { c.core.listNamespacedConfigMap(c.ns).get(); },
                   "listNamespacedConfigMap", {"an object without a kind, not a list"}},
        AnswerCase{"a list whose items are no array", "GET", "/api/v1/namespaces/{ns}/configmaps",
                   R"({"kind":"ConfigMapList","apiVersion":"v1","metadata":{},"items":{}})", "application/json",
                   [](Ctx& c) { c.core.listNamespacedConfigMap(c.ns).get(); }, "listNamespacedConfigMap",
                   {"a ConfigMapList whose items are no array"}},
        AnswerCase{"a list for one object", "GET", "/api/v1/namespaces/{ns}/configmaps/cm",
                   R"({"kind":"ConfigMapList","apiVersion":"v1","metadata":{},"items":[]})", "application/json",
                   [](Ctx& c) { c.core.readNamespacedConfigMap("cm", c.ns).get(); }, "readNamespacedConfigMap",
                   {"a ConfigMapList, not a ConfigMap"}},
        AnswerCase{"an object without a kind", "GET", "/api/v1/namespaces/{ns}/configmaps/cm", "{}",
                   "application/json", [](Ctx& c) { c.core.readNamespacedConfigMap("cm", c.ns).get(); },
                   "readNamespacedConfigMap", {"an object without a kind, not a ConfigMap"}},
        AnswerCase{"a sign-in page for a YAML read", "GET", "/api/v1/namespaces/{ns}/configmaps/cm",
                   nqtest::kSignInPage, "",
                   [](Ctx& c) { c.core.readNamespacedConfigMap("cm", c.ns, yaml, c.raw).get(); },
                   "readNamespacedConfigMap", {"text/html; charset=utf-8, no JSON or YAML document: \"<!DOCTYPE"}},
        AnswerCase{"YAML that is no mapping", "GET", "/api/v1/namespaces/{ns}/configmaps/cm", "just words\n",
                   "application/yaml",
                   [](Ctx& c) { c.core.readNamespacedConfigMap("cm", c.ns, yaml, c.raw).get(); },
                   "readNamespacedConfigMap", {"application/yaml, no object: \"just words\\n\""}},
        AnswerCase{"a sign-in page for a create", "POST", "/api/v1/namespaces/{ns}/configmaps", nqtest::kSignInPage,
                   "",
                   [](Ctx& c) {
                       c.core.createNamespacedConfigMap(c.ns, c.body<model::ConfigMapV1>(R"({"metadata":{"name":"n"}})"))
                           .get();
                   },
                   "createNamespacedConfigMap", {"no JSON or YAML document"}},
        AnswerCase{"a sign-in page for the groups", "GET", "/apis/", nqtest::kSignInPage, "",
                   [](Ctx& c) { c.apis.getAPIVersions().get(); }, "getAPIVersions", {"no JSON or YAML document"}},
        // What a server may answer and the call takes.
        AnswerCase{"a list that leaves out its empty items", "GET", "/api/v1/namespaces/{ns}/configmaps",
                   R"({"kind":"ConfigMapList","apiVersion":"v1","metadata":{}})", "application/json",
                   [](Ctx& c) { EXPECT_TRUE(c.core.listNamespacedConfigMap(c.ns).get()->getItems().empty()); },
                   "listNamespacedConfigMap", {}},
        AnswerCase{"a list whose items are null", "GET", "/api/v1/namespaces/{ns}/configmaps",
                   R"({"kind":"ConfigMapList","apiVersion":"v1","metadata":{},"items":null})", "application/json",
                   [](Ctx& c) { EXPECT_TRUE(c.core.listNamespacedConfigMap(c.ns).get()->getItems().empty()); },
                   "listNamespacedConfigMap", {}},
        AnswerCase{"a list of a kind of its own", "GET", "/api/v1/namespaces/{ns}/configmaps",
                   R"({"kind":"WidgetCollection","apiVersion":"v1","metadata":{},"items":[{"metadata":{"name":"w"}}]})",
                   "application/json",
                   [](Ctx& c) {
                       // A list of an unexpected kind is still taken when its items are an array;
                       // the single item must come through with its name "w".
                       auto list = c.core.listNamespacedConfigMap(c.ns).get();
                       ASSERT_EQ(list->getItems().size(), 1u);
                       EXPECT_EQ(list->getItems().front()->getMetadata()->getName(), "w");
                   },
                   "listNamespacedConfigMap", {}},
        AnswerCase{"a list of a kind of its own whose items are null", "GET", "/api/v1/namespaces/{ns}/configmaps",
                   R"({"kind":"WidgetCollection","apiVersion":"v1","metadata":{},"items":null})", "application/json",
                   [](Ctx& c) { EXPECT_TRUE(c.core.listNamespacedConfigMap(c.ns).get()->getItems().empty()); },
                   "listNamespacedConfigMap", {}},
        AnswerCase{"a delete answered with a Status", "DELETE", "/api/v1/namespaces/{ns}/configmaps/cm",
                   R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Success"})", "application/json",
                   [](Ctx& c) { c.core.deleteNamespacedConfigMap("cm", c.ns).get(); }, "deleteNamespacedConfigMap",
                   {}},
        AnswerCase{"a JSON object under another content type", "GET", "/api/v1/namespaces/{ns}/configmaps/cm",
                   "{\"kind\": \"ConfigMap\", \"apiVersion\": \"v1\", \"metadata\": {\"name\": \"cm\"}}\n",
                   "text/plain", [](Ctx& c) { c.core.readNamespacedConfigMap("cm", c.ns).get(); },
                   "readNamespacedConfigMap", {}}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// Requires that a request with no answer at all raises a plain exception, not an ApiException.
// Refused connections and unparsable URLs must do the same.
TEST(ApiTransport, FailuresWithoutAnAnswerRaiseAPlainException) {
    Ctx c(adminClient());
    nqtest::Fault fault;
    fault.path = c("/api/v1/namespaces/{ns}/secrets");
    // The fault drops the connection instead of answering, so there is no status or body to build
    // an ApiException from.
    fault.drop = true;
    c.cluster.addFault(fault);
    bool apiException = false, stdException = false;
    try {
        c.core.listNamespacedSecret(c.ns).get();
    } catch (const api::ApiException&) {
        apiException = true;
    } catch (const std::exception&) {
        stdException = true;
    }
    // Cleared before the expectations, so the fault cannot reach later requests to the namespace's
    // secrets.
    c.cluster.clearFaults();
    EXPECT_FALSE(apiException);
    EXPECT_TRUE(stdException);

    // Nothing listens on port 1.
    api::CoreV1Api refused(makeClient({"https://127.0.0.1:1", "Bearer x", c.cluster.caPem(), true}));
    EXPECT_THROW(refused.listNamespace().get(), std::exception);
    // An unparsable base URL must also fail with an exception when the call is made.
    api::CoreV1Api unparsable(makeClient({"not a url", "", "", true}));
    EXPECT_THROW(unparsable.listNamespace().get(), std::exception);
}

// ---- credentials and TLS ----

std::string otherCaPem() {
    // A CA the cluster's certificate was not signed by: the one of a second cluster.
    static std::string pem = [] {
        // A second cluster started only for its CA; the static keeps one PEM for the whole run, so
        // the cluster is made once.
        nqtest::TestCluster other;
        return other.caPem();
    }();
    return pem;
}

// One way of configuring a client, whether the connection must succeed, and which user the request
// log must then show.
struct TlsCase {
    const char* name;
    std::function<ClientOptions(nqtest::TestCluster&)> options;
    bool connects;
    const char* user;  // the user the cluster saw, when it connects
};

class ApiTlsTest : public ::testing::TestWithParam<TlsCase> {};

// Cases that must not connect may end only in a plain exception. A connection that succeeds, or an
// ApiException, means the client talked to the server, which is a failure.
TEST_P(ApiTlsTest, ValidatesTheServerAsConfigured) {
    auto& cluster = nqtest::SharedCluster();
    api::CoreV1Api core(makeClient(GetParam().options(cluster)));
    long mark = cluster.lastRequest();
    if (!GetParam().connects) {
        try {
            core.readNamespace("default").get();
            ADD_FAILURE() << GetParam().name << ": connected";
        } catch (const api::ApiException& e) {
            ADD_FAILURE() << GetParam().name << ": answered " << e.what();
        } catch (const std::exception&) {
        }
        // Checks that the log since `mark` holds no read of the default namespace, so no request
        // got through.
        for (const auto& r : cluster.requests(mark)) EXPECT_NE(r.path, "/api/v1/namespaces/default") << GetParam().name;
        return;
    }
    EXPECT_EQ(core.readNamespace("default").get()->getMetadata()->getName(), "default") << GetParam().name;
    auto log = cluster.requests(mark);
    ASSERT_FALSE(log.empty());
    // The last logged request is the read just made; its user shows which credentials the cluster
    // accepted.
    EXPECT_EQ(log.back().user, GetParam().user) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApiTlsTest,
    ::testing::Values(
        TlsCase{"right CA", [](nqtest::TestCluster& k) { return ClientOptions{k.url(), "Bearer " + k.token(), k.caPem(), true}; },
                true, "admin"},
        TlsCase{"wrong CA", [](nqtest::TestCluster& k) { return ClientOptions{k.url(), "Bearer " + k.token(), otherCaPem(), true}; },
                false, ""},
        TlsCase{"system authorities only", [](nqtest::TestCluster& k) { return ClientOptions{k.url(), "Bearer " + k.token(), "", true}; },
                false, ""},
        TlsCase{"validation off", [](nqtest::TestCluster& k) { return ClientOptions{k.url(), "Bearer " + k.token(), "", false}; },
                true, "admin"},
        TlsCase{"basic credentials",
                [](nqtest::TestCluster& k) {
                    // Basic credentials: "user:password" as bytes, base64-encoded by cpprestsdk
                    // after "Basic ". The cluster must report the user "admin-basic".
                    std::vector<unsigned char> pair;
                    for (char ch : k.basicUser() + ":" + k.basicPassword()) pair.push_back(static_cast<unsigned char>(ch));
                    return ClientOptions{k.url(), "Basic " + utility::conversions::to_base64(pair), k.caPem(), true};
                },
                true, "admin-basic"},
        TlsCase{"plain HTTP, no key", [](nqtest::TestCluster& k) { return ClientOptions{k.httpUrl(), "", "", true}; }, true,
                "system:anonymous"}),
    [](const ::testing::TestParamInfo<TlsCase>& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// Over HTTPS with the right CA and no authorization key, the cluster must answer 401. Any other
// exception escapes and fails the test.
TEST(ApiCredentials, MissingKeyIsRefusedOverHttps) {
    auto& cluster = nqtest::SharedCluster();
    api::CoreV1Api core(makeClient({cluster.url(), "", cluster.caPem(), true}));
    try {
        core.listNamespace().get();
        ADD_FAILURE() << "no exception";
    } catch (const api::ApiException& e) {
        EXPECT_EQ(e.getCode(), 401);
    }
}

// Six threads share one Ctx and its client, each making 15 reads of the test's namespace. All 6 ×
// 15 = 90 reads must return that namespace.
TEST(ApiClientUse, OneClientServesManyThreads) {
    Ctx c(adminClient());
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 15; ++i)
                if (c.core.readNamespace(c.ns).get()->getMetadata()->getName() == c.ns) ++good;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 90);
}

// The first client points at port 1, where nothing listens, so its first call fails. The same
// client then follows the base URL changed on its live configuration, and then a whole new
// configuration set on it.
TEST(ApiClientUse, ReplacedConfigurationIsUsedForTheNextCall) {
    auto& cluster = nqtest::SharedCluster();
    auto client = makeClient({"https://127.0.0.1:1", "Bearer " + cluster.token(), cluster.caPem(), true});
    api::CoreV1Api core(client);
    EXPECT_THROW(core.readNamespace("default").get(), std::exception);
    // Changes the configuration the client already holds; the next call on `core` must reach the
    // cluster.
    client->getConfiguration()->setBaseUrl(cluster.url());
    EXPECT_EQ(core.readNamespace("default").get()->getMetadata()->getName(), "default");
    // A copy of the working configuration with the authorization key set to an empty value.
    // Installing it must make the next call fail with an ApiException rather than a connection
    // error.
    auto fresh = std::make_shared<api::ApiConfiguration>(*client->getConfiguration());
    fresh->setApiKey("authorization", "");
    client->setConfiguration(fresh);
    EXPECT_THROW(core.readNamespace("default").get(), api::ApiException);
}

TEST(ApiEncoding, EveryByteOutsideTheUnreservedSetIsEncoded) {
    // Letters, digits and - . _ ~ pass through unchanged.
    EXPECT_EQ(api::detail::percentEncode("aZ09-._~"), "aZ09-._~");
    // Every other character, space, '+' and '%' included, becomes '%' followed by two upper-case
    // hex digits; no '+' is written for a space.
    EXPECT_EQ(api::detail::percentEncode("a b&c=d/e?f#g%h+i"), "a%20b%26c%3Dd%2Fe%3Ff%23g%25h%2Bi");
    // A multi-byte sequence is encoded byte by byte, giving two %XX groups for two bytes.
    EXPECT_EQ(api::detail::percentEncode("\xc3\xa9"), "%C3%A9");
}

}  // namespace
