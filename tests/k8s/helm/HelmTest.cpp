// The kubeconfig written for helm, the helm commands and the objects of a Helm release:
// a real release installed with the real helm, and a recording stand-in for the tool where
// the test must see exactly what reached it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cpprest/asyncrt_utils.h>
#include <cpprest/http_client.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/RJError.h"
#include "host/standin/HostTestControl.h"
#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/manifests/ExportTestSupport.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedValue.h"

namespace {

using exporttest::Apply;
using exporttest::ReadFile;
using exporttest::TempDir;
using exporttest::Unique;

using nqtest::ScopedEnv;
using nqtest::ScopedValue;

// Names of the entries directly in dir; TearDown uses this to require an empty folder.
std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

std::string Decode(const std::string& base64) {
    const auto bytes = utility::conversions::from_base64(base64);
    return std::string(bytes.begin(), bytes.end());
}

std::string Encode(const std::string& text) {
    return utility::conversions::to_base64(std::vector<unsigned char>(text.begin(), text.end()));
}

std::string Sanitized(std::string text) {
    for (char& c : text)
        if (c == ':' || c == '/') c = '_';
    return text;
}

class Helm : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nqtest::ConnectLibrary(); }
    // Each test gets a fresh folder as tmp_dir (with a trailing slash), and auth_user is cleared
    // so the connection's own credentials apply unless a test sets an account.
    void SetUp() override {
        m_tmp = std::make_unique<TempDir>();
        m_tmpDir = std::make_unique<ScopedValue<std::string>>(k8s_config_t::tmp_dir, m_tmp->path() + "/");
        m_authUser = std::make_unique<ScopedValue<std::string>>(k8s_config_t::auth_user, std::string());
    }
    // No kubeconfig may be left behind. The settings are restored before the folder is removed, in
    // reverse order of SetUp.
    void TearDown() override {
        EXPECT_TRUE(Files(m_tmp->path()).empty()) << "a kubeconfig written for helm was left behind";
        m_authUser.reset();
        m_tmpDir.reset();
        m_tmp.reset();
    }
    nqtest::TestCluster& cluster() { return nqtest::SharedCluster(); }
    const std::string& tmp() const { return m_tmp->path(); }

    std::unique_ptr<TempDir> m_tmp;
    std::unique_ptr<ScopedValue<std::string>> m_tmpDir, m_authUser;
};

// ---- the kubeconfig ----

struct KubeConfigView {
    // Reads the first cluster, user and context entries of a written kubeconfig.
    YAML::Node doc;
    std::string server() const { return doc["clusters"][0]["cluster"]["server"].as<std::string>(); }
    std::string ca() const {
        // An absent key reads as "<absent>", so a case expecting "" requires the key to be present
        // and empty.
        const YAML::Node ca = doc["clusters"][0]["cluster"]["certificate-authority-data"];
        return ca.IsDefined() ? ca.as<std::string>() : std::string("<absent>");
    }
    std::string token() const { return doc["users"][0]["user"]["token"].as<std::string>(); }
    std::string ns() const {
        const YAML::Node ns = doc["contexts"][0]["context"]["namespace"];
        return ns.IsDefined() ? ns.as<std::string>() : std::string();
    }
};

