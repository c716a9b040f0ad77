/*
 * disk_kevo_recovery - the boot-time repair of recordings that were never
 * closed (a power loss, a killed recorder).  Such a file still has its open
 * name (the 'T' separator), no index and a header whose counts stop at its
 * last front-camera I-frame.  The repair drops small files, cuts the file
 * back to whole 64 KiB blocks, rebuilds index and header from the chunks
 * (avilib's recovery open and close) and gives it its finished name.
 *
 * Only names of the group's open-name pattern whose content starts with a
 * RIFF AVI header are touched.  A file that cannot be repaired keeps its
 * open name (the file manager lists such names, so pruning removes it).
 * Runs on the main thread at start, before the file manager.
 */
#ifndef DISK_KEVO_RECOVERY_H
#define DISK_KEVO_RECOVERY_H

#define QN_RECOVERY_BLOCK 65536   /* a repaired file is cut to whole blocks */

/* Repairs the unclosed files of one group folder under topdir (1 "Normal",
 * 2 "Event", 3 "Parking", 4 "Motion", 5 "Camcorder", 6 "Myfolder").
 * 1 when the card is mounted read-only (nothing repaired), else 0. */
int qn_check_recovery(const char *topdir, int group);
/* Repairs one file "folder/name"; 0. */
int DiskRecoveryAVI2RebuildIndex(const char *folder, const char *name);
/* Logs the name of the system error of a failed cut. */
void qn_util_truncate_errno(int code);

#endif /* DISK_KEVO_RECOVERY_H */
