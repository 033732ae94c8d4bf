// Metadata readers and the process-wide registry that maps each path kind to its reader.
//
// A path kind is a row of the file-type table: for a file the type of its name, for a folder one
// of the folder kinds 66 to 69. `ReadMetadataForPath` finds the path's kind and lets that kind's
// reader fill a change set; a kind without a reader gives the empty change set. The registry also
// reports each kind's reader version, which decides whether a stored entry must be read again.
//
//   RegisterMetadataReader(new TMyReader, 1);
//   TMetadataReadResult changes;
//   ReadMetadataForPath(changes, file);
//
// Lifetime: the registry is created on first use and lives until the process ends; the framework
// exit empties it. Thread-safety: none; registration and clearing happen on the main thread at
// start-up and exit, look-ups afterwards on the thread that works on the library.
#pragma once

#include <cstdint>

#include "core/ptr.h"
#include "environment/directory.h"
#include "library/metadata.h"
#include "services/interfaceref.h"

namespace kestrix {

// A reader of the metadata of one or more path kinds; shared by counted references.
class TMetadataReader : public TForgetable {
public:
  // The reader's version; a stored scanner version that differs means "read again".
  virtual int32_t GetVersion() = 0;
  // Fills the change set for the path.
  virtual void Read(TMetadataReadResult& result, const TFileDesc& path) = 0;
};

// Look-ups in a metadata reader registry.
class IMetadataReaderRegistry {
public:
  // The reader registered for exactly that kind, or null.
  virtual TMetadataReader* FindReader(int32_t kind) = 0;
  // The version of the kind's reader; 0 when none is registered.
  virtual int32_t GetReaderVersion(int32_t kind) = 0;

protected:
  ~IMetadataReaderRegistry() = default;
};

// The process-wide registry, created on first use.
IMetadataReaderRegistry& SGetMetadataReaderRegistry();
// The process-wide registry as a counted interface reference.
void SGetMetadataReaderRegistryInterface(TInterfaceRef<IMetadataReaderRegistry>& registry);

// Sets the kind's reader (the registry takes a reference), replacing and releasing an earlier
// one. A null reader leaves the kind registered without a reader.
void RegisterMetadataReader(TMetadataReader* reader, int32_t kind);
// `FindReader` on the process-wide registry.
TMetadataReader* FindMetadataReader(int32_t kind);
// `GetReaderVersion` on the process-wide registry.
int32_t GetMetadataReaderVersion(int32_t kind);
// Removes every reader; the registry stays usable and empty.
void ClearMetadataReaderRegistry();
// Fills the change set for the path through the reader of its kind (a folder entry's folder kind,
// a file's type by its suffix); the empty change set when the kind has no reader.
void ReadMetadataForPath(TMetadataReadResult& result, const TFileDesc& path);

} // namespace kestrix
