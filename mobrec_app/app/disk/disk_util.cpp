// disk_util - the SD card's block device name (see disk_util.h).
#include "disk_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board.h"

// Finds the card's device name by scanning the partition table for "mmcblk" and picking a result
// by the number of hits. Lines that do not hold three numbers and a name, such as the table's
// heading, are skipped. The buffer is cleared first, which is what leaves it empty, with result 0,
// after three or more hits.
int DiskManagerGetSDcardDevName(char *name)
{
    if (!name)
        return -1;
    memset(name, 0, DISK_DEV_NAME_SIZE);
    const char *path = "/proc/partitions";
    FILE *f = fopen(board_path(path), "r");
    if (!f) {
        int e = errno;
        printf("fopen() ERROR NO = %d(%s).\n", e, path);
        return -1;
    }
    char kept[2][DISK_DEV_NAME_SIZE] = {};
    int found = 0;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        int major, minor;
        long long blocks;
        char part[DISK_DEV_NAME_SIZE];
        // The name is read bounded: a longer one is cut, never overruns.
        if (sscanf(line, "%d%d%lld%255s", &major, &minor, &blocks, part) != 4)
            continue;
        if (!strstr(part, "mmcblk"))
            continue;
        if (found < 2)
            memcpy(kept[found], part, sizeof part);
        ++found;
    }
    fclose(f);
    if (found == 0)
        snprintf(name, DISK_DEV_NAME_SIZE, "%s", "/dev/mmcblk");
    else if (found == 1)
        snprintf(name, DISK_DEV_NAME_SIZE, "%s", kept[0]);
    else if (found == 2)
        snprintf(name, DISK_DEV_NAME_SIZE, "%s", strlen(kept[0]) > strlen(kept[1]) ? kept[0] : kept[1]);
    return 0;
}
