// The raw Ethernet stream: fragments, headers, sequence numbers and the
// failure reports, against frames caught at the send call.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "raw_ether.h"

namespace {

std::vector<std::vector<uint8_t>> g_sent;
bool g_fail = false;

long catch_frame(const uint8_t *frame, size_t len)
{
    if (g_fail)
        return -1;
    g_sent.emplace_back(frame, frame + len);
    return (long)len;
}

unsigned be16(const std::vector<uint8_t> &f, int off) { return (unsigned)f[off] << 8 | f[off + 1]; }

class RawEther : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_sent.clear();
        g_fail = false;
        raw_ether_set_send_fn(catch_frame);
        raw_ether_reset_for_test();
    }
    void TearDown() override { raw_ether_set_send_fn(nullptr); }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed + i * 7);
    return v;
}

TEST_F(RawEther, FramesAreCutIntoFragmentsOfAtMost992Bytes)
{
    struct Case {
        size_t length;
        std::vector<int> codes;
        std::vector<unsigned> lengths;
    };
    const Case cases[] = {
        {1, {3}, {1}},
        {100, {3}, {100}},
        {992, {3}, {992}},
        {993, {1, 3}, {992, 1}},
        {1984, {1, 3}, {992, 992}},
        {2500, {1, 2, 3}, {992, 992, 516}},
        {992 * 4 + 10, {1, 2, 2, 2, 3}, {992, 992, 992, 992, 10}},
    };
    uint8_t expect_seq = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        g_sent.clear();
        auto data = pattern(c.length, (uint8_t)c.length);
        raw_ether_send(0, data.data(), data.size());
        ASSERT_EQ(g_sent.size(), c.codes.size());
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < g_sent.size(); i++) {
            const auto &f = g_sent[i];
            ASSERT_EQ(f.size(), 1046u);
            EXPECT_EQ(f[RAW_ETHER_OFF_FRAG], c.codes[i]);
            EXPECT_EQ(be16(f, RAW_ETHER_OFF_LENGTH), c.lengths[i]);
            EXPECT_EQ(f[RAW_ETHER_OFF_SEQ], expect_seq) << "fragment " << i;
            EXPECT_EQ(f[RAW_ETHER_OFF_CIP_DBC], expect_seq);
            expect_seq++;
            joined.insert(joined.end(), f.begin() + 54, f.begin() + 54 + c.lengths[i]);
            // The rest of a last fragment's payload area is zero.
            if (c.codes[i] == 3) {
                for (size_t k = 54 + c.lengths[i]; k < f.size(); k++)
                    ASSERT_EQ(f[k], 0) << "padding byte " << k;
            }
        }
        EXPECT_EQ(joined, data);
    }
}

TEST_F(RawEther, HeaderBytesAreTheStreamFormat)
{
    auto data = pattern(2000, 1);
    raw_ether_send(2, data.data(), data.size());
    ASSERT_EQ(g_sent.size(), 3u);
    const auto &f = g_sent[0];
    const uint8_t header[54] = {
        0x02, 0x00, 0x5E, 0x10, 0x00, 0x01,   // destination
        0x00, 0x0A, 0x35, 0x10, 0x20, 0x32,   // source, channel 2
        0x22, 0xF0,                           // EtherType
        0x00, 0x80, 0x00, 0x01,               // subtype, sv, sequence, fragment code
        0x00, 0x0A, 0x35, 0x10, 0x20, 0x31, 0x33, 0x52,   // stream id
        0, 0, 0, 0, 0, 0, 0, 0,               // timestamp, gateway
        0x03, 0xE0,                           // stream data length 992
        0x5F, 0xA0, 0x3F, 0x06, 0x00, 0x00, 0xBE, 0, 0, 0,   // tag, tcode, CIP
        0, 0, 0, 0,                           // reserved
        0x10, 0x20, 0x30, 0x40,               // marker
    };
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 54), std::vector<uint8_t>(header, header + 54));
}

TEST_F(RawEther, SequenceNumbersCountFragmentsPerChannelAndWrap)
{
    uint8_t one = 0x55;
    for (int i = 0; i < 256; i++)
        raw_ether_send(0, &one, 1);
    raw_ether_send(1, &one, 1);
    raw_ether_send(1, &one, 1);
    raw_ether_send(0, &one, 1);
    ASSERT_EQ(g_sent.size(), 259u);
    EXPECT_EQ(g_sent[255][RAW_ETHER_OFF_SEQ], 255);
    EXPECT_EQ(g_sent[256][RAW_ETHER_OFF_SEQ], 0);   // channel 1's first
    EXPECT_EQ(g_sent[256][RAW_ETHER_OFF_SRC + 5], 0x31);
    EXPECT_EQ(g_sent[257][RAW_ETHER_OFF_SEQ], 1);
    EXPECT_EQ(g_sent[258][RAW_ETHER_OFF_SEQ], 0);   // channel 0 after 256 fragments
    EXPECT_EQ(g_sent[258][RAW_ETHER_OFF_SRC + 5], 0x30);
    EXPECT_EQ(raw_ether_sequence(0), 1);
    EXPECT_EQ(raw_ether_sequence(1), 2);
}

TEST_F(RawEther, ChannelsAbove3AreRefused)
{
    uint8_t one = 1;
    testing::internal::CaptureStdout();
    raw_ether_send(4, &one, 1);
    raw_ether_send(-1, &one, 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(g_sent.empty());
    EXPECT_NE(out.find("channel 4 is not streamed"), std::string::npos) << out;
    raw_ether_send(3, &one, 1);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][RAW_ETHER_OFF_SRC + 5], 0x33);
}

TEST_F(RawEther, FailuresAreReportedAtThe1st1000thAnd1998th)
{
    g_fail = true;
    uint8_t one = 1;
    std::vector<int> reported;
    for (int n = 1; n <= 3000; n++) {
        testing::internal::CaptureStdout();
        raw_ether_send(0, &one, 1);
        std::string out = testing::internal::GetCapturedStdout();
        if (!out.empty()) {
            reported.push_back(n);
            EXPECT_EQ(out, "Send failed : sequence[ch:0]->" + std::to_string(n % 256) + "\n");
        }
    }
    EXPECT_EQ(reported, (std::vector<int>{1, 1000, 1998, 2996}));
    EXPECT_EQ(raw_ether_failures(), 3000u);
    // A failed fragment is lost; the next ones still go.
    g_fail = false;
    std::vector<uint8_t> two(1500, 9);
    raw_ether_send(0, two.data(), two.size());
    EXPECT_EQ(g_sent.size(), 2u);
}

}  // namespace
