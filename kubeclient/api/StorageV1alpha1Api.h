// storage.k8s.io/v1alpha1 discovery, and the v1alpha1 snapshot kinds.
#pragma once

#include "kubeclient/api/ApiBase.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

// Declares the same snapshot method names as StorageV1Api, with V1alpha1 models in place of the V1
// ones. Apart from the group entry, it wraps no storage.k8s.io resource.
class StorageV1alpha1Api : public ApiBase {
public:
    using ApiBase::ApiBase;

    // This is the only entry here that names storage.k8s.io. It serves just the API-resources
    // call, since every other entry names the snapshot group.
    static constexpr detail::Resource group{"storage.k8s.io", "v1alpha1", "", ""};

    // CSI snapshots: served by snapshot.storage.k8s.io/v1alpha1, not by this class's group.
    static constexpr detail::Resource volumeSnapshots{"snapshot.storage.k8s.io", "v1alpha1", "volumesnapshots", "VolumeSnapshot"};
    // Snapshot contents use the non-_NS macros. They are the only kind in this class with a patch
    // entry.
    static constexpr detail::Resource volumeSnapshotContents{"snapshot.storage.k8s.io", "v1alpha1", "volumesnapshotcontents", "VolumeSnapshotContent"};
    // Snapshot classes have create, read, delete and list only, with no replace or patch.
    static constexpr detail::Resource volumeSnapshotClasses{"snapshot.storage.k8s.io", "v1alpha1", "volumesnapshotclasses", "VolumeSnapshotClass"};

    // The operations: declared here, defined in StorageV1alpha1Api.cpp.
#define NQK8S_METHODS_StorageV1alpha1Api                                                                        \
    NQK8S_API_RESOURCES(group)                                                                                  \
                                                                                                                \
    NQK8S_CREATE_NS(createNamespacedVolumeSnapshot, VolumeSnapshotV1alpha1, volumeSnapshots)                    \
    NQK8S_READ_NS(readNamespacedVolumeSnapshot, VolumeSnapshotV1alpha1, volumeSnapshots)                        \
    NQK8S_REPLACE_NS(replaceNamespacedVolumeSnapshot, VolumeSnapshotV1alpha1, volumeSnapshots)                  \
    NQK8S_DELETE_NS(deleteNamespacedVolumeSnapshot, volumeSnapshots)                                            \
    NQK8S_LIST_NS(listNamespacedVolumeSnapshot, VolumeSnapshotListV1alpha1, volumeSnapshots)                    \
    NQK8S_LIST(listVolumeSnapshotForAllNamespaces, VolumeSnapshotListV1alpha1, volumeSnapshots)                 \
                                                                                                                \
    NQK8S_CREATE(createVolumeSnapshotContent, VolumeSnapshotContentV1alpha1, volumeSnapshotContents)            \
    NQK8S_READ(readVolumeSnapshotContent, VolumeSnapshotContentV1alpha1, volumeSnapshotContents)                \
    NQK8S_REPLACE(replaceVolumeSnapshotContent, VolumeSnapshotContentV1alpha1, volumeSnapshotContents)          \
    NQK8S_PATCH(patchVolumeSnapshotContent, VolumeSnapshotContentV1alpha1, volumeSnapshotContents)              \
    NQK8S_DELETE(deleteVolumeSnapshotContent, volumeSnapshotContents)                                           \
    NQK8S_LIST(listVolumeSnapshotContent, VolumeSnapshotContentListV1alpha1, volumeSnapshotContents)            \
                                                                                                                \
    NQK8S_CREATE(createVolumeSnapshotClass, VolumeSnapshotClassV1alpha1, volumeSnapshotClasses)                 \
    NQK8S_READ(readVolumeSnapshotClass, VolumeSnapshotClassV1alpha1, volumeSnapshotClasses)                     \
    NQK8S_DELETE(deleteVolumeSnapshotClass, volumeSnapshotClasses)                                              \
    NQK8S_LIST(listVolumeSnapshotClass, VolumeSnapshotClassListV1alpha1, volumeSnapshotClasses)
    // The list is expanded twice. Here it gives declarations. In StorageV1alpha1Api.cpp,
    // ApiDefinitions.h is included and NQK8S_IN is defined as StorageV1alpha1Api::, which makes
    // each entry a definition qualified by the class. Editing the macro therefore changes
    // declarations and definitions together, and a method name or model type changed in one entry
    // changes both sides.
    NQK8S_METHODS_StorageV1alpha1Api
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
