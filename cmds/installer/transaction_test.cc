#include "cmds/installer/transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmds/installer/journal.h"
#include "cmds/installer/test_session.h"
#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/registry.h"
#include "libs/platform/testing/file_faults.h"
#include "libs/platform/testing/scratch_registry.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::installer {
namespace {

using testing::ReadFileOrMissing;
using testing::TempDir;
using testing::WriteFileOrDie;

using Kind = Change::Kind;
const Change kEveryKind[] = {
    {.kind = Kind::kMadeDir, .path = "C:\\Users\\a b\\AppData", .id = {1, 2}},
    {.kind = Kind::kCreated, .path = "/home/u/x.kvln-new-0123456789abcdef", .id = {0, 0}},
    {.kind = Kind::kMoved,
     .path = "/a/new",
     .to = "/a/target",
     .id = {.volume = 0xfd01, .file = 0x1234abcd, .birth = 0x18c2e1f00a1b2c3d}},
    {.kind = Kind::kSetAside,
     .path = "/a/target",
     .to = "/a/target.kvln-removing-0123456789abcdef",
     .id = {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}},
    {.kind = Kind::kMadeKey, .path = "Software\\Vendor"},
    {.kind = Kind::kSetValue, .path = "Software\\Vendor\\Host"},
    {.kind = Kind::kSetValue,
     .path = "Software\\Vendor\\Host",
     .had_value = true,
     .old_value = "C:\\old\\m.json"},
    // Bytes that would break the line structure, and the escape byte itself.
    {.kind = Kind::kSetAside,
     .path = "/odd/tab\there\nnew line 100%",
     .to = "/odd/\x7f\x01%41",
     .id = {.volume = 7, .file = 8, .file_high = 1, .generation = 0x5eed}},
    {.kind = Kind::kSetValue, .path = "K", .had_value = true},
    {.kind = Kind::kSetValue,
     .path = "K\\Entry",
     .value_name = "Display\tName",
     .had_value = true,
     .old_value = "old %"},
    {.kind = Kind::kSetValue,
     .path = "K\\Entry",
     .value_name = "EstimatedSize",
     .had_value = true,
     .old_is_dword = true,
     .old_value = "4294967295"},
    {.kind = Kind::kSetValue, .path = "K\\Entry", .value_name = "NoRepair"},
    {.kind = Kind::kSetAsideAll,
     .path = "/opt/app",
     .to = ".kvln-removing-0123456789abcdef",
     .id = {.volume = 3, .file = 4}},
    {.kind = Kind::kLeftover, .path = "/opt/app.kvln-removing-0123456789abcdef", .id = {.file = 9}},
    {.kind = Kind::kFolderIfEmpty, .path = "/opt"},
    {.kind = Kind::kKeyIfEmpty, .path = "Software\\Vendor"},
};

// The places a run records in its header: one missing, one with bytes to
// escape.
const RecordedPlaces kRecordedPlaces = {"/home/u/.config/kvln-ai-browser", "/home/u/Desk\ttop/x",
                                        "", "/k/installer/kvln-ai-browser-installer",
                                        "/k/installer/installed-files-0123456789abcdef"};

std::string EveryKindJournal() {
  std::string text = JournalHeader("/odd/target\t100%", &kRecordedPlaces);
  for (const Change& change : kEveryKind) text += EncodeChange(change);
  return text;
}

TEST(JournalTest, EveryChangeReadsBackAsWritten) {
  const std::string text = EveryKindJournal();
  Result<JournalContent> parsed = ParseJournal(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->target, "/odd/target\t100%");
  EXPECT_EQ(parsed->places, kRecordedPlaces);
  EXPECT_FALSE(parsed->committed);
  EXPECT_EQ(parsed->whole_length, text.size());
  ASSERT_EQ(parsed->pending.size(), std::size(kEveryKind));
  for (size_t i = 0; i < parsed->pending.size(); ++i) {
    EXPECT_EQ(parsed->pending[i], kEveryKind[i]) << i;
    EXPECT_EQ(parsed->pending[i].line, i + 2) << i;
  }

  // A kill while a line was written: what it records was never made. At
  // every cut the records before it read back, and nothing else; the whole
  // lines end where the cut line starts.
  for (size_t cut = 0; cut < text.size(); ++cut) {
    Result<JournalContent> partial = ParseJournal(text.substr(0, cut));
    ASSERT_TRUE(partial.ok()) << cut << ": " << partial.error().message();
    const size_t whole_lines = std::count(text.begin(), text.begin() + cut, '\n');
    EXPECT_EQ(partial->pending.size(), whole_lines == 0 ? 0 : whole_lines - 1) << cut;
    EXPECT_EQ(partial->target.empty(), whole_lines == 0) << cut;
    EXPECT_EQ(partial->whole_length, text.rfind('\n', cut == 0 ? 0 : cut - 1) == std::string::npos
                                         ? 0
                                         : text.rfind('\n', cut - 1) + 1)
        << cut;
  }
}

// An undo cut short goes on where it stopped: the changes marked undone are
// no longer pending, and each pending one keeps its number. After the
// commit line nothing is undone, and nothing may follow it.
TEST(JournalTest, UndoneMarksAndTheCommit) {
  std::string text = EveryKindJournal() + EncodeUndone(9) + EncodeUndone(8) + EncodeUndone(2);
  Result<JournalContent> journal = ParseJournal(text);
  ASSERT_TRUE(journal.ok()) << journal.error().message();
  std::vector<size_t> numbers;
  for (const Change& change : journal->pending) numbers.push_back(change.number);
  EXPECT_EQ(numbers, (std::vector<size_t>{1, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(journal->pending[1], kEveryKind[2]);
  EXPECT_EQ(journal->all.size(), std::size(kEveryKind));

  Result<JournalContent> committed = ParseJournal(EveryKindJournal() + EncodeCommit());
  ASSERT_TRUE(committed.ok()) << committed.error().message();
  EXPECT_TRUE(committed->committed);
  EXPECT_EQ(committed->pending.size(), std::size(kEveryKind));
}

TEST(JournalTest, AnythingElseIsUnreadable) {
  const std::string header = JournalHeader("/t");
  const std::string id = "\t1:2";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"kvln-journal 1\n", "line 1: not a journal of this installer"},
      {"kvln-journal 4\t/t\n", "line 1: not a journal of this installer"},
      {"kvln-journal 3\t/t\n", "line 1: a header with the wrong number of fields"},
      {"kvln-journal 3\t/t\t/p\t-\t-\t-\n", "line 1: a header with the wrong number"},
      {"kvln-journal 3\t/t\t%0\t-\t-\t-\t-\n", "line 1: an escape cut short"},
      {"something else\n", "line 1: "},
      {"garbage", "line 1: "},
      {"kvln-journal 2\n", "line 1: a header with the wrong number of fields"},
      {"kvln-journal 2\t\n", "line 1: \"kvln-journal\" of an empty path"},
      {header + "remove\t/x\n", "line 2: an unknown change"},
      {header + "mkdir\n", "line 2: \"mkdir\" with the wrong number of fields"},
      {header + "mkdir\t/a\n", "line 2: \"mkdir\" with the wrong number of fields"},
      {header + "move\t/a" + id + "\n", "line 2: \"move\" with the wrong number of fields"},
      {header + "mkdir\t/a\t/b" + id + "\n", "line 2: \"mkdir\" with the wrong number of fields"},
      {header + "regkey\tK" + id + "\n", "line 2: \"regkey\" with the wrong number of fields"},
      {header + "mkdir\t" + id + "\n", "line 2: \"mkdir\" of an empty path"},
      {header + "aside\t/a\t" + id + "\n", "line 2: \"aside\" of an empty path"},
      {header + "mkdir\t/a\t12\n", "line 2: an identity that is not volume:file"},
      {header + "mkdir\t/a\t1:G\n", "line 2: an identity that is not lower-case hex"},
      {header + "mkdir\t/a\t01:2\n", "line 2: an identity that is not lower-case hex"},
      {header + "mkdir\t/a\t1:12345678901234567\n", "line 2: an identity that is not lower-case"},
      {header + "mkdir\t/a%4" + id + "\n", "line 2: an escape cut short"},
      {header + "mkdir\t/a%4g" + id + "\n", "line 2: an escape that is not"},
      {header + "mkdir\t/a%4a" + id + "\n", "line 2: an escape that is not"},
      {header + "mkdir\t/a\r" + id + "\n", "line 2: a control byte"},
      {header + "regvalue\tK\tx\n", "line 2: a registry value that is neither"},
      {header + "regset\tK\t-\n", "line 2: \"regset\" with the wrong number of fields"},
      {header + "regset\tK\tN\tx\n", "line 2: a registry value that is neither"},
      {header + "regset\tK\tN\t#4294967296\n", "line 2: a DWORD that is not"},
      {header + "regset\tK\tN\t#01\n", "line 2: a DWORD that is not"},
      {header + "regset\tK\tN\t#\n", "line 2: a DWORD that is not"},
      {header + "mkdir\t/a" + id + "\n\n", "line 3: an unknown change"},
      {header + "mkdir\t/a" + id + "\nundone\t2\n",
       "line 3: an undone change that is not in the journal"},
      {header + "undone\t0\n", "line 2: an undone change that is not in the journal"},
      {header + "mkdir\t/a" + id + "\nundone\t1x\n", "line 3: an undone change that is not a"},
      {header + "mkdir\t/a" + id + "\nundone\t\n", "line 3: an undone change that is not a"},
      {header + "commit\nmkdir\t/a" + id + "\n", "line 3: a record after the commit"},
      {header + "commit\ncommit\n", "line 3: a record after the commit"},
      {header + "commit\tnow\n", "line 2: an unknown change"},
  };
  for (const Case& c : cases) {
    Result<JournalContent> parsed = ParseJournal(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().message().rfind(c.error, 0), 0u)
        << c.text << " gave " << parsed.error().message();
  }
}

// An identity reads back field by field, the form of earlier versions
// (volume:file) too; nothing looser is taken for one.
TEST(JournalTest, IdentityTexts) {
  struct Accepted {
    std::string text;
    fs::FileId id;
  };
  const Accepted accepted[] = {
      {"0:0:0:0", {}},
      {"803:1a2b3c:18c2e1f00a1b2c3d:0",
       {.volume = 0x803, .file = 0x1a2b3c, .birth = 0x18c2e1f00a1b2c3d}},
      {"803:1a2b3c:0:5eed", {.volume = 0x803, .file = 0x1a2b3c, .generation = 0x5eed}},
      // A 128-bit number, whose low half starts with zeros.
      {"9:10000000000000008:1:2",
       {.volume = 9, .file = 8, .file_high = 1, .birth = 1, .generation = 2}},
      {"ffffffffffffffff:ffffffffffffffffffffffffffffffff:ffffffffffffffff:ffffffffffffffff",
       {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}},
      // Earlier versions'.
      {"803:1a2b3c", {.volume = 0x803, .file = 0x1a2b3c}},
      {"ffffffffffffffff:ffffffffffffffff", {.volume = UINT64_MAX, .file = UINT64_MAX}},
  };
  for (const Accepted& c : accepted) {
    const Result<fs::FileId> id = ParseFileId(c.text);
    ASSERT_TRUE(id.ok()) << c.text << ": " << id.error().message();
    EXPECT_EQ(id->volume, c.id.volume) << c.text;
    EXPECT_EQ(id->file, c.id.file) << c.text;
    EXPECT_EQ(id->file_high, c.id.file_high) << c.text;
    EXPECT_EQ(id->birth, c.id.birth) << c.text;
    EXPECT_EQ(id->generation, c.id.generation) << c.text;
    const std::string written = EncodeFileId(c.id);
    if (std::count(c.text.begin(), c.text.end(), ':') == 3) {
      EXPECT_EQ(written, c.text);
    }
    EXPECT_TRUE(ParseFileId(written).ok()) << written;
  }
  const std::string refused[] = {
      "",
      "803",
      "803:",
      ":1a2b3c",
      "803:1a2b3c:5",
      "803:1a2b3c:5:6:7",
      "803:1a2b3c::6",
      "803:1a2b3c:5:",
      "0803:1a2b3c:5:6",
      "803:01a2b3c:5:6",
      "803:1a2b3c:05:6",
      "803:1a2b3c:5:00",
      "803:1A2B3C:5:6",
      "803:1a2b3c:5:+6",
      "803:1a2b3c:0x5:6",
      " 803:1a2b3c:5:6",
      "803:1a2b3c:5:6 ",
      "10000000000000000:1:5:6",
      "803:100000000000000000000000000000000:5:6",
      "803:1a2b3c:10000000000000000:6",
      "803:1a2b3c:5:10000000000000000",
      // The earlier form held 64-bit numbers only.
      "803:10000000000000000",
      "803:01a2b3c",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(ParseFileId(text).ok()) << text;
  }
}

// The changes of one transaction, on a small made-up machine: an install
// folder, a profile, a desktop and a registry key.
class TransactionTest : public ::testing::Test {
 protected:
  std::string Sub(const std::string& relative) { return tmp_.Sub(relative); }
  std::string Journal() { return Sub("state/installer.journal"); }

  Places PlacesOf(const std::string& target) {
    Places places;
    places.target = target;
    places.profile = Sub("profile");
    places.autologin = Sub("profile/Extensions/auto");
    places.ai_extension = Sub("profile/Extensions/ai");
    places.checksum = Sub("profile/Extensions/ai.sum");
    places.shortcut = Sub("desk/link");
    places.host_key = "Software\\T\\New\\Key";
    return places;
  }
  Places TestPlaces() { return PlacesOf(Sub("apps/app")); }
  // Any absolute install folder is taken: the rules for which ones belong
  // to the run's entry.
  PlacesOfTarget AnyTarget() {
    return [this](const std::string& target, const std::optional<RecordedPlaces>&) -> Result<Places> {
      return PlacesOf(target);
    };
  }

  std::string Snapshot() {
    return MachineSnapshot({Sub("apps"), Sub("profile"), Sub("desk")});
  }

  // Replaces the install folder, the autologin extension, the shortcut and
  // the registry value, as a run does, and sets the checksum file aside.
  void MakeEveryChange(Transaction& transaction) {
    Result<std::string> staged = transaction.MakeStagingFolder(Sub("apps/app"));
    ASSERT_TRUE(staged.ok()) << staged.error().message();
    EXPECT_EQ(ParentPath(*staged), Sub("apps"));
    WriteFileOrDie(JoinPath({*staged, "program"}), "new program");
    ASSERT_TRUE(transaction.PutInPlace(*staged, Sub("apps/app")).ok());
    EXPECT_EQ(ReadFileOrMissing(Sub("apps/app/program")), "new program");
    Result<std::string> autologin = transaction.MakeStagingFolder(Sub("profile/Extensions/auto"));
    ASSERT_TRUE(autologin.ok()) << autologin.error().message();
    WriteFileOrDie(JoinPath({*autologin, "manifest.json"}), "new");
    ASSERT_TRUE(transaction.PutInPlace(*autologin, Sub("profile/Extensions/auto")).ok());
    ASSERT_TRUE(transaction.SetAside(Sub("profile/Extensions/ai.sum")).ok());
    const Error written = transaction.ReplaceFile(Sub("desk/link"), [](const std::string& beside) {
      WriteFileOrDie(beside, "new link");
      return Error();
    });
    ASSERT_TRUE(written.ok()) << written.message();
    Result<registry::Key> key = transaction.CreateRegistryKey("Software\\T\\New\\Key");
    ASSERT_TRUE(key.ok()) << key.error().message();
    ASSERT_TRUE(transaction.SetRegistryDefault(*key, "Software\\T\\New\\Key", "new").ok());
  }

  // An installation of the previous version.
  void InstallPrevious() {
    WriteFileOrDie(Sub("apps/app/program"), "old program");
    WriteFileOrDie(Sub("desk/link"), "old link");
    WriteFileOrDie(Sub("desk/notes.txt"), "the user's");
    WriteFileOrDie(Sub("profile/Extensions/ai.sum"), "old sum");
    ASSERT_TRUE(registry_.WriteStringValue("Software\\T", "", "old value").ok());
  }

  TempDir tmp_;
  testing::ScratchRegistry registry_;
};

TEST_F(TransactionTest, RollbackPutsEverythingBack) {
  InstallPrevious();
  const std::string before = Snapshot();
  {
    Transaction transaction(Journal(), TestPlaces());
    MakeEveryChange(transaction);
    EXPECT_TRUE(fs::Lstat(Journal()).ok()) << "the journal is on disk while the run goes on";
    EXPECT_EQ(ReadFileOrMissing(Sub("desk/link")), "new link");
    const Error undo = transaction.Rollback();
    EXPECT_TRUE(undo.ok()) << undo.message();
  }
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(registry::KeyExists("Software\\T\\New").value()) << "created keys go";
  EXPECT_FALSE(fs::Lstat(Journal()).ok());
}

TEST_F(TransactionTest, CommitKeepsTheNewAndDeletesWhatWasSetAside) {
  InstallPrevious();
  Transaction transaction(Journal(), TestPlaces());
  MakeEveryChange(transaction);
  ASSERT_TRUE(transaction.Commit().ok());
  EXPECT_EQ(ReadFileOrMissing(Sub("apps/app/program")), "new program");
  EXPECT_EQ(ReadFileOrMissing(Sub("desk/link")), "new link");
  EXPECT_FALSE(fs::Lstat(Sub("profile/Extensions/ai.sum")).ok());
  EXPECT_EQ(testing::ListTree(Sub("apps")), (std::vector<std::string>{"app/", "app/program"}));
  EXPECT_EQ(testing::ListTree(Sub("desk")), (std::vector<std::string>{"link", "notes.txt"}));
  EXPECT_EQ(testing::ListTree(Sub("profile/Extensions")),
            (std::vector<std::string>{"auto/", "auto/manifest.json"}));
  EXPECT_FALSE(fs::Lstat(Journal()).ok());
}

// Played back over a machine already put back (by an earlier recovery, or
// by hand), a journal changes nothing: every undo finds that what is at its
// place is not what the run made.
TEST_F(TransactionTest, PlayingAJournalBackTwiceChangesNothing) {
  InstallPrevious();
  const std::string before = Snapshot();
  std::string journal;
  {
    Transaction killed(Journal(), TestPlaces());
    MakeEveryChange(killed);
    journal = ReadFileOrMissing(Journal());
    ASSERT_TRUE(killed.Rollback().ok());
  }
  ASSERT_EQ(Snapshot(), before);
  for (int replay = 0; replay < 2; ++replay) {
    WriteFileOrDie(Journal(), journal);
    Transaction next(Journal(), TestPlaces());
    const Error recovered = next.Recover(AnyTarget());
    ASSERT_TRUE(recovered.ok()) << recovered.message();
    EXPECT_EQ(Snapshot(), before) << replay;
    EXPECT_FALSE(fs::Lstat(Journal()).ok());
  }
}

// A commit whose journal cannot be deleted (a scanner holds it) is still a
// success; the next run finds a committed journal and puts nothing back.
TEST_F(TransactionTest, ACommitWhoseJournalStaysIsFinal) {
  InstallPrevious();
  JournalSeams seams;
  seams.delete_journal = [](const std::string&) { return Error("held by a scanner"); };
  {
    Transaction transaction(Journal(), TestPlaces(), seams);
    MakeEveryChange(transaction);
    ASSERT_TRUE(transaction.Commit().ok());
  }
  ASSERT_TRUE(fs::Lstat(Journal()).ok());
  const std::string after = Snapshot();
  Transaction next(Journal(), TestPlaces());
  const Error recovered = next.Recover(AnyTarget());
  ASSERT_TRUE(recovered.ok()) << recovered.message();
  EXPECT_EQ(Snapshot(), after);
  EXPECT_EQ(ReadFileOrMissing(Sub("apps/app/program")), "new program");
  EXPECT_FALSE(fs::Lstat(Journal()).ok());
}

// A journal whose last line was cut (a full disk, a power loss) is cut back
// to its last whole line before the undo marks go after it: an undo step
// that fails leaves a journal the next runs still read.
TEST_F(TransactionTest, ACutLastLineIsCutOffBeforeTheUndoMarks) {
  InstallPrevious();
  std::string journal;
  {
    Transaction killed(Journal(), TestPlaces());
    MakeEveryChange(killed);
    journal = ReadFileOrMissing(Journal());
    // Made while the run's files exist, so that it cannot get the number
    // of one of them once they are deleted.
    WriteFileOrDie(Sub("desk/users"), "the user's own");
    ASSERT_TRUE(killed.Rollback().ok());
  }
  // The run was killed while it wrote one more line; and the user has put
  // a file of their own where the previous shortcut was, so that putting
  // that one back fails.
  WriteFileOrDie(Journal(), journal + "aside\t" + Sub("desk/li"));
  ASSERT_TRUE(fs::RenameReplacing(Sub("desk/users"), Sub("desk/link")).ok());
  for (int run = 0; run < 2; ++run) {
    Transaction next(Journal(), TestPlaces());
    const Error err = next.Recover(AnyTarget());
    ASSERT_FALSE(err.ok()) << run;
    EXPECT_NE(err.message().find("could not put back " + Sub("desk/link")), std::string::npos)
        << err.message();
    EXPECT_EQ(err.message().find("line "), std::string::npos) << err.message();
    EXPECT_EQ(ReadFileOrMissing(Sub("desk/link")), "the user's own");
    const std::string text = ReadFileOrMissing(Journal());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("aside\t" + Sub("desk/li") + "undone"), std::string::npos);
  }
}

// What a journal may name: only the places of its own install folder and
// of the profile, desktop and registry key, their own-named siblings, and
// the folders above them that a run creates. Anything else is refused
// whole, with the line, and nothing is done.
TEST_F(TransactionTest, AJournalNamingAnythingElseIsRefusedWhole) {
  InstallPrevious();
  WriteFileOrDie(Sub("home/Documents/letter.txt"), "the user's");
  const std::string app = Sub("apps/app");
  const std::string id = "\t" + EncodeFileId(fs::IdentityOf(Sub("home/Documents")).value());
  const std::string docs = Sub("home/Documents");
  const std::string own = "0123456789abcdef";
  // A first line that is ours, so that a refused journal is seen not to
  // have been played back in part.
  const std::string first = "aside\t" + app + "\t" + app + ".kvln-removing-" + own + "\t" +
                            EncodeFileId(fs::IdentityOf(app).value()) + "\n";
  struct Case {
    std::string label;
    std::string lines;
    int line;
  };
  const Case cases[] = {
      {"a user's folder created", "create\t" + docs + id + "\n", 3},
      {"a user's folder moved", "move\t" + docs + ".kvln-new-" + own + "\t" + docs + id + "\n", 3},
      {"a user's folder set aside", "aside\t" + docs + "\t" + docs + ".kvln-removing-" + own + id +
                                        "\n",
       3},
      {"the home folder made", "mkdir\t" + Sub("home") + id + "\n", 3},
      {"a relative path", "create\tapps/app.kvln-new-" + own + id + "\n", 3},
      {"a second install folder", "create\t" + Sub("apps/other.kvln-new-") + own + id + "\n", 3},
      {"a staging name not of ours", "create\t" + app + ".kvln-new-notes" + id + "\n", 3},
      {"set aside to a name not of ours", "aside\t" + app + "\t" + docs + id + "\n", 3},
      {"a value outside the host's key", "regvalue\tSoftware\\Classes\\x\t=cmd\n", 3},
      {"a named value of the host's key", "regset\t" + TestPlaces().host_key + "\tx\t=cmd\n", 3},
      {"a value of another program's entry",
       "regset\tSoftware\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other\tDisplayName\t-\n",
       3},
      {"a file beside the install folder set aside",
       "aside\t" + Sub("apps/notes") + "\t" + Sub("apps/notes.kvln-removing-") + own + id + "\n",
       3},
      {"a key beside the host's", "regkey\tSoftware\\T\\Other\n", 3},
      {"a user's file as a leftover", "leftover\t" + docs + "/letter.txt" + id + "\n", 3},
      {"a user's folder set aside file by file",
       "asideall\t" + docs + "\t.kvln-removing-" + own + id + "\n", 3},
      {"set aside file by file without our suffix",
       "asideall\t" + app + "\t.notes" + id + "\n", 3},
      {"a user's folder removed when empty", "rmdir\t" + docs + "\n", 3},
      {"a key beside the host's removed when empty", "rmkey\tSoftware\\T\\Other\n", 3},
      {"an undone mark of a foreign line", "create\t" + docs + id + "\nundone\t2\n", 3},
  };
  for (const Case& c : cases) {
    const std::string before = Snapshot();
    const std::string text = JournalHeader(app) + first + c.lines;
    WriteFileOrDie(Journal(), text);
    Transaction next(Journal(), TestPlaces());
    const Error err = next.Recover(AnyTarget());
    ASSERT_FALSE(err.ok()) << c.label;
    EXPECT_NE(err.message().find("cannot use " + Journal()), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("line " + std::to_string(c.line) + ": "), std::string::npos)
        << c.label << ": " << err.message();
    EXPECT_EQ(ReadFileOrMissing(Journal()), text) << c.label;
    EXPECT_EQ(ReadFileOrMissing(Sub("home/Documents/letter.txt")), "the user's") << c.label;
    EXPECT_EQ(Snapshot(), before) << c.label;
  }
  // The install folder of the header itself is the entry's to judge.
  WriteFileOrDie(Journal(), JournalHeader(docs) + "create\t" + docs + ".kvln-new-" + own + id + "\n");
  Transaction next(Journal(), TestPlaces());
  const Error err = next.Recover([](const std::string& target,
                                   const std::optional<RecordedPlaces>&) -> Result<Places> {
    return Errorf("%s is a user's folder", target);
  });
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("line 1: " + docs + " is a user's folder"), std::string::npos)
      << err.message();
}

