/*
 * Feeds short XML documents to the update manifest parser and compares what it stored, or a part
 * of its error message, with the expected outcome. A parser fills the manifest it was built on:
 * the text goes in through Feed, whole or in pieces, and Finish then reports input that ended too
 * early. The first test varies the document and the size of the pieces. The second keeps the
 * document's frame and varies the attributes of its updatecheck element.
 */
#include "cmds/installer/update_manifest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kvln::installer {
namespace {

struct Read {
  std::string codebase;
  Error error;
};

// The pieces ignore token borders. With 12 bytes and a piece of 5 they start at 0, 5 and 10, and
// substr cuts the last one to 2 bytes. `piece` must not be 0, or `at` would stand still.
Read ReadManifest(std::string_view doc, size_t piece) {
  ExtensionUpdateManifest manifest;
  UpdateManifestParser parser(manifest);
  Error err;
  // An empty document skips the loop, so its error can come only from Finish. The loop also ends
  // once the parser is done, so later pieces are not fed.
  for (size_t at = 0; at < doc.size() && !err && !parser.done(); at += piece) {
    err = parser.Feed(doc.substr(at, piece));
  }
  // Finish runs only after clean feeding, so the first error is the one returned.
  if (!err) err = parser.Finish();
  // The codebase is returned on failure too, with whatever the manifest held by then.
  return {manifest.App.UpdateCheck.Codebase, err};
}

TEST(UpdateManifestTest, DocumentsAndOutcomes) {
  struct Case {
    const char* label;
    std::string doc;
    // "" together with an empty `error` is a success: a well-formed document that has no
    // updatecheck at the right place is not an error.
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
    // Single bytes split every tag, name and reference; size + 1 hands over the whole document in
    // one call, including what follows the root's end.
    for (size_t piece : {size_t{1}, size_t{5}, c.doc.size() + 1}) {
      const Read got = ReadManifest(c.doc, piece);
      if (c.error.empty()) {
        EXPECT_TRUE(got.error.ok()) << c.label << ": " << got.error.message();
        EXPECT_EQ(got.codebase, c.codebase) << c.label << " (pieces of " << piece << ")";
      } else {
        // The codebase is not compared here: in the mismatched end tag case the element with 'm'
        // comes before the error, yet the table says "".
        EXPECT_NE(got.error.message().find(c.error), std::string::npos)
            << c.label << ": " << got.error.message();
      }
    }
  }
  // The table matches only text; this checks that the error is also recognized as the XML reader's
  // end-of-input error.
  EXPECT_TRUE(Is(ReadManifest("", 1).error, xml::EndOfInputError()));
}

// The hash and size come from the element that gives the codebase, and are
// read as strictly as the rest.
TEST(UpdateManifestTest, HashAndSizeOfTheCodebasesElement) {
  const std::string hash(64, 'a');
  // 22 characters and 42 more make the 64 digits; the expected value is the same hash in lower
  // case.
  const std::string mixed = "0123456789ABCDEFabcdef" + std::string(42, 'F');
  const struct {
    const char* label;
    std::string attributes;  // of the one updatecheck element
    std::string sha256;
    // Tells an absent size (nullopt) from a given size of 0.
    std::optional<uint64_t> size;
    // The 19-digit size would fit in 64 bits, so that case pins the limit on digits, not an
    // overflow.
    std::string error;
  } cases[] = {
      {"neither", "codebase='c'", "", std::nullopt, ""},
      {"both", "codebase='c' hash_sha256='" + hash + "' size='12345'", hash, 12345, ""},
      {"hash in any case", "codebase='c' hash_sha256='" + mixed + "'",
       "0123456789abcdefabcdef" + std::string(42, 'f'), std::nullopt, ""},
      {"prefixed", "xmlns:u='urn:u' codebase='c' u:size='0'", "", 0, ""},
      {"hash of 63 digits", "codebase='c' hash_sha256='" + hash.substr(1) + "'", "", std::nullopt,
       "the updatecheck's hash_sha256 \"" + hash.substr(1) + "\" is not 64 hex digits"},
      {"hash with a non-hex digit", "codebase='c' hash_sha256='" + hash.substr(1) + "g'", "",
       std::nullopt, "is not 64 hex digits"},
      {"empty hash", "codebase='c' hash_sha256=''", "", std::nullopt, "is not 64 hex digits"},
      {"negative size", "codebase='c' size='-1'", "", std::nullopt,
       "the updatecheck's size \"-1\" is not a number of bytes"},
      {"size past 18 digits", "codebase='c' size='1234567890123456789'", "", std::nullopt,
       "is not a number of bytes"},
      {"size with spaces", "codebase='c' size=' 1'", "", std::nullopt, "is not a number of bytes"},
  };
  for (const auto& c : cases) {
    ExtensionUpdateManifest manifest;
    UpdateManifestParser parser(manifest);
    Error err = parser.Feed("<g><app><updatecheck " + c.attributes + "/></app></g>");
    if (!err) err = parser.Finish();
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << c.label << ": " << err.message();
      EXPECT_EQ(manifest.App.UpdateCheck.HashSha256, c.sha256) << c.label;
      EXPECT_EQ(manifest.App.UpdateCheck.Size, c.size) << c.label;
    } else {
      EXPECT_NE(err.message().find(c.error), std::string::npos) << c.label << ": " << err.message();
    }
  }
  // A later codebase brings its own element's hash and size, or none.
  ExtensionUpdateManifest manifest;
  UpdateManifestParser parser(manifest);
  ASSERT_TRUE(parser
                  .Feed("<g><app><updatecheck codebase='a' size='1' hash_sha256='" + hash +
                        "'/></app><app><updatecheck codebase='b'/>"
                        "<updatecheck version='2' size='7'/></app></g>")
                  .ok());
  // The second codebase replaces "a"; the third element has none and leaves "b" in place.
  EXPECT_EQ(manifest.App.UpdateCheck.Codebase, "b");
  EXPECT_EQ(manifest.App.UpdateCheck.HashSha256, "");
  // Neither 1, left over from "a", nor 7, from the element without a codebase, may show up here.
  EXPECT_EQ(manifest.App.UpdateCheck.Size, std::nullopt);
}

}  // namespace
}  // namespace kvln::installer
