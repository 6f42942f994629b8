#include "cmds/installer/transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmds/installer/journal.h"
#include "cmds/installer/test_session.h"
#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/registry.h"
#include "libs/platform/testing/scratch_registry.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::installer {
namespace {

using testing::ReadFileOrMissing;
using testing::TempDir;
using testing::WriteFileOrDie;

using Kind = Change::Kind;
const Change kEveryKind[] = {
    {.kind = Kind::kMadeDir, .path = "C:\\Users\\a b\\AppData"},
    {.kind = Kind::kCreated, .path = "/home/u/x.kvln-new-0123456789abcdef"},
    {.kind = Kind::kMoved, .path = "/a/new", .to = "/a/target"},
    {.kind = Kind::kSetAside,
     .path = "/a/target",
     .to = "/a/target.kvln-removing-0123456789abcdef"},
    {.kind = Kind::kMadeKey, .path = "Software\\Vendor"},
    {.kind = Kind::kSetValue, .path = "Software\\Vendor\\Host"},
    {.kind = Kind::kSetValue,
     .path = "Software\\Vendor\\Host",
     .had_value = true,
     .old_value = "C:\\old\\m.json"},
    // Bytes that would break the line structure, and the escape byte itself.
    {.kind = Kind::kSetAside, .path = "/odd/tab\there\nnew line 100%", .to = "/odd/\x7f\x01%41"},
    {.kind = Kind::kSetValue, .path = "K", .had_value = true},
};

TEST(JournalTest, EveryChangeReadsBackAsWritten) {
  std::string text = JournalHeader();
  for (const Change& change : kEveryKind) text += EncodeChange(change);
  Result<std::vector<Change>> parsed = ParseJournal(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_EQ(parsed->size(), std::size(kEveryKind));
  for (size_t i = 0; i < parsed->size(); ++i) EXPECT_EQ((*parsed)[i], kEveryKind[i]) << i;

  // A kill while a line was written: the line's change was never made. At
  // every cut the changes before it read back, and nothing else.
  for (size_t cut = 0; cut < text.size(); ++cut) {
    Result<std::vector<Change>> partial = ParseJournal(text.substr(0, cut));
    ASSERT_TRUE(partial.ok()) << cut << ": " << partial.error().message();
    const size_t whole_lines = std::count(text.begin(), text.begin() + cut, '\n');
    EXPECT_EQ(partial->size(), whole_lines == 0 ? 0 : whole_lines - 1) << cut;
  }
}

// An undo cut short goes on where it stopped: the changes marked undone are
// no longer pending, and each pending one keeps its number.
TEST(JournalTest, UndoneChangesAreNoLongerPending) {
  std::string text = JournalHeader();
  for (const Change& change : kEveryKind) text += EncodeChange(change);
  text += EncodeUndone(9) + EncodeUndone(8) + EncodeUndone(2);
  Result<std::vector<Change>> pending = ParseJournal(text);
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  std::vector<size_t> numbers;
  for (const Change& change : *pending) numbers.push_back(change.number);
  EXPECT_EQ(numbers, (std::vector<size_t>{1, 3, 4, 5, 6, 7}));
  EXPECT_EQ((*pending)[1], kEveryKind[2]);
}

TEST(JournalTest, AnythingElseIsUnreadable) {
  const std::string header = JournalHeader();
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"kvln-journal 2\n", "line 1: "},
      {"something else\n", "line 1: "},
      {"garbage", "line 1: "},
      {header + "remove\t/x\n", "line 2: an unknown change"},
      {header + "mkdir\n", "line 2: \"mkdir\" with the wrong number of fields"},
      {header + "move\t/a\n", "line 2: \"move\" with the wrong number of fields"},
      {header + "mkdir\t/a\t/b\n", "line 2: \"mkdir\" with the wrong number of fields"},
      {header + "mkdir\t\n", "line 2: \"mkdir\" of an empty path"},
      {header + "aside\t/a\t\n", "line 2: \"aside\" to an empty path"},
      {header + "mkdir\t/a%4\n", "line 2: an escape cut short"},
      {header + "mkdir\t/a%4g\n", "line 2: an escape that is not"},
      {header + "mkdir\t/a%4a\n", "line 2: an escape that is not"},
      {header + "mkdir\t/a\r\n", "line 2: a control byte"},
      {header + "regvalue\tK\tx\n", "line 2: a registry value that is neither"},
      {header + "mkdir\t/a\n\n", "line 3: an unknown change"},
      {header + "mkdir\t/a\nundone\t2\n", "line 3: an undone change that is not in the journal"},
      {header + "undone\t0\n", "line 2: an undone change that is not in the journal"},
      {header + "mkdir\t/a\nundone\t1x\n", "line 3: an undone change that is not a number"},
      {header + "mkdir\t/a\nundone\t\n", "line 3: an undone change that is not a number"},
  };
  for (const Case& c : cases) {
    Result<std::vector<Change>> parsed = ParseJournal(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().message().rfind(c.error, 0), 0u) << parsed.error().message();
  }
}

