// Models of the core API group (v1): pods, claims, volumes, namespaces, config maps,
// secrets, service accounts and services.
#pragma once

#include "kubeclient/model/Meta.h"

namespace io {
namespace kubernetes {
namespace client {
namespace model {

// The three fields of every top-level object model.
#define NQK8S_OBJECT_HEAD NQK8S_TYPE_FIELDS NQK8S_OBJECT(ObjectMetaV1, Metadata, metadata)

// A key of a ConfigMap or Secret that an environment variable takes its value from.
class ConfigMapKeySelectorV1 : public ModelBase {
    // Name picks the ConfigMap and Key the entry within it. Setting Optional to true lets the pod
    // start when the map or key is missing.
    NQK8S_MODEL(ConfigMapKeySelectorV1, "V1ConfigMapKeySelector")
    NQK8S_STRING(Name, name)
    NQK8S_STRING(Key, key)
    NQK8S_BOOL(Optional, optional)
};

// Has the same three fields as ConfigMapKeySelectorV1, pointing at a Secret instead.
class SecretKeySelectorV1 : public ModelBase {
    NQK8S_MODEL(SecretKeySelectorV1, "V1SecretKeySelector")
    NQK8S_STRING(Name, name)
    NQK8S_STRING(Key, key)
    NQK8S_BOOL(Optional, optional)
};

// Of the four sources, only the ConfigMap and Secret references have models. The field and
// resource references stay JSON.
class EnvVarSourceV1 : public ModelBase {
    NQK8S_MODEL(EnvVarSourceV1, "V1EnvVarSource")
    NQK8S_OBJECT(ConfigMapKeySelectorV1, ConfigMapKeyRef, configMapKeyRef)
    NQK8S_OBJECT(SecretKeySelectorV1, SecretKeyRef, secretKeyRef)
    NQK8S_JSON(FieldRef, fieldRef)
    NQK8S_JSON(ResourceFieldRef, resourceFieldRef)
};

// Value holds a literal string. ValueFrom instead takes the value from one of the sources modelled
// above.
class EnvVarV1 : public ModelBase {
    NQK8S_MODEL(EnvVarV1, "V1EnvVar")
    NQK8S_STRING(Name, name)
    NQK8S_STRING(Value, value)
    NQK8S_OBJECT(EnvVarSourceV1, ValueFrom, valueFrom)
};

// A whole ConfigMap or Secret as environment variables.
class ConfigMapEnvSourceV1 : public ModelBase {
    NQK8S_MODEL(ConfigMapEnvSourceV1, "V1ConfigMapEnvSource")
    NQK8S_STRING(Name, name)
    NQK8S_BOOL(Optional, optional)
};

class SecretEnvSourceV1 : public ModelBase {
    NQK8S_MODEL(SecretEnvSourceV1, "V1SecretEnvSource")
    NQK8S_STRING(Name, name)
    NQK8S_BOOL(Optional, optional)
};

// Prefix goes before each variable name taken from the referenced map or secret. For example,
// prefix DB_ and key HOST give DB_HOST.
class EnvFromSourceV1 : public ModelBase {
    NQK8S_MODEL(EnvFromSourceV1, "V1EnvFromSource")
    NQK8S_STRING(Prefix, prefix)
    NQK8S_OBJECT(ConfigMapEnvSourceV1, ConfigMapRef, configMapRef)
    NQK8S_OBJECT(SecretEnvSourceV1, SecretRef, secretRef)
};

// ContainerPort is the port inside the container. HostPort, when set, is also bound on the node.
// Protocol is a string such as TCP.
class ContainerPortV1 : public ModelBase {
    NQK8S_MODEL(ContainerPortV1, "V1ContainerPort")
    NQK8S_STRING(Name, name)
    NQK8S_INT(ContainerPort, containerPort)
    NQK8S_INT(HostPort, hostPort)
    NQK8S_STRING(HostIP, hostIP)
    NQK8S_STRING(Protocol, protocol)
};

// SubPath mounts one path inside the volume instead of its root. MountPropagation is kept as its
// string value.
class VolumeMountV1 : public ModelBase {
    NQK8S_MODEL(VolumeMountV1, "V1VolumeMount")
    NQK8S_STRING(Name, name)
    NQK8S_STRING(MountPath, mountPath)
    NQK8S_STRING(SubPath, subPath)
    NQK8S_BOOL(ReadOnly, readOnly)
    NQK8S_STRING(MountPropagation, mountPropagation)
};

class VolumeDeviceV1 : public ModelBase {
    NQK8S_MODEL(VolumeDeviceV1, "V1VolumeDevice")
    NQK8S_STRING(Name, name)
    NQK8S_STRING(DevicePath, devicePath)
};

// These are container-level settings. RunAsUser and RunAsGroup are 64-bit ids, and Capabilities
// stays JSON.
class SecurityContextV1 : public ModelBase {
    NQK8S_MODEL(SecurityContextV1, "V1SecurityContext")
    NQK8S_BOOL(Privileged, privileged)
    NQK8S_BOOL(AllowPrivilegeEscalation, allowPrivilegeEscalation)
    NQK8S_BOOL(ReadOnlyRootFilesystem, readOnlyRootFilesystem)
    NQK8S_BOOL(RunAsNonRoot, runAsNonRoot)
    NQK8S_INT64(RunAsUser, runAsUser)
    NQK8S_INT64(RunAsGroup, runAsGroup)
    NQK8S_JSON(Capabilities, capabilities)
};

// The pod-level counterpart of SecurityContextV1: values set in a container's SecurityContextV1
// take precedence over the matching fields here, and FsGroup applies to the pod's volumes.
class PodSecurityContextV1 : public ModelBase {
    NQK8S_MODEL(PodSecurityContextV1, "V1PodSecurityContext")
    NQK8S_BOOL(RunAsNonRoot, runAsNonRoot)
    NQK8S_INT64(RunAsUser, runAsUser)
    NQK8S_INT64(RunAsGroup, runAsGroup)
    NQK8S_INT64(FsGroup, fsGroup)
    NQK8S_STRING(FsGroupChangePolicy, fsGroupChangePolicy)
};

// Command replaces the image entrypoint and Args its default arguments, both as string lists. Env
// and EnvFrom may be used together. Resources is the ResourceRequirementsV1 model, which is
// declared outside this header.
class ContainerV1 : public ModelBase {
    NQK8S_MODEL(ContainerV1, "V1Container")
    NQK8S_STRING(Name, name)
    NQK8S_STRING(Image, image)
    NQK8S_STRING(ImagePullPolicy, imagePullPolicy)
    NQK8S_STRING_LIST(Command, command)
    NQK8S_STRING_LIST(Args, args)
    NQK8S_STRING(WorkingDir, workingDir)
    NQK8S_OBJECT_LIST(EnvVarV1, Env, env)
    NQK8S_OBJECT_LIST(EnvFromSourceV1, EnvFrom, envFrom)
    NQK8S_OBJECT_LIST(ContainerPortV1, Ports, ports)
    NQK8S_OBJECT_LIST(VolumeMountV1, VolumeMounts, volumeMounts)
    NQK8S_OBJECT_LIST(VolumeDeviceV1, VolumeDevices, volumeDevices)
    NQK8S_OBJECT(ResourceRequirementsV1, Resources, resources)
    NQK8S_OBJECT(SecurityContextV1, SecurityContext, securityContext)
    NQK8S_BOOL(Stdin, stdin)
    NQK8S_BOOL(Tty, tty)
};

// Names a claim in the pod's namespace by ClaimName. ReadOnly forces a read-only mount.
class PersistentVolumeClaimVolumeSourceV1 : public ModelBase {
    NQK8S_MODEL(PersistentVolumeClaimVolumeSourceV1, "V1PersistentVolumeClaimVolumeSource")
    NQK8S_STRING(ClaimName, claimName)
    NQK8S_BOOL(ReadOnly, readOnly)
};

// SizeLimit is a quantity kept as a string, such as 1Gi. Medium is a string as well.
class EmptyDirVolumeSourceV1 : public ModelBase {
    NQK8S_MODEL(EmptyDirVolumeSourceV1, "V1EmptyDirVolumeSource")
    NQK8S_STRING(Medium, medium)
    NQK8S_STRING(SizeLimit, sizeLimit)
};

class HostPathVolumeSourceV1 : public ModelBase {
    NQK8S_MODEL(HostPathVolumeSourceV1, "V1HostPathVolumeSource")
    NQK8S_STRING(Path, path)
    NQK8S_STRING(Type, type)
};

// DefaultMode is an int that holds file permission bits. JSON has no octal literals, so mode 0644
// travels as 420. Items stays JSON.
class ConfigMapVolumeSourceV1 : public ModelBase {
    NQK8S_MODEL(ConfigMapVolumeSourceV1, "V1ConfigMapVolumeSource")
    NQK8S_STRING(Name, name)
    NQK8S_BOOL(Optional, optional)
    NQK8S_INT(DefaultMode, defaultMode)
    NQK8S_JSON(Items, items)
};

// Refers to its secret by SecretName, where the ConfigMap source uses Name. Otherwise the fields
// are the same.
class SecretVolumeSourceV1 : public ModelBase {
    NQK8S_MODEL(SecretVolumeSourceV1, "V1SecretVolumeSource")
    NQK8S_STRING(SecretName, secretName)
    NQK8S_BOOL(Optional, optional)
    NQK8S_INT(DefaultMode, defaultMode)
    NQK8S_JSON(Items, items)
};

// A volume sets Name and one source. Five sources have models, while projected, downward API and
// CSI stay JSON.
class VolumeV1 : public ModelBase {
    NQK8S_MODEL(VolumeV1, "V1Volume")
    NQK8S_STRING(Name, name)
    NQK8S_OBJECT(PersistentVolumeClaimVolumeSourceV1, PersistentVolumeClaim, persistentVolumeClaim)
    NQK8S_OBJECT(EmptyDirVolumeSourceV1, EmptyDir, emptyDir)
    NQK8S_OBJECT(HostPathVolumeSourceV1, HostPath, hostPath)
    NQK8S_OBJECT(ConfigMapVolumeSourceV1, ConfigMap, configMap)
    NQK8S_OBJECT(SecretVolumeSourceV1, Secret, secret)
    NQK8S_JSON(Projected, projected)
    NQK8S_JSON(DownwardAPI, downwardAPI)
    NQK8S_JSON(Csi, csi)
};

// Containers and InitContainers share ContainerV1. ServiceAccount is kept beside
// ServiceAccountName as the API's older alias. The grace period and deadline are 64-bit second
// counts.
class PodSpecV1 : public ModelBase {
    NQK8S_MODEL(PodSpecV1, "V1PodSpec")
    NQK8S_OBJECT_LIST(ContainerV1, Containers, containers)
    NQK8S_OBJECT_LIST(ContainerV1, InitContainers, initContainers)
    NQK8S_OBJECT_LIST(VolumeV1, Volumes, volumes)
    NQK8S_STRING(NodeName, nodeName)
    NQK8S_STRING_MAP(NodeSelector, nodeSelector)
    NQK8S_STRING(ServiceAccountName, serviceAccountName)
    NQK8S_STRING(ServiceAccount, serviceAccount)
    NQK8S_BOOL(AutomountServiceAccountToken, automountServiceAccountToken)
    NQK8S_STRING(RestartPolicy, restartPolicy)
    NQK8S_STRING(DnsPolicy, dnsPolicy)
    NQK8S_STRING(Hostname, hostname)
    NQK8S_STRING(Subdomain, subdomain)
    NQK8S_BOOL(HostNetwork, hostNetwork)
    NQK8S_STRING(SchedulerName, schedulerName)
    NQK8S_STRING(PriorityClassName, priorityClassName)
    NQK8S_INT64(TerminationGracePeriodSeconds, terminationGracePeriodSeconds)
    NQK8S_INT64(ActiveDeadlineSeconds, activeDeadlineSeconds)
    NQK8S_OBJECT(PodSecurityContextV1, SecurityContext, securityContext)
    NQK8S_OBJECT_LIST(LocalObjectReferenceV1, ImagePullSecrets, imagePullSecrets)
    NQK8S_JSON(Affinity, affinity)
    NQK8S_JSON(Tolerations, tolerations)
};

// Adds LastProbeTime to the five fields that NQK8S_CONDITION_FIELDS covers. That macro lives in
// Apps.h, which includes this header, so it cannot be used here.
class PodConditionV1 : public ModelBase {
    NQK8S_MODEL(PodConditionV1, "V1PodCondition")
    NQK8S_STRING(Type, type)
    NQK8S_STRING(Status, status)
    NQK8S_STRING(Reason, reason)
    NQK8S_STRING(Message, message)
    NQK8S_STRING(LastProbeTime, lastProbeTime)
    NQK8S_STRING(LastTransitionTime, lastTransitionTime)
};

// Serves both the regular and the init container status lists of PodStatusV1. State and LastState
// stay JSON.
class ContainerStatusV1 : public ModelBase {
    NQK8S_MODEL(ContainerStatusV1, "V1ContainerStatus")
    NQK8S_STRING(Name, name)
    NQK8S_BOOL(Ready, ready)
    NQK8S_BOOL(Started, started)
    NQK8S_INT(RestartCount, restartCount)
    NQK8S_STRING(Image, image)
    NQK8S_STRING(ImageID, imageID)
    NQK8S_STRING(ContainerID, containerID)
    NQK8S_JSON(State, state)
    NQK8S_JSON(LastState, lastState)
};

// Phase is one string such as Pending or Running. The two status lists follow the containers and
// init containers of the spec.
class PodStatusV1 : public ModelBase {
    NQK8S_MODEL(PodStatusV1, "V1PodStatus")
    NQK8S_STRING(Phase, phase)
    NQK8S_STRING(Message, message)
    NQK8S_STRING(Reason, reason)
    NQK8S_STRING(HostIP, hostIP)
    NQK8S_STRING(PodIP, podIP)
    NQK8S_STRING(StartTime, startTime)
    NQK8S_STRING(QosClass, qosClass)
    NQK8S_OBJECT_LIST(PodConditionV1, Conditions, conditions)
    NQK8S_OBJECT_LIST(ContainerStatusV1, ContainerStatuses, containerStatuses)
    NQK8S_OBJECT_LIST(ContainerStatusV1, InitContainerStatuses, initContainerStatuses)
};

class PodV1 : public ModelBase {
    NQK8S_MODEL(PodV1, "V1Pod")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(PodSpecV1, Spec, spec)
    NQK8S_OBJECT(PodStatusV1, Status, status)
};

// Its items are PodV1 through NQK8S_LIST_OF, like every list model in these headers.
class PodListV1 : public ModelBase {
    NQK8S_MODEL(PodListV1, "V1PodList")
    NQK8S_LIST_OF(PodV1)
};

// A pod template without type fields, only metadata and spec, as embedded by the workload specs in
// Apps.h.
class PodTemplateSpecV1 : public ModelBase {
    NQK8S_MODEL(PodTemplateSpecV1, "V1PodTemplateSpec")
    NQK8S_OBJECT(ObjectMetaV1, Metadata, metadata)
    NQK8S_OBJECT(PodSpecV1, Spec, spec)
};

// DataSource and DataSourceRef share the TypedLocalObjectReferenceV1 model. AccessModes holds
// strings such as ReadWriteOnce.
class PersistentVolumeClaimSpecV1 : public ModelBase {
    NQK8S_MODEL(PersistentVolumeClaimSpecV1, "V1PersistentVolumeClaimSpec")
    NQK8S_STRING_LIST(AccessModes, accessModes)
    NQK8S_STRING(StorageClassName, storageClassName)
    NQK8S_STRING(VolumeName, volumeName)
    NQK8S_STRING(VolumeMode, volumeMode)
    NQK8S_OBJECT(ResourceRequirementsV1, Resources, resources)
    NQK8S_OBJECT(LabelSelectorV1, Selector, selector)
    NQK8S_OBJECT(TypedLocalObjectReferenceV1, DataSource, dataSource)
    NQK8S_OBJECT(TypedLocalObjectReferenceV1, DataSourceRef, dataSourceRef)
};

// Has the same six fields as PodConditionV1, spelled out again as a separate model.
class PersistentVolumeClaimConditionV1 : public ModelBase {
    NQK8S_MODEL(PersistentVolumeClaimConditionV1, "V1PersistentVolumeClaimCondition")
    NQK8S_STRING(Type, type)
    NQK8S_STRING(Status, status)
    NQK8S_STRING(Reason, reason)
    NQK8S_STRING(Message, message)
    NQK8S_STRING(LastProbeTime, lastProbeTime)
    NQK8S_STRING(LastTransitionTime, lastTransitionTime)
};

// Capacity maps a resource name to a quantity string, for example storage to 10Gi.
class PersistentVolumeClaimStatusV1 : public ModelBase {
    NQK8S_MODEL(PersistentVolumeClaimStatusV1, "V1PersistentVolumeClaimStatus")
    NQK8S_STRING(Phase, phase)
    NQK8S_STRING_LIST(AccessModes, accessModes)
    NQK8S_STRING_MAP(Capacity, capacity)
    NQK8S_OBJECT_LIST(PersistentVolumeClaimConditionV1, Conditions, conditions)
};

class PersistentVolumeClaimV1 : public ModelBase {
    NQK8S_MODEL(PersistentVolumeClaimV1, "V1PersistentVolumeClaim")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(PersistentVolumeClaimSpecV1, Spec, spec)
    NQK8S_OBJECT(PersistentVolumeClaimStatusV1, Status, status)
};

class PersistentVolumeClaimListV1 : public ModelBase {
    NQK8S_MODEL(PersistentVolumeClaimListV1, "V1PersistentVolumeClaimList")
    NQK8S_LIST_OF(PersistentVolumeClaimV1)
};

// Driver names the CSI driver and VolumeHandle names the volume as that driver knows it.
// VolumeAttributes is a plain string map.
class CSIPersistentVolumeSourceV1 : public ModelBase {
    NQK8S_MODEL(CSIPersistentVolumeSourceV1, "V1CSIPersistentVolumeSource")
    NQK8S_STRING(Driver, driver)
    NQK8S_STRING(VolumeHandle, volumeHandle)
    NQK8S_STRING(FsType, fsType)
    NQK8S_BOOL(ReadOnly, readOnly)
    NQK8S_STRING_MAP(VolumeAttributes, volumeAttributes)
};

// ClaimRef points at the claim the volume is bound to. Of the volume sources, only CSI and host
// path have fields here, and node affinity stays JSON.
class PersistentVolumeSpecV1 : public ModelBase {
    NQK8S_MODEL(PersistentVolumeSpecV1, "V1PersistentVolumeSpec")
    NQK8S_STRING_LIST(AccessModes, accessModes)
    NQK8S_STRING_MAP(Capacity, capacity)
    NQK8S_OBJECT(ObjectReferenceV1, ClaimRef, claimRef)
    NQK8S_STRING(PersistentVolumeReclaimPolicy, persistentVolumeReclaimPolicy)
    NQK8S_STRING(StorageClassName, storageClassName)
    NQK8S_STRING(VolumeMode, volumeMode)
    NQK8S_STRING_LIST(MountOptions, mountOptions)
    NQK8S_OBJECT(CSIPersistentVolumeSourceV1, Csi, csi)
    NQK8S_OBJECT(HostPathVolumeSourceV1, HostPath, hostPath)
    NQK8S_JSON(NodeAffinity, nodeAffinity)
};

// Has only Phase, Message and Reason, with no condition list.
class PersistentVolumeStatusV1 : public ModelBase {
    NQK8S_MODEL(PersistentVolumeStatusV1, "V1PersistentVolumeStatus")
    NQK8S_STRING(Phase, phase)
    NQK8S_STRING(Message, message)
    NQK8S_STRING(Reason, reason)
};

class PersistentVolumeV1 : public ModelBase {
    NQK8S_MODEL(PersistentVolumeV1, "V1PersistentVolume")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(PersistentVolumeSpecV1, Spec, spec)
    NQK8S_OBJECT(PersistentVolumeStatusV1, Status, status)
};

class PersistentVolumeListV1 : public ModelBase {
    NQK8S_MODEL(PersistentVolumeListV1, "V1PersistentVolumeList")
    NQK8S_LIST_OF(PersistentVolumeV1)
};

// Finalizers are plain strings. All of them must be cleared before the namespace is removed.
class NamespaceSpecV1 : public ModelBase {
    NQK8S_MODEL(NamespaceSpecV1, "V1NamespaceSpec")
    NQK8S_STRING_LIST(Finalizers, finalizers)
};

// Conditions stays JSON here, unlike the typed condition lists of pods and claims.
class NamespaceStatusV1 : public ModelBase {
    NQK8S_MODEL(NamespaceStatusV1, "V1NamespaceStatus")
    NQK8S_STRING(Phase, phase)
    NQK8S_JSON(Conditions, conditions)
};

class NamespaceV1 : public ModelBase {
    NQK8S_MODEL(NamespaceV1, "V1Namespace")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(NamespaceSpecV1, Spec, spec)
    NQK8S_OBJECT(NamespaceStatusV1, Status, status)
};

class NamespaceListV1 : public ModelBase {
    NQK8S_MODEL(NamespaceListV1, "V1NamespaceList")
    NQK8S_LIST_OF(NamespaceV1)
};

// Data holds text values. BinaryData holds base64 text in the API's JSON. Both are string maps
// here.
class ConfigMapV1 : public ModelBase {
    NQK8S_MODEL(ConfigMapV1, "V1ConfigMap")
    NQK8S_OBJECT_HEAD
    NQK8S_STRING_MAP(Data, data)
    NQK8S_STRING_MAP(BinaryData, binaryData)
    NQK8S_BOOL(Immutable, immutable)
};

class ConfigMapListV1 : public ModelBase {
    NQK8S_MODEL(ConfigMapListV1, "V1ConfigMapList")
    NQK8S_LIST_OF(ConfigMapV1)
};

// In the API's JSON, Data values are base64 encoded. StringData takes plain text, which the server
// merges into Data on write. Type is a string such as Opaque.
class SecretV1 : public ModelBase {
    NQK8S_MODEL(SecretV1, "V1Secret")
    NQK8S_OBJECT_HEAD
    NQK8S_STRING(Type, type)
    NQK8S_STRING_MAP(Data, data)
    NQK8S_STRING_MAP(StringData, stringData)
    NQK8S_BOOL(Immutable, immutable)
};

class SecretListV1 : public ModelBase {
    NQK8S_MODEL(SecretListV1, "V1SecretList")
    NQK8S_LIST_OF(SecretV1)
};

// Secrets lists full object references, while ImagePullSecrets holds local name references.
class ServiceAccountV1 : public ModelBase {
    NQK8S_MODEL(ServiceAccountV1, "V1ServiceAccount")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT_LIST(ObjectReferenceV1, Secrets, secrets)
    NQK8S_OBJECT_LIST(LocalObjectReferenceV1, ImagePullSecrets, imagePullSecrets)
    NQK8S_BOOL(AutomountServiceAccountToken, automountServiceAccountToken)
};

class ServiceAccountListV1 : public ModelBase {
    NQK8S_MODEL(ServiceAccountListV1, "V1ServiceAccountList")
    NQK8S_LIST_OF(ServiceAccountV1)
};

class ServicePortV1 : public ModelBase {
    // TargetPort is JSON because it holds either a port number or a port name, which neither
    // NQK8S_INT nor NQK8S_STRING could hold alone. Port is the service's own port, and NodePort is
    // the port opened on each node.
    NQK8S_MODEL(ServicePortV1, "V1ServicePort")
    NQK8S_STRING(Name, name)
    NQK8S_STRING(Protocol, protocol)
    NQK8S_STRING(AppProtocol, appProtocol)
    NQK8S_INT(Port, port)
    NQK8S_JSON(TargetPort, targetPort)  // int-or-string
    NQK8S_INT(NodePort, nodePort)
};

// ClusterIP holds the primary address and ClusterIPs every assigned address, as on dual-stack
// clusters. Selector is a plain string map of labels.
class ServiceSpecV1 : public ModelBase {
    NQK8S_MODEL(ServiceSpecV1, "V1ServiceSpec")
    NQK8S_STRING(Type, type)
    NQK8S_STRING(ClusterIP, clusterIP)
    NQK8S_STRING_LIST(ClusterIPs, clusterIPs)
    NQK8S_STRING_MAP(Selector, selector)
    NQK8S_OBJECT_LIST(ServicePortV1, Ports, ports)
    NQK8S_STRING(ExternalName, externalName)
    NQK8S_STRING_LIST(ExternalIPs, externalIPs)
    NQK8S_STRING(SessionAffinity, sessionAffinity)
    NQK8S_STRING(LoadBalancerIP, loadBalancerIP)
    NQK8S_STRING(ExternalTrafficPolicy, externalTrafficPolicy)
};

// Status stays JSON, unlike the typed status models of pods, claims, volumes and namespaces.
class ServiceV1 : public ModelBase {
    NQK8S_MODEL(ServiceV1, "V1Service")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(ServiceSpecV1, Spec, spec)
    NQK8S_JSON(Status, status)
};

class ServiceListV1 : public ModelBase {
    NQK8S_MODEL(ServiceListV1, "V1ServiceList")
    NQK8S_LIST_OF(ServiceV1)
};

// The name string CoreV1Event marks the core-group event. Count, FirstTimestamp and LastTimestamp
// describe repeats of the same event, and EventTime is a separate timestamp string.
class EventV1 : public ModelBase {
    NQK8S_MODEL(EventV1, "CoreV1Event")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(ObjectReferenceV1, InvolvedObject, involvedObject)
    NQK8S_STRING(Type, type)
    NQK8S_STRING(Reason, reason)
    NQK8S_STRING(Message, message)
    NQK8S_INT(Count, count)
    NQK8S_STRING(FirstTimestamp, firstTimestamp)
    NQK8S_STRING(LastTimestamp, lastTimestamp)
    NQK8S_STRING(EventTime, eventTime)
};

class EventListV1 : public ModelBase {
    NQK8S_MODEL(EventListV1, "CoreV1EventList")
    NQK8S_LIST_OF(EventV1)
};

}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io
