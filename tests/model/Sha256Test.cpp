// SHA-256 and HMAC-SHA-256 against the published test vectors.
#include "model/Sha256.h"

#include <gtest/gtest.h>

TEST(Sha256Test, MatchesThePublishedVectors) {
    const struct {
        std::string data, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(DigestHex(Sha256(c.data)), c.digest) << c.data.size();
    // Handed over in pieces of any size, across the 64-byte blocks and the
    // padding's edge, the digest is the same.
    for (const auto& c : cases)
        for (size_t piece : {size_t(1), size_t(55), size_t(64), size_t(65), size_t(4096)}) {
            Sha256Stream stream;
            for (size_t at = 0; at < c.data.size(); at += piece)
                stream.Update(std::string_view(c.data).substr(at, piece));
            EXPECT_EQ(DigestHex(stream.Final()), c.digest) << c.data.size() << " in pieces of " << piece;
        }
}

TEST(Sha256Test, HmacMatchesRfc4231) {
    EXPECT_EQ(DigestHex(HmacSha256(std::string(20, '\x0b'), "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(DigestHex(HmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A key longer than a block is hashed first.
    EXPECT_EQ(DigestHex(HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    EXPECT_TRUE(EqualInConstantTime("abc", "abc"));
    EXPECT_FALSE(EqualInConstantTime("abc", "abd"));
    EXPECT_FALSE(EqualInConstantTime("abc", "abcd"));
}
