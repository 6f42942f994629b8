// The document type declaration: its name, its external identifier and the
// internal subset, which is checked lexically and skipped.
#include <string>

#include "libs/base/xml_chars.h"
#include "libs/base/xml_reader.h"

namespace kvln::xml {

using internal::AppendUtf8;
using internal::IsNameChar;
using internal::IsNameStart;
using internal::IsPubidChar;
using internal::IsQuote;
using internal::IsSpace;
using internal::Shown;

// "<!DOCTYPE name", an external identifier if any, up to the internal subset
// or the closing '>'.
Error Reader::StepDoctype(uint32_t c) {
  switch (state_) {
    case State::kDoctypeSpace:
      if (!IsSpace(c)) return Fail("expected whitespace after '<!DOCTYPE'");
      name_.clear();
      state_ = State::kDoctypeName;
      return Error();

    case State::kDoctypeName:
      if (name_.empty()) {
        if (IsSpace(c)) return Error();
        if (!IsNameStart(c)) return Fail("invalid document type name");
        return AppendName(name_, c);
      }
      if (IsNameChar(c)) {
        return AppendName(name_, c);
      }
      if (IsSpace(c)) {
        state_ = State::kDoctypeAfterName;
        return Error();
      }
      [[fallthrough]];
    case State::kDoctypeAfterName:
      if (IsSpace(c) || EndDoctypeHead(c)) return Error();
      if (state_ == State::kDoctypeAfterName && c >= 'A' && c <= 'Z') {
        name_.clear();
        AppendUtf8(name_, c);  // one character
        state_ = State::kDoctypeKeyword;
        return Error();
      }
      return Fail("invalid character " + Shown(c) + " in a document type declaration");

    case State::kDoctypeKeyword:
      if (c >= 'A' && c <= 'Z') {
        return AppendName(name_, c);
      }
      if (IsSpace(c) && name_ == "SYSTEM") {
        public_id_ = false, literals_left_ = 0;
      } else if (IsSpace(c) && name_ == "PUBLIC") {
        public_id_ = true, literals_left_ = 1;
      } else {
        return Fail("expected SYSTEM or PUBLIC in a document type declaration");
      }
      state_ = State::kDoctypeBeforeLiteral;
      return Error();

    default:
      return Error();
  }
}

// The external identifier's quoted literals: a public one and a system one
// after PUBLIC, a system one after SYSTEM; then the internal subset or '>'.
Error Reader::StepExternalId(uint32_t c) {
  switch (state_) {
    case State::kDoctypeBeforeLiteral:
      if (IsSpace(c)) return Error();
      if (!IsQuote(c)) return Fail("expected a quoted literal in a document type declaration");
      quote_ = c;
      state_ = State::kDoctypeLiteral;
      return Error();

    case State::kDoctypeLiteral:
      if (c == quote_) {
        state_ = State::kDoctypeAfterLiteral;
        return Error();
      }
      if (public_id_ && !IsPubidChar(c)) {
        return Fail("character " + Shown(c) + " is not allowed in a public identifier");
      }
      return Error();

    case State::kDoctypeAfterLiteral:
      if (literals_left_ > 0) {
        if (!IsSpace(c)) return Fail("expected whitespace before the system literal");
        --literals_left_;
        public_id_ = false;
        state_ = State::kDoctypeBeforeLiteral;
        return Error();
      }
      if (IsSpace(c) || EndDoctypeHead(c)) return Error();
      return Fail("invalid character " + Shown(c) + " in a document type declaration");

    default:
      return Error();
  }
}

// After the name or the external identifier: '[' opens the internal subset
// and '>' ends the declaration. False for any other character.
bool Reader::EndDoctypeHead(uint32_t c) {
  if (c == '[') {
    state_ = State::kDoctypeSubset;
    return true;
  }
  if (c == '>') {
    state_ = State::kProlog;
    return true;
  }
  return false;
}

// The internal subset between '[' and "]>": its declarations are skipped
// lexically, not applied.
Error Reader::StepSubset(uint32_t c) {
  switch (state_) {
    case State::kDoctypeSubset:
      if (IsSpace(c)) return Error();
      if (c == ']') {
        state_ = State::kDoctypeAfterSubset;
      } else if (c == '<') {
        state_ = State::kDoctypeSubsetLt;
      } else if (c == '%') {
        name_.clear();
        state_ = State::kDoctypePeRef;
      } else {
        return Fail("invalid character " + Shown(c) + " in the internal subset");
      }
      return Error();

    case State::kDoctypeSubsetLt:
      return_ = State::kDoctypeSubset;
      if (c == '?') {
        name_.clear();
        state_ = State::kPiTarget;
        return Error();
      }
      if (c == '!') {
        state_ = State::kBang;
        return Error();
      }
      return Fail("invalid markup in the internal subset");

    case State::kDoctypeDecl:
      // Only a declaration's end is looked for.
      if (quote_ != 0) {
        if (c == quote_) quote_ = 0;
      } else if (IsQuote(c)) {
        quote_ = c;
      } else if (c == '>') {
        state_ = State::kDoctypeSubset;
      } else if (c == '<') {
        return Fail("'<' inside a markup declaration");
      }
      return Error();

    case State::kDoctypePeRef:
      if (name_.empty() ? IsNameStart(c) : IsNameChar(c)) {
        return AppendName(name_, c);
      }
      if (c != ';' || name_.empty()) return Fail("invalid parameter entity reference");
      state_ = State::kDoctypeSubset;
      return Error();

    case State::kDoctypeAfterSubset:
      if (IsSpace(c)) return Error();
      if (c != '>') return Fail("expected '>' after the internal subset");
      state_ = State::kProlog;
      return Error();

    default:
      return Error();
  }
}

}  // namespace kvln::xml
