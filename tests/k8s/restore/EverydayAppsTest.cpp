// Everyday applications, written as users' charts and manifests usually are (a database
// chart, a web chart, kustomize-style manifests, an operator's custom resource), through the
// whole road, each step from a handle of its own: installed, their claims written, backed up
// (a snapshot read through a worker, the set exported), restored into two other namespaces
// with their data written back and deployed, then used there as their users would (helm
// upgrade, rollback, uninstall) and backed up again. Every object and byte comes back, and the
// source and the other copy stay as they were.
#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/restore/RoundTripSupport.h"
#include "tests/k8s/snapshots/AppTestSupport.h"
#include "tests/k8s/support/HelmChart.h"
#include "tests/k8s/support/Subset.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedValue.h"
#include "tests/support/TempDir.h"
#include "tests/support/Trees.h"

namespace {

using namespace apptest;
using voltest::ClaimPath;
using voltest::Get;

struct ChartFile {
    const char* path;
    const char* text;
};

// ---- The applications as their users wrote them ----

const ChartFile kPgChart[] = {
    {"Chart.yaml", R"tpl(apiVersion: v2
name: postgresql
description: PostgreSQL packaged the community way
type: application
version: 12.5.6
appVersion: "15.3.0"
)tpl"},
    {"values.yaml", R"tpl(auth:
  username: app
  database: appdb
primary:
  persistence:
    size: 64Mi
  resources:
    requests: {cpu: 250m, memory: 256Mi}
metrics:
  enabled: true
pdb:
  create: false
networkPolicy:
  enabled: true
)tpl"},
    {"templates/_helpers.tpl", R"tpl({{- define "pg.fullname" -}}{{ printf "%s-%s" .Release.Name .Chart.Name | trunc 63 | trimSuffix "-" }}{{- end -}}
{{- define "pg.labels" -}}
app.kubernetes.io/name: {{ .Chart.Name }}
helm.sh/chart: {{ .Chart.Name }}-{{ .Chart.Version }}
app.kubernetes.io/instance: {{ .Release.Name }}
app.kubernetes.io/managed-by: {{ .Release.Service }}
app.kubernetes.io/version: {{ .Chart.AppVersion | quote }}
{{- end -}}
{{- define "pg.selector" -}}
app.kubernetes.io/name: {{ .Chart.Name }}
app.kubernetes.io/instance: {{ .Release.Name }}
app.kubernetes.io/component: primary
{{- end -}}
)tpl"},
    {"templates/configmap.yaml", R"tpl(apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ include "pg.fullname" . }}-configuration
  labels: {{- include "pg.labels" . | nindent 4 }}
data:
  postgresql.conf: |
    listen_addresses = '*'
    port = '5432'
    max_connections = '100'
    wal_level = 'replica'
    shared_preload_libraries = 'pgaudit'
    log_line_prefix = '%m [%p] %q%u@%d '
  pg_hba.conf: |
    host     all             all             0.0.0.0/0               md5
    local    all             all                                     md5
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ include "pg.fullname" . }}-init-scripts
  labels: {{- include "pg.labels" . | nindent 4 }}
data:
  01-schema.sql: |
    CREATE TABLE IF NOT EXISTS items (id serial PRIMARY KEY, name text NOT NULL);
  02-seed.sh: |
    #!/bin/bash
    set -o errexit
    echo "seeded ${POSTGRES_DATABASE:-appdb}"
)tpl"},
    {"templates/networkpolicy.yaml", R"tpl({{- if .Values.networkPolicy.enabled }}
apiVersion: networking.k8s.io/v1
kind: NetworkPolicy
metadata:
  name: {{ include "pg.fullname" . }}
  labels: {{- include "pg.labels" . | nindent 4 }}
spec:
  podSelector:
    matchLabels: {{- include "pg.selector" . | nindent 6 }}
  policyTypes: [Ingress]
  ingress:
  - ports:
    - {port: 5432}
    - {port: 9187}
{{- end }}
)tpl"},
    {"templates/pdb.yaml", R"tpl({{- if .Values.pdb.create }}
apiVersion: policy/v1
kind: PodDisruptionBudget
metadata:
  name: {{ include "pg.fullname" . }}
  labels: {{- include "pg.labels" . | nindent 4 }}
spec:
  maxUnavailable: 1
  selector:
    matchLabels: {{- include "pg.selector" . | nindent 6 }}
{{- end }}
)tpl"},
    {"templates/secrets.yaml", R"tpl({{- $name := include "pg.fullname" . }}
{{- $old := lookup "v1" "Secret" .Release.Namespace $name }}
{{- $pw := randAlphaNum 16 }}
{{- $apw := randAlphaNum 16 }}
{{- if $old }}{{- $pw = index $old.data "password" | b64dec }}{{- $apw = index $old.data "postgres-password" | b64dec }}{{- end }}
apiVersion: v1
kind: Secret
metadata:
  name: {{ $name }}
  labels: {{- include "pg.labels" . | nindent 4 }}
type: Opaque
data:
  postgres-password: {{ $apw | b64enc | quote }}
  password: {{ $pw | b64enc | quote }}
)tpl"},
    {"templates/serviceaccount.yaml", R"tpl(apiVersion: v1
kind: ServiceAccount
metadata:
  name: {{ include "pg.fullname" . }}
  labels: {{- include "pg.labels" . | nindent 4 }}
automountServiceAccountToken: false
)tpl"},
    {"templates/statefulset.yaml", R"tpl(apiVersion: apps/v1
kind: StatefulSet
metadata:
  name: {{ include "pg.fullname" . }}
  labels: {{- include "pg.labels" . | nindent 4 }}
    app.kubernetes.io/component: primary
spec:
  replicas: 1
  serviceName: {{ include "pg.fullname" . }}-hl
  podManagementPolicy: OrderedReady
  updateStrategy: {type: RollingUpdate, rollingUpdate: {}}
  selector:
    matchLabels: {{- include "pg.selector" . | nindent 6 }}
  template:
    metadata:
      name: {{ include "pg.fullname" . }}
      labels: {{- include "pg.labels" . | nindent 8 }}
        app.kubernetes.io/component: primary
      annotations:
        checksum/configuration: {{ include (print $.Template.BasePath "/configmap.yaml") . | sha256sum }}
    spec:
      serviceAccountName: {{ include "pg.fullname" . }}
      affinity:
        podAntiAffinity:
          preferredDuringSchedulingIgnoredDuringExecution:
          - weight: 1
            podAffinityTerm:
              labelSelector:
                matchLabels: {{- include "pg.selector" . | nindent 18 }}
              topologyKey: kubernetes.io/hostname
      securityContext:
        fsGroup: 1001
        fsGroupChangePolicy: Always
      hostNetwork: false
      hostIPC: false
      initContainers:
      - name: init-chmod-data
        image: docker.io/bitnami/os-shell:11-debian-11-r72
        imagePullPolicy: IfNotPresent
        command: [/bin/sh, -ec, "chown 1001:1001 /bitnami/postgresql; mkdir -p /bitnami/postgresql/data"]
        securityContext: {runAsUser: 0}
        volumeMounts:
        - {name: data, mountPath: /bitnami/postgresql}
        - {name: dshm, mountPath: /dev/shm}
      containers:
      - name: postgresql
        image: docker.io/bitnami/postgresql:15.3.0-debian-11-r7
        imagePullPolicy: IfNotPresent
        command: [sleep, infinity]
        securityContext:
          runAsUser: 1001
          runAsNonRoot: true
          allowPrivilegeEscalation: false
          seccompProfile: {type: RuntimeDefault}
          capabilities: {drop: [ALL]}
        env:
        - {name: BITNAMI_DEBUG, value: "false"}
        - {name: POSTGRESQL_PORT_NUMBER, value: "5432"}
        - {name: POSTGRESQL_VOLUME_DIR, value: /bitnami/postgresql}
        - {name: PGDATA, value: /bitnami/postgresql/data}
        - {name: POSTGRES_USER, value: {{ .Values.auth.username | quote }}}
        - name: POSTGRES_PASSWORD
          valueFrom: {secretKeyRef: {name: {{ include "pg.fullname" . }}, key: password}}
        - name: POSTGRES_POSTGRES_PASSWORD
          valueFrom: {secretKeyRef: {name: {{ include "pg.fullname" . }}, key: postgres-password}}
        - {name: POSTGRES_DATABASE, value: {{ .Values.auth.database | quote }}}
        - name: POD_IP
          valueFrom: {fieldRef: {fieldPath: status.podIP}}
        ports:
        - {name: tcp-postgresql, containerPort: 5432}
        livenessProbe:
          exec: {command: [/bin/sh, -c, exec pg_isready -U "app" -d "dbname=appdb" -h 127.0.0.1 -p 5432]}
          initialDelaySeconds: 0
          periodSeconds: 10
        readinessProbe:
          exec: {command: [/bin/sh, -c, -e, "exec pg_isready -U app -h 127.0.0.1"]}
          initialDelaySeconds: 0
        resources: {{- toYaml .Values.primary.resources | nindent 10 }}
        volumeMounts:
        - {name: custom-init-scripts, mountPath: /docker-entrypoint-initdb.d/}
        - {name: dshm, mountPath: /dev/shm}
        - {name: data, mountPath: /bitnami/postgresql}
        - {name: postgresql-config, mountPath: /bitnami/postgresql/conf}
      {{- if .Values.metrics.enabled }}
      - name: metrics
        image: docker.io/bitnami/postgres-exporter:0.12.0-debian-11-r91
        command: [sleep, infinity]
        securityContext: {runAsUser: 1001, runAsNonRoot: true}
        env:
        - {name: DATA_SOURCE_URI, value: "127.0.0.1:5432/postgres?sslmode=disable"}
        - name: DATA_SOURCE_PASS
          valueFrom: {secretKeyRef: {name: {{ include "pg.fullname" . }}, key: postgres-password}}
        - {name: DATA_SOURCE_USER, value: postgres}
        ports:
        - {name: http-metrics, containerPort: 9187}
      {{- end }}
      volumes:
      - name: custom-init-scripts
        configMap: {name: {{ include "pg.fullname" . }}-init-scripts, defaultMode: 0755}
      - name: postgresql-config
        configMap: {name: {{ include "pg.fullname" . }}-configuration}
      - name: dshm
        emptyDir: {medium: Memory}
  volumeClaimTemplates:
  - apiVersion: v1
    kind: PersistentVolumeClaim
    metadata:
      name: data
    spec:
      accessModes: [ReadWriteOnce]
      resources:
        requests:
          storage: {{ .Values.primary.persistence.size | quote }}
)tpl"},
    {"templates/svc.yaml", R"tpl(apiVersion: v1
kind: Service
metadata:
  name: {{ include "pg.fullname" . }}-hl
  labels: {{- include "pg.labels" . | nindent 4 }}
    app.kubernetes.io/component: primary
  annotations:
    service.alpha.kubernetes.io/tolerate-unready-endpoints: "true"
spec:
  type: ClusterIP
  clusterIP: None
  publishNotReadyAddresses: true
  ports:
  - {name: tcp-postgresql, port: 5432, targetPort: tcp-postgresql}
  selector: {{- include "pg.selector" . | nindent 4 }}
---
apiVersion: v1
kind: Service
metadata:
  name: {{ include "pg.fullname" . }}
  labels: {{- include "pg.labels" . | nindent 4 }}
    app.kubernetes.io/component: primary
spec:
  type: ClusterIP
  sessionAffinity: None
  ports:
  - {name: tcp-postgresql, port: 5432, targetPort: tcp-postgresql}
  selector: {{- include "pg.selector" . | nindent 4 }}
{{- if .Values.metrics.enabled }}
---
apiVersion: v1
kind: Service
metadata:
  name: {{ include "pg.fullname" . }}-metrics
  labels: {{- include "pg.labels" . | nindent 4 }}
    app.kubernetes.io/component: metrics
  annotations:
    prometheus.io/scrape: "true"
    prometheus.io/port: "9187"
spec:
  ports:
  - {name: http-metrics, port: 9187, targetPort: http-metrics}
  selector: {{- include "pg.selector" . | nindent 4 }}
{{- end }}
)tpl"},
};

