// CSI drivers of storage.k8s.io/v1beta1 (clusters older than 1.18), and the v1beta1 snapshot kinds.
#pragma once

#include "kubeclient/api/ApiBase.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

// Mirrors StorageV1Api for CSI drivers and snapshots, with V1beta1 models in place of the V1 ones.
// It declares no storage class operations.
class StorageV1beta1Api : public ApiBase {
public:
    using ApiBase::ApiBase;

    // This is the group-and-version entry, with empty resource and kind. Only NQK8S_API_RESOURCES
    // is given it.
    static constexpr detail::Resource group{"storage.k8s.io", "v1beta1", "", ""};
    // CSIDriverV1beta1 is exchanged by create, read, delete and list. As in StorageV1Api, no
    // replace or patch is declared for CSI drivers.
    static constexpr detail::Resource csiDrivers{"storage.k8s.io", "v1beta1", "csidrivers", "CSIDriver"};

    // CSI snapshots: served by snapshot.storage.k8s.io/v1beta1, not by this class's group.
    static constexpr detail::Resource volumeSnapshots{"snapshot.storage.k8s.io", "v1beta1", "volumesnapshots", "VolumeSnapshot"};
    // Snapshot contents take the non-_NS macros, and they alone in this class get a patch entry,
    // patchVolumeSnapshotContent.
    static constexpr detail::Resource volumeSnapshotContents{"snapshot.storage.k8s.io", "v1beta1", "volumesnapshotcontents", "VolumeSnapshotContent"};
    // Snapshot classes get no replace or patch. Their four operations take
    // VolumeSnapshotClassV1beta1 and VolumeSnapshotClassListV1beta1.
    static constexpr detail::Resource volumeSnapshotClasses{"snapshot.storage.k8s.io", "v1beta1", "volumesnapshotclasses", "VolumeSnapshotClass"};

    // The operations: declared here, defined in StorageV1beta1Api.cpp.
#define NQK8S_METHODS_StorageV1beta1Api                                                                         \
    NQK8S_API_RESOURCES(group)                                                                                  \
                                                                                                                \
    NQK8S_CREATE(createCSIDriver, CSIDriverV1beta1, csiDrivers)                                                 \
    NQK8S_READ(readCSIDriver, CSIDriverV1beta1, csiDrivers)                                                     \
    NQK8S_DELETE(deleteCSIDriver, csiDrivers)                                                                   \
    NQK8S_LIST(listCSIDriver, CSIDriverListV1beta1, csiDrivers)                                                 \
                                                                                                                \
    NQK8S_CREATE_NS(createNamespacedVolumeSnapshot, VolumeSnapshotV1beta1, volumeSnapshots)                     \
    NQK8S_READ_NS(readNamespacedVolumeSnapshot, VolumeSnapshotV1beta1, volumeSnapshots)                         \
    NQK8S_REPLACE_NS(replaceNamespacedVolumeSnapshot, VolumeSnapshotV1beta1, volumeSnapshots)                   \
    NQK8S_DELETE_NS(deleteNamespacedVolumeSnapshot, volumeSnapshots)                                            \
    NQK8S_LIST_NS(listNamespacedVolumeSnapshot, VolumeSnapshotListV1beta1, volumeSnapshots)                     \
    NQK8S_LIST(listVolumeSnapshotForAllNamespaces, VolumeSnapshotListV1beta1, volumeSnapshots)                  \
                                                                                                                \
    NQK8S_CREATE(createVolumeSnapshotContent, VolumeSnapshotContentV1beta1, volumeSnapshotContents)             \
    NQK8S_READ(readVolumeSnapshotContent, VolumeSnapshotContentV1beta1, volumeSnapshotContents)                 \
    NQK8S_REPLACE(replaceVolumeSnapshotContent, VolumeSnapshotContentV1beta1, volumeSnapshotContents)           \
    NQK8S_PATCH(patchVolumeSnapshotContent, VolumeSnapshotContentV1beta1, volumeSnapshotContents)               \
    NQK8S_DELETE(deleteVolumeSnapshotContent, volumeSnapshotContents)                                           \
    NQK8S_LIST(listVolumeSnapshotContent, VolumeSnapshotContentListV1beta1, volumeSnapshotContents)             \
                                                                                                                \
    NQK8S_CREATE(createVolumeSnapshotClass, VolumeSnapshotClassV1beta1, volumeSnapshotClasses)                  \
    NQK8S_READ(readVolumeSnapshotClass, VolumeSnapshotClassV1beta1, volumeSnapshotClasses)                      \
    NQK8S_DELETE(deleteVolumeSnapshotClass, volumeSnapshotClasses)                                              \
    NQK8S_LIST(listVolumeSnapshotClass, VolumeSnapshotClassListV1beta1, volumeSnapshotClasses)
    // Expands the list into declarations, and the .cpp expands it again as definitions, so an edit
    // to an entry changes both together. Volume snapshots are the only kind using the _NS macros:
    // they get namespaced create, read, replace, delete and list. They also get a cross-namespace
    // list through plain NQK8S_LIST, which exchanges the same VolumeSnapshotListV1beta1 model.
    NQK8S_METHODS_StorageV1beta1Api
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