// None of these values names a service account the cluster holds: empty, no separator, empty name,
// wrong case, extra fields and an unknown account. Each falls back to the connection's
// credentials.
TEST_F(Helm, KubeConfigFromTheConnection) {
    // Not a service account, or one the cluster does not hold: the connection's own credentials.
    const char* users[] = {"", "plain", "|ServiceAccount", "x|serviceaccount", "x|ServiceAccount|more",
                           "nq-no-such-account|ServiceAccount"};
    std::vector<std::string> paths;
    for (const char* user : users) {
        ScopedValue<std::string> auth(k8s_config_t::auth_user, user);
        std::string path;
        CYmError err = K8sUtils::GetKubeConfig(path);
        ASSERT_FALSE(err.IsError()) << user << ": " << err.AsString();
        ASSERT_FALSE(path.empty()) << user;
        // Expected name: tmp_dir, the sanitized URL plus "_connection", a dot, then a suffix that
        // is not empty.
        const std::string stem = tmp() + "/" + Sanitized(cluster().url() + "_connection") + ".";
        EXPECT_EQ(path.rfind(stem, 0), 0u) << user << ": " << path;
        EXPECT_GT(path.size(), stem.size()) << user << ": an unpredictable suffix";
        struct stat st {};
        // lstat, so a symlink would fail S_ISREG. The mode must be exactly 0600, with no set-id or
        // sticky bits.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << user;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << user;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << user;
        KubeConfigView view{YAML::Load(ReadFile(path))};
        EXPECT_EQ(view.doc["apiVersion"].as<std::string>(), "v1");
        EXPECT_EQ(view.doc["kind"].as<std::string>(), "Config");
        EXPECT_EQ(view.doc["current-context"].as<std::string>(), "ctx");
        EXPECT_EQ(view.server(), cluster().url()) << user;
        EXPECT_EQ(view.token(), cluster().token()) << user;
        // The CA data must decode to a PEM containing the start of the cluster's CA.
        EXPECT_NE(Decode(view.ca()).find(cluster().caPem().substr(0, 60)), std::string::npos) << user;
        // The file works: the real kubectl reaches the test cluster with it.
        std::string out;
        // The real kubectl must reach the cluster with nothing but this file.
        EXPECT_FALSE(K8sUtils::Shell(std::string(NQ_TOOLS_BIN) + "/kubectl --kubeconfig " + K8sUtils::ShellQuote(path) +
                                         " get namespace default -o name",
                                     out)
                         .IsError())
            << out;
        EXPECT_EQ(out, "namespace/default\n");
        paths.push_back(path);
    }
    // After sorting, std::unique returns a point before end() when any two calls got the same
    // path.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end()) << "every call has its own file";
    // The test removes its own files, because TearDown requires the folder to be empty.
    for (const auto& path : paths) ::unlink(path.c_str());
}

// Two accounts: one whose token secret also holds ca.crt, and one whose secret holds only a token.
TEST_F(Helm, KubeConfigFromTheAccountSecret) {
    const std::string ns = cluster().newNamespace("helmsa");
    const std::string account = Unique("nq-sa");
    const std::string noCa = Unique("nq-sa-noca");
    const std::string ca = cluster().caPem();
    Apply(cluster(),
          "apiVersion: v1\nkind: Secret\nmetadata: {name: tok, namespace: " + ns + "}\ndata:\n  token: " +
              Encode("account-token") + "\n  ca.crt: " + Encode(ca) + "\n---\n" +
              "apiVersion: v1\nkind: Secret\nmetadata: {name: tok2, namespace: " + ns + "}\ndata:\n  token: " +
              Encode("token-two") + "\n---\n" +
              "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: " + account + ", namespace: " + ns +
              "}\nsecrets: [{name: tok}]\n---\n" +
              "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: " + noCa + ", namespace: " + ns +
              "}\nsecrets: [{name: tok2}]\n",
          "account and its token secret");
    // Expected values: the decoded token, the CA as base64 (or present but empty when the secret
    // has none), and the account's namespace as the context namespace.
    struct Case {
        std::string account, token, ca, ns;
    } cases[] = {
        {account, "account-token", Encode(ca), ns},
        {noCa, "token-two", "", ns},
    };
    for (const auto& c : cases) {
        ScopedValue<std::string> auth(k8s_config_t::auth_user, c.account + "|ServiceAccount");
        std::string path;
        CYmError err = K8sUtils::GetKubeConfig(path);
        ASSERT_FALSE(err.IsError()) << c.account << ": " << err.AsString();
        // With an account, its name replaces "_connection" in the file name.
        const std::string stem = tmp() + "/" + Sanitized(cluster().url() + "_" + c.account) + ".";
        EXPECT_EQ(path.rfind(stem, 0), 0u) << path;
        KubeConfigView view{YAML::Load(ReadFile(path))};
        EXPECT_EQ(view.server(), cluster().url());
        EXPECT_EQ(view.token(), c.token);
        EXPECT_EQ(view.ca(), c.ca);
        EXPECT_EQ(view.ns(), c.ns);
        ::unlink(path.c_str());
    }
}