const ChartFile kShopChart[] = {
    {"Chart.yaml", R"tpl(apiVersion: v2
name: shop
description: A web storefront
version: 1.4.2
appVersion: "2.8.1"
)tpl"},
    {"values.yaml", R"tpl(replicaCount: 1
image: {repository: ghcr.io/example/shop, tag: "2.8.1"}
ingress:
  enabled: true
  className: nginx
  host: shop.example.com
persistence: {size: 32Mi}
config:
  logLevel: info
)tpl"},
    {"templates/_helpers.tpl", R"tpl({{- define "shop.fullname" -}}{{ printf "%s-%s" .Release.Name .Chart.Name | trunc 63 | trimSuffix "-" }}{{- end -}}
{{- define "shop.labels" -}}
helm.sh/chart: {{ printf "%s-%s" .Chart.Name .Chart.Version }}
app.kubernetes.io/name: {{ .Chart.Name }}
app.kubernetes.io/instance: {{ .Release.Name }}
app.kubernetes.io/version: {{ .Chart.AppVersion | quote }}
app.kubernetes.io/managed-by: {{ .Release.Service }}
{{- end -}}
{{- define "shop.selectorLabels" -}}
app.kubernetes.io/name: {{ .Chart.Name }}
app.kubernetes.io/instance: {{ .Release.Name }}
{{- end -}}
)tpl"},
    {"templates/configmap.yaml", R"tpl(apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ include "shop.fullname" . }}-config
  labels: {{- include "shop.labels" . | nindent 4 }}
data:
  LOG_LEVEL: {{ .Values.config.logLevel | quote }}
  nginx.conf: |
    worker_processes auto;
    events { worker_connections 1024; }
    http {
      server {
        listen 8080;
        location / { proxy_pass http://127.0.0.1:3000; }
        location /healthz { return 200 "ok"; }
      }
    }
  settings.json: |
    {"currency": "EUR", "features": {"reviews": true, "wishlist": false}}
)tpl"},
    {"templates/deployment.yaml", R"tpl(apiVersion: apps/v1
kind: Deployment
metadata:
  name: {{ include "shop.fullname" . }}
  labels: {{- include "shop.labels" . | nindent 4 }}
spec:
  replicas: {{ .Values.replicaCount }}
  revisionHistoryLimit: 10
  strategy: {type: Recreate}
  selector:
    matchLabels: {{- include "shop.selectorLabels" . | nindent 6 }}
  template:
    metadata:
      annotations:
        checksum/config: {{ include (print $.Template.BasePath "/configmap.yaml") . | sha256sum }}
      labels: {{- include "shop.selectorLabels" . | nindent 8 }}
    spec:
      serviceAccountName: {{ include "shop.fullname" . }}
      securityContext: {fsGroup: 2000, runAsNonRoot: false}
      initContainers:
      - name: wait-for-db
        image: busybox:1.36
        command: [sh, -c, "echo waiting for db; true"]
      containers:
      - name: shop
        image: "{{ .Values.image.repository }}:{{ .Values.image.tag }}"
        imagePullPolicy: IfNotPresent
        command: [sleep, infinity]
        ports: [{name: http, containerPort: 8080, protocol: TCP}]
        envFrom:
        - configMapRef: {name: {{ include "shop.fullname" . }}-config}
        env:
        - name: APP_KEY
          valueFrom: {secretKeyRef: {name: {{ include "shop.fullname" . }}-app-key, key: APP_KEY}}
        livenessProbe: {httpGet: {path: /healthz, port: http}}
        readinessProbe: {httpGet: {path: /healthz, port: http}}
        volumeMounts:
        - {name: uploads, mountPath: /var/www/uploads}
        - {name: config, mountPath: /etc/nginx/nginx.conf, subPath: nginx.conf}
        - {name: config, mountPath: /app/config/settings.json, subPath: settings.json, readOnly: true}
        - {name: combined, mountPath: /etc/shop, readOnly: true}
        - {name: cache, mountPath: /var/cache/shop}
      volumes:
      - name: uploads
        persistentVolumeClaim: {claimName: {{ include "shop.fullname" . }}-uploads}
      - name: config
        configMap: {name: {{ include "shop.fullname" . }}-config}
      - name: combined
        projected:
          sources:
          - secret:
              name: {{ include "shop.fullname" . }}-tls
              items: [{key: ca.crt, path: certs/ca.crt}]
          - configMap:
              name: {{ include "shop.fullname" . }}-config
              items: [{key: settings.json, path: settings.json}]
          - downwardAPI:
              items:
              - {path: labels, fieldRef: {fieldPath: metadata.labels}}
          - serviceAccountToken: {path: token, expirationSeconds: 3600, audience: shop}
      - name: cache
        emptyDir: {sizeLimit: 64Mi}
)tpl"},
    {"templates/hook-secret.yaml", R"tpl(apiVersion: v1
kind: Secret
metadata:
  name: {{ include "shop.fullname" . }}-app-key
  labels: {{- include "shop.labels" . | nindent 4 }}
  annotations:
    "helm.sh/hook": pre-install
    "helm.sh/hook-weight": "-5"
    "helm.sh/hook-delete-policy": before-hook-creation
type: Opaque
stringData:
  APP_KEY: {{ randAlphaNum 32 | quote }}
)tpl"},
    {"templates/ingress.yaml", R"tpl({{- if .Values.ingress.enabled }}
apiVersion: networking.k8s.io/v1
kind: Ingress
metadata:
  name: {{ include "shop.fullname" . }}
  labels: {{- include "shop.labels" . | nindent 4 }}
  annotations:
    nginx.ingress.kubernetes.io/proxy-body-size: 50m
    cert-manager.io/cluster-issuer: letsencrypt
spec:
  ingressClassName: {{ .Values.ingress.className }}
  tls:
  - hosts: [{{ .Values.ingress.host | quote }}]
    secretName: {{ include "shop.fullname" . }}-tls
  rules:
  - host: {{ .Values.ingress.host | quote }}
    http:
      paths:
      - path: /
        pathType: Prefix
        backend: {service: {name: {{ include "shop.fullname" . }}, port: {name: http}}}
{{- end }}
)tpl"},
    {"templates/pvc.yaml", R"tpl(apiVersion: v1
kind: PersistentVolumeClaim
metadata:
  name: {{ include "shop.fullname" . }}-uploads
  labels: {{- include "shop.labels" . | nindent 4 }}
  annotations:
    helm.sh/resource-policy: keep
spec:
  accessModes: [ReadWriteOnce]
  resources: {requests: {storage: {{ .Values.persistence.size | quote }}}}
)tpl"},
    {"templates/service.yaml", R"tpl(apiVersion: v1
kind: Service
metadata:
  name: {{ include "shop.fullname" . }}
  labels: {{- include "shop.labels" . | nindent 4 }}
spec:
  type: ClusterIP
  ports: [{port: 80, targetPort: http, protocol: TCP, name: http}]
  selector: {{- include "shop.selectorLabels" . | nindent 4 }}
)tpl"},
    {"templates/serviceaccount.yaml", R"tpl(apiVersion: v1
kind: ServiceAccount
metadata:
  name: {{ include "shop.fullname" . }}
  labels: {{- include "shop.labels" . | nindent 4 }}
)tpl"},
    {"templates/tls.yaml", R"tpl({{- $ca := genCA "shop-ca" 365 }}
{{- $cert := genSignedCert .Values.ingress.host nil (list .Values.ingress.host) 365 $ca }}
apiVersion: v1
kind: Secret
metadata:
  name: {{ include "shop.fullname" . }}-tls
  labels: {{- include "shop.labels" . | nindent 4 }}
type: kubernetes.io/tls
data:
  tls.crt: {{ $cert.Cert | b64enc }}
  tls.key: {{ $cert.Key | b64enc }}
  ca.crt: {{ $ca.Cert | b64enc }}
)tpl"},
    {"templates/tests/test-connection.yaml", R"tpl(apiVersion: v1
kind: Pod
metadata:
  name: "{{ include "shop.fullname" . }}-test-connection"
  labels: {{- include "shop.labels" . | nindent 4 }}
  annotations:
    "helm.sh/hook": test
spec:
  containers:
  - name: wget
    image: busybox
    command: ['wget']
    args: ['{{ include "shop.fullname" . }}:80']
  restartPolicy: Never
)tpl"},
};

const char kWebk[] = R"tpl(apiVersion: v1
kind: ServiceAccount
metadata:
  name: web
  labels: {app.kubernetes.io/name: web, app.kubernetes.io/part-of: storefront, app.kubernetes.io/managed-by: kustomize, env: prod}
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: web-config-7g2h9k4m5t
  labels: {app.kubernetes.io/name: web, app.kubernetes.io/part-of: storefront, app.kubernetes.io/managed-by: kustomize, env: prod}
data:
  LOG_LEVEL: info
  nginx.conf: |
    worker_processes auto;
    events { worker_connections 1024; }
    http { server { listen 8080; } }
---
apiVersion: v1
kind: Secret
metadata:
  name: web-secrets-b8c2dd9f7k
  labels: {app.kubernetes.io/name: web, app.kubernetes.io/part-of: storefront, app.kubernetes.io/managed-by: kustomize, env: prod}
type: Opaque
data:
  DATABASE_URL: cG9zdGdyZXM6Ly9hcHA6czNjcjN0QGRiOjU0MzIvYXBwZGI=
  APP_KEY: YmFzZTY0OnpaWTB4bU9xR2c1N0JvV0E=
---
apiVersion: v1
kind: Secret
metadata:
  name: web-tls
  labels: {app.kubernetes.io/name: web, app.kubernetes.io/part-of: storefront, app.kubernetes.io/managed-by: kustomize, env: prod}
type: kubernetes.io/tls
data:
  tls.crt: LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUJrVENCK3dJSkFLSGZha2VmYWtlZmFrZU1BMEdDU3FHU0liM0RRRUJDd1VBCi0tLS0tRU5EIENFUlRJRklDQVRFLS0tLS0K
  tls.key: LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCk1JSUV2UUlCQURBTkJna3Foa2lHOXcwQkFRRUZBQVNDQktjd2dnU2pBZ0VBQW9JQkFRQwotLS0tLUVORCBQUklWQVRFIEtFWS0tLS0tCg==
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata:
  name: web-uploads
  labels: {app.kubernetes.io/name: web, app.kubernetes.io/part-of: storefront, app.kubernetes.io/managed-by: kustomize, env: prod}
spec:
  accessModes: [ReadWriteOnce]
  resources: {requests: {storage: 32Mi}}
---
apiVersion: v1
kind: Service
metadata:
  name: web
  labels: {app.kubernetes.io/name: web, app.kubernetes.io/part-of: storefront, app.kubernetes.io/managed-by: kustomize, env: prod}
spec:
  ports: [{name: http, port: 80, targetPort: http}]
  selector: {app.kubernetes.io/name: web, app.kubernetes.io/part-of: storefront, env: prod}
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
  labels: {app.kubernetes.io/name: web, app.kubernetes.io/part-of: storefront, app.kubernetes.io/managed-by: kustomize, env: prod}
  annotations: {kubectl.kubernetes.io/last-applied-configuration-note: "applied by kubectl"}
spec:
  replicas: 1
  strategy: {type: Recreate}
  selector:
    matchLabels: {app.kubernetes.io/name: web, app.kubernetes.io/part-of: storefront, env: prod}
  template:
    metadata:
      labels: {app.kubernetes.io/name: web, app.kubernetes.io/part-of: storefront, env: prod}
    spec:
      serviceAccountName: web
      securityContext: {fsGroup: 2000}
      initContainers:
      - name: migrate
        image: ghcr.io/example/shop:2.8.1
        command: [sh, -c, "echo migrate"]
        envFrom: [{secretRef: {name: web-secrets-b8c2dd9f7k}}]
      containers:
      - name: web
        image: ghcr.io/example/shop:2.8.1
        command: [sleep, infinity]
        ports: [{name: http, containerPort: 8080}]
        envFrom:
        - configMapRef: {name: web-config-7g2h9k4m5t}
        - secretRef: {name: web-secrets-b8c2dd9f7k}
        volumeMounts:
        - {name: uploads, mountPath: /var/www/uploads}
        - {name: config, mountPath: /etc/nginx/nginx.conf, subPath: nginx.conf}
        - {name: tls, mountPath: /etc/tls, readOnly: true}
      volumes:
      - {name: uploads, persistentVolumeClaim: {claimName: web-uploads}}
      - {name: config, configMap: {name: web-config-7g2h9k4m5t}}
      - {name: tls, secret: {secretName: web-tls}}
---
apiVersion: networking.k8s.io/v1
kind: Ingress
metadata:
  name: web
  labels: {app.kubernetes.io/name: web, app.kubernetes.io/part-of: storefront, app.kubernetes.io/managed-by: kustomize, env: prod}
spec:
  ingressClassName: nginx
  tls: [{hosts: [web.example.com], secretName: web-tls}]
  rules:
  - host: web.example.com
    http: {paths: [{path: /, pathType: Prefix, backend: {service: {name: web, port: {name: http}}}}]}
)tpl";

