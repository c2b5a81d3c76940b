// The scanned device: the disk, volume, image or folder a scan reads, or the location a
// recycle-bin scan lists. A scan's set-up writes it once, before its workers start
// (SetScanDevice, Carve/ScanPlan.h, through SetCurrentVolume); everything else reads it through
// ScannedDevice(). Parsers and rebuilders do not read it: they take the record they work on, and
// recovery jobs and preview requests keep the device they were asked on.
#pragma once

#include "FoundFiles/VolumeRecord.h"

// A copy taken under the lock the writer holds, so a window or a preview worker may ask while a
// scan runs.
VolumeRecord ScannedDevice();
// Makes record the scanned device. The scan's set-up is the one caller (SetCurrentVolume).
void WriteScannedDevice(const VolumeRecord& record);

// The record itself, visible so that tests can arrange a scanned device field by field. Code reads
// ScannedDevice() and writes through the scan's set-up.
extern VolumeRecord CurrentVolume;
