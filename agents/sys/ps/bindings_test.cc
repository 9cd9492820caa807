/*
 * Pins the text form of bindings records and the equality that rests on it.
 */
#include "agents/sys/ps/bindings.h"

#include <gtest/gtest.h>

namespace quellor::ps {
namespace {

TEST(BindingsTest, TextFormAndEquality) {
  EXPECT_EQ((Bindings{{"127.0.0.1:3306", "10.0.0.5:3306"}, ""}).String(), "127.0.0.1:3306,10.0.0.5:3306");
  EXPECT_EQ((Bindings{{"0.0.0.0:80", "[::]:80"}, "HN=0123456789ab"}).String(), "HN=0123456789ab@(0.0.0.0:80,[::]:80)");
  // A tag keeps its wrapper without binds, so this text is not empty.
  EXPECT_EQ((Bindings{{}, "LX=web01"}).String(), "LX=web01@()");
  EXPECT_EQ(String(std::nullopt), "");

  EXPECT_TRUE(Equal(std::nullopt, std::nullopt));
  EXPECT_TRUE(Equal(std::nullopt, Bindings{}));
  EXPECT_TRUE(Equal(Bindings{{"a:1"}, "HN=x"}, Bindings{{"a:1"}, "HN=x"}));
  // The tag is part of the text: "HN=x@(a:1)" against "HN=y@(a:1)".
  EXPECT_FALSE(Equal(Bindings{{"a:1"}, "HN=x"}, Bindings{{"a:1"}, "HN=y"}));
  // Same binds, other order: "a:1,b:2" against "b:2,a:1".
  EXPECT_FALSE(Equal(Bindings{{"a:1", "b:2"}, ""}, Bindings{{"b:2", "a:1"}, ""}));
  EXPECT_FALSE(Equal(Bindings{{"a:1"}, ""}, std::nullopt));
}

}  // namespace
}  // namespace quellor::ps
