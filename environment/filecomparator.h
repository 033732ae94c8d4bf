// File comparators: whether two files of one file type have the same content.
//
// Comparators are registered by the file type they handle in one process-wide registry;
// `SCompareFiles` asks the comparator of the two files' type, else the one registered for type 0,
// which is the byte-wise `TGenericFileComparator` that the framework start-up registers.
//
//   TFileComparator::Register(new TGenericFileComparator);
//   if (TFileComparator::SCompareFiles(installed, downloaded, false)) { ... }
//
// Every failure of a comparison answers false: missing files, folders, different types, no
// comparator, unreadable files.
// Lifetime: the registry holds a counted reference to every comparator until the process ends.
// Thread-safety: the registry is filled at start-up on the main thread and only read afterwards;
// comparisons share nothing.
#pragma once

#include <cstdint>

#include "core/ptr.h"
#include "environment/directory.h"

namespace kestrix {

class TFileComparator : public TForgetable {
public:
  // The row of the file-type table the comparator handles.
  virtual int32_t GetFileType() = 0;
  // Whether the two files have the same content; the option's meaning is the comparator's own.
  virtual bool Compare(const TFileDesc& first, const TFileDesc& second, bool option) = 0;

  // Enters the comparator under its file type; one registered before for that type is released.
  static void Register(TFileComparator* comparator);
  // The comparator registered for the type; null when there is none.
  static TFileComparator* SFind(int32_t fileType);
  // Whether two existing files of one type compare equal by their type's comparator (or type
  // 0's); false for every failure.
  static bool SCompareFiles(const TFileDesc& first, const TFileDesc& second, bool option);
};

// The byte-wise comparator of type 0: equal sizes and equal bytes, read in step so that the
// comparison stops at the first differing block. The option is ignored.
class TGenericFileComparator : public TFileComparator {
public:
  int32_t GetFileType() override { return 0; }
  bool Compare(const TFileDesc& first, const TFileDesc& second, bool option) override;
};

} // namespace kestrix
