// Our manifest reading against libexpat: a corpus of documents (written by
// hand, generated, and mutated from both) goes through both, and both must
// accept or refuse the same documents and find the same codebase. Expat is
// told the rules it does not apply by itself: it stops at the root's end tag,
// and a document in UTF-16, with another encoding, a version other than 1.x
// or an entity it skipped counts as refused. Documents with a document type
// declaration naming a subset are left out: its declarations are skipped
// lexically here and applied there.
#include <expat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cmds/installer/update_manifest.h"
#include "libs/base/ascii.h"
#include "libs/base/quote.h"

namespace kvln::installer {
namespace {

// kOutOfScope comes only from the expat side and drops the document from the comparison.
enum class Verdict { kAccept, kRefuse, kOutOfScope };

// A refusal carries an empty codebase on both sides, so two refusals compare equal whatever was
// read before the error. An accepted document with no codebase looks the same as one whose
// codebase is empty.
struct Outcome {
  Verdict verdict = Verdict::kRefuse;
  std::string codebase;
};

// Expat with the manifest's rules on top.
class ExpatOracle {
 public:
  // Good for one document per object: the depth, flags and codebase gathered by the callbacks are
  // never reset.
  Outcome Read(const std::string& doc) {
    // Expat follows a UTF-16 byte order mark whatever it is told.
    if (doc.rfind("\xFF\xFE", 0) == 0 || doc.rfind("\xFE\xFF", 0) == 0) return {};
    // The encoding given here overrides the one in the document, so expat would read a `latin1`
    // document as UTF-8 without complaint; Declaration has to refuse it.
    XML_Parser parser = XML_ParserCreate("UTF-8");  // whatever the document declares
    parser_ = parser;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &Start, &End);
    XML_SetXmlDeclHandler(parser, &Declaration);
    XML_SetStartDoctypeDeclHandler(parser, &Doctype);
    XML_SetSkippedEntityHandler(parser, &Skipped);
    // The status can't decide the outcome: stopping at the root's end tag makes XML_Parse report
    // an error for a good document too. The verdict is taken from what the callbacks recorded.
    const XML_Status status = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
    XML_ParserFree(parser);
    if (verdict_ == Verdict::kOutOfScope) return {Verdict::kOutOfScope, ""};
    // `verdict_` starts as kAccept and a syntax error doesn't change it, so acceptance also needs
    // the root's end to have been seen. The refusal is tested as well because expat may still
    // deliver some callbacks after a stop.
    if (root_ended_ && verdict_ != Verdict::kRefuse) return {Verdict::kAccept, codebase_};
    (void)status;
    return {Verdict::kRefuse, ""};
  }

 private:
  static ExpatOracle& Self(void* data) { return *static_cast<ExpatOracle*>(data); }
  static std::string_view Local(const char* name) { return xml::LocalName(name); }

  // XML_FALSE makes the stop final rather than a pause that could be resumed.
  void Stop(Verdict verdict) {
    verdict_ = verdict;
    XML_StopParser(parser_, XML_FALSE);
  }

  // `depth_` is raised last, so during the call it counts the open ancestors: 0 for the root, 1
  // for its children, 2 for an `updatecheck` in an `app`. That matches the depth the manifest
  // handler is given.
  static void Start(void* data, const char* name, const char** attributes) {
    ExpatOracle& self = Self(data);
    if (self.depth_ == 1) self.in_app_ = Local(name) == "app";
    if (self.depth_ == 2 && self.in_app_ && Local(name) == "updatecheck") {
      // Expat passes names and values alternately, ended by a null pointer. A later match
      // overwrites an earlier one, so the last in document order wins.
      for (const char** a = attributes; *a != nullptr; a += 2) {
        const std::string_view attribute = a[0];
        const bool declaration = attribute == "xmlns" || attribute.rfind("xmlns:", 0) == 0;
        if (Local(a[0]) == "codebase" && !declaration) self.codebase_ = a[1];
      }
    }
    ++self.depth_;
  }

  static void End(void* data, const char*) {
    ExpatOracle& self = Self(data);
    // Reaches zero only at the root's end tag. Stopping there keeps whatever follows, such as
    // `junk` after `</g>`, from turning into an error.
    if (--self.depth_ == 0) {
      self.root_ended_ = true;
      XML_StopParser(self.parser_, XML_FALSE);
    }
  }

