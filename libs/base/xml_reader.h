// A strict, streaming reader of XML 1.0 documents in UTF-8.
//
// The document is fed chunk by chunk as it arrives; the reader keeps only the
// token it is in (a tag with its attributes, a reference, an XML
// declaration) and the names of the open elements, never the document whole.
// It reports each element's start (with its attributes) and end to a
// handler and stops at the end tag of the root element: what follows it is
// not looked at.
//
// Strict: the bytes must be UTF-8 and the characters XML characters; an
// XML declaration must name version 1.x and, if any, the encoding UTF-8 (any
// letter case); the document must be well formed up to the root's end tag;
// only the five predefined entities and numeric character references are
// known. Before the root, comments, processing instructions and a document
// type declaration are skipped (its internal subset lexically, without
// applying any of its declarations). Line ends are normalised and attribute
// values normalised as XML 1.0 does for attributes without a declared type.
// Namespaces are not processed: names reach the handler as written.
//
// Bounded: the depth of elements, the length of names and attribute values
// and the attributes of one element are limited (ReaderLimits), so what the
// reader holds stays small whatever it is fed; the check for duplicate
// attributes costs the same for each.
//
// Errors carry the position of the offending character:
// "xml: line 3, column 7: end tag </app> does not match <gupdate>". Input that
// ends before the root element has ended wraps EndOfInputError().
//
// Thread safety: a reader belongs to one thread at a time.
#ifndef KVLN_BASE_XML_READER_H_
#define KVLN_BASE_XML_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "libs/base/error.h"

namespace kvln::xml {

// An attribute as written in a start tag: its name and its normalised value
// with references replaced.
struct Attribute {
  std::string name;
  std::string value;
};

// Receives the elements of a document, in document order. An error returned
// by a callback ends the reading and is returned from Feed unchanged.
class Handler {
 public:
  virtual ~Handler() = default;
  // An element starts; `depth` is 0 for the root. `attributes` in the order
  // written.
  virtual Error StartElement(std::string_view name, const std::vector<Attribute>& attributes,
                             int depth) = 0;
  // An element ends (right after its start, for an empty-element tag).
  virtual Error EndElement(std::string_view name, int depth) = 0;
};

// The distinguished cause of a document that ends too early, text "unexpected
// end of input"; test for it with Is().
const Error& EndOfInputError();

// The part of a name after its last colon: "u:app" gives "app".
std::string_view LocalName(std::string_view name);

// Bounds on what one document may make the reader hold, each far above what
// a real document needs. Passing one fails the reading with an error naming
// it ("xml: line 1, column 771: elements nested more than 256 deep").
struct ReaderLimits {
  int max_depth = 256;           // elements open at once
  size_t max_name = 1024;        // bytes of a name: element, attribute,
                                 // entity, target, document type
  size_t max_value = 64 << 10;   // bytes of an attribute value once
                                 // normalised, and of an XML declaration
  size_t max_attributes = 1024;  // attributes of one element
};

class Reader {
 public:
  // `handler` must outlive the reader.
  explicit Reader(Handler& handler, const ReaderLimits& limits = ReaderLimits());

  // Reads the next piece of the document. After the root element has ended,
  // further input is ignored. The first error is returned by this call and by
  // every later one.
  Error Feed(std::string_view chunk);
  // The input has ended: fails with an error wrapping EndOfInputError() unless
  // the root element has ended.
  Error Finish();
  // True once the root element's end tag has been read.
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State {
    kStart,
    kProlog,
    kPrologLt,
    kBang,
    kLiteral,
    kComment,
    kPiTarget,
    kPiAfterTarget,
    kPiBody,
    kDoctypeSpace,
    kDoctypeName,
    kDoctypeAfterName,
    kDoctypeKeyword,
    kDoctypeBeforeLiteral,
    kDoctypeLiteral,
    kDoctypeAfterLiteral,
    kDoctypeSubset,
    kDoctypeSubsetLt,
    kDoctypeDecl,
    kDoctypePeRef,
    kDoctypeAfterSubset,
    kStartTagName,
    kTagSpace,
    kAttrName,
    kAttrBeforeEq,
    kAttrBeforeValue,
    kAttrValue,
    kAfterAttrValue,
    kEmptyTagEnd,
    kEndTagName,
    kEndTagSpace,
    kContent,
    kContentLt,
    kReference,
    kCdata,
    kDone,
  };

  // One decoded character, by the region of the document it falls in.
  Error Step(uint32_t c);
  Error StepProlog(uint32_t c);
  Error StepMarkup(uint32_t c);
  Error StepPi(uint32_t c);
  Error StepDoctype(uint32_t c);
  Error StepExternalId(uint32_t c);
  bool EndDoctypeHead(uint32_t c);
  Error StepSubset(uint32_t c);
  Error StepStartTag(uint32_t c);
  Error StepAttribute(uint32_t c);
  Error StepEndTag(uint32_t c);
  Error StepContent(uint32_t c);
  Error StepReference(uint32_t c);
  Error Fail(std::string_view what);
  Error DecodeByte(uint8_t byte, bool* have, uint32_t* c);
  Error AfterLt(uint32_t c, bool in_content);
  Error EndOfReference();
  Error EndOfPi();
  Error XmlDeclaration();
  // Adds `c` to a name, or to the attribute value being read, within the
  // limits.
  Error AppendName(std::string& name, uint32_t c);
  Error AppendValue(uint32_t c);
  Error EndOfAttribute();
  Error EndOfStartTag(bool empty);
  Error EndOfEndTag();

  Handler& handler_;
  const ReaderLimits limits_;
  State state_ = State::kStart;
  Error error_;

  // Decoding: a UTF-8 sequence in progress, line ends, the position.
  uint32_t partial_ = 0;
  int needed_ = 0;
  uint32_t minimum_ = 0;
  bool after_cr_ = false;
  int64_t line_ = 1;
  int64_t column_ = 0;

  // Where a nested construct returns to (comment, PI, reference, literal).
  State return_ = State::kProlog;
  // A fixed text being matched ("--", "DOCTYPE", "[CDATA["), and what follows.
  std::string_view literal_;
  size_t literal_pos_ = 0;
  State after_literal_ = State::kProlog;

  bool at_start_ = true;   // nothing but a byte order mark read so far
  bool first_lt_ = false;  // the '<' being read is the document's first character
  bool doctype_seen_ = false;
  int dashes_ = 0;             // comment: '-' in a row
  int brackets_ = 0;           // text and CDATA: ']' in a row
  bool question_ = false;      // PI: the last character was '?'
  bool declaration_ = false;   // the PI being read is the XML declaration
  bool in_attribute_ = false;  // the reference being read is in an attribute value
  bool public_id_ = false;     // the doctype literal is a public identifier
  int literals_left_ = 0;      // doctype: literals still to come after this one
  uint32_t quote_ = 0;         // the open quote of a value or literal (0: none)

  std::string name_;  // name being read (tag, attribute, PI target, keyword)
  std::string text_;  // PI data of the XML declaration, or a reference
  std::string attr_name_;
  std::string attr_value_;
  std::vector<Attribute> attributes_;
  std::unordered_set<std::string> attribute_names_;  // of attributes_, for duplicates
  std::vector<std::string> open_;                    // names of the open elements, the root first
};

}  // namespace kvln::xml

#endif  // KVLN_BASE_XML_READER_H_
