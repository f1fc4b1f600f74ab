// Storage models: StorageClass and CSIDriver (storage.k8s.io) and the CSI snapshot
// kinds (snapshot.storage.k8s.io) in their three versions.
#pragma once

#include "kubeclient/model/Core.h"

namespace io {
namespace kubernetes {
namespace client {
namespace model {

// provisioner, reclaimPolicy and volumeBindingMode are plain strings, and parameters is a
// string-to-string map. allowVolumeExpansion is a bool, and allowedTopologies is kept as raw JSON.
class StorageClassV1 : public ModelBase {
    NQK8S_MODEL(StorageClassV1, "V1StorageClass")
    NQK8S_OBJECT_HEAD
    NQK8S_STRING(Provisioner, provisioner)
    NQK8S_STRING_MAP(Parameters, parameters)
    NQK8S_STRING(ReclaimPolicy, reclaimPolicy)
    NQK8S_STRING(VolumeBindingMode, volumeBindingMode)
    NQK8S_BOOL(AllowVolumeExpansion, allowVolumeExpansion)
    NQK8S_STRING_LIST(MountOptions, mountOptions)
    NQK8S_JSON(AllowedTopologies, allowedTopologies)
};

// NQK8S_LIST_OF is given StorageClassV1, declared just above, as its element type.
class StorageClassListV1 : public ModelBase {
    NQK8S_MODEL(StorageClassListV1, "V1StorageClassList")
    NQK8S_LIST_OF(StorageClassV1)
};

// The spec holds four booleans and a string policy. It is shared by CSIDriverV1 and
// CSIDriverV1beta1, so changing it affects both.
class CSIDriverSpecV1 : public ModelBase {
    NQK8S_MODEL(CSIDriverSpecV1, "V1CSIDriverSpec")
    NQK8S_BOOL(AttachRequired, attachRequired)
    NQK8S_BOOL(PodInfoOnMount, podInfoOnMount)
    NQK8S_BOOL(StorageCapacity, storageCapacity)
    NQK8S_BOOL(RequiresRepublish, requiresRepublish)
    NQK8S_STRING(FsGroupPolicy, fsGroupPolicy)
    NQK8S_STRING_LIST(VolumeLifecycleModes, volumeLifecycleModes)
};

// CSIDriverV1 pairs a metadata head with CSIDriverSpecV1, and every driver field sits in that
// spec.
class CSIDriverV1 : public ModelBase {
    NQK8S_MODEL(CSIDriverV1, "V1CSIDriver")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(CSIDriverSpecV1, Spec, spec)
};

class CSIDriverListV1 : public ModelBase {
    NQK8S_MODEL(CSIDriverListV1, "V1CSIDriverList")
    NQK8S_LIST_OF(CSIDriverV1)
};

// storage.k8s.io/v1beta1 served the same CSIDriver before v1 did.
class CSIDriverV1beta1 : public ModelBase {
    // This class is declared with the schema name V1CSIDriver and the spec type of CSIDriverV1, so
    // the two classes differ only in their C++ name.
    NQK8S_MODEL(CSIDriverV1beta1, "V1CSIDriver")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(CSIDriverSpecV1, Spec, spec)
};

// The list follows the same pattern: its schema name matches CSIDriverListV1, and only its element
// type differs.
class CSIDriverListV1beta1 : public ModelBase {
    NQK8S_MODEL(CSIDriverListV1beta1, "V1CSIDriverList")
    NQK8S_LIST_OF(CSIDriverV1beta1)
};

// ---- snapshot.storage.k8s.io v1 and v1beta1 (the same shape) ----

// The error of a snapshot or snapshot content status.
#define NQK8S_SNAPSHOT_ERROR_FIELDS   \
    NQK8S_STRING(Message, message)    \
    NQK8S_STRING(Time, time)

// nullptr is passed where other models give a schema name string. The three error classes expand
// the same two-field macro, so they share fields yet stay distinct types, and each version's
// status names its own.
class VolumeSnapshotErrorV1 : public ModelBase {
    NQK8S_MODEL(VolumeSnapshotErrorV1, nullptr)
    NQK8S_SNAPSHOT_ERROR_FIELDS
};

// This class has the same message and time fields as VolumeSnapshotErrorV1, kept as a separate
// type for the v1beta1 status.
class VolumeSnapshotErrorV1beta1 : public ModelBase {
    NQK8S_MODEL(VolumeSnapshotErrorV1beta1, nullptr)
    NQK8S_SNAPSHOT_ERROR_FIELDS
};

// The error of a v1alpha1 snapshot status.
class VolumeErrorV1 : public ModelBase {
    // The v1alpha1 snapshot status below uses this class.
    NQK8S_MODEL(VolumeErrorV1, nullptr)
    NQK8S_SNAPSHOT_ERROR_FIELDS
};

// These are the fields of a VolumeSnapshot source. A snapshot is taken from a claim named by
// persistentVolumeClaimName, or bound to existing content named by volumeSnapshotContentName.
#define NQK8S_SNAPSHOT_SOURCE_FIELDS                                    \
    NQK8S_STRING(PersistentVolumeClaimName, persistentVolumeClaimName) \
    NQK8S_STRING(VolumeSnapshotContentName, volumeSnapshotContentName)

// ErrorType is pasted into NQK8S_OBJECT, so each version passes its own error class. Here
// creationTime and restoreSize are strings, while the content status macro below holds the same
// names as 64-bit integers, so code moving a value between them has to convert it.
#define NQK8S_SNAPSHOT_STATUS_FIELDS(ErrorType)                                       \
    NQK8S_STRING(BoundVolumeSnapshotContentName, boundVolumeSnapshotContentName) \
    NQK8S_STRING(CreationTime, creationTime)                                     \
    NQK8S_BOOL(ReadyToUse, readyToUse)                                           \
    NQK8S_STRING(RestoreSize, restoreSize)                                       \
    NQK8S_OBJECT(ErrorType, Error, error)

// In a snapshot content source, snapshotHandle points at an existing storage snapshot and
// volumeHandle at a volume to snapshot.
#define NQK8S_SNAPSHOT_CONTENT_SOURCE_FIELDS      \
    NQK8S_STRING(SnapshotHandle, snapshotHandle) \
    NQK8S_STRING(VolumeHandle, volumeHandle)

// SourceType lets each version nest its own content source class. volumeSnapshotRef reuses
// ObjectReferenceV1 from Core.h.
#define NQK8S_SNAPSHOT_CONTENT_SPEC_FIELDS(SourceType)                          \
    NQK8S_STRING(DeletionPolicy, deletionPolicy)                            \
    NQK8S_STRING(Driver, driver)                                            \
    NQK8S_OBJECT(SourceType, Source, source)                                    \
    NQK8S_STRING(VolumeSnapshotClassName, volumeSnapshotClassName)          \
    NQK8S_OBJECT(ObjectReferenceV1, VolumeSnapshotRef, volumeSnapshotRef)  \
    NQK8S_STRING(SourceVolumeMode, sourceVolumeMode)

// ErrorType works as in the snapshot status macro above. Here creationTime and restoreSize are
// NQK8S_INT64 rather than strings.
#define NQK8S_SNAPSHOT_CONTENT_STATUS_FIELDS(ErrorType) \
    NQK8S_INT64(CreationTime, creationTime)         \
    NQK8S_BOOL(ReadyToUse, readyToUse)              \
    NQK8S_INT64(RestoreSize, restoreSize)           \
    NQK8S_STRING(SnapshotHandle, snapshotHandle)    \
    NQK8S_OBJECT(ErrorType, Error, error)

// Unlike the other field macros, this one includes NQK8S_OBJECT_HEAD. A class that expands it gets
// its head from here and states none itself.
#define NQK8S_SNAPSHOT_CLASS_FIELDS                \
    NQK8S_OBJECT_HEAD                              \
    NQK8S_STRING(Driver, driver)                   \
    NQK8S_STRING(DeletionPolicy, deletionPolicy)   \
    NQK8S_STRING_MAP(Parameters, parameters)

// Declares the snapshot models of one version (V1 or V1beta1: the same shape).
#define NQK8S_SNAPSHOT_MODELS(V, Schema)                                                              \
    class VolumeSnapshotSource##V : public ModelBase {                                                \
        NQK8S_MODEL(VolumeSnapshotSource##V, nullptr)                                                 \
        NQK8S_SNAPSHOT_SOURCE_FIELDS                                                                  \
    };                                                                                                \
    class VolumeSnapshotSpec##V : public ModelBase {                                                  \
        NQK8S_MODEL(VolumeSnapshotSpec##V, nullptr)                                                   \
        NQK8S_OBJECT(VolumeSnapshotSource##V, Source, source)                                         \
        NQK8S_STRING(VolumeSnapshotClassName, volumeSnapshotClassName)                                \
    };                                                                                                \
    class VolumeSnapshotStatus##V : public ModelBase {                                                \
        NQK8S_MODEL(VolumeSnapshotStatus##V, "SnapshotV1VolumeSnapshotStatus")                       \
        NQK8S_SNAPSHOT_STATUS_FIELDS(VolumeSnapshotError##V)                                          \
    };                                                                                                \
    class VolumeSnapshot##V : public ModelBase {                                                      \
        NQK8S_MODEL(VolumeSnapshot##V, Schema "VolumeSnapshot")                                       \
        NQK8S_OBJECT_HEAD                                                                             \
        NQK8S_OBJECT(VolumeSnapshotSpec##V, Spec, spec)                                               \
        NQK8S_OBJECT(VolumeSnapshotStatus##V, Status, status)                                         \
    };                                                                                                \
    class VolumeSnapshotList##V : public ModelBase {                                                  \
        NQK8S_MODEL(VolumeSnapshotList##V, Schema "VolumeSnapshotList")                               \
        NQK8S_LIST_OF(VolumeSnapshot##V)                                                              \
    };                                                                                                \
    class VolumeSnapshotContentSource##V : public ModelBase {                                         \
        NQK8S_MODEL(VolumeSnapshotContentSource##V, nullptr)                                          \
        NQK8S_SNAPSHOT_CONTENT_SOURCE_FIELDS                                                          \
    };                                                                                                \
    class VolumeSnapshotContentSpec##V : public ModelBase {                                           \
        NQK8S_MODEL(VolumeSnapshotContentSpec##V, "SnapshotV1VolumeSnapshotContentSpec")            \
        NQK8S_SNAPSHOT_CONTENT_SPEC_FIELDS(VolumeSnapshotContentSource##V)                            \
    };                                                                                                \
    class VolumeSnapshotContentStatus##V : public ModelBase {                                         \
        NQK8S_MODEL(VolumeSnapshotContentStatus##V, "SnapshotV1VolumeSnapshotContentStatus")         \
        NQK8S_SNAPSHOT_CONTENT_STATUS_FIELDS(VolumeSnapshotError##V)                                  \
    };                                                                                                \
    class VolumeSnapshotContent##V : public ModelBase {                                               \
        NQK8S_MODEL(VolumeSnapshotContent##V, Schema "VolumeSnapshotContent")                         \
        NQK8S_OBJECT_HEAD                                                                             \
        NQK8S_OBJECT(VolumeSnapshotContentSpec##V, Spec, spec)                                        \
        NQK8S_OBJECT(VolumeSnapshotContentStatus##V, Status, status)                                  \
    };                                                                                                \
    class VolumeSnapshotContentList##V : public ModelBase {                                           \
        NQK8S_MODEL(VolumeSnapshotContentList##V, Schema "VolumeSnapshotContentList")                 \
        NQK8S_LIST_OF(VolumeSnapshotContent##V)                                                       \
    };                                                                                                \
    class VolumeSnapshotClass##V : public ModelBase {                                                 \
        NQK8S_MODEL(VolumeSnapshotClass##V, Schema "VolumeSnapshotClass")                             \
        NQK8S_SNAPSHOT_CLASS_FIELDS                                                                   \
    };                                                                                                \
    class VolumeSnapshotClassList##V : public ModelBase {                                             \
        NQK8S_MODEL(VolumeSnapshotClassList##V, Schema "VolumeSnapshotClassList")                     \
        NQK8S_LIST_OF(VolumeSnapshotClass##V)                                                         \
    };

// Each call declares twelve classes whose names end in V. For the six top-level kinds and lists,
// it joins Schema to a literal by string literal concatenation. For example, with V1 and
// "SnapshotV1", VolumeSnapshot##V becomes VolumeSnapshotV1 with schema name
// SnapshotV1VolumeSnapshot, and the next call gives VolumeSnapshotV1beta1 with
// SnapshotV1beta1VolumeSnapshot. VolumeSnapshotErrorV1 and VolumeSnapshotErrorV1beta1 must already
// be declared, since the status classes name them.
NQK8S_SNAPSHOT_MODELS(V1, "SnapshotV1")
NQK8S_SNAPSHOT_MODELS(V1beta1, "SnapshotV1beta1")

// ---- snapshot.storage.k8s.io v1alpha1 ----

class VolumeSnapshotSpecV1alpha1 : public ModelBase {
    // This spec differs from the macro-built ones. source is a TypedLocalObjectReferenceV1, and
    // the class and content names are snapshotClassName and snapshotContentName.
    NQK8S_MODEL(VolumeSnapshotSpecV1alpha1, nullptr)
    NQK8S_STRING(SnapshotClassName, snapshotClassName)
    NQK8S_STRING(SnapshotContentName, snapshotContentName)
    NQK8S_OBJECT(TypedLocalObjectReferenceV1, Source, source)
};

// Compared with the v1 and v1beta1 status, this one has no boundVolumeSnapshotContentName, and
// error uses VolumeErrorV1.
class VolumeSnapshotStatusV1alpha1 : public ModelBase {
    NQK8S_MODEL(VolumeSnapshotStatusV1alpha1, "SnapshotV1VolumeSnapshotStatus")
    NQK8S_STRING(CreationTime, creationTime)
    NQK8S_BOOL(ReadyToUse, readyToUse)
    NQK8S_STRING(RestoreSize, restoreSize)
    NQK8S_OBJECT(VolumeErrorV1, Error, error)
};

// The top-level v1alpha1 snapshot has a head, a typed spec and a typed status.
class VolumeSnapshotV1alpha1 : public ModelBase {
    NQK8S_MODEL(VolumeSnapshotV1alpha1, "SnapshotV1alpha1VolumeSnapshot")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(VolumeSnapshotSpecV1alpha1, Spec, spec)
    NQK8S_OBJECT(VolumeSnapshotStatusV1alpha1, Status, status)
};

// Its schema name is the snapshot kind's name with List added.
class VolumeSnapshotListV1alpha1 : public ModelBase {
    NQK8S_MODEL(VolumeSnapshotListV1alpha1, "SnapshotV1alpha1VolumeSnapshotList")
    NQK8S_LIST_OF(VolumeSnapshotV1alpha1)
};

// Here the CSI details sit in a source class of their own. creationTime and restoreSize are 64-bit
// integers, as in the content status macro.
class CSIVolumeSnapshotSourceV1alpha1 : public ModelBase {
    NQK8S_MODEL(CSIVolumeSnapshotSourceV1alpha1, "SnapshotV1alpha1CSIVolumeSnapshotSource")
    NQK8S_INT64(CreationTime, creationTime)
    NQK8S_STRING(Driver, driver)
    NQK8S_INT64(RestoreSize, restoreSize)
    NQK8S_STRING(SnapshotHandle, snapshotHandle)
};

// The content spec references both a persistent volume and the snapshot through ObjectReferenceV1,
// and nests the CSI source above.
class VolumeSnapshotContentSpecV1alpha1 : public ModelBase {
    NQK8S_MODEL(VolumeSnapshotContentSpecV1alpha1, "SnapshotV1alpha1VolumeSnapshotContentSpec")
    NQK8S_OBJECT(CSIVolumeSnapshotSourceV1alpha1, CsiVolumeSnapshotSource, csiVolumeSnapshotSource)
    NQK8S_STRING(DeletionPolicy, deletionPolicy)
    NQK8S_OBJECT(ObjectReferenceV1, PersistentVolumeRef, persistentVolumeRef)
    NQK8S_STRING(SnapshotClassName, snapshotClassName)
    NQK8S_OBJECT(ObjectReferenceV1, VolumeSnapshotRef, volumeSnapshotRef)
};

// Unlike the v1 and v1beta1 content, this kind declares no status field.
class VolumeSnapshotContentV1alpha1 : public ModelBase {
    NQK8S_MODEL(VolumeSnapshotContentV1alpha1, "SnapshotV1alpha1VolumeSnapshotContent")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(VolumeSnapshotContentSpecV1alpha1, Spec, spec)
};

class VolumeSnapshotContentListV1alpha1 : public ModelBase {
    NQK8S_MODEL(VolumeSnapshotContentListV1alpha1, "SnapshotV1alpha1VolumeSnapshotContentList")
    NQK8S_LIST_OF(VolumeSnapshotContentV1alpha1)
};

// The v1alpha1 class names its driver field snapshotter, where the later versions use driver.
class VolumeSnapshotClassV1alpha1 : public ModelBase {
    NQK8S_MODEL(VolumeSnapshotClassV1alpha1, "SnapshotV1alpha1VolumeSnapshotClass")
    NQK8S_OBJECT_HEAD
    NQK8S_STRING(Snapshotter, snapshotter)
    NQK8S_STRING(DeletionPolicy, deletionPolicy)
    NQK8S_STRING_MAP(Parameters, parameters)
};

// NQK8S_LIST_OF is given VolumeSnapshotClassV1alpha1, declared above, as its element type.
class VolumeSnapshotClassListV1alpha1 : public ModelBase {
    NQK8S_MODEL(VolumeSnapshotClassListV1alpha1, "SnapshotV1alpha1VolumeSnapshotClassList")
    NQK8S_LIST_OF(VolumeSnapshotClassV1alpha1)
};

}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io