  // Expat passes null for an encoding that isn't declared, which counts here as UTF-8. The version
  // needs `1.` and at least one digit, then digits only: `1.1` passes, while `2.0`, `1.` and `1.x`
  // are refused.
  static void Declaration(void* data, const char* version, const char* encoding, int) {
    ExpatOracle& self = Self(data);
    const std::string v = version ? version : "";
    bool version_ok = v.size() >= 3 && v.rfind("1.", 0) == 0 &&
                      v.find_first_not_of("0123456789", 2) == std::string::npos;
    const std::string_view e = encoding ? encoding : "utf-8";
    if (!version_ok || !EqualsIgnoringAsciiCase(e, "utf-8")) self.Stop(Verdict::kRefuse);
  }

  // With an external subset, expat drops undefined entities in attribute
  // values without a word: it cannot tell us of them.
  static void Doctype(void* data, const char*, const char* system_id, const char* public_id,
                      int internal_subset) {
    // A bare `<!DOCTYPE g>` has no subset and no identifiers, so it stays in the comparison.
    if (internal_subset || system_id || public_id) Self(data).Stop(Verdict::kOutOfScope);
  }

  static void Skipped(void* data, const char*, int parameter_entity) {
    if (!parameter_entity) Self(data).Stop(Verdict::kRefuse);
  }