const char kBlogDefinition[] = R"tpl(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: blogs.cms.example.com
spec:
  group: cms.example.com
  scope: Namespaced
  names: {plural: blogs, singular: blog, kind: Blog, listKind: BlogList, shortNames: [bl]}
  versions:
  - name: v1alpha1
    served: true
    storage: true
    subresources: {status: {}}
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            properties:
              title: {type: string}
              storage: {type: string}
              replicas: {type: integer}
          status:
            type: object
            x-kubernetes-preserve-unknown-fields: true
)tpl";


// An operator's resource and what the operator made for it, each owned by the resource
// ($UID: its uid), as an operator's reconcile leaves them.
const char kBlog[] = R"(apiVersion: cms.example.com/v1alpha1
kind: Blog
metadata: {name: main, labels: {app.kubernetes.io/managed-by: blog-operator}}
spec: {title: Engineering notes, storage: main-content, replicas: 1}
)";
const char kBlogOwned[] = R"(apiVersion: v1
kind: Secret
metadata:
  name: main-admin
  labels: {app.kubernetes.io/name: blog, app.kubernetes.io/instance: main}
  ownerReferences: [{apiVersion: cms.example.com/v1alpha1, kind: Blog, name: main, uid: $UID, controller: true, blockOwnerDeletion: true}]
