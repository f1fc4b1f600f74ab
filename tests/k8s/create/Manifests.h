// Manifests of the kind real applications carry, as a backup saved them. Placeholders:
// $NAME (the object's name where it must be unique to the run), $NS (the namespace the
// object is restored to), $GROUP (an API group unique to the run).
#pragma once

namespace createtest {
namespace manifests {

inline constexpr const char* kDeployment = R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
  namespace: shop
  labels:
    app: web
    tier: "frontend"
    canary: "true"
  annotations:
    team/owner: "42"
spec:
  replicas: 2
  revisionHistoryLimit: 5
  progressDeadlineSeconds: 600
  minReadySeconds: 0
  selector:
    matchLabels:
      app: web
  strategy:
    type: RollingUpdate
    rollingUpdate:
      maxSurge: 25%
      maxUnavailable: 1
  template:
    metadata:
      labels:
        app: web
      annotations:
        prometheus.io/scrape: "true"
        prometheus.io/port: "9090"
    spec:
      serviceAccountName: default
      terminationGracePeriodSeconds: 30
      enableServiceLinks: false
      securityContext:
        runAsNonRoot: true
        runAsUser: 1000
        runAsGroup: 3000
        fsGroup: 2000
      containers:
      - name: web
        image: nginx:1.25
        imagePullPolicy: IfNotPresent
        args: ["--port", "8080", "--verbose"]
        ports:
        - name: http
          containerPort: 8080
          protocol: TCP
        - name: metrics
          containerPort: 9090
          protocol: TCP
        env:
        - name: PORT
          value: "8080"
        - name: DEBUG
          value: "false"
        - name: RATIO
          value: "0.75"
        - name: POD_NAME
          valueFrom:
            fieldRef:
              apiVersion: v1
              fieldPath: metadata.name
        - name: MODE
          valueFrom:
            configMapKeyRef:
              name: web-config
              key: mode
              optional: true
        resources:
          requests:
            cpu: 100m
            memory: 64Mi
          limits:
            cpu: "1"
            memory: 256Mi
        livenessProbe:
          httpGet:
            path: /healthz
            port: http
            scheme: HTTP
          initialDelaySeconds: 10
          periodSeconds: 15
          timeoutSeconds: 1
          successThreshold: 1
          failureThreshold: 3
        readinessProbe:
          tcpSocket:
            port: 8080
          periodSeconds: 5
          timeoutSeconds: 2
        securityContext:
          allowPrivilegeEscalation: false
          readOnlyRootFilesystem: true
          privileged: false
          capabilities:
            drop: ["ALL"]
            add: ["NET_BIND_SERVICE"]
        volumeMounts:
        - name: cache
          mountPath: /var/cache/nginx
        - name: config
          mountPath: /etc/web
          readOnly: true
      volumes:
      - name: cache
        emptyDir:
          sizeLimit: 1Gi
      - name: config
        configMap:
          name: web-config
          defaultMode: 420
          optional: true
)";

inline constexpr const char* kStatefulSet = R"(apiVersion: apps/v1
kind: StatefulSet
metadata:
  name: db
  namespace: shop
  labels:
    app: db
spec:
  serviceName: db
  replicas: 1
  podManagementPolicy: OrderedReady
  selector:
    matchLabels:
      app: db
  updateStrategy:
    type: RollingUpdate
    rollingUpdate:
      partition: 0
  template:
    metadata:
      labels:
        app: db
    spec:
      containers:
      - name: postgres
        image: postgres:16
        ports:
        - name: pg
          containerPort: 5432
        env:
        - name: PGDATA
          value: /var/lib/postgresql/data/pgdata
        - name: POSTGRES_PORT
          value: "5432"
        volumeMounts:
        - name: data
          mountPath: /var/lib/postgresql/data
        - name: wal
          mountPath: /wal
  volumeClaimTemplates:
  - metadata:
      name: data
    spec:
      accessModes: ["ReadWriteOnce"]
      resources:
        requests:
          storage: 1Gi
  - metadata:
      name: wal
      labels:
        role: wal
    spec:
      accessModes: ["ReadWriteOnce"]
      storageClassName: standard
      volumeMode: Filesystem
      resources:
        requests:
          storage: 512Mi
)";

inline constexpr const char* kService = R"(apiVersion: v1
kind: Service
metadata:
  name: web
  namespace: shop
  labels:
    app: web
