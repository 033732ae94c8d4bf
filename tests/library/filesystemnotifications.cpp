// The notification hub of the library file system.
#include "library/filesystemnotifications.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/assert.h"

namespace kestrix {
namespace {

using TEvents = std::vector<std::string>;

// Records every notification as "<name>:<event>" in a shared list.
class TRecordingObserver : public TFileSystemObserver {
public:
  // The list is kept by reference so that several observers write into one sequence and their
  // relative order can be checked. It must outlive the observer.
  TRecordingObserver(std::string name, TEvents& events, bool libraryOnly = false)
      : mName(std::move(name)), mEvents(events), mLibraryOnly(libraryOnly) {}

  bool WantsLibraryFilesOnly() override { return mLibraryOnly; }
  void OnFileRemoved(int32_t id, const TString& path, bool isFolder) override {
    // The suffix appears for folders only: id 3 at /m/x/ gives "removed 3 /m/x/ folder", while a
    // file gives just the id and path.
    Record("removed " + std::to_string(id) + " " + path.ToUtf8StdString() +
           (isFolder ? " folder" : ""));
  }
  void OnFileAdded(int32_t id, bool isRename) override {
    // Recorded before the hook runs, so the event is in the list ahead of anything the hook
    // causes.
    Record("added " + std::to_string(id) + (isRename ? " rename" : ""));
    // The hook is optional, and calling an empty std::function would throw.
    if (onAdded) {
      onAdded();
    }
  }
  void OnMetadataChanged(int32_t id, const TMetadataReadResult& changes) override {
    // Only the number of added values is written, not their content: one text value gives 1, an
    // empty result gives 0.
    Record("metadata " + std::to_string(id) + " " + std::to_string(changes.GetAddedValueTotal()));
  }
  void OnLibraryChanged() override { Record("library"); }
  void OnBeginUpdate() override { Record("begin"); }
  void OnEndUpdate() override { Record("end"); }
  void OnVolumeMounted(const TString& path) override {
    Record("mounted " + path.ToUtf8StdString());
  }
  void OnVolumeUnmounted(const TString& path) override {
    Record("unmounted " + path.ToUtf8StdString());
  }

  // Lets a test change registrations or destroy observers while the hub is in the middle of
  // delivering an event.
  std::function<void()> onAdded;

private:
  void Record(const std::string& event) { mEvents.push_back(mName + ":" + event); }

  std::string mName;
  TEvents& mEvents;
  bool mLibraryOnly;
};

class FileSystemNotifications : public ::testing::Test {
protected:
  // The caller's TPtr keeps the observer alive. Tests hand the hub a plain pointer, so clearing
  // that TPtr destroys the observer even while it is registered.
  TPtr<TRecordingObserver> Make(const std::string& name, bool libraryOnly = false) {
    return new TRecordingObserver(name, mEvents, libraryOnly);
  }

