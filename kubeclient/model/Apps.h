// Workload models: Deployment, StatefulSet, DaemonSet (apps/v1) and OpenShift's
// DeploymentConfig (apps.openshift.io/v1).
#pragma once

#include "kubeclient/model/Core.h"

namespace io {
namespace kubernetes {
namespace client {
namespace model {

// The condition entry every workload status lists.
#define NQK8S_CONDITION_FIELDS          \
    NQK8S_STRING(Type, type)            \
    NQK8S_STRING(Status, status)        \
    NQK8S_STRING(Reason, reason)        \
    NQK8S_STRING(Message, message)      \
    NQK8S_STRING(LastTransitionTime, lastTransitionTime)

// Adds LastUpdateTime to the five shared condition fields. The OpenShift condition further down
// has the same six fields.
class DeploymentConditionV1 : public ModelBase {
    NQK8S_MODEL(DeploymentConditionV1, "V1DeploymentCondition")
    NQK8S_CONDITION_FIELDS
    NQK8S_STRING(LastUpdateTime, lastUpdateTime)
};

// Selector is a LabelSelectorV1 and Template a PodTemplateSpecV1; both are defined outside this
// header and reached through the Core.h include. Strategy stays a JSON field with no model class.
class DeploymentSpecV1 : public ModelBase {
    NQK8S_MODEL(DeploymentSpecV1, "V1DeploymentSpec")
    NQK8S_INT(Replicas, replicas)
    NQK8S_OBJECT(LabelSelectorV1, Selector, selector)
    NQK8S_OBJECT(PodTemplateSpecV1, Template, template)
    NQK8S_JSON(Strategy, strategy)
    NQK8S_INT(MinReadySeconds, minReadySeconds)
    NQK8S_INT(RevisionHistoryLimit, revisionHistoryLimit)
    NQK8S_INT(ProgressDeadlineSeconds, progressDeadlineSeconds)
    NQK8S_BOOL(Paused, paused)
};

// Replica counts use NQK8S_INT, while ObservedGeneration uses NQK8S_INT64.
class DeploymentStatusV1 : public ModelBase {
    NQK8S_MODEL(DeploymentStatusV1, "V1DeploymentStatus")
    NQK8S_INT(Replicas, replicas)
    NQK8S_INT(ReadyReplicas, readyReplicas)
    NQK8S_INT(AvailableReplicas, availableReplicas)
    NQK8S_INT(UpdatedReplicas, updatedReplicas)
    NQK8S_INT(UnavailableReplicas, unavailableReplicas)
    NQK8S_INT64(ObservedGeneration, observedGeneration)
    NQK8S_OBJECT_LIST(DeploymentConditionV1, Conditions, conditions)
};

// NQK8S_OBJECT_HEAD, defined in Core.h, puts the type fields and metadata ahead of spec and
// status.
class DeploymentV1 : public ModelBase {
    NQK8S_MODEL(DeploymentV1, "V1Deployment")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(DeploymentSpecV1, Spec, spec)
    NQK8S_OBJECT(DeploymentStatusV1, Status, status)
};

// A list model whose items are DeploymentV1 through NQK8S_LIST_OF. Every list model in this header
// has this same shape.
class DeploymentListV1 : public ModelBase {
    NQK8S_MODEL(DeploymentListV1, "V1DeploymentList")
    NQK8S_LIST_OF(DeploymentV1)
};

// Holds exactly the five shared fields, with no LastUpdateTime.
class StatefulSetConditionV1 : public ModelBase {
    NQK8S_MODEL(StatefulSetConditionV1, "V1StatefulSetCondition")
    NQK8S_CONDITION_FIELDS
};

// VolumeClaimTemplates embeds full PersistentVolumeClaimV1 objects from Core.h, each with its own
// type fields and metadata. UpdateStrategy stays JSON.
class StatefulSetSpecV1 : public ModelBase {
    NQK8S_MODEL(StatefulSetSpecV1, "V1StatefulSetSpec")
    NQK8S_INT(Replicas, replicas)
    NQK8S_OBJECT(LabelSelectorV1, Selector, selector)
    NQK8S_OBJECT(PodTemplateSpecV1, Template, template)
    NQK8S_STRING(ServiceName, serviceName)
    NQK8S_OBJECT_LIST(PersistentVolumeClaimV1, VolumeClaimTemplates, volumeClaimTemplates)
    NQK8S_STRING(PodManagementPolicy, podManagementPolicy)
    NQK8S_JSON(UpdateStrategy, updateStrategy)
    NQK8S_INT(RevisionHistoryLimit, revisionHistoryLimit)
    NQK8S_INT(MinReadySeconds, minReadySeconds)
};

// Revision names are plain strings. Unlike DeploymentStatusV1, this status has no unavailable
// count but adds CurrentReplicas.
class StatefulSetStatusV1 : public ModelBase {
    NQK8S_MODEL(StatefulSetStatusV1, "V1StatefulSetStatus")
    NQK8S_INT(Replicas, replicas)
    NQK8S_INT(ReadyReplicas, readyReplicas)
    NQK8S_INT(CurrentReplicas, currentReplicas)
    NQK8S_INT(UpdatedReplicas, updatedReplicas)
    NQK8S_INT(AvailableReplicas, availableReplicas)
    NQK8S_INT64(ObservedGeneration, observedGeneration)
    NQK8S_STRING(CurrentRevision, currentRevision)
    NQK8S_STRING(UpdateRevision, updateRevision)
    NQK8S_OBJECT_LIST(StatefulSetConditionV1, Conditions, conditions)
};

class StatefulSetV1 : public ModelBase {
    NQK8S_MODEL(StatefulSetV1, "V1StatefulSet")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(StatefulSetSpecV1, Spec, spec)
    NQK8S_OBJECT(StatefulSetStatusV1, Status, status)
};

class StatefulSetListV1 : public ModelBase {
    NQK8S_MODEL(StatefulSetListV1, "V1StatefulSetList")
    NQK8S_LIST_OF(StatefulSetV1)
};

// Has the same five fields as StatefulSetConditionV1, but is a separate model type with its own
// name string.
class DaemonSetConditionV1 : public ModelBase {
    NQK8S_MODEL(DaemonSetConditionV1, "V1DaemonSetCondition")
    NQK8S_CONDITION_FIELDS
};

// Has no replica count: unlike the other workload specs here, it lists only selector, template,
// update strategy and timing fields.
class DaemonSetSpecV1 : public ModelBase {
    NQK8S_MODEL(DaemonSetSpecV1, "V1DaemonSetSpec")
    NQK8S_OBJECT(LabelSelectorV1, Selector, selector)
    NQK8S_OBJECT(PodTemplateSpecV1, Template, template)
    NQK8S_JSON(UpdateStrategy, updateStrategy)
    NQK8S_INT(MinReadySeconds, minReadySeconds)
    NQK8S_INT(RevisionHistoryLimit, revisionHistoryLimit)
};

// Counts are in nodes scheduled rather than replicas. NumberMisscheduled counts nodes that run the
// daemon pod but should not.
class DaemonSetStatusV1 : public ModelBase {
    NQK8S_MODEL(DaemonSetStatusV1, "V1DaemonSetStatus")
    NQK8S_INT(CurrentNumberScheduled, currentNumberScheduled)
    NQK8S_INT(DesiredNumberScheduled, desiredNumberScheduled)
    NQK8S_INT(NumberReady, numberReady)
    NQK8S_INT(NumberAvailable, numberAvailable)
    NQK8S_INT(NumberUnavailable, numberUnavailable)
    NQK8S_INT(NumberMisscheduled, numberMisscheduled)
    NQK8S_INT(UpdatedNumberScheduled, updatedNumberScheduled)
    NQK8S_INT64(ObservedGeneration, observedGeneration)
    NQK8S_OBJECT_LIST(DaemonSetConditionV1, Conditions, conditions)
};

class DaemonSetV1 : public ModelBase {
    NQK8S_MODEL(DaemonSetV1, "V1DaemonSet")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(DaemonSetSpecV1, Spec, spec)
    NQK8S_OBJECT(DaemonSetStatusV1, Status, status)
};

class DaemonSetListV1 : public ModelBase {
    NQK8S_MODEL(DaemonSetListV1, "V1DaemonSetList")
    NQK8S_LIST_OF(DaemonSetV1)
};

// Its fields match DeploymentConditionV1. Its name string differs by an Os prefix, which keeps the
// two models apart.
class DeploymentConditionV1OpenShift : public ModelBase {
    NQK8S_MODEL(DeploymentConditionV1OpenShift, "OsV1DeploymentCondition")
    NQK8S_CONDITION_FIELDS
    NQK8S_STRING(LastUpdateTime, lastUpdateTime)
};

// Selector is a plain string map, not the LabelSelectorV1 object of DeploymentSpecV1. Strategy and
// triggers stay JSON.
class DeploymentConfigSpecV1OpenShift : public ModelBase {
    NQK8S_MODEL(DeploymentConfigSpecV1OpenShift, "OsV1DeploymentConfigSpec")
    NQK8S_INT(Replicas, replicas)
    NQK8S_STRING_MAP(Selector, selector)
    NQK8S_OBJECT(PodTemplateSpecV1, Template, template)
    NQK8S_JSON(Strategy, strategy)
    NQK8S_JSON(Triggers, triggers)
    NQK8S_BOOL(Paused, paused)
    NQK8S_BOOL(Test, test)
    NQK8S_INT(MinReadySeconds, minReadySeconds)
    NQK8S_INT(RevisionHistoryLimit, revisionHistoryLimit)
};

// LatestVersion joins ObservedGeneration as an NQK8S_INT64 field. The replica counts are plain
// ints, as in DeploymentStatusV1.
class DeploymentConfigStatusV1OpenShift : public ModelBase {
    NQK8S_MODEL(DeploymentConfigStatusV1OpenShift, "OsV1DeploymentConfigStatus")
    NQK8S_INT(Replicas, replicas)
    NQK8S_INT(ReadyReplicas, readyReplicas)
    NQK8S_INT(AvailableReplicas, availableReplicas)
    NQK8S_INT(UpdatedReplicas, updatedReplicas)
    NQK8S_INT(UnavailableReplicas, unavailableReplicas)
    NQK8S_INT64(LatestVersion, latestVersion)
    NQK8S_INT64(ObservedGeneration, observedGeneration)
    NQK8S_OBJECT_LIST(DeploymentConditionV1OpenShift, Conditions, conditions)
};

// The status of this object lists DeploymentConditionV1OpenShift entries, not the apps/v1
// condition model.
class DeploymentConfigV1OpenShift : public ModelBase {
    NQK8S_MODEL(DeploymentConfigV1OpenShift, "OsV1DeploymentConfig")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(DeploymentConfigSpecV1OpenShift, Spec, spec)
    NQK8S_OBJECT(DeploymentConfigStatusV1OpenShift, Status, status)
};

// The list model for deployment configs, with DeploymentConfigV1OpenShift items.
class DeploymentConfigListV1OpenShift : public ModelBase {
    NQK8S_MODEL(DeploymentConfigListV1OpenShift, "OsV1DeploymentConfigList")
    NQK8S_LIST_OF(DeploymentConfigV1OpenShift)
};

}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io