// The journal is read as a regular file of ours only: not through a link,
// not from a FIFO (which would hang the run), not past 1 MiB.
TEST_F(TransactionTest, AJournalThatIsNoFileOfOursIsRefused) {
  InstallPrevious();
  WriteFileOrDie(Sub("users-file"), JournalHeader(Sub("apps/app")));
  struct Case {
    std::string label;
    std::function<void()> plant;
  };
  std::vector<Case> cases = {
      {"2 MiB", [&] { WriteFileOrDie(Journal(), std::string(2 << 20, 'x')); }},
      {"a folder", [&] { ASSERT_TRUE(fs::MakeDirAll(Journal(), 0755).ok()); }},
  };
#ifndef _WIN32
  cases.push_back({"a link", [&] { ASSERT_TRUE(fs::Symlink(Sub("users-file"), Journal()).ok()); }});
  cases.push_back({"a FIFO", [&] { ASSERT_EQ(mkfifo(Journal().c_str(), 0600), 0); }});
#endif
  for (const Case& c : cases) {
    ASSERT_TRUE(fs::MakeDirAll(Sub("state"), 0755).ok());
    c.plant();
    const std::string before = Snapshot();
    Transaction next(Journal(), TestPlaces());
    const Error err = next.Recover(AnyTarget());
    ASSERT_FALSE(err.ok()) << c.label;
    EXPECT_NE(err.message().find("cannot use " + Journal()), std::string::npos)
        << c.label << ": " << err.message();
    EXPECT_EQ(Snapshot(), before) << c.label;
    // Nor does a run write through what is not a file.
    if (c.label != "2 MiB") {
      Transaction run(Journal(), TestPlaces());
      Result<std::string> staged = run.MakeStagingFolder(Sub("apps/app"));
      EXPECT_FALSE(staged.ok()) << c.label;
      EXPECT_EQ(ReadFileOrMissing(Sub("users-file")), JournalHeader(Sub("apps/app"))) << c.label;
    }
    ASSERT_TRUE(fs::RemoveTree(Journal()).ok());
  }
}