// The same account name in two namespaces, and an account listing no secrets.
TEST_F(Helm, KubeConfigAccountEdgeCases) {
    const std::string first = cluster().newNamespace("helmsa1");
    const std::string second = cluster().newNamespace("helmsa2");
    const std::string twice = Unique("nq-sa-twice");
    const std::string bare = Unique("nq-sa-bare");
    for (const std::string& ns : {first, second})
        Apply(cluster(),
              "apiVersion: v1\nkind: Secret\nmetadata: {name: tok, namespace: " + ns + "}\ndata:\n  token: " +
                  Encode("token-of-" + ns) + "\n---\napiVersion: v1\nkind: ServiceAccount\nmetadata: {name: " + twice +
                  ", namespace: " + ns + "}\nsecrets: [{name: tok}]\n",
              "account " + ns);
    Apply(cluster(), "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: " + bare + ", namespace: " + first + "}\n",
          "account without secrets");
    std::string listedFirst;
    // kubectl's first listed namespace is the one GetKubeConfig is expected to choose.
    ASSERT_EQ(cluster().kubectl("get sa -A --field-selector metadata.name=" + twice +
                                    " -o jsonpath='{.items[0].metadata.namespace}'",
                                &listedFirst),
              0)
        << listedFirst;

    struct Case {
        const char* what;
        std::string account, token, ns;
    } cases[] = {
        {"found in two namespaces: the first listed", twice, "token-of-" + listedFirst, listedFirst},
        // Clusters since 1.24 make no token secret: the connection's own credentials serve.
        {"an account without secrets", bare, cluster().token(), ""},
    };
    for (const auto& c : cases) {
        ScopedValue<std::string> auth(k8s_config_t::auth_user, c.account + "|ServiceAccount");
        std::string path;
        CYmError err = K8sUtils::GetKubeConfig(path);
        ASSERT_FALSE(err.IsError()) << c.what << ": " << err.AsString();
        KubeConfigView view{YAML::Load(ReadFile(path))};
        EXPECT_EQ(view.token(), c.token) << c.what;
        EXPECT_EQ(view.ns(), c.ns) << c.what;
        ::unlink(path.c_str());
    }
}

TEST_F(Helm, KubeConfigFailures) {
    {
        // A tmp_dir that does not exist makes the file impossible to create; the error names this,
        // and path stays untouched.
        ScopedValue<std::string> dir(k8s_config_t::tmp_dir, tmp() + "/missing-folder/");
        std::string path = "unchanged";
        CYmError err = K8sUtils::GetKubeConfig(path);
        ASSERT_TRUE(err.IsError());
        EXPECT_NE(err.AsString().find("cannot create kubeconfig for helm"), std::string::npos) << err.AsString();
        EXPECT_EQ(path, "unchanged");
    }
    {
        // The current client is saved and restored right after the call, before any ASSERT can
        // return early and leave none installed.
        const auto bundle = k8sclient::Current();
        k8sclient::Install(nullptr);
        std::string path;
        CYmError err = K8sUtils::GetKubeConfig(path);
        k8sclient::Install(bundle);
        ASSERT_TRUE(err.IsError());
        EXPECT_NE(err.AsString().find("not connected"), std::string::npos) << err.AsString();
        EXPECT_TRUE(path.empty());
    }
}

// Basic auth becomes username and password, and disabled certificate checking becomes
// insecure-skip-tls-verify with no CA. A token like 0123 must be written quoted (tag "!"), so YAML
// does not read it as a number.
TEST_F(Helm, KubeConfigCarriesOtherCredentialForms) {
    const auto bundle = k8sclient::Current();
    struct Case {
        const char* what;
        std::string authorization;
        bool validate;
        std::function<void(const YAML::Node& user, const YAML::Node& cluster)> check;
    } cases[] = {
        {"basic", "Basic " + Encode("alice:s3cret"), true,
         [](const YAML::Node& user, const YAML::Node&) {
             EXPECT_EQ(user["username"].as<std::string>(), "alice");
             EXPECT_EQ(user["password"].as<std::string>(), "s3cret");
         }},
        {"no validation", "Bearer t0", false,
         [](const YAML::Node& user, const YAML::Node& cluster) {
             EXPECT_EQ(user["token"].as<std::string>(), "t0");
             EXPECT_EQ(cluster["insecure-skip-tls-verify"].as<std::string>(), "true");
             EXPECT_FALSE(cluster["certificate-authority-data"].IsDefined());
         }},
        {"a token that reads as a number stays a string", "Bearer 0123", true,
         [](const YAML::Node& user, const YAML::Node&) { EXPECT_EQ(user["token"].Tag(), "!"); }},
    };
    // Each case builds a client with its authorization header and validation flag, installs it
    // only for the call, then restores the saved one.
    for (const auto& c : cases) {
        auto client = nqtest::MakeApiClient(cluster());
        client->getConfiguration()->setApiKey("authorization", c.authorization);
        client->getConfiguration()->getHttpConfig().set_validate_certificates(c.validate);
        k8sclient::Install(std::make_shared<k8sclient>(client));
        std::string path;
        CYmError err = K8sUtils::GetKubeConfig(path);
        k8sclient::Install(bundle);
        ASSERT_FALSE(err.IsError()) << c.what << ": " << err.AsString();
        const YAML::Node doc = YAML::Load(ReadFile(path));
        c.check(doc["users"][0]["user"], doc["clusters"][0]["cluster"]);
        ::unlink(path.c_str());
    }
}

