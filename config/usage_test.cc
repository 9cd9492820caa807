/*
 * Compares the usage text and its JSON form with exact strings, so that a change in layout,
 * padding or escaping fails a test. Two tests have HelperConfig parse one argument and return what
 * would be printed; the others call UsageText or marshal directly. The text lists options with
 * their defaults and then the current values, while the JSON carries defaults only. Each test
 * builds its own Config, so no parsed value carries over.
 */
#include <gtest/gtest.h>

#include "config/config.h"

namespace quellor::config {
namespace {

// The helper's own option set: the standard options and the hidden license.
struct HelperConfig {
  Config cfg;
  HelperConfig() {
    cfg.Name = "quellor";
    cfg.Version = "1.8.407";
    cfg.Synopsis = "Harnwick's Process Helper.\n";
    cfg.EnvPrefix = "QTEST";
    cfg.Init();
    // Appended, so names already in the list stay in it; the tests below that assign the list must
    // name each standard option they want left out.
    cfg.hidden.emplace_back("license");
    EXPECT_NE(cfg.flags->Bool("license", false, "Print the usage terms of this program"), nullptr);
  }

  // What Parse prints when the command line is the one argument arg.
  std::string Printed(const std::string& arg, InfoOutput expected) {
    InfoOutput out;
    // False means no error: the argument must be accepted, and out then tells which text was asked
    // for. EXPECT is needed here because gtest's ASSERT macros return without a value, which a
    // function returning a string cannot do.
    EXPECT_FALSE(cfg.ParseStages({arg}, &out));
    EXPECT_EQ(out, expected);
    return cfg.InfoText(out);
  }
};

// Parsing -help sets that option, so it reads "true" among the current values while its default
// above stays "false". The license option is declared but hidden, and so appears in neither part.
TEST(Usage, HelpText) {
  EXPECT_EQ(HelperConfig().Printed("-help", InfoOutput::kUsage),
            "quellor is Harnwick's Process Helper.\n"
            "\n"
            "  -config-file=\"\"              Read configuration from this array of files\n"
            "  -help=\"false\"                Show this usage message\n"
            "  -help-json=\"false\"           Show this usage message as JSON\n"
            "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
            "  -version=\"false\"             Show version and exit\n"
            "\n"
            "  Flag                         Current value\n"
            "--------------------------------------------\n"
            "  -config-file                 \"\"\n"
            "  -help                        \"true\"\n"
            "  -help-json                   \"false\"\n"
            "  -parameter-store-prefix      \"\"\n"
            "  -version                     \"false\"\n");
}

// The parse sets help-json, yet its entry still reads "false" because it shows the default. An
// empty buildVersion is written out.
TEST(Usage, HelpJson) {
  EXPECT_EQ(HelperConfig().Printed("-help-json", InfoOutput::kUsageJSON),
            R"({"name":"quellor","version":"1.8.407","synopsis":"Harnwick's Process Helper.\n","buildVersion":"",)"
            R"("options":[{"name":"config-file","description":"Read configuration from this array of files","default":""},)"
            R"({"name":"help","description":"Show this usage message","default":"false"},)"
            R"({"name":"help-json","description":"Show this usage message as JSON","default":"false"},)"
            R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},)"
            R"({"name":"version","description":"Show version and exit","default":"false"}]})"
            "\n");
}

