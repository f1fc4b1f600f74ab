// Restores of manifests with fields Kubernetes added after 1.22, of every typed kind (int32,
// int64, boolean, int-or-string) and inside lists and maps: through K8sUtils::CreateK8sObj,
// then read back with kubectl, they hold what the manifest says with the types it says.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/create/CreateTestSupport.h"

namespace createtest {
namespace {

using web::json::value;

// int32 and int64 fields in lists (topology spread constraints, containers), a boolean in
// the container list, strings of the same releases around them.
const char* const kSpreadDeployment = R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: $NAME
  labels:
    app: spread
spec:
  replicas: 2
  selector:
    matchLabels:
      app: spread
  template:
    metadata:
      labels:
        app: spread
    spec:
      topologySpreadConstraints:
      - maxSkew: 1
        minDomains: 2
        topologyKey: topology.kubernetes.io/zone
        whenUnsatisfiable: DoNotSchedule
        nodeAffinityPolicy: Honor
        nodeTaintsPolicy: Ignore
        matchLabelKeys:
        - pod-template-hash
        labelSelector:
          matchLabels:
            app: spread
      initContainers:
      - name: proxy
        image: envoyproxy/envoy:v1.30
        restartPolicy: Always
      containers:
      - name: web
        image: nginx:1.27
        lifecycle:
          preStop:
            sleep:
              seconds: 5
        livenessProbe:
          grpc:
            port: 9090
            service: health
          terminationGracePeriodSeconds: 10
        resizePolicy:
        - resourceName: cpu
          restartPolicy: NotRequired
)";

// The same typed fields as an older export wrote them, every scalar quoted.
const char* const kQuotedDeployment = R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: $NAME
spec:
  replicas: "1"
  selector:
    matchLabels:
      app: quoted
  template:
    metadata:
      labels:
        app: quoted
    spec:
      hostUsers: "false"
      topologySpreadConstraints:
      - maxSkew: "1"
        minDomains: "3"
        topologyKey: "kubernetes.io/hostname"
        whenUnsatisfiable: "ScheduleAnyway"
      containers:
      - name: "web"
        image: "nginx:1.27"
        lifecycle:
          preStop:
            sleep:
              seconds: "7"
)";

const char* const kQuotedDeploymentAsTyped = R"(apiVersion: apps/v1
kind: Deployment
spec:
  replicas: 1
  template:
    spec:
      hostUsers: false
      topologySpreadConstraints:
      - maxSkew: 1
        minDomains: 3
        topologyKey: kubernetes.io/hostname
        whenUnsatisfiable: ScheduleAnyway
      containers:
      - name: web
        lifecycle:
          preStop:
            sleep:
              seconds: 7
)";

// Booleans and objects of the pod spec.
const char* const kUsersPod = R"(apiVersion: v1
kind: Pod
metadata:
  name: $NAME
spec:
  hostUsers: false
  os:
    name: linux
  securityContext:
    appArmorProfile:
      type: RuntimeDefault
    seLinuxChangePolicy: MountOption
  containers:
  - name: main
    image: busybox:1.36
    command: ["sleep", "infinity"]
)";

// An int32 in an object, an int-or-string as a number and as a percentage.
const char* const kOrdinalsStatefulSet = R"(apiVersion: apps/v1
kind: StatefulSet
metadata:
  name: $NAME
spec:
  serviceName: db
  replicas: 1
  ordinals:
    start: 3
  persistentVolumeClaimRetentionPolicy:
    whenDeleted: Retain
    whenScaled: Delete
  updateStrategy:
    type: RollingUpdate
    rollingUpdate:
      maxUnavailable: 2
      partition: 0
  selector:
    matchLabels:
      app: db
  template:
    metadata:
      labels:
        app: db
    spec:
      containers:
      - name: db
        image: postgres:16
)";

const char* const kPercentStatefulSet = R"(apiVersion: apps/v1
kind: StatefulSet
metadata:
  name: $NAME
spec:
  serviceName: cache
  replicas: 1
  updateStrategy:
    type: RollingUpdate
    rollingUpdate:
      maxUnavailable: 50%
  selector:
    matchLabels:
      app: cache
  template:
    metadata:
      labels:
        app: cache
    spec:
      containers:
      - name: cache
        image: redis:7
)";

