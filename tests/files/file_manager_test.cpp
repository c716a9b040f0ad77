// The SD-card file manager: the start-up scan, names, the take-over of
// finished files, the quota arithmetic and pruning, in the edition this
// binary is built for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files_fixture.h"

namespace files_test {
namespace {

// Runs the file manager against a scratch card and checks its lists, log text, notices and the
// files left on disk. A recording is written under a name with T between date and time; the
// take-over renames it with a hyphen, lists it in its group and posts a notice. The quota part
// compares each group's used size and limit, computed from the driver's cluster record, and
// pruning deletes the oldest listed file while a group is over. Most tests start the manager with
// qn_disk_manage_init first; those that don't check what happens without it.
constexpr uint32_t kCluster = 32768;
constexpr uint64_t kMiB = 1048576;

using FileManager = FilesTest;

// ------------------------------------------------------------------ start-up scan

TEST_F(FileManager, ScanListsRecordingNamesInTimeOrderAndLogsForeignOnes)
{
    make_file("/mnt/SD0/Normal/20160823-10h15m23s_N.avi", 200000);
    // In plain byte order the T sorts after the hyphen and would put this name last; the expected
    // list has it third, by its time.
    make_file("/mnt/SD0/Normal/20160823T10h16m23s_N.avi", 300000);   // cut by a power loss
    make_file("/mnt/SD0/Normal/20160823-10h17m00s_n.AVI", 400000);   // the case is ignored
    make_file("/mnt/SD0/Normal/20160823-10h14m00s_N.avi", 100000);
    make_file("/mnt/SD0/Normal/readme.txt", 10);
    make_file("/mnt/SD0/Normal/20160823-10h18m00s_E.avi", 10);       // another group's suffix
    make_file("/mnt/SD0/Normal/20160823-1h18m00s_N.avi", 10);
    make_file("/mnt/SD0/Myfolder/holiday.mp4", 5000);
    // The kept folder has no name rule: this file and holiday.mp4 are both listed, whereas the
    // normal folder turns foreign names away.
    make_file("/mnt/SD0/Myfolder/20160823-10h15m23s_N.avi", 5000);

    capture();
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    std::string out = output();

    EXPECT_EQ(listed(QN_GROUP_NORMAL),
              (std::vector<std::string>{"/mnt/SD0/Normal/20160823-10h14m00s_N.avi",
                                        "/mnt/SD0/Normal/20160823-10h15m23s_N.avi",
                                        "/mnt/SD0/Normal/20160823T10h16m23s_N.avi",
                                        "/mnt/SD0/Normal/20160823-10h17m00s_n.AVI"}));
    EXPECT_EQ(listed(QN_GROUP_KEPT),
              (std::vector<std::string>{"/mnt/SD0/Myfolder/20160823-10h15m23s_N.avi", "/mnt/SD0/Myfolder/holiday.mp4"}));
    for (const char *foreign : {"readme.txt", "20160823-10h18m00s_E.avi", "20160823-1h18m00s_N.avi"})
        EXPECT_NE(out.find(std::string(") = ") + foreign + "\n"), std::string::npos) << foreign;
    size_t e3 = 0;
    for (size_t p = out.find("E3 ("); p != std::string::npos; p = out.find("E3 (", p + 1))
        ++e3;
    // The exact count shows that no accepted file was logged as foreign as well.
    EXPECT_EQ(e3, 3u);
    EXPECT_EQ(out.find("holiday"), std::string::npos);
    // The six folders exist.
    for (int g = QN_GROUP_NORMAL; g <= QN_GROUP_KEPT; ++g)
        EXPECT_TRUE(fs::is_directory(root_.host(std::string("/mnt/SD0/") + qn_group_folder(g))));
}

TEST_F(FileManager, FortyFiveFilesMakeBatchesOfTwentyAndTheOldestGoesFirst)
{
    for (int i = 0; i < 45; ++i) {
        char name[96];
        snprintf(name, sizeof name, "/mnt/SD0/Event/20160823-10h%02dm%02ds_E.avi", i / 60, i % 60);
        make_file(name, 200000);
    }
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    // A batch holds up to 20 files, so 45 make two full ones and a rest of 5.
    EXPECT_EQ(batches(QN_GROUP_EVENT), (std::vector<unsigned>{20, 20, 5}));

    capture();
    // The return value is the size of the deleted file in bytes.
    EXPECT_EQ(qn_node_delete_file(qn_group(QN_GROUP_EVENT)), 200000u);
    EXPECT_NE(output().find("[FILE  Removed] /mnt/SD0/Event/20160823-10h00m00s_E.avi\n"), std::string::npos);
    EXPECT_FALSE(exists("/mnt/SD0/Event/20160823-10h00m00s_E.avi"));
    // Deletion shortens the first batch only; files from later batches do not move up to refill
    // it.
    EXPECT_EQ(batches(QN_GROUP_EVENT), (std::vector<unsigned>{19, 20, 5}));
    EXPECT_EQ(listed(QN_GROUP_EVENT).front(), "/mnt/SD0/Event/20160823-10h00m01s_E.avi");
}

TEST_F(FileManager, AFolderThatCannotBeMadeEndsTheStart)
{
    // Folders are made in group order, so Event comes before the blocked Parking and exists, while
    // Motion comes after it and does not.
    make_file("/mnt/SD0/Parking", 10);   // a file where the folder belongs
    EXPECT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 0);
    EXPECT_TRUE(fs::is_directory(root_.host("/mnt/SD0/Event")));
    EXPECT_FALSE(fs::exists(root_.host("/mnt/SD0/Motion")));
}

// ------------------------------------------------------------------ names

TEST_F(FileManager, NamesOfEachKindAndTheirNotices)
{
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    notices();
    g_now = 1471947323;              // 10:15:23
    g_front = 1471947318;            // the pre-record starts 5 s earlier

    struct Case {
        int (*gen)(char *);
        uint32_t mode;
        const char *want;
        int notice;
    } cases[] = {
        {qn_filename_gen_normal, 0x10000000, "/mnt/SD0/Normal/20160823T10h15m23s_N.avi", MSG_UI_REC_NOR},
        {qn_filename_gen_normal, 0x20000000, "/mnt/SD0/Normal/20160823T10h15m23s_N.avi", MSG_UI_REC_NOR},
        {qn_filename_gen_event, 0x10000000, "/mnt/SD0/Event/20160823T10h15m18s_E.avi", MSG_UI_REC_EVT},
        {qn_filename_gen_event, 0x20000000, "/mnt/SD0/Parking/20160823T10h15m18s_P.avi", MSG_UI_REC_EVT},
        {qn_filename_gen_motion, 0x20000000, "/mnt/SD0/Motion/20160823T10h15m18s_M.avi", MSG_UI_REC_MOT},
        {qn_filename_gen_motion, 0x10000000, "/mnt/SD0/Motion/20160823T10h15m18s_M.avi", MSG_UI_REC_MOT},
        {qn_filename_gen_manual, 0x10000000, "/mnt/SD0/Camcorder/20160823T10h15m18s_C.avi", MSG_UI_REC_EVT},
    };
    for (auto &c : cases) {
        g_mode = c.mode;
        char name[QN_PATH_SIZE];
        memset(name, 'x', sizeof name);
        EXPECT_EQ(c.gen(name), 1);
        EXPECT_STREQ(name, c.want);
        // the continuous file's notice waits until the writer has it open
        if (c.gen == qn_filename_gen_normal) {
            EXPECT_EQ(notices(), std::vector<int>{}) << c.want;
            EXPECT_EQ(qn_file_opened_normal(name), 1);
        }
        EXPECT_EQ(notices(), std::vector<int>{c.notice}) << c.want;
    }
    EXPECT_EQ(qn_file_opened_normal(""), 0);
    EXPECT_EQ(notices(), std::vector<int>{});
}

// A card put back (empty, or another card) lacks the group folders: a new
// name makes its folder again.
TEST_F(FileManager, ANewNameMakesAMissingGroupFolder)
{
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    fs::remove_all(root_.host("/mnt/SD0/Normal"));
    fs::remove_all(root_.host("/mnt/SD0/Event"));
    char name[QN_PATH_SIZE];
    ASSERT_EQ(qn_filename_gen_normal(name), 1);
    EXPECT_TRUE(fs::is_directory(root_.host("/mnt/SD0/Normal")));
    ASSERT_EQ(qn_filename_gen_event(name), 1);
    EXPECT_TRUE(fs::is_directory(root_.host("/mnt/SD0/Event")));
}

TEST_F(FileManager, AnEventIsNamedByTheClockWhenTheSessionHoldsNoIFrame)
{
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    // Zero stands for no I-frame, so the name falls back to g_now instead of the epoch.
    g_front = 0;
    char name[QN_PATH_SIZE];
    ASSERT_EQ(qn_filename_gen_event(name), 1);
    EXPECT_STREQ(name, "/mnt/SD0/Event/20160823T10h15m23s_E.avi");

    char text[QN_TIME_TEXT_SIZE];
    g_front = 1471947000;
    EXPECT_EQ(qn_get_fshtime(text, sizeof text), 1471947000u);
    EXPECT_STREQ(text, "20160823T10h10m00s");
    g_front = 0;
    // The text is filled from the clock even though the result is 0, so a caller can tell the
    // fallback by the return value alone.
    EXPECT_EQ(qn_get_fshtime(text, sizeof text), 0u);
    EXPECT_STREQ(text, "20160823T10h15m23s");
}

TEST_F(FileManager, ANameClashMovesOnByOneSecond)
{
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    // The clock went back: a finished and an open recording hold the next names.
    make_file("/mnt/SD0/Normal/20160823-10h15m23s_N.avi", 500000);
    // Either form blocks a second: the finished file holds :23 and the open one :24, so :25 is the
    // first free name. Checking only the T form would pick :23, which could not be renamed at its
    // end.
    make_file("/mnt/SD0/Normal/20160823T10h15m24s_N.avi", 600000);
    char name[QN_PATH_SIZE];
    ASSERT_EQ(qn_filename_gen_normal(name), 1);
    EXPECT_STREQ(name, "/mnt/SD0/Normal/20160823T10h15m25s_N.avi");
    EXPECT_EQ(size_of("/mnt/SD0/Normal/20160823-10h15m23s_N.avi"), 500000u);
    EXPECT_EQ(size_of("/mnt/SD0/Normal/20160823T10h15m24s_N.avi"), 600000u);
}

TEST_F(FileManager, WithoutAStartedManagerNoNameIsMade)
{
    // The old text must be cleared on failure, or a caller that ignores the result would record to
    // a stale path.
    char name[QN_PATH_SIZE] = "stale";
    EXPECT_EQ(qn_filename_gen_normal(name), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(qn_filename_gen_event(name), 0);
    EXPECT_STREQ(name, "");
    EXPECT_TRUE(notices().empty());
}

TEST_F(FileManager, TimeTextsNeedNineteenBytes)
{
    char text[QN_TIME_TEXT_SIZE] = "untouched";
    // The text has 18 characters plus the terminator. One byte too few is refused before anything
    // is written.
    EXPECT_EQ(qn_util_get_curr_time(text, 18), -1);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(qn_util_get_curr_time(text, sizeof text), 0);
    EXPECT_STREQ(text, "20160823T10h15m23s");
}

// ------------------------------------------------------------------ take-over

TEST_F(FileManager, SmallFilesAreRemovedAndStillNoticed)
{
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    notices();
    // Files below 102400 bytes are removed. The second case is far larger and goes only because
    // discard is set; the event, motion and manual functions take no such flag, so lambdas drop
    // it.
    struct Case {
        const char *path;
        uint64_t size;
        int discard;
        int (*take)(const char *, int);
        const char *log;
        int notice;
    } cases[] = {
        {"/mnt/SD0/Normal/20160823T10h15m23s_N.avi", 100000, 0, qn_file_created_normal, "LINE:", MSG_UI_REC_NOREND},
        {"/mnt/SD0/Normal/20160823T10h16m23s_N.avi", 5000000, 1, qn_file_created_normal, "LINE:",
         MSG_UI_REC_NOREND},
        {"/mnt/SD0/Event/20160823T10h15m23s_E.avi", 102399, 0,
         [](const char *p, int) { return qn_file_created_event(p); }, "LINE:", MSG_UI_REC_EVTEND},
        {"/mnt/SD0/Motion/20160823T10h15m23s_M.avi", 0, 0,
         [](const char *p, int) { return qn_file_created_motion(p); }, "[LINE:", MSG_UI_REC_MOTEND},
        {"/mnt/SD0/Camcorder/20160823T10h15m23s_C.avi", 1000, 0,
         [](const char *p, int) { return qn_file_created_manual(p); }, "LINE:", MSG_UI_REC_EVTEND},
    };
    for (auto &c : cases) {
        make_file(c.path, c.size);
        // A second name of the file shows what the take-over did to its contents.
        std::string keep = root_.host("/keep");
        // The link from the previous case must go first, since link() fails when the target
        // exists.
        unlink(keep.c_str());
        ASSERT_EQ(link(root_.host(c.path).c_str(), keep.c_str()), 0);
        capture();
        // Removing a small file counts as success, not as a failed take-over.
        EXPECT_EQ(c.take(c.path, c.discard), 1);
        std::string out = output();
        char want[256];
        // Whole KiB, rounded down: 102399 bytes are logged as 99.
        snprintf(want, sizeof want, " %s(%ld) KByte\n", c.path, (long)(c.size / 1024));
        EXPECT_NE(out.find(want), std::string::npos) << out;
        // The motion function prints its bracket before LINE, the others before FILE; the first
        // character of log picks which form is expected.
        EXPECT_NE(out.find(std::string(c.log[0] == '[' ? "[LINE:" : "LINE:")), std::string::npos);
        EXPECT_NE(out.find(c.log[0] == '[' ? " FILE  Removed] " : " [FILE  Removed] "), std::string::npos) << out;
        EXPECT_NE(out.find("\033[1;32m"), std::string::npos);
        EXPECT_FALSE(exists(c.path));
        // In this edition the normal take-over cuts the file to 1024 bytes before unlinking it.
        // The second link still shows the contents, so the cut is visible there; the other kinds
        // keep their full size.
        bool cut = MOBREC_EDITION_QLT580 && c.take == qn_file_created_normal;
        EXPECT_EQ(size_of("/keep"), cut ? 1024u : c.size) << c.path;
        EXPECT_EQ(notices(), std::vector<int>{c.notice}) << c.path;
    }
    EXPECT_TRUE(listed(QN_GROUP_NORMAL).empty());
    EXPECT_TRUE(listed(QN_GROUP_EVENT).empty());
}

TEST_F(FileManager, AFinishedFileIsRenamedListedAndLogged)
{
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    notices();
    // Exactly the smallest size that is kept; one byte less is removed.
    make_file("/mnt/SD0/Normal/20160823T10h15m23s_N.avi", 102400);
    capture();
    EXPECT_EQ(qn_file_created_normal("/mnt/SD0/Normal/20160823T10h15m23s_N.avi", 0), 1);
    std::string out = output();
    EXPECT_NE(out.find("\033[1;32m[FILE  CLOSE] /mnt/SD0/Normal/20160823-10h15m23s_N.avi(100) KByte\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(exists("/mnt/SD0/Normal/20160823T10h15m23s_N.avi"));
    EXPECT_EQ(size_of("/mnt/SD0/Normal/20160823-10h15m23s_N.avi"), 102400u);
    EXPECT_EQ(listed(QN_GROUP_NORMAL), std::vector<std::string>{"/mnt/SD0/Normal/20160823-10h15m23s_N.avi"});
    EXPECT_EQ(notices(), std::vector<int>{MSG_UI_REC_NOREND});

    // Each kind into its own group; an event by the folder it was written to.
    struct Case {
        const char *path;
        int (*take)(const char *);
        int group;
        int notice;
    } cases[] = {
        {"/mnt/SD0/Event/20160823T10h15m23s_E.avi", qn_file_created_event, QN_GROUP_EVENT, MSG_UI_REC_EVTEND},
        {"/mnt/SD0/Parking/20160823T10h15m23s_P.avi", qn_file_created_event, QN_GROUP_PARKING, MSG_UI_REC_EVTEND},
        {"/mnt/SD0/Motion/20160823T10h15m23s_M.avi", qn_file_created_motion, QN_GROUP_MOTION, MSG_UI_REC_MOTEND},
        {"/mnt/SD0/Camcorder/20160823T10h15m23s_C.avi", qn_file_created_manual, QN_GROUP_MANUAL,
         MSG_UI_REC_EVTEND},
    };
    for (auto &c : cases) {
        make_file(c.path, 300000);
        EXPECT_EQ(c.take(c.path), 1);
        std::string done = c.path;
        // The last T in the path is the one between date and time, so this gives the finished
        // name.
        done[done.rfind('T')] = '-';
        EXPECT_EQ(listed(c.group), std::vector<std::string>{done});
        EXPECT_EQ(notices(), std::vector<int>{c.notice});
    }
}

TEST_F(FileManager, AParkingEventClosedAfterTheSwitchToDrivingStaysInParking)
{
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    g_mode = 0x20000000;
    char name[QN_PATH_SIZE];
    ASSERT_EQ(qn_filename_gen_event(name), 1);
    EXPECT_STREQ(name, "/mnt/SD0/Parking/20160823T10h15m23s_P.avi");
    make_file(name, 400000);
    // The mode changes between naming and closing. The group must come from the path, because the
    // current mode would file this recording under Event.
    g_mode = 0x10000000;
    ASSERT_EQ(qn_file_created_event(name), 1);
    EXPECT_EQ(listed(QN_GROUP_PARKING), std::vector<std::string>{"/mnt/SD0/Parking/20160823-10h15m23s_P.avi"});
    EXPECT_TRUE(listed(QN_GROUP_EVENT).empty());
}

TEST_F(FileManager, OnlyTheFileNamesTIsReplaced)
{
    // The mount point itself contains a T. Replacing the first T in the path would rename into a
    // directory that does not exist.
    fs::create_directories(root_.host("/mnt/SDT"));
    ASSERT_EQ(qn_disk_manage_init("/mnt/SDT", 1), 1);
    char name[QN_PATH_SIZE];
    ASSERT_EQ(qn_filename_gen_normal(name), 1);
    EXPECT_STREQ(name, "/mnt/SDT/Normal/20160823T10h15m23s_N.avi");
    make_file(name, 200000);
    ASSERT_EQ(qn_file_created_normal(name, 0), 1);
    EXPECT_TRUE(exists("/mnt/SDT/Normal/20160823-10h15m23s_N.avi"));
}

TEST_F(FileManager, ATakeOverNeverReplacesAFinishedRecording)
{
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    make_file("/mnt/SD0/Normal/20160823-10h15m23s_N.avi", 700000);
    make_file("/mnt/SD0/Normal/20160823T10h15m23s_N.avi", 300000);
    notices();
    capture();
    // rename() silently replaces an existing target, so the finished name has to be checked
    // beforehand. On refusal both files keep their contents and no notice is posted.
    EXPECT_EQ(qn_file_created_normal("/mnt/SD0/Normal/20160823T10h15m23s_N.avi", 0), 0);
    EXPECT_NE(output().find("qn_file_created_normal file rename faileure From:/mnt/SD0/Normal/"
                            "20160823T10h15m23s_N.avi To:/mnt/SD0/Normal/20160823-10h15m23s_N.avi\n"),
              std::string::npos);
    EXPECT_EQ(size_of("/mnt/SD0/Normal/20160823-10h15m23s_N.avi"), 700000u);
    EXPECT_EQ(size_of("/mnt/SD0/Normal/20160823T10h15m23s_N.avi"), 300000u);
    EXPECT_TRUE(notices().empty());
}

TEST_F(FileManager, AMissingFileOrANameWithoutTIsNotTakenOver)
{
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    notices();
    capture();
    EXPECT_EQ(qn_file_created_event("/mnt/SD0/Event/20160823T10h15m23s_E.avi"), 0);
    EXPECT_NE(output().find("error ENOENT"), std::string::npos);
    make_file("/mnt/SD0/Event/20160823-10h15m23s_E.avi", 300000);
    // The file exists here, but without a T there is no finished name to derive, so it is neither
    // renamed nor listed.
    EXPECT_EQ(qn_file_created_event("/mnt/SD0/Event/20160823-10h15m23s_E.avi"), 0);
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(listed(QN_GROUP_EVENT).empty());
}

TEST_F(FileManager, WithoutAStartedManagerAFileIsRenamedButNotListed)
{
    make_file("/mnt/SD0/Normal/20160823T10h15m23s_N.avi", 300000);
    capture();
    // Renaming, logging and the notice work from the path alone; only the listing needs the
    // manager. 300000 bytes are logged as 292, rounded down.
    EXPECT_EQ(qn_file_created_normal("/mnt/SD0/Normal/20160823T10h15m23s_N.avi", 0), 1);
    EXPECT_NE(output().find("[FILE  CLOSE] /mnt/SD0/Normal/20160823-10h15m23s_N.avi(292) KByte"), std::string::npos);
    EXPECT_TRUE(exists("/mnt/SD0/Normal/20160823-10h15m23s_N.avi"));
    EXPECT_EQ(notices(), std::vector<int>{MSG_UI_REC_NOREND});
}

// ------------------------------------------------------------------ quota arithmetic

TEST_F(FileManager, TheWorkedRunGivesUsedSizeAndLimit)
{
    // Each triple is first cluster, last cluster and free clusters, in the order CFT, NOR, EVT,
    // PRK, MOT, USR, KEP, LOG.
    literal(kCluster, {{2, 101, 100}, {2000, 3000, 100}, {3001, 3001, 0}, {0, 0, 0}, {5000, 4000, 7},
                       {6000, 7000, 1500}, {8000, 9000, 0}, {9001, 9100, 0}});
    capture();
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    std::string out = output();

    main_group_t *nor = qn_group(QN_GROUP_NORMAL);
    // Used is last minus first plus 2, less the free clusters: 3000 - 2000 + 2 - 100 = 902.
    EXPECT_EQ(nor->cursize.load(), 902ull * 32768);
    // The limit counts last minus first, here 1000 clusters or 32768000 bytes, less the reserve.
    // The subtraction is unsigned: with a reserve of 10 MiB it leaves 22282240, with 100 MiB it
    // wraps to a value no used size reaches.
    EXPECT_EQ(nor->limitsize.load(), 1000ull * 32768 - QN_DISK_RESERVE_BYTES);
#if MOBREC_EDITION_QLT580
    EXPECT_EQ(nor->limitsize.load(), 18446744073637462016ull);   // smaller than the 100 MiB reserve: no limit
    EXPECT_NE(out.find("[PARTS_NOR] used:28.18M max:16777215.99T\n"), std::string::npos) << out;
#else
    EXPECT_EQ(nor->limitsize.load(), 22282240ull);
    EXPECT_NE(out.find("[PARTS_NOR] used:28.18M max:21.25M\n"), std::string::npos) << out;
#endif
    // The logged length is last minus first, so 2 to 101 prints 99.
    EXPECT_NE(out.find("[PARTS_CFT] start:        2 end:      101 length:       99\n"), std::string::npos);
    EXPECT_NE(out.find("[PARTS_NOR] start:     2000 end:     3000 length:     1000\n"), std::string::npos);
    EXPECT_NE(out.find("[PARTS_LOG] start:     9001 end:     9100 length:       99\n"), std::string::npos);
    EXPECT_NE(out.find("[PARTS_KEP] used:"), std::string::npos);
    EXPECT_NE(out.find(" max: "), std::string::npos);   // the kept line's own spacing

    // A run of one cluster: used 2 clusters, no effective limit.
    EXPECT_EQ(qn_group(QN_GROUP_EVENT)->cursize.load(), 2ull * 32768);
    // Zero clusters less the reserve wraps to just under 2^64, so this group is not pruned.
    EXPECT_GT(qn_group(QN_GROUP_EVENT)->limitsize.load(), 1ull << 60);
    // A free count beyond its run: used 0, not a wrapped huge number.
    EXPECT_EQ(qn_group(QN_GROUP_MANUAL)->cursize.load(), 0u);
    // The last cluster before the first: no effective limit, no wrap of the used size.
    EXPECT_EQ(qn_group(QN_GROUP_MOTION)->cursize.load(), 0u);
    EXPECT_GT(qn_group(QN_GROUP_MOTION)->limitsize.load(), 1ull << 40);
}

TEST_F(FileManager, WithoutTheDriversAnswerNothingIsPruned)
{
    scenario("0 card absent\n");   // the request is refused: the record stays zero
    make_file("/mnt/SD0/Normal/20160823-10h15m23s_N.avi", 300000);
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    EXPECT_EQ(qn_group(QN_GROUP_NORMAL)->cursize.load(), 0u);
    // A record of zeros gives used 0 against a wrapped limit, so the comparison never asks for a
    // deletion and the recording stays.
    EXPECT_EQ(qn_group(QN_GROUP_NORMAL)->limitsize.load(), 0ull - QN_DISK_RESERVE_BYTES);   // no effective limit
    EXPECT_EQ(listed(QN_GROUP_NORMAL).size(), 1u);

    // Without the descriptor nothing is asked at all.
    qn_disk_close();
    capture();
    EXPECT_EQ(qn_disk_capicity_init(pDvrFileman.load()), 0);
    EXPECT_NE(output().find("\n\nFFAT DISK OPEN ERROR\n"), std::string::npos);
    // Counted after the failed open, so any request made without a descriptor would show as a
    // difference.
    size_t before = cluster_requests();
    EXPECT_EQ(get_disk_parts_quota(pDvrFileman.load()), 0);
    // The loop keeps returning its usual 1000 while the card is closed, so its caller need not
    // treat this case apart.
    EXPECT_EQ(qn_disk_main_loop(), 1000);
    EXPECT_EQ(cluster_requests(), before);
    EXPECT_TRUE(exists("/mnt/SD0/Normal/20160823-10h15m23s_N.avi"));
}

TEST_F(FileManager, CapacityTexts)
{
    struct Case {
        uint64_t bytes;
        const char *text;
    } cases[] = {
        {0, "unchanged"},       {1, "1"},
        {1023, "1023"},         {1024, "1.00K"},
        {1536, "1.50K"},        {102400, "100.00K"},
        {1048575, "1023.99K"},  {1048576, "1.00M"},
        {29556736, "28.18M"},   {7944011776ull, "7.39G"},
        {1ull << 40, "1.00T"},  {~0ull, "16777215.99T"},
    };
    for (auto &c : cases) {
        // Refilled for each case, because a size of 0 must leave the text as it was. Below 1024
        // the number has no unit; above, two decimals are cut rather than rounded, so 1048575 is
        // 1023.99K. T is the largest unit, which is why the maximum has so many digits.
        char text[QN_CAPACITY_TEXT_SIZE] = "unchanged";
        str_capacity(text, c.bytes);
        EXPECT_STREQ(text, c.text) << c.bytes;
    }
}

// ------------------------------------------------------------------ pruning (the card's own numbers)

// A card whose normal, event and kept runs each hold the reserve and 6 MiB
// more: five 1-MiB recordings fit, a sixth does not.
class Pruning : public FilesTest {
protected:
    // The shares add up to 95 %, so no run is shortened by the end of the card.
    static constexpr const char *kShares = "cluster_kb=32 cft=5 nor=25 evt=25 prk=5 mot=5 usr=5 kep=25 log=0";

    void SetUp() override
    {
        FilesTest::SetUp();
        // A skip in the base SetUp returns only from that function, so this one has to stop by
        // itself.
        if (IsSkipped())
            return;
        // The card is four runs, so a 25 % share is one run. Its limit is the reserve plus 6 MiB,
        // less the reserve and one cluster: 191 clusters. Five recordings use 5 * 32 + 1 = 161, a
        // sixth makes 193.
        uint64_t run_mib = QN_DISK_RESERVE_BYTES / kMiB + 6;
        char line[256];
        snprintf(line, sizeof line, "0 card mb=%llu %s\n", (unsigned long long)(4 * run_mib), kShares);
        scenario(line);
    }

    void recording(int group, int minute, uint64_t size = kMiB)
    {
        char path[128];
        // The group number picks the suffix letter, from N for normal at 1 to C for manual at 5;
        // the question mark only fills index 0.
        snprintf(path, sizeof path, "/mnt/SD0/%s/20160823-10h%02dm00s_%c.avi", qn_group_folder(group), minute,
                 "?NEPMC"[group]);
        make_file(path, size);
    }

    static std::string name(int group, int minute)
    {
        char path[128];
        snprintf(path, sizeof path, "/mnt/SD0/%s/20160823-10h%02dm00s_%c.avi", qn_group_folder(group), minute,
                 "?NEPMC"[group]);
        return path;
    }
};

TEST_F(Pruning, TheStartPrunesEachGroupUntilItFits)
{
    // Nine recordings use 289 clusters against 191. Four must go before the remaining five, at
    // 161, fit.
    for (int i = 0; i < 9; ++i)
        recording(QN_GROUP_NORMAL, i);
    for (int i = 0; i < 3; ++i)
        recording(QN_GROUP_EVENT, i);
    make_file("/mnt/SD0/Myfolder/big.bin", 400 * kMiB);   // far above its share: never pruned
    capture();
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    std::string out = output();

    std::vector<std::string> want;
    for (int i = 4; i < 9; ++i)
        want.push_back(name(QN_GROUP_NORMAL, i));
    EXPECT_EQ(listed(QN_GROUP_NORMAL), want);
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        size_t p = out.find("[FILE  Removed] " + name(QN_GROUP_NORMAL, i) + "\n");
        ASSERT_NE(p, std::string::npos) << i;
        // Positions in the log must not go backwards, which proves the order of deletion and not
        // just which files went.
        EXPECT_GE(p, at);   // oldest first
        at = p;
        EXPECT_FALSE(exists(name(QN_GROUP_NORMAL, i)));
    }
    main_group_t *nor = qn_group(QN_GROUP_NORMAL);
    EXPECT_LE(nor->cursize.load(), nor->limitsize.load());
    EXPECT_EQ(listed(QN_GROUP_EVENT).size(), 3u);
    EXPECT_TRUE(exists("/mnt/SD0/Myfolder/big.bin"));
    // The kept group is over a real limit here, not a wrapped one, so only its exemption protects
    // the file.
    EXPECT_GT(qn_group(QN_GROUP_KEPT)->cursize.load(), qn_group(QN_GROUP_KEPT)->limitsize.load());
}

TEST_F(Pruning, AQuotaPassRemovesOneFilePerGroupAndAsksTwiceAfterEachDeletion)
{
    for (int i = 0; i < 5; ++i)
        recording(QN_GROUP_NORMAL, i);
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    ASSERT_EQ(listed(QN_GROUP_NORMAL).size(), 5u);

    // Three more are handed over while the disk thread sleeps.
    for (int i = 5; i < 8; ++i) {
        std::string open = name(QN_GROUP_NORMAL, i);
        // Turns the finished name back into the open form that the take-over expects.
        open[open.rfind('-')] = 'T';
        make_file(open, kMiB);
        // Handing a file over does not prune: eight recordings stay on the card until the loop
        // runs.
        ASSERT_EQ(qn_file_created_normal(open.c_str(), 0), 1);
    }
    size_t before = cluster_requests();
    // Eight recordings use 257 clusters, yet one pass deletes only the oldest.
    EXPECT_EQ(qn_disk_main_loop(), 1000);
    EXPECT_EQ(cluster_requests() - before, 3u);   // the refresh, then two after the deletion
    EXPECT_FALSE(exists(name(QN_GROUP_NORMAL, 0)));
    EXPECT_TRUE(exists(name(QN_GROUP_NORMAL, 1)));
    EXPECT_EQ(listed(QN_GROUP_NORMAL).size(), 7u);

    // Two more passes bring seven files down to five, which is the first count under the limit.
    qn_disk_main_loop();
    qn_disk_main_loop();
    EXPECT_FALSE(exists(name(QN_GROUP_NORMAL, 2)));
    EXPECT_TRUE(exists(name(QN_GROUP_NORMAL, 3)));
    main_group_t *nor = qn_group(QN_GROUP_NORMAL);
    EXPECT_LE(nor->cursize.load(), nor->limitsize.load());
    before = cluster_requests();
    qn_disk_main_loop();   // within the limit: the refresh alone
    EXPECT_EQ(cluster_requests() - before, 1u);
    EXPECT_EQ(listed(QN_GROUP_NORMAL).front(), name(QN_GROUP_NORMAL, 3));
}

TEST_F(Pruning, AGroupOverItsLimitWithNothingListedEndsAtOnce)
{
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    char writing[QN_PATH_SIZE];
    ASSERT_EQ(qn_filename_gen_normal(writing), 1);
    // The driver counts every file in the folder, but pruning can only delete listed ones. These
    // two use 321 clusters and neither is listed, so the group stays over with nothing to remove.
    make_file(writing, 5 * kMiB);                             // being written
    make_file("/mnt/SD0/Normal/foreign.bin", 5 * kMiB);       // not a recording
    size_t before = cluster_requests();
    qn_disk_main_loop();
    main_group_t *nor = qn_group(QN_GROUP_NORMAL);
    EXPECT_GT(nor->cursize.load(), nor->limitsize.load());
    // The refresh, and one deletion attempt (an empty batch) with its two requests.
    EXPECT_LE(cluster_requests() - before, 3u);
    EXPECT_TRUE(exists(writing));
    EXPECT_TRUE(exists("/mnt/SD0/Normal/foreign.bin"));
}

TEST_F(Pruning, ARefusedRequestKeepsThePreviousNumbers)
{
    for (int i = 0; i < 5; ++i)
        recording(QN_GROUP_NORMAL, i);
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    uint64_t used = qn_group(QN_GROUP_NORMAL)->cursize.load();
    // Five recordings count as 5 MiB and one cluster, so the kept value is a real one and not
    // zero.
    ASSERT_GT(used, 5 * kMiB);
    uint64_t run_mib = QN_DISK_RESERVE_BYTES / kMiB + 6;
    char line[320];
    // The same card as before plus a line that makes the request fail with EIO, so the layout
    // cannot explain a change in the numbers.
    snprintf(line, sizeof line, "0 card mb=%llu %s\n0 fail /mnt/SD0 FAT_GET_CLUSTER_INFO times=0 errno=EIO\n",
             (unsigned long long)(4 * run_mib), kShares);
    scenario(line);
    // With these four files an answered request would report 289 clusters instead of 161.
    for (int i = 5; i < 9; ++i)
        recording(QN_GROUP_NORMAL, i);
    EXPECT_EQ(get_disk_parts_quota(pDvrFileman.load()), 0);
    EXPECT_EQ(qn_group(QN_GROUP_NORMAL)->cursize.load(), used);
}

// ------------------------------------------------------------------ read-only card

TEST_F(FileManager, TheReadOnlyCheckReadsTheMountTable)
{
    capture();
    // Without a readable mount table the card counts as writable.
    EXPECT_EQ(qn_check_readonly(), 0);
    EXPECT_NE(output().find("setmntent open Error"), std::string::npos);
    // Two traps for a loose search: another mount is read-only, and the card's own options contain
    // ro inside errors=remount-ro. Only a separate ro option on the card's line may count.
    root_.write_file("/proc/mounts",
                     "/dev/ndda1 /nand1 ext4 ro,relatime 0 0\n"
                     "/dev/mmcblk0p1 /mnt/SD0 vfat rw,relatime,errors=remount-ro 0 0\n");
    EXPECT_EQ(qn_check_readonly(), 0);
    // The roles are swapped: now the card is read-only and the other mount is not.
    root_.write_file("/proc/mounts",
                     "/dev/ndda1 /nand1 ext4 rw,relatime 0 0\n"
                     "/dev/mmcblk0p1 /mnt/SD0 vfat ro,relatime,errors=remount-ro 0 0\n");
    EXPECT_EQ(qn_check_readonly(), 1);
}

}  // namespace
}  // namespace files_test
