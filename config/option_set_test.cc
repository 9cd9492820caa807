/*
 * Runs OptionSet against its contract: command-line parsing, boolean texts, assignment by name,
 * declaration, and saved state. The parse and assignment tests work on a Fixture, whose options
 * write straight into its own members, so a test can compare both the stored values and the set
 * marks kept inside the OptionSet. Those two can differ, and several tests check just that: a
 * value may change without its option counting as set, and restoring a state leaves the values
 * alone.
 */
#include "config/option_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quellor::config {
namespace {

// An option set shaped like the program's: two text options and booleans,
// one of them reachable under two names.
struct Fixture {
  // The options bind pointers to the members below, so those must stay in place while the set is
  // in use. OptionSet cannot be copied, which keeps a Fixture from being copied away from its
  // bindings.
  OptionSet set{"prog"};
  std::string file;
  std::string prefix;
  bool version = false;
  bool help = false;

  Fixture() {
    // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the
    // declaration succeeded.
    EXPECT_FALSE(set.DefineText("config-file", &file, "files"));
    EXPECT_FALSE(set.DefineText("parameter-store-prefix", &prefix, "prefixes"));
    EXPECT_FALSE(set.DefineBool("version", &version, false, "version"));
    EXPECT_FALSE(set.DefineBool("help", &help, false, "help"));
    // Bound to the same bool as "help": either name changes the one value, while the set mark
    // belongs to the name that was used.
    EXPECT_FALSE(set.DefineBool("h", &help, false, "help"));
  }
};

// Each row runs on a fresh Fixture, so no value or set mark carries over from one row to the next.
// An empty error text in a row means that the parse must succeed.
TEST(OptionSetParse, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string file;
    bool version;
    bool help;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-version"}, "", "", true, false, {}},
      {{"--version"}, "", "", true, false, {}},
      {{"-config-file=a.json"}, "", "a.json", false, false, {}},
      {{"-config-file", "a.json"}, "", "a.json", false, false, {}},
      {{"--config-file=a.json"}, "", "a.json", false, false, {}},
      {{"-config-file="}, "", "", false, false, {}},
      {{"-config-file=a=b"}, "", "a=b", false, false, {}},
      // A text option takes the next argument whatever it looks like.
      {{"-config-file", "-version"}, "", "-version", false, false, {}},
      // A boolean never takes the next argument; "false" ends the options.
      {{"-version", "false", "-help"}, "", "", true, false, {"false", "-help"}},
      {{"-version=false"}, "", "", false, false, {}},
      {{"-version=T", "-version=0"}, "", "", false, false, {}},
      {{"-h"}, "", "", false, true, {}},
      {{"-"}, "", "", false, false, {"-"}},
      {{"-", "-version"}, "", "", false, false, {"-", "-version"}},
      {{"--", "-version"}, "", "", false, false, {"-version"}},
      {{"x", "-version"}, "", "", false, false, {"x", "-version"}},
      {{""}, "", "", false, false, {""}},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error", "", false, false, {}},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error", "", false, false, {}},
      {{"-config-file"}, "flag needs an argument: -config-file", "", false, false, {}},
      {{"-nosuch"}, "flag provided but not defined: -nosuch", "", false, false, {}},
      {{"-nosuch=1"}, "flag provided but not defined: -nosuch", "", false, false, {}},
      {{"-Version"}, "flag provided but not defined: -Version", "", false, false, {}},
      {{"---x"}, "bad flag syntax: ---x", "", false, false, {}},
      {{"-=x"}, "bad flag syntax: -=x", "", false, false, {}},
      {{"--=x"}, "bad flag syntax: --=x", "", false, false, {}},
      {{"---"}, "bad flag syntax: ---", "", false, false, {}},
      // Assignments before an error stay; the last of several values wins.
      {{"-config-file=a", "-config-file=b", "-nosuch"}, "flag provided but not defined: -nosuch", "b", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Fixture f;
    Error err = f.set.Parse(c.args);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(f.file, c.file);
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(f.help, c.help);
    // The leftover arguments are compared only after a successful parse; the empty list in the
    // failing rows is not an expectation.
    if (!err) {
      EXPECT_EQ(f.set.Args(), c.rest);
    }
  }
}