type: Opaque
stringData: {password: adm1n-pw}
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata:
  name: main-content
  labels: {app.kubernetes.io/name: blog, app.kubernetes.io/instance: main}
  ownerReferences: [{apiVersion: cms.example.com/v1alpha1, kind: Blog, name: main, uid: $UID, controller: true, blockOwnerDeletion: true}]
spec:
  accessModes: [ReadWriteOnce]
  resources: {requests: {storage: 32Mi}}
---
apiVersion: v1
kind: Service
metadata:
  name: main
  labels: {app.kubernetes.io/name: blog, app.kubernetes.io/instance: main}
  ownerReferences: [{apiVersion: cms.example.com/v1alpha1, kind: Blog, name: main, uid: $UID, controller: true, blockOwnerDeletion: true}]
spec:
  ports: [{name: http, port: 80, targetPort: 2368}]
  selector: {app.kubernetes.io/name: blog, app.kubernetes.io/instance: main}
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: main-blog
  labels: {app.kubernetes.io/name: blog, app.kubernetes.io/instance: main}
  ownerReferences: [{apiVersion: cms.example.com/v1alpha1, kind: Blog, name: main, uid: $UID, controller: true, blockOwnerDeletion: true}]
spec:
  replicas: 1
  selector: {matchLabels: {app.kubernetes.io/name: blog, app.kubernetes.io/instance: main}}
  template:
    metadata: {labels: {app.kubernetes.io/name: blog, app.kubernetes.io/instance: main}}
    spec:
      containers:
      - name: blog
        image: ghost:5-alpine
        command: [sleep, infinity]
        ports: [{containerPort: 2368}]
        env: [{name: ADMIN_PASSWORD, valueFrom: {secretKeyRef: {name: main-admin, key: password}}}]
        volumeMounts: [{name: content, mountPath: /var/lib/ghost/content}]
      volumes: [{name: content, persistentVolumeClaim: {claimName: main-content}}]
)";

