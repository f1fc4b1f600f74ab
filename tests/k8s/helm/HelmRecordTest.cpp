// A Helm release's set moved to the namespace it is restored into: the records Helm keeps
// it in, as helm reads them (base64 of gzip of JSON, in a Secret's base64 data), and the
// release mark of its objects.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <zlib.h>

#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/RJError.h"
#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/support/K8sTestConnection.h"
#include "tests/support/TempDir.h"

namespace {

using web::json::value;

std::string Base64(const std::string& bytes) {
    return utility::conversions::to_base64(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}
std::string Unbase64(const std::string& text) {
    const auto bytes = utility::conversions::from_base64(text);
    return std::string(bytes.begin(), bytes.end());
}

// Deflates the whole input in one call, so the output buffer is sized before compressing.
std::string Gzip(const std::string& in) {
    z_stream z{};
    // windowBits 15 + 16 keeps zlib's largest window and makes it write a gzip header and trailer
    // instead of a zlib wrapper; 8 is zlib's default memory level.
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is the worst-case compressed size for in.size() bytes. The 32-byte margin on
    // top of it means the single Z_FINISH call below never runs out of room.
    std::string out(deflateBound(&z, in.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = in.size();
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = out.size();
    // With room for all of the output, one Z_FINISH call must end the stream. Any other return
    // code fails the test, but the function still returns the bytes written so far.
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts the oversized buffer down to the bytes actually produced.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Inflates a gzip stream in 4096-byte chunks until the end of the stream.
std::string Gunzip(const std::string& in) {
    z_stream z{};
    // 15 + 16 accepts only gzip-wrapped input. ReleaseOf therefore expects every restored record
    // to be gzipped, even one saved as plain JSON, as in PlainBodyIsRead.
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = in.size();
    std::string out;
    char buffer[4096];
    int rc;
    // Each pass reuses the same buffer and appends only the part inflate filled. For a 10000-byte
    // body the passes append 4096, 4096 and then 1808 bytes, and the last pass returns
    // Z_STREAM_END.
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof(buffer);
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof(buffer) - z.avail_out);
    } while (rc == Z_OK);
    // The loop stops on any code other than Z_OK. Only Z_STREAM_END means a complete body;
    // truncated input ends with another code and fails the test.
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

// The records move against the test cluster, which tells what is there and who holds it.
class HelmRecord : public ::testing::Test {
protected:
    // Connects the library once for the whole suite, before any test builds records.
    static void SetUpTestSuite() { nqtest::ConnectLibrary(); }
    // Folder for files the tests hand to kubectl; AnObjectOutsideTheNamespaceHasOneHolder writes
    // live.yaml here.
    nqtest::TempDir m_tmp;
};

// A record Secret as an export carries it, of release rel saved from namespace src.
std::string RecordSecret(const std::string& manifest, const std::string& hook, bool gzipped = true, int version = 2) {
    // Builds the release JSON with every field the tests read back. The non-integer config.ratio
    // shows whether numbers survive a rewrite, and version shows whether an integer stays an
    // integer.
    value release = value::object();
    release["name"] = value::string("rel");
    release["namespace"] = value::string("src");
    release["version"] = value::number(version);
    release["info"]["status"] = value::string("deployed");
    release["config"]["ratio"] = value::number(0.5);
    release["manifest"] = value::string(manifest);
    // Exactly one hook, whose manifest is `hook`, so hooks[0] always exists.
    release["hooks"] = value::array({value::object()});
    release["hooks"][0]["manifest"] = value::string(hook);
    const std::string json = release.serialize();
    const std::string v = std::to_string(version);
    // The Secret's name suffix and version label both come from `version`, e.g. 2 gives
    // sh.helm.release.v1.rel.v2 and "2". The label is quoted so YAML reads it as a string.
    // data.release is base64 applied twice over the gzip or plain JSON.
    return "apiVersion: v1\nkind: Secret\nmetadata:\n  name: sh.helm.release.v1.rel.v" + v + "\n  namespace: src\n"
           "  labels: {owner: helm, name: rel, status: deployed, version: \"" + v + "\"}\ntype: helm.sh/release.v1\n"
           "data:\n  release: " + Base64(Base64(gzipped ? Gzip(json) : json)) + "\n";
}

// Reverses RecordSecret: takes data.release, removes both base64 layers, gunzips, then parses the
// JSON.
value ReleaseOf(const std::string& secret) {
    const std::string data = YAML::Load(secret)["data"]["release"].as<std::string>();
    return value::parse(Gunzip(Unbase64(Unbase64(data))));
}

// The release restored as application rel of namespace dst.
const k8s_meta_t kTarget("rel", "HelmChart", "dst");

// Key of the version 2 record Secret in namespace src. Entries in a saved set are addressed by
// such full names, and the move must keep the key.
const std::string kRecordKey = K8sUtils::FullResourceName("src", "Secret", "sh.helm.release.v1.rel.v2");

// One parameter: a gtest-safe label, the manifest text as saved, and the text expected after
// moving to dst.
struct Moved {
    const char* name;
    std::string manifest;  // as Helm stored it
    std::string expected;  // as moved to dst
};

class MovedManifest : public ::testing::TestWithParam<Moved> {
protected:
    static void SetUpTestSuite() { nqtest::ConnectLibrary(); }
};

// Only metadata.namespace equal to the saved namespace changes, and a binding's subjects in it,
// written as it was written, and a ClusterRoleBinding's name, to the one the restore makes;
// every other character of Helm's text stays.
TEST_P(MovedManifest, NamesTheTarget) {
    // The same text serves as both manifest and hook, so the hook must be moved exactly like the
    // manifest.
    const Moved& c = GetParam();
    const k8s_manifests_t saved = {{kRecordKey, RecordSecret(c.manifest, c.manifest)}};
    k8s_manifests_t restored;
    const CYmError e = K8sUtils::MoveHelmRelease(kTarget, saved, restored);
    ASSERT_FALSE(e.IsError()) << c.name << ": " << e.AsString();
    // One record goes in, so exactly one entry must come out, under the same key.
    ASSERT_EQ(restored.size(), 1u) << c.name;
    EXPECT_EQ(restored[0].first, kRecordKey) << c.name;
    const value release = ReleaseOf(restored[0].second);
    EXPECT_EQ(release.at("namespace").as_string(), "dst") << c.name;
    EXPECT_EQ(release.at("manifest").as_string(), c.expected) << c.name;
    EXPECT_EQ(release.at("hooks").at(0).at("manifest").as_string(), c.expected) << c.name << ": its hook";
    // Fields the move has nothing to do with must come through unchanged, including their JSON
    // number types.
    EXPECT_EQ(release.at("version").as_integer(), 2) << c.name;
    EXPECT_EQ(release.at("config").at("ratio").as_double(), 0.5) << c.name;
    const YAML::Node secret = YAML::Load(restored[0].second);
    // The Secret's own wrapper keeps its type and its Helm labels; only the body inside is
    // rewritten.
    EXPECT_EQ(secret["type"].as<std::string>(), "helm.sh/release.v1") << c.name;
    EXPECT_EQ(secret["metadata"]["labels"]["version"].as<std::string>(), "2") << c.name;
    EXPECT_EQ(secret["metadata"]["labels"]["status"].as<std::string>(), "deployed") << c.name;
}

// Every case opens with a separator and Helm's source comment. The expected texts keep them, so
// text outside metadata must come through unchanged.
const std::string kSource = "---\n# Source: c/templates/conf.yaml\n";

// The cases cover plain, double-quoted and single-quoted flow-map namespaces, and a foreign
// namespace that stays. In the binding case no name map is passed, yet rel-view is expected as
// rel-rel-view; subjects in src move, while a User without a namespace and a subject in `other`
// stay. A document with no namespace stays unchanged.
INSTANTIATE_TEST_SUITE_P(
    Manifests, MovedManifest,
    ::testing::Values(
        Moved{"plain", kSource + "kind: ConfigMap\nmetadata:\n  name: conf\n  namespace: src\ndata: {ns: src}\n",
              kSource + "kind: ConfigMap\nmetadata:\n  name: conf\n  namespace: dst\ndata: {ns: src}\n"},
        Moved{"double quoted", kSource + "kind: ConfigMap\nmetadata:\n  name: conf\n  namespace: \"src\"\n",
              kSource + "kind: ConfigMap\nmetadata:\n  name: conf\n  namespace: \"dst\"\n"},
        Moved{"single quoted in a flow map", kSource + "kind: Secret\nmetadata: {name: s, namespace: 'src'}\n",
              kSource + "kind: Secret\nmetadata: {name: s, namespace: 'dst'}\n"},
        Moved{"another namespace stays",
              kSource + "kind: ConfigMap\nmetadata: {name: a, namespace: kube-system}\n---\n# Source: c/x\n"
                        "kind: ConfigMap\nmetadata: {name: b, namespace: src}\n",
              kSource + "kind: ConfigMap\nmetadata: {name: a, namespace: kube-system}\n---\n# Source: c/x\n"
                        "kind: ConfigMap\nmetadata: {name: b, namespace: dst}\n"},
        Moved{"bindings",
              kSource + "kind: ClusterRoleBinding\nmetadata: {name: rel-view}\nsubjects: [{kind: ServiceAccount, "
                        "name: sa, namespace: src}, {kind: User, name: u}]\n---\n# Source: c/x\nkind: RoleBinding\n"
                        "metadata: {name: rb, namespace: src}\nsubjects:\n- {kind: ServiceAccount, name: sa, "
                        "namespace: 'src'}\n- {kind: ServiceAccount, name: b, namespace: other}\n",
              kSource + "kind: ClusterRoleBinding\nmetadata: {name: rel-rel-view}\nsubjects: [{kind: ServiceAccount, "
                        "name: sa, namespace: dst}, {kind: User, name: u}]\n---\n# Source: c/x\nkind: RoleBinding\n"
                        "metadata: {name: rb, namespace: dst}\nsubjects:\n- {kind: ServiceAccount, name: sa, "
                        "namespace: 'dst'}\n- {kind: ServiceAccount, name: b, namespace: other}\n"},
        Moved{"none given", kSource + "kind: Service\nmetadata:\n  name: svc\n",
              kSource + "kind: Service\nmetadata:\n  name: svc\n"}),
    [](const ::testing::TestParamInfo<Moved>& info) {
        // gtest allows only letters, digits and '_' in parameter names, so "double quoted" becomes
        // double_quoted.
        std::string name = info.param.name;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// The release's objects carry the new namespace in Helm's mark; another release's objects,
// and a set already in its namespace, are left byte for byte.
TEST_F(HelmRecord, MarksAndWhatStays) {
    // A ConfigMap carrying Helm's release annotations for the given release and namespace, with a
    // quoted "8080" value.
    auto object = [](const std::string& release, const std::string& ns) {
        return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\n  annotations:\n    meta.helm.sh/release-name: " +
               release + "\n    meta.helm.sh/release-namespace: " + ns + "\ndata: {port: \"8080\"}\n";
    };
    // The record, an object of release rel, and an object of release `other`. The indexes used
    // below assume the output keeps this order.
    const k8s_manifests_t saved = {
        {kRecordKey, RecordSecret("kind: Service\nmetadata: {name: svc}\n", "")},
        {K8sUtils::FullResourceName("src", "ConfigMap", "mine"), object("rel", "src")},
        {K8sUtils::FullResourceName("src", "ConfigMap", "other"), object("other", "src")},
    };
    k8s_manifests_t restored;
    CYmError e = K8sUtils::MoveHelmRelease(kTarget, saved, restored);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    // Three entries in give three out, in the same order, so restored[1] is `mine` and restored[2]
    // is `other`'s object.
    ASSERT_EQ(restored.size(), 3u);
    const YAML::Node mine = YAML::Load(restored[1].second);
    EXPECT_EQ(mine["metadata"]["annotations"]["meta.helm.sh/release-namespace"].as<std::string>(), "dst");
    // yaml-cpp tags a quoted scalar "!", so this checks that rewriting the annotation did not turn
    // "8080" into a plain number.
    EXPECT_EQ(mine["data"]["port"].Tag(), "!") << "a quoted value stays quoted: " << restored[1].second;
    EXPECT_EQ(restored[2].second, saved[2].second) << "another release's object";

    k8s_manifests_t again;
    // The target namespace equals the saved one (src), so the output must equal the input.
    e = K8sUtils::MoveHelmRelease(k8s_meta_t("rel", "HelmChart", "src"), saved, again);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(again, saved) << "restored where it was saved, nothing changes";
}

// A document of Helm's text as the records keep it for an object another holds.
std::string HeldBy(const std::string& holder, const std::string& document) {
    // The header line names the holder. Every line of the document then gets a "#| " prefix, so
    // the text is kept but YAML sees only comments. For example, "a: 1\nb: 2\n" becomes the
    // header, "#| a: 1\n" and "#| b: 2\n".
    std::string held = "# nq-backup-admin/held: held by " + holder + " when this release was restored; left to it\n";
    std::stringstream lines(document);
    for (std::string line; std::getline(lines, line);) held += "#| " + line + "\n";
    return held;
}

// Moved to another namespace, the records name the release's namespaced objects, the binding
// the restore makes the copy (under the name chosen for it), and each object outside the
// namespace that the restore makes (not there) or finds marked as the copy's; one another
// holds is kept as comments, whatever its kind's scope, as the server tells it, or namespace.
// A hook of such an object is left out; such an object's Helm mark stays its holder's, where
// the copy's own mark names the copy.
TEST_F(HelmRecord, AnObjectOutsideTheNamespaceHasOneHolder) {
    // This test needs the cluster itself, because who holds each cluster-wide object is read from
    // what is live there.
    nqtest::TestCluster& cluster = nqtest::ConnectLibrary();
    // Unique names keep the cluster-wide objects of different runs apart.
    const std::string hook = nqtest::Unique("hook"), mine = nqtest::Unique("mine"), theirs = nqtest::Unique("theirs");
    const auto marks = [](const std::string& ns) {
        return "  annotations: {meta.helm.sh/release-name: rel, meta.helm.sh/release-namespace: " + ns + "}\n";
    };
    // Three live objects: a webhook configuration marked as src's release, a ClusterRole `mine`
    // already marked as the copy's in dst, and a ConfigMap in kube-public marked as src's.
    const std::string live =
        "apiVersion: admissionregistration.k8s.io/v1\nkind: ValidatingWebhookConfiguration\nmetadata:\n  name: " +
        hook + "\n" + marks("src") + "---\napiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n"
        "  name: " + mine + "\n" + marks("dst") + "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + theirs +
        "\n  namespace: kube-public\n" + marks("src");
    std::string out;
    // Written to a file under m_tmp; the path is shell-quoted before it goes on kubectl's command
    // line.
    ASSERT_EQ(cluster.kubectl("apply -f " + K8sUtils::ShellQuote(m_tmp.write("live.yaml", live)), &out), 0) << out;

    // Namespaced documents with no namespace written: a ConfigMap, and a Db, whose saved
    // definition below says Namespaced. Both are expected unchanged.
    const std::string kept = kSource + "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: conf}\n---\n# Source: c/x\n"
                                       "apiVersion: example.com/v1\nkind: Db\nmetadata: {name: main}\n";
    // Objects the restore makes or finds marked for the copy: a new ClusterRole with a stray
    // namespace: src, the CRD, a cluster-scoped Fleet, and `mine`, already marked dst.
    const std::string made = "---\n# Source: c/x\napiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\n"
                             "metadata: {name: " + nqtest::Unique("reader") + ", namespace: src}\n---\n# Source: c/x\n"
                             "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n"
                             "metadata: {name: dbs.example.com}\n---\n# Source: c/x\napiVersion: example.com/v1\n"
                             "kind: Fleet\nmetadata: {name: f}\n---\n# Source: c/x\n"
                             "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata: {name: " + mine +
                             "}\n";
    // Live and marked as src's, so it is expected to be kept only as comments.
    const std::string held = "# Source: c/x\napiVersion: admissionregistration.k8s.io/v1\n"
                             "kind: ValidatingWebhookConfiguration\nmetadata: {name: " + hook + "}\n";
    // Lives in another namespace and is held by src's release, so it is also expected as comments.
    const std::string elsewhere =
        "# Source: c/x\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: " + theirs + ", namespace: kube-public}\n";
    // Order: binding, kept, made, held, elsewhere. The expected text below follows the same order.
    const std::string manifest =
        "---\n# Source: c/x\napiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRoleBinding\n"
        "metadata: {name: rel-view}\nsubjects: [{kind: ServiceAccount, name: sa, namespace: src}]\n" + kept + made +
        "---\n" + held + "---\n" + elsewhere;
    // A CRD that tells a kind's scope; Db is Namespaced and Fleet is Cluster.
    const auto definition = [](const std::string& kind, const std::string& scope) {
        return "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata: {name: x}\nspec:\n"
               "  group: example.com\n  scope: " + scope + "\n  names: {kind: " + kind + "}\n";
    };
    // An RBAC object with Helm's mark for release rel of src.
    const auto marked = [&](const std::string& kind, const std::string& name) {
        return "apiVersion: rbac.authorization.k8s.io/v1\nkind: " + kind + "\nmetadata:\n  name: " + name + "\n" +
               marks("src");
    };
    // Indexes: 0 record, 1 and 2 CRDs, 3 a ClusterRole not in the cluster, 4 a Role, 5 the held
    // webhook configuration. mark() below reads 3, 4 and 5.
    const k8s_manifests_t saved = {
        {kRecordKey, RecordSecret(manifest, kSource + "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: h}\n")},
        {K8sUtils::FullResourceName("src", "CustomResourceDefinition", "dbs"), definition("Db", "Namespaced")},
        {K8sUtils::FullResourceName("src", "CustomResourceDefinition", "fleets"), definition("Fleet", "Cluster")},
        {K8sUtils::FullResourceName("src", "ClusterRole", "m"), marked("ClusterRole", nqtest::Unique("m"))},
        {K8sUtils::FullResourceName("src", "Role", "m"), marked("Role", "m")},
        {K8sUtils::FullResourceName("src", "ValidatingWebhookConfiguration", hook),
         "apiVersion: admissionregistration.k8s.io/v1\nkind: ValidatingWebhookConfiguration\nmetadata:\n  name: " +
             hook + "\n" + marks("src")},
    };
    k8s_manifests_t restored;
    // Maps the saved binding to the name the restore chose. With this map the manifest uses
    // rel-rel-view-dst rather than the rel-rel-view the MovedManifest case produces.
    const k8s_names_t bindings = {
        {K8sUtils::FullResourceName("src", "ClusterRoleBinding", "rel-view"), "rel-rel-view-dst"}};
    CYmError e = K8sUtils::MoveHelmRelease(kTarget, saved, restored, bindings);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    const value release = ReleaseOf(restored[0].second);
    // Only the first "namespace: src" in `made`, the new ClusterRole's, is expected to change; 14
    // is the length of "namespace: src".
    std::string movedMade = made;
    movedMade.replace(movedMade.find("namespace: src"), 14, "namespace: dst");
    EXPECT_EQ(release.at("manifest").as_string(),
              "---\n# Source: c/x\napiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRoleBinding\n"
              "metadata: {name: rel-rel-view-dst}\nsubjects: [{kind: ServiceAccount, name: sa, namespace: dst}]\n" +
                  kept + movedMade + "---\n" + HeldBy("release rel of namespace src", held) + "---\n" +
                  HeldBy("release rel of namespace src", elsewhere));
    // The single hook, ConfigMap h, is not held by anyone else.
    EXPECT_EQ(release.at("hooks").size(), 1u) << "a hook of its own object stays";
    // Reads the release-namespace annotation of restored entry i.
    const auto mark = [&](size_t i) {
        return YAML::Load(restored[i].second)["metadata"]["annotations"]["meta.helm.sh/release-namespace"]
            .as<std::string>();
    };
    EXPECT_EQ(mark(3), "dst") << "a ClusterRole the copy makes is the copy's";
    EXPECT_EQ(mark(4), "dst");
    EXPECT_EQ(mark(5), "src") << "one its holder keeps stays its holder's";

    // A hook of an object another holds is not the copy's; restored again where the object is
    // gone, the held document is the release's again, as it was.
    const std::string conf = kSource + "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: conf}\n";
    // A record whose only hook is the held webhook configuration; that hook must be dropped.
    const k8s_manifests_t hooked = {{kRecordKey, RecordSecret(conf, "---\n" + held)}};
    e = K8sUtils::MoveHelmRelease(kTarget, hooked, restored);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(ReleaseOf(restored[0].second).at("hooks").size(), 0u);
    // A record whose manifest already holds the commented form. Once the live object is deleted,
    // the move must turn it back into the plain document.
    const k8s_manifests_t copied = {
        {kRecordKey, RecordSecret(conf + "---\n" + HeldBy("release rel of namespace src", held), "")}};
    // The webhook configuration must be gone before the move for the document to be returned to
    // the release.
    ASSERT_EQ(cluster.kubectl("delete validatingwebhookconfiguration " + hook, &out), 0) << out;
    e = K8sUtils::MoveHelmRelease(kTarget, copied, restored);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(ReleaseOf(restored[0].second).at("manifest").as_string(), conf + "---\n" + held);
    // Cleans up the cluster-wide objects; failures are ignored because the checks are already
    // done.
    cluster.kubectl("delete clusterrole " + mine, &out);
    cluster.kubectl("delete configmap -n kube-public " + theirs, &out);
}

// A kind the cluster does not serve cannot be told cluster-wide or not: the records of the
// revision restored fail the restore before anything is made, an older revision's name it as
// they were written.
TEST_F(HelmRecord, AKindNotServedIsNoAnswer) {
    nqtest::ConnectLibrary();
    // Gadget is a kind the test cluster does not serve.
    const std::string gadget = kSource + "apiVersion: example.com/v1\nkind: Gadget\nmetadata: {name: g}\n";
    const std::string conf = kSource + "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: conf, namespace: src}\n";
    k8s_manifests_t restored;
    // The only record is the revision being restored, so the unknown kind fails the whole move
    // with errno 22.
    CYmError e = K8sUtils::MoveHelmRelease(kTarget, {{kRecordKey, RecordSecret(gadget, "")}}, restored);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << e.AsString();
    EXPECT_NE(e.AsString().find("does not serve Gadget in example.com/v1"), std::string::npos) << e.AsString();
    // v1, an older revision, holds Gadget and conf; v2 (kRecordKey, the one restored) holds only
    // conf. An unknown kind in an older revision must not fail the move.
    const k8s_manifests_t two = {
        {K8sUtils::FullResourceName("src", "Secret", "sh.helm.release.v1.rel.v1"), RecordSecret(gadget + conf, "", true, 1)},
        {kRecordKey, RecordSecret(conf, "")}};
    e = K8sUtils::MoveHelmRelease(kTarget, two, restored);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    // rfind picks conf's namespace, the only one in the text; Gadget's document has none and stays
    // as written.
    std::string moved = gadget + conf;
    moved.replace(moved.rfind("namespace: src"), 14, "namespace: dst");
    // restored[0] is the v1 record, because output keeps input order.
    EXPECT_EQ(ReleaseOf(restored[0].second).at("manifest").as_string(), moved);
}

// A record that helm would read without gzip (a plain JSON body) is read too.
TEST_F(HelmRecord, PlainBodyIsRead) {
    // gzipped = false: the body is base64 of plain JSON under the Secret's base64.
    const k8s_manifests_t saved = {{kRecordKey, RecordSecret("kind: Service\nmetadata: {name: svc, namespace: src}\n",
                                                             "", false)}};
    k8s_manifests_t restored;
    const CYmError e = K8sUtils::MoveHelmRelease(kTarget, saved, restored);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    const value release = ReleaseOf(restored[0].second);
    EXPECT_EQ(release.at("namespace").as_string(), "dst");
    // No source comment here, so the namespace inside a flow map is the only change.
    EXPECT_EQ(release.at("manifest").as_string(), "kind: Service\nmetadata: {name: svc, namespace: dst}\n");
}

}  // namespace
