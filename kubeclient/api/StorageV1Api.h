// Storage classes and CSI drivers (storage.k8s.io/v1), and the v1 snapshot kinds.
#pragma once

#include "kubeclient/api/ApiBase.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

// Wraps three resources of storage.k8s.io/v1 and three of snapshot.storage.k8s.io/v1 in one class.
// Every operation comes from the method list that is expanded at the end of the class body.
class StorageV1Api : public ApiBase {
public:
    using ApiBase::ApiBase;

    // With empty resource and kind strings, this entry stands for the group and version only. Only
    // NQK8S_API_RESOURCES uses it.
    static constexpr detail::Resource group{"storage.k8s.io", "v1", "", ""};
    // The four strings are API group, version, plural resource name and kind. Storage class
    // operations exchange StorageClassV1 and StorageClassListV1, and the list declares no patch
    // for them.
    static constexpr detail::Resource storageClasses{"storage.k8s.io", "v1", "storageclasses", "StorageClass"};
    // CSI drivers get create, read, delete and list. No replace or patch entry is declared for
    // them.
    static constexpr detail::Resource csiDrivers{"storage.k8s.io", "v1", "csidrivers", "CSIDriver"};

    // CSI snapshots: served by snapshot.storage.k8s.io/v1, not by this class's group.
    static constexpr detail::Resource volumeSnapshots{"snapshot.storage.k8s.io", "v1", "volumesnapshots", "VolumeSnapshot"};
    // VolumeSnapshotContent is the only kind in this class with a patch entry. Like snapshot
    // classes, its entries use the macros without the _NS suffix.
    static constexpr detail::Resource volumeSnapshotContents{"snapshot.storage.k8s.io", "v1", "volumesnapshotcontents", "VolumeSnapshotContent"};
    // Snapshot classes get create, read, delete and list through the non-_NS macros. Unlike
    // snapshot contents, they have no replace or patch.
    static constexpr detail::Resource volumeSnapshotClasses{"snapshot.storage.k8s.io", "v1", "volumesnapshotclasses", "VolumeSnapshotClass"};

    // The operations: declared here, defined in StorageV1Api.cpp.
#define NQK8S_METHODS_StorageV1Api                                                                              \
    NQK8S_API_RESOURCES(group)                                                                                  \
                                                                                                                \
    NQK8S_CREATE(createStorageClass, StorageClassV1, storageClasses)                                            \
    NQK8S_READ(readStorageClass, StorageClassV1, storageClasses)                                                \
    NQK8S_REPLACE(replaceStorageClass, StorageClassV1, storageClasses)                                          \
    NQK8S_DELETE(deleteStorageClass, storageClasses)                                                            \
    NQK8S_LIST(listStorageClass, StorageClassListV1, storageClasses)                                            \
                                                                                                                \
    NQK8S_CREATE(createCSIDriver, CSIDriverV1, csiDrivers)                                                      \
    NQK8S_READ(readCSIDriver, CSIDriverV1, csiDrivers)                                                          \
    NQK8S_DELETE(deleteCSIDriver, csiDrivers)                                                                   \
    NQK8S_LIST(listCSIDriver, CSIDriverListV1, csiDrivers)                                                      \
                                                                                                                \
    NQK8S_CREATE_NS(createNamespacedVolumeSnapshot, VolumeSnapshotV1, volumeSnapshots)                          \
    NQK8S_READ_NS(readNamespacedVolumeSnapshot, VolumeSnapshotV1, volumeSnapshots)                              \
    NQK8S_REPLACE_NS(replaceNamespacedVolumeSnapshot, VolumeSnapshotV1, volumeSnapshots)                        \
    NQK8S_DELETE_NS(deleteNamespacedVolumeSnapshot, volumeSnapshots)                                            \
    NQK8S_LIST_NS(listNamespacedVolumeSnapshot, VolumeSnapshotListV1, volumeSnapshots)                          \
    NQK8S_LIST(listVolumeSnapshotForAllNamespaces, VolumeSnapshotListV1, volumeSnapshots)                       \
                                                                                                                \
    NQK8S_CREATE(createVolumeSnapshotContent, VolumeSnapshotContentV1, volumeSnapshotContents)                  \
    NQK8S_READ(readVolumeSnapshotContent, VolumeSnapshotContentV1, volumeSnapshotContents)                      \
    NQK8S_REPLACE(replaceVolumeSnapshotContent, VolumeSnapshotContentV1, volumeSnapshotContents)                \
    NQK8S_PATCH(patchVolumeSnapshotContent, VolumeSnapshotContentV1, volumeSnapshotContents)                    \
    NQK8S_DELETE(deleteVolumeSnapshotContent, volumeSnapshotContents)                                           \
    NQK8S_LIST(listVolumeSnapshotContent, VolumeSnapshotContentListV1, volumeSnapshotContents)                  \
                                                                                                                \
    NQK8S_CREATE(createVolumeSnapshotClass, VolumeSnapshotClassV1, volumeSnapshotClasses)                       \
    NQK8S_READ(readVolumeSnapshotClass, VolumeSnapshotClassV1, volumeSnapshotClasses)                           \
    NQK8S_DELETE(deleteVolumeSnapshotClass, volumeSnapshotClasses)                                              \
    NQK8S_LIST(listVolumeSnapshotClass, VolumeSnapshotClassListV1, volumeSnapshotClasses)
    // Expands the list into member declarations. Because the .cpp expands the same macro for the
    // definitions, an entry added above gains both at once. Only volume snapshots use the _NS
    // macros. They also get listVolumeSnapshotForAllNamespaces through plain NQK8S_LIST.
    NQK8S_METHODS_StorageV1Api
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
