/*
 * Checks that XML element text is found and decoded, that an unknown entity or a lone ampersand
 * stays as written, and that unclosed elements yield nothing.
 */
#include "config/paramstore/aws_credentials.h"

#include <gtest/gtest.h>

namespace quellor::paramstore {
namespace {

TEST(XmlElementText, FindsAndDecodes) {
  EXPECT_EQ(XmlElementText("<a><Code>X</Code></a>", "Code"), "X");
  EXPECT_EQ(XmlElementText("<Message>a &lt;b&gt; &amp; &quot;c&apos; &#65;&#x42; &bogus; &</Message>", "Message"),
            "a <b> & \"c' AB &bogus; &");
  EXPECT_EQ(XmlElementText("<Code>unclosed", "Code"), std::nullopt);
  EXPECT_EQ(XmlElementText("", "Code"), std::nullopt);
}

}  // namespace
}  // namespace quellor::paramstore
