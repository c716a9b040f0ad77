/*
 * qva_misc - miscellaneous helpers of the common library (the bring-up
 * tool's additions): firmware version bookkeeping in "/etc/firmware.ver",
 * the ramdisk's version, the library's version record, small numeric
 * and version-text helpers, a checked command runner, the process finder,
 * the removable media's tray, a folder reset and the reboot.  Paths are
 * board paths.
 */
#ifndef QVA_MISC_H
#define QVA_MISC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVA_FW_VERSION_FILE "/etc/firmware.ver"
enum { QVA_FW_BOOTLOADER = 0, QVA_FW_KERNEL = 1, QVA_FW_RAMDISK = 2, QVA_FW_CRAMFS = 3 };

/* The four versions of the file (those not found stay as they were). */
void qva_get_fw_versions(long *bootloader, long *kernel, long *ramdisk, long *cramfs);
/* 1 and the version of an id 0..3, or 0. */
int qva_get_fw_version(int id, long *version);
/* Replaces one version (another id writes back what was read): 1, or 0 when
 * the file cannot be written. */
int qva_set_fw_version(int id, long version);
/* Writes the four versions (40 bytes): 1, or 0 when the file cannot be made. */
int qva_write_fw_versions(long bootloader, long kernel, long ramdisk, long cramfs);
/* The version text of the first "Ramdisk" line of "/etc/init.d/rc.sysinit"
 * into out (at most size - 1 characters): 0, or -1. */
int qva_get_ramdisk_version(char *out, size_t size);
/* "libQvApi", "1.0.5", "20091224", "Tarmixon_Common_API_library" (each
 * copied into a buffer of at least 32 bytes; null skips it). */
void qva_get_lib_version(char *name, char *version, char *date, char *banner);
/* The unbiased exponent of a single-precision value given as its bits. */
int qva_float_exponent(uint32_t bits);
/* Version texts like "TRS77_0102_3_0456": the first five characters match. */
int qva_version_match(const char *a, const char *b);
/* The numbers at characters 6-7, 8-9, 11 and 13-16, counted from 0 (-1 when
 * the text is too short or holds no digits there). */
int qva_version_major(const char *v);
int qva_version_minor(const char *v);
int qva_version_revision(const char *v);
int qva_version_build(const char *v);
/* 1 and the four numbers of `v` when its prefix matches `expected`, else 0. */
int qva_version_fields(const char *expected, const char *v, int *major, int *minor, int *revision, int *build);

#define QVA_COMMAND_OUTPUT_FILE "/etc/command.out"
#define QVA_COMMAND_DEADLINE_S 20

/*
 * Runs a command line whose first word is a program of /bin, /sbin,
 * /usr/bin or /usr/sbin (in that order) with the owner's read and execute
 * permission, with its output on a read pipe (board_popen).  With
 * keep_output the output is copied into "/etc/command.out".  The command
 * has 20 s of the board's clock: one still running then is ended (its
 * output read to the end and dropped) and the result is -1.  0, or -1.
 */
int qva_run_command(const char *command, int keep_output);
/* The process id of the last process listed by "ps" whose line holds the
 * name (and not "grep"); 0 when none does or the list cannot be read. */
int qva_find_process(const char *name);
/* Opens the removable-media device and ejects (eject != 0) or closes its
 * tray: 1, -1 when it cannot be opened, 0 when the request fails. */
int qva_cdrom_tray(const char *device, int eject);
/* Removes the folder (with_media 1: also "/mnt/sd/\*.qvf") and makes it anew
 * with mode 0755: 1, or 0 when it cannot be made or the folder's name is
 * not a plain board path. */
int qva_reset_folder(const char *folder, int with_media);
/* Reboots the board ("reboot"): 0 when the reboot was started, else -1. */
int qva_reboot(void);

#ifdef __cplusplus
}
#endif

#endif /* QVA_MISC_H */
