#include "cmds/installer/update_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace kvln::installer {
namespace {

struct Read {
  std::string codebase;
  Error error;
};

Read ReadManifest(std::string_view doc, size_t piece) {
  ExtensionUpdateManifest manifest;
  UpdateManifestParser parser(manifest);
  Error err;
  for (size_t at = 0; at < doc.size() && !err && !parser.done(); at += piece) {
    err = parser.Feed(doc.substr(at, piece));
  }
  if (!err) err = parser.Finish();
  return {manifest.App.UpdateCheck.Codebase, err};
}

TEST(UpdateManifestTest, DocumentsAndOutcomes) {
  struct Case {
    const char* label;
    std::string doc;
    std::string codebase;
    std::string error;  // a part of the message; "" for success
  };
  const Case cases[] = {
      {"update response with its namespace",
       "<?xml version='1.0' encoding='UTF-8'?>\n"
       "<gupdate xmlns='http://www.google.com/update2/response' protocol='2.0'>\n"
       "  <app appid='abcdefghijklmnopabcdefghijklmnop'>\n"
       "    <updatecheck codebase='https://h.example/ai/ext-1.2.crx' version='1.2' />\n"
       "  </app>\n"
       "</gupdate>\n",
       "https://h.example/ai/ext-1.2.crx", ""},
      {"root of another name", "<response><app><updatecheck codebase='a.crx'/></app></response>",
       "a.crx", ""},
      {"prefixed namespace",
       "<u:gupdate xmlns:u='http://www.google.com/update2/response'><u:app>"
       "<u:updatecheck u:codebase='p.crx'/></u:app></u:gupdate>",
       "p.crx", ""},
      {"two app elements",
       "<gupdate><app><updatecheck codebase='first'/></app>"
       "<app><updatecheck codebase='second'/></app></gupdate>",
       "second", ""},
      {"updatecheck without codebase after one with it",
       "<gupdate><app><updatecheck codebase='kept'/><updatecheck version='2'/></app></gupdate>",
       "kept", ""},
      {"updatecheck directly under the root", "<gupdate><updatecheck codebase='x'/></gupdate>", "",
       ""},
      {"updatecheck deeper than an app's child",
       "<gupdate><app><x><updatecheck codebase='deep'/></x></app></gupdate>", "", ""},
      {"names compared exactly", "<gupdate><App><updatecheck codebase='x'/></App></gupdate>", "",
       ""},
      {"namespace declaration is no codebase",
       "<gupdate><app><updatecheck xmlns:codebase='urn:x'/></app></gupdate>", "", ""},
      {"content after the root's end",
       "<gupdate><app><updatecheck codebase='c'/></app></gupdate><more/>&junk;\xFF", "c", ""},
      {"declaration with UTF-8 in another case",
       "<?xml version='1.0' encoding='uTf-8'?><g><app><updatecheck codebase='u'/></app></g>", "u",
       ""},
      {"declaration with another encoding",
       "<?xml version='1.0' encoding='ISO-8859-1'?><g><app><updatecheck codebase='u'/></app></g>",
       "", "encoding 'ISO-8859-1' is not supported"},
      {"undefined entity", "<g><app><updatecheck codebase='a&nbsp;b'/></app></g>", "",
       "undefined entity &nbsp;"},
      {"numeric and predefined references",
       "<g><app><updatecheck codebase='https://h/&#x61;i.crx?a=1&amp;b=&#50;'/></app></g>",
       "https://h/ai.crx?a=1&b=2", ""},
      {"mismatched end tag", "<g><app><updatecheck codebase='m'/></ap></g>", "",
       "end tag </ap> does not match <app>"},
      {"empty body", "", "", "unexpected end of input"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{5}, c.doc.size() + 1}) {
      const Read got = ReadManifest(c.doc, piece);
      if (c.error.empty()) {
        EXPECT_TRUE(got.error.ok()) << c.label << ": " << got.error.message();
        EXPECT_EQ(got.codebase, c.codebase) << c.label << " (pieces of " << piece << ")";
      } else {
        EXPECT_NE(got.error.message().find(c.error), std::string::npos)
            << c.label << ": " << got.error.message();
      }
    }
  }
  EXPECT_TRUE(Is(ReadManifest("", 1).error, xml::EndOfInputError()));
}

}  // namespace
}  // namespace kvln::installer
