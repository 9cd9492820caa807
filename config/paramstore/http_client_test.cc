/*
 * Pins down which URLs ParseUrl accepts, how it normalises them, and which it refuses. No client
 * is created, so the tests need neither libcurl nor a network.
 */
#include "config/paramstore/http_client.h"

#include <gtest/gtest.h>

namespace quellor::paramstore {
namespace {

TEST(ParseUrl, AcceptsHttpAndHttps) {
  struct Case {
    std::string text;
    std::string host;
    int port;
    std::string path;
    std::string authority;
  };
  // The last column differs from the host where Authority has work to do: a port other than the
  // default is appended, and IPv6 addresses get their brackets back.
  const Case cases[] = {
      {"https://ssm.us-east-1.amazonaws.com", "ssm.us-east-1.amazonaws.com", 0, "/", "ssm.us-east-1.amazonaws.com"},
      {"HTTP://Example.COM:8080/a/b", "example.com", 8080, "/a/b", "example.com:8080"},
      {"https://h:443/", "h", 0, "/", "h"},  // default ports are left out
      {"http://h:80", "h", 0, "/", "h"},
      {"http://[::1]:9/x", "::1", 9, "/x", "[::1]:9"},
      {"http://[fd00:ec2::254]", "fd00:ec2::254", 0, "/", "[fd00:ec2::254]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Url url;
    // Comparing the message with "" makes a failed parse print its reason.
    ASSERT_EQ(ParseUrl(c.text, &url).message(), "");
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.Authority(), c.authority);
  }
}

TEST(ParseUrl, RefusesWhatCouldRedirectARequest) {
  // Ports 0 and 65536 lie just outside the accepted range of 1 to 65535.
  for (const char* text : {
           "",
           "ssm.amazonaws.com",
           "file:///etc/passwd",
           "gopher://h/",
           "https://user:pw@h/",
           "https://h/?q=1",
           "https://h/#f",
           "https://h /",
           "https://h/\r\nX-Injected: 1",
           "https://",
           "https://:443/",
           "https://h:0/",
           "https://h:65536/",
           "https://h:12ab/",
           "http://[::1/",
           "http://[::1]x/",
           "https://h\xc3\xa9/",
       }) {
    Url url;
    EXPECT_TRUE(ParseUrl(text, &url)) << text;
  }
}

}  // namespace
}  // namespace quellor::paramstore