spec:
  type: ClusterIP
  selector:
    app: web
  sessionAffinity: None
  ports:
  - name: http
    port: 80
    targetPort: http
    protocol: TCP
  - name: metrics
    port: 9090
    targetPort: 9090
    protocol: TCP
)";

inline constexpr const char* kConfigMap = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: web-config
  namespace: shop
  labels:
    version: "2"
    enabled: "true"
data:
  replicas: "3"
  enabled: "true"
  disabled: "false"
  ratio: "0.5"
  empty: ""
  nothing: "null"
  octal: "0755"
  mode: production
  app.properties: |
    port=8080
    debug=false
binaryData:
  blob: AAEC/w==
)";

inline constexpr const char* kSecret = R"(apiVersion: v1
kind: Secret
metadata:
  name: creds
  namespace: shop
  labels:
    app: web
type: Opaque
data:
  username: YWRtaW4=
  password: czNjcjN0LXZhbHVl
  port: NTQzMg==
)";

inline constexpr const char* kTlsSecret = R"(apiVersion: v1
kind: Secret
metadata:
  name: web-tls
  namespace: shop
type: kubernetes.io/tls
data:
  tls.crt: LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCg==
  tls.key: LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCg==
)";

inline constexpr const char* kServiceAccount = R"(apiVersion: v1
kind: ServiceAccount
metadata:
  name: web-sa
  namespace: shop
  annotations:
    example.com/role: "reader"
automountServiceAccountToken: false
imagePullSecrets:
- name: registry
)";

inline constexpr const char* kRole = R"(apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata:
  name: web-reader
  namespace: shop
rules:
- apiGroups: [""]
  resources: ["configmaps", "secrets"]
  verbs: ["get", "list", "watch"]
- apiGroups: ["apps"]
  resources: ["deployments"]
  resourceNames: ["web"]
  verbs: ["get", "patch"]
)";

inline constexpr const char* kRoleBinding = R"(apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata:
  name: web-reader
  namespace: shop
roleRef:
  apiGroup: rbac.authorization.k8s.io
  kind: Role
  name: web-reader
subjects:
- kind: ServiceAccount
  name: web-sa
  namespace: shop
- kind: User
  apiGroup: rbac.authorization.k8s.io
  name: jane
)";

inline constexpr const char* kClusterRole = R"(apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata:
  name: $NAME
  labels:
    rbac.example.com/aggregate: "true"
rules:
- apiGroups: ["snapshot.storage.k8s.io"]
  resources: ["volumesnapshots"]
  verbs: ["get", "list", "create", "delete"]
- nonResourceURLs: ["/healthz", "/metrics"]
  verbs: ["get"]
)";

inline constexpr const char* kClusterRoleBinding = R"(apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata:
  name: $NAME
roleRef:
  apiGroup: rbac.authorization.k8s.io
  kind: ClusterRole
  name: view
subjects:
- kind: ServiceAccount
  name: web-sa
  namespace: shop
- kind: Group
  apiGroup: rbac.authorization.k8s.io
  name: auditors
)";

inline constexpr const char* kWebhook = R"(apiVersion: admissionregistration.k8s.io/v1
kind: MutatingWebhookConfiguration
metadata:
  name: $NAME
  labels:
    app: injector
webhooks:
- name: sidecar.injector.example.com
  admissionReviewVersions: ["v1", "v1beta1"]
  sideEffects: None
  failurePolicy: Ignore
  matchPolicy: Equivalent
  reinvocationPolicy: Never
  timeoutSeconds: 5
  clientConfig:
    service:
      name: injector
      namespace: shop
      path: /mutate
      port: 8443
    caBundle: LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCg==
  namespaceSelector:
    matchExpressions:
    - key: injection
      operator: In
      values: ["enabled"]
  objectSelector:
    matchLabels:
      inject: "true"
  rules:
  - apiGroups: [""]
    apiVersions: ["v1"]
    operations: ["CREATE", "UPDATE"]
    resources: ["pods"]
    scope: Namespaced
)";

inline constexpr const char* kNetworkPolicy = R"(apiVersion: networking.k8s.io/v1
kind: NetworkPolicy
metadata:
  name: web-allow
  namespace: shop