// ---- helm, through a stand-in that records what reached it ----

// Prints `manifest` for "get manifest"; records its arguments one per line, and the
// kubeconfig's path, mode and text as the command saw them.
class RecordingHelm {
public:
    // The script answers "version" at once so a probe succeeds. For other commands it records
    // arguments one per line, the KUBECONFIG path, its octal mode, a copy of the file and the
    // environment, prints `manifest`, and exits with HELM_EXIT, or 0 when unset.
    explicit RecordingHelm(const std::string& manifest) {
        m_dir.write("manifest", manifest);
        const std::string script = "#!/bin/sh\n"
                                   "[ \"$1\" = version ] && { echo v3.0.0-recording; exit 0; }\n"
                                   "rec=" + K8sUtils::ShellQuote(m_dir.path()) + "\n"
                                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$rec/args\"\n"
                                   "printf '%s' \"$KUBECONFIG\" > \"$rec/path\"\n"
                                   "stat -c %a \"$KUBECONFIG\" > \"$rec/mode\"\n"
                                   "cp \"$KUBECONFIG\" \"$rec/kubeconfig\"\n"
                                   "env > \"$rec/env\"\n"
                                   "cat \"$rec/manifest\"\n"
                                   "exit \"${HELM_EXIT:-0}\"\n";
        // Placed under bin/ and made executable. PATH is prefixed with that folder, so this helm
        // is found first.
        const std::string path = m_dir.write("bin/helm", script);
        ::chmod(path.c_str(), 0755);
        m_path = std::make_unique<ScopedEnv>("PATH", m_dir.path() + "/bin:" + std::getenv("PATH"));
    }
    std::string read(const std::string& name) const { return ReadFile(m_dir.path() + "/" + name); }

private:
    // m_dir is declared before m_path, so m_path is destroyed first and PATH is restored before
    // the folder is removed.
    TempDir m_dir;
    std::unique_ptr<ScopedEnv> m_path;
};

// The name holds quotes, ';', $(...) and backticks, and the namespace holds spaces and quotes. The
// args file shows each value reached helm as exactly one argument, and the marker file shows
// nothing ran.
TEST_F(Helm, ValuesReachHelmAsOneArgumentEach) {
    RecordingHelm helm("");
    // HELM_KUBEAPISERVER is set in this process but must be absent from helm's environment
    // (checked below), so only the written kubeconfig chooses the server.
    ScopedEnv redirect("HELM_KUBEAPISERVER", "https://127.0.0.1:1");
    const std::string marker = tmp() + "-injected";
    const k8s_meta_t release("it's; touch " + marker + " && echo $(id) `id` \"q\"", "HelmChart", "ns with space;'x'");
    std::vector<k8s_meta_t> objects;
    CYmError err = K8sUtils::GetHelmConfigs(release, objects);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // One line per argument: get, manifest, the name, -n, the namespace.
    EXPECT_EQ(helm.read("args"), "get\nmanifest\n" + release.name + "\n-n\n" + release.ns + "\n");
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a value ran as a command";
    EXPECT_EQ(helm.read("mode"), "600\n");
    EXPECT_EQ(helm.read("path").rfind(tmp() + "/", 0), 0u) << helm.read("path");
    // The kubeconfig existed while helm ran (its mode and copy were recorded) and must be gone
    // after.
    EXPECT_NE(::access(helm.read("path").c_str(), F_OK), 0) << "the kubeconfig is removed once helm has ended";
    KubeConfigView view{YAML::Load(helm.read("kubeconfig"))};
    EXPECT_EQ(view.server(), cluster().url());
    EXPECT_EQ(view.token(), cluster().token());
    EXPECT_EQ(helm.read("env").find("HELM_KUBEAPISERVER"), std::string::npos) << "helm is pointed at our cluster only";
    EXPECT_TRUE(objects.empty());
}

