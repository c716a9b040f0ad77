// The card's boot-sector probe: crafted sectors at the FAT12/16/32 limits
// and the checks of its fields, and images made by mkfs.fat.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sd_storage.h"

namespace {

struct Geometry {
    uint16_t bytesPerSector = 512;
    uint8_t sectorsPerCluster = 1;
    uint16_t reserved = 1;
    uint8_t fats = 2;
    uint16_t rootEntries = 512;
    uint32_t total = 0;   // put in the 16-bit field when it fits, else the 32-bit one
    uint32_t perFat = 16; // likewise
    const char *type54 = "FAT16   ";
    const char *type82 = nullptr;
};

void put16(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

std::vector<uint8_t> sector(const Geometry &g)
{
    std::vector<uint8_t> b(512, 0);
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    memcpy(&b[3], "mkfs.fat", 8);
    put16(b, 11, g.bytesPerSector);
    b[13] = g.sectorsPerCluster;
    put16(b, 14, g.reserved);
    b[16] = g.fats;
    put16(b, 17, g.rootEntries);
    if (g.total <= 0xFFFF)
        put16(b, 19, g.total);
    else
        put32(b, 32, g.total);
    if (g.perFat <= 0xFFFF)
        put16(b, 22, g.perFat);
    else
        put32(b, 36, g.perFat);
    if (g.type54)
        memcpy(&b[54], g.type54, strlen(g.type54));
    if (g.type82)
        memcpy(&b[82], g.type82, strlen(g.type82));
    return b;
}

// Sectors ahead of the data area for the default geometry.
uint32_t meta(const Geometry &g)
{
    return g.reserved + (g.rootEntries * 32u + g.bytesPerSector - 1) / g.bytesPerSector + g.fats * g.perFat;
}

struct Probe {
    bool ok;
    bool fat32;
    uint16_t sectorSize;
    uint16_t capacityMb;
    std::string out;
};

Probe probe(const std::vector<uint8_t> &b, size_t size = 256)
{
    Probe p{false, false, 0, 0, {}};
    testing::internal::CaptureStdout();
    p.ok = probeBootSector(b.data(), size, &p.fat32, &p.sectorSize, &p.capacityMb);
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

TEST(SdProbe, TypeFollowsTheClusterCountAtTheLimits)
{
    struct Case {
        uint32_t clusters;
        const char *name;
        bool fat32;
    } cases[] = {
        {1, "FAT12", false},     {4084, "FAT12", false},  {4085, "FAT16", false},
        {65524, "FAT16", false}, {65525, "FAT32", true},  {200000, "FAT32", true},
    };
    for (const Case &c : cases) {
        Geometry g;
        g.perFat = c.clusters > 65524 ? 1600 : 256;
        g.total = meta(g) + c.clusters;
        Probe p = probe(sector(g));
        SCOPED_TRACE(c.clusters);
        ASSERT_TRUE(p.ok) << p.out;
        EXPECT_EQ(p.fat32, c.fat32);
        EXPECT_NE(p.out.find(std::string(c.name) + "\n"), std::string::npos) << p.out;
        EXPECT_EQ(p.sectorSize, 512);
        EXPECT_EQ(p.capacityMb, (uint16_t)((uint64_t)c.clusters * 512 / 1048576));
    }
}

TEST(SdProbe, ClusterSizeLine)
{
    Geometry g;
    g.sectorsPerCluster = 8;
    g.total = meta(g) + 8 * 5000;
    Probe p = probe(sector(g));
    ASSERT_TRUE(p.ok);
    EXPECT_NE(p.out.find("cluster size =  4 KByte\n"), std::string::npos) << p.out;
}

TEST(SdProbe, RefusedSectors)
{
    struct Case {
        const char *what;
        void (*change)(Geometry &, std::vector<uint8_t> &);
        const char *line;
    } cases[] = {
        {"ntfs", [](Geometry &, std::vector<uint8_t> &b) { memcpy(&b[3], "NTFS    ", 8); }, nullptr},
        {"no type", [](Geometry &, std::vector<uint8_t> &b) { memset(&b[54], ' ', 8); }, "Invalid Filesystem Type"},
        {"sector 256", [](Geometry &, std::vector<uint8_t> &b) { put16(b, 11, 256); }, "Invalid Sector Size"},
        {"sector 0", [](Geometry &, std::vector<uint8_t> &b) { put16(b, 11, 0); }, "Invalid Sector Size"},
        {"cluster 0", [](Geometry &, std::vector<uint8_t> &b) { b[13] = 0; }, "Invalid Cluster Size"},
        {"areas larger than the volume", [](Geometry &g, std::vector<uint8_t> &b) { put16(b, 19, meta(g) - 1); },
         "Disk Capacity Error"},
        {"no data area", [](Geometry &g, std::vector<uint8_t> &b) { put16(b, 19, meta(g)); }, "Disk Capacity Error"},
        {"no total", [](Geometry &, std::vector<uint8_t> &b) { put16(b, 19, 0); }, "Disk Capacity Error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Geometry g;
        g.total = meta(g) + 10000;
        std::vector<uint8_t> b = sector(g);
        c.change(g, b);
        Probe p = probe(b);
        EXPECT_FALSE(p.ok) << p.out;
        if (c.line) {
            EXPECT_NE(p.out.find(c.line), std::string::npos) << p.out;
        }
    }
    Geometry g;
    g.total = meta(g) + 10000;
    EXPECT_FALSE(probe(sector(g), 255).ok);
    EXPECT_TRUE(probe(sector(g), 256).ok);
}

TEST(SdProbe, LargeCardsDoNotWrap)
{
    // 64 GiB and 2 TiB of data: 65536 MiB would wrap to 0 in 16 bits.
    for (uint32_t total : {64u * 2097152u + 40000u, 0xFFFFFFFFu}) {
        Geometry g;
        g.sectorsPerCluster = 64;
        g.reserved = 32;
        g.rootEntries = 0;
        g.perFat = 8000;
        g.type54 = nullptr;
        g.type82 = "FAT32   ";
        g.total = total;
        Probe p = probe(sector(g));
        ASSERT_TRUE(p.ok) << p.out;
        EXPECT_TRUE(p.fat32);
        EXPECT_EQ(p.capacityMb, 0xFFFF);
    }
}

std::vector<uint8_t> mkfs(const std::string &options, unsigned kib)
{
    char dir[] = "/tmp/sdprobeXXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string img = std::string(dir) + "/card.img";
    std::string cmd = "mkfs.fat -C " + options + " " + img + " " + std::to_string(kib) + " >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ifstream in(img, std::ios::binary);
    std::vector<uint8_t> b(512, 0);
    in.read((char *)b.data(), 512);
    remove(img.c_str());
    rmdir(dir);
    return b;
}

TEST(SdProbe, ImagesMadeByMkfsFat)
{
    struct Case {
        const char *options;
        unsigned kib;
        bool fat32;
        const char *name;
    } cases[] = {
        {"-F 12", 2048, false, "FAT12"},
        {"-F 16", 65536, false, "FAT16"},
        {"-F 32 -s 1", 65536 * 4, true, "FAT32"},
        {"-F 32 -S 4096 -s 1", 65536 * 16, true, "FAT32"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        Probe p = probe(mkfs(c.options, c.kib));
        ASSERT_TRUE(p.ok) << p.out;
        EXPECT_EQ(p.fat32, c.fat32);
        EXPECT_NE(p.out.find(std::string(c.name) + "\n"), std::string::npos) << p.out;
        // The data area: the image less its FAT areas and root, within 3%.
        EXPECT_LE(p.capacityMb, c.kib / 1024);
        EXPECT_GE(p.capacityMb, c.kib / 1024 * 97 / 100);
    }
}

}  // namespace
