#include "core/PortableContractLib/devicebox/devicebox.h"

#include <gtest/gtest.h>

#include "core/base/hex.h"

namespace quillomar::devicebox {
namespace devicebox_test {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

template <class T>
std::string Outcome(const Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

struct Fixture {
  PrivateKey priv{};
  PublicKey pub{};
  Box box;
};

Fixture Sealed(std::string_view aad, std::string_view secret) {
  Fixture f;
  auto pair = testing::GenerateKeyPair();
  EXPECT_TRUE(pair);
  f.priv = pair->first;
  f.pub = pair->second;
  auto box = testing::Seal(f.pub, Bytes(aad), Bytes(secret));
  EXPECT_TRUE(box) << box.error().Message();
  f.box = *box;
  return f;
}

TEST(DeviceBox, RoundTripThroughJSON) {
  const Fixture f = Sealed("gateway-1/v3", "sk-the-gateway-key");
  auto text = json::Marshal(f.box);
  ASSERT_TRUE(text);
  Box decoded;
  ASSERT_TRUE(json::Unmarshal(*text, decoded));
  auto opened = Open(f.priv, Bytes("gateway-1/v3"), decoded);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(Text(*opened), "sk-the-gateway-key");

  const Fixture empty = Sealed("", "");
  auto none = Open(empty.priv, {}, empty.box);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

TEST(DeviceBox, Failures) {
  const Fixture f = Sealed("gateway-1/v3", "sk-the-gateway-key");
  const std::string doesNotOpen = "devicebox: box does not open with this key";
  EXPECT_EQ(Outcome(Open(std::nullopt, Bytes("gateway-1/v3"), Box{})), "devicebox: no device key");
  EXPECT_EQ(Outcome(Open(f.priv, Bytes("gateway-1/v4"), f.box)), doesNotOpen);
  const Fixture other = Sealed("gateway-1/v3", "x");
  EXPECT_EQ(Outcome(Open(other.priv, Bytes("gateway-1/v3"), f.box)), doesNotOpen);

  Box badNonce = f.box;
  badNonce.Nonce.resize(16);
  EXPECT_EQ(Outcome(Open(f.priv, Bytes("gateway-1/v3"), badNonce)), "devicebox: bad nonce");
  Box shortKey = f.box;
  shortKey.EphemeralPublicKey.resize(31);
  EXPECT_TRUE(Outcome(Open(f.priv, Bytes("gateway-1/v3"), shortKey)).starts_with("devicebox: ephemeral key: "));
  Box shortCipher = f.box;
  shortCipher.Ciphertext.resize(15);
  EXPECT_EQ(Outcome(Open(f.priv, Bytes("gateway-1/v3"), shortCipher)), doesNotOpen);
  Box flipped = f.box;
  flipped.Ciphertext[0] ^= 1;
  EXPECT_EQ(Outcome(Open(f.priv, Bytes("gateway-1/v3"), flipped)), doesNotOpen);

  // Low-order points give an all-zero shared secret, which is known to everyone.
  for (int u : {0, 1}) {
    Box lowOrder = f.box;
    lowOrder.EphemeralPublicKey.assign(32, 0);
    lowOrder.EphemeralPublicKey[0] = static_cast<uint8_t>(u);
    auto r = Open(f.priv, Bytes("gateway-1/v3"), lowOrder);
    ASSERT_FALSE(r) << u;
    EXPECT_NE(r.error().Message(), doesNotOpen);
  }

  Settings otherLabel;
  otherLabel.infoLabel = "another-label-22-bytes";
  ASSERT_EQ(otherLabel.infoLabel.size(), kInfoLabelBytes);
  EXPECT_EQ(Outcome(Open(f.priv, Bytes("gateway-1/v3"), f.box, otherLabel)), doesNotOpen);
}

TEST(DeviceBox, KnownAnswers) {
  // X25519 from RFC 7748, section 6.1: Alice's private key and Bob's public key.
  PrivateKey alice{};
  ASSERT_TRUE(HexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a", alice));
  PublicKey alicePublic{};
  ASSERT_TRUE(HexDecode("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a", alicePublic));
  auto pub = PublicKeyOf(alice);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, alicePublic);

  // A box sealed by an independent implementation of the same schedule, with the default label.
  PrivateKey device{};
  ASSERT_TRUE(HexDecode("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", device));
  Box box;
  box.EphemeralPublicKey.resize(32);
  ASSERT_TRUE(HexDecode("5714769d116bf76436ae74bc793d2c30ad1903c59ac5273805c7e2698b410c36", box.EphemeralPublicKey));
  box.Nonce = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  box.Ciphertext.resize(31);
  ASSERT_TRUE(HexDecode("f7f6ee274b1144f089b58cdb2abbc36dbae620579a925a2c60c4a357884441", box.Ciphertext));
  auto opened = Open(device, Bytes("gateway-7/v2"), box);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(Text(*opened), "sk-known-answer");
}

}  // namespace devicebox_test
}  // namespace quillomar::devicebox
