#include "config/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/config_testing.h"

namespace quellor::config {
namespace {

using testing::ConfigTest;
using testing::FakeStore;

TEST_F(ConfigTest, InitDeclaresTheStandardOptionsOnce) {
  std::vector<std::string> names;
  for (const Option* o : t->cfg.flags->AllOptions()) names.push_back(o->name);
  EXPECT_EQ(names, (std::vector<std::string>{"build-version", "config-file", "h", "help", "help-json", "license",
                                             "parameter-store-prefix", "target", "version"}));
  EXPECT_EQ(t->cfg.hidden, (std::vector<std::string>{"h", "build-version", "license"}));
  OptionSet* before = t->cfg.flags.get();
  t->cfg.Init();
  EXPECT_EQ(t->cfg.flags.get(), before);
  EXPECT_EQ(t->cfg.hidden.size(), 3u);
}

TEST_F(ConfigTest, NothingAnywhere) {
  InfoOutput out;
  ASSERT_FALSE(t->Run({}, &out));
  EXPECT_EQ(out, InfoOutput::kNone);
  EXPECT_EQ(t->clients_made, 0);
  EXPECT_TRUE(t->cfg.flags->SetOptions().empty());
}

TEST_F(ConfigTest, Normalize) {
  const std::vector<std::string> env = {
      "QTEST_CONFIG_FILE=a.json",
      "QTEST_Help_Json=1",
      "QTEST_H=true",
      "QTEST_TARGET=x=y",  // the value keeps later "="
      "QTEST_EMPTY=",
      "QTEST_=x",
      "QTEST_NOEQUALS",
      "qtest_version=1",  // the prefix is case-sensitive
      "QTESTX_VERSION=1",
      "OTHER=1",
      "QTEST_TARGET=later",  // a later entry replaces an earlier one
      "QTEST_deep_Name_X=1",
  };
  EXPECT_EQ(t->cfg.Normalize(env), (OptionMap{{"config-file", "a.json"},
                                           {"help-json", "1"},
                                           {"h", "true"},
                                           {"target", "later"},
                                           {"empty", ""},
                                           {"", "x"},
                                           {"deep-name-x", "1"}}));
}

TEST_F(ConfigTest, SetMultiple) {
  EXPECT_FALSE(t->cfg.setMultiple({}));
  ASSERT_FALSE(t->cfg.flags->Set("target", "from-command-line"));
  t->cfg.switches.version = true;
  Error err = t->cfg.setMultiple({{"target", "ignored"}, {"help", "1"}, {"version", "no"}, {"nosuch", "1"}});
  EXPECT_TRUE(err);  // the last failure in the map's order
  EXPECT_EQ(err.message(), "parse error");
  EXPECT_EQ(t->target, "from-command-line");  // set options are skipped
  EXPECT_TRUE(t->cfg.switches.help);
  EXPECT_FALSE(t->cfg.switches.version);  // a bad boolean leaves false
  EXPECT_TRUE(flagWasSet(*t->cfg.flags, "help"));
  EXPECT_FALSE(flagWasSet(*t->cfg.flags, "version"));
  EXPECT_EQ(t->cfg.setMultiple({{"nosuch", "1"}}).message(), "no such flag -nosuch");
}

TEST_F(ConfigTest, ReadJsonBuffer) {
  ASSERT_FALSE(t->cfg.flags->Set("help", "false"));
  EXPECT_FALSE(t->cfg.readJsonBuffer(R"({"help": true, "target": 12.50, "unknown": 1, "license": "T"})"));
  EXPECT_FALSE(t->cfg.switches.help);  // already set
  EXPECT_EQ(t->target, "12.5");
  EXPECT_TRUE(*t->license);
  // The first bad value stops the keys after it (in byte order of key).
  EXPECT_EQ(t->cfg.readJsonBuffer(R"({"h": "yes", "version": true})").message(), "parse error");
  EXPECT_FALSE(t->cfg.switches.version);
  EXPECT_EQ(t->cfg.readJsonBuffer(R"({"version": 1e6})").message(), "parse error");
  EXPECT_FALSE(t->cfg.readJsonBuffer("null"));
  EXPECT_TRUE(t->cfg.readJsonBuffer("[1,2]"));
  EXPECT_TRUE(t->cfg.readJsonBuffer(""));
}

TEST_F(ConfigTest, InformationalOutputs) {
  const std::string version_file = WriteFile("v.json", R"({"version": true})");
  const std::string one_file = WriteFile("one.json", R"({"version": 1})");
  const std::string build_file = WriteFile("b.json", R"({"build-version": "t"})");
  struct Case {
    std::vector<std::string> args;
    Env env;
    InfoOutput output;
  } cases[] = {
      {{"-version"}, {}, InfoOutput::kVersion},
      {{}, {{"QTEST_VERSION", "true"}}, InfoOutput::kVersion},
      {{}, {{"QTEST_CONFIG_FILE", version_file}}, InfoOutput::kVersion},
      {{}, {{"QTEST_CONFIG_FILE", one_file}}, InfoOutput::kVersion},
      {{"-version"}, {{"QTEST_VERSION", "no"}}, InfoOutput::kVersion},
      {{"-build-version"}, {}, InfoOutput::kBuildVersion},
      {{}, {{"QTEST_CONFIG_FILE", build_file}}, InfoOutput::kBuildVersion},
      {{"-version", "-build-version", "-help"}, {}, InfoOutput::kVersion},
      {{"-help"}, {}, InfoOutput::kUsage},
      {{"-h"}, {}, InfoOutput::kUsage},
      {{"-help-json", "-help"}, {}, InfoOutput::kUsageJSON},
      {{}, {{"QTEST_H", "1"}}, InfoOutput::kUsage},
      // The dry run sets version from the environment; the real command line wins.
      {{"-version=false"}, {{"QTEST_VERSION", "true"}}, InfoOutput::kNone},
      {{"-license"}, {}, InfoOutput::kNone},
      {{}, {{"QTEST_", "x"}, {"qtest_version", "1"}}, InfoOutput::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    InfoOutput out;
    ASSERT_FALSE(RunFresh(c.args, c.env, &out));
    EXPECT_EQ(out, c.output);
  }
  EXPECT_EQ(t->cfg.InfoText(InfoOutput::kVersion), "quellor version 1.8.407\n");
  t->cfg.BuildVersion = "built today";
  EXPECT_EQ(t->cfg.InfoText(InfoOutput::kBuildVersion), "built today\n");
}

TEST_F(ConfigTest, Errors) {
  WriteFile("list.json", "[1,2]");
  WriteFile("bad.json", "{\"target\": ");
  WriteFile("million.json", R"({"version": 1e6})");
  WriteFile("yes.json", R"({"version": "yes"})");
  WriteFile("good.json", R"({"target": "x"})");
  ASSERT_EQ(::mkdir(Path("dir.json").c_str(), 0755), 0);
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the whole message, or its start when it ends in "..."
  } cases[] = {
      {{"-nosuch", "-version"}, "flag provided but not defined: -nosuch"},
      {{"-version", "-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-config-file=" + Path("missing.json")}, "open " + Path("missing.json") + ": No such file or directory"},
      {{"-config-file=" + Path("good.json") + ","}, "open : No such file or directory"},
      {{"-config-file=" + Path("list.json")}, "cannot apply a JSON array..."},
      {{"-config-file=" + Path("bad.json")}, "parse error at line 1..."},
      {{"-config-file=" + Path("million.json")}, "parse error"},
      {{"-config-file=" + Path("yes.json")}, "parse error"},
      {{"-config-file=" + Path("dir.json")}, "read " + Path("dir.json") + ": Is a directory"},
      // The dry run skips the missing file and stops at the malformed one.
      {{"-config-file=" + Path("missing.json") + "," + Path("bad.json")}, "parse error at line 1..."},
      {{"-config-file=" + Path("missing.json") + "," + Path("good.json")}, "open " + Path("missing.json") + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Fresh();
    InfoOutput out;
    Error err = t->Run(c.args, &out);
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(err.message().starts_with(c.error.substr(0, c.error.size() - 3))) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
    EXPECT_EQ(out, InfoOutput::kNone);
  }

  t->cfg.EnvPrefix = "A=B";
  InfoOutput out;
  EXPECT_EQ(t->Run({}, &out).message(), "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, UnreadableFilesAreSkippedUnlessNamedExplicitly) {
  // readFile on its own: a file that cannot be opened or read is skipped while
  // config-file does not count as set, and refused once it does.
  ASSERT_EQ(::mkdir(Path("d").c_str(), 0755), 0);
  EXPECT_FALSE(t->cfg.readFile(Path("missing.json")));
  EXPECT_FALSE(t->cfg.readFile(Path("d")));
  ASSERT_FALSE(t->cfg.flags->Set("config-file", "x"));
  EXPECT_EQ(t->cfg.readFile(Path("missing.json")).message(),
            "open " + Path("missing.json") + ": No such file or directory");
  EXPECT_EQ(t->cfg.readFile(Path("d")).message(), "read " + Path("d") + ": Is a directory");

  // In the dry run nothing counts as set, so a file only the dry run reads
  // (the environment's, when the command line names others) is skipped...
  Fresh();
  const std::string good = WriteFile("good.json", R"({"target": "good"})");
  Setenv("QTEST_CONFIG_FILE", Path("missing.json"));
  InfoOutput out;
  EXPECT_FALSE(t->Run({"-config-file=" + good}, &out));
  EXPECT_EQ(t->target, "good");
  // ...unless an earlier file of the same list assigned config-file.
  ClearEnv();
  Fresh();
  const std::string inner = WriteFile("inner.json", R"({"config-file": "elsewhere"})");
  Setenv("QTEST_CONFIG_FILE", inner + "," + Path("missing.json"));
  EXPECT_EQ(t->Run({"-config-file=" + good}, &out).message(),
            "open " + Path("missing.json") + ": No such file or directory");
  // A config-file key inside a file does not change the list being read.
  ClearEnv();
  Fresh();
  Setenv("QTEST_CONFIG_FILE", inner);
  EXPECT_FALSE(t->Run({}, &out));
  EXPECT_EQ(t->cfg.ConfigFile, inner);
}

TEST_F(ConfigTest, OversizedFileIsRefused) {
  std::string big = "{\"target\": \"" + std::string(kMaxConfigFileSize, 'x') + "\"}";
  const std::string path = WriteFile("big.json", big);
  InfoOutput out;
  EXPECT_EQ(t->Run({"-config-file=" + path}, &out).message(),
            "read " + path + ": file larger than " + std::to_string(kMaxConfigFileSize) + " bytes");
  EXPECT_TRUE(t->target.empty());
  // /dev/zero never ends: it is cut off the same way instead of filling memory.
  EXPECT_TRUE(t->Run({"-config-file=/dev/zero"}, &out));
}

TEST_F(ConfigTest, SourcePrecedence) {
  const std::string a = WriteFile("a.json", R"({"target": "A", "license": true})");
  const std::string b = WriteFile("b.json", R"({"target": "B", "help": true})");
  const std::string list = "-config-file=" + a + "," + b;
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string target;
  } cases[] = {
      {{list}, {}, "A"},  // the earlier file wins
      {{"-config-file=" + b + "," + a}, {}, "B"},
      {{list}, {{"QTEST_TARGET", "E"}}, "E"},
      {{list, "-target=C"}, {{"QTEST_TARGET", "E"}}, "C"},
      {{"-target="}, {{"QTEST_TARGET", "E"}}, ""},
      // Only the environment names b.json: the dry run reads it, the real pass
      // reads a.json alone, and b's values that nobody else gives remain.
      {{"-config-file=" + a}, {{"QTEST_CONFIG_FILE", b}}, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    InfoOutput out;
    ASSERT_FALSE(RunFresh(c.args, c.env, &out));
    EXPECT_EQ(t->target, c.target);
  }
}

TEST_F(ConfigTest, EnvironmentFilesSurviveTheDryRun) {
  const std::string a = WriteFile("a.json", R"({"target": "A"})");
  const std::string b = WriteFile("b.json", R"({"help": true, "license": true})");
  Setenv("QTEST_CONFIG_FILE", b);
  InfoOutput out;
  ASSERT_FALSE(t->Run({"-config-file=" + a}, &out));
  EXPECT_EQ(out, InfoOutput::kUsage);  // help came from b.json in the dry run only
  EXPECT_TRUE(*t->license);
  EXPECT_EQ(t->cfg.ConfigFile, a);
  EXPECT_EQ(t->target, "A");
  EXPECT_FALSE(flagWasSet(*t->cfg.flags, "help"));
}

TEST_F(ConfigTest, ClientIsMadeFromThePrefixTheDryRunLeaves) {
  // The command line says /a, the environment /b, a file /c: the dry run
  // ends with /c (a client is made), the real pass with /a.
  const std::string c = WriteFile("c.json", R"({"parameter-store-prefix": "/c"})");
  Setenv("QTEST_PARAMETER_STORE_PREFIX", "/b");
  Setenv("QTEST_CONFIG_FILE", c);
  t->store_parameters = {{"/a/target", "from-a"}, {"/c/target", "from-c"}};
  InfoOutput out;
  Error err = t->Run({"-parameter-store-prefix=/a"}, &out);
  EXPECT_EQ(t->clients_made, 1);
  EXPECT_EQ(t->cfg.ParameterStorePrefix, "/a");
  ASSERT_FALSE(err);
  ASSERT_NE(t->store, nullptr);
  EXPECT_EQ(t->store->requested_paths, (std::vector<std::string>{"/a/"}));
  EXPECT_EQ(t->target, "from-a");
}

TEST_F(ConfigTest, ClientCreation) {
  InfoOutput out;
  t->client_error = Error("no region configured");
  EXPECT_EQ(t->Run({"-parameter-store-prefix=/p", "-version"}, &out).message(), "no region configured");
  EXPECT_EQ(out, InfoOutput::kNone);  // stage 5 comes before the version output

  Fresh();
  t->client_gives_none = true;
  EXPECT_EQ(t->Run({"-parameter-store-prefix=/p"}, &out).message(), "failed to create ssm client");

  // A Config that no factory was installed in cannot read the store.
  Fresh();
  t->cfg.newSsmClient = nullptr;
  EXPECT_EQ(t->Run({"-parameter-store-prefix=/p"}, &out).message(), "failed to create ssm client");
  Fresh();
  t->cfg.newSsmClient = nullptr;
  EXPECT_FALSE(t->Run({}, &out));  // and needs none without a prefix

  // A command-line error comes first: no client is made.
  Fresh();
  EXPECT_TRUE(t->Run({"-parameter-store-prefix=/p", "-nosuch"}, &out));
  EXPECT_EQ(t->clients_made, 0);
}

TEST_F(ConfigTest, ClientIsMadeLateWhenOnlyTheRealPassHasAPrefix) {
  // The dry run ends with the file's empty prefix, the real pass with /p.
  const std::string f = WriteFile("f.json", R"({"parameter-store-prefix": ""})");
  t->store_parameters = {{"/p/target", "stored"}};
  InfoOutput out;
  Error err = t->Run({"-parameter-store-prefix=/p", "-config-file=" + f}, &out);
  EXPECT_EQ(t->clients_made, 1);
  ASSERT_FALSE(err);
  EXPECT_EQ(t->target, "stored");
}

TEST_F(ConfigTest, ParameterStoreIsTheLowestSource) {
  const std::string f = WriteFile("f.json", R"({"license": false})");
  Setenv("QTEST_VERSION", "false");
  t->store_parameters = {{"/p/target", "stored"}, {"/p/license", "true"}, {"/p/help", "true"}, {"/p/version", "true"}};
  InfoOutput out;
  ASSERT_FALSE(t->Run({"-parameter-store-prefix=/p", "-config-file=" + f}, &out));
  EXPECT_EQ(t->target, "stored");
  EXPECT_FALSE(*t->license);
  EXPECT_FALSE(t->cfg.switches.version);
  EXPECT_EQ(out, InfoOutput::kUsage);  // help from the store prints the usage at the end

  // A store error wins over the usage output.
  Fresh();
  t->store_error = Error("AccessDeniedException: not allowed");
  EXPECT_EQ(t->Run({"-parameter-store-prefix=/p", "-help"}, &out).message(), "AccessDeniedException: not allowed");
  EXPECT_EQ(out, InfoOutput::kNone);
}

TEST_F(ConfigTest, EmptyPrefixNeverCallsTheStore) {
  auto existing = std::make_unique<FakeStore>();
  FakeStore* seen = existing.get();
  t->cfg.ssmClient = std::move(existing);
  InfoOutput out;
  ASSERT_FALSE(t->Run({}, &out));
  EXPECT_TRUE(seen->requested_paths.empty());
  EXPECT_EQ(t->clients_made, 0);
}

}  // namespace
}  // namespace quellor::config