// Names are chosen at the column edges. With two blanks, a dash and the default, s24 takes 3 + 24
// + 3 = 30 characters and fits; s25 takes 31, so its description moves to the next line. Among the
// current values names are padded to 27, then one blank follows.
TEST(Usage, ColumnsAndWrapping) {
  Config cfg;
  cfg.Name = "p";
  cfg.Synopsis = "S.";
  cfg.Init();
  cfg.hidden = {"build-version", "config-file", "h", "help", "help-json", "parameter-store-prefix", "version"};
  std::string s24(24, 'a'), s25(25, 'b'), s28(28, 'c'), unicode = "z\xc3\xa9";  // "zé": two characters
  std::string v24, v25, v28, vu = "\xc3\xa9t\xc3\xa9";
  ASSERT_FALSE(cfg.flags->DefineText(s24, &v24, "u24"));
  ASSERT_FALSE(cfg.flags->DefineText(s25, &v25, "u25"));
  ASSERT_FALSE(cfg.flags->DefineText(s28, &v28, "u28"));
  // Padding counts characters, not bytes: this entry is 11 characters but 14 bytes long, and 19
  // blanks bring it to 30. The variable is filled before the definition, so its text is the
  // default as well.
  ASSERT_FALSE(cfg.flags->DefineText(unicode, &vu, "uu"));
  // Changed after the definition, so the default stays empty and only the current value shows the
  // new text.
  v28 = "now";
  EXPECT_EQ(cfg.UsageText(),
            "p is S.\n\n"
            "  -" + s24 + "=\"\" u24\n"                              // exactly 30: no padding
            "  -" + s25 + "=\"\"\n" + std::string(30, ' ') + " u25\n"  // 31: wraps
            "  -" + s28 + "=\"\"\n" + std::string(30, ' ') + " u28\n"
            "  -z\xc3\xa9=\"\xc3\xa9t\xc3\xa9\"" + std::string(19, ' ') + " uu\n"
            "\n  Flag                         Current value\n"
            "--------------------------------------------\n"
            "  -" + s24 + "    \"\"\n"
            "  -" + s25 + "   \"\"\n"
            "  -" + s28 + " \"now\"\n"  // longer than 27: not cut, one blank
            "  -z\xc3\xa9" + std::string(25, ' ') + " \"\xc3\xa9t\xc3\xa9\"\n");
}

TEST(Usage, SourcesShowInCurrentValuesOnly) {
  HelperConfig h;
  ASSERT_FALSE(h.cfg.readJsonBuffer(R"({"config-file": "from \"file\"\n", "license": true})"));
  const std::string text = h.cfg.UsageText();
  EXPECT_NE(text.find("  -config-file=\"\"              Read"), std::string::npos);
  EXPECT_NE(text.find("  -config-file                 \"from \\\"file\\\"\\n\"\n"), std::string::npos);
  EXPECT_EQ(text.find("license"), std::string::npos);
  // The blank after -h keeps this from matching -help.
  EXPECT_EQ(text.find("-h "), std::string::npos);
  EXPECT_EQ(text.find("build-version"), std::string::npos);
  // The backslash matters: the option's own name is followed by a plain quote in the JSON, so only
  // the escaped value could match.
  EXPECT_EQ(h.cfg.marshal().find("file\\\""), std::string::npos);  // defaults, not current values
}

TEST(Usage, JsonLayout) {
  Config cfg;
  cfg.Name = "p";
  cfg.Version = "1";
  cfg.BuildVersion = "b \"1\"";
  cfg.Init();
  cfg.hidden = {"build-version", "config-file", "h", "help", "help-json", "parameter-store-prefix", "version"};
  std::string v = "<a> & \x01";
  ASSERT_FALSE(cfg.flags->DefineText("x", &v, "a < b && c > d\tend\xe2\x80\xa8"));
  // No synopsis key when the synopsis is empty.
  EXPECT_EQ(cfg.marshal(),
            R"({"name":"p","version":"1","buildVersion":"b \"1\"","options":[)"
            R"({"name":"x","description":"a < b && c > d\tend\u2028","default":"<a> & \u0001"}]})"
            "\n");
  // The hidden list is consulted on each call, not fixed at definition; with nothing left to show,
  // options is an empty array rather than absent.
  cfg.hidden.push_back("x");
  EXPECT_EQ(cfg.marshal(), R"({"name":"p","version":"1","buildVersion":"b \"1\"","options":[]})" "\n");
}

}  // namespace
}  // namespace quellor::config