  XML_Parser parser_ = nullptr;
  int depth_ = 0;
  bool in_app_ = false;
  bool root_ended_ = false;
  Verdict verdict_ = Verdict::kAccept;
  std::string codebase_;
};

// Feeds the document in random pieces of 1 to 16 bytes, so tokens, references and multi-byte
// characters get split between calls. Feeding ends at the first error or once the root has ended,
// as expat's does; Finish then refuses a document that ran out early, the empty one included.
Outcome Ours(const std::string& doc, std::mt19937& random) {
  ExtensionUpdateManifest manifest;
  UpdateManifestParser parser(manifest);
  Error err;
  for (size_t at = 0; at < doc.size() && !err && !parser.done();) {
    const size_t piece = 1 + random() % 16;
    err = parser.Feed(std::string_view(doc).substr(at, piece));
    // May step past the end; the loop condition is checked before the next substr, which would
    // throw for a start beyond the size.
    at += piece;
  }
  if (!err) err = parser.Finish();
  if (err) return {Verdict::kRefuse, ""};
  return {Verdict::kAccept, manifest.App.UpdateCheck.Codebase};
}

// The UTF-16 entry gives its length of 10 because it holds zero bytes, at which a plain literal
// would be cut short.
const std::vector<std::string>& HandWritten() {
  static const std::vector<std::string> docs = {
      "",
      "<r/>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gupdate xmlns=\"http://www.google.com/update2/response\" protocol=\"2.0\">\n"
      "  <app appid=\"abcdefghijklmnopabcdefghijklmnop\">\n"
      "    <updatecheck codebase=\"https://h.example/ext.crx\" version=\"1.0\"/>\n"
      "  </app>\n"
      "</gupdate>\n",
      "<?xml version='1.1' encoding='utf-8' standalone='no' ?><g><app>"
      "<updatecheck codebase='a&#x26;b&#9;c&lt;'/></app></g>",
      "<?xml version='2.0'?><g/>",
      "<?xml version='1.0' encoding='latin1'?><g/>",
      "<?xml version='1.0' encoding='UTF-16'?><g/>",
      "<?xml version='1.0' standalone='yes' encoding='UTF-8'?><g/>",
      "\xEF\xBB\xBF<g><app><updatecheck codebase='bom'/></app></g>",
      std::string("\xFF\xFE<\0g\0/\0>\0", 10),
      "<!DOCTYPE g SYSTEM 'x.dtd'><g><app><updatecheck codebase='&e;'/></app></g>",
      "<!DOCTYPE g PUBLIC '-//x//y' 'x.dtd'><g/>",
      "<!DOCTYPE g><!-- c --><?p d?><g><![CDATA[<app>]]><app><updatecheck codebase='x'/></app></g>",
      "<g><app><updatecheck codebase='a\r\nb\rc\nd\te'/></app></g>",
      "<g>\r\n<app>\r<updatecheck\r\ncodebase\r=\r'x'\r/></app></g>",
      "<g><app><updatecheck codebase='1' codebase='2'/></app></g>",
      "<g><app><updatecheck a:codebase='1' b:codebase='2'/></app></g>",
      "<g><app><updatecheck codebase='\xC3\xA9t\xC3\xA9'/></app></g>",
      "<\xC3\xA9l\xC3\xA9ment/>",
      "<g>]]></g>",
      "<g><!-- a--b --></g>",
      "<g><!---></g>",
      "<g><!--->--></g>",
      "<g><?xml-stylesheet x?></g>",
      "<g><?Xml x?></g>",
      "<g></g >junk",
      "<g><app></App></g>",
      "<g>&#xFFFE;</g>",
      "<g>&#x10FFFF;</g>",
      "<g a='&#60;'/>",
  };
  return docs;
}

// A random manifest-like document, well formed unless the mutations below
// break it.
std::string Generated(std::mt19937& random) {
  auto pick = [&](std::initializer_list<const char*> list) {
    return std::string(*(list.begin() + random() % list.size()));
  };
  // Joins one to four parts, so a value may hold either kind of quote or both; the caller picks
  // the delimiter to suit.
  auto value = [&] {
    std::string v;
    const int parts = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < parts; ++i) {
      v += pick({"https://h.example/x", ".crx", "&amp;", "&lt;", "&#x41;", "&#10;", "\t", "\r\n",
                 " ", "\xC3\xA9", "?q=1", "&quot;", "&apos;", "'", "\""});
    }
    return v;
  };
  std::string doc = pick({"", "<?xml version=\"1.0\"?>", "<?xml version='1.0' encoding='UTF-8'?>\n",
                          "\xEF\xBB\xBF", "<!-- head -->", "<!DOCTYPE gupdate>\n", " \n"});
  const std::string root = pick({"gupdate", "u:gupdate", "response"});
  doc += "<" + root + " xmlns='http://www.google.com/update2/response'>";
  const int apps = 1 + static_cast<int>(random() % 3);
  for (int a = 0; a < apps; ++a) {
    // Four of the six choices have the local name `app`; `other` and `App` must be passed over,
    // the latter because names are case-sensitive.
    const std::string app = pick({"app", "u:app", "app", "app", "other", "App"});
    doc += "<" + app + " appid='id'>" + pick({"", "text", "<![CDATA[]]>", "<!--c-->", "\n "});
    const int checks = 1 + static_cast<int>(random() % 2);
    for (int u = 0; u < checks; ++u) {
      const std::string check =
          pick({"updatecheck", "u:updatecheck", "updatecheck", "updatecheck", "x"});
      doc += "<" + check;
      const int attributes = 1 + static_cast<int>(random() % 2);
      const char* names[] = {"codebase", "u:codebase", "codebase", "version", "xmlns:codebase"};
      std::vector<std::string> used;
      for (int i = 0; i < attributes; ++i) {
        std::string name = names[random() % 5];
        // The same name twice in a tag is not well formed, so a repeat is dropped. `codebase` and
        // `u:codebase` differ as written and may both stay, which tests that the last one wins.
        if (std::find(used.begin(), used.end(), name) != used.end()) continue;
        used.push_back(name);
        std::string v = value();
        // Single quotes unless the value holds one, then double. If the value holds both, as `'"`
        // does, neither works and it is replaced by `q`.
        const char quote = (v.find('\'') == std::string::npos) ? '\'' : '"';
        if (v.find(quote) != std::string::npos) v = "q";
        doc += " " + name + "=" + quote + v + quote;
      }
      // The `inner` element sits one level too deep, so its codebase must never be the one found.
      doc += random() % 2 ? "/>" : "><inner codebase='no'/></" + check + ">";
    }
    doc += "</" + app + ">";
  }
  // The tail may be malformed or not even UTF-8; both sides stop at the root's end tag, so it must
  // not matter.
  doc += "</" + root + ">" + pick({"", "\n", "<!-- tail -->", "junk & <", "\xFF"});
  return doc;
}

