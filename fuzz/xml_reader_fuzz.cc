// Feeds arbitrary bytes to the XML reader, whole and in pieces (the first
// byte sets the piece size). Besides crashes and sanitizer reports, a result
// that depends on how the input was cut is a bug: the events and the error
// must be the same both ways.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/xml_reader.h"

namespace {

// Caps the record of events, so that a deep document does not make a run slow.
constexpr size_t kMaxEvents = 4096;

class Recorder : public kvln::xml::Handler {
 public:
  kvln::Error StartElement(std::string_view name,
                           const std::vector<kvln::xml::Attribute>& attributes,
                           int depth) override {
    if (events.size() >= kMaxEvents) return kvln::Error();
    std::string event = "<" + std::string(name) + "@" + std::to_string(depth);
    for (const kvln::xml::Attribute& a : attributes) event += " " + a.name + "=" + a.value;
    events.push_back(std::move(event));
    return kvln::Error();
  }
  kvln::Error EndElement(std::string_view name, int depth) override {
    if (events.size() < kMaxEvents)
      events.push_back("/" + std::string(name) + std::to_string(depth));
    return kvln::Error();
  }
  std::vector<std::string> events;
};

struct Outcome {
  std::vector<std::string> events;
  std::string error;
  bool done = false;
};

Outcome Read(std::string_view doc, size_t piece) {
  Recorder recorder;
  kvln::xml::Reader reader(recorder);
  kvln::Error err;
  for (size_t at = 0; at < doc.size() && !err; at += piece)
    err = reader.Feed(doc.substr(at, piece));
  if (!err) err = reader.Finish();
  return {std::move(recorder.events), err.message(), reader.done()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 32;
  const std::string_view doc(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = Read(doc, doc.size() + 1);
  const Outcome pieces = Read(doc, piece);
  if (whole.events != pieces.events || whole.error != pieces.error || whole.done != pieces.done) {
    std::abort();
  }
  return 0;
}
