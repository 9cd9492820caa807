/*
 * Tests readParameterStore with two fake clients. ScriptedClient replays fixed answers and records
 * the calls, which pins down the paths and tokens requested, their order, and the rules for ending
 * a path. PagingClient generates as many pages as asked for, even endlessly, to drive a read into
 * each limit. Both test tables also compare the option map after a failure, because what was read
 * before an error has to stay.
 */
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
  // Empty for a successful call. When it is not empty, the client returns it and ignores the page;
  // an absent page with an empty error is the case of a call that succeeds without giving a page.
  std::string error;
};

Parameter Param(std::string name, std::string value) { return Parameter{std::move(name), std::move(value)}; }

// Without a next token the page is the last of its path; passing "" must have the same effect, and
// one case below relies on that.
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
    // Recorded before any early return, so calls that end in an error appear in the expected list
    // as well.
    calls.push_back(key);
    EXPECT_TRUE(request.WithDecryption);
    EXPECT_TRUE(!request.NextToken || !request.NextToken->empty()) << "an empty token is never sent";
    // Ends a read whose stop rule is broken after 50 calls, well before the default limit of 1000
    // pages would.
    if (calls.size() > 50) return Error("runaway paging");
    auto it = script_.find(key);
    // A key missing from the script gives an empty last page and no error. Cases use this to leave
    // out paths that hold nothing, such as "/a/" in the trailing comma case.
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
  // In the repeated token case the second call sends "again" and receives "again", so the path
  // ends, but "b" from that page is kept and "/s/" is still read. In the name length case the path
  // "/a/" has 3 bytes: "/a/" and "/a" are not longer and are dropped, "/a/b/c" becomes "b/c", and
  // "/other/x" is longer but lies outside the path, so it stays whole.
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
    // Starts with an entry that no case expects, which proves that the map is cleared on every
    // route, including the empty prefix list that makes no call.
    OptionMap options = {{"stale", "entry"}};
    Error err = readParameterStore(&client, c.prefixes, &options);
    EXPECT_EQ(err.message(), c.error);
    // Compares order and number of calls, so an extra request after a stop or an error fails the
    // case.
    EXPECT_THAT(client.calls, ElementsAreArray(c.calls));
    EXPECT_EQ(options, c.options);
  }
}

// Pages of fresh parameters ("/p/n<i>" with values of value_size bytes, an
// absent entry last when with_absent), each with a fresh NextToken, until
// `pages` pages of one path were given (0: never ends).
class PagingClient : public ParameterStoreClient {
 public:
  PagingClient(std::size_t pages, std::size_t per_page, std::size_t value_size, bool with_absent)
      : pages_(pages), per_page_(per_page), value_size_(value_size), with_absent_(with_absent) {}

  Error GetParametersByPath(const GetParametersByPathRequest& request, std::optional<ParametersPage>* page) override {
    ++calls;
    // A request without a token is the first for its path, so the page count restarts. next_name_
    // does not, which keeps names distinct across paths and lets the test count options by size
    // alone.
    if (!request.NextToken) given_ = 0;  // a new path
    page->emplace();
    for (std::size_t i = 0; i < per_page_; ++i) {
      (*page)->Parameters.push_back(Param(request.Path + "n" + std::to_string(next_name_++), std::string(value_size_, 'v')));
    }
    if (with_absent_) (*page)->Parameters.emplace_back();
    ++given_;
    // Each page of a path gets a different token ("t1", "t2", ...), so the repeated token rule
    // never ends the read; only a missing token or a limit does.
    if (pages_ == 0 || given_ < pages_) (*page)->NextToken = "t" + std::to_string(given_);
    return Error();
  }

  std::size_t calls = 0;

 private:
  std::size_t pages_, per_page_, value_size_;
  bool with_absent_;
  std::size_t given_ = 0;
  std::size_t next_name_ = 0;
};

TEST(ReadParameterStore, LimitsEndTheReadWithTheBoundNamed) {
  struct LimitCase {
    std::string name;
    ParameterStoreLimits limits;
    std::string prefixes;
    std::size_t pages;  // per path; 0: endless
    std::size_t per_page;
    std::size_t value_size;
    bool with_absent;
    std::string error;
    std::size_t calls;
    std::size_t options;
  };
  // Worked through: with 3 pages per path and a limit of 5, "/a/" takes 3 and "/b/" takes 2, and
  // the sixth call is refused before it is made. With absent entries each page counts 2, so three
  // pages make 6; the fourth page's real entry is the 7th and is stored, its absent one is the 8th
  // and fails, giving 4 calls and 4 options. With 100 bytes a parameter, the third reaches 300,
  // past 250, and is not stored, giving 3 calls but 2 options.
  const std::vector<LimitCase> cases = {
      {"endless pages", {.max_pages = 5}, "/p", 0, 2, 1, false, "parameter store: more than 5 pages (reading /p/)", 5,
       10},
      {"the pages of all paths count together", {.max_pages = 5}, "/a,/b", 3, 1, 1, false,
       "parameter store: more than 5 pages (reading /b/)", 5, 5},
      {"exactly the page limit", {.max_pages = 6}, "/a,/b", 3, 1, 1, false, "", 6, 6},
      {"parameters, absent entries included", {.max_parameters = 7}, "/a,/b", 2, 1, 1, true,
       "parameter store: more than 7 parameters (reading /b/)", 4, 4},
      {"exactly the parameter limit", {.max_parameters = 8}, "/a,/b", 2, 1, 1, true, "", 4, 4},
      {"one page with too many parameters", {.max_parameters = 3}, "/p", 1, 4, 0, false,
       "parameter store: more than 3 parameters (reading /p/)", 1, 3},
      // Names "/p/n0" to "/p/n9" are 5 bytes each, values 95: 100 a parameter.
      {"names and values", {.max_bytes = 250}, "/p", 0, 1, 95, false,
       "parameter store: more than 250 bytes of parameter names and values (reading /p/)", 3, 2},
      {"exactly the byte limit", {.max_bytes = 300}, "/p", 3, 1, 95, false, "", 3, 3},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    PagingClient client(c.pages, c.per_page, c.value_size, c.with_absent);
    OptionMap options;
    Error err = readParameterStore(&client, c.prefixes, &options, c.limits);
    EXPECT_EQ(err.message(), c.error);
    // A limit error must carry kInvalid, not just the right text.
    EXPECT_EQ(err.code(), c.error.empty() ? ErrorCode::kOk : ErrorCode::kInvalid);
    EXPECT_EQ(client.calls, c.calls);
    EXPECT_EQ(options.size(), c.options);
  }
}

TEST(ReadParameterStore, NoClient) {
  OptionMap options;
  // The empty list is handled before the client is looked at, so a null client is an error only
  // when there is something to read.
  EXPECT_EQ(readParameterStore(nullptr, "", &options).message(), "");
  EXPECT_EQ(readParameterStore(nullptr, "/a", &options).message(), "failed to create ssm client");
}

}  // namespace
}  // namespace quellor::config