  TEvents mEvents;
  TPtr<TFileSystemNotifications> mHub = new TFileSystemNotifications;
};

TEST_F(FileSystemNotifications, EveryEventReachesTheObserversInRegistrationOrder) {
  TPtr<TRecordingObserver> a = Make("a");
  TPtr<TRecordingObserver> b = Make("b");
  mHub->AddObserver(a.Get());
  mHub->AddObserver(b.Get());
  TMetadataReadResult changes;
  changes.AddTextValue(KMetadataArtist, TString("x"));
  // The last argument says whether the file lies below the library, and the one before it marks a
  // folder. Neither observer here asks for library files only, so both values of the last flag
  // reach them.
  mHub->NotifyRemoved(3, TString("/m/x/"), true, true);
  mHub->NotifyChanged(4, true, false);
  mHub->NotifyMetadataChanged(5, changes, false);
  mHub->NotifyRefreshAll();
  // The hub also serves as the receiver of volume changes from the system, so these calls go
  // through that interface and must come out as mounted and unmounted events.
  IOsVolumeChangesObserver& volumes = *mHub;
  volumes.VolumeMounted(TString("/media/usb"));
  volumes.VolumeUnmounted(TString("/media/usb"));
  EXPECT_EQ(mEvents,
            (TEvents{"a:removed 3 /m/x/ folder", "b:removed 3 /m/x/ folder", "a:added 4 rename",
                     "b:added 4 rename", "a:metadata 5 1", "b:metadata 5 1", "a:library",
                     "b:library", "a:mounted /media/usb", "b:mounted /media/usb",
                     "a:unmounted /media/usb", "b:unmounted /media/usb"}));
}

TEST_F(FileSystemNotifications, LibraryOnlyObserversGetFileEventsBelowTheLibraryOnly) {
  TPtr<TRecordingObserver> all = Make("all");
  TPtr<TRecordingObserver> library = Make("lib", true);
  mHub->AddObserver(library.Get());
  mHub->AddObserver(all.Get());
  // This and the next two events carry false for the library flag and reach only "all". Event 4
  // carries true and reaches both, "lib" first because it was registered first.
  mHub->NotifyChanged(1, false, false);
  mHub->NotifyRemoved(2, TString("/a"), false, false);
  mHub->NotifyMetadataChanged(3, TMetadataReadResult(), false);
  mHub->NotifyChanged(4, false, true);
  // Refresh, batch and volume events carry no library flag, so the filter does not apply and both
  // observers get them.
  mHub->NotifyRefreshAll();
  mHub->BeginBatch();
  mHub->EndBatch();
  mHub->VolumeMounted(TString("/v"));
  EXPECT_EQ(mEvents, (TEvents{"all:added 1", "all:removed 2 /a", "all:metadata 3 0", "lib:added 4",
                              "all:added 4", "lib:library", "all:library", "lib:begin", "all:begin",
                              "lib:end", "all:end", "lib:mounted /v", "all:mounted /v"}));
}

TEST_F(FileSystemNotifications, ADestroyedObserverGetsNothingAndItsEntryGoesWithTheNextRemoval) {
  TPtr<TRecordingObserver> stays = Make("stays");
  TPtr<TRecordingObserver> goes = Make("goes");
  TPtr<TRecordingObserver> other = Make("other");
  mHub->AddObserver(goes.Get());
  mHub->AddObserver(stays.Get());
  mHub->AddObserver(other.Get());
  // Drops the only reference without telling the hub, which must notice by itself that the entry
  // is dead.
  goes = nullptr;
  mHub->NotifyRefreshAll();
  EXPECT_EQ(mEvents, (TEvents{"stays:library", "other:library"}));
  // The result is the number of entries left. Of the three, the requested one and the dead one
  // both go, which leaves 1.
  EXPECT_EQ(mHub->RemoveObserver(other.Get()), 1);
}

TEST_F(FileSystemNotifications, OnlyTheOutermostBatchReachesTheObservers) {
  TPtr<TRecordingObserver> a = Make("a");
  mHub->AddObserver(a.Get());
  mHub->BeginBatch();
  mHub->BeginBatch();
  TPtr<TRecordingObserver> late = Make("late");
  // Joining during an open batch brings the observer a begin at once, so the end it gets later has
  // a partner. It is a single begin although the depth is 2.
  mHub->AddObserver(late.Get());
  mHub->EndBatch();
  EXPECT_EQ(mHub->GetBatchDepth(), 1);
  mHub->EndBatch();
  // Sends the begin directly to the observers without counting it, so the depth stays 0
  // afterwards.
  mHub->NotifyBatchState(true);
  EXPECT_EQ(mHub->GetBatchDepth(), 0);
  EXPECT_EQ(mEvents,
            (TEvents{"a:begin", "late:begin", "a:end", "late:end", "a:begin", "late:begin"}));
}

TEST_F(FileSystemNotifications, AnUnpairedEndLeavesTheDepthAtZero) {
  TPtr<TRecordingObserver> a = Make("a");
  mHub->AddObserver(a.Get());
  {
    // The unpaired end triggers an assertion. The mute covers only this call, so assertions in the
    // rest of the test are still reported.
    const TAssertHandlerMuteScope mute;
    mHub->EndBatch();
  }
  // If the depth fell to -1, the next begin would bring it to 0 and no longer count as the
  // outermost one.
  EXPECT_EQ(mHub->GetBatchDepth(), 0);
  mHub->BeginBatch();
  mHub->EndBatch();
  EXPECT_EQ(mEvents, (TEvents{"a:begin", "a:end"}));
}

TEST_F(FileSystemNotifications, AnObserverRegisteredTwiceHearsTwiceAndOneRemovalDropsBoth) {
  TPtr<TRecordingObserver> a = Make("a");
  TPtr<TRecordingObserver> b = Make("b");
  mHub->AddObserver(a.Get());
  mHub->AddObserver(b.Get());
  mHub->AddObserver(a.Get());
  mHub->NotifyChanged(7, false, true);
  // Both entries of a go in one call, and the returned 1 is the remaining entry of b.
  EXPECT_EQ(mHub->RemoveObserver(a.Get()), 1);
  mHub->NotifyChanged(8, false, true);
  EXPECT_EQ(mEvents, (TEvents{"a:added 7", "b:added 7", "a:added 7", "b:added 8"}));
}

TEST_F(FileSystemNotifications, AnObserverMayRemoveItselfAndAddAnotherInACallback) {
  TPtr<TRecordingObserver> first = Make("first");
  TPtr<TRecordingObserver> second = Make("second");
  TPtr<TRecordingObserver> added = Make("added");
  mHub->AddObserver(first.Get());
  mHub->AddObserver(second.Get());
  first->onAdded = [&] {
    // The hub is still delivering event 1 here, so removing the current entry must not make it
    // skip second.
    mHub->RemoveObserver(first.Get());
    for (int i = 0; i < 20; ++i) {
      mHub->AddObserver(added.Get()); // grows the live vector well past its capacity
    }
    // One removal drops all twenty entries, and the single new registration makes added hear event
    // 2 once.
    mHub->RemoveObserver(added.Get());
    mHub->AddObserver(added.Get());
    first->onAdded = nullptr;
  };
  mHub->NotifyChanged(1, false, true);
  mHub->NotifyChanged(2, false, true);
  // An observer added during an event is not part of that event: added misses 1 and hears 2.
  EXPECT_EQ(mEvents,
            (TEvents{"first:added 1", "second:added 1", "second:added 2", "added:added 2"}));
}

TEST_F(FileSystemNotifications, AnObserverDestroyedByAnEarlierOneInTheSameEventIsSkipped) {
  TPtr<TRecordingObserver> first = Make("first");
  TPtr<TRecordingObserver> second = Make("second");
  mHub->AddObserver(first.Get());
  mHub->AddObserver(second.Get());
  // Destroys second after delivery has begun but before its turn, so the hub has to check that
  // each observer is alive right before calling it, not just once at the start.
  first->onAdded = [&] { second = nullptr; };
  mHub->NotifyChanged(1, false, true);
  EXPECT_EQ(mEvents, (TEvents{"first:added 1"}));
}

} // namespace
} // namespace kestrix
