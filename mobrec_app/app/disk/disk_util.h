/*
 * disk_util - the SD card's block device name from "/proc/partitions".
 */
#ifndef DISK_UTIL_H
#define DISK_UTIL_H

#define DISK_DEV_NAME_SIZE 256   /* the caller's buffer */

/* Fills name (DISK_DEV_NAME_SIZE characters) with the card's device name:
 * of the lines naming "mmcblk" (at most two kept), none gives "/dev/mmcblk",
 * one its name (e.g. "mmcblk0"), two the longer name (the second on a tie:
 * the partition "mmcblk0p1" over the disk), more than two an empty name.
 * 0, or -1 when "/proc/partitions" cannot be opened. */
int DiskManagerGetSDcardDevName(char *name);

#endif /* DISK_UTIL_H */