// What killed runs left under names of our own is deleted, whatever it is;
// anything else beside the places stays.
TEST_F(TransactionTest, LeftoversOfKilledRunsAreDeleted) {
  InstallPrevious();
  const std::string own = "0123456789abcdef";
  const std::vector<std::string> leftovers = {
      Sub("apps/app.kvln-removing-" + own + "/old/file"),
      Sub("apps/app.kvln-new-" + own + "/new/file"),
      Sub("desk/link.kvln-removing-" + own),
      Sub("desk/link.kvln-new-" + own + ".kvln-tmp-" + own),
      Sub("profile/Extensions/ai.sum.kvln-removing-" + own),
      Sub("profile/Extensions/auto.kvln-new-" + own + "/manifest.json"),
  };
  for (const std::string& leftover : leftovers) WriteFileOrDie(leftover, "left");
  WriteFileOrDie(Sub("desk/link.kvln-removing-mine"), "the user's");
  const std::string before = Snapshot();
  Transaction next(Journal(), TestPlaces());
  ASSERT_TRUE(next.Recover(AnyTarget()).ok());
  // What a run set aside stays: no journal says it may go.
  EXPECT_EQ(testing::ListTree(Sub("apps")),
            (std::vector<std::string>{"app/", "app/program", "app.kvln-removing-" + own + "/",
                                      "app.kvln-removing-" + own + "/old/",
                                      "app.kvln-removing-" + own + "/old/file"}));
  EXPECT_EQ(testing::ListTree(Sub("desk")),
            (std::vector<std::string>{"link", "link.kvln-removing-" + own,
                                      "link.kvln-removing-mine", "notes.txt"}));
  EXPECT_EQ(testing::ListTree(Sub("profile/Extensions")),
            (std::vector<std::string>{"ai.sum", "ai.sum.kvln-removing-" + own}));
}

