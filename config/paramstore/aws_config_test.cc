/*
 * Pins down the rules for settings and retries without using a network: how shared files are
 * parsed, how profile, region and endpoint are chosen, how remote text is shortened for a log
 * line, and when and how long a call is retried. Every Environment is built from a literal map, so
 * variables of the machine running the tests have no influence. Errors are compared by their whole
 * text, with an empty message standing for success, so rewording a message means changing the
 * expectation here.
 */
#include "config/paramstore/aws_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/os/temp_dir_testing.h"

namespace quellor::paramstore {
namespace {

TEST(ParseSharedFile, SectionsKeysAndComments) {
  SharedFileSections s;
  ParseSharedFile(
      "# comment\n"
      "[default]\r\n"
      "region = eu-west-1 ; trailing comment\n"
      "AWS_Access_Key_ID=AKID\n"
      "aws_secret_access_key = a#b;c/d+e\n"
      "s3 =\n"
      "  max_concurrent_requests = 20\n"
      "no equals sign here\n"
      "[ profile other ]\n"
      "region=us-west-2\n"
      "[broken\n"
      "ignored = yes\n"
      "[default]\n"
      "output = json\n",
      &s);
  // Two sections, not three: "[broken" lacks its closing bracket and opens none, and the "ignored
  // = yes" below it must not land in the section before it either.
  ASSERT_EQ(s.size(), 2u);
  // The second "[default]" adds to the first instead of replacing it. Keys are lower-cased, values
  // keep their case. The "#" and ";" inside the secret survive, while the ";" after a blank starts
  // a comment. The indented line is skipped, which leaves "s3" empty.
  EXPECT_EQ(s["default"], (std::map<std::string, std::string>{{"region", "eu-west-1"},
                                                              {"aws_access_key_id", "AKID"},
                                                              {"aws_secret_access_key", "a#b;c/d+e"},
                                                              {"s3", ""},
                                                              {"output", "json"}}));
  EXPECT_EQ(s["profile other"], (std::map<std::string, std::string>{{"region", "us-west-2"}}));
}

TEST(LoadProfile, SelectsTheProfileInBothFiles) {
  os::testing::TempDir f;
  // The config file puts "profile " before a profile's name and the credentials file does not. The
  // bare "[other]" section is a decoy that must not be picked.
  std::string config = f.WriteFile("config",
                               "[default]\nregion = eu-west-1\n"
                               "[profile other]\nregion = ap-south-1\n"
                               "[other]\nregion = not-this-one\n");
  std::string creds = f.WriteFile("credentials", "[default]\naws_access_key_id = A\n[other]\naws_access_key_id = B\n");

  Profile p;
  ASSERT_EQ(
      LoadProfile(Environment({{"AWS_CONFIG_FILE", config}, {"AWS_SHARED_CREDENTIALS_FILE", creds}}), &p).message(),
      "");
  EXPECT_EQ(p.name, "default");
  EXPECT_EQ(p.config.at("region"), "eu-west-1");
  EXPECT_EQ(p.credentials.at("aws_access_key_id"), "A");

  // Loads into the Profile used above, so nothing of the default profile may survive in the values
  // checked.
  ASSERT_EQ(
      LoadProfile(
          Environment({{"AWS_CONFIG_FILE", config}, {"AWS_SHARED_CREDENTIALS_FILE", creds}, {"AWS_PROFILE", "other"}}),
          &p)
          .message(),
      "");
  EXPECT_EQ(p.config.at("region"), "ap-south-1");
  EXPECT_EQ(p.credentials.at("aws_access_key_id"), "B");

  // The default paths are under the home directory.
  f.WriteFile(".aws/config", "[default]\nregion = sa-east-1\n");
  ASSERT_EQ(LoadProfile(Environment(std::map<std::string, std::string>{{"HOME", f.path()}}), &p).message(), "");
  EXPECT_EQ(p.config_path, f.path() + "/.aws/config");
  // No credentials file was written here: the path is filled in all the same, because error texts
  // name it.
  EXPECT_EQ(p.credentials_path, f.path() + "/.aws/credentials");
  EXPECT_EQ(p.config.at("region"), "sa-east-1");
}

TEST(LoadProfile, Failures) {
  os::testing::TempDir f;
  std::string config = f.WriteFile("config", "[default]\nregion = eu-west-1\n");
  Profile p;
  // Missing files count as empty, unless a profile was asked for by name.
  EXPECT_EQ(LoadProfile(Environment(std::map<std::string, std::string>{{"HOME", f.path() + "/nowhere"}}), &p).message(),
            "");
  // The config file exists but has no such profile. The second path in the text is the default
  // one, derived from HOME.
  EXPECT_EQ(LoadProfile(Environment({{"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "gone"}, {"HOME", f.path()}}), &p)
                .message(),
            "profile gone not found in " + config + " or " + f.path() + "/.aws/credentials");
  // A file that exists but cannot be read is reported.
  EXPECT_EQ(LoadProfile(Environment({{"AWS_CONFIG_FILE", f.path()}, {"HOME", f.path()}}), &p).message(),
            "read " + f.path() + ": not a regular file");
  // Root can open a file whatever its mode, so the expected failure would not occur for it.
  if (geteuid() != 0) {
    chmod(config.c_str(), 0);
    EXPECT_EQ(LoadProfile(Environment({{"AWS_CONFIG_FILE", config}, {"HOME", f.path()}}), &p).message(),
              "open " + config + ": Permission denied");
  }
}

TEST(RegionFromSettings, OrderAndValidation) {
  Profile with_region;
  with_region.config["region"] = "eu-central-1";
  struct Case {
    std::map<std::string, std::string> env;
    const Profile* profile;
    std::string region;
    std::string error;
  };
  Profile none;
  const Case cases[] = {
      {{{"AWS_REGION", "us-east-2"}, {"AWS_DEFAULT_REGION", "us-west-1"}}, &with_region, "us-east-2", ""},
      {{{"AWS_DEFAULT_REGION", "us-west-1"}}, &with_region, "us-west-1", ""},
      {{{"AWS_REGION", ""}}, &with_region, "eu-central-1", ""},  // empty counts as unset
      {{}, &none, "", ""},
      // A region becomes part of a host name: nothing else may come in with it.
      {{{"AWS_REGION", "evil.example.com/x"}}, &none, "", "invalid region evil.example.com/x"},
      {{{"AWS_REGION", "us-east-1\n"}}, &none, "", "invalid region us-east-1 "},
      {{{"AWS_REGION", "-us"}}, &none, "", "invalid region -us"},
      {{{"AWS_REGION", "US-EAST-1"}}, &none, "", "invalid region US-EAST-1"},
  };
  for (const Case& c : cases) {
    // Filled in beforehand to prove that the call clears the output, both on an error and when no
    // source names a region.
    std::string region = "stale";
    Error err = RegionFromSettings(Environment(c.env), *c.profile, &region);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(region, c.region);
  }
}

TEST(ServiceEndpoint, OrderOfSources) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string region;
    std::string url;
    bool from_env;
    std::string error;
  };
  // A URL taken from a variable needs no region, as the fourth row shows; the last row has the
  // same empty region but no variable, and fails.
  const Case cases[] = {
      {{}, "us-east-1", "https://ssm.us-east-1.amazonaws.com/", false, ""},
      {{}, "cn-north-1", "https://ssm.cn-north-1.amazonaws.com.cn/", false, ""},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:1/"}}, "us-east-1", "http://127.0.0.1:1/", true, ""},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}, {"AWS_ENDPOINT_URL_SSM", "https://ssm.local:8443"}},
       "",
       "https://ssm.local:8443/",
       true,
       ""},
      {{{"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:1"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
       "eu-west-1",
       "https://ssm.eu-west-1.amazonaws.com/",
       false,
       ""},
      {{{"AWS_ENDPOINT_URL_SSM", "file:///etc/shadow"}},
       "us-east-1",
       "",
       true,
       "AWS_ENDPOINT_URL_SSM: invalid URL: scheme file not supported"},
      {{}, "", "", false, "invalid region "},
  };
  for (const Case& c : cases) {
    Url url;
    // Starts as the opposite of the expected value, so a call that never writes the flag is
    // caught.
    bool from_env = !c.from_env;
    Error err = ServiceEndpoint(Environment(c.env), "SSM", "ssm", c.region, &url, &from_env);
    EXPECT_EQ(err.message(), c.error);
    // After an error only the text counts; the url and from_env columns of such rows are not
    // compared.
    if (!err) {
      EXPECT_EQ(url.Text(), c.url);
      EXPECT_EQ(from_env, c.from_env);
    }
  }
}

TEST(OneLine, RemovesLineBreaksAndCutsWholeCharacters) {
  EXPECT_EQ(OneLine("a\nb\r\tc\x7f"), "a b  c ");
  EXPECT_EQ(OneLine("abcdef", 3), "abc");
  // The text has four bytes, the last two forming one character. A cut at three would leave half
  // of it, so the result shrinks to two.
  EXPECT_EQ(OneLine("ab\xc3\xa9", 3), "ab");  // é is not cut in half
}

TEST(Retries, WhatIsRetriedAndHowLongItWaits) {
  auto answer = [](long status, HttpFailure failure = HttpFailure::kNone) {
    HttpResponse r;
    r.status = status;
    r.failure = failure;
    return r;
  };
  EXPECT_TRUE(IsRetryable(answer(0, HttpFailure::kConnect), ""));
  EXPECT_TRUE(IsRetryable(answer(0, HttpFailure::kBroken), ""));
  EXPECT_FALSE(IsRetryable(answer(0, HttpFailure::kTimeout), ""));
  EXPECT_FALSE(IsRetryable(answer(0, HttpFailure::kTooLarge), ""));
  EXPECT_TRUE(IsRetryable(answer(500), ""));
  EXPECT_TRUE(IsRetryable(answer(503), ""));
  EXPECT_TRUE(IsRetryable(answer(429), ""));
  // 501 is the exception among the 5xx codes.
  EXPECT_FALSE(IsRetryable(answer(501), ""));
  // Status 400 alone is no reason to retry; here the error code decides.
  EXPECT_TRUE(IsRetryable(answer(400), "ThrottlingException"));
  EXPECT_FALSE(IsRetryable(answer(400), "AccessDeniedException"));
  EXPECT_FALSE(IsRetryable(answer(403), ""));

  RetryPolicy p;
  p.base_delay = std::chrono::milliseconds(100);
  p.max_delay = std::chrono::milliseconds(300);
  // The pause is random, so only its bounds can be checked, over many draws. With a base of 100 ms
  // the second retry may wait up to 200; the 30th would reach 100 * 2^29 without the cap of 300.
  for (int i = 0; i < 50; ++i) {
    EXPECT_LE(BackoffDelay(p, 1).count(), 100);
    EXPECT_LE(BackoffDelay(p, 2).count(), 200);
    EXPECT_LE(BackoffDelay(p, 30).count(), 300);  // capped, no overflow
    EXPECT_GE(BackoffDelay(p, 30).count(), 0);
  }

  RetryPolicy q;
  ApplyMaxAttempts(Environment(std::map<std::string, std::string>{{"AWS_MAX_ATTEMPTS", "5"}}), &q);
  EXPECT_EQ(q.max_attempts, 5);
  // 0 and 11 lie just outside the accepted range, and the last value does not fit an int. Each
  // must leave the default of 3 untouched.
  for (const char* bad : {"0", "11", "x", "-1", "999999999999"}) {
    RetryPolicy r;
    ApplyMaxAttempts(Environment(std::map<std::string, std::string>{{"AWS_MAX_ATTEMPTS", bad}}), &r);
    EXPECT_EQ(r.max_attempts, 3) << bad;
  }
}

}  // namespace
}  // namespace quellor::paramstore
