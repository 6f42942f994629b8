#include "cmds/installer/options.h"

#include <gtest/gtest.h>

namespace kvln::installer {
namespace {

const std::vector<OptionSpec> kSpecs = {
    {"url", "https://host/p.zip", "Package URL"},
    {"exturl", "https://host/u.xml", "Update URL"},
    {"path", "", "Package Path"},
    {"target", "C:\\t", "Target"},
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
      {{"stray", "-url", "http://x"}, defaults, 0},  // stops at the first non-option
      {{"--", "-url", "http://x"}, defaults, 0},
      {{"-", "-url", "http://x"}, defaults, 0},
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
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "]";
    const ParsedOptions parsed = ParseOptions("prog", kSpecs, c.args);
    if (c.values.empty()) {
      EXPECT_TRUE(parsed.exit) << label;
      EXPECT_EQ(parsed.exit_status, c.status) << label;
      EXPECT_NE(parsed.error_output.find(Usage("prog", kSpecs)), std::string::npos) << label;
    } else {
      EXPECT_FALSE(parsed.exit) << label << ": " << parsed.error_output;
      const std::vector<std::string> got = {parsed.Value("url"), parsed.Value("exturl"),
                                            parsed.Value("path"), parsed.Value("target")};
      EXPECT_EQ(got, c.values) << label;
    }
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

TEST(OptionsTest, MessagesNameTheOptionAndUsageListsDefaults) {
  EXPECT_EQ(ParseOptions("prog", kSpecs, {"-nope"})
                .error_output.rfind("option provided but not defined: -nope\n", 0),
            0u);
  EXPECT_EQ(ParseOptions("prog", kSpecs, {"-url"})
                .error_output.rfind("option needs an argument: -url\n", 0),
            0u);
  const std::string usage = Usage("prog", kSpecs);
  EXPECT_EQ(usage.rfind("Usage of prog:\n", 0), 0u);
  EXPECT_NE(usage.find("-url string\n    \tPackage URL (default \"https://host/p.zip\")\n"),
            std::string::npos);
  EXPECT_NE(usage.find("-path string\n    \tPackage Path\n"), std::string::npos) << usage;
}

}  // namespace
}  // namespace kvln::installer
