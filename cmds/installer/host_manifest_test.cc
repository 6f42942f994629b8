/*
 * Checks the host manifest's reader and writer against tables of exact inputs and results. Reading
 * is tested by comparing the whole record, and failures by a part of the message. Writing is
 * compared byte for byte, and its output then goes back through the reader, so the two functions
 * must agree with each other as well as with the tables. Every case decodes into a record of its
 * own, because the reader changes only what the text mentions and would otherwise carry fields
 * over from the case before.
 */
#include "cmds/installer/host_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvln::installer {
namespace {

using Origins = std::optional<std::vector<std::string>>;

// An empty text stands for a key the JSON does not set. For the list, std::nullopt (absent or
// null) and an empty vector ("[]") are different values and compare unequal.
HostManifest Manifest(std::string name, std::string description, std::string path, std::string type,
                      Origins origins) {
  // Filled by position: four of the members are strings, so reordering them in HostManifest would
  // still compile here and put texts into the wrong fields.
  return HostManifest{std::move(name), std::move(description), std::move(path), std::move(type),
                      std::move(origins)};
}

// Readable form for failure messages, as googletest would print the struct as raw bytes. Name "n",
// path "p" and type "t" with an empty list give "{n||p|t|}"; without a list they give
// "{n||p|t|absent}". Nothing is escaped, so a "|" inside a text looks like a separator; the
// comparison itself never uses this form.
std::string Show(const HostManifest& m) {
  std::string text = "{" + m.Name + "|" + m.Description + "|" + m.Path + "|" + m.Type + "|";
  if (!m.AllowedOrigins) return text + "absent}";
  for (const std::string& origin : *m.AllowedOrigins) text += "<" + origin + ">";
  return text + "}";
}

// In a raw string the doubled backslashes belong to the JSON, so the decoded path has single ones.
// "//" is an ordinary unknown key here, not a JSON comment.
constexpr char kChromeManifest[] = R"({
  "name": "com.kvad.aibrowser.extension",
  "description": "KVAD AI extension host",
  "path": "C:\\Program Files\\old\\host.exe",
  "type": "stdio",
  "allowed_origins": [
    "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"
  ],
  "//": "comments are not kept"
}
)";

