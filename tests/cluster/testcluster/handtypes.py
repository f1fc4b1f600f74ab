"""Types python3-kubernetes does not carry, in the notation of its `openapi_types`
(JSON field name -> type), keyed by a model-like name.

Snapshot kinds (v1/v1beta1 share a shape; v1alpha1 had its own), OpenShift DeploymentConfig and
Route, networking v1beta1 Ingress and storage v1beta1 CSIDriver.
"""
_META = {"apiVersion": "str", "kind": "str", "metadata": "V1ObjectMeta"}

TYPES = {
    # snapshot.storage.k8s.io v1 and v1beta1
    "V1VolumeSnapshot": {**_META, "spec": "V1VolumeSnapshotSpec", "status": "V1VolumeSnapshotStatus"},
    "V1VolumeSnapshotSpec": {"source": "V1VolumeSnapshotSource", "volumeSnapshotClassName": "str"},
    "V1VolumeSnapshotSource": {"persistentVolumeClaimName": "str", "volumeSnapshotContentName": "str"},
    "V1VolumeSnapshotStatus": {"boundVolumeSnapshotContentName": "str", "creationTime": "datetime",
                               "readyToUse": "bool", "restoreSize": "intstr", "error": "V1VolumeSnapshotError",
                               "volumeGroupSnapshotName": "str"},
    "V1VolumeSnapshotError": {"message": "str", "time": "datetime"},
    "V1VolumeSnapshotContent": {**_META, "spec": "V1VolumeSnapshotContentSpec",
                                "status": "V1VolumeSnapshotContentStatus"},
    "V1VolumeSnapshotContentSpec": {"deletionPolicy": "str", "driver": "str",
                                    "source": "V1VolumeSnapshotContentSource", "sourceVolumeMode": "str",
                                    "volumeSnapshotClassName": "str", "volumeSnapshotRef": "V1ObjectReference"},
    "V1VolumeSnapshotContentSource": {"snapshotHandle": "str", "volumeHandle": "str"},
    "V1VolumeSnapshotContentStatus": {"creationTime": "int", "error": "V1VolumeSnapshotError", "readyToUse": "bool",
                                      "restoreSize": "int", "snapshotHandle": "str",
                                      "volumeGroupSnapshotHandle": "str"},
    "V1VolumeSnapshotClass": {**_META, "deletionPolicy": "str", "driver": "str", "parameters": "dict(str, str)"},
    # snapshot.storage.k8s.io v1alpha1
    "V1alpha1VolumeSnapshot": {**_META, "spec": "V1alpha1VolumeSnapshotSpec", "status": "V1alpha1VolumeSnapshotStatus"},
    "V1alpha1VolumeSnapshotSpec": {"snapshotClassName": "str", "snapshotContentName": "str",
                                   "source": "V1TypedLocalObjectReference"},
    "V1alpha1VolumeSnapshotStatus": {"creationTime": "datetime", "readyToUse": "bool", "restoreSize": "intstr",
                                     "error": "V1VolumeSnapshotError"},
    "V1alpha1VolumeSnapshotContent": {**_META, "spec": "V1alpha1VolumeSnapshotContentSpec"},
    "V1alpha1VolumeSnapshotContentSpec": {"csiVolumeSnapshotSource": "V1alpha1CSIVolumeSnapshotSource",
                                          "deletionPolicy": "str", "persistentVolumeRef": "V1ObjectReference",
                                          "snapshotClassName": "str", "volumeSnapshotRef": "V1ObjectReference"},
    "V1alpha1CSIVolumeSnapshotSource": {"creationTime": "int", "driver": "str", "restoreSize": "int",
                                        "snapshotHandle": "str"},
    "V1alpha1VolumeSnapshotClass": {**_META, "snapshotter": "str", "parameters": "dict(str, str)",
                                    "deletionPolicy": "str"},
    # apps.openshift.io/v1
    "V1DeploymentConfig": {**_META, "spec": "V1DeploymentConfigSpec", "status": "V1DeploymentConfigStatus"},
    "V1DeploymentConfigSpec": {"minReadySeconds": "int", "paused": "bool", "replicas": "int",
                               "revisionHistoryLimit": "int", "selector": "dict(str, str)",
                               "strategy": "V1DeploymentConfigStrategy", "template": "V1PodTemplateSpec",
                               "test": "bool", "triggers": "list[V1DeploymentTriggerPolicy]"},
    "V1DeploymentConfigStrategy": {"type": "str", "rollingParams": "object", "recreateParams": "object",
                                   "customParams": "object", "resources": "V1ResourceRequirements",
                                   "labels": "dict(str, str)", "annotations": "dict(str, str)",
                                   "activeDeadlineSeconds": "int"},
    "V1DeploymentTriggerPolicy": {"type": "str", "imageChangeParams": "object"},
    "V1DeploymentConfigStatus": {"availableReplicas": "int", "conditions": "list[V1DeploymentConfigCondition]",
                                 "details": "object", "latestVersion": "int", "observedGeneration": "int",
                                 "readyReplicas": "int", "replicas": "int", "unavailableReplicas": "int",
                                 "updatedReplicas": "int"},
    "V1DeploymentConfigCondition": {"type": "str", "status": "str", "lastUpdateTime": "datetime",
                                    "lastTransitionTime": "datetime", "reason": "str", "message": "str"},
    # route.openshift.io/v1
    "V1Route": {**_META, "spec": "V1RouteSpec", "status": "V1RouteStatus"},
    "V1RouteSpec": {"host": "str", "path": "str", "subdomain": "str", "to": "V1RouteTargetReference",
                    "alternateBackends": "list[V1RouteTargetReference]", "port": "V1RoutePort",
                    "tls": "V1TLSConfig", "wildcardPolicy": "str"},
    "V1RouteTargetReference": {"kind": "str", "name": "str", "weight": "int"},
    "V1RoutePort": {"targetPort": "intstr"},
    "V1TLSConfig": {"termination": "str", "certificate": "str", "key": "str", "caCertificate": "str",
                    "destinationCACertificate": "str", "insecureEdgeTerminationPolicy": "str"},
    "V1RouteStatus": {"ingress": "list[object]"},
    # networking.k8s.io/v1beta1
    "V1beta1Ingress": {**_META, "spec": "V1beta1IngressSpec", "status": "V1IngressStatus"},
    "V1beta1IngressSpec": {"backend": "V1beta1IngressBackend", "ingressClassName": "str",
                           "rules": "list[V1beta1IngressRule]", "tls": "list[V1IngressTLS]"},
    "V1beta1IngressBackend": {"serviceName": "str", "servicePort": "intstr", "resource": "V1TypedLocalObjectReference"},
    "V1beta1IngressRule": {"host": "str", "http": "V1beta1HTTPIngressRuleValue"},
    "V1beta1HTTPIngressRuleValue": {"paths": "list[V1beta1HTTPIngressPath]"},
    "V1beta1HTTPIngressPath": {"path": "str", "pathType": "str", "backend": "V1beta1IngressBackend"},
}