TEST(OptionSetParse, RecordsSetOptionsInByteOrder) {
  Fixture f;
  // "-Z" is undeclared, so the parse fails at its last argument, after three assignments have
  // succeeded. Their set marks must survive that failure, and they come back sorted by name and
  // not in the order given.
  ASSERT_FALSE(f.set.Parse({"-version", "-h", "-config-file=x", "-Z"}).ok());
  std::vector<std::string> names;
  for (const Option* o : f.set.SetOptions()) names.push_back(o->name);
  EXPECT_EQ(names, (std::vector<std::string>{"config-file", "h", "version"}));
  EXPECT_TRUE(flagWasSet(f.set, "h"));
  EXPECT_FALSE(flagWasSet(f.set, "help"));  // the alias shares storage, not the set mark

  // A failed boolean assignment is not recorded as set and leaves false.
  Fixture g;
  // Starts as true so that the false seen afterwards can only come from the failed assignment
  // writing to the storage.
  g.version = true;
  EXPECT_FALSE(g.set.Parse({"-version=yes"}).ok());
  EXPECT_FALSE(g.version);
  EXPECT_FALSE(flagWasSet(g.set, "version"));
}

TEST(OptionSetValues, BooleanTexts) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts at the opposite of the expected result, so a parser that returned true without
    // writing would be caught.
    bool v = false;
    EXPECT_TRUE(ParseBoolText(t, &v)) << t;
    EXPECT_TRUE(v) << t;
  }
  for (std::string_view t : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    EXPECT_TRUE(ParseBoolText(t, &v)) << t;
    EXPECT_FALSE(v) << t;
  }
  // Near misses: matching is exact, so mixed case such as "tRUE", surrounding white space and
  // other numbers are all refused. The true start value shows that a refusal also writes false.
  for (std::string_view t : {"", "yes", "no", "tRUE", "on", "2", " true", "true\n", "1.0"}) {
    bool v = true;
    EXPECT_FALSE(ParseBoolText(t, &v)) << t;
    EXPECT_FALSE(v) << t;
  }
}

TEST(OptionSetValues, AssignByName) {
  Fixture f;
  f.version = true;
  EXPECT_EQ(f.set.Set("nosuch", "1").message(), "no such flag -nosuch");
  EXPECT_EQ(f.set.Set("version", "yes").message(), "parse error");
  EXPECT_FALSE(f.version);
  EXPECT_FALSE(flagWasSet(f.set, "version"));
  EXPECT_TRUE(f.set.Set("version", "True").ok());
  EXPECT_TRUE(f.version);
  EXPECT_TRUE(flagWasSet(f.set, "version"));
  // An empty text is still a successful assignment, so the option counts as set although its value
  // equals the default.
  EXPECT_TRUE(f.set.Set("config-file", "").ok());
  EXPECT_TRUE(flagWasSet(f.set, "config-file"));
  // "True" was assigned, yet the text form is "true": it is made from the stored bool and does not
  // echo the input.
  EXPECT_EQ(f.set.Lookup("version")->value->String(), "true");
}

TEST(OptionSetDeclare, DefaultsAndRedeclaration) {
  OptionSet set("prog");
  std::string text = "preset";
  bool flag = true;
  ASSERT_FALSE(set.DefineText("t", &text, "u"));
  ASSERT_FALSE(set.DefineBool("b", &flag, false, "u"));
  EXPECT_FALSE(flag);  // set to the default when declared
  bool* owned = set.Bool("o", true, "u");
  // Must be an ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(owned, nullptr);
  EXPECT_TRUE(*owned);
  EXPECT_EQ(set.Lookup("t")->default_text, "preset");
  EXPECT_EQ(set.Lookup("b")->default_text, "false");
  EXPECT_EQ(set.Lookup("o")->default_text, "true");

  // Raised again after the first declaration lowered it; a refused declaration that still applied
  // its default of false would show up here.
  flag = true;
  EXPECT_TRUE(set.DefineBool("b", &flag, false, "again"));
  EXPECT_TRUE(flag);  // a refused declaration leaves the storage alone
  EXPECT_EQ(set.Bool("t", false, "again"), nullptr);
  EXPECT_EQ(set.Lookup("b")->usage, "u");
  // Only "t", "b" and "o" remain: the two refused declarations neither added an entry nor replaced
  // the usage text of the first. Names are case-sensitive, so "B" is not found.
  EXPECT_EQ(set.AllOptions().size(), 3u);
  EXPECT_FALSE(set.Lookup("B"));
}

TEST(OptionSetState, SaveAndRestore) {
  Fixture f;
  // Taken before the parse, so it holds no set marks and no arguments. Restoring it must drop both
  // "config-file" and the leftover "rest".
  const OptionSet::State empty = f.set.SaveState();
  ASSERT_TRUE(f.set.Parse({"-config-file=a", "rest"}).ok());
  f.set.RestoreState(empty);
  EXPECT_TRUE(f.set.SetOptions().empty());
  EXPECT_TRUE(f.set.Args().empty());
  EXPECT_EQ(f.file, "a");  // values live in their storage, not in the state
}

}  // namespace
}  // namespace quellor::config