TEST(HostManifestTest, Decode) {
  // U+FFFD in UTF-8.
  const std::string kReplacement = "\xEF\xBF\xBD";
  const struct {
    const char* what;
    std::string text;
    // The full record, so a value that lands in a field the case does not mention fails too.
    HostManifest want;
  } cases[] = {
      {"a real manifest, unknown key dropped", kChromeManifest,
       Manifest("com.kvad.aibrowser.extension", "KVAD AI extension host",
                "C:\\Program Files\\old\\host.exe", "stdio",
                Origins({"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}))},
      {"keys in any order, white space before the value",
       " \t\r\n{\"type\":\"t\",\"allowed_origins\":[],\"path\":\"p\",\"name\":\"n\"}",
       Manifest("n", "", "p", "t", Origins(std::vector<std::string>{}))},
      {"keys without regard to case", R"({"Path":"P","NAME":"N","tYpE":"T"})",
       Manifest("N", "", "P", "T", std::nullopt)},
      {"long s and Kelvin sign are case forms of s and k",
       R"({"de\u017fcription":"d","allowed_origin\u017f":["o"]})",
       Manifest("", "d", "", "", Origins({"o"}))},
      {"the later duplicate wins, whatever its case",
       R"({"name":"a","Name":"b","allowed_origins":["x"],"allowed_origins":["y","z"]})",
       Manifest("b", "", "", "", Origins({"y", "z"}))},
      {"null leaves a text as it was and removes the list",
       R"({"name":"a","name":null,"allowed_origins":["x"],"allowed_origins":null})",
       Manifest("a", "", "", "", std::nullopt)},
      {"a null manifest", "null", HostManifest{}},
      {"unknown keys skipped with nested values",
       R"({"x":{"path":"no","y":[1,{"name":"no"},[[]]],"z":null},"name":"yes","n":-1.5e3})",
       Manifest("yes", "", "", "", std::nullopt)},
      {"escapes decoded", R"({"name":"a\u0026b\n\"q\"\\ \ud83d\ude00 \/"})",
       Manifest("a&b\n\"q\"\\ \xF0\x9F\x98\x80 /", "", "", "", std::nullopt)},
      {"invalid UTF-8 in strings read as U+FFFD", "{\"name\":\"a\xFF\xC0\xAF\",\"pa\xFFth\":\"x\"}",
       Manifest("a" + kReplacement + kReplacement + kReplacement, "", "", "", std::nullopt)},
      {"escaped surrogates that are not part of a pair read as U+FFFD",
       R"({"name":"\ud800|\udc00|\ud83d\ud83d\ude00|\\ud800|\u00e9","x":"\ud800"})",
       Manifest(kReplacement + "|" + kReplacement + "|" + kReplacement +
                    "\xF0\x9F\x98\x80|\\ud800|\xC3\xA9",
                "", "", "", std::nullopt)},
      {"only the first value is read", "{\"name\":\"first\"} {\"name\":\"second\"} \xFF garbage",
       Manifest("first", "", "", "", std::nullopt)},
  };
  for (const auto& c : cases) {
    HostManifest got;
    Error err = DecodeHostManifest(c.text, got);
    // EXPECT lets the remaining cases run, and the comparison below still shows what was read.
    EXPECT_TRUE(err.ok()) << c.what << ": " << err.message();
    EXPECT_EQ(got, c.want) << c.what << ": " << Show(got);
  }
}

// A byte-order mark has its own message only as the very first bytes; after white space it is a
// plain syntax error. The "Description" row shows that messages name the field's own spelling, not
// the key as it was written.
TEST(HostManifestTest, DecodeErrors) {
  const struct {
    const char* what;
    std::string text;
    const char* error;  // a part of the message
  } cases[] = {
      {"a byte-order mark", "\xEF\xBB\xBF{\"name\":\"n\"}", "byte-order mark"},
      {"an array", R"(["name"])", "cannot read an array into the manifest"},
      {"a string", R"("name")", "cannot read a string into the manifest"},
      {"a number", "42", "cannot read a number into the manifest"},
      {"a number for a text", R"({"path":1})", "cannot read a number into \"path\""},
      {"an object for a text", R"({"name":{}})", "cannot read an object into \"name\""},
      {"an array for a text", R"({"type":["stdio"]})", "cannot read an array into \"type\""},
      {"a boolean for a text", R"({"Description":true})",
       "cannot read a boolean into \"description\""},
      {"a string for the list", R"({"allowed_origins":"x"})",
       "cannot read a string into \"allowed_origins\""},
      {"a number in the list", R"({"allowed_origins":["x",1]})",
       "cannot read a number into an allowed_origins element"},
      {"null in the list", R"({"allowed_origins":[null]})",
       "cannot read null into an allowed_origins element"},
      {"an array in the list", R"({"allowed_origins":[[]]})",
       "cannot read an array into an allowed_origins element"},
      {"empty text", "", "syntax error"},
      {"white space only", " \n", "syntax error"},
      {"cut off in an object", R"({"name":"n")", "syntax error"},
      {"cut off in a string", R"({"name":"n)", "syntax error"},
      {"a missing colon", R"({"name" "n"})", "syntax error"},
      {"a trailing comma", R"({"name":"n",})", "syntax error"},
      {"single quotes", R"({'name':'n'})", "syntax error"},
      {"a raw control byte in a string", "{\"name\":\"a\tb\"}", "syntax error"},
      {"invalid UTF-8 outside strings", "{\"name\":\"n\",\xFF}", "syntax error"},
      {"a byte-order mark after white space", " \xEF\xBB\xBF{}", "syntax error"},
  };
  for (const auto& c : cases) {
    HostManifest got;
    Error err = DecodeHostManifest(c.text, got);
    // Ends the whole test if a bad text is accepted, since the checks below need an error's
    // message. The record is not compared: it may be partly filled.
    ASSERT_FALSE(err.ok()) << c.what;
    EXPECT_NE(err.message().find(c.error), std::string::npos) << c.what << ": " << err.message();
    // nlohmann::json starts its exception texts with this marker; the library's own wording must
    // not reach the message.
    EXPECT_EQ(err.message().find("json.exception"), std::string::npos) << err.message();
  }
}

// A single backslash in a path is two in JSON and four in the expected literal. The control byte
// row gives its length, 5, because the text starts with a NUL that would otherwise end it. E2 80
// A7 lies just before U+2028 and must stay unescaped, so the last byte has to be checked as well.
TEST(HostManifestTest, Encode) {
  const struct {
    const char* what;
    HostManifest manifest;
    std::string want;
  } cases[] = {
      {"an empty record", HostManifest{},
       "{\"name\":\"\",\"description\":\"\",\"path\":\"\",\"type\":\"\","
       "\"allowed_origins\":null}\n"},
      {"a Windows path's backslashes doubled",
       Manifest("com.kvad.aibrowser.extension", "host", "C:\\Users\\a b\\host.exe", "stdio",
                Origins({"chrome-extension://abc/", "chrome-extension://def/"})),
       "{\"name\":\"com.kvad.aibrowser.extension\",\"description\":\"host\","
       "\"path\":\"C:\\\\Users\\\\a b\\\\host.exe\",\"type\":\"stdio\","
       "\"allowed_origins\":[\"chrome-extension://abc/\",\"chrome-extension://def/\"]}\n"},
      {"an empty list", Manifest("", "", "", "", Origins(std::vector<std::string>{})),
       "{\"name\":\"\",\"description\":\"\",\"path\":\"\",\"type\":\"\","
       "\"allowed_origins\":[]}\n"},
      {"HTML-special characters, quotes, named escapes",
       Manifest("a&b<c>d", "\"q\"\b\f\n\r\t", "/x/y", "", std::nullopt),
       "{\"name\":\"a\\u0026b\\u003cc\\u003ed\",\"description\":\"\\\"q\\\"\\b\\f\\n\\r\\t\","
       "\"path\":\"/x/y\",\"type\":\"\",\"allowed_origins\":null}\n"},
      {"other control bytes in lower-case hex, DEL as it is",
       Manifest(std::string("\x00\x01\x1a\x1f\x7f", 5), "", "", "", std::nullopt),
       "{\"name\":\"\\u0000\\u0001\\u001a\\u001f\x7f\",\"description\":\"\",\"path\":\"\","
       "\"type\":\"\",\"allowed_origins\":null}\n"},
      {"line and paragraph separators escaped, other non-ASCII as it is",
       Manifest("\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xA7|J\xC3\xB6rg \xF0\x9F\x98\x80", "", "", "",
                Origins({"\xE2\x80\xA8"})),
       "{\"name\":\"\\u2028|\\u2029|\xE2\x80\xA7|J\xC3\xB6rg \xF0\x9F\x98\x80\","
       "\"description\":\"\",\"path\":\"\",\"type\":\"\",\"allowed_origins\":[\"\\u2028\"]}\n"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = EncodeHostManifest(c.manifest);
    // The value is dereferenced below, which needs a successful result.
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.what;
    // What is written reads back as the same record.
    HostManifest back;
    Error err = DecodeHostManifest(*got, back);
    EXPECT_TRUE(err.ok()) << c.what << ": " << err.message();
    // Also tells null from []: the first leaves the fresh record without a list, the second gives
    // it an empty one.
    EXPECT_EQ(back, c.manifest) << c.what << ": " << Show(back);
  }
}

// The writer refuses what the reader would replace with U+FFFD. One case has the bad bytes in a
// text field, the other in a list element, so both must be checked.
TEST(HostManifestTest, EncodeRefusesInvalidUtf8) {
  EXPECT_FALSE(EncodeHostManifest(Manifest("", "", "/home/\xFF/x", "", std::nullopt)).ok());
  // C0 AF is an overlong form of "/" (0x2F), which UTF-8 forbids although the bytes look like a
  // lead and a continuation.
  EXPECT_FALSE(EncodeHostManifest(Manifest("", "", "", "", Origins({"\xC0\xAF"}))).ok());
}

}  // namespace
}  // namespace kvln::installer
