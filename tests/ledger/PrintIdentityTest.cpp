// Print identities: the three forms of fixed bytes, minting through an
// injected random source, the reference search in file names.
#include "ledger/LedgerHooks.h"
#include "ledger/PrintIdentity.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The fill covers the whole id, so the expected texts can be written as runs of a single
// character.
PrintIdentity FromFill(uint8_t value) {
    uint8_t bytes[kPrintIdBytes];
    std::memset(bytes, value, sizeof bytes);
    return PrintIdentityFromBytes(bytes);
}

// The destructor puts default hooks back when the test ends, also when a failed ASSERT leaves it
// early. Without it a later test would call a lambda that refers to a counter on a stack frame
// long gone.
struct HooksReset {
    ~HooksReset() { gLedgerHooks = LedgerHooks(); }
};

} // namespace

TEST(PrintIdentityTest, FormsOfFixedBytes) {
    const PrintIdentity zero = FromFill(0);
    // Sixteen bytes give 32 hex digits. At five bits a character the same 128 bits need 26
    // characters, since 25 would hold 125, and the token puts its two-letter prefix before them.
    EXPECT_EQ(zero.printId, std::string(32, '0'));
    EXPECT_EQ(zero.printToken, "QF" + std::string(26, '0'));
    EXPECT_EQ(zero.printRef, "~QF00000000");

    // 128 one-bits padded with two zero bits: the last character is 11100b.
    const PrintIdentity ones = FromFill(0xFF);
    EXPECT_EQ(ones.printId, std::string(32, 'f'));
    EXPECT_EQ(ones.printToken, "QF" + std::string(25, 'Z') + "W");
    EXPECT_EQ(ones.printRef, "~QFZZZZZZZZ");

    // Each byte repeats one hex digit, from 0 up to f, so a byte or a nibble in the wrong place
    // shows in the text.
    const uint8_t counting[kPrintIdBytes] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const PrintIdentity id = PrintIdentityFromBytes(counting);
    EXPECT_EQ(id.printId, "00112233445566778899aabbccddeeff");
    // 00000 00000 01000 10010 00100 ...
    EXPECT_EQ(id.printToken, "QF008J4CT4ANK7F24SNAXWSQFEZW");
    EXPECT_EQ(id.printRef, "~QF008J4CT4");
    // The reference is a tilde and the first ten characters of the token: the prefix and eight
    // characters, which carry the first 40 bits or five bytes of the id. Different ids can
    // therefore share a reference.
    for (const PrintIdentity& p : {zero, ones, id}) EXPECT_EQ(p.printRef, "~" + p.printToken.substr(0, 10));
}

// The last argument is the number of characters to write and is not derived from the byte count.
// Zero or a negative number gives an empty text.
TEST(PrintIdentityTest, CrockfordBase32Lengths) {
    const uint8_t byte = 0xF8;  // 11111 000
    EXPECT_EQ(CrockfordBase32(&byte, 1, 0), "");
    EXPECT_EQ(CrockfordBase32(&byte, 1, -3), "");
    EXPECT_EQ(CrockfordBase32(&byte, 1, 1), "Z");
    EXPECT_EQ(CrockfordBase32(&byte, 1, 4), "Z000");  // bits past the byte read as 0
}

TEST(PrintIdentityTest, MintUsesTheInjectedSource) {
    HooksReset reset;
    int calls = 0;
    gLedgerHooks.randomBytes = [&calls](void* buffer, uint32_t count) {
        ++calls;
        std::memset(buffer, 0xAB, count);
        return true;
    };
    const PrintIdentity id = MintPrintIdentity();
    // Minting asks for its bytes in one request, so a source cannot succeed for one part of an id
    // and fail for another.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(id.printId, "abababababababababababababababab");
    EXPECT_TRUE(HasPrintId(id));

    gLedgerHooks.randomBytes = [](void*, uint32_t) { return false; };
    testing::internal::CaptureStdout();
    const PrintIdentity failed = MintPrintIdentity();
    const std::string out = testing::internal::GetCapturedStdout();
    // A source that reports failure leaves the three forms empty together. HasPrintId is how a
    // caller tells this from a usable identity.
    EXPECT_FALSE(HasPrintId(failed));
    EXPECT_TRUE(failed.printToken.empty() && failed.printRef.empty());
    EXPECT_NE(out.find("[Ledger] no random bytes"), std::string::npos);
}

TEST(PrintIdentityTest, MintFromTheKernelNeverRepeats) {
    const PrintIdentity a = MintPrintIdentity();
    const PrintIdentity b = MintPrintIdentity();
    // No hook is set here, so the default source is used. Two failed mints would have equal empty
    // ids, and an empty id would also pass the digit check below, so success is required first.
    ASSERT_TRUE(HasPrintId(a));
    EXPECT_NE(a.printId, b.printId);
    EXPECT_EQ(a.printId.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PrintIdentityTest, ExtractPrintRefTable) {
    struct Case {
        const char* name;
        const char* ref;
    };
    // A match needs the exact prefix and eight characters of the alphabet, in either case, right
    // after it. After a failed candidate the search resumes close behind its prefix and not eight
    // characters on. In the row with two prefixes back to back, the longer jump would skip the one
    // that holds.
    const Case cases[] = {
        {"", ""},
        {"~Q", ""},
        {"Door Slam ~QF1A2B3C4D.wav", "~QF1A2B3C4D"},
        {"Door ~qf1A2B3C4D.wav", ""},                         // prefix is case-sensitive
        {"Door ~QFabcdefgh.wav", "~QFabcdefgh"},              // kept lower-case
        {"~QFIIIIIIII then ~QF0123ABCD", "~QF0123ABCD"},      // I is not in the alphabet
        {"~QFuuuuuuuu ~QFzzzzzzzz", "~QFzzzzzzzz"},
        {"clip ~QF1234", ""},                                  // ends 4 characters after
        {"~QF123 ~QF12345678", "~QF12345678"},                 // "123 ~QF1" fails, the next one holds
        {"~QF1 x~QF1234", ""},                                 // too short after the second
        {"x~QF~QF12345678", "~QF12345678"},
    };
    for (const Case& c : cases) EXPECT_EQ(ExtractPrintRef(c.name), c.ref) << c.name;
}