// The changes one transaction makes, on a small tree, then undone.
class TransactionTest : public ::testing::Test {
 protected:
  std::string Sub(const std::string& relative) { return tmp_.Sub(relative); }
  std::string Journal() { return JournalPathFor(Sub("apps/app")); }

  TempDir tmp_;
  testing::ScratchRegistry registry_;
};

TEST_F(TransactionTest, RollbackPutsEverythingBack) {
  WriteFileOrDie(Sub("apps/app/program"), "old program");
  WriteFileOrDie(Sub("desk/link"), "old link");
  ASSERT_TRUE(registry_.WriteStringValue("Software\\T", "", "old value").ok());
  const std::string journal = Journal();
  {
    Transaction transaction(journal);
    Result<std::string> staged = transaction.MakeStagingFolder(Sub("apps/app"));
    ASSERT_TRUE(staged.ok()) << staged.error().message();
    EXPECT_EQ(ParentPath(*staged), Sub("apps"));
    WriteFileOrDie(JoinPath({*staged, "program"}), "new program");
    ASSERT_TRUE(transaction.PutInPlace(*staged, Sub("apps/app")).ok());
    EXPECT_EQ(ReadFileOrMissing(Sub("apps/app/program")), "new program");
    ASSERT_TRUE(transaction.MakeDirs(Sub("profile/a/b")).ok());
    ASSERT_TRUE(transaction.WillWriteFile(Sub("desk/link")).ok());
    WriteFileOrDie(Sub("desk/link"), "new link");
    ASSERT_TRUE(transaction.WillSetRegistryDefault("Software\\T\\New\\Key").ok());
    ASSERT_TRUE(transaction.WillSetRegistryDefault("Software\\T").ok());
    ASSERT_TRUE(registry_.WriteStringValue("Software\\T\\New\\Key", "", "new").ok());
    ASSERT_TRUE(registry_.WriteStringValue("Software\\T", "", "new value").ok());
    EXPECT_TRUE(fs::Lstat(journal).ok()) << "the journal is on disk while the run goes on";
    const Error undo = transaction.Rollback();
    EXPECT_TRUE(undo.ok()) << undo.message();
  }
  EXPECT_EQ(ReadFileOrMissing(Sub("apps/app/program")), "old program");
  EXPECT_EQ(ReadFileOrMissing(Sub("desk/link")), "old link");
  EXPECT_FALSE(fs::Lstat(Sub("profile")).ok()) << "created folders go";
  EXPECT_EQ(registry_.ReadStringValue("Software\\T", "").value(), "old value");
  EXPECT_FALSE(registry::KeyExists("Software\\T\\New").value()) << "created keys go";
  EXPECT_FALSE(fs::Lstat(journal).ok());
  EXPECT_EQ(fs::ReadDir(Sub("apps"))->size(), 1u) << "nothing of ours is left beside the target";
  EXPECT_EQ(fs::ReadDir(Sub("desk"))->size(), 1u);
}

TEST_F(TransactionTest, CommitDeletesWhatWasSetAsideAndTheJournal) {
  WriteFileOrDie(Sub("apps/app/program"), "old program");
  Transaction transaction(Journal());
  Result<std::string> staged = transaction.MakeStagingFolder(Sub("apps/app"));
  ASSERT_TRUE(staged.ok());
  WriteFileOrDie(JoinPath({*staged, "program"}), "new program");
  ASSERT_TRUE(transaction.PutInPlace(*staged, Sub("apps/app")).ok());
  ASSERT_TRUE(transaction.Commit().ok());
  EXPECT_EQ(ReadFileOrMissing(Sub("apps/app/program")), "new program");
  Result<std::vector<fs::DirEntry>> left = fs::ReadDir(Sub("apps"));
  ASSERT_EQ(left->size(), 1u) << left->back().name;
}

