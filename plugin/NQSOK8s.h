// The host snapshot engine's entry points and the adapter between its snapshot records and
// the cluster.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/NQSO.h"
#include "host/RJError.h"
#include "k8s/utils/Export.h"

class K8sCluster;

namespace K8sSnapUtils {

// Connects the process to the cluster the first record names; `cluster` receives a new
// cluster object for the namespace "default".
CYmError Connect(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util, std::shared_ptr<K8sCluster>& cluster);
// The server URL, user and password of the record's engine details text.
CYmError GetClusterDetails(NQSO::SnapInfo* snap, NQSO::NQOSUtil* util, std::string& url, std::string& user,
                           std::string& password);
// Undoes the host text format's backslash escapes.
std::string DeformatString(const std::string& text);
// The record's volume resource name, once the object is known to exist.
CYmError GetVolume(NQSO::SnapInfo* snap, std::string& volume);
// Sets `status` on every record of the batch that this call did not finish (`finished`, by
// the record's place; a place past its end was not finished).
void SetSnapsStatus(NQSO::SnapInfo** snaps, int16_t count, NQSO::SnapStatus status, const std::vector<bool>& finished);
// The operator's pre and post hook scripts for the volume; untouched unless both exist.
CYmError GetHooks(const std::string& volume, std::string& prescript, std::string& postscript);

}  // namespace K8sSnapUtils

extern "C" {
NQ_EXPORT void nqso_version(int16_t* major, int16_t* minor, int16_t* patch);
NQ_EXPORT int nqso_isSupported(void* context, int32_t flags, void* in, void* out, int16_t count);
NQ_EXPORT NQSO::ResultCode nqso_prepareDevices(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util);
NQ_EXPORT NQSO::ResultCode nqso_unprepareDevices(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util);
NQ_EXPORT NQSO::ResultCode nqso_snapDevices(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util);
NQ_EXPORT NQSO::ResultCode nqso_mapSnaps(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util);
NQ_EXPORT NQSO::ResultCode nqso_unmapSnaps(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util);
NQ_EXPORT NQSO::ResultCode nqso_isMapped(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util);
NQ_EXPORT NQSO::ResultCode nqso_deleteSnaps(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util);
NQ_EXPORT NQSO::ResultCode nqso_revertSnaps(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util);
NQ_EXPORT NQSO::ResultCode nqso_reconcileSnaps(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util);
NQ_EXPORT NQSO::ResultCode nqso_prepareRemoteSnaps(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util);
NQ_EXPORT NQSO::ResultCode nqso_createRemoteSnaps(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util);
NQ_EXPORT NQSO::ResultCode nqso_deleteRemoteSnaps(NQSO::SnapInfo** snaps, int16_t count, NQSO::NQOSUtil* util);
}
