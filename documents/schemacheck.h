// The schema check at start-up: keeps the schema file of the running version in step with the
// registered document classes.
//
// The check compares the current schema (built from the classes, documents/schema.h) with the
// file stored for the current version name, gives the current schema its translator and change
// counts (which every XML document written afterwards carries), and writes the file anew when
// the classes changed or no file exists, after asking an interaction object. It also reads every
// schema file of the Resources once, so that a damaged one is noticed at start-up.
//
//   TClassData::SInitAllClasses();     // builds the current schema
//   ASchema::SCheckAtStart();          // before any XML document is saved
//
// The check runs once on the main thread during start-up; it and its objects take no locks. With
// the two shipped interactions a changed, missing or unreadable schema ends the process.
#pragma once

#include <cstdint>

#include "core/object.h"
#include "core/string.h"
#include "documents/schema.h"
#include "environment/directory.h"
#include "services/interfaceref.h"

namespace kestrix {

// What the check reports through; an operation that returns lets the check go on.
class ASchema::IRewriterUserInteraction {
public:
  // The current schema differs from the stored one.
  virtual void SchemaChanged() = 0;
  // A schema file cannot be read; the name is the version name or the file's name.
  virtual void SchemaCorrupt(const TString& name) = 0;
  // There is no schema file for the version name.
  virtual void SchemaNotFound(const TString& name) = 0;

protected:
  ~IRewriterUserInteraction() = default;
};

// Outside batch mode: each report stops the process with a fatal error ("Current schema has
// changed", "Current schema corrupt", "Current schema not found").
class ASchema::TRewriterUserInteraction_AbortWithFatalError final
    : public TForgetable,
      public ASchema::IRewriterUserInteraction {
public:
  [[noreturn]] void SchemaChanged() override;
  [[noreturn]] void SchemaCorrupt(const TString& name) override;
  [[noreturn]] void SchemaNotFound(const TString& name) override;
};

// In batch and packing mode: each report logs "Schema error: <message>" on channel "Schema",
// flushes the log and ends the process with exit code 1 at once.
class ASchema::TRewriterUserInteraction_LogAndAbort final
    : public TForgetable,
      public ASchema::IRewriterUserInteraction {
public:
  [[noreturn]] void SchemaChanged() override;
  [[noreturn]] void SchemaCorrupt(const TString& name) override;
  [[noreturn]] void SchemaNotFound(const TString& name) override;
};

// For a developer at the machine (the check at start-up does not choose it): message boxes
// through the user-interface callback. A changed schema is overwritten unless the answer is
// non-zero (then exit code 1); a corrupt one ends the process after its box; a missing one is
// written after its box.
class ASchema::TRewriterUserInteraction_AskUser final : public TForgetable,
                                                        public ASchema::IRewriterUserInteraction {
public:
  void SchemaChanged() override;
  [[noreturn]] void SchemaCorrupt(const TString& name) override;
  void SchemaNotFound(const TString& name) override;
};

// Compares the schema with the stored file of the version name and rewrites the file when needed.
class ASchema::TRewriter {
public:
  // What SCompare finds.
  enum ECompareResult : int32_t {
    KStoredEqual = 0,
    KStoredMissing = 1,
    KStoredDiffers = 2,
    KStoredUnreadable = 3,
  };

  // The schema (kept alive by the caller), its version name and the interaction.
  TRewriter(ASchema& schema, const TString& versionName,
            const TInterfaceRef<IRewriterUserInteraction>& interaction);
  virtual ~TRewriter() = default;
  TRewriter(const TRewriter&) = delete;
  TRewriter& operator=(const TRewriter&) = delete;

  // Writes the schema file.
  virtual void WriteSchema(const TFileDesc& file);
  // The folder "Schema" of the Resources folder, created when it is missing.
  virtual TDirectory GetSchemaFolder();

  // Sets the schema's counts from the stored file (the change count one higher when the classes
  // changed) and writes the file when it differs or is missing; an unreadable stored file is
  // reported and leaves the counts unknown.
  void Run(int32_t translatorCount);

  // How the stored schema of the version name compares with the schema.
  static int32_t SCompare(const TString& versionName, const ASchema& schema);
  // The change count of the stored schema; 0 when there is none.
  static int32_t SStoredChangeCount(const TString& versionName);

private:
  ASchema& mSchema;
  const TString mVersionName;
  const TInterfaceRef<IRewriterUserInteraction> mInteraction;
};

} // namespace kestrix
