#include "config/parameter_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace quellor::config {
namespace {

using ::testing::ElementsAreArray;

// One scripted answer: a page, no page at all, or an error.
struct Answer {
  std::optional<ParametersPage> page;
  std::string error;
};

Parameter Param(std::string name, std::string value) { return Parameter{std::move(name), std::move(value)}; }

Answer Page(std::vector<std::optional<Parameter>> params, std::optional<std::string> next = std::nullopt) {
  return Answer{ParametersPage{std::move(params), std::move(next)}, ""};
}

// Answers from a script keyed by (path, token); records every call.
class ScriptedClient : public ParameterStoreClient {
 public:
  using Key = std::pair<std::string, std::string>;  // path, token ("" when absent)
  explicit ScriptedClient(std::map<Key, Answer> script) : script_(std::move(script)) {}

  Error GetParametersByPath(const GetParametersByPathRequest& request, std::optional<ParametersPage>* page) override {
    Key key{request.Path, request.NextToken.value_or("")};
    calls.push_back(key);
    EXPECT_TRUE(request.WithDecryption);
    EXPECT_TRUE(!request.NextToken || !request.NextToken->empty()) << "an empty token is never sent";
    if (calls.size() > 50) return Error("runaway paging");
    auto it = script_.find(key);
    if (it == script_.end()) {
      *page = ParametersPage{};
      return Error();
    }
    if (!it->second.error.empty()) return Error(it->second.error);
    *page = it->second.page;
    return Error();
  }

  std::vector<Key> calls;

 private:
  std::map<Key, Answer> script_;
};

struct Case {
  std::string name;
  std::string prefixes;
  std::map<ScriptedClient::Key, Answer> script;
  std::vector<ScriptedClient::Key> calls;  // expected, in order
  OptionMap options;                       // expected
  std::string error;                       // expected
};

TEST(ReadParameterStore, PathsPagingAndStopRules) {
  const std::vector<Case> cases = {
      {"no prefix makes no call", "", {}, {}, {}, ""},
      {"/a and /a/ query the same path",
       "/a,/a/",
       {{{"/a/", ""}, Page({Param("/a/version", "true")})}},
       {{"/a/", ""}, {"/a/", ""}},
       {{"version", "true"}},
       ""},
      {"the first prefix that yields a name wins",
       "/a/,/b/",
       {{{"/a/", ""}, Page({Param("/a/version", "1")})},
        {{"/b/", ""}, Page({Param("/b/version", "0"), Param("/b/help", "yes")})}},
       {{"/a/", ""}, {"/b/", ""}},
       {{"version", "1"}, {"help", "yes"}},
       ""},
      {"within one prefix the first entry wins, across pages too",
       "/p",
       {{{"/p/", ""}, Page({Param("/p/x", "first"), Param("/p/x", "second")}, "t1")},
        {{"/p/", "t1"}, Page({Param("/p/x", "third"), Param("/p/y", "y")}, "t2")},
        {{"/p/", "t2"}, Page({Param("/p/z", "z")})}},
       {{"/p/", ""}, {"/p/", "t1"}, {"/p/", "t2"}},
       {{"x", "first"}, {"y", "y"}, {"z", "z"}},
       ""},
      {"a trailing comma adds the path /",
       "/a,",
       {{{"/", ""}, Page({Param("/help", "true")})}},
       {{"/a/", ""}, {"/", ""}},
       {{"help", "true"}},
       ""},
      {"pieces are not trimmed", " /a", {}, {{" /a/", ""}}, {}, ""},
      {"a repeated NextToken stops the path after that page",
       "/r,/s",
       {{{"/r/", ""}, Page({Param("/r/a", "1")}, "again")},
        {{"/r/", "again"}, Page({Param("/r/b", "2")}, "again")},
        {{"/s/", ""}, Page({Param("/s/c", "3")}, "")}},
       {{"/r/", ""}, {"/r/", "again"}, {"/s/", ""}},
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       ""},
      {"names not longer than the path are skipped; others keep their whole name",
       "/a",
       {{{"/a/", ""},
         Page({Param("/a/", "equal"), Param("/a", "shorter"), Param("/other/x", "whole"), Param("/a/b/c", "deep")})}},
       {{"/a/", ""}},
       {{"/other/x", "whole"}, {"b/c", "deep"}},
       ""},
      {"absent entries are skipped, an absent value is empty",
       "/a",
       {{{"/a/", ""}, Page({std::nullopt, Parameter{std::nullopt, "v"}, Parameter{"/a/novalue", std::nullopt}})}},
       {{"/a/", ""}},
       {{"novalue", ""}},
       ""},
      {"no page gives unexpected EOF",
       "/a,/b",
       {{{"/a/", ""}, Answer{std::nullopt, ""}}},
       {{"/a/", ""}},
       {},
       "unexpected EOF"},
      {"an error stops the reading; later paths are not read, earlier values stay",
       "/a,/b,/c",
       {{{"/a/", ""}, Page({Param("/a/x", "1")})}, {{"/b/", ""}, Answer{std::nullopt, "AccessDeniedException: no"}}},
       {{"/a/", ""}, {"/b/", ""}},
       {{"x", "1"}},
       "AccessDeniedException: no"},
      {"an error on a later page keeps the earlier pages",
       "/a",
       {{{"/a/", ""}, Page({Param("/a/x", "1")}, "t")}, {{"/a/", "t"}, Answer{std::nullopt, "throttled"}}},
       {{"/a/", ""}, {"/a/", "t"}},
       {{"x", "1"}},
       "throttled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClient client(c.script);
    OptionMap options = {{"stale", "entry"}};
    Error err = readParameterStore(&client, c.prefixes, &options);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_THAT(client.calls, ElementsAreArray(c.calls));
    EXPECT_EQ(options, c.options);
  }
}

TEST(ReadParameterStore, NoClient) {
  OptionMap options;
  EXPECT_EQ(readParameterStore(nullptr, "", &options).message(), "");
  EXPECT_EQ(readParameterStore(nullptr, "/a", &options).message(), "failed to create ssm client");
}

}  // namespace
}  // namespace quellor::config
