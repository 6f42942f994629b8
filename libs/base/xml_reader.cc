/*
 * Turns the bytes given to Feed into element events with a state machine that keeps its whole
 * position in members, so a chunk may end anywhere, even inside a UTF-8 sequence. Feed decodes a
 * byte, folds line ends, checks the character and passes it to Step, which picks a function by
 * state_. Names and values gather in buffers until their construct closes; the EndOf functions
 * then check it, call the handler where an element starts or ends, and set the next state.
 * Comments, processing instructions and references resume at return_, which must be set before
 * they are entered. The first error is kept in error_ and stops all further reading.
 */
#include "libs/base/xml_reader.h"

#include <string>

#include "libs/base/ascii.h"
#include "libs/base/xml_chars.h"

namespace kvln::xml {

using internal::AppendUtf8;
using internal::CodePoint;
using internal::IsNameChar;
using internal::IsNameStart;
using internal::IsQuote;
using internal::IsSpace;
using internal::IsXmlChar;
using internal::Shown;

namespace {

// The pseudo-attributes of an XML declaration, read from the text after
// "<?xml" up to "?>".
class DeclarationParser {
 public:
  // Keeps only a view, so the text must outlive the parser; XmlDeclaration passes the reader's
  // text_, which does not change while it parses.
  explicit DeclarationParser(std::string_view text) : text_(text) {}

  // Reads `name` = quoted value, after at least one space (the one after
  // "xml" counts for the first). False when `name` is not next.
  bool Next(std::string_view name, std::string* value, bool* malformed) {
    // A scratch position: pos_ moves only on success, so when an optional name is absent the next
    // call can look for another name at the same place.
    size_t i = pos_;
    // StepPi has already consumed the space that ended the target, so the text may begin directly
    // with "version"; pos_ == 0 stands for that space.
    const bool spaced = SkipSpace(&i) || pos_ == 0;
    // This compares a prefix only: "versions" matches "version" here and is refused below, where
    // '=' is expected. At the end of the text the comparison fails without reading past it.
    if (text_.compare(i, name.size(), name) != 0) return false;
    if (!spaced) return *malformed = true, false;
    i += name.size();
    SkipSpace(&i);
    if (i >= text_.size() || text_[i] != '=') return *malformed = true, false;
    ++i;
    SkipSpace(&i);
    if (i >= text_.size() || !IsQuote(static_cast<uint8_t>(text_[i]))) {
      return *malformed = true, false;
    }
    const char quote = text_[i++];
    // The value runs to the next quote of the same kind, so the other kind may stand inside it.
    const size_t end = text_.find(quote, i);
    if (end == std::string_view::npos) return *malformed = true, false;
    *value = std::string(text_.substr(i, end - i));
    pos_ = end + 1;
    return true;
  }

  // White space may remain before "?>". Anything else, such as a pseudo-attribute that is unknown
  // or out of order, makes this false.
  bool AtEnd() {
    size_t i = pos_;
    SkipSpace(&i);
    return i == text_.size();
  }