spec:
  podSelector:
    matchLabels:
      app: web
  policyTypes: ["Ingress", "Egress"]
  ingress:
  - from:
    - podSelector:
        matchLabels:
          role: frontend
    - ipBlock:
        cidr: 10.0.0.0/16
        except: ["10.0.5.0/24"]
    ports:
    - protocol: TCP
      port: 8080
    - protocol: TCP
      port: http
  egress:
  - to:
    - namespaceSelector: {}
    ports:
    - protocol: UDP
      port: 53
)";

inline constexpr const char* kIngressV1 = R"(apiVersion: networking.k8s.io/v1
kind: Ingress
metadata:
  name: web
  namespace: shop
  annotations:
    nginx.ingress.kubernetes.io/proxy-body-size: "8m"
spec:
  ingressClassName: nginx
  defaultBackend:
    service:
      name: web
      port:
        number: 80
  tls:
  - hosts: ["shop.example.com"]
    secretName: web-tls
  rules:
  - host: shop.example.com
    http:
      paths:
      - path: /
        pathType: Prefix
        backend:
          service:
            name: web
            port:
              name: http
      - path: /metrics
        pathType: Exact
        backend:
          service:
            name: web
            port:
              number: 9090
)";

// A backup taken on a cluster that served Ingress in v1beta1 only.
inline constexpr const char* kIngressV1beta1 = R"(apiVersion: networking.k8s.io/v1beta1
kind: Ingress
metadata:
  name: legacy
  namespace: shop
spec:
  backend:
    serviceName: web
    servicePort: 80
  rules:
  - host: legacy.example.com
    http:
      paths:
      - path: /
        backend:
          serviceName: web
          servicePort: http
      - path: /api
        pathType: Prefix
        backend:
          serviceName: api
          servicePort: 8080
)";

// What kIngressV1beta1 is on a cluster that serves v1.
inline constexpr const char* kIngressV1beta1AsV1 = R"(spec:
  defaultBackend:
    service:
      name: web
      port:
        number: 80
  rules:
  - host: legacy.example.com
    http:
      paths:
      - path: /
        pathType: ImplementationSpecific
        backend:
          service:
            name: web
            port:
              name: http
      - path: /api
        pathType: Prefix
        backend:
          service:
            name: api
            port:
              number: 8080
)";

inline constexpr const char* kPvc = R"(apiVersion: v1
kind: PersistentVolumeClaim
metadata:
  name: data
  namespace: shop
  labels:
    app: db
spec:
  accessModes: ["ReadWriteOnce"]
  storageClassName: standard
  volumeMode: Filesystem
  resources:
    requests:
      storage: 2Gi
)";

inline constexpr const char* kNamespace = R"(apiVersion: v1
kind: Namespace
metadata:
  name: $NAME
  labels:
    team: payments
    injection: "enabled"
  annotations:
    example.com/quota: "10"
)";

inline constexpr const char* kStorageClass = R"(apiVersion: storage.k8s.io/v1
kind: StorageClass
metadata:
  name: $NAME
  annotations:
    storageclass.kubernetes.io/is-default-class: "false"
provisioner: csi.testcluster.io
reclaimPolicy: Retain
volumeBindingMode: WaitForFirstConsumer
allowVolumeExpansion: true
mountOptions: ["noatime"]
parameters:
  replicas: "3"
  encrypted: "true"
  fsType: ext4
)";

inline constexpr const char* kPod = R"(apiVersion: v1
kind: Pod
metadata:
  name: tools
  namespace: shop
  labels:
    app: tools
spec:
  restartPolicy: Always
  containers:
  - name: shell
    image: busybox:1.36
    command: ["sh", "-c", "sleep 3600"]
    env:
    - name: RETRIES
      value: "5"
    resources:
      limits:
        memory: 32Mi
)";

inline constexpr const char* kDaemonSet = R"(apiVersion: apps/v1
kind: DaemonSet
metadata:
  name: agent
  namespace: shop
spec:
  selector:
    matchLabels:
      app: agent
  updateStrategy:
    type: RollingUpdate
    rollingUpdate:
      maxUnavailable: 1
  template:
    metadata:
      labels:
        app: agent
    spec:
      hostNetwork: false
      tolerations:
      - key: node-role.kubernetes.io/control-plane
        operator: Exists
        effect: NoSchedule
      containers:
      - name: agent
        image: fluent/fluent-bit:2.2
        ports:
        - containerPort: 2020
          name: metrics
)";

