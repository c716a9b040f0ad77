// avi_chunks.h - a recording's chunks read back through its index (idx1),
// for the record tests and the whole-program recording tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qv_fsh.h"

namespace avichunks {

struct Chunk {
    std::string tag;        // "00dc", "01dc", "02wb", "03tx", "04tx" ...
    uint32_t flags;
    std::vector<uint8_t> payload;
};

inline uint32_t le32(const std::vector<uint8_t> &b, size_t off)
{
    return (uint32_t)b[off] | (uint32_t)b[off + 1] << 8 | (uint32_t)b[off + 2] << 16 | (uint32_t)b[off + 3] << 24;
}

// Every chunk the index lists, in index order; empty without an index.
inline std::vector<Chunk> read_chunks(const std::string &host_path)
{
    std::ifstream in(host_path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Chunk> out;
    if (b.size() < 2048 + 12 || std::string(b.begin() + 2036, b.begin() + 2040) != "LIST")
        return out;
    const size_t idx = 2044 + (size_t)le32(b, 2040);
    if (idx + 8 > b.size() || std::string(b.begin() + idx, b.begin() + idx + 4) != "idx1")
        return out;
    const uint32_t n = le32(b, idx + 4) / 16;
    for (uint32_t i = 0; i < n && idx + 8 + 16 * (size_t)(i + 1) <= b.size(); i++) {
        const size_t e = idx + 8 + 16 * (size_t)i;
        Chunk c;
        c.tag.assign(b.begin() + e, b.begin() + e + 4);
        c.flags = le32(b, e + 4);
        const uint32_t off = le32(b, e + 8), len = le32(b, e + 12);
        if (off + 8 + (size_t)len <= b.size())
            c.payload.assign(b.begin() + off + 8, b.begin() + off + 8 + len);
        out.push_back(std::move(c));
    }
    return out;
}

// The frame headers of one camera channel's data chunks, in file order.
inline std::vector<QV_FSH> data_headers(const std::vector<Chunk> &chunks, int channel)
{
    std::vector<QV_FSH> v;
    for (const Chunk &c : chunks) {
        if (c.tag.size() != 4 || c.tag.substr(2) != "tx" || c.payload.size() != QV_FSH_SIZE)
            continue;
        QV_FSH h;
        memcpy(h.raw, c.payload.data(), QV_FSH_SIZE);
        if ((int)h.v_ch_id_l() == channel)
            v.push_back(h);
    }
    return v;
}

inline size_t count_tag(const std::vector<Chunk> &chunks, const std::string &tag)
{
    size_t n = 0;
    for (const Chunk &c : chunks)
        n += c.tag == tag;
    return n;
}

// ms stamp of a header.
inline int64_t stamp(const QV_FSH &h) { return (int64_t)h.time() * 1000 + h.msec(); }

}  // namespace avichunks