TEST_F(Helm, ManifestDocuments) {
    struct Case {
        const char* what;
        std::string manifest;
        int32_t errNo;  // 0: success
        std::vector<std::string> objects;  // kind/name/namespace
    };
    // errNo -1 marks YAML that does not parse and an object without a name. A missing or null
    // namespace becomes the release's rel-ns, documents that are not maps are skipped, duplicates
    // are kept, and "---" inside a value never splits a document.
    const std::vector<Case> cases = {
        {"empty manifest", "", 0, {}},
        {"leading separator, comment-only and empty documents, a cluster-scoped object",
         "---\n# Source: c/templates/empty.yaml\n---\n\n---\n# Source: c/templates/cm.yaml\napiVersion: v1\nkind: ConfigMap\n"
         "metadata:\n  name: cm\n  namespace: other\n---\n# Source: c/templates/cr.yaml\nkind: ClusterRole\nmetadata:\n"
         "  name: role\n",
         0, {"ConfigMap/cm/other", "ClusterRole/role/rel-ns"}},
        {"one document without a separator", "kind: Secret\nmetadata:\n  name: s\n", 0, {"Secret/s/rel-ns"}},
        {"the same object twice is recorded twice", "kind: Secret\nmetadata:\n  name: s\n---\nkind: Secret\nmetadata:\n  name: s\n",
         0, {"Secret/s/rel-ns", "Secret/s/rel-ns"}},
        {"a null namespace is the release's", "kind: Secret\nmetadata:\n  name: s\n  namespace:\n", 0, {"Secret/s/rel-ns"}},
        {"a document that is no map is skipped", "- a\n- b\n---\nplain text\n---\nkind: Secret\nmetadata:\n  name: s\n", 0,
         {"Secret/s/rel-ns"}},
        {"YAML that does not parse is an error", "kind: Secret\nmetadata: {name: [\n", -1, {}},
        {"an object without a name is an error", "kind: List\nitems: []\n", -1, {}},
        {"three dashes inside a value are its text, not a separator",
         "---\n# Source: c/templates/cm.yaml\nkind: ConfigMap\nmetadata:\n  name: spring\ndata:\n  application.yml: |\n"
         "    spring: {profiles: a}\n    ---\n    spring: {profiles: b}\n    ---\n  plain: a---\n---\nkind: Secret\n"
         "metadata:\n  name: s\n---",
         0, {"ConfigMap/spring/rel-ns", "Secret/s/rel-ns"}},
    };
    for (const auto& c : cases) {
        RecordingHelm helm(c.manifest);
        std::vector<k8s_meta_t> objects = {k8s_meta_t("before", "Pod", "x")};
        CYmError err = K8sUtils::GetHelmConfigs(k8s_meta_t("rel", "HelmChart", "rel-ns"), objects);
        std::vector<std::string> got;
        // Index 0 is the pre-existing entry, so only appended objects are compared.
        for (size_t i = 1; i < objects.size(); ++i)
            got.push_back(objects[i].kind + "/" + objects[i].name + "/" + objects[i].ns);
        ASSERT_EQ(objects.front().name, "before") << c.what;
        if (c.errNo == 0) {
            EXPECT_FALSE(err.IsError()) << c.what << ": " << err.AsString();
        } else {
            ASSERT_TRUE(err.IsError()) << c.what;
            EXPECT_EQ(RJErrorUtil::GetErrNo(err), c.errNo) << c.what;
        }
        EXPECT_EQ(got, c.objects) << c.what;
    }
}

TEST_F(Helm, FailingManifestCommand) {
    RecordingHelm helm("Error: release: not found\n");
    ScopedEnv failing("HELM_EXIT", "1");
    std::vector<k8s_meta_t> objects;
    CYmError err = K8sUtils::GetHelmConfigs(k8s_meta_t("rel", "HelmChart", "ns"), objects);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(err), 256);
    EXPECT_NE(err.AsString().find("returned error [Error: release: not found\n]"), std::string::npos) << err.AsString();
    EXPECT_TRUE(objects.empty());
    EXPECT_NE(::access(helm.read("path").c_str(), F_OK), 0) << "removed after a failure too";
}