 private:
  // Moves *i past white space and tells whether there was any, which Next uses to require a
  // separator.
  bool SkipSpace(size_t* i) const {
    const size_t start = *i;
    while (*i < text_.size() && IsSpace(static_cast<uint8_t>(text_[*i]))) ++*i;
    return *i > start;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// "1." and at least one digit: "1.0" and "1.10" pass, "1." and "2.0" do not.
bool IsVersionNumber(std::string_view v) {
  if (v.size() < 3 || v.substr(0, 2) != "1.") return false;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A letter, then letters, digits, '.', '_' or '-'. The test for empty comes first because v[0] is
// read after it.
bool IsEncodingName(std::string_view v) {
  if (v.empty() || !((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z'))) return false;
  for (char c : v) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace

// One object for the whole program, built on first use; Finish wraps it with %w so that callers
// can test for it.
const Error& EndOfInputError() {
  static const Error kEndOfInput("unexpected end of input");
  return kEndOfInput;
}

// The result is a view into the caller's name. A name without a colon comes back whole, and one
// that ends in a colon gives an empty view.
std::string_view LocalName(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The handler is held by reference, but the limits are copied, so a temporary may be passed for
// them.
Reader::Reader(Handler& handler, const ReaderLimits& limits) : handler_(handler), limits_(limits) {}

// Only builds the error, at the position of the current character; Feed stores what its callees
// return.
Error Reader::Fail(std::string_view what) {
  return Errorf("xml: line %d, column %d: %s", line_, column_, what);
}

// Works one byte at a time and leaves in the middle of a chunk once the root has ended or an error
// occurs. In the first case error_ is empty, so returning it reports success.
Error Reader::Feed(std::string_view chunk) {
  if (error_ || state_ == State::kDone) return error_;
  for (char ch : chunk) {
    bool have = false;
    uint32_t c = 0;
    error_ = DecodeByte(static_cast<uint8_t>(ch), &have, &c);
    if (error_) return error_;
    if (!have) continue;
    // Line ends: CR LF and a lone CR read as LF.
    if (after_cr_ && c == '\n') {
      after_cr_ = false;
      continue;
    }
    // A CR is passed on as LF at once, and an LF right after it is dropped above, before it can
    // count as a column or a line. The flag outlives the call, so CR and LF may come in different
    // chunks.
    after_cr_ = c == '\r';
    if (c == '\r') c = '\n';
    ++column_;
    if (!IsXmlChar(c)) {
      error_ = Fail("character " + CodePoint(c) + " is not allowed in XML");
      return error_;
    }
    error_ = Step(c);
    if (error_ || state_ == State::kDone) return error_;
    // The line advances only after the step, so an error about a line end is reported on the line
    // it ends. Columns count characters, not bytes.
    if (c == '\n') {
      ++line_;
      column_ = 0;
    }
  }
  return Error();
}

Error Reader::Finish() {
  if (error_ || state_ == State::kDone) return error_;
  // The position is one past the last character read. The error is stored, so a later Feed returns
  // it too.
  error_ = Errorf("xml: line %d, column %d: %w", line_, column_ + 1, EndOfInputError());
  return error_;
}

// Sets *have only when a character is complete; a byte that leaves a sequence unfinished returns
// no error and no character. E2 82 AC goes 0x2, then 0x82, then 0x20AC. The failing paths advance
// column_ themselves, because Feed counts a character only after it is decoded.
Error Reader::DecodeByte(uint8_t byte, bool* have, uint32_t* c) {
  if (needed_ == 0) {
    if (byte < 0x80) {
      *c = byte;
      *have = true;
      return Error();
    }
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. minimum_
    // is the smallest value that needs the chosen length.
    if (byte >= 0xC2 && byte <= 0xDF) {
      needed_ = 1, partial_ = byte & 0x1F, minimum_ = 0x80;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      needed_ = 2, partial_ = byte & 0x0F, minimum_ = 0x800;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      needed_ = 3, partial_ = byte & 0x07, minimum_ = 0x10000;
    } else {
      ++column_;
      return Fail("invalid UTF-8");
    }
    return Error();
  }
  if ((byte & 0xC0) != 0x80) {
    ++column_;
    return Fail("invalid UTF-8");
  }
  partial_ = (partial_ << 6) | (byte & 0x3F);
  if (--needed_ > 0) return Error();
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), values past the last code point (F4 90
  // 80 80 gives 0x110000) and surrogates.
  if (partial_ < minimum_ || partial_ > 0x10FFFF || (partial_ >= 0xD800 && partial_ <= 0xDFFF)) {
    ++column_;
    return Fail("invalid UTF-8");
  }
  *c = partial_;
  *have = true;
  return Error();
}

// Each character goes to the function of the region its state belongs to.
Error Reader::Step(uint32_t c) {
  // A new state must be listed here and handled in the function it is sent to: the default
  // branches there return no error, so an unhandled state would swallow characters silently.
  switch (state_) {
    case State::kStart:
    case State::kProlog:
      return StepProlog(c);
    case State::kPrologLt:
      return AfterLt(c, false);
    case State::kContentLt:
      return AfterLt(c, true);
    case State::kBang:
    case State::kLiteral:
    case State::kComment:
      return StepMarkup(c);
    case State::kPiTarget:
    case State::kPiAfterTarget:
    case State::kPiBody:
      return StepPi(c);
    case State::kDoctypeSpace:
    case State::kDoctypeName:
    case State::kDoctypeAfterName:
    case State::kDoctypeKeyword:
      return StepDoctype(c);
    case State::kDoctypeBeforeLiteral:
    case State::kDoctypeLiteral:
    case State::kDoctypeAfterLiteral:
      return StepExternalId(c);
    case State::kDoctypeSubset:
    case State::kDoctypeSubsetLt:
    case State::kDoctypeDecl:
    case State::kDoctypePeRef:
    case State::kDoctypeAfterSubset:
      return StepSubset(c);
    case State::kStartTagName:
    case State::kTagSpace:
    case State::kAfterAttrValue:
    case State::kEmptyTagEnd:
      return StepStartTag(c);
    case State::kAttrName:
    case State::kAttrBeforeEq:
    case State::kAttrBeforeValue:
    case State::kAttrValue:
      return StepAttribute(c);
    case State::kEndTagName:
    case State::kEndTagSpace:
      return StepEndTag(c);
    case State::kContent:
    case State::kCdata:
      return StepContent(c);
    case State::kReference:
      return StepReference(c);
    case State::kDone:
      return Error();
  }
  return Error();
}

// Between markup before the root: a byte order mark first, white space.
Error Reader::StepProlog(uint32_t c) {
  // kStart lasts for one character, so a byte order mark is accepted once. It returns before
  // at_start_ is cleared, and an XML declaration may still follow it.
  if (state_ == State::kStart) {
    state_ = State::kProlog;
    if (c == 0xFEFF) return Error();  // a byte order mark
  }
  // Recomputed for each character between markup: a space or an earlier construct before "<?xml"
  // leaves this false, and StepPi then refuses the declaration.
  first_lt_ = at_start_ && c == '<';
  at_start_ = false;
  if (c == '<') {
    state_ = State::kPrologLt;
    return Error();
  }
  if (IsSpace(c)) return Error();
  return Fail("text before the root element");
}

// After "<!": which construct it opens, the fixed text that names it, and
// comments to their end.
Error Reader::StepMarkup(uint32_t c) {
  switch (state_) {
    case State::kBang:
      if (c == '-') {
        // The first '-' is already read, so one more is matched. dashes_ starts at 0 so that the
        // opening dashes do not count towards the closing ones: "<!-->" does not end a comment.
        literal_ = "-", literal_pos_ = 0, after_literal_ = State::kComment, dashes_ = 0;
        state_ = State::kLiteral;
        return Error();
      }
      // return_ tells where the "<!" stood, and so which constructs may follow: a document type
      // only before the root, CDATA only in content, declarations only in the internal subset.
      if (return_ == State::kProlog && c == 'D') {
        if (doctype_seen_) return Fail("a second document type declaration");
        doctype_seen_ = true;
        literal_ = "OCTYPE", literal_pos_ = 0, after_literal_ = State::kDoctypeSpace;
        state_ = State::kLiteral;
        return Error();
      }
      if (return_ == State::kContent && c == '[') {
        literal_ = "CDATA[", literal_pos_ = 0, after_literal_ = State::kCdata, brackets_ = 0;
        state_ = State::kLiteral;
        return Error();
      }
      if (return_ == State::kDoctypeSubset && c >= 'A' && c <= 'Z') {
        // An external identifier leaves its closing quote in quote_. Without this reset the
        // declaration would start as if inside a literal, and its '>' would be skipped.
        quote_ = 0;
        state_ = State::kDoctypeDecl;
        return Error();
      }
      return Fail("invalid markup after '<!'");

    case State::kLiteral:
      if (c != static_cast<uint8_t>(literal_[literal_pos_])) return Fail("invalid markup");
      if (++literal_pos_ == literal_.size()) state_ = after_literal_;
      return Error();

    case State::kComment:
      // After two dashes only '>' may follow, so "--->" fails as well as "a--b".
      if (dashes_ == 2) {
        if (c != '>') return Fail("'--' inside a comment");
        state_ = return_;
        return Error();
      }
      dashes_ = c == '-' ? dashes_ + 1 : 0;
      return Error();

    default:
      return Error();
  }
}

// A processing instruction: its target, then its body up to "?>"; only the
// XML declaration's body is kept.
Error Reader::StepPi(uint32_t c) {
  switch (state_) {
    case State::kPiTarget:
      if (name_.empty() ? IsNameStart(c) : IsNameChar(c)) {
        return AppendName(name_, c);
      }
      if (name_.empty()) return Fail("invalid processing instruction target");
      if (EqualsIgnoringAsciiCase(name_, "xml")) {
        // first_lt_ alone is not enough: it stays true inside a document type or root element that
        // opened the document. Testing return_ refuses "<?xml" in those places.
        if (name_ != "xml" || !first_lt_ || return_ != State::kProlog) {
          return Fail("'" + name_ + "' processing instruction not at the start of the document");
        }
        declaration_ = true;
      }
      text_.clear();
      // Both are reset before the body so that nothing left from an earlier instruction or
      // reference is taken for part of this one.
      question_ = false;
      if (IsSpace(c)) {
        state_ = State::kPiBody;
        return Error();
      }
      if (c == '?') {
        state_ = State::kPiAfterTarget;
        return Error();
      }
      return Fail("invalid character " + Shown(c) + " in a processing instruction target");

    case State::kPiAfterTarget:
      if (c != '>') return Fail("expected '>' after '?'");
      return EndOfPi();

    case State::kPiBody:
      if (question_ && c == '>') {
        if (declaration_) text_.pop_back();  // the '?'
        return EndOfPi();
      }
      question_ = c == '?';
      // Other bodies are not stored, which is why no length limit applies to them.
      if (!declaration_) return Error();
      AppendUtf8(text_, c);
      if (text_.size() > limits_.max_value) {
        return Fail("an XML declaration longer than " + std::to_string(limits_.max_value) +
                    " bytes");
      }
      return Error();

    default:
      return Error();
  }
}

// A start tag around its attributes: the element's name, the space between
// attributes, and its end ('>' or "/>").
Error Reader::StepStartTag(uint32_t c) {
  switch (state_) {
    case State::kStartTagName:
      if (IsNameChar(c)) {
        return AppendName(name_, c);
      }
      // The character that ends the name is treated like one found in the space after it: "<a>"
      // and "<a/>" need no space.
      [[fallthrough]];
    case State::kTagSpace:
      if (IsSpace(c)) {
        state_ = State::kTagSpace;
        return Error();
      }
      if (c == '/') {
        state_ = State::kEmptyTagEnd;
        return Error();
      }
      if (c == '>') return EndOfStartTag(false);
      if (state_ == State::kTagSpace && IsNameStart(c)) {
        // Attributes have their own name buffer because name_ must keep the element's name until
        // EndOfStartTag.
        attr_name_.clear();
        AppendUtf8(attr_name_, c);  // one character
        state_ = State::kAttrName;
        return Error();
      }
      return Fail("invalid character " + Shown(c) + " in the start tag of <" + name_ + ">");

    // Kept apart from kTagSpace so that white space is required between attributes: a="1"b="2"
    // fails here.
    case State::kAfterAttrValue:
      if (IsSpace(c)) {
        state_ = State::kTagSpace;
        return Error();
      }
      if (c == '/') {
        state_ = State::kEmptyTagEnd;
        return Error();
      }
      if (c == '>') return EndOfStartTag(false);
      return Fail("expected whitespace, '/>' or '>' after the value of attribute " + attr_name_);

    case State::kEmptyTagEnd:
      if (c != '>') return Fail("expected '>' after '/'");
      return EndOfStartTag(true);

    default:
      return Error();
  }
}

// One attribute: its name, '=', and its quoted value with references.
Error Reader::StepAttribute(uint32_t c) {
  switch (state_) {
    case State::kAttrName:
      if (IsNameChar(c)) {
        return AppendName(attr_name_, c);
      }
      if (IsSpace(c)) {
        state_ = State::kAttrBeforeEq;
        return Error();
      }
      [[fallthrough]];
    case State::kAttrBeforeEq:
      if (IsSpace(c)) return Error();
      if (c != '=') return Fail("expected '=' after attribute " + attr_name_);
      state_ = State::kAttrBeforeValue;
      return Error();

    case State::kAttrBeforeValue:
      if (IsSpace(c)) return Error();
      if (!IsQuote(c)) return Fail("expected a quoted value for attribute " + attr_name_);
      quote_ = c;
      attr_value_.clear();
      state_ = State::kAttrValue;
      return Error();

    case State::kAttrValue:
      // Only the quote that opened the value closes it; the other kind is an ordinary character.
      if (c == quote_) return EndOfAttribute();
      if (c == '<') return Fail("'<' in the value of attribute " + attr_name_);
      if (c == '&') {
        text_.clear();
        in_attribute_ = true;
        return_ = State::kAttrValue;
        state_ = State::kReference;
        return Error();
      }
      // Literal white space reads as a space; references keep theirs.
      return AppendValue(IsSpace(c) ? ' ' : c);

    default:
      return Error();
  }
}

// "</name" and the space before its '>'.
Error Reader::StepEndTag(uint32_t c) {
  if (state_ == State::kEndTagName) {
    // The name must follow "</" directly, so "</ a>" fails. Once a space has been read this branch
    // is no longer entered, so "</a b>" fails too.
    if (name_.empty() ? IsNameStart(c) : IsNameChar(c)) {
      return AppendName(name_, c);
    }
    if (name_.empty()) return Fail("invalid end tag");
  }
  if (IsSpace(c)) {
    state_ = State::kEndTagSpace;
    return Error();
  }
  if (c != '>') return Fail("invalid character " + Shown(c) + " in the end tag </" + name_);
  return EndOfEndTag();
}

// Text and CDATA sections inside elements: only their markup matters here.
Error Reader::StepContent(uint32_t c) {
  if (state_ == State::kCdata) {
    // Two or more brackets count, so the section "<![CDATA[x]]]>" ends properly, with one ']' as
    // its data. Clearing the count lets a '>' directly after the section pass as text.
    if (c == '>' && brackets_ >= 2) {
      state_ = State::kContent;
      brackets_ = 0;
      return Error();
    }
    brackets_ = c == ']' ? brackets_ + 1 : 0;
    return Error();
  }
  if (c == '<') {
    state_ = State::kContentLt;
  } else if (c == '&') {
    text_.clear();
    in_attribute_ = false;
    return_ = State::kContent;
    state_ = State::kReference;
  } else if (c == '>' && brackets_ >= 2) {
    return Fail("']]>' in text");
  }
  // This also runs for '<' and '&' and clears the count, so "]]&gt;" is accepted while a literal
  // "]]>" is not.
  brackets_ = c == ']' ? brackets_ + 1 : 0;
  return Error();
}

// A reference after '&', up to its ';'.
Error Reader::StepReference(uint32_t c) {
  if (c == ';') return EndOfReference();
  // text_ holds what follows '&', and its first character decides the kind: '#' for a number,
  // otherwise a name. 'x' is accepted only directly after '#', and letters only as hexadecimal
  // digits after it.
  if (text_.empty()) {
    if (c != '#' && !IsNameStart(c)) return Fail("invalid reference after '&'");
  } else if (text_[0] == '#') {
    const bool hex = text_.size() >= 2 && text_[1] == 'x';
    const bool digit =
        (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit && !(c == 'x' && text_.size() == 1)) {
      return Fail("invalid character reference");
    }
    // Leading zeros aside, more than eight digits cannot name a character.
    if (text_.size() > 16) return Fail("reference to an invalid character");
  } else if (!IsNameChar(c)) {
    return Fail("invalid entity reference");
  }
  return AppendName(text_, c);
}

// The context is stored in return_ for "<?" and "<!", which can stand both before the root and in
// content.
Error Reader::AfterLt(uint32_t c, bool in_content) {
  const State context = in_content ? State::kContent : State::kProlog;
  if (c == '?') {
    name_.clear();
    return_ = context;
    state_ = State::kPiTarget;
    return Error();
  }
  if (c == '!') {
    return_ = context;
    state_ = State::kBang;
    return Error();
  }
  // End tags are recognised in content only, where at least one element is open; EndOfEndTag
  // relies on this when it reads open_.back().
  if (in_content && c == '/') {
    name_.clear();
    state_ = State::kEndTagName;
    return Error();
  }
  if (IsNameStart(c)) {
    name_.clear();
    AppendUtf8(name_, c);
    // The last tag's attributes stay in place after it ends, so they are cleared when a new start
    // tag begins.
    attributes_.clear();
    attribute_names_.clear();
    state_ = State::kStartTagName;
    return Error();
  }
  return Fail("invalid character " + Shown(c) + " after '<'");
}

// The state is restored first and the flag dropped before parsing, so later instructions are
// skipped and not collected.
Error Reader::EndOfPi() {
  state_ = return_;
  if (!declaration_) return Error();
  declaration_ = false;
  return XmlDeclaration();
}

// Parses the collected text in the fixed order version, encoding, standalone. Only the version is
// required; the others are checked when present. "<?xml?>" arrives with empty text and fails for
// lack of a version.
Error Reader::XmlDeclaration() {
  DeclarationParser parser(text_);
  bool malformed = false;
  std::string version, encoding, standalone;
  if (!parser.Next("version", &version, &malformed)) {
    return Fail("the XML declaration lacks its version");
  }
  if (!IsVersionNumber(version)) return Fail("XML version '" + version + "' is not 1.x");
  if (parser.Next("encoding", &encoding, &malformed)) {
    if (!IsEncodingName(encoding)) return Fail("malformed encoding name '" + encoding + "'");
    if (!EqualsIgnoringAsciiCase(encoding, "utf-8")) {
      return Fail("encoding '" + encoding + "' is not supported: only UTF-8 is");
    }
  }
  if (!malformed && parser.Next("standalone", &standalone, &malformed)) {
    if (standalone != "yes" && standalone != "no") {
      return Fail("standalone must be 'yes' or 'no', not '" + standalone + "'");
    }
  }
  // Catches a broken pseudo-attribute and leftovers: with standalone before encoding, the encoding
  // is never consumed and AtEnd is false.
  if (malformed || !parser.AtEnd()) return Fail("malformed XML declaration");
  return Error();
}

// Used for the text of references too. The limit counts UTF-8 bytes, not characters, and is tested
// after appending, so a name of exactly max_name bytes passes.
Error Reader::AppendName(std::string& name, uint32_t c) {
  AppendUtf8(name, c);
  if (name.size() > limits_.max_name) {
    return Fail("a name longer than " + std::to_string(limits_.max_name) + " bytes");
  }
  return Error();
}

// Stores the character as given. Callers have already turned literal white space into spaces,
// while a character from a reference such as "&#10;" must stay a line feed.
Error Reader::AppendValue(uint32_t c) {
  AppendUtf8(attr_value_, c);
  if (attr_value_.size() > limits_.max_value) {
    return Fail("the value of attribute " + attr_name_ + " is longer than " +
                std::to_string(limits_.max_value) + " bytes");
  }
  return Error();
}

Error Reader::EndOfAttribute() {
  // The set makes the duplicate check independent of how many attributes came before; the vector
  // keeps their written order for the handler.
  if (!attribute_names_.insert(attr_name_).second) {
    return Fail("duplicate attribute " + attr_name_);
  }
  if (attributes_.size() >= limits_.max_attributes) {
    return Fail("more than " + std::to_string(limits_.max_attributes) +
                " attributes in the start tag of <" + name_ + ">");
  }
  attributes_.push_back({attr_name_, attr_value_});
  state_ = State::kAfterAttrValue;
  return Error();
}

// The depth is taken before the element is pushed, so the root gets 0 and a max_depth of 256
// allows depths 0 to 255. An empty element is never pushed but is held to the same limit.
Error Reader::EndOfStartTag(bool empty) {
  const int depth = static_cast<int>(open_.size());
  if (depth >= limits_.max_depth) {
    return Fail("elements nested more than " + std::to_string(limits_.max_depth) + " deep");
  }
  KVLN_RETURN_IF_ERROR(handler_.StartElement(name_, attributes_, depth));
  brackets_ = 0;
  if (!empty) {
    open_.push_back(name_);
    state_ = State::kContent;
    return Error();
  }
  // An empty root finishes the document. The state is set before the callback, so done() is
  // already true during the root's EndElement.
  state_ = depth == 0 ? State::kDone : State::kContent;
  return handler_.EndElement(name_, depth);
}

Error Reader::EndOfEndTag() {
  if (name_ != open_.back()) {
    return Fail("end tag </" + name_ + "> does not match <" + open_.back() + ">");
  }
  // Popping before taking the size gives the end the same depth as its start: in <a><b></b></a>, b
  // has 1 both times.
  open_.pop_back();
  const int depth = static_cast<int>(open_.size());
  brackets_ = 0;
  state_ = depth == 0 ? State::kDone : State::kContent;
  return handler_.EndElement(name_, depth);
}

// Resolves the text between '&' and ';'. "#x41" goes 4, then 4 * 16 + 1 = 65, which is 'A'. A name
// other than the five predefined ones is an error, even if the internal subset declares it, since
// those declarations are not applied.
Error Reader::EndOfReference() {
  uint32_t c = 0;
  if (text_.empty()) return Fail("empty reference");
  if (text_[0] == '#') {
    const bool hex = text_.size() >= 2 && text_[1] == 'x';
    const std::string_view digits = std::string_view(text_).substr(hex ? 2 : 1);
    if (digits.empty()) return Fail("invalid character reference");
    uint64_t value = 0;
    for (char d : digits) {
      // Setting bit 0x20 turns 'A' to 'F' into lower case, so 'F' and 'f' both give 15.
      const uint32_t v =
          d <= '9' ? static_cast<uint32_t>(d - '0') : static_cast<uint32_t>((d | 0x20) - 'a' + 10);
      value = value * (hex ? 16 : 10) + v;
      // Stopping at the first value past the last code point keeps long digit strings from
      // overflowing; the test below then refuses it.
      if (value > 0x10FFFF) break;
    }
    if (value > 0x10FFFF || !IsXmlChar(static_cast<uint32_t>(value))) {
      return Fail("reference to an invalid character");
    }
    c = static_cast<uint32_t>(value);
  } else if (text_ == "lt") {
    c = '<';
  } else if (text_ == "gt") {
    c = '>';
  } else if (text_ == "amp") {
    c = '&';
  } else if (text_ == "apos") {
    c = '\'';
  } else if (text_ == "quot") {
    c = '"';
  } else {
    return Fail("undefined entity &" + text_ + ";");
  }
  state_ = return_;
  // In a value the character bypasses the tests in StepAttribute, so "&lt;" or "&quot;" neither
  // fails nor closes it. In content the reference is only checked and its character dropped, since
  // text is not reported.
  return in_attribute_ ? AppendValue(c) : Error();
}

}  // namespace kvln::xml
