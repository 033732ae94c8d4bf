// The components of the file database besides its metadata keys: the cleanup sweep, the optimizer
// statistics and the label components that register the browser's queries. Each is a member of
// `TFileDatabase`, constructed with a pointer to it, and added to its component list in the order
// of the members.
//
// Thread-safety: the thread of the owning database. Lifetime: that of the owning database, which
// the components observe through a plain pointer.
#pragma once

#include "library/databasecomponent.h"

namespace kestrix {

class TFileDatabase;

// What every component of the file database holds: its owner (not owned).
class TFileDbComponent : public TNoopDatabaseComponent {
public:
  explicit TFileDbComponent(TFileDatabase* owner) : mOwner(owner) {}
  TFileDatabase* GetOwner() const { return mOwner; }

protected:
  ~TFileDbComponent() = default;

private:
  TFileDatabase* mOwner;
};

class TFileDbCleanup final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

class TSoundsLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

class TDevicesLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

class TByFileTypeLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

class TAllResultsLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

class TMatchFilesDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

class TM4KLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

class TDrumsLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

class TPluginsLabelDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

class TFetchUserFolderDbComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

class TOptimizerStatsComponent final : public TFileDbComponent {
public:
  using TFileDbComponent::TFileDbComponent;
};

} // namespace kestrix
