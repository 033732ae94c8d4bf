// Documents' walks over their compounds: each walk tells every compound of its part of the document
// once, and a prepare hook anywhere in the tree runs once before the models are taken.
#include "tests/documents/documentfiles.h"

namespace kestrix {
namespace {

// The fixture of every document test program, under this file's group name.
class DocumentWalks : public DocumentFiles {};

// Every compound of a document read is told once by the walk from each list entry at or above it
// and once by the walk over the whole document, whatever compounds without such a hook lie
// around it, also below a compound that a hook brought in whole during the read.
// A crate (adopting the waiting crate when read, if told to) holding the entries.
TPtr<ACompound> MakeCrate(bool adopt, const std::vector<TPtr<ACompound>>& nested) {
  TPtr<ACompound> made = SMakeCompound<TCrate>();
  static_cast<TCrate&>(*made).mAdopt = adopt;
  for (const TPtr<ACompound>& entry : nested) {
    static_cast<TCrate&>(*made).Nested().AddLast(entry.Get());
  }
  return made;
}

TPtr<ACompound> MakeShelf(const std::vector<TPtr<ACompound>>& entries) {
  TPtr<ACompound> made = SMakeCompound<TShelf>();
  for (const TPtr<ACompound>& entry : entries) {
    static_cast<TShelf&>(*made).Crates().AddLast(entry.Get());
  }
  return made;
}

// The shelf's entry at the path's first index, then the entry at each further index of the
// crate's nested list.
ACompound& EntryAt(const ACompound& shelf, const std::vector<int32_t>& path) {
  ACompound* found = static_cast<const TShelf&>(shelf).Crates().GetAt(path[0]);
  for (size_t step = 1; step < path.size(); ++step) {
    found = static_cast<const TCrate&>(*found).Nested().GetAt(path[step]);
  }
  return *found;
}

TEST_F(DocumentWalks, EveryCompoundIsToldOnceByEachWalkOverItsPartOfTheDocument) {
  const auto crate = &MakeCrate;
  const auto shelf = &MakeShelf;
  const auto at = [](const ACompound& read, const std::vector<int32_t>& path) {
    return static_cast<const TNoted&>(EntryAt(read, path)).mNotices;
  };
  const struct {
    TPtr<ACompound> document;
    int32_t adopter;
    // Noted compounds of the document read (entry paths) and the notices each gets.
    std::vector<std::pair<std::vector<int32_t>, int32_t>> noted;
  } cases[] = {
      {shelf({crate(false, {}), SMakeCompound<TNoted>(), SMakeCompound<TNotedHeir>(),
              crate(false, {crate(false, {}), SMakeCompound<TNoted>()}), crate(true, {})}),
       4,
       {{{1}, 2}, {{2}, 2}, {{3, 1}, 3}}},
      {shelf({crate(false, {crate(false, {})}), crate(true, {})}), 1, {}},
  };
  for (const auto& c : cases) {
    // The waiting crate holds a noted compound that no walk has seen yet.
    TCrate::sWaiting = crate(false, {SMakeCompound<TNoted>()});
    const ACompound* const waiting = static_cast<TCrate&>(*TCrate::sWaiting).Nested().GetAt(0);
    const TPtr<ACompound> read = ReadBytes(BinaryOf(*c.document), "Shelf");
    ASSERT_NE(read.Get(), nullptr);
    const auto& adopter =
        static_cast<const TCrate&>(*static_cast<TShelf&>(*read).Crates().GetAt(c.adopter));
    ASSERT_NE(adopter.mpAdopted.GetObject(), nullptr);
    EXPECT_EQ(static_cast<const TNoted*>(waiting)->mNotices, 2) << c.adopter;
    for (const auto& [path, notices] : c.noted) {
      EXPECT_EQ(at(*read, path), notices) << path.size();
    }
  }
}

// A compound that prepares itself for a save, at the root or after any number of compounds that
// do not, is prepared once before the models of the document are taken: what it attaches is
// stored and read back. One in a member that is not saved is neither prepared nor stored.
TEST_F(DocumentWalks, APrepareHookAnywhereInTheTreeRunsOnceBeforeTheModelsAreTaken) {
  const auto prepared = [] { return SMakeCompound<TPrepared>(); };
  const struct {
    TPtr<ACompound> document;
    // The entry paths of the hooks, in the order of the shelf's entries.
    std::vector<std::vector<int32_t>> hooks;
  } cases[] = {
      {MakeShelf({prepared()}), {{0}}},
      {MakeShelf({MakeCrate(false, {}), MakeCrate(false, {MakeCrate(false, {}), prepared()})}),
       {{1, 1}}},
      {MakeShelf({MakeCrate(false, {prepared()}), MakeCrate(false, {}), prepared()}),
       {{0, 0}, {2}}},
  };
  for (const auto& c : cases) {
    const TPtr<ACompound> read = ReadBytes(BinaryOf(*c.document), "Shelf");
    ASSERT_NE(read.Get(), nullptr);
    for (const std::vector<int32_t>& path : c.hooks) {
      EXPECT_EQ(static_cast<TPrepared&>(EntryAt(*c.document, path)).mPrepared, 1) << path.size();
      EXPECT_EQ(static_cast<TPrepared&>(EntryAt(*read, path)).Made(), 1) << path.size();
    }
  }
  const TPtr<TPrepared> unsaved(static_cast<TPrepared*>(prepared().Get()));
  const TPtr<ACompound> adopter = MakeCrate(false, {});
  static_cast<TCrate&>(*adopter).mpAdopted.Attach(unsaved.Get());
  const TPtr<ACompound> read = ReadBytes(BinaryOf(*MakeShelf({adopter})), "Shelf");
  EXPECT_EQ(unsaved->mPrepared, 0);
  EXPECT_EQ(static_cast<const TCrate&>(EntryAt(*read, {0})).mpAdopted.GetObject(), nullptr);
}

} // namespace
} // namespace kestrix