// A committed run whose previous files could not be deleted (a program
// held one) carries them in the journal: the next run deletes them, commit
// or not, and carries them on while they stay held; no run deletes a set
// aside file without that word.
TEST_F(TransactionTest, WhatCouldNotBeDeletedIsCarriedByTheJournal) {
  InstallPrevious();
  const std::string aside_file = Sub("apps/app.kvln-removing-0123456789abcdef");
  Transaction transaction(Journal(), TestPlaces());
  std::string aside;
  ASSERT_TRUE(transaction.SetAside(Sub("desk/link"), &aside).ok());
  WriteFileOrDie(aside_file, "set aside by no journal");
  {
    // Held by another program through this commit and the next run.
    testing::FileFaults held(fs::RetriedOp::kDelete, 1 << 20, LastElement(aside));
    ASSERT_TRUE(transaction.Commit().ok());
    EXPECT_EQ(ReadFileOrMissing(aside), "old link");
    EXPECT_NE(ReadFileOrMissing(Journal()).find("\nleftover\t" + aside + "\t"),
              std::string::npos);

    Transaction next(Journal(), TestPlaces());
    ASSERT_TRUE(next.Recover(AnyTarget()).ok());
    ASSERT_TRUE(next.Rollback().ok());
    EXPECT_EQ(ReadFileOrMissing(aside), "old link");
    EXPECT_NE(ReadFileOrMissing(Journal()).find("\nleftover\t" + aside + "\t"),
              std::string::npos);
  }
  Transaction last(Journal(), TestPlaces());
  ASSERT_TRUE(last.Recover(AnyTarget()).ok());
  ASSERT_TRUE(last.Commit().ok());
  EXPECT_FALSE(fs::Lstat(aside).ok());
  EXPECT_FALSE(fs::Lstat(Journal()).ok());
  EXPECT_EQ(ReadFileOrMissing(aside_file), "set aside by no journal");
}

