// Archive locations that name a recorder or a tape drive instead of a folder:
// "\cdrecorder\", "\taperecorder\" or "\backupserver\" followed by
// device text | drive path | description |, matched against the devices
// discovered once per process.
#pragma once

#include <cstdint>
#include <string>

#include "core/backup/device_record.h"

namespace backupmedia {

// Appends copies of the cached records of a code (134 recorders, 135 tapes);
// the first request of a code runs the discovery. Other codes append nothing.
void GetDeviceList(uint32_t code, DeviceList& list);

// The best-scoring record for a location path, or null.
const DeviceRecord* MatchDevicePath(const std::u16string& path, const DeviceList& list);

// The record a location path names: the best match, else the first record
// whose drive path equals the whole path.
bool FindDeviceRecord(const std::u16string& path, uint32_t code, DeviceRecord& record);

// "vendor\product revision", '|' as '_'.
std::u16string DeviceDescription(const DeviceRecord& record);

// Forgets the cached lists, so the next request discovers again (tests).
void ResetDeviceListsForTests();

}  // namespace backupmedia
