// Fuzz target: the reader of a run's journal, which the next run reads from
// disk. Any input must end in a journal or an error value; each change read
// must write out as a line that reads back as the same change, and the
// header as one that reads back as the same folder and places.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmds/installer/journal.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s:\n%s\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvln::installer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kvln::Result<JournalContent> journal = ParseJournal(text);
  if (!journal.ok()) return 0;
  if (journal->whole_length > size) Fail("whole length past the input", std::string(text));
  if (journal->target.empty()) return 0;
  const RecordedPlaces* places = journal->places ? &*journal->places : nullptr;
  std::string written = JournalHeader(journal->target, places);
  for (const Change& change : journal->all) written += EncodeChange(change);
  kvln::Result<JournalContent> back = ParseJournal(written);
  if (!back.ok()) Fail("a journal written from one read does not read back", written);
  if (back->target != journal->target || back->places != journal->places ||
      back->all.size() != journal->all.size()) {
    Fail("the written journal reads back differently", written);
  }
  for (size_t i = 0; i < back->all.size(); ++i) {
    if (!(back->all[i] == journal->all[i])) Fail("a change reads back differently", written);
  }
  return 0;
}