// A leftover set aside where an earlier run's desktop was (moved since) is
// still the journal's to delete: it carries one of our names.
TEST_F(TransactionTest, ALeftoverAtAnEarlierPlaceIsStillDeleted) {
  const std::string own = "0123456789abcdef";
  const std::string leftover = Sub("old desk/link.kvln-removing-" + own);
  WriteFileOrDie(leftover, "old link");
  WriteFileOrDie(Sub("old desk/notes.txt"), "the user's");
  WriteFileOrDie(Journal(), JournalHeader(Sub("apps/app")) + "leftover\t" + leftover + "\t" +
                                EncodeFileId(fs::IdentityOf(leftover).value()) + "\n");
  Transaction next(Journal(), TestPlaces());
  const Error err = next.Recover(AnyTarget());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(testing::ListTree(Sub("old desk")), std::vector<std::string>{"notes.txt"});
  EXPECT_FALSE(fs::Lstat(Journal()).ok());
}

// An undo step that fails does not stop the others, and the message says
// where the previous content is kept: under a name no later sweep deletes,
// so that the next run goes on without losing it.
TEST_F(TransactionTest, AFailedUndoNamesWhereThePreviousContentIs) {
  InstallPrevious();
  Transaction transaction(Journal(), TestPlaces());
  Result<std::string> staged = transaction.MakeStagingFolder(Sub("apps/app"));
  ASSERT_TRUE(staged.ok());
  ASSERT_TRUE(transaction.PutInPlace(*staged, Sub("apps/app")).ok());
  ASSERT_TRUE(transaction
                  .ReplaceFile(Sub("desk/link"),
                               [](const std::string& beside) {
                                 WriteFileOrDie(beside, "new link");
                                 return Error();
                               })
                  .ok());
  // Someone else's folder now stands where the previous tree goes back.
  ASSERT_TRUE(fs::Rename(Sub("apps/app"), Sub("apps/moved")).ok());
  WriteFileOrDie(Sub("apps/app/theirs"), "theirs");
  const Error err = transaction.Rollback();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("could not put back " + Sub("apps/app")), std::string::npos)
      << err.message();
  EXPECT_NE(err.message().find("what was there is kept in " + Sub("apps/app.previous-")),
            std::string::npos)
      << err.message();
  EXPECT_EQ(ReadFileOrMissing(Sub("apps/app/theirs")), "theirs");
  EXPECT_EQ(ReadFileOrMissing(Sub("desk/link")), "old link") << "the other steps still ran";
  EXPECT_FALSE(fs::Lstat(Journal()).ok()) << "nothing is left for the next run to do";
  std::vector<std::string> previous;
  for (const std::string& entry : testing::ListTree(Sub("apps"))) {
    if (entry.rfind("app.previous-", 0) == 0) previous.push_back(entry);
  }
  EXPECT_EQ(previous.size(), 2u) << "the previous tree and its file";

  const std::vector<std::string> left = testing::ListTree(Sub("apps"), true);
  Transaction next(Journal(), TestPlaces());
  ASSERT_TRUE(next.Recover(AnyTarget()).ok());
  EXPECT_EQ(testing::ListTree(Sub("apps"), true), left);
}

