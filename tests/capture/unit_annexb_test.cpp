#include <gtest/gtest.h>

#include "annexb.h"

using namespace norvale::capture;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes SC4 = {0, 0, 0, 1}, SC3 = {0, 0, 1};
const Bytes AUD = {0x09, 0xF0}, SPS = {0x67, 0x4D, 0x00, 0x1F, 0xAB}, PPS = {0x68, 0xEE, 0x3C, 0x80};
const Bytes IDR = {0x65, 0x88, 0x84, 0x21}, PSLICE = {0x41, 0x9A, 0x02};
const Bytes END = {0, 0, 0, 1, 0x09, 0xF0};

struct Writer {
    std::vector<Bytes> writes;
    AnnexBWriter writer{[this](std::span<const std::uint8_t> b) {
        writes.emplace_back(b.begin(), b.end());
        return true;
    }};
};

TEST(AnnexBWriter, Cases) {
    Writer w;
    struct Step {
        const char* name;
        Bytes in;
        std::string meta;
        Bytes out;
    };
    const std::vector<Step> steps = {
        {"IDR with its own parameter sets passes unchanged", cat({SC4, SPS, SC4, PPS, SC4, IDR}), "",
         cat({SC4, SPS, SC4, PPS, SC4, IDR, END})},
        {"leading delimiter removed (4-byte start code kept)", cat({SC4, AUD, SC4, PSLICE}), "",
         cat({SC4, PSLICE, END})},
        {"leading delimiter with 3-byte start codes", cat({SC3, AUD, SC3, PSLICE}), "", cat({SC3, PSLICE, END})},
        {"IDR without parameter sets gets the cached ones", cat({SC3, IDR}), "",
         cat({SC4, SPS, SC4, PPS, SC3, IDR, END})},
        {"delimiter only", cat({SC4, AUD}), "", END},
        {"non-IDR never gets parameter sets", cat({SC4, PSLICE}), "", cat({SC4, PSLICE, END})},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        w.writer.write(s.in, s.meta);
        ASSERT_FALSE(w.writes.empty());
        EXPECT_EQ(w.writes.back(), s.out);
    }
    EXPECT_EQ(w.writes.size(), steps.size());  // one write (and flush) per access unit
}

TEST(AnnexBWriter, IdrBeforeAnyParameterSetIsWrittenAsIs) {
    Writer w;
    w.writer.write(cat({SC4, IDR}), "");
    EXPECT_EQ(w.writes.back(), cat({SC4, IDR, END}));
}

TEST(AnnexBWriter, MetadataSeiComesFirst) {
    Writer w;
    w.writer.write(cat({SC4, AUD}), "ltr=7 refresh");
    Bytes sei = {0, 0, 0, 1, 0x06, 0x05, 16 + 13};
    for (char c : std::string("NorvaleLTRmeta01ltr=7 refresh")) sei.push_back(static_cast<std::uint8_t>(c));
    sei.push_back(0x80);
    EXPECT_EQ(w.writes.back(), cat({sei, END}));
}

TEST(AnnexBWriter, WriteFailureIsReported) {
    AnnexBWriter writer([](std::span<const std::uint8_t>) {
        errno = EPIPE;
        return false;
    });
    try {
        writer.write(cat({SC4, PSLICE}), "");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("stdout write failed: ", 0), 0u);
    }
}

TEST(LtrSei, ByteLayout) {
    struct Case {
        std::string text;
    };
    for (std::string text : {"ltr=1", "refresh", "ltr=4294967295 refresh"}) {
        Bytes out;
        appendLtrSei(out, text);
        ASSERT_EQ(out.size(), 24 + text.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), (Bytes{0, 0, 0, 1, 0x06, 0x05, std::uint8_t(16 + text.size())}));
        EXPECT_EQ(std::string(out.begin() + 7, out.begin() + 23), "NorvaleLTRmeta01");
        EXPECT_EQ(std::string(out.begin() + 23, out.end() - 1), text);
        EXPECT_EQ(out.back(), 0x80);
    }
}

TEST(AnnexB, ContainsIdr) {
    EXPECT_TRUE(containsIdr(cat({SC4, SPS, SC3, IDR})));
    EXPECT_FALSE(containsIdr(cat({SC4, SPS, SC3, PSLICE})));
    EXPECT_FALSE(containsIdr(Bytes{}));
}

}  // namespace