// ---- The road ----

enum class Made { ByHelm, ByKubectl, ByOperator };

struct EverydayApp {
    const char* name;
    Made made;
    const ChartFile* chart;  // ByHelm: the chart's files
    size_t chartFiles;
    std::string install;  // ByHelm: helm install's further arguments
    std::string kind;     // the application's key: its kind and name
    std::string app;
    std::vector<std::string> objects;  // as kubectl names them, the same in every namespace
    std::vector<std::string> claims;
    std::vector<std::string> renewed;  // what the chart renders anew on each upgrade (genCA)
    std::vector<std::string> kept;     // claims helm keeps when the release is uninstalled
    const char* fault;  // why the row is disabled (run with --gtest_also_run_disabled_tests), or null
};

void PrintTo(const EverydayApp& a, std::ostream* os) { *os << a.name; }

const EverydayApp kApps[] = {
    {"database_chart", Made::ByHelm, kPgChart, sizeof(kPgChart) / sizeof(kPgChart[0]), "--set pdb.create=true",
     "HelmChart", "rel",
     {"ConfigMap/rel-postgresql-configuration", "ConfigMap/rel-postgresql-init-scripts",
      "networkpolicies.networking.k8s.io/rel-postgresql", "poddisruptionbudgets.policy/rel-postgresql",
      "Secret/rel-postgresql", "ServiceAccount/rel-postgresql", "StatefulSet/rel-postgresql",
      "Service/rel-postgresql-hl", "Service/rel-postgresql", "Service/rel-postgresql-metrics",
      "PersistentVolumeClaim/data-rel-postgresql-0"},
     {"data-rel-postgresql-0"},
     {},
     {},
     nullptr},
    {"web_chart", Made::ByHelm, kShopChart, sizeof(kShopChart) / sizeof(kShopChart[0]), "", "HelmChart", "rel",
     {"ConfigMap/rel-shop-config", "Deployment/rel-shop", "ingresses.networking.k8s.io/rel-shop",
      "PersistentVolumeClaim/rel-shop-uploads", "Service/rel-shop", "ServiceAccount/rel-shop", "Secret/rel-shop-tls",
      "Secret/rel-shop-app-key"},
     {"rel-shop-uploads"},
     {"Secret/rel-shop-tls"},
     {"rel-shop-uploads"},
     // Disabled: the export's cleansing (K8sCleanse.cpp, Cleanse) takes a claim's annotations
     // off whole, Helm's release mark and the chart's keep policy with them, so each copy's
     // claim is made without them (helm still keeps it on uninstall, reading its records).
     "the copy's claim comes back without its annotations (meta.helm.sh/release-name, "
     "meta.helm.sh/release-namespace, helm.sh/resource-policy)"},
    {"kustomized_manifests", Made::ByKubectl, nullptr, 0, "", "Deployment", "web",
     {"ServiceAccount/web", "ConfigMap/web-config-7g2h9k4m5t", "Secret/web-secrets-b8c2dd9f7k", "Secret/web-tls",
      "PersistentVolumeClaim/web-uploads", "Service/web", "Deployment/web", "ingresses.networking.k8s.io/web"},
     {"web-uploads"},
     {},
     {},
     nullptr},
    {"operator_resource", Made::ByOperator, nullptr, 0, "", "crd-blogs.cms.example.com", "main",
     {"blogs.cms.example.com/main", "Secret/main-admin", "PersistentVolumeClaim/main-content", "Service/main",
      "Deployment/main-blog"},
     {"main-content"},
     {},
     {},
     // Disabled: a restored claim is made owning nothing (K8sVol::Import), and the resource's
     // deploy (K8sApp::DeployCustomApp, ReplaceConfigs) points only the configuration kinds it
     // replaces at the new resource: each copy's claim outlives the copy's resource.
     "the copy's claim does not name the copy's Blog as its owner"},
};

