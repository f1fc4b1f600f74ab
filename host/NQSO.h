// The host snapshot engine's records, statuses and result codes, as the library compiles
// against them. The host process defines them; the library only calls the records' virtual
// operations, in the order declared here.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

// Flags of a new snapshot id (NQSO::SnapInfo::GenerateSnapUUID).
#define SNAPUUID_BITSET_SIZE 64
#define SNAPUUID_BITSET_FLAG_LOWER_CASE 0
#define SNAPUUID_BITSET_FLAG_USE_EPOCH 1
#define SNAPUUID_BITSET_FLAG_SKIP_SNAP_ID 2

namespace NQSO {

// A record's state between the engine's calls; only the values the library sets are named.
enum SnapStatus : int32_t {
    SNAP_STATUS_NOT_FOUND = 0,
    SNAP_STATUS_PREPARED = 1,
    SNAP_STATUS_PREPARE_FAILED = 2,
    SNAP_STATUS_SNAPPED = 5,
    SNAP_STATUS_SNAP_FAILED = 6,
    SNAP_STATUS_MAP_FAILED = 11,
    SNAP_STATUS_MAPPED = 12,
    SNAP_STATUS_UNMAPPED = 14,
    SNAP_STATUS_UNMAP_FAILED = 15,
    SNAP_STATUS_DELETED = 20,
    SNAP_STATUS_DELETE_FAILED = 21,
    SNAP_STATUS_REVERTED = 22,
    SNAP_STATUS_REVERT_FAILED = 23,
    SNAP_STATUS_MISSING = 24,
};

// A batch's outcome.
enum ResultCode : int32_t {
    RESULT_OK = 0,
    RESULT_FAILED = 1,
    RESULT_SNAPS_MISSING = 2,
};

// Keys of a record's keyed values.
static const int SNAPINFO_KEY_SNAP_UUID = 6;
static const int SNAPINFO_KEY_MAP_TARGET_JSN = 159;

// The engine's utility object; handed along with every batch, opaque to the library.
class NQOSUtil;

class SnapInfo {
public:
    // Texts are written into the caller's buffer; `length` holds its size. Non-zero: failure.
    virtual int GetEngineDetails(char* buffer, int16_t* length) = 0;
    virtual SnapStatus GetStatus() = 0;
    virtual void SetStatus(SnapStatus status) = 0;
    virtual int GetVolumeName(char* buffer, int16_t* length) = 0;
    virtual void SetMappedName(const char* name) = 0;
    virtual void SetValue(int key, const char* value) = 0;
    virtual void GetRevertVolumeName(std::string& name) = 0;
    virtual void GetValue(int key, std::string& value) = 0;
    virtual void GenerateSnapUUID(const std::string& separator, const std::bitset<SNAPUUID_BITSET_SIZE>& flags,
                                  std::string& uuid) = 0;

protected:
    virtual ~SnapInfo() = default;
};

}  // namespace NQSO