const char* const kTrafficService = R"(apiVersion: v1
kind: Service
metadata:
  name: $NAME
spec:
  selector:
    app: web
  trafficDistribution: PreferClose
  sessionAffinity: ClientIP
  sessionAffinityConfig:
    clientIP:
      timeoutSeconds: 600
  ports:
  - name: http
    port: 80
    targetPort: http
    appProtocol: kubernetes.io/h2c
)";

const char* const kClassedClaim = R"(apiVersion: v1
kind: PersistentVolumeClaim
metadata:
  name: $NAME
spec:
  accessModes: ["ReadWriteOnce"]
  volumeAttributesClassName: gold
  resources:
    requests:
      storage: 1Gi
)";

// A boolean and strings in a list in a map of schemas (the definition goes out as YAML).
const char* const kValidatedDefinition = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: $NAME
spec:
  group: $GROUP
  scope: Namespaced
  names:
    plural: backups
    singular: backup
    kind: Backup
    listKind: BackupList
  versions:
  - name: v1
    served: true
    storage: true
    selectableFields:
    - jsonPath: .spec.tier
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            x-kubernetes-validations:
            - rule: self.size >= 0
              message: size must not be negative
              optionalOldSelf: true
              reason: FieldValueInvalid
              fieldPath: .size
            properties:
              size:
                type: integer
                maximum: 10
                default: 1
              tier:
                type: string
                maxLength: 8
)";

struct NewerCase {
    const char* name;
    const char* kind;
    const char* resource;  // for kubectl get
    const char* manifest;
    bool clusterScoped = false;
    const char* expected = nullptr;  // what the object holds when not the manifest itself
};
void PrintTo(const NewerCase& c, std::ostream* os) { *os << c.name; }

const std::vector<NewerCase> kNewer = {
    {"Int32AndInt64InLists", "Deployment", "deployment", kSpreadDeployment},
    {"QuotedScalarsTypedByTheSchema", "Deployment", "deployment", kQuotedDeployment, false, kQuotedDeploymentAsTyped},
    {"Booleans", "Pod", "pod", kUsersPod},
    {"IntOrStringAsANumber", "StatefulSet", "statefulset", kOrdinalsStatefulSet},
    {"IntOrStringAsAPercentage", "StatefulSet", "statefulset", kPercentStatefulSet},
    {"ServiceStrings", "Service", "service", kTrafficService},
    {"ClaimStrings", "PersistentVolumeClaim", "persistentvolumeclaim", kClassedClaim},
    {"TypedFieldsInAMap", "CustomResourceDefinition", "customresourcedefinition", kValidatedDefinition, true},
};

class NewerFieldsTest : public CreateTest, public ::testing::WithParamInterface<NewerCase> {};

TEST_P(NewerFieldsTest, ReadBackAsTheManifestSays) {
    const NewerCase& c = GetParam();
    const std::string target = ns("newer");
    const std::string group = Unique("g") + ".example.com";
    const std::string name = std::string(c.kind) == "CustomResourceDefinition" ? "backups." + group
                                                                                : "newer-" + Lower(c.name);
    const std::map<std::string, std::string> values = {{"$NAME", name}, {"$GROUP", group}};
    const std::string manifest = Fill(c.manifest, values);

    const CYmError err = K8sUtils::CreateK8sObj(k8s_meta_t(name, c.kind, target), k8s_meta_t(), manifest, false,
                                                false, false);
    ASSERT_FALSE(err.IsError()) << err.AsString();

    const std::string scope = c.clusterScoped ? std::string() : " -n " + target;
    const value live = value::parse(Kubectl("get " + std::string(c.resource) + " " + name + scope + " -o json"));
    const value expected = Typed(c.expected ? Fill(c.expected, values) : manifest);
    EXPECT_TRUE(Subset(expected, live)) << "live object: " << live.serialize();
}

INSTANTIATE_TEST_SUITE_P(Kubernetes, NewerFieldsTest, ::testing::ValuesIn(kNewer),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace createtest
