/*
 * disk_kevo.h - the SD-card file manager: the six recording groups under
 * the card's mount point, the names of new recordings, the take-over of
 * finished ones, and each group's quota from the FAT driver's cluster runs.
 *
 *   group       folder       suffix   cluster run  member
 *   1 normal    "Normal"     _N.avi   1            Inf
 *   2 event     "Event"      _E.avi   2            Evt
 *   3 parking   "Parking"    _P.avi   3            Prk
 *   4 motion    "Motion"     _M.avi   4            Mot
 *   5 manual    "Camcorder"  _C.avi   5            Usr
 *   6 kept      "Myfolder"   any      6            Kep   (never pruned)
 *
 * A recording is created as "<folder>/YYYYMMDDTHHhMMmSSs_<L>.avi" and, when
 * handed over finished, renamed with '-' in place of the 'T' of its file
 * name.  Only handed-over (and, at start, already present) files are in the
 * lists, oldest first; pruning deletes the oldest listed file of a group, so
 * a file being written is never deleted.
 *
 * For the writers (each with a buffer of QN_PATH_SIZE characters):
 *   qn_filename_gen_normal/_event/_motion/_manual(name)
 *       -> 1 and the path of a new file in name (the notice 2059, 2063,
 *          2061 or 2063 sent), or 0 and name empty: no file may be created.
 *          The name never names an existing file (open or finished form):
 *          when it would, the time moves on by one second.
 *   qn_file_created_normal(name, discard)/_event/_motion/_manual(name)
 *       -> 1 when the file was taken over (removed when small or discarded,
 *          else renamed and listed; notice 2060, 2064, 2062 or 2064 sent),
 *          0 when it was not (it keeps its open name; no notice).
 * The lock `Lock` guards the lists against the disk thread's quota pass.
 */
#ifndef DISK_KEVO_H
#define DISK_KEVO_H

#include <glib.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>

#ifndef MOBREC_EDITION_QLT580
#error "MOBREC_EDITION_QLT580 must be 0 or 1"
#endif

#define QN_PATH_SIZE 128            /* paths of files and folders, with the 0 */
#define QN_TIME_TEXT_SIZE 19        /* "YYYYMMDDTHHhMMmSSs" and its 0 */
#define QN_CAPACITY_TEXT_SIZE 21    /* str_capacity's text */
#define QN_BATCH_FILES 20           /* files of one batch */
#define QN_SMALL_FILE_BYTES 102400  /* smaller files are discarded at take-over */
#define QN_CUT_FILE_BYTES 1024      /* QLT580: a discarded normal file is first cut to this */
#if MOBREC_EDITION_QLT580
#define QN_DISK_RESERVE_BYTES 104857600ull
#else
#define QN_DISK_RESERVE_BYTES 10485760ull
#endif

/* The FAT driver's cluster request on a descriptor of the mount point:
 * direction read, type 'r', number 19, declared size 1. */
#define FAT_IOCTL_GET_CLUS_INFO 0x80017213ul
#define QN_CLUSTER_RUNS 8

#define QN_MODE_PARKING 0x20000000u /* the record manager's parking mode bit */

enum qn_group_number {
    QN_GROUP_NORMAL = 1,
    QN_GROUP_EVENT = 2,
    QN_GROUP_PARKING = 3,
    QN_GROUP_MOTION = 4,
    QN_GROUP_MANUAL = 5,
    QN_GROUP_KEPT = 6,
};

/* The driver's record (132 bytes, little-endian, no padding). */
typedef struct parts_clus_info_t {
    uint32_t prev_free;
    uint32_t free_clusters;
    uint32_t start_cluster;
    uint32_t end_cluster;
} parts_clus_info_t;

typedef struct disk_clus_info_t {
    uint32_t cluster_bytes;
    parts_clus_info_t parts[QN_CLUSTER_RUNS];   /* run i belongs to group i (1 to 6) */
} disk_clus_info_t;

static_assert(sizeof(parts_clus_info_t) == 16, "a cluster run is 16 bytes");
static_assert(offsetof(parts_clus_info_t, free_clusters) == 4 && offsetof(parts_clus_info_t, start_cluster) == 8 &&
                  offsetof(parts_clus_info_t, end_cluster) == 12,
              "cluster run fields");
static_assert(sizeof(disk_clus_info_t) == 132, "the cluster record is 132 bytes");
static_assert(offsetof(disk_clus_info_t, parts) == 4, "runs at 4");

/* One listed file.  `link` is its own list cell (data = the node), so that
 * moving a node between a batch's free list and its file list allocates
 * nothing. */
typedef struct file_node_t {
    GSList link;
    char path[QN_PATH_SIZE];
    uint64_t size;               /* bytes when listed */
} file_node_t;

/* A batch of at most `maxcnt` files with its pool of nodes (one allocation). */
typedef struct sub_group_t {
    GSList link;                 /* cell in the group's master list (data = the batch) */
    GSList sublist;              /* head: .next is the first (oldest) file */
    char dir[QN_PATH_SIZE];      /* the group's folder */
    file_node_t *nodepool;
    GSList nodelist;             /* head of the free nodes */
    unsigned curcnt;
    unsigned maxcnt;
    unsigned nodeidx;            /* not used */
} sub_group_t;

typedef struct main_group_t {
    GSList masterlist;           /* head: .next is the first (oldest) batch */
    std::atomic<uint64_t> cursize;   /* bytes used by the group's cluster run */
    std::atomic<uint64_t> limitsize; /* the group's limit */
    uint64_t thsize;             /* not used */
    unsigned number;             /* not used */
} main_group_t;