// True while the process exists and has not ended (a zombie has ended).
bool Alive(pid_t pid) {
    // Reads /proc/<pid>/stat; when the process is gone the text is empty and the result is false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The process name sits in parentheses and may itself contain ')', so the last one is used;
    // the state letter comes after a following space.
    const size_t name = text.rfind(')');
    if (name == std::string::npos || name + 2 >= text.size()) return false;
    const char state = text[name + 2];
    // Z (zombie) and X (dead) count as ended.
    return state != 'Z' && state != 'X';
}

TEST_F(Helm, HelmThatNeverEndsIsKilledAtTheLimit) {
    TempDir dir;
    const std::string rec = K8sUtils::ShellQuote(dir.path());
    const std::string path = dir.write("bin/helm", "#!/bin/sh\n"
                                                   "echo $$ > " + rec + "/helm.pid\n"
                                                   "echo 'Error: the cluster does not answer' >&2\n"
                                                   "sleep 1000 &\n"
                                                   "echo $! > " + rec + "/sleep.pid\n"
                                                   "wait\n");
    ::chmod(path.c_str(), 0755);
    ScopedEnv onPath("PATH", dir.path() + "/bin:" + std::getenv("PATH"));
    ScopedValue<int> limit(k8s_config_t::idle_timeout, 2);
    std::string output;
    CYmError err = K8sUtils::RunHelm({"get", "manifest", "rel", "-n", "ns"}, output);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(err), -1);
    EXPECT_NE(err.AsString().find("did not end within 2 s and was killed"), std::string::npos) << err.AsString();
    EXPECT_NE(err.AsString().find("Error: the cluster does not answer"), std::string::npos) << err.AsString();
    // The stand-in and what it started are gone (SIGKILL takes effect when they next run).
    for (const char* name : {"helm.pid", "sleep.pid"}) {
        const pid_t pid = std::stoi(ReadFile(dir.path() + "/" + name));
        for (int i = 0; i < 500 && Alive(pid); ++i) ::usleep(10000);
        EXPECT_FALSE(Alive(pid)) << name;
    }
}

// PATH is only an empty folder, so no helm is found: errno 95, and the vector keeps its one entry
// with nothing added.
TEST_F(Helm, MissingHelm) {
    TempDir empty;
    ScopedEnv path("PATH", empty.path());
    std::vector<k8s_meta_t> objects = {k8s_meta_t("kept", "Pod", "x")};
    CYmError err = K8sUtils::GetHelmConfigs(k8s_meta_t("rel", "HelmChart", "ns"), objects);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(err), 95);
    EXPECT_NE(err.AsString().find("helm is missing"), std::string::npos) << err.AsString();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].name, "kept");
}

// ---- a real release ----

const char kChart[] = "apiVersion: v2\nname: nqdemo\nversion: 0.1.0\n";
// Both objects carry the managed-by and instance labels. GetChartApps finds the Deployment by
// these labels, and the pods by the template's labels.
const char kTemplates[] = R"(---
apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ .Release.Name }}-settings
  labels: {app.kubernetes.io/managed-by: Helm, app.kubernetes.io/instance: {{ .Release.Name }}}
data: {port: "8080"}
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: {{ .Release.Name }}-web
  labels: {app.kubernetes.io/managed-by: Helm, app.kubernetes.io/instance: {{ .Release.Name }}}
spec:
  replicas: 1
  selector: {matchLabels: {app: {{ .Release.Name }}-web}}
  template:
    metadata:
      labels: {app: {{ .Release.Name }}-web, app.kubernetes.io/managed-by: Helm, app.kubernetes.io/instance: {{ .Release.Name }}}
    spec:
      containers: [{name: web, image: busybox, command: [sleep, "3600"]}]
)";

