#include "cmds/installer/options.h"

#include <gtest/gtest.h>

namespace kvln::installer {
namespace {

const std::vector<OptionSpec> kSpecs = {
    {"url", "https://host/p.zip", "Package URL"},
    {"exturl", "https://host/u.xml", "Update URL"},
    {"path", "", "Package Path"},
    {"target", "C:\\t", "Target"},
    {"quiet", "false", "Quiet", /*flag=*/true},
};

TEST(OptionsTest, ArgumentListsToValuesOrStatus) {
  struct Case {
    std::vector<std::string> args;
    // url, exturl, path, target; or empty when the program must end
    std::vector<std::string> values;
    int status;
  };
  const std::vector<std::string> defaults = {"https://host/p.zip", "https://host/u.xml", "",
                                             "C:\\t"};
  const Case cases[] = {
      {{}, defaults, 0},
      {{"-url", "http://x"}, {"http://x", "https://host/u.xml", "", "C:\\t"}, 0},
      {{"--url", "http://x"}, {"http://x", "https://host/u.xml", "", "C:\\t"}, 0},
      {{"-url=http://x=y"}, {"http://x=y", "https://host/u.xml", "", "C:\\t"}, 0},
      {{"--path=", "-target", "D:\\x"},
       {"https://host/p.zip", "https://host/u.xml", "", "D:\\x"},
       0},
      {{"-path", "a", "-path", "b"}, {"https://host/p.zip", "https://host/u.xml", "b", "C:\\t"}, 0},
      {{"--"}, defaults, 0},
      {{"-url", "http://x", "--"}, {"http://x", "https://host/u.xml", "", "C:\\t"}, 0},
      {{"-url", "-path"},
       {"-path", "https://host/u.xml", "", "C:\\t"},
       0},  // a value may look like an option
      {{"-nope"}, {}, 2},
      {{"-url"}, {}, 2},
      {{"-path", "p", "-target"}, {}, 2},
      {{"---url", "x"}, {}, 2},
      {{"-h"}, {}, 0},
      {{"--help"}, {}, 0},
      {{"-help=1"}, {}, 0},
      // A flag takes no value after it, only after "=".
      {{"-quiet", "-url", "u"}, {"u", "https://host/u.xml", "", "C:\\t"}, 0},
      {{"-quiet=maybe"}, {}, 2},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "]";
    const ParsedOptions parsed = ParseOptions("prog", kSpecs, c.args);
    if (c.values.empty()) {
      EXPECT_TRUE(parsed.exit) << label;
      EXPECT_EQ(parsed.exit_status, c.status) << label;
      EXPECT_EQ(parsed.usage, Usage("prog", kSpecs)) << label;
      EXPECT_EQ(parsed.message.empty(), c.status == 0) << label;
    } else {
      EXPECT_FALSE(parsed.exit) << label << ": " << parsed.message;
      const std::vector<std::string> got = {parsed.Value("url"), parsed.Value("exturl"),
                                            parsed.Value("path"), parsed.Value("target")};
      EXPECT_EQ(got, c.values) << label;
    }
  }
}

// An argument left over after the options is refused, named, rather than
// dropped with the options after it.
TEST(OptionsTest, LeftoverArgumentsAreRefused) {
  const std::string hint = "; options start with -, for example -quiet";
  const struct {
    std::vector<std::string> args;
    std::string named;
  } cases[] = {
      {{"/S", "-target", "D:\\Apps"}, "/S"},
      {{"-url", "http://x", "extra", "-path", "p"}, "extra"},
      {{"--", "word"}, "word"},
      {{"--", "-url", "http://x"}, "-url"},
      {{"-path", "p", "-"}, "-"},
      {{""}, "\"\""},
      {{"-quiet", "evil\x1b[2J"}, "evil\\x1b[2J"},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = ParseOptions("prog", kSpecs, c.args);
    EXPECT_TRUE(parsed.exit) << c.named;
    EXPECT_EQ(parsed.exit_status, 2) << c.named;
    EXPECT_EQ(parsed.message, "unexpected argument: " + c.named + hint);
    EXPECT_EQ(parsed.usage, Usage("prog", kSpecs));
  }
}

// Values are found by name, whatever the order of declaration.
TEST(OptionsTest, ValuesByNameInAnyDeclarationOrder) {
  const std::vector<OptionSpec> reordered = {kSpecs[3], kSpecs[2], kSpecs[0], kSpecs[1]};
  const ParsedOptions parsed = ParseOptions("prog", reordered, {"-path", "p", "-url", "u"});
  ASSERT_FALSE(parsed.exit);
  EXPECT_EQ(parsed.Value("url"), "u");
  EXPECT_EQ(parsed.Value("exturl"), "https://host/u.xml");
  EXPECT_EQ(parsed.Value("path"), "p");
  EXPECT_EQ(parsed.Value("target"), "C:\\t");
  EXPECT_EQ(parsed.Value("nope"), "");
}

// A value equal to the default is a choice all the same: "-target" spelled
// as the default folder names that folder, not "wherever it is installed".
TEST(OptionsTest, GivenOptionsAreToldFromDefaults) {
  const ParsedOptions parsed =
      ParseOptions("prog", kSpecs, {"-target", "C:\\t", "--url=u", "-quiet=false"});
  ASSERT_FALSE(parsed.exit);
  EXPECT_TRUE(parsed.Given("target"));
  EXPECT_TRUE(parsed.Given("url"));
  EXPECT_TRUE(parsed.Given("quiet"));
  EXPECT_FALSE(parsed.Given("path"));
  EXPECT_FALSE(parsed.Given("exturl"));
}

TEST(OptionsTest, FlagValues) {
  const struct {
    std::vector<std::string> args;
    std::string value;
  } cases[] = {
      {{}, "false"},
      {{"-quiet"}, "true"},
      {{"--quiet=true"}, "true"},
      {{"-quiet", "-quiet=false"}, "false"},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = ParseOptions("prog", kSpecs, c.args);
    ASSERT_FALSE(parsed.exit) << parsed.message;
    EXPECT_EQ(parsed.Value("quiet"), c.value);
  }
}

// The message names the option, with any control byte of what the user
// typed escaped; the usage is the lines it is, tabs and line ends included.
TEST(OptionsTest, MessagesNameTheOptionAndUsageIsPlainLines) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "option provided but not defined: -nope"},
      {{"-no\x1b[2Jpe"}, "option provided but not defined: -no\\x1b[2Jpe"},
      {{"-url"}, "option needs an argument: -url"},
      {{"-quiet=yes"}, "invalid boolean value \"yes\" for -quiet"},
      {{"---x"}, "bad option syntax: ---x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseOptions("prog", kSpecs, c.args).message, c.message);
  }
  std::vector<OptionSpec> specs = kSpecs;
  specs[3].default_value = "C:\\new\nline";  // from the environment
  EXPECT_EQ(Usage("prog", specs),
            "Usage of prog:\n"
            "  -url string\n"
            "    \tPackage URL (default \"https://host/p.zip\")\n"
            "  -exturl string\n"
            "    \tUpdate URL (default \"https://host/u.xml\")\n"
            "  -path string\n"
            "    \tPackage Path\n"
            "  -target string\n"
            "    \tTarget (default \"C:\\new\\x0aline\")\n"
            "  -quiet\n"
            "    \tQuiet\n");
}

}  // namespace
}  // namespace kvln::installer
