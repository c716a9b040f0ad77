// disk_kevo - the SD-card file manager (see disk_kevo.h).
#include "disk_kevo.h"

#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <regex.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "board.h"
#include "msg_queue.h"
#include "qv_types.h"
#include "qva_malloc.h"

#define GREEN "\033[1;32m"
#define COLOR_END "\33[0m"

// Null while the manager is not running. Init publishes the address of fileman here and deinit
// takes it back, so users load it once and test it before touching a group.
std::atomic<disk_manage_t *> pDvrFileman{nullptr};
// Sum of the sizes given out by qn_util_alloc; frees are not subtracted.
std::atomic<uint64_t> FileManageMem{0};

namespace {

// The one instance, reused by each start, which is why init resets its fields.
disk_manage_t fileman;

struct GroupInfo {
    const char *folder;
    char letter;      // suffix letter; 0 for the kept group (any name)
    const char *tag;  // of the capacity log lines
};
// Index: group number (run number); 0 and 7 are the runs of no group.
const GroupInfo kGroups[QN_CLUSTER_RUNS] = {
    {nullptr, 0, "CFT"},      {"Normal", 'N', "NOR"},  {"Event", 'E', "EVT"},    {"Parking", 'P', "PRK"},
    {"Motion", 'M', "MOT"},   {"Camcorder", 'C', "USR"}, {"Myfolder", 0, "KEP"}, {nullptr, 0, "LOG"},
};

// How far a name moves on (seconds) before the generator gives up.
constexpr int kMaxNameSteps = 3600;

// ------------------------------------------------------------------ hooks

uint32_t no_front_time() { return 0; }
uint32_t no_system_mode() { return 0; }
time_t clock_now() { return board_time(nullptr); }

std::atomic<uint32_t (*)(void)> s_front_time{no_front_time};
std::atomic<uint32_t (*)(void)> s_system_mode{no_system_mode};
// Null means that nobody reports a rear camera; the channel count given at init then stays.
std::atomic<int (*)(void)> s_rear_camera{nullptr};
std::atomic<time_t (*)(void)> s_now{clock_now};

// ------------------------------------------------------------------ small helpers

main_group_t *group_of(disk_manage_t *m, int number)
{
    // Numbers 0 and 7 have a cluster run but no group and yield null, as does anything outside the
    // range.
    switch (number) {
    case QN_GROUP_NORMAL: return &m->Inf;
    case QN_GROUP_EVENT: return &m->Evt;
    case QN_GROUP_PARKING: return &m->Prk;
    case QN_GROUP_MOTION: return &m->Mot;
    case QN_GROUP_MANUAL: return &m->Usr;
    case QN_GROUP_KEPT: return &m->Kep;
    default: return nullptr;
    }
}

// "a/b" into dst of `size` bytes; false when it does not fit.
bool join_path(char *dst, size_t size, const char *a, const char *b)
{
    int n = snprintf(dst, size, "%s/%s", a, b);
    // snprintf returns the needed length without the terminator, so a result equal to size is
    // already too long.
    return n >= 0 && (size_t)n < size;
}

// Copies src into dst of `size` bytes; false (dst empty) when it does not fit.
bool copy_path(char *dst, size_t size, const char *src)
{
    size_t n = strlen(src);
    if (n >= size) {
        dst[0] = '\0';
        return false;
    }
    memcpy(dst, src, n + 1);
    return true;
}

// The time text "%4d%02d%02d%c%02dh%02dm%02ds" of a moment in local time.
bool format_time(time_t t, char sep, char *text, size_t size)
{
    struct tm tm;
    if (size < QN_TIME_TEXT_SIZE || !localtime_r(&t, &tm))
        return false;
    // For example "20240305T07h08m09s"; with '-' as sep it is the finished form.
    int n = snprintf(text, size, "%4d%02d%02d%c%02dh%02dm%02ds", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, sep,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
    return n > 0 && (size_t)n < size;
}

// The finished name of an open one: the first 'T' of the file name (not of
// the folders above it) becomes '-'.  False when the file name has none.
bool finished_name(const char *path, char *out, size_t size)
{
    if (!copy_path(out, size, path))
        return false;
    char *base = strrchr(out, '/');
    base = base ? base + 1 : out;
    // "20240305T07h08m09s_N.avi" becomes "20240305-07h08m09s_N.avi". A name that is already
    // finished has no 'T' and is refused.
    char *t = strchr(base, 'T');
    if (!t)
        return false;
    *t = '-';
    return true;
}

void notice(int id) { send_ui_disk_msg(MSG_TYPE_UI, id, 0); }

unsigned listed_files(const main_group_t *g)
{
    // Adds up the batches' own counts, so Lock must be held while the list is walked.
    unsigned n = 0;
    for (const GSList *b = g->masterlist.next; b; b = b->next)
        n += static_cast<const sub_group_t *>(b->data)->curcnt;
    return n;
}

// ------------------------------------------------------------------ sizes

// Used size and limit of one group from its cluster run.
void group_sizes(const disk_clus_info_t &c, int run, uint64_t *used, uint64_t *limit)
{
    // A run from 100 to 199 with 40 free clusters counts as 199 - 100 + 2 - 40 = 61 used ones, and
    // its limit is 99 clusters less the reserve.
    const parts_clus_info_t &p = c.parts[run];
    // The free count may exceed the run (a driver's stale answer): the used
    // size is then 0, not an unsigned wrap that would prune every file.
    int64_t clusters = (int64_t)p.end_cluster - (int64_t)p.start_cluster + 2 - (int64_t)p.free_clusters;
    *used = clusters > 0 ? (uint64_t)clusters * c.cluster_bytes : 0;
    // Unsigned on purpose: a run smaller than the reserve has no effective limit.
    *limit = (uint64_t)(uint32_t)(p.end_cluster - p.start_cluster) * c.cluster_bytes - QN_DISK_RESERVE_BYTES;
}

bool ask_driver(disk_manage_t *m)
{
    // Without an open descriptor the request fails, and get_disk_parts_quota then leaves the group
    // sizes as they were.
    if (m->mmc_fd < 0)
        return false;
    disk_clus_info_t rec;
    memset(&rec, 0, sizeof rec);
    if (board_ioctl(m->mmc_fd, FAT_IOCTL_GET_CLUS_INFO, &rec) < 0)
        return false;   // a refused request keeps the previous numbers
    m->disk_clus = rec;
    return true;
}

// ------------------------------------------------------------------ names

// Makes the path of a new file of group `number` for the moment t.
int make_name(char *name, int number, time_t t, int notice_id)
{
    name[0] = '\0';
    disk_manage_t *m = pDvrFileman.load();
    if (!m)
        return 0;
    if (auto rear = s_rear_camera.load())
        m->chnum = rear() ? 2 : 1;
    main_group_t *g = group_of(m, number);
    char dir[QN_PATH_SIZE];
    g_mutex_lock(&m->Lock);
    char *d = qn_sub_group_create(g, m->topdir, kGroups[number].folder, nullptr, QN_BATCH_FILES);
    bool ok = d && copy_path(dir, sizeof dir, d);
    g_mutex_unlock(&m->Lock);
    // A card put back (or another card) may lack the folder: made again.
    if (!ok || !qn_dir_create(m->topdir, kGroups[number].folder))
        return 0;
    // A repeated clock must not reuse the name of an existing recording.
    for (int step = 0; step < kMaxNameSteps; ++step, ++t) {
        char text[QN_TIME_TEXT_SIZE], path[QN_PATH_SIZE], done[QN_PATH_SIZE];
        if (!format_time(t, 'T', text, sizeof text))
            return 0;
        int n = snprintf(path, sizeof path, "%s/%s_%c.avi", dir, text, kGroups[number].letter);
        if (n < 0 || (size_t)n >= sizeof path)
            return 0;
        if (!finished_name(path, done, sizeof done))
            return 0;
        if (qn_util_file_exist(path) || qn_util_file_exist(done))
            continue;
        memcpy(name, path, (size_t)n + 1);
        if (notice_id)
            notice(notice_id);
        return 1;
    }
    return 0;
}

time_t event_time()
{
    // A nonzero time from the hook wins over the clock; 0 means that there is none.
    uint32_t front = s_front_time.load()();
    return front ? (time_t)front : s_now.load()();
}

// ------------------------------------------------------------------ take-over

enum class Kind { normal, event, motion, manual };

int take_over(const char *func, const char *name, int discard, Kind kind)
{
    // Indexed by Kind, so the order must follow the enum. Event and manual recordings share one
    // end notice.
    static const int end_notice[] = {MSG_UI_REC_NOREND, MSG_UI_REC_EVTEND, MSG_UI_REC_MOTEND, MSG_UI_REC_EVTEND};
    const int id = end_notice[(int)kind];
    if (!name || !*name)
        return 0;
    struct stat st;
    if (stat(board_path(name), &st) != 0) {
        qn_util_file_errno();
        return 0;
    }
    uint64_t size = (uint64_t)st.st_size;
    long kbytes = (long)(size / 1024);

    // Too small a file is dropped for each kind, while discard counts for normal recordings only.
    if (qn_util_is_small_file(size) || (kind == Kind::normal && discard == 1)) {
#if MOBREC_EDITION_QLT580
        // Cut first, so that the clusters are given back even if the
        // removal is held up.
        if (kind == Kind::normal && truncate(board_path(name), QN_CUT_FILE_BYTES) != 0)
            qn_util_file_errno();
#endif
        unlink(board_path(name));
        if (kind == Kind::motion)
            printf(GREEN "[LINE:%4d FILE  Removed] %s(%ld) KByte\n" COLOR_END, __LINE__, name, kbytes);
        else
            printf(GREEN "LINE:%4d [FILE  Removed] %s(%ld) KByte\n" COLOR_END, __LINE__, name, kbytes);
        // The recording is over whether or not its file was kept, so the same end notice goes out.
        notice(id);
        return 1;
    }

    char done[QN_PATH_SIZE];
    if (!finished_name(name, done, sizeof done))
        return 0;
    // The rename comes before the listing, so that the node holds the finished name that pruning
    // will later delete.
    if (qn_rename_noreplace(name, done) != 0) {
        printf("%s file rename faileure From:%s To:%s\n", func, name, done);
        return 0;
    }

    // Without a running manager the file is still renamed and announced, only not listed; the scan
    // of a later start finds it in its folder.
    if (disk_manage_t *m = pDvrFileman.load()) {
        int number = QN_GROUP_NORMAL;
        switch (kind) {
        case Kind::normal: number = QN_GROUP_NORMAL; break;
        case Kind::motion: number = QN_GROUP_MOTION; break;
        case Kind::manual: number = QN_GROUP_MANUAL; break;
        case Kind::event: {
            // The folder it was written to, not the mode at close.
            char parking[QN_PATH_SIZE];
            bool in_parking = join_path(parking, sizeof parking, m->topdir, kGroups[QN_GROUP_PARKING].folder);
            size_t len = strlen(parking);
            // The slash after the prefix is required, or a folder whose name merely begins like
            // the parking folder's would match too.
            in_parking = in_parking && strncmp(done, parking, len) == 0 && done[len] == '/';
            number = in_parking ? QN_GROUP_PARKING : QN_GROUP_EVENT;
            break;
        }
        }
        char dir[QN_PATH_SIZE];
        if (!join_path(dir, sizeof dir, m->topdir, kGroups[number].folder))
            dir[0] = '\0';
        g_mutex_lock(&m->Lock);
        // The directory is used only if a new batch has to be opened. The group's cursize is not
        // raised here; it comes from the driver at the next quota reading.
        int added = qn_node_add_file(group_of(m, number), dir[0] ? dir : nullptr, done, size, QN_BATCH_FILES, 0);
        g_mutex_unlock(&m->Lock);
        if (!added)
            return 0;
    }
    printf(GREEN "[FILE  CLOSE] %s(%ld) KByte\n" COLOR_END, done, kbytes);
    notice(id);
    return 1;
}

// ------------------------------------------------------------------ start-up scan

struct Listed {
    std::string key;    // the name with '-' for an open name's 'T': time order
    std::string name;
    uint64_t size;
    // Place in the directory listing, used only in log lines.
    int pos;
};

std::string time_key(const char *name)
{
    std::string k(name);
    // Either case is replaced because the names are matched without regard to case. Since '-'
    // sorts before 'T', unchanged keys would put all finished names of a day before its open ones.
    size_t t = k.find_first_of("Tt");
    if (t != std::string::npos)
        k[t] = '-';
    return k;
}

}  // namespace

// A rename that never replaces an existing file.
int qn_rename_noreplace(const char *from, const char *to)
{
    // Both converted paths are needed at the same time, so each has its own buffer.
    char hf[4096], ht[4096];
    if (!board_path_r(from, hf, sizeof hf) || !board_path_r(to, ht, sizeof ht)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // The kernel checks for the target and renames in one step.
    if (renameat2(AT_FDCWD, hf, AT_FDCWD, ht, RENAME_NOREPLACE) == 0)
        return 0;
    // Only these two errors mean that the flag or the call is unsupported. Others, EEXIST among
    // them, are the final answer.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without the flag: look first.
    struct stat st;
    // lstat does not follow links, so a dangling link also counts as an existing target.
    if (lstat(ht, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(hf, ht);
}


// ------------------------------------------------------------------ hooks

void qn_disk_set_hooks(const QN_DISK_HOOKS *hooks)
{
    // Null restores the defaults, whereas a null member in a given struct leaves that hook as it
    // is.
    if (!hooks) {
        s_front_time = no_front_time;
        s_system_mode = no_system_mode;
        s_rear_camera = nullptr;
        s_now = clock_now;
        return;
    }
    if (hooks->event_front_time)
        s_front_time = hooks->event_front_time;
    if (hooks->record_system_mode)
        s_system_mode = hooks->record_system_mode;
    if (hooks->rear_camera)
        s_rear_camera = hooks->rear_camera;
    if (hooks->now)
        s_now = hooks->now;
}

// ------------------------------------------------------------------ start and stop

int qn_disk_manage_init(const char *topdir, unsigned channels)
{
    if (pDvrFileman.load())
        qn_disk_manage_deinit();   // a second start begins afresh
    disk_manage_t *m = &fileman;
    for (int n = QN_GROUP_NORMAL; n <= QN_GROUP_KEPT; ++n) {
        main_group_t *g = group_of(m, n);
        g->masterlist.data = nullptr;
        g->masterlist.next = nullptr;
        g->cursize = 0;
        g->limitsize = 0;
        g->thsize = 0;
        g->number = 0;
    }
    memset(&m->disk_clus, 0, sizeof m->disk_clus);
    // Marks the driver descriptor as not open; the close functions and ask_driver test for it.
    m->mmc_fd = -1;
    m->chnum = channels;
    copy_path(m->topdir, sizeof m->topdir, topdir ? topdir : "");
    g_mutex_init(&m->Lock);
    // Published only after Lock is initialised, because a thread that sees the pointer may take
    // the lock at once.
    pDvrFileman = m;

    // The folders must exist before the scan, which cannot list a missing one.
    for (int n = QN_GROUP_NORMAL; n <= QN_GROUP_KEPT; ++n)
        if (!qn_dir_create(m->topdir, kGroups[n].folder))
            return 0;
    for (int n = QN_GROUP_NORMAL; n <= QN_GROUP_KEPT; ++n)
        group_of(m, n)->cursize = 0;
    // The scan has to come before the quota check, since pruning can only remove files that are
    // listed.
    for (int n = QN_GROUP_NORMAL; n <= QN_GROUP_KEPT; ++n)
        qn_dir_get_file_list(group_of(m, n), m->topdir, kGroups[n].folder, n, nullptr);

    m->mmc_fd = board_open(m->topdir, O_RDONLY);
    // Sets the limits, so it must precede the check. If the card could not be opened, used size
    // and limit both stay 0 and nothing is removed.
    qn_disk_capicity_init(m);
    // The kept group is left out here and in the main loop, so its files are not pruned. The 1
    // lets each group go on until it is under its limit.
    for (int n = QN_GROUP_NORMAL; n <= QN_GROUP_MANUAL; ++n)
        qn_quota_check(group_of(m, n), 1);
    return 1;
}

int qn_disk_main_loop(void)
{
    disk_manage_t *m = pDvrFileman.load();
    if (!m)
        return 1000;
    g_mutex_lock(&m->Lock);
    // One reading refreshes the used size of all six groups before they are compared with their
    // limits.
    get_disk_parts_quota(m);
    g_mutex_unlock(&m->Lock);
    // With go_on 0 a group stops after the first file of nonzero size, which keeps a single round
    // short.
    for (int n = QN_GROUP_NORMAL; n <= QN_GROUP_MANUAL; ++n)
        qn_quota_check(group_of(m, n), 0);
    return 1000;
}

void qn_disk_close(void)
{
    disk_manage_t *m = pDvrFileman.load();
    // Only the driver descriptor is closed. The lists stay usable, and the sizes keep their last
    // values because ask_driver now fails.
    if (m && m->mmc_fd >= 0) {
        board_close(m->mmc_fd);
        m->mmc_fd = -1;
    }
}

void qn_disk_manage_deinit(void)
{
    // The exchange hands the pointer to one caller only, so two calls cannot both tear the manager
    // down.
    disk_manage_t *m = pDvrFileman.exchange(nullptr);
    if (!m)
        return;
    if (m->mmc_fd >= 0) {
        board_close(m->mmc_fd);
        m->mmc_fd = -1;
    }
    // The lists and then Lock itself go away without Lock being held, so other threads must have
    // finished with the manager.
    for (int n = QN_GROUP_NORMAL; n <= QN_GROUP_KEPT; ++n)
        qn_main_group_free(group_of(m, n));
    g_mutex_clear(&m->Lock);
}

// ------------------------------------------------------------------ the writers

int qn_filename_gen_normal(char *name)
{
    if (!name)
        return 0;
    // 2059 follows once the file is open (qn_file_opened_normal).
    return make_name(name, QN_GROUP_NORMAL, s_now.load()(), 0);
}

int qn_file_opened_normal(const char *name)
{
    if (!name || !name[0])
        return 0;
    notice(MSG_UI_REC_NOR);
    return 1;
}

int qn_filename_gen_event(char *name)
{
    if (!name)
        return 0;
    // The mode is read when the name is made. The folder chosen here later decides in take_over
    // which group lists the file.
    int number = (s_system_mode.load()() & QN_MODE_PARKING) ? QN_GROUP_PARKING : QN_GROUP_EVENT;
    return make_name(name, number, event_time(), MSG_UI_REC_EVT);
}

int qn_filename_gen_motion(char *name)
{
    if (!name)
        return 0;
    return make_name(name, QN_GROUP_MOTION, event_time(), MSG_UI_REC_MOT);
}

int qn_filename_gen_manual(char *name)
{
    if (!name)
        return 0;
    return make_name(name, QN_GROUP_MANUAL, event_time(), MSG_UI_REC_EVT);
}

int qn_file_created_normal(const char *name, int discard)
{
    return take_over(__func__, name, discard, Kind::normal);
}

int qn_file_created_event(const char *name) { return take_over(__func__, name, 0, Kind::event); }
int qn_file_created_motion(const char *name) { return take_over(__func__, name, 0, Kind::motion); }
int qn_file_created_manual(const char *name) { return take_over(__func__, name, 0, Kind::manual); }

// ------------------------------------------------------------------ quota

int qn_quota_check(main_group_t *group, int go_on)
{
    disk_manage_t *m = pDvrFileman.load();
    if (!m || !group)
        return 1;
    while (group->cursize > group->limitsize) {
        g_mutex_lock(&m->Lock);
        // Takes the oldest entry; the new used size then comes from the driver, not from
        // subtracting the file's size.
        uint64_t removed = qn_node_delete_file(group);
        get_disk_parts_quota(m);
        get_disk_parts_quota(m);
        unsigned left = listed_files(group);
        g_mutex_unlock(&m->Lock);
        // Space may be used by files that are not listed. Without this exit the loop would never
        // end once the list is empty.
        if (left == 0)
            break;
        // A removal that returned 0, such as an empty batch or an empty file, does not count as
        // the one removal of this round.
        if (removed > 0 && !go_on)
            break;
    }
    return 1;
}

int get_disk_parts_quota(disk_manage_t *m)
{
    if (!m || !ask_driver(m))
        return 0;
    for (int n = QN_GROUP_NORMAL; n <= QN_GROUP_KEPT; ++n) {
        uint64_t used, limit;
        // The limit is computed as well but dropped; it is set only in qn_disk_capicity_init.
        group_sizes(m->disk_clus, n, &used, &limit);
        group_of(m, n)->cursize = used;
    }
    return 1;
}

int qn_disk_capicity_init(disk_manage_t *m)
{
    if (!m)
        return 0;
    if (m->mmc_fd < 0) {
        printf("\n\nFFAT DISK OPEN ERROR\n");
        return 0;
    }
    // If the driver refuses at the start, the zeroed record gives 2 * 0 = 0 bytes used and a limit
    // that wraps to a huge value, so nothing is pruned.
    ask_driver(m);
    for (int n = QN_GROUP_NORMAL; n <= QN_GROUP_KEPT; ++n) {
        uint64_t used, limit;
        group_sizes(m->disk_clus, n, &used, &limit);
        group_of(m, n)->cursize = used;
        group_of(m, n)->limitsize = limit;
    }
    // All eight runs are logged, including the two that belong to no group.
    for (int i = 0; i < QN_CLUSTER_RUNS; ++i) {
        const parts_clus_info_t &p = m->disk_clus.parts[i];
        printf("[PARTS_%s] start: %8d end: %8d length: %8d\n", kGroups[i].tag, (int)p.start_cluster,
               (int)p.end_cluster, (int)(p.end_cluster - p.start_cluster));
    }
    for (int n = QN_GROUP_NORMAL; n <= QN_GROUP_KEPT; ++n) {
        // Both texts start empty because str_capacity writes nothing for 0 bytes.
        char used[QN_CAPACITY_TEXT_SIZE] = "", max[QN_CAPACITY_TEXT_SIZE] = "";
        str_capacity(used, group_of(m, n)->cursize);
        str_capacity(max, group_of(m, n)->limitsize);
        if (n == QN_GROUP_KEPT)
            printf("[PARTS_%s] used:%s max: %s\n", kGroups[n].tag, used, max);
        else
            printf("[PARTS_%s] used:%s max:%s\n", kGroups[n].tag, used, max);
    }
    return 1;
}

// ------------------------------------------------------------------ lists

main_group_t *qn_group(int group_number)
{
    disk_manage_t *m = pDvrFileman.load();
    return m ? group_of(m, group_number) : nullptr;
}

const char *qn_group_folder(int group_number)
{
    return group_number >= QN_GROUP_NORMAL && group_number <= QN_GROUP_KEPT ? kGroups[group_number].folder
                                                                           : nullptr;
}

int qn_group_files(main_group_t *group, void (*fn)(const char *path, uint64_t size, void *ctx), void *ctx)
{
    disk_manage_t *m = pDvrFileman.load();
    if (!m || !group)
        return 0;
    int n = 0;
    g_mutex_lock(&m->Lock);
    for (GSList *b = group->masterlist.next; b; b = b->next)
        for (GSList *f = static_cast<sub_group_t *>(b->data)->sublist.next; f; f = f->next) {
            auto *node = static_cast<file_node_t *>(f->data);
            // The callback runs with Lock held, so it must not call anything that takes Lock
            // again. The path belongs to the node and should be copied if it is needed later.
            // Without a callback the files are only counted.
            if (fn)
                fn(node->path, node->size, ctx);
            ++n;
        }
    g_mutex_unlock(&m->Lock);
    return n;
}

int qn_dir_create(const char *top, const char *sub)
{
    char path[QN_PATH_SIZE];
    int n = sub ? snprintf(path, sizeof path, "%s/%s", top, sub) : snprintf(path, sizeof path, "%s", top);
    if (n < 0 || (size_t)n >= sizeof path)
        return 0;
    struct stat st;
    // An existing folder is a success. If a plain file has the name, mkdir fails and the result is
    // 0. Only the last level is created.
    if (stat(board_path(path), &st) == 0 && S_ISDIR(st.st_mode))
        return 1;
    return mkdir(board_path(path), 0775) == 0 ? 1 : 0;
}

uint64_t qn_dir_get_file_list(main_group_t *group, const char *top, const char *folder, int group_number, int *)
{
    char dir[QN_PATH_SIZE];
    int k = snprintf(dir, sizeof dir, "%s/%s", top, folder);
    if (!group || k < 0 || (size_t)k >= sizeof dir)
        return 0;
    struct dirent **entries = nullptr;
    // scandir allocates the array and each entry with malloc, so they are released below with
    // plain free and not with QVA_FREE.
    int n = scandir(board_path(dir), &entries, nullptr, alphasort);
    if (n < 0)
        return 0;

    char finished[128] = "", open[128] = "";
    // The kept group takes any name. Numbers outside the groups do too, which also keeps them from
    // being used as an index into kGroups.
    bool any = group_number == QN_GROUP_KEPT || group_number < QN_GROUP_NORMAL || group_number > QN_GROUP_KEPT;
    if (!any) {
        char l = kGroups[group_number].letter;
        // For the normal group this matches names like "20240305-07h08m09s_N.avi".
        snprintf(finished, sizeof finished, "^[0-9]{8}+-[0-9]{2}+h[0-9]{2}+m[0-9]{2}+s_%c.avi$", l);
        // Open names (a recording cut by a power loss) are listed too, so
        // that pruning can remove them.
        snprintf(open, sizeof open, "^[0-9]{8}+T[0-9]{2}+h[0-9]{2}+m[0-9]{2}+s_%c.avi$", l);
    }

    std::vector<Listed> found;
    for (int i = 0; i < n; ++i) {
        const char *name = entries[i]->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        // A foreign name is logged and not listed, so pruning leaves the file alone.
        if (!any && !qn_file_name_check(finished, name) && !qn_file_name_check(open, name)) {
            printf("E3 (%d) = %s\n", i, name);
            continue;
        }
        char path[QN_PATH_SIZE];
        k = snprintf(path, sizeof path, "%s/%s", dir, name);
        struct stat st;
        if (k < 0 || (size_t)k >= sizeof path || stat(board_path(path), &st) != 0) {
            printf("E1 (%d) = %s\n", i, name);
            continue;
        }
        // A folder may carry a matching name; only regular files are listed.
        if (!S_ISREG(st.st_mode)) {
            printf("E3 (%d) = %s\n", i, name);
            continue;
        }
        found.push_back({any ? std::string() : time_key(name), name, (uint64_t)st.st_size, i});
    }
    for (int i = 0; i < n; ++i)
        free(entries[i]);
    free(entries);

    // Recording names in time order (open and finished names mixed); the
    // kept folder in the listing's name order.
    if (!any)
        std::stable_sort(found.begin(), found.end(), [](const Listed &a, const Listed &b) {
            // An open and a finished name of the same second have equal keys; the names themselves
            // then decide, which keeps the order definite.
            int c = strcasecmp(a.key.c_str(), b.key.c_str());
            return c != 0 ? c < 0 : a.name < b.name;
        });
    uint64_t total = 0;
    unsigned added = 0;
    for (const Listed &f : found) {
        char path[QN_PATH_SIZE];
        // The first file and each further multiple of QN_BATCH_FILES open a new batch. Only
        // successful additions are counted, so a skipped file does not shift the batches. Adding
        // in sorted order puts the oldest file where pruning starts.
        if (!join_path(path, sizeof path, dir, f.name.c_str()) ||
            !qn_node_add_file(group, dir, path, f.size, QN_BATCH_FILES, added % QN_BATCH_FILES == 0)) {
            printf("E2 (%d) = %s\n", f.pos, f.name.c_str());
            continue;
        }
        ++added;
        total += f.size;
    }
    return total;
}

namespace {

// The last pattern compiled: a card scan checks every name against one.
struct NamePattern {
    std::mutex mu;
    std::string text;
    regex_t re;
    bool compiled = false;
};

NamePattern &name_pattern()
{
    static NamePattern *p = new NamePattern;   // never destroyed: threads may outlive exit()
    return *p;
}

}  // namespace

int qn_file_name_check(const char *pattern, const char *name)
{
    if (!pattern || !*pattern)
        return 1;
    NamePattern &np = name_pattern();
    std::lock_guard<std::mutex> g(np.mu);
    if (!np.compiled || np.text != pattern) {
        if (np.compiled)
            regfree(&np.re);
        np.compiled = false;
        if (regcomp(&np.re, pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0)
            return 0;
        np.compiled = true;
        np.text = pattern;
    }
    int r = regexec(&np.re, name ? name : "", 0, nullptr, 0);
    return r == 0 ? 1 : 0;
}

sub_group_t *qn_sub_group_alloc(unsigned count)
{
    if (count == 0)
        return nullptr;
    // The allocator returns zeroed memory, so the counter and both lists start out empty without
    // further code.
    auto *b = static_cast<sub_group_t *>(qn_util_alloc(sizeof(sub_group_t)));
    if (!b)
        return nullptr;
    // All nodes of a batch lie in one block. A single node is therefore never freed; it goes back
    // to nodelist.
    b->nodepool = static_cast<file_node_t *>(qn_util_alloc(sizeof(file_node_t) * count));
    if (!b->nodepool) {
        qn_util_free(b);
        return nullptr;
    }
    // The list cell is part of the batch and points back to it. Linking needs no allocation, but
    // GLib's own freeing functions must not be used on these lists.
    b->link.data = b;
    b->maxcnt = count;
    // Each put goes to the front, so counting down leaves node 0 at the head: for three nodes the
    // order of puts is 2, 1, 0 and that of use 0, 1, 2.
    for (unsigned i = count; i-- > 0;) {
        b->nodepool[i].link.data = &b->nodepool[i];
        qn_node_put(&b->nodelist, &b->nodepool[i]);
    }
    return b;
}

void qn_sub_group_free(sub_group_t *batch)
{
    if (!batch)
        return;
    // The pool goes first, as its address is stored in the batch.
    qn_util_free(batch->nodepool);
    qn_util_free(batch);
}

char *qn_sub_group_create(main_group_t *group, const char *top, const char *folder, const char *, unsigned count)
{
    if (!group)
        return nullptr;
    GSList *last = g_slist_last(group->masterlist.next);
    if (last) {
        auto *b = static_cast<sub_group_t *>(last->data);
        // Only the last batch is looked at, because new files go to the end. The returned text
        // stays owned by the batch.
        if (b->curcnt < b->maxcnt)
            return b->dir;
    }
    sub_group_t *b = qn_sub_group_alloc(count);
    if (!b)
        return nullptr;
    int n = snprintf(b->dir, sizeof b->dir, "%s/%s", top, folder);
    if (n < 0 || (size_t)n >= sizeof b->dir) {
        qn_sub_group_free(b);
        return nullptr;
    }
    // Appends the batch's own cell; the batch may stay empty if no recording follows, which
    // qn_node_delete_file allows for.
    group->masterlist.next = g_slist_concat(group->masterlist.next, &b->link);
    return b->dir;
}

int qn_node_add_file(main_group_t *group, const char *dir, const char *path, uint64_t size, unsigned count,
                     int build)
{
    if (!group || !path)
        return 0;
    GSList *last = g_slist_last(group->masterlist.next);
    sub_group_t *b = last ? static_cast<sub_group_t *>(last->data) : nullptr;
    // A new batch is opened when there is none, when the last is full, or when the caller asks for
    // one.
    if (!b || b->curcnt >= count || build) {
        b = qn_sub_group_alloc(count);
        if (!b)
            return 0;
        if (dir)
            copy_path(b->dir, sizeof b->dir, dir);
        group->masterlist.next = g_slist_concat(group->masterlist.next, &b->link);
    }
    if (strlen(path) >= QN_PATH_SIZE)
        return 0;
    file_node_t *node = qn_node_get(&b->nodelist);
    if (!node)
        return 0;
    memcpy(node->path, path, strlen(path) + 1);
    node->size = size;
    node->link.next = nullptr;
    // Appending keeps the oldest file at the front, where qn_node_delete_file takes it.
    b->sublist.next = g_slist_concat(b->sublist.next, &node->link);
    b->curcnt++;
    return 1;
}

uint64_t qn_node_delete_file(main_group_t *group)
{
    if (!group)
        return 0;
    GSList *first = group->masterlist.next;
    if (!first)
        return 0;
    auto *b = static_cast<sub_group_t *>(first->data);
    uint64_t removed = 0;
    if (b->curcnt > 0 && b->sublist.next) {
        GSList *cell = b->sublist.next;
        b->sublist.next = g_slist_remove_link(b->sublist.next, cell);
        auto *node = static_cast<file_node_t *>(cell->data);
        // A file that has already vanished from the card still loses its node, so the list catches
        // up.
        if (qn_util_file_exist(node->path)) {
            unlink(board_path(node->path));
            printf("[FILE  Removed] %s\n", node->path);
        }
        removed = node->size;
        qn_node_put(&b->nodelist, node);
        b->curcnt--;
        // With its last file gone, the batch falls through and is released too.
        if (b->curcnt > 0)
            return removed;
    }
    // The cell lies inside the batch, so it must be unlinked before the batch is freed.
    group->masterlist.next = g_slist_remove_link(group->masterlist.next, first);
    qn_sub_group_free(b);
    return removed;
}

file_node_t *qn_node_get(GSList *freelist)
{
    if (!freelist || !freelist->next)
        return nullptr;
    GSList *cell = freelist->next;
    // g_slist_remove_link detaches the cell without freeing it, which matters because the cell is
    // part of the node.
    freelist->next = g_slist_remove_link(freelist->next, cell);
    return static_cast<file_node_t *>(cell->data);
}

void qn_node_put(GSList *freelist, file_node_t *node)
{
    if (!freelist || !node)
        return;
    // The cell must stand alone, or the concatenation would drag along whatever followed it in its
    // former list.
    node->link.next = nullptr;
    freelist->next = g_slist_concat(&node->link, freelist->next);
}

void qn_main_group_free(main_group_t *group)
{
    if (!group)
        return;
    while (GSList *first = group->masterlist.next) {
        group->masterlist.next = g_slist_remove_link(first, first);
        // Only memory is released; the files stay on the card.
        qn_sub_group_free(static_cast<sub_group_t *>(first->data));
    }
}

// ------------------------------------------------------------------ helpers

uint32_t qn_get_fshtime(char *text, size_t size)
{
    uint32_t front = s_front_time.load()();
    time_t t = front ? (time_t)front : s_now.load()();
    // If the text cannot be made it is emptied, provided there is room for even one byte.
    if (text && !format_time(t, 'T', text, size) && size > 0)
        text[0] = '\0';
    // The raw hook value is returned: 0 tells the caller that the text shows the clock instead.
    return front;
}

int qn_util_get_curr_time(char *text, size_t size)
{
    if (!text || size < QN_TIME_TEXT_SIZE)
        return -1;
    return format_time(s_now.load()(), 'T', text, size) ? 0 : -1;
}

int qn_util_strfind(const char *text, const char *part)
{
    if (!text || !part)
        return -1;
    const char *p = strstr(text, part);
    return p ? (int)(p - text) : -1;
}

int qn_util_is_small_file(uint64_t size) { return size < QN_SMALL_FILE_BYTES ? 1 : 0; }

int qn_util_file_exist(const char *path)
{
    struct stat st;
    return path && stat(board_path(path), &st) == 0 ? 1 : 0;
}

int qn_file_exist(const char *path) { return qn_util_file_exist(path); }

// st_blocks counts units of 512 bytes, so this is the space taken on the card: 8 blocks give 4096
// even for a one-byte file.
uint64_t qn_util_get_filesz(const struct stat *st) { return st ? (uint64_t)st->st_blocks * 512 : 0; }

uint64_t qn_util_get_mstime(void)
{
    struct timespec ts;
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

void *qn_util_alloc(size_t size)
{
    // The macro records this line as the origin, so a leak report shows it for all blocks of the
    // file manager.
    void *p = QVA_MALLOC(size);
    if (p)
        FileManageMem += size;
    return p;
}

void qn_util_free(void *p)
{
    if (p)
        QVA_FREE(p);
}

void qn_util_file_errno(void)
{
    // To be called right after the failed call, before another one can change errno.
    switch (errno) {
    case ENOENT: printf("error ENOENT\n"); break;
    case EIO: printf("error EIO\n"); break;
    case EACCES: printf("error EACCES\n"); break;
    case ENOTDIR: printf("error ENOTDIR\n"); break;
    case ENAMETOOLONG: printf("error ENAMETOOLONG\n"); break;
    case ELOOP: printf("error ELOOP\n"); break;
    case EOVERFLOW: printf("error EOVERFLOW\n"); break;
    default: printf("error UNKNOWN(%d)\n", errno); break;
    }
}

void str_capacity(char *text, uint64_t bytes)
{
    if (!text || bytes == 0)
        return;
    if (bytes < 1024) {
        snprintf(text, QN_CAPACITY_TEXT_SIZE, "%" PRIu64, bytes);
        return;
    }
    static const char units[] = {'K', 'M', 'G', 'T'};
    int u = 0;
    uint64_t scale = 1024;
    // Climbs to the largest unit that fits, at most 'T'. 1,610,612,736 bytes reach 'G' and print
    // as "1.50G"; the decimals are cut off, not rounded.
    while (u < 3 && bytes >= scale * 1024) {
        scale *= 1024;
        ++u;
    }
    // At most "16777215.99T" (20 characters) for 64-bit sizes.
    int n = snprintf(text, QN_CAPACITY_TEXT_SIZE, "%" PRIu64 ".%02d%c", bytes / scale,
                     (int)((bytes % scale) * 100 / scale), units[u]);
    if (n < 0)
        text[0] = '\0';
}

int send_ui_disk_msg(int type, int id, int value)
{
    QV_MESSAGE msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_type = type;
    msg.msg_id = id;
    msg.iValue = value;
    if (SystemMsgQueueSend(&msg) < 0)
        fprintf(stderr, "%s:%d::msgsnd error : \n", QV_SRC_FILE, __LINE__);
    return 1;
}

int qn_check_readonly(void)
{
    FILE *f = setmntent(board_path("/proc/mounts"), "r");
    if (!f) {
        printf("setmntent open Error\n");
        return 0;
    }
    int ro = 0;
    struct mntent ent;
    char buf[1024];
    // A later entry for the same mount point overrides an earlier one. hasmntopt compares whole
    // options, so "errors=remount-ro" does not count as "ro". A card that is not mounted gives 0.
    while (getmntent_r(f, &ent, buf, sizeof buf))
        if (strcmp(ent.mnt_dir, "/mnt/SD0") == 0)
            ro = hasmntopt(&ent, "ro") ? 1 : 0;
    endmntent(f);
    return ro;
}
