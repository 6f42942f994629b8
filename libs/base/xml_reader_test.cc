/*
 * Drives a push-style XML reader with small documents and checks the events, errors and positions
 * that come out. A test hands bytes to Feed, in one or more pieces, then usually calls Finish to
 * tell the reader that the input is over; start and end tags arrive at a Handler in between. Most
 * tests go through Read, which wires a Recorder to a fresh Reader and returns its lines with the
 * final error message. Tests that depend on the order of calls, on error identity or on their own
 * handler build the Reader themselves.
 */
#include "libs/base/xml_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvln::xml {
namespace {

// Writes each event as a line: "<name a='v' b='w'>@depth" and "</name>@depth".
class Recorder : public Handler {
 public:
  Error StartElement(std::string_view name, const std::vector<Attribute>& attributes,
                     int depth) override {
    std::string line = "<" + std::string(name);
    // Values go in unescaped, so a quote inside one shows up raw: a value of "'> is recorded as
    // w='"'>'.
    for (const Attribute& a : attributes) line += " " + a.name + "='" + a.value + "'";
    events.push_back(line + ">@" + std::to_string(depth));
    // An empty Error means success and lets the reading go on.
    return Error();
  }
  Error EndElement(std::string_view name, int depth) override {
    events.push_back("</" + std::string(name) + ">@" + std::to_string(depth));
    return Error();
  }
  std::vector<std::string> events;
};

// Holds the events recorded up to the end or the first error, so a failed reading can still carry
// events.
struct Outcome {
  std::vector<std::string> events;
  std::string error;  // "" on success
};

// Reads `doc` in pieces of `piece` bytes (0: whole), then ends the input.
Outcome Read(std::string_view doc, size_t piece = 0, const ReaderLimits& limits = {}) {
  Recorder recorder;
  Reader reader(recorder, limits);
  Error err;
  // For a whole read the step is one more than the size, so the loop makes a single pass and the
  // step is never zero. An empty document makes no pass at all and goes straight to Finish.
  const size_t step = piece == 0 ? doc.size() + 1 : piece;
  // substr cuts the last piece short at the end of the document. The loop stops at the first
  // error, so that is the error reported.
  for (size_t at = 0; at < doc.size() && !err; at += step) err = reader.Feed(doc.substr(at, step));
  // Finish runs only after clean feeding; it is what turns an incomplete document into an error.
  if (!err) err = reader.Finish();
  return {recorder.events, err.message()};
}

TEST(XmlReaderTest, ReportsElementsOfAFullDocument) {
  const std::string doc =
      "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8' standalone=\"yes\" ?>\r\n"
      "<!-- a comment - with a dash -->\n"
      "<?style sheet='x'?>\n"
      "<!DOCTYPE g:root PUBLIC \"-//kvln//x\" 'x.dtd' [\n"
      "  <!ENTITY e \"<not applied>\"> <!-- c --> %pe; <?p x?>\n"
      "]>\n"
      "<g:root xmlns:g='urn:x'>text &amp; &#65;&#x42;<![CDATA[<raw> ]] ]]>"
      "<a v=\"1 &lt;&#10;2\tthree\r\nfour\" w='&quot;&apos;&gt;'/>\n"
      "  <b><c>]</c></b >\n"
      "</g:root>trailing <junk & is not read";
  // Only tags leave a trace: the prolog, text, references in text and CDATA give no events. In the
  // value of v the literal tab and the CR LF pair each become one space, while &#10; stays a real
  // newline. An empty-element tag such as <a/> gives a start and an end at the same depth, with
  // the root at 0.
  const std::vector<std::string> expected = {
      "<g:root xmlns:g='urn:x'>@0",
      "<a v='1 <\n2 three four' w='\"'>'>@1",
      "</a>@1",
      "<b>@1",
      "<c>@2",
      "</c>@2",
      "</b>@1",
      "</g:root>@0",
  };
  // Small pieces cut through the byte order mark, references, CDATA ends and CR LF pairs, so the
  // reader has to carry its state from one Feed to the next. The events must not depend on where
  // the cuts fall.
  for (size_t piece : {0, 1, 2, 3, 7}) {
    const Outcome got = Read(doc, piece);
    EXPECT_EQ(got.error, "") << "pieces of " << piece;
    EXPECT_EQ(got.events, expected) << "pieces of " << piece;
  }
}

TEST(XmlReaderTest, AcceptsAndRefuses) {
  struct Case {
    std::string doc;
    std::string error;  // a part of the message; "" when the document is accepted
  };
  // Documents with a NUL byte are built with an explicit length, since a plain literal would end
  // at the first NUL: <r>, the NUL and </r> make 3 + 1 + 4 = 8 bytes.
  const Case cases[] = {
      {"<r/>", ""},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><r/>", ""},
      {"<?xml version=\"1.1\"?>\n<r/>", ""},
      {"<?xml version=\"2.0\"?><r/>", "XML version '2.0' is not 1.x"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>",
       "encoding 'ISO-8859-1' is not supported"},
      {"<?xml version=\"1.0\" encoding=\"utf 8\"?><r/>", "malformed encoding name"},
      {"<?xml encoding=\"UTF-8\"?><r/>", "lacks its version"},
      {"<?xml version=\"1.0\" standalone=\"yes\" encoding=\"UTF-8\"?><r/>",
       "malformed XML declaration"},
      {"<?xml version=\"1.0\"encoding=\"UTF-8\"?><r/>", "malformed XML declaration"},
      {"<?xml version=\"1.0\" standalone=\"maybe\"?><r/>", "standalone must be"},
      {" <?xml version=\"1.0\"?><r/>", "not at the start of the document"},
      {"<?XML version=\"1.0\"?><r/>", "not at the start of the document"},
      {"<r><?xml version=\"1.0\"?></r>", "not at the start of the document"},
      {"<r><?xml-stylesheet href='x'?></r>", ""},
      {std::string("\xFF\xFE<\0r\0/\0>\0", 10), "invalid UTF-8"},
      {std::string("<r>\0</r>", 8), "character U+0000 is not allowed"},
      {"<r>\xC3\x28</r>", "invalid UTF-8"},
      {"<r>\xED\xA0\x80</r>", "invalid UTF-8"},
      {"<r>\xC0\x80</r>", "invalid UTF-8"},
      {"<r>\x01</r>", "character U+0001 is not allowed"},
      {"<r>\xEF\xBF\xBE</r>", "character U+FFFE is not allowed"},
      {"text<r/>", "text before the root element"},
      {"<![CDATA[x]]><r/>", "invalid markup after '<!'"},
      {"<!DOCTYPE r><!DOCTYPE r><r/>", "a second document type declaration"},
      {"<!DOCTYPE r PUBLIC \"{\" \"x\"><r/>", "not allowed in a public identifier"},
      {"<!DOCTYPE r [ <!ENTITY e \"x\"> ]><r>&e;</r>", "undefined entity &e;"},
      {"<r>&nbsp;</r>", "undefined entity &nbsp;"},
      {"<r a='&unknown;'/>", "undefined entity &unknown;"},
      {"<r>&amp</r>", "invalid entity reference"},
      {"<r>&#0;</r>", "reference to an invalid character"},
      {"<r>&#xD800;</r>", "reference to an invalid character"},
      {"<r>&#x110000;</r>", "reference to an invalid character"},
      {"<r>&#99999999999999999999;</r>", "reference to an invalid character"},
      {"<r>&#X41;</r>", "invalid character reference"},
      {"<r>&#x10FFFF;&#0065;</r>", ""},
      {"<r>]]></r>", "']]>' in text"},
      {"<r>]]&gt;]></r>", ""},
      {"<r><!-- a -- b --></r>", "'--' inside a comment"},
      {"<r><!-- a ---></r>", "'--' inside a comment"},
      {"<r><!----></r>", ""},
      {"<r a='1' a='2'/>", "duplicate attribute a"},
      {"<r a:x='1' b:x='2'/>", ""},
      {"<r a='<'/>", "'<' in the value of attribute a"},
      {"<r a='1'b='2'/>", "expected whitespace"},
      {"<r a=1/>", "expected a quoted value"},
      {"<r a/>", "expected '=' after attribute a"},
      {"< r/>", "after '<'"},
      {"<r / >", "expected '>' after '/'"},
      {"<r></ r>", "invalid end tag"},
      {"<r><a></b></r>", "end tag </b> does not match <a>"},
      {"<r></r >trailing <", ""},
  };
  for (const Case& c : cases) {
    // Whole and byte by byte, so a verdict cannot hinge on having the rest of a token in the same
    // piece.
    for (size_t piece : {0, 1}) {
      const Outcome got = Read(c.doc, piece);
      if (c.error.empty()) {
        EXPECT_EQ(got.error, "") << c.doc;
      } else {
        EXPECT_NE(got.error.find(c.error), std::string::npos)
            << c.doc << " (pieces of " << piece << "): " << got.error;
      }
    }
  }
}

TEST(XmlReaderTest, ErrorsTellWhere) {
  EXPECT_EQ(Read("<r>\n  <a>\r\n    </b>").error,
            "xml: line 3, column 8: end tag </b> does not match <a>");
  // Columns count characters, not bytes: two accented letters and a space take columns 1 to 3, and
  // the ';' of &bad; is at column 8, though it is the tenth byte of the line.
  EXPECT_EQ(Read("<r>\n\xC3\xA9\xC3\xA9 &bad;</r>").error,
            "xml: line 2, column 8: undefined entity &bad;");
}

TEST(XmlReaderTest, EndOfInputBeforeTheRootEnds) {
  // Each input is a valid beginning, so Feed has nothing to object to. Even the lone \xC3 may
  // still be completed by a later piece; only Finish can tell that it will not be.
  for (const std::string doc :
       {"", "   ", "<?xml version='1.0'?>", "<!-- x -->", "<r>", "<r><a/>", "<r a='1", "<r>\xC3"}) {
    Recorder recorder;
    Reader reader(recorder);
    Error err = reader.Feed(doc);
    ASSERT_TRUE(err.ok()) << doc << ": " << err.message();
    err = reader.Finish();
    EXPECT_TRUE(Is(err, EndOfInputError())) << doc << ": " << err.message();
    EXPECT_NE(err.message().find("unexpected end of input"), std::string::npos);
    EXPECT_TRUE(Is(reader.Feed("<x/>"), EndOfInputError())) << "the first error stays";
  }
}

TEST(XmlReaderTest, StopsAtTheRootsEndTag) {
  Recorder recorder;
  Reader reader(recorder);
  EXPECT_TRUE(reader.Feed("<r><a/></r").ok());
  // The end tag still lacks its '>', so the root is not closed yet.
  EXPECT_FALSE(reader.done());
  // The '>' closes the root, and the rest of the same piece is ignored, even a byte that is not
  // valid UTF-8.
  EXPECT_TRUE(reader.Feed("><b/>\xFF").ok());
  EXPECT_TRUE(reader.done());
  EXPECT_TRUE(reader.Feed("<<<").ok());
  EXPECT_TRUE(reader.Finish().ok());
  const std::vector<std::string> expected = {"<r>@0", "<a>@1", "</a>@1", "</r>@0"};
  EXPECT_EQ(recorder.events, expected);
}

TEST(XmlReaderTest, HandlerErrorsEndTheReading) {
  class Refuser : public Handler {
   public:
    Error StartElement(std::string_view name, const std::vector<Attribute>&, int) override {
      return name == "stop" ? refusal : Error();
    }
    Error EndElement(std::string_view, int) override { return Error(); }
    // Kept as a member so that the test can compare what the reader returns with this very error.
    Error refusal = Error("refused");
  } refuser;
  Reader reader(refuser);
  Error err = reader.Feed("<r><stop/>");
  EXPECT_TRUE(err.SameAs(refuser.refusal));
  // The root is still open here, yet Finish repeats the handler's error instead of reporting the
  // end of input.
  EXPECT_TRUE(reader.Finish().SameAs(refuser.refusal));
}

TEST(XmlReaderTest, LimitsNameTheBoundPassed) {
  const ReaderLimits small{.max_depth = 3, .max_name = 8, .max_value = 16, .max_attributes = 4};
  struct Case {
    std::string doc;
    std::string error;  // "" when within the limits
  };
  // Positions mark where a bound is passed. With max_depth 3, depths 0 to 2 are accepted and <c/>
  // is refused at its '>', column 13. Value length counts bytes after references are replaced: 15
  // characters and one &amp; make 16, and the second &amp; goes over at its ';', column 31.
  const Case cases[] = {
      {"<r><a><b/></a></r>", ""},
      {"<r><a><b><c/></b></a></r>", "xml: line 1, column 13: elements nested more than 3 deep"},
      {"<abcdefgh/>", ""},
      {"<abcdefghi/>", "xml: line 1, column 10: a name longer than 8 bytes"},
      {"<r abcdefghi='1'/>", "xml: line 1, column 12: a name longer than 8 bytes"},
      {"<r>&abcdefghi;</r>", "xml: line 1, column 13: a name longer than 8 bytes"},
      {"<?abcdefghi?><r/>", "xml: line 1, column 11: a name longer than 8 bytes"},
      {"<r></abcdefghi>", "xml: line 1, column 14: a name longer than 8 bytes"},
      {"<r a='0123456789abcdef'/>", ""},
      {"<r a='0123456789abcdefg'/>",
       "xml: line 1, column 23: the value of attribute a is longer than 16 bytes"},
      {"<r a='0123456789abcde&amp;&amp;'/>",
       "xml: line 1, column 31: the value of attribute a is longer than 16 bytes"},
      {"<?xml version='1.0'  ?><r/>", ""},
      {"<?xml version='1.0'    ?><r/>",
       "xml: line 1, column 23: an XML declaration longer than 16 bytes"},
      {"<r a='' b='' c='' d=''/>", ""},
      {"<r a='' b='' c='' d='' e=''/>",
       "xml: line 1, column 27: more than 4 attributes in the start tag of <r>"},
      {"<r a='' b='' a=''/>", "xml: line 1, column 17: duplicate attribute a"},
  };
  for (const Case& c : cases) {
    // Compares the whole message, unlike the substring checks above, so the wording and the column
    // are both pinned.
    EXPECT_EQ(Read(c.doc, 0, small).error, c.error) << c.doc;
  }
}

// What an endless document of nested elements costs: the reader stops at the
// depth bound, long before memory matters.
TEST(XmlReaderTest, EndlessNestingStopsAtTheDefaultDepth) {
  std::string doc;
  for (int i = 0; i < 100000; ++i) doc += "<a>";
  // The first 256 tags take 256 * 3 = 768 columns, and the 257th ends at column 771.
  EXPECT_EQ(Read(doc).error, "xml: line 1, column 771: elements nested more than 256 deep");
}

// The duplicate check costs the same for each attribute: tens of thousands
// in one tag read in a blink (a pairwise check took most of a minute).
TEST(XmlReaderTest, ManyAttributesAreCheckedForDuplicatesInLinearTime) {
  class Counter : public Handler {
   public:
    Error StartElement(std::string_view, const std::vector<Attribute>& attributes, int) override {
      count = attributes.size();
      return Error();
    }
    Error EndElement(std::string_view, int) override { return Error(); }
    size_t count = 0;
  };
  constexpr int kAttributes = 80000;
  std::string tag = "<r";
  for (int i = 0; i < kAttributes; ++i) tag += " a" + std::to_string(i) + "=''";
  const ReaderLimits many{.max_attributes = kAttributes};
  for (const bool duplicate : {false, true}) {
    Counter counter;
    Reader reader(counter, many);
    // Repeats the last generated name as attribute 80001, one more than the limit allows. The
    // expected message is the duplicate one, so the duplicate check has to come before the count
    // check.
    const std::string doc = tag + (duplicate ? " a79999='x'/>" : "/>");
    // One Feed is enough, because the tag closes the root.
    const Error err = reader.Feed(doc);
    if (duplicate) {
      EXPECT_NE(err.message().find("duplicate attribute a79999"), std::string::npos)
          << err.message();
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(counter.count, size_t{kAttributes});
    }
  }
  // With the default bound the same tag stops at its 1025th attribute.
  EXPECT_NE(Read(tag + "/>").error.find("more than 1024 attributes in the start tag of <r>"),
            std::string::npos);
}

TEST(XmlReaderTest, LocalName) {
  EXPECT_EQ(LocalName("app"), "app");
  EXPECT_EQ(LocalName("u:app"), "app");
  // The last colon decides, so earlier prefixes are dropped together, and a trailing colon leaves
  // an empty name.
  EXPECT_EQ(LocalName("a:b:app"), "app");
  EXPECT_EQ(LocalName("app:"), "");
}

}  // namespace
}  // namespace kvln::xml