// Installed with the real helm and the cluster's own kubeconfig. empty.yaml renders to nothing, so
// the manifest holds exactly two objects.
TEST_F(Helm, RealRelease) {
    const std::string ns = cluster().newNamespace("helmrel");
    const std::string release = "nqrel";
    TempDir chart;
    chart.write("Chart.yaml", kChart);
    chart.write("templates/app.yaml", kTemplates);
    chart.write("templates/empty.yaml", "{{- if false }}\nkind: Nothing\n{{- end }}\n");
    std::string out;
    CYmError installed = K8sUtils::Shell(std::string(NQ_TOOLS_BIN) + "/helm --kubeconfig " +
                                             K8sUtils::ShellQuote(cluster().kubeconfig()) + " install " + release + " " +
                                             K8sUtils::ShellQuote(chart.path()) + " -n " + ns + " 2>&1",
                                         out);
    ASSERT_FALSE(installed.IsError()) << out;

    std::vector<k8s_meta_t> objects;
    CYmError err = K8sUtils::GetHelmConfigs(k8s_meta_t(release, "HelmChart", ns), objects);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    std::vector<std::string> got;
    for (const auto& o : objects) got.push_back(o.kind + "/" + o.name + "/" + o.ns);
    // Manifest order is kept: the ConfigMap first, then the Deployment.
    EXPECT_EQ(got, (std::vector<std::string>{"ConfigMap/nqrel-settings/" + ns, "Deployment/nqrel-web/" + ns}));

    // The labelled workloads: the manifest's Deployment is not added again; its pods are.
    err = K8sUtils::GetChartApps(k8s_meta_t(release, "HelmChart", ns), objects);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // After GetChartApps the Deployment, already listed from the manifest, must appear once; pods
    // may be added, and everything stays in the release's namespace.
    size_t deployments = 0, pods = 0;
    for (const auto& o : objects) {
        deployments += o.kind == "Deployment";
        pods += o.kind == "Pod";
        EXPECT_EQ(o.ns, ns);
    }
    EXPECT_EQ(deployments, 1u);
    // A second call over the same vector must add nothing, since every labelled workload is
    // already in it.
    const size_t before = objects.size();
    err = K8sUtils::GetChartApps(k8s_meta_t(release, "HelmChart", ns), objects);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(objects.size(), before) << "nothing the vector holds is added twice";

    // Without labelled workloads nothing is added.
    std::vector<k8s_meta_t> none;
    err = K8sUtils::GetChartApps(k8s_meta_t("other", "HelmChart", ns), none);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_TRUE(none.empty());

    // A name helm refuses reaches it whole and runs nothing.
    const std::string marker = tmp() + "-injected";
    std::vector<k8s_meta_t> nothing;
    // Helm rejects this name (exit 1, hence 256). It reaches helm as one argument, so the embedded
    // touch never runs.
    err = K8sUtils::GetHelmConfigs(k8s_meta_t("x'; touch " + marker + "; '", "HelmChart", ns), nothing);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(err), 256) << err.AsString();
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
    EXPECT_TRUE(nothing.empty());
}

}  // namespace

