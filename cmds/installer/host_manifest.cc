#include "cmds/installer/host_manifest.h"

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "libs/base/ascii.h"
#include "libs/base/utf8.h"

namespace kvln::installer {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

enum class Field { kNone, kName, kDescription, kPath, kType, kAllowedOrigins };

struct FieldKey {
  std::string_view key;
  Field field;
};
constexpr FieldKey kFieldKeys[] = {
    {"name", Field::kName}, {"description", Field::kDescription},        {"path", Field::kPath},
    {"type", Field::kType}, {"allowed_origins", Field::kAllowedOrigins},
};

// `key` with its letters in lower case, or "" when it holds a character
// that no letter case of an ASCII letter is written with. Beside the ASCII
// letters, U+017F (long s) and U+212A (Kelvin sign) are case forms of "s" and
// "k".
std::string FoldedAscii(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      folded += AsciiLower(static_cast<char>(c));
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      folded += 's';
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      folded += 'k';
      i += 3;
    } else {
      return "";
    }
  }
  return folded;
}

// The field that `key` names: an exact match first, then one without regard
// to letter case.
Field FieldOf(std::string_view key) {
  for (const FieldKey& entry : kFieldKeys) {
    if (entry.key == key) return entry.field;
  }
  const std::string folded = FoldedAscii(key);
  for (const FieldKey& entry : kFieldKeys) {
    if (entry.key == folded) return entry.field;
  }
  return Field::kNone;
}

enum class Kind { kNull, kBoolean, kNumber, kString, kBinary, kObject, kArray };

std::string_view NameOf(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBoolean:
      return "a boolean";
    case Kind::kNumber:
      return "a number";
    case Kind::kString:
      return "a string";
    case Kind::kBinary:
      return "binary data";
    case Kind::kObject:
      return "an object";
    case Kind::kArray:
      return "an array";
  }
  return "a value";
}

// Fills a HostManifest from the parser's events, which come in document
// order. Returning false stops the parser; `error` then says why.
class ManifestReader final : public nlohmann::json_sax<Json> {
 public:
  explicit ManifestReader(HostManifest& manifest) : manifest_(manifest) {}

  Error error;