// Small damage of the kinds that matter to a tokenizer.
std::string Mutated(std::string doc, std::mt19937& random) {
  static const char* const kPieces[] = {
      "<", ">", "/", "&",  ";",  "#", "x",        "'",    "\"",   "=",  "!",  "?",  "-",   "]",
      "[", ":", " ", "\n", "\r", "a", "\xC3\xA9", "\x80", "\xC3", "\0", "&#", "--", "]]>", "<!--"};
  const int edits = 1 + static_cast<int>(random() % 3);
  for (int e = 0; e < edits; ++e) {
    // Runs from 0 to the size inclusive, so an insertion can land at the very end. Erasing and
    // replacing need a byte at that position, hence their checks.
    const size_t at = doc.empty() ? 0 : random() % (doc.size() + 1);
    const std::string piece = kPieces[random() % (sizeof kPieces / sizeof kPieces[0])];
    // The `"\0"` piece becomes an empty string when built from a C string; it is turned back into
    // a single zero byte here.
    const std::string bytes = piece.empty() ? std::string(1, '\0') : piece;
    switch (random() % 4) {
      case 0:
        doc.insert(at, bytes);
        break;
      case 1:
        if (at < doc.size()) doc.erase(at, 1 + random() % 3);
        break;
      case 2:
        if (at < doc.size()) doc.replace(at, 1, bytes);
        break;
      default:
        // Cuts the document off at `at`, giving a truncated input.
        doc.resize(at);
        break;
    }
  }
  return doc;
}

TEST(UpdateManifestExpatTest, AgreesWithExpat) {
  // A fixed corpus; KVLN_DIFF_SEED picks another one for a longer hunt.
  const char* seed = std::getenv("KVLN_DIFF_SEED");
  // One generator drives the documents, the mutations and the piece sizes, so a seed reproduces
  // the whole run.
  std::mt19937 random(seed ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : 20261216u);
  std::vector<std::string> corpus = HandWritten();
  for (int i = 0; i < 1500; ++i) corpus.push_back(Generated(random));
  const size_t originals = corpus.size();
  // Only unmutated documents are picked, so damage never piles up beyond three edits. Mutated
  // takes its document by value, so the copy is made before push_back can move the corpus.
  for (int i = 0; i < 6000; ++i) corpus.push_back(Mutated(corpus[random() % originals], random));

  int compared = 0, accepted = 0, with_codebase = 0, mismatches = 0;
  for (const std::string& doc : corpus) {
    // A fresh oracle for each document, since its state is not reset.
    const Outcome theirs = ExpatOracle().Read(doc);
    if (theirs.verdict == Verdict::kOutOfScope) continue;
    const Outcome ours = Ours(doc, random);
    ++compared;
    if (ours.verdict == Verdict::kAccept) ++accepted;
    if (!ours.codebase.empty()) ++with_codebase;
    if (ours.verdict != theirs.verdict || ours.codebase != theirs.codebase) {
      // Every mismatch is counted, but only the first 15 are printed.
      if (++mismatches <= 15) {
        ADD_FAILURE() << "document " << AsciiQuote(doc)
                      << "\n  ours:  " << (ours.verdict == Verdict::kAccept ? "accept " : "refuse ")
                      << AsciiQuote(ours.codebase) << "\n  expat: "
                      << (theirs.verdict == Verdict::kAccept ? "accept " : "refuse ")
                      << AsciiQuote(theirs.codebase);
      }
    }
  }
  std::printf("%d documents compared (of %zu): %d accepted, %d with a codebase\n", compared,
              corpus.size(), accepted, with_codebase);
  EXPECT_EQ(mismatches, 0);
  // The corpus must exercise both outcomes and the codebase rule.
  EXPECT_GT(accepted, compared / 5);
  // With 5000 documents compared, more than 1000 and fewer than 4000 must be accepted, and more
  // than 500 must yield a codebase. Otherwise agreement could come from a corpus that is nearly
  // all good or all broken.
  EXPECT_LT(accepted, compared * 4 / 5);
  EXPECT_GT(with_codebase, compared / 10);
}

}  // namespace
}  // namespace kvln::installer