namespace {

// ---- labelled workloads ----

const char kLabels[] = "{app.kubernetes.io/managed-by: Helm, app.kubernetes.io/instance: rel}";

// The GET requests, each with its query decoded, in the order they reached the cluster.
std::vector<std::string> Listed(const std::vector<nqtest::RequestRecord>& requests) {
    std::vector<std::string> paths;
    for (const auto& r : requests)
        if (r.method == "GET") paths.push_back(r.path + (r.query.empty() ? "" : "?" + web::uri::decode(r.query)));
    return paths;
}

// A Deployment and a StatefulSet labelled for rel, plus a Deployment labelled for rel2 that must
// not be listed.
TEST_F(Helm, ChartAppsListsInOrderAndStopsAtAFailure) {
    const std::string ns = cluster().newNamespace("chartapps");
    Apply(cluster(),
          std::string("apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: web, namespace: ") + ns + ", labels: " +
              kLabels + "}\nspec:\n  replicas: 0\n  selector: {matchLabels: {app: web}}\n  template:\n    metadata: {labels: {app: web}}\n"
              "    spec: {containers: [{name: c, image: busybox}]}\n---\n"
              "apiVersion: apps/v1\nkind: StatefulSet\nmetadata: {name: db, namespace: " + ns + ", labels: " + kLabels +
              "}\nspec:\n  replicas: 0\n  serviceName: db\n  selector: {matchLabels: {app: db}}\n  template:\n"
              "    metadata: {labels: {app: db}}\n    spec: {containers: [{name: c, image: busybox}]}\n---\n"
              "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: other, namespace: " + ns +
              ", labels: {app.kubernetes.io/managed-by: Helm, app.kubernetes.io/instance: rel2}}\nspec:\n  replicas: 0\n"
              "  selector: {matchLabels: {app: o}}\n  template:\n    metadata: {labels: {app: o}}\n"
              "    spec: {containers: [{name: c, image: busybox}]}\n",
          "labelled workloads");
    const k8s_meta_t release("rel", "HelmChart", ns);
    const std::string selector = "labelSelector=app.kubernetes.io/managed-by=Helm,app.kubernetes.io/instance=rel";

    long before = cluster().lastRequest();
    std::vector<k8s_meta_t> objects;
    CYmError err = K8sUtils::GetChartApps(release, objects);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    std::vector<std::string> got;
    for (const auto& o : objects) got.push_back(o.kind + "/" + o.name + "/" + o.ns);
    EXPECT_EQ(got, (std::vector<std::string>{"Deployment/web/" + ns, "StatefulSet/db/" + ns}));
    std::vector<std::string> lists = Listed(cluster().requests(before));
    // Expected order: deployments, statefulsets, daemonsets and pods, each with the release
    // selector, then the /apis/ group probe last.
    ASSERT_EQ(lists.size(), 5u) << "four lists and the group probe, without OpenShift";
    const std::vector<std::string> expected = {
        "/apis/apps/v1/namespaces/" + ns + "/deployments", "/apis/apps/v1/namespaces/" + ns + "/statefulsets",
        "/apis/apps/v1/namespaces/" + ns + "/daemonsets", "/api/v1/namespaces/" + ns + "/pods"};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lists[i].substr(0, lists[i].find('?')), expected[i]);
        EXPECT_NE(lists[i].find(selector), std::string::npos) << lists[i];
    }
    EXPECT_EQ(lists[4], "/apis/");

    // The DaemonSet list fails: what came before stays, no Pod list is made.
    nqtest::Fault fault;
    // The DaemonSet list answers 500.
    fault.method = "GET";
    fault.path = "/apis/apps/v1/namespaces/" + ns + "/daemonsets";
    fault.status = 500;
    cluster().addFault(fault);
    // Exactly one log line is expected for the failed list.
    hoststub::CaptureLog log;
    before = cluster().lastRequest();
    std::vector<k8s_meta_t> partial;
    err = K8sUtils::GetChartApps(release, partial);
    // Faults are cleared right after the call, before any ASSERT can return early.
    cluster().clearFaults();
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(RJErrorUtil::GetErrNo(err), -1);
    EXPECT_NE(err.AsString().find("api failed"), std::string::npos) << err.AsString();
    // The Deployment and StatefulSet found before the failure stay. Only three GETs were made,
    // with no Pod list and no probe.
    EXPECT_EQ(partial.size(), 2u);
    EXPECT_EQ(Listed(cluster().requests(before)).size(), 3u);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(Helm, ChartAppsListsDeploymentConfigsOnOpenShift) {
    const std::string ns = cluster().newNamespace("chartos");
    // Turns on the cluster's OpenShift switch for this test; it is switched off again right after
    // the second call.
    cluster().setSwitch("openshift", true);
    int code = 0;
    web::json::value dc = web::json::value::parse(
        R"({"apiVersion":"apps.openshift.io/v1","kind":"DeploymentConfig","metadata":{"name":"dc","labels":)"
        R"({"app.kubernetes.io/managed-by":"Helm","app.kubernetes.io/instance":"rel"}},)"
        R"("spec":{"replicas":0,"selector":{"app":"dc"},"template":{"metadata":{"labels":{"app":"dc"}},)"
        R"("spec":{"containers":[{"name":"c","image":"busybox"}]}}}})");
    cluster().api("POST", "/apis/apps.openshift.io/v1/namespaces/" + ns + "/deploymentconfigs", dc, &code);
    EXPECT_EQ(code, 201);
    const long before = cluster().lastRequest();
    // The vector already holds the DeploymentConfig, so the first call must not add it again.
    std::vector<k8s_meta_t> objects = {k8s_meta_t("dc", "DeploymentConfig", ns)};
    CYmError err = K8sUtils::GetChartApps(k8s_meta_t("rel", "HelmChart", ns), objects);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(objects.size(), 1u) << "the DeploymentConfig was there already";
    std::vector<k8s_meta_t> fresh;
    err = K8sUtils::GetChartApps(k8s_meta_t("rel", "HelmChart", ns), fresh);
    cluster().setSwitch("openshift", false);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].kind, "DeploymentConfig");
    EXPECT_EQ(fresh[0].name, "dc");
    const auto lists = Listed(cluster().requests(before));
    // Each call makes six GETs, and in each the DeploymentConfig list comes sixth, after the group
    // probe.
    ASSERT_EQ(lists.size(), 12u) << "five lists and the probe, twice";
    EXPECT_EQ(lists[5].substr(0, lists[5].find('?')), "/apis/apps.openshift.io/v1/namespaces/" + ns + "/deploymentconfigs");
}

}  // namespace