  bool null() override { return Value(Kind::kNull, nullptr); }
  bool boolean(bool) override { return Value(Kind::kBoolean, nullptr); }
  bool number_integer(number_integer_t) override { return Value(Kind::kNumber, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Value(Kind::kNumber, nullptr); }
  bool number_float(number_float_t, const string_t&) override {
    return Value(Kind::kNumber, nullptr);
  }
  bool binary(binary_t&) override { return Value(Kind::kBinary, nullptr); }
  bool string(string_t& value) override { return Value(Kind::kString, &value); }
  bool start_object(std::size_t) override { return Value(Kind::kObject, nullptr); }
  bool start_array(std::size_t) override { return Value(Kind::kArray, nullptr); }

  bool key(string_t& key) override {
    if (skipping_ == 0) pending_ = FieldOf(key);
    return true;
  }
  bool end_object() override { return End(); }
  bool end_array() override { return End(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view text = ex.what();
    const size_t tag_end = text.find("] ");
    if (!text.empty() && text[0] == '[' && tag_end != std::string_view::npos) {
      text.remove_prefix(tag_end + 2);
    }
    error = Error(std::string(text));
    return false;
  }

 private:
  // The start of a value, scalar or container; `text` is set for strings.
  bool Value(Kind kind, std::string* text) {
    const bool container = kind == Kind::kObject || kind == Kind::kArray;
    if (skipping_ > 0) {
      if (container) ++skipping_;
      return true;
    }
    if (!started_) {
      // A null manifest leaves the record as it is; either way the parser
      // stops after this first value.
      started_ = true;
      if (kind == Kind::kObject || kind == Kind::kNull) return true;
      return Mismatch(kind, "the manifest", "an object");
    }
    if (in_origins_) {
      if (kind != Kind::kString) return Mismatch(kind, "an allowed_origins element", "a string");
      origins_.push_back(std::move(*text));
      return true;
    }
    std::string* slot = nullptr;
    switch (pending_) {
      case Field::kNone:
        if (container) skipping_ = 1;
        return true;
      case Field::kAllowedOrigins:
        if (kind == Kind::kArray) {
          in_origins_ = true;
          origins_.clear();
        } else if (kind == Kind::kNull) {
          manifest_.AllowedOrigins.reset();
        } else {
          return Mismatch(kind, "\"allowed_origins\"", "an array");
        }
        return true;
      case Field::kName:
        slot = &manifest_.Name;
        break;
      case Field::kDescription:
        slot = &manifest_.Description;
        break;
      case Field::kPath:
        slot = &manifest_.Path;
        break;
      case Field::kType:
        slot = &manifest_.Type;
        break;
    }
    if (kind == Kind::kString) {
      *slot = std::move(*text);
    } else if (kind != Kind::kNull) {
      return Mismatch(kind, "\"" + std::string(KeyOf(pending_)) + "\"", "a string");
    }
    return true;
  }

  // The end of an object or array.
  bool End() {
    if (skipping_ > 0) {
      --skipping_;
    } else if (in_origins_) {
      in_origins_ = false;
      manifest_.AllowedOrigins = std::move(origins_);
      origins_.clear();
    }
    return true;
  }

  static std::string_view KeyOf(Field field) {
    for (const FieldKey& entry : kFieldKeys) {
      if (entry.field == field) return entry.key;
    }
    return "";
  }

  bool Mismatch(Kind found, std::string_view where, std::string_view wanted) {
    error = Errorf("cannot read %s into %s: %s expected", NameOf(found), where, wanted);
    return false;
  }

  HostManifest& manifest_;
  bool started_ = false;          // the first value has begun
  Field pending_ = Field::kNone;  // the field that the current member's value fills
  int skipping_ = 0;              // depth inside a skipped object or array
  bool in_origins_ = false;       // inside the allowed_origins array
  std::vector<std::string> origins_;
};

// The value of the escape "\uXXXX" at `at` in `text`, or -1 when there is
// none.
int EscapedUnit(std::string_view text, size_t at) {
  if (at > text.size() || text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u') {
    return -1;
  }
  int value = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// `text` with each escaped surrogate that is not part of a pair replaced by
// the escape of U+FFFD. JSON's grammar allows them, but the parser refuses
// them, and they stand for no character: like invalid UTF-8, they are read
// as U+FFFD.
std::string ReplaceLoneSurrogates(std::string text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = EscapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // the escaped character, a quote or backslash included
      continue;
    }
    const int next = EscapedUnit(text, i + 6);
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      i += 11;  // a pair
      continue;
    }
    text.replace(i, 6, "\\ufffd");
    i += 5;
  }
  return text;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Safe to embed in HTML.
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else if (c == 0xE2 && text.substr(i + 1, 1) == "\x80" && i + 2 < text.size() &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          // Line and paragraph separators end a line in JavaScript.
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

Error DecodeHostManifest(std::string_view text, HostManifest& manifest) {
  // The parser would skip a byte-order mark silently.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    return Error("byte-order mark at the start of the JSON text");
  }
  // The parser refuses invalid UTF-8 in strings; the manifest reads it as
  // U+FFFD. Outside strings such bytes stay a syntax error.
  const std::string valid = ReplaceLoneSurrogates(ToValidUtf8(text));
  ManifestReader reader(manifest);
  // Not strict: only the first value is read, whatever follows it.
  if (!Json::sax_parse(valid, &reader, Json::input_format_t::json, /*strict=*/false)) {
    return reader.error.ok() ? Error("invalid JSON") : reader.error;
  }
  return Error();
}

Result<std::string> EncodeHostManifest(const HostManifest& manifest) {
  const std::string* texts[] = {&manifest.Name, &manifest.Description, &manifest.Path,
                                &manifest.Type};
  for (const std::string* text : texts) {
    if (!IsValidUtf8(*text)) return Errorf("not valid UTF-8: %s", *text);
  }
  if (manifest.AllowedOrigins) {
    for (const std::string& origin : *manifest.AllowedOrigins) {
      if (!IsValidUtf8(origin)) return Errorf("not valid UTF-8: %s", origin);
    }
  }
  std::string out = "{\"name\":";
  AppendJsonString(out, manifest.Name);
  out += ",\"description\":";
  AppendJsonString(out, manifest.Description);
  out += ",\"path\":";
  AppendJsonString(out, manifest.Path);
  out += ",\"type\":";
  AppendJsonString(out, manifest.Type);
  out += ",\"allowed_origins\":";
  if (!manifest.AllowedOrigins) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < manifest.AllowedOrigins->size(); ++i) {
      if (i > 0) out += ',';
      AppendJsonString(out, (*manifest.AllowedOrigins)[i]);
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

}  // namespace kvln::installer