// What a killed run left is undone by the next one before it does anything;
// and the undo itself can be cut short and taken up again.
TEST_F(TransactionTest, RecoverUndoesAKilledRunEvenTwice) {
  WriteFileOrDie(Sub("apps/app/program"), "old program");
  {
    Transaction killed(Journal());
    Result<std::string> staged = killed.MakeStagingFolder(Sub("apps/app"));
    ASSERT_TRUE(staged.ok());
    WriteFileOrDie(JoinPath({*staged, "program"}), "new program");
    ASSERT_TRUE(killed.PutInPlace(*staged, Sub("apps/app")).ok());
    ASSERT_TRUE(killed.MakeDirs(Sub("profile/x")).ok());
    // Copied as it is on disk now, as a kill would leave it.
    WriteFileOrDie(Sub("journal-copy"), ReadFileOrMissing(Journal()));
    ASSERT_TRUE(killed.Rollback().ok());
  }
  // Put the machine back in the killed run's state: redo its changes.
  const std::vector<Change> changes = ParseJournal(ReadFileOrMissing(Sub("journal-copy"))).value();
  ASSERT_EQ(changes.size(), 5u);  // staging, aside, move, two profile folders
  ASSERT_TRUE(fs::MakeDir(changes[0].path, 0755).ok());
  WriteFileOrDie(JoinPath({changes[0].path, "program"}), "new program");
  ASSERT_TRUE(fs::Rename(changes[1].path, changes[1].to).ok());
  ASSERT_TRUE(fs::Rename(changes[2].path, changes[2].to).ok());
  ASSERT_TRUE(fs::MakeDir(changes[3].path, 0755).ok());
  ASSERT_TRUE(fs::MakeDir(changes[4].path, 0755).ok());
  WriteFileOrDie(Journal(), ReadFileOrMissing(Sub("journal-copy")));
  // A first recovery is cut short after the new tree went back to its
  // staging name: the journal stays and the next attempt finishes the job.
  ASSERT_TRUE(fs::Rename(changes[2].to, changes[2].path).ok());
  Transaction next(Journal());
  const Error recovered = next.Recover();
  ASSERT_TRUE(recovered.ok()) << recovered.message();
  EXPECT_EQ(ReadFileOrMissing(Sub("apps/app/program")), "old program");
  EXPECT_FALSE(fs::Lstat(Sub("profile")).ok());
  EXPECT_FALSE(fs::Lstat(Journal()).ok());
  EXPECT_EQ(fs::ReadDir(Sub("apps"))->size(), 1u);
}

#ifndef _WIN32
// A link planted at the journal's name leads nowhere: the run stops before
// its first change, and nothing is made where the link points.
TEST_F(TransactionTest, ALinkAtTheJournalsNameIsNeverFollowed) {
  WriteFileOrDie(Sub("apps/app/program"), "old program");
  const std::string users_file = Sub("users-file");
  ASSERT_TRUE(fs::Symlink(users_file, Journal()).ok());
  Transaction transaction(Journal());
  ASSERT_TRUE(transaction.Recover().ok());
  Result<std::string> staged = transaction.MakeStagingFolder(Sub("apps/app"));
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().message().rfind("cannot write the run's journal: ", 0), 0u)
      << staged.error().message();
  EXPECT_FALSE(fs::Lstat(users_file).ok());
  EXPECT_EQ(fs::ReadDir(Sub("apps"))->size(), 2u) << "the target and the link only";
}
#endif

TEST_F(TransactionTest, AnUnreadableJournalIsLeftAndNamed) {
  WriteFileOrDie(Journal(), "kvln-journal 1\nmkdir\t/x\nwhat is this\n");
  Transaction transaction(Journal());
  const Error err = transaction.Recover();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find(Journal()), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("line 3"), std::string::npos) << err.message();
  EXPECT_TRUE(fs::Lstat(Journal()).ok());
}

// An undo step that fails does not stop the others, and the message says
// where the previous content is kept.
TEST_F(TransactionTest, AFailedUndoNamesWhereThePreviousContentIs) {
  WriteFileOrDie(Sub("apps/app/program"), "old program");
  WriteFileOrDie(Sub("desk/link"), "old link");
  Transaction transaction(Journal());
  Result<std::string> staged = transaction.MakeStagingFolder(Sub("apps/app"));
  ASSERT_TRUE(staged.ok());
  ASSERT_TRUE(transaction.PutInPlace(*staged, Sub("apps/app")).ok());
  ASSERT_TRUE(transaction.WillWriteFile(Sub("desk/link")).ok());
  // Something of someone else's now stands where the previous tree goes
  // back and where the staging folder goes back.
  ASSERT_TRUE(fs::Rename(Sub("apps/app"), *staged + "-moved").ok());
  WriteFileOrDie(Sub("apps/app/theirs"), "theirs");
  WriteFileOrDie(*staged, "a file in the way");
  const Error err = transaction.Rollback();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("could not put back " + Sub("apps/app")), std::string::npos)
      << err.message();
  EXPECT_NE(err.message().find("its previous content is kept in " + Sub("apps/app.kvln-removing-")),
            std::string::npos)
      << err.message();
  EXPECT_EQ(ReadFileOrMissing(Sub("desk/link")), "old link") << "the other steps still ran";
  EXPECT_TRUE(fs::Lstat(Journal()).ok()) << "kept for the next run to try again";
}

}  // namespace
}  // namespace kvln::installer
