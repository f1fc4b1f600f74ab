// What the tests of Helm releases share: the build's helm on the library's PATH, releases as
// helm tells them, objects by their API path, and a release's road out of a namespace and
// into another, each step from a handle of its own.
#pragma once

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/restore/RoundTripSupport.h"
#include "tests/k8s/snapshots/AppTestSupport.h"
#include "tests/k8s/support/HelmChart.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedValue.h"
#include "tests/support/TempDir.h"

namespace releasetest {

using web::json::value;

class ReleaseTest : public apptest::AppTest {
protected:
    // The library runs the build's helm, with its kubeconfigs in a folder of the test's own.
    nqtest::TempDir m_tmp;
    nqtest::ScopedEnv m_path{"PATH", std::string(NQ_TOOLS_BIN) + ":" + std::getenv("PATH")};
    nqtest::ScopedValue<std::string> m_tmpDir{k8s_config_t::tmp_dir, m_tmp.path() + "/"};

    // helm with `args` against the test cluster; fails the test (not fatally) when it fails.
    std::string Helm(const std::string& args) {
        std::string out;
        EXPECT_FALSE(nqtest::RunHelm(apptest::Cluster(), args, &out).IsError()) << "helm " << args << ": " << out;
        return out;
    }
    // `helm <args> -o json` parsed; null when helm failed or printed no JSON.
    value HelmJson(const std::string& args) {
        std::string out;
        if (nqtest::RunHelm(apptest::Cluster(), args + " -o json", &out).IsError()) return value::null();
        try {
            return value::parse(out);
        } catch (const std::exception&) {
            return value::null();
        }
    }
    static std::string Field(const value& v, std::initializer_list<const char*> path) {
        value cur = v;
        for (const char* key : path) {
            if (!cur.is_object() || !cur.has_field(key)) return "<absent>";
            cur = cur.at(key);
        }
        return cur.is_string() ? cur.as_string() : cur.serialize();
    }
    // The release as `helm status` tells it: "<status> <revision> <namespace>".
    std::string Status(const std::string& ns, const std::string& release = "rel") {
        const value status = HelmJson("status " + release + " -n " + ns);
        return Field(status, {"info", "status"}) + " " + Field(status, {"version"}) + " " + Field(status, {"namespace"});
    }
    std::string UidOf(const std::string& ns, const std::string& object) {
        return Field(triptest::KubectlJson(ns, object), {"metadata", "uid"});
    }
    // An object by its API path as "<uid> <release namespace of its Helm mark>".
    std::string Held(const std::string& path) {
        const value object = voltest::Get(path);
        if (object.is_null()) return "<absent>";
        return voltest::Uid(object) + " " + Field(object, {"metadata", "annotations", "meta.helm.sh/release-namespace"});
    }
    // kubectl apply of `yaml` in `ns`.
    void Kubectl(const std::string& ns, const std::string& yaml) {
        std::string out;
        ASSERT_EQ(apptest::Cluster().kubectl(
                      "apply -n " + ns + " -f " + K8sUtils::ShellQuote(m_tmp.write("obj.yaml", yaml)), &out),
                  0)
            << out;
        apptest::Cluster().settle();
    }
    // The release of `source` exported by its key from a handle of its own.
    k8s_manifests_t Exported(const std::string& source, const std::string& release = "rel") {
        k8s_manifests_t set;
        CYmError e = K8sCluster("default").ExportApp(K8sUtils::FullResourceName(source, "HelmChart", release), set);
        EXPECT_FALSE(e.IsError()) << voltest::Text(e);
        return set;
    }
    // The release of `ns` exported and imported by `target`'s key from handles of their own,
    // then deployed.
    void Restore(const std::string& source, const std::string& target, bool overwrite,
                 const std::string& release = "rel") {
        k8s_manifests_t set;
        CYmError e = K8sCluster("default").ExportApp(K8sUtils::FullResourceName(source, "HelmChart", release), set);
        ASSERT_FALSE(e.IsError()) << voltest::Text(e);
        ImportAndDeploy(K8sUtils::FullResourceName(target, "HelmChart", release), set, overwrite);
    }
    // `set` imported by `key` from a handle of its own, then deployed.
    void ImportAndDeploy(const std::string& key, k8s_manifests_t& set, bool overwrite) {
        K8sCluster restoring("default");
        CYmError e = restoring.ImportApp(key, set, "", false, overwrite, false, false);
        ASSERT_FALSE(e.IsError()) << voltest::Text(e);
        K8sApp* app = restoring.GetApp(key);
        ASSERT_NE(app, nullptr);
        e = app->DeployApp(false, false);
        ASSERT_FALSE(e.IsError()) << voltest::Text(e);
        apptest::Cluster().settle();
    }
};

}  // namespace releasetest
