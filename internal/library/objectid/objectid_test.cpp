#include "internal/library/objectid/objectid.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace brimwell::objectid {
namespace {

TEST(ObjectID, HexRoundTripAndParsing) {
  ObjectID id = ObjectID::New();
  EXPECT_FALSE(id.IsZero());
  EXPECT_EQ(id.Hex().size(), 24u);
  EXPECT_EQ(ObjectID::FromHex(id.Hex()), id);
  char written[24];
  id.WriteHex(written);
  EXPECT_EQ(std::string_view(written, sizeof written), id.Hex());
  EXPECT_EQ(ObjectID::FromHex("65A1B2C3D4E5F60718293A4B")->Hex(), "65a1b2c3d4e5f60718293a4b");
  for (const char* bad : {"", "abc", "65a1b2c3d4e5f60718293a4", "65a1b2c3d4e5f60718293a4bb",
                          "65a1b2c3d4e5f60718293a4g", " 5a1b2c3d4e5f60718293a4b"}) {
    EXPECT_FALSE(ObjectID::FromHex(bad).has_value()) << bad;
  }
  EXPECT_FALSE(ObjectID::FromHex(std::string_view("65a1b2c3d4e5f60718293a4b\0", 25)).has_value());
  EXPECT_TRUE(ObjectID{}.IsZero());
  EXPECT_NE(ObjectID::New(), ObjectID::New());
}

}  // namespace
}  // namespace brimwell::objectid
