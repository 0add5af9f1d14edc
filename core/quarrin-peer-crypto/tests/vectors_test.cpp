// Published test vectors for every primitive the peer stack builds on: the group and hashing of
// RFC 9496 (through the library calls SPAKE2 makes), HKDF (RFC 5869), HMAC-SHA256 (RFC 4231),
// ChaCha20-Poly1305 (RFC 8439), X25519 (RFC 7748) and Ed25519 (RFC 8032).
#include <gtest/gtest.h>
#include <sodium.h>

#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "support.hpp"

namespace quarrin::peer::crypto {
namespace {

using testing::hex_of;
using testing::unhex;
using testing::unhex_array;

// The parentheses matter: they ask for n copies of b, while braces would build a list of the two
// values.
std::vector<std::uint8_t> repeat(std::uint8_t b, std::size_t n) { return std::vector<std::uint8_t>(n, b); }

// RFC 9496 appendix A.1: the multiples 0·B to 15·B.
TEST(PublishedVectors, Ristretto255MultiplesOfTheGenerator) {
  // The index is the multiplier, which is what lets the loop below look up its expected value by
  // n.
  const char* multiples[16] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76",
      "6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b919",
      "94741f5d5d52755ece4f23f044ee27d5d1ea1e2bd196b462166b16152a9d0259",
      "da80862773358b466ffadfe0b3293ab3d9fd53c5ea6c955358f568322daf6a57",
      "e882b131016b52c1d3337080187cf768423efccbb517bb495ab812c4160ff44e",
      "f64746d3c92b13050ed8d80236a7f0007c3b3f962f5ba793d19a601ebb1df403",
      "44f53520926ec81fbd5a387845beb7df85a96a24ece18738bdcfa6a7822a176d",
      "903293d8f2287ebe10e2374dc1a53e0bc887e592699f02d077d5263cdd55601c",
      "02622ace8f7303a31cafc63f8fc48fdc16e1c8c8d234b2f0d6685282a9076031",
      "20706fd788b2720a1ed2a5dad4952b01f413bcf0e7564de8cdc816689e2db95f",
      "bce83f8ba5dd2fa572864c24ba1810f9522bc6004afe95877ac73241cafdab42",
      "e4549ee16b9aa03099ca208c67adafcafa4c3f3e4e5303de6026e3ca8ff84460",
      "aa52e000df2e16f55fb1032fc33bc42742dad6bd5a8fc0be0167436c5948501f",
      "46376b80f409b29dc2b5f6f0c52591990896e5716f41477cd30085ab7f10301e",
      "e0c418f7c8d9c4cdd7395b93ea124f3ad99021bb681dfc3302a9d99a2e53e64e",
  };
  ASSERT_GE(sodium_init(), 0);
  // 0·B is the identity, which the library refuses to produce but must accept as an encoding.
  EXPECT_EQ(crypto_core_ristretto255_is_valid_point(unhex(multiples[0]).data()), 1);
  // Begins at 1·B because the loop begins at n = 1.
  Bytes32 sum = unhex_array<32>(multiples[1]);
  for (int n = 1; n < 16; ++n) {
    // Scalars are little-endian, so a small n goes into byte 0 and the rest stays zero.
    Bytes32 scalar{};
    scalar[0] = static_cast<std::uint8_t>(n);
    Bytes32 product;
    // A non-zero return means the product is the identity, which is why 0·B is checked apart from
    // this loop.
    ASSERT_EQ(crypto_scalarmult_ristretto255_base(product.data(), scalar.data()), 0);
    EXPECT_EQ(hex_of(product), multiples[n]) << n;
    // At this point sum is n·B, reached without any scalar multiplication. Agreement of both
    // routes with the table ties the addition to the multiplication.
    EXPECT_EQ(hex_of(sum), multiples[n]) << n;  // the same by repeated addition
    EXPECT_EQ(crypto_core_ristretto255_is_valid_point(product.data()), 1);
    // Prepares the next round: in round 3 it turns 3·B into 4·B. The last round computes 16·B,
    // which nothing compares.
    ASSERT_EQ(crypto_core_ristretto255_add(sum.data(), sum.data(), unhex(multiples[1]).data()), 0);
  }
}

// RFC 9496 appendix A.2: encodings that must be refused; the SPAKE2 finish relies on this check.
TEST(PublishedVectors, Ristretto255InvalidEncodingsAreRefused) {
  // The groups fail at different steps of decoding, so a decoder that skips one step would let
  // that group through. All entries have the full 32 bytes; none is refused for its length.
  const char* invalid[] = {
      // non-canonical field encodings
      "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "f3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      // negative field elements
      "0100000000000000000000000000000000000000000000000000000000000000",
      "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "ed57ffd8c914fb201471d1c3d245ce3c746fcbe63a3679d51b6a516ebebe0e20",
      "c34c4e1826e5d403b78e246e88aa051c36ccf0aafebffe137d148a2bf9104562",
      "c940e5a4404157cfb1628b108db051a8d439e1a421394ec4ebccb9ec92a8ac78",
      "47cfc5497c53dc8e61c91d17fd626ffb1c49e2bca94eed052281b510b1117a24",
      "f1c6165d33367351b0da8f6e4511010c68174a03b6581212c71c0e1d026c3c72",
      "87260f7a2f12495118360f02c26a470f450dadf34a413d21042b43b9d93e1309",
      // non-square x²
      "26948d35ca62e643e26a83177332e6b6afeb9d08e4268b650f1f5bbd8d81d371",
      "4eac077a713c57b4f4397629a4145982c661f48044dd3f96427d40b147d9742f",
      "de6a7b00deadc788eb6b6c8d20c0ae96c2f2019078fa604fee5b87d6e989ad7b",
      "bcab477be20861e01e4a0e295284146a510150d9817763caf1a6f4b422d67042",
      "2a292df7e32cababbd9de088d1d1abec9fc0440f637ed2fba145094dc14bea08",
      "f4a9e534fc0d216c44b218fa0c42d99635a0127ee2e53c712f70609649fdff22",
      "8268436f8c4126196cf64b3c7ddbda90746a378625f9813dd9b8457077256731",
      "2810e5cbc2cc4d4eece54f61c6f69758e289aa7ab440b3cbeaa21995c2f4232b",
      // negative xy
      "3eb858e78f5a7254d8c9731174a94f76755fd3941c0ac93735c07ba14579630e",
      "a45fdc55c76448c049a1ab33f17023edfb2be3581e9c7aade8a6125215e04220",
      "d483fe813c6ba647ebbfd3ec41adca1c6130c2beeee9d9bf065c8d151c5f396e",
      "8a2e1d30050198c65a54483123960ccc38aef6848e1ec8f5f780e8523769ba32",
      "32888462f8b486c68ad7dd9610be5192bbeaf3b443951ac1a8118419d9fa097b",
      "227142501b9d4355ccba290404bde41575b037693cef1f438c47f8fbf35d1165",
      "5c37cc491da847cfeb9281d407efc41e15144c876e0170b499a96a22ed31e01e",
      "445425117cb8c90edcbc7c1cc0e74f747f2c1efa5630a967c64f287792a48a4b",
      // s = -1, which gives y = 0
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  ASSERT_GE(sodium_init(), 0);
  // The library call takes a bare pointer and reads 32 bytes, so an entry must never be shorter. A
  // failing entry is printed, since the loop gives no other hint of which one it was.
  for (const char* h : invalid) EXPECT_EQ(crypto_core_ristretto255_is_valid_point(unhex(h).data()), 0) << h;
}

// RFC 9496 appendix A.3: the one-way map from 64 uniform bytes, the map of the SPAKE2 blinding
// elements; the last four inputs all land on one element.
TEST(PublishedVectors, Ristretto255OneWayMap) {
  // Each input is 128 hex digits. The map treats the two 32-byte halves separately and adds the
  // results; it ignores the top bit of each half and reduces the rest modulo the field prime,
  // which is how different inputs can reach one element.
  const std::pair<const char*, const char*> cases[] = {
      {"5d1be09e3d0c82fc538112490e35701979d99e06ca3e2b5b54bffe8b4dc772c14d98b696a1bbfb5ca32c436cc61c16563790306c79eaca7705668b47dffe5bb6",
       "3066f82a1a747d45120d1740f14358531a8f04bbffe6a819f86dfe50f44a0a46"},
      {"f116b34b8f17ceb56e8732a60d913dd10cce47a6d53bee9204be8b44f6678b270102a56902e2488c46120e9276cfe54638286b9e4b3cdb470b542d46c2068d38",
       "f26e5b6f7d362d2d2a94c5d0e7602cb4773c95a2e5c31a64f133189fa76ed61b"},
      {"8422e1bbdaab52938b81fd602effb6f89110e1e57208ad12d9ad767e2e25510c27140775f9337088b982d83d7fcf0b2fa1edffe51952cbe7365e95c86eaf325c",
       "006ccd2a9e6867e6a2c5cea83d3302cc9de128dd2a9a57dd8ee7b9d7ffe02826"},
      {"ac22415129b61427bf464e17baee8db65940c233b98afce8d17c57beeb7876c2150d15af1cb1fb824bbd14955f2b57d08d388aab431a391cfc33d5bafb5dbbaf",
       "f8f0c87cf237953c5890aec3998169005dae3eca1fbb04548c635953c817f92a"},
      {"165d697a1ef3d5cf3c38565beefcf88c0f282b8e7dbd28544c483432f1cec7675debea8ebb4e5fe7d6f6e5db15f15587ac4d4d4a1de7191e0c1ca6664abcc413",
       "ae81e7dedf20a497e10c304a765c1767a42d6e06029758d2d7e8ef7cc4c41179"},
      {"a836e6c9a9ca9f1e8d486273ad56a78c70cf18f0ce10abb1c7172ddd605d7fd2979854f47ae1ccf204a33102095b4200e5befc0465accc263175485f0e17ea5c",
       "e2705652ff9f5e44d3e841bf1c251cf7dddb77d140870d1ab2ed64f1a9ce8628"},
      {"2cdc11eaeb95daf01189417cdddbf95952993aa9cb9c640eb5058d09702c74622c9965a697a3b345ec24ee56335b556e677b30e6f90ac77d781064f866a3c982",
       "80bd07262511cdde4863f8a7434cef696750681cb9510eea557088f76d9e5065"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff1200000000000000000000000000000000000000000000000000000000000000",
       "304282791023b73128d277bdcb5c7746ef2eac08dde9f2983379cb8e5ef0517f"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "304282791023b73128d277bdcb5c7746ef2eac08dde9f2983379cb8e5ef0517f"},
      {"0000000000000000000000000000000000000000000000000000000000000080ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "304282791023b73128d277bdcb5c7746ef2eac08dde9f2983379cb8e5ef0517f"},
      {"00000000000000000000000000000000000000000000000000000000000000001200000000000000000000000000000000000000000000000000000000000080",
       "304282791023b73128d277bdcb5c7746ef2eac08dde9f2983379cb8e5ef0517f"},
  };
  ASSERT_GE(sodium_init(), 0);
  for (const auto& [input, output] : cases) {
    Bytes32 e;
    // Reads exactly 64 bytes from the pointer and cannot fail: every input maps to some element,
    // so there is no return value to check here.
    crypto_core_ristretto255_from_hash(e.data(), unhex(input).data());
    EXPECT_EQ(hex_of(e), output) << input;
  }
}

// RFC 5869 appendix A, test cases 1 to 3 (SHA-256).
TEST(PublishedVectors, Hkdf) {
  // prk is the expected result of the extract step and okm that of the expand step; length is the
  // output size in bytes.
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    std::size_t length;
    const char* prk;
    const char* okm;
  };
  std::vector<std::uint8_t> ikm2, salt2, info2;
  // Builds three runs of 80 consecutive bytes: 00 to 4f, 60 to af and b0 to ff. The last run ends
  // exactly at the largest byte value, so no cast wraps.
  for (int i = 0; i < 80; ++i) {
    ikm2.push_back(static_cast<std::uint8_t>(i));
    salt2.push_back(static_cast<std::uint8_t>(0x60 + i));
    info2.push_back(static_cast<std::uint8_t>(0xb0 + i));
  }
  // The output lengths are not multiples of the 32-byte hash: 42 needs two blocks and 82 needs
  // three, with the last one cut. The third case has neither salt nor info; HKDF then uses 32 zero
  // bytes as the salt, so an empty salt must be accepted.
  const Case cases[] = {
      {repeat(0x0b, 22), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {ikm2, salt2, info2, 82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {repeat(0x0b, 22),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The salt comes first and the key material second. Both have types that convert alike, so
    // swapping them would compile and only show as a wrong value.
    const SecretKey32 prk = hkdf_extract(c.salt, c.ikm);
    // Checked on its own so that a failure tells the extract step from the expand step.
    EXPECT_EQ(hex_of(prk.span()), c.prk);
    // The size of the buffer is what tells hkdf_expand how much to produce.
    std::vector<std::uint8_t> okm(c.length);
    ASSERT_TRUE(hkdf_expand(prk.span(), c.info, okm));
    EXPECT_EQ(hex_of(okm), c.okm);
  }
}

// RFC 4231 section 4, test cases 1 to 7 (case 5 compares the first 128 bits, as it is published).
TEST(PublishedVectors, HmacSha256) {
  // Copies the characters without a terminating zero, which would otherwise become part of the
  // authenticated data.
  const auto text = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // The 131-byte keys are longer than SHA-256's 64-byte block, so HMAC must hash them first; the
  // shorter keys are padded with zeros instead. The truncated case lists 32 hex digits where the
  // others list 64.
  const struct {
    std::vector<std::uint8_t> key, data;
    const char* mac;
  } cases[] = {
      {repeat(0x0b, 20), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeat(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeat(0xaa, 131),
       text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
            "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const std::string mac = hex_of(hmac_sha256(c.key, c.data));
    // Compares only as many digits as the table lists: 32 for the truncated case, which is 16
    // bytes, and the full 64 for the others.
    EXPECT_EQ(mac.substr(0, std::string_view(c.mac).size()), c.mac);
  }
}

// RFC 8439 section 2.8.2: the AEAD construction, sealed and opened; any changed byte is refused.
TEST(PublishedVectors, ChaCha20Poly1305) {
  const auto key = unhex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = unhex_array<12>("070000004041424344454647");
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string_view plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  // The tag is the final 16 bytes, written as the last piece of the literal; the ciphertext before
  // it is as long as the plaintext.
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
      "c64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  const auto sealed = aead_seal(key, nonce, as_bytes(plain), aad);
  EXPECT_EQ(hex_of(sealed), expected);
  const auto opened = aead_open(key, nonce, sealed, aad);
  // aead_open returns an optional, so this must be an ASSERT before the value is dereferenced.
  ASSERT_TRUE(opened);
  EXPECT_EQ(testing::text_of(*opened), plain);
  auto tampered = sealed;
  // The last byte belongs to the tag, so here the ciphertext is intact and only the tag comparison
  // can refuse.
  tampered.back() ^= 1;
  EXPECT_FALSE(aead_open(key, nonce, tampered, aad));
  // The sealed bytes are unchanged and the associated data loses the last of its 12 bytes. Refusal
  // shows that this data is authenticated even though it is not part of the output.
  EXPECT_FALSE(aead_open(key, nonce, sealed, ByteView(aad).first(11)));
}

// RFC 7748 section 5.2 (two scalar multiplications, then 1 and 1,000 iterations) and section 6.1
// (the Diffie-Hellman example).
TEST(PublishedVectors, X25519) {
  // The scalars are given as published, without clamping. X25519 clamps them itself, so a caller
  // may pass any 32 bytes.
  const struct {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_of(x25519_diffie_hellman(unhex_array<32>(c.scalar), unhex_array<32>(c.u)).span()), c.out);
  }
  Bytes32 k{}, u{};
  // Scalar and coordinate both start as 9, the u-coordinate of the base point, in little-endian
  // form.
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    const SecretKey32 r = x25519_diffie_hellman(k, u);
    // The old scalar becomes the next coordinate before the result overwrites it. With the two
    // assignments swapped, both would hold the result and the chain would go wrong from the second
    // round.
    u = k;
    std::copy(r.data(), r.data() + 32, k.begin());
    // The value after one round separates a fault in a single multiplication from one that shows
    // only along the chain.
    if (i == 1) {
      EXPECT_EQ(hex_of(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  // Every round feeds on the one before, so a single wrong result among the thousand changes this
  // value.
  EXPECT_EQ(hex_of(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");

  const auto alice = unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // Public keys are derived from the secrets here, not read from the table, so the exchange below
  // runs on values this code produced.
  const PublicKey alice_pub = x25519_public_key(alice), bob_pub = x25519_public_key(bob);
  EXPECT_EQ(hex_of(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_of(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // The two sides combine different inputs, own secret and other's public key, and must reach the
  // same value.
  EXPECT_EQ(hex_of(x25519_diffie_hellman(alice, bob_pub).span()), shared);
  EXPECT_EQ(hex_of(x25519_diffie_hellman(bob, alice_pub).span()), shared);
}

// RFC 8032 section 7.1: tests 1, 2, 3 and SHA(abc), through the identity type.
TEST(PublishedVectors, Ed25519) {
  // secret is the 32-byte seed, from which the public key is derived. The messages are 0, 1, 2 and
  // 64 bytes long, so signing an empty message is covered.
  const struct {
    const char* secret;
    const char* public_key;
    std::vector<std::uint8_t> message;
    const char* signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       {},
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", unhex("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", unhex("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       unhex(
           "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
           "e80e2a9ac94fa54ca49f"),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17"
       "ad9bef1177331a704"},
  };
  for (const auto& c : cases) {
    const auto id = IdentityKeypair::from_ed25519_seed(unhex_array<32>(c.secret));
    // Checked before signing because the public key is hashed into the signature; a wrong key
    // would make the signature wrong as well.
    EXPECT_EQ(id.public_key_hex(), c.public_key);
    const Signature sig = id.sign(c.message);
    // Ed25519 uses no randomness when signing, so the published signature must come out exactly.
    EXPECT_EQ(hex_of(sig), c.signature);
    EXPECT_TRUE(ed25519_verify(id.public_key_bytes(), c.message, sig));
    auto other = c.message;
    // Appending a byte changes any message, including the empty one, where there is no bit to
    // flip. The signature must not hold for the longer text.
    other.push_back(0);
    EXPECT_FALSE(ed25519_verify(id.public_key_bytes(), other, sig));
  }
}

TEST(Encodings, HexAndBase64) {
  // Input may mix upper and lower case, but output is lower case, so encoded values can be
  // compared as strings.
  EXPECT_EQ(to_hex(unhex("00ff10AB")), "00ff10ab");
  // An odd digit, a letter outside the range at either position and a leading space: from_hex
  // returns nothing instead of skipping or guessing.
  for (const char* bad : {"0", "0g", "zz", " 00"}) EXPECT_FALSE(from_hex(bad)) << bad;
  // Four bytes are 32 bits, which take six characters of six bits with four bits left unused, then
  // two "=" to fill the group of four.
  EXPECT_EQ(to_base64(as_bytes("foob")), "Zm9vYg==");
  EXPECT_EQ(testing::text_of(*from_base64("Zm9vYg==")), "foob");
  // Missing or extra padding, unused bits set, characters outside the alphabet.
  for (const char* bad : {"Zm9vYg", "Zm9vYg=", "Zm9vYg===", "Zm9vYh==", "Zm9v Yg==", "Zm9-Yg=="}) {
    // In "Zm9vYh==" the h differs from g only in the unused bits, so a lenient decoder would
    // return "foob" for both; refusing it leaves one valid spelling for each byte string. The
    // space and the "-" of the URL-safe alphabet are refused too, so a caller that wants to allow
    // surrounding space must trim first.
    EXPECT_FALSE(from_base64(bad)) << bad;
  }
  // Empty text is a valid encoding of no bytes: the optional holds an empty vector, which is
  // different from the absent value used for errors.
  EXPECT_TRUE(from_base64("")->empty());
}

}  // namespace
}  // namespace quarrin::peer::crypto