inline constexpr const char* kCrd = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: backups.$GROUP
spec:
  group: $GROUP
  scope: Namespaced
  names:
    plural: backups
    singular: backup
    kind: Backup
    listKind: BackupList
    shortNames: ["bk"]
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            properties:
              schedule:
                type: string
              retention:
                type: string
              copies:
                type: integer
              enabled:
                type: boolean
              label:
                type: string
              ratio:
                type: number
              tags:
                type: array
                items:
                  type: string
          status:
            type: object
            x-kubernetes-preserve-unknown-fields: true
    subresources:
      status: {}
)";

inline constexpr const char* kCustomResource = R"(apiVersion: $GROUP/v1
kind: Backup
metadata:
  name: nightly
  namespace: shop
  labels:
    tier: "1"
spec:
  schedule: "0 3 * * *"
  retention: "30"
  copies: 3
  enabled: true
  label: "true"
  ratio: 0.5
  tags: ["1", "2.5", "false", "null", "plain"]
)";


inline constexpr const char* kPersistentVolume = R"(apiVersion: v1
kind: PersistentVolume
metadata:
  name: $NAME
  labels:
    disk: "1"
spec:
  capacity:
    storage: 1Gi
  accessModes: ["ReadWriteOnce"]
  persistentVolumeReclaimPolicy: Retain
  storageClassName: manual
  volumeMode: Filesystem
  hostPath:
    path: /srv/$NAME
)";

// Snapshot kinds, the v1 and v1beta1 shape ($VERSION) and the v1alpha1 shape.
inline constexpr const char* kVolumeSnapshot = R"(apiVersion: snapshot.storage.k8s.io/$VERSION
kind: VolumeSnapshot
metadata:
  name: nightly
  namespace: shop
spec:
  volumeSnapshotClassName: csi-snapclass
  source:
    persistentVolumeClaimName: data
)";

inline constexpr const char* kVolumeSnapshotAlpha = R"(apiVersion: snapshot.storage.k8s.io/v1alpha1
kind: VolumeSnapshot
metadata:
  name: nightly
  namespace: shop
spec:
  snapshotClassName: csi-snapclass
  source:
    kind: PersistentVolumeClaim
    name: data
)";

inline constexpr const char* kVolumeSnapshotContent = R"(apiVersion: snapshot.storage.k8s.io/$VERSION
kind: VolumeSnapshotContent
metadata:
  name: $NAME
spec:
  deletionPolicy: Retain
  driver: csi.testcluster.io
  volumeSnapshotClassName: csi-snapclass
  source:
    snapshotHandle: handle-$NAME
  volumeSnapshotRef:
    name: nightly
    namespace: $NS
)";

inline constexpr const char* kVolumeSnapshotContentAlpha = R"(apiVersion: snapshot.storage.k8s.io/v1alpha1
kind: VolumeSnapshotContent
metadata:
  name: $NAME
spec:
  deletionPolicy: Retain
  snapshotClassName: csi-snapclass
  csiVolumeSnapshotSource:
    driver: csi.testcluster.io
    snapshotHandle: handle-$NAME
  volumeSnapshotRef:
    kind: VolumeSnapshot
    name: nightly
    namespace: $NS
)";

inline constexpr const char* kDeploymentConfig = R"(apiVersion: apps.openshift.io/v1
kind: DeploymentConfig
metadata:
  name: legacy
  namespace: shop
spec:
  replicas: 1
  selector:
    app: legacy
  strategy:
    type: Rolling
  triggers:
  - type: ConfigChange
  template:
    metadata:
      labels:
        app: legacy
    spec:
      containers:
      - name: app
        image: registry.example.com/legacy:1
        ports:
        - containerPort: 8080
        env:
        - name: WORKERS
          value: "4"
)";

inline constexpr const char* kRoute = R"(apiVersion: route.openshift.io/v1
kind: Route
metadata:
  name: web
  namespace: shop
spec:
  host: web.apps.example.com
  path: /
  to:
    kind: Service
    name: web
    weight: 100
  port:
    targetPort: http
  tls:
    termination: edge
    insecureEdgeTerminationPolicy: Redirect
  wildcardPolicy: None
)";

}  // namespace manifests
}  // namespace createtest