// After a kill, the user deleted the new install folder and made one of
// their own at its place, which the file system gave the same number
// (ext4 reuses inodes): a recovery leaves it alone, and does not move it to
// the run's staging name, where the sweep of leftovers would delete it.
TEST_F(TransactionTest, AFolderMadeAgainWithTheRunsNumberIsNotTheRuns) {
  const std::string app = Sub("apps/app");
  const std::string aside = app + ".kvln-removing-0123456789abcdef";
  const std::string staged = app + ".kvln-new-0123456789abcdef";
  WriteFileOrDie(JoinPath({aside, "program"}), "old program");
  WriteFileOrDie(JoinPath({staged, "program"}), "new program");
  const fs::FileId old_id = fs::IdentityOf(aside).value();
  const fs::FileId new_id = fs::IdentityOf(staged).value();
  if (new_id.birth == 0 && new_id.generation == 0) {
    GTEST_SKIP() << "no birth time nor generation here (Wine reports none)";
  }
  ASSERT_TRUE(fs::Rename(staged, app).ok());
  WriteFileOrDie(Journal(), JournalHeader(app) + "aside\t" + app + "\t" + aside + "\t" +
                                EncodeFileId(old_id) + "\nmove\t" + staged + "\t" + app + "\t" +
                                EncodeFileId(new_id) + "\n");

  // Later than the run's, as a user's would be: a birth time ticks more
  // coarsely than it reads. Folders that get another number are kept
  // (elsewhere), so that the lowest free numbers are used up until ours
  // comes back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::MakeDir(Sub("others"), 0755).ok());
  ASSERT_TRUE(fs::RemoveTree(app).ok());
  constexpr int kTries = 200;
  bool same_number = false;
  for (int i = 0; i < kTries && !same_number; ++i) {
    ASSERT_TRUE(fs::MakeDir(app, 0755).ok());
    const fs::FileId again = fs::IdentityOf(app).value();
    same_number = again.volume == new_id.volume && again.file == new_id.file &&
                  again.file_high == new_id.file_high;
    if (!same_number) {
      ASSERT_TRUE(fs::Rename(app, Sub("others/" + std::to_string(i))).ok());
    }
  }
  if (!same_number) GTEST_SKIP() << "the number came back in none of " << kTries << " tries";
  WriteFileOrDie(JoinPath({app, "letter.txt"}), "the user's");

  Transaction next(Journal(), TestPlaces());
  (void)next.Recover(AnyTarget());
  EXPECT_EQ(testing::ListTree(app), (std::vector<std::string>{"letter.txt"}));
  EXPECT_EQ(ReadFileOrMissing(JoinPath({app, "letter.txt"})), "the user's");
  EXPECT_FALSE(fs::Lstat(staged).ok());
  // The previous install folder is kept, under a name beside its place.
  int previous = 0;
  for (const std::string& entry : testing::ListTree(Sub("apps"))) {
    if (ReadFileOrMissing(Sub("apps/" + entry)) == "old program") ++previous;
  }
  EXPECT_EQ(previous, 1);
}