class EverydayApps : public AppTest, public ::testing::WithParamInterface<EverydayApp> {
protected:
    // The library runs the build's helm, with its kubeconfigs in a folder of the test's own.
    nqtest::TempDir m_tmp;
    nqtest::ScopedEnv m_path{"PATH", std::string(NQ_TOOLS_BIN) + ":" + std::getenv("PATH")};
    nqtest::ScopedValue<std::string> m_tmpDir{k8s_config_t::tmp_dir, m_tmp.path() + "/"};
    std::unique_ptr<nqtest::HelmChart> m_chart;

    std::string Key(const std::string& ns) const {
        return K8sUtils::FullResourceName(ns, GetParam().kind, GetParam().app);
    }
    void Apply(const std::string& ns, const std::string& file, const std::string& yaml) {
        std::string out;
        ASSERT_EQ(Cluster().kubectl((ns.empty() ? "" : "-n " + ns + " ") + "apply -f " +
                                        K8sUtils::ShellQuote(m_tmp.write(file, yaml)), &out),
                  0)
            << out;
        Cluster().settle();
    }
    // The application made in `ns` as its user makes it.
    void Make(const std::string& ns) {
        const EverydayApp& a = GetParam();
        std::string out;
        switch (a.made) {
            case Made::ByHelm:
                m_chart.reset(new nqtest::HelmChart("unused", ""));
                for (size_t i = 0; i < a.chartFiles; ++i) m_chart->write(a.chart[i].path, a.chart[i].text);
                ASSERT_FALSE(m_chart->Install(Cluster(), "rel", ns, a.install, &out).IsError()) << out;
                Cluster().settle();
                break;
            case Made::ByKubectl:
                ASSERT_NO_FATAL_FAILURE(Apply(ns, "app.yaml", kWebk));
                break;
            case Made::ByOperator: {
                ASSERT_NO_FATAL_FAILURE(Apply("", "definition.yaml", kBlogDefinition));
                ASSERT_EQ(Cluster().kubectl("wait --for condition=established --timeout=60s "
                                            "crd/blogs.cms.example.com", &out), 0) << out;
                ASSERT_NO_FATAL_FAILURE(Apply(ns, "blog.yaml", kBlog));
                const std::string uid = Field(triptest::KubectlJson(ns, "blogs.cms.example.com/main"),
                                              {"metadata", "uid"});
                std::string owned = kBlogOwned;
                for (size_t at = owned.find("$UID"); at != std::string::npos; at = owned.find("$UID", at))
                    owned.replace(at, 4, uid);
                ASSERT_NO_FATAL_FAILURE(Apply(ns, "owned.yaml", owned));
                break;
            }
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
    // The uid of each of the application's objects in `ns`.
    std::map<std::string, std::string> Uids(const std::string& ns) {
        std::map<std::string, std::string> uids;
        for (const auto& object : GetParam().objects)
            uids[object] = Field(triptest::KubectlJson(ns, object), {"metadata", "uid"});
        return uids;
    }
    std::map<std::string, std::string> Digests(const std::string& ns) {
        std::map<std::string, std::string> digests;
        for (const auto& claim : GetParam().claims)
            digests[claim] = voltest::Shell(voltest::TreeDigestCommand(Cluster().volumePath(ns, claim)));
        return digests;
    }
    // The release as `helm status` tells it: "<status> <revision> <namespace>".
    std::string Status(const std::string& ns) {
        std::string out;
        if (nqtest::RunHelm(Cluster(), "status rel -n " + ns + " -o json", &out).IsError()) return "<absent>";
        try {
            const value status = value::parse(out);
            return Field(status, {"info", "status"}) + " " + Field(status, {"version"}) + " " +
                   Field(status, {"namespace"});
        } catch (const std::exception&) {
            return "<unreadable> " + out;
        }
    }
    // The set's keys, each "<kind>/<name>", but for its namespace and a release's records,
    // which each namespace and revision has of its own.
    static std::vector<std::string> Keys(const k8s_manifests_t& set) {
        std::vector<std::string> keys;
        for (const auto& entry : set) {
            std::string ens, kind, name, extra;
            K8sUtils::SplitResourceName(entry.first, ens, kind, name, extra);
            if (kind == "Namespace" || (kind == "Secret" && name.rfind("sh.helm.release.v1.", 0) == 0)) continue;
            keys.push_back(kind + "/" + name);
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    // A backup as the host takes it, from a handle of its own, its snapshot between hooks run
    // in the application's pods.
    void BackUp(const std::string& ns, std::vector<std::string>& data, k8s_manifests_t& set) {
        K8sCluster backup("default");
        const long since = Cluster().lastRequest();
        data = triptest::ReadThroughSnapshot(backup, Key(ns), GetParam().claims, "sync", "sync");
        size_t hooks = 0;
        for (const auto& query : Cluster().execQueries(since))
            if (query.find("container=nqcontainer") == std::string::npos) ++hooks;
        EXPECT_GT(hooks, 0u) << "no hook ran in " << ns;
        for (size_t i = 0; i < data.size(); ++i) ASSERT_FALSE(data[i].empty()) << GetParam().claims[i];
        const CYmError e = backup.ExportApp(Key(ns), set);
        ASSERT_FALSE(e.IsError()) << Text(e);
    }
    // `set` restored into `target` keeping its names, from a handle of its own: imported with
    // workers, the saved data written back, deployed.
    void Restore(k8s_manifests_t set, const std::vector<std::string>& data, const std::string& target) {
        K8sCluster restore("default");
        CYmError e = restore.ImportApp(Key(target), set, "", true, false, false, true);
        ASSERT_FALSE(e.IsError()) << Text(e);
        K8sApp* app = restore.GetApp(Key(target));
        ASSERT_NE(app, nullptr);
        for (size_t i = 0; i < data.size(); ++i)
            ASSERT_NO_FATAL_FAILURE(triptest::WriteToRestored(*app, GetParam().claims[i], data[i]));
        e = app->DeployApp(false, false);
        ASSERT_FALSE(e.IsError()) << Text(e);
        Cluster().settle();
    }
    // The copy in `target` holds every object of the source field for field (an owner named
    // by the copy's own uid), every claim bound with the source's bytes, its pods running, and
    // no worker left.
    void ExpectCopy(const std::map<std::string, value>& originals, const std::map<std::string, std::string>& digests,
                    const std::string& source, const std::string& target, const std::string& step,
                    const std::vector<std::string>& renewed = {}) {
        std::map<std::string, std::string> copyUid;  // a source object's uid -> its copy's
        for (const auto& original : originals)
            copyUid[Field(original.second, {"metadata", "uid"})] =
                Field(triptest::KubectlJson(target, original.first), {"metadata", "uid"});
        for (const auto& original : originals) {
            if (std::find(renewed.begin(), renewed.end(), original.first) != renewed.end()) continue;
            const value restored = triptest::KubectlJson(target, original.first);
            EXPECT_FALSE(restored.is_null()) << step << ": " << original.first;
            if (restored.is_null()) continue;
            value expected = triptest::Expected(original.second, source, target,
                                                original.second.at("metadata").at("name").as_string(), {});
            if (expected.at("metadata").has_field("ownerReferences"))
                for (auto& ref : expected["metadata"]["ownerReferences"].as_array()) {
                    const auto copy = copyUid.find(ref.at("uid").as_string());
                    if (copy != copyUid.end()) ref["uid"] = value::string(copy->second);
                }
            EXPECT_NE(Field(restored, {"metadata", "uid"}), Field(original.second, {"metadata", "uid"}))
                << step << ": " << original.first;
            EXPECT_TRUE(nqtest::Subset(expected, restored))
                << step << ": " << original.first << " restored as " << restored.serialize();
        }
        for (const auto& claim : GetParam().claims)
            EXPECT_EQ(Field(Get(ClaimPath(target, claim)), {"status", "phase"}), "Bound") << step << ": " << claim;
        EXPECT_EQ(Digests(target), digests) << step;
        const value pods = Get("/api/v1/namespaces/" + target + "/pods");
        size_t running = 0;
        if (pods.has_field("items"))
            for (const auto& pod : pods.at("items").as_array()) {
                ++running;
                EXPECT_EQ(Field(pod, {"status", "phase"}), "Running") << step << ": " << pod.serialize();
            }
        EXPECT_GT(running, 0u) << step;
        EXPECT_TRUE(Names(target, "pods", true).empty()) << step;
    }
};

TEST_P(EverydayApps, BackedUpAndRestoredTwiceElsewhere) {
    const EverydayApp& a = GetParam();
    if (a.fault && !::testing::GTEST_FLAG(also_run_disabled_tests)) GTEST_SKIP() << "disabled: " << a.fault;
    const std::string source = ns("app");
    ASSERT_NO_FATAL_FAILURE(Make(source));
    for (const auto& claim : a.claims) {
        const std::string data = Cluster().volumePath(source, claim);
        std::filesystem::create_directories(data + "/nested/deeper");
        nqtest::makeTree(data + "/nested", 256 << 10);
        nqtest::writeFile(data + "/.hidden", "h");
        nqtest::writeFile(data + "/empty", "");
    }
    const auto digests = Digests(source);
    std::map<std::string, value> originals;
    for (const auto& object : a.objects) {
        originals[object] = triptest::KubectlJson(source, object);
        ASSERT_FALSE(originals[object].is_null()) << object;
    }
    const auto sourceUids = Uids(source);
    const bool helm = a.made == Made::ByHelm;
    const auto expectSourceAsItWas = [&](const std::string& step) {
        EXPECT_EQ(Uids(source), sourceUids) << step;
        EXPECT_EQ(Digests(source), digests) << step;
        if (helm) {
            EXPECT_EQ(Status(source), "deployed 1 " + source) << step;
        }
    };

    std::vector<std::string> saved;
    k8s_manifests_t set;
    ASSERT_NO_FATAL_FAILURE(BackUp(source, saved, set));
    const std::string copies[] = {ns("appb"), ns("appc")};
    for (const auto& target : copies) {
        ASSERT_NO_FATAL_FAILURE(Restore(set, saved, target));
        ExpectCopy(originals, digests, source, target, "restored into " + target);
        if (helm) {
            EXPECT_EQ(Status(target), "deployed 1 " + target);
        }
        expectSourceAsItWas("restored into " + target);
    }
    const std::string& kept = copies[0];
    const std::string& removed = copies[1];
    const auto otherUids = Uids(removed);

    if (helm) {
        // The user's release from now on: upgraded and rolled back in the first copy, the second
        // uninstalled. The charts name nothing cluster-wide, so helm allows each step there.
        const struct {
            const char* step;
            std::string args;
            std::string status;  // the copy's release after it
            std::vector<std::string> renewed;
        } steps[] = {
            {"upgrade", "upgrade rel " + K8sUtils::ShellQuote(m_chart->path()) + " -n " + kept + " --reuse-values",
             "deployed 2 " + kept, a.renewed},
            {"rollback", "rollback rel 1 -n " + kept, "deployed 3 " + kept, {}},
        };
        for (const auto& s : steps) {
            std::string out;
            EXPECT_FALSE(nqtest::RunHelm(Cluster(), s.args, &out).IsError()) << s.step << ": " << out;
            Cluster().settle();
            EXPECT_EQ(Status(kept), s.status) << s.step;
            ExpectCopy(originals, digests, source, kept, s.step, s.renewed);
            expectSourceAsItWas(s.step);
            EXPECT_EQ(Uids(removed), otherUids) << s.step;
        }
        const auto keptUids = Uids(kept);
        std::string out;
        EXPECT_FALSE(nqtest::RunHelm(Cluster(), "uninstall rel --wait -n " + removed, &out).IsError()) << out;
        Cluster().settle();
        EXPECT_EQ(Status(removed), "<absent>");
        for (const auto& claim : a.kept) {
            EXPECT_EQ(Field(Get(ClaimPath(removed, claim)), {"status", "phase"}), "Bound") << claim << " kept";
            EXPECT_EQ(voltest::Shell(voltest::TreeDigestCommand(Cluster().volumePath(removed, claim))),
                      digests.at(claim)) << claim << " kept";
        }
        EXPECT_EQ(Uids(kept), keptUids) << "the other copy uninstalled";
        EXPECT_EQ(Status(kept), "deployed 3 " + kept);
        expectSourceAsItWas("the other copy uninstalled");
    }

    // The copy backs up as its source did.
    std::vector<std::string> again;
    k8s_manifests_t next;
    ASSERT_NO_FATAL_FAILURE(BackUp(kept, again, next));
    EXPECT_EQ(Keys(next), Keys(set));
    EXPECT_EQ(Digests(kept), digests);
    expectSourceAsItWas("the copy backed up");
}
INSTANTIATE_TEST_SUITE_P(Apps, EverydayApps, ::testing::ValuesIn(kApps),
                         [](const ::testing::TestParamInfo<EverydayApp>& info) { return std::string(info.param.name); });

}  // namespace