typedef struct disk_manage_t {
    char topdir[QN_PATH_SIZE];
    main_group_t Inf, Evt, Prk, Mot, Usr, Kep;
    GMutex Lock;
    std::atomic<unsigned> chnum;
    int mmc_fd;                  /* read-only descriptor of the mount point, -1 without */
    disk_clus_info_t disk_clus;  /* the driver's last reply */
} disk_manage_t;

/* The started manager (none until qn_disk_manage_init). */
extern std::atomic<disk_manage_t *> pDvrFileman;
/* Bytes allocated for batches and pools (never decreased). */
extern std::atomic<uint64_t> FileManageMem;

/*
 * What the manager asks of the rest of the recorder, set once at start
 * (before the writers run) by whoever owns each piece; a member left NULL
 * keeps its default.
 *   event_front_time  time (seconds) of the first I-frame the record
 *                     manager's event pop session would deliver
 *                     (data_queue_front of that session), 0 for none;
 *                     default: none, so events are named by the clock
 *   record_system_mode  get_record_system_mode(); default 0 (not parking)
 *   rear_camera       check_rearcam(): non-zero when the rear camera is
 *                     present; default: chnum keeps the start's value
 *   now               the wall clock; default time()
 */
typedef struct QN_DISK_HOOKS {
    uint32_t (*event_front_time)(void);
    uint32_t (*record_system_mode)(void);
    int (*rear_camera)(void);
    time_t (*now)(void);
} QN_DISK_HOOKS;
/* Installs the non-NULL members (NULL: every hook back to its default). */
void qn_disk_set_hooks(const QN_DISK_HOOKS *hooks);

/* ------------------------------------------------------------ start and stop */
/* 1 / 0 (a folder that cannot be made).  Lists the folders, asks the driver,
 * prunes every recording group until it fits. */
int qn_disk_manage_init(const char *topdir, unsigned channels);
/* One quota pass: at most one file of each recording group; returns 1000. */
int qn_disk_main_loop(void);
void qn_disk_close(void);
void qn_disk_manage_deinit(void);

/* ------------------------------------------------------------ the writers */
int qn_filename_gen_normal(char *name);
/* The continuous file `name` is open with its header on the card: sends
 * {2000, 2059}.  1, or 0 without a name. */
int qn_file_opened_normal(const char *name);
int qn_filename_gen_event(char *name);
int qn_filename_gen_motion(char *name);
int qn_filename_gen_manual(char *name);
int qn_file_created_normal(const char *name, int discard);
int qn_file_created_event(const char *name);
int qn_file_created_motion(const char *name);
int qn_file_created_manual(const char *name);

/* ------------------------------------------------------------ quota */
int qn_quota_check(main_group_t *group, int go_on);
/* Asks the driver and recomputes every group's used size (1), or changes
 * nothing (0: no descriptor, or the request was refused). */
int get_disk_parts_quota(disk_manage_t *manager);
/* Asks the driver, sets used sizes and limits, logs the runs (1 / 0). */
int qn_disk_capicity_init(disk_manage_t *manager);

/* ------------------------------------------------------------ lists */
main_group_t *qn_group(int group_number);     /* of the started manager, or NULL */
const char *qn_group_folder(int group_number); /* "Normal" ... "Myfolder", or NULL */
/* Calls fn for each listed file of the group, oldest first, under the lock;
 * returns the number of files. */
int qn_group_files(main_group_t *group, void (*fn)(const char *path, uint64_t size, void *ctx), void *ctx);
int qn_dir_create(const char *top, const char *sub);
uint64_t qn_dir_get_file_list(main_group_t *group, const char *top, const char *folder, int group_number,
                              int *error);
int qn_file_name_check(const char *pattern, const char *name);
sub_group_t *qn_sub_group_alloc(unsigned count);
void qn_sub_group_free(sub_group_t *batch);
char *qn_sub_group_create(main_group_t *group, const char *top, const char *folder, const char *subdir,
                          unsigned count);
int qn_node_add_file(main_group_t *group, const char *dir, const char *path, uint64_t size, unsigned count,
                     int build);
uint64_t qn_node_delete_file(main_group_t *group);
file_node_t *qn_node_get(GSList *freelist);
void qn_node_put(GSList *freelist, file_node_t *node);
void qn_main_group_free(main_group_t *group);

/* ------------------------------------------------------------ helpers */
/* The time text of the event session's first I-frame (the clock when there
 * is none); returns that frame's time, 0 for none. */
uint32_t qn_get_fshtime(char *text, size_t size);
/* The clock's time text; -1 (text untouched) for a buffer under 19 bytes. */
int qn_util_get_curr_time(char *text, size_t size);
int qn_util_strfind(const char *text, const char *part);
int qn_util_is_small_file(uint64_t size);
int qn_util_file_exist(const char *path);
int qn_file_exist(const char *path);
uint64_t qn_util_get_filesz(const struct stat *st);
uint64_t qn_util_get_mstime(void);
void *qn_util_alloc(size_t size);
void qn_util_free(void *p);
void qn_util_file_errno(void);
void str_capacity(char *text, uint64_t bytes);
int send_ui_disk_msg(int type, int id, int value);
/* 1 when the card's mount in "/proc/mounts" carries "ro", else 0. */
int qn_check_readonly(void);
// Renames a board path; never replaces an existing file (EEXIST).
int qn_rename_noreplace(const char *from, const char *to);

#endif /* DISK_KEVO_H */