// A journal of a run of the previous version, killed before the user
// updated the installer, names identities by their number alone: it is
// played back as that version would.
TEST_F(TransactionTest, AJournalOfThePreviousVersionIsPlayedBack) {
  const std::string app = Sub("apps/app");
  const std::string aside = app + ".kvln-removing-0123456789abcdef";
  const std::string staged = app + ".kvln-new-0123456789abcdef";
  WriteFileOrDie(JoinPath({aside, "program"}), "old program");
  WriteFileOrDie(JoinPath({staged, "program"}), "new program");
  const auto number_only = [](const std::string& path) {
    const fs::FileId id = fs::IdentityOf(path).value();
    std::ostringstream text;
    text << std::hex << id.volume << ':' << id.file;
    return text.str();
  };
  const std::string journal = JournalHeader(app) + "aside\t" + app + "\t" + aside + "\t" +
                              number_only(aside) + "\nmove\t" + staged + "\t" + app + "\t" +
                              number_only(staged) + "\n";
  ASSERT_TRUE(fs::Rename(staged, app).ok());
  WriteFileOrDie(Journal(), journal);

  Transaction next(Journal(), TestPlaces());
  const Error recovered = next.Recover(AnyTarget());
  ASSERT_TRUE(recovered.ok()) << recovered.message();
  EXPECT_EQ(testing::ListTree(Sub("apps")), (std::vector<std::string>{"app/", "app/program"}));
  EXPECT_EQ(ReadFileOrMissing(JoinPath({app, "program"})), "old program");
  EXPECT_FALSE(fs::Lstat(Journal()).ok());
}

}  // namespace
}  // namespace kvln::installer
