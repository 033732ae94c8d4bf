// ASchema: the set of class models of one version of the document classes, indexed by class name
// and element name. The current schema is built from the registered classes; XML documents name
// their elements after a schema's classes and members.
//
//   TPtr<ASchema> schema = new ASchema(KSchemaCountUnknown, KSchemaCountUnknown);
//   schema->AddClass(model);
//   ASchema::SSetCurrent(schema.Get());          // indexes it, then makes it current
//
// Schemas are shared by counted references. The current schema is process-wide and unguarded:
// set up at start-up, then used by the thread that loads and saves documents. The files:
// documents/design.md.
#pragma once

#include <cstdint>
#include <vector>

#include "core/list.h"
#include "core/ptr.h"
#include "documents/hashtable.h"
#include "documents/model.h"

namespace kestrix {

class AResourceManager;
class AStreamDevice;
class TDirectory;
class TFileDesc;

// The value of a schema count that is not yet known.
inline constexpr int32_t KSchemaCountUnknown = INT32_MIN;

class ASchema : public TListable {
public:
  ASchema(int32_t translatorCount, int32_t changeCount)
      : mTranslatorCount(translatorCount), mChangeCount(changeCount) {}

  int32_t GetTranslatorCount() const { return mTranslatorCount; }
  void SetTranslatorCount(int32_t count) { mTranslatorCount = count; }
  int32_t GetChangeCount() const { return mChangeCount; }
  void SetChangeCount(int32_t count) { mChangeCount = count; }

  // Appends a class model (the schema takes a reference; a model may be in several schemas).
  void AddClass(ACompoundModel* model) { mClasses.emplace_back(model); }
  // Enters every model, in order, under its class name and its element name; a later model with
  // the same key is found first.
  void BuildIndex();
  // The model under the class name, or null.
  ACompoundModel* FindClass(const TString& className) const;
  // The model under the element name, or null.
  ACompoundModel* FindClassByElementName(const TString& elementName) const;
  // The class models in the order they were added.
  const std::vector<TPtr<ACompoundModel>>& GetClasses() const { return mClasses; }

  // The same number of models, equal pairwise in order; the counts are not compared.
  bool operator==(const ASchema& other) const;

  // The current schema, or null before the classes were initialised.
  static ASchema* SCurrent();
  // Indexes the schema, then makes it the current one.
  static void SSetCurrent(ASchema* schema);

  // --- Schema files (documents/schemafile.cpp) -------------------------------------------------

  // Writes the schema file (UTF-8 XML, uncompressed) through a new file device; the old file
  // stays when the write fails.
  void WriteFile(const TFileDesc& file) const;
  // The version name of the translator count: the application's short version text, "_" and
  // the count.
  static TString SVersionName(int32_t translatorCount);
  // The version name of the current number of document translators.
  static TString SCurrentVersionName();
  // Whether the text has the form digits "." digits "_" digits, each number fitting in 31 bits.
  [[nodiscard]] static bool SParseVersionName(const TString& text, int32_t& a, int32_t& b,
                                              int32_t& n);
  // Whether the text may name a schema file: 1 to 64 units of "0"-"9", "A"-"Z", "a"-"z", ".",
  // "_" and "-". Names from documents are checked before any file is looked for.
  static bool SIsValidVersionName(const TString& text);
  // The resource manager of the folder "Schema" of the default resources, made on first use.
  static TPtr<AResourceManager> SResources();
  // Whether the schema resources hold the file of the version name.
  static bool SSchemaFileExists(const TString& versionName);
  // Reads a schema file from an open device and indexes it; errors are "sErrorDocumentCorrupt".
  static TPtr<ASchema> SReadFile(AStreamDevice* device);
  // The schema of the version name read from its file, or null when there is none.
  static TPtr<ASchema> SLoad(const TString& versionName);
  // The schema of the version name, loaded once per process (a missing one is remembered as
  // null); an exception of the load leaves nothing remembered.
  static ASchema* SFind(const TString& versionName);
  // The largest n among the schema files named a.b_n; false when there is none (or no folder).
  [[nodiscard]] static bool SHighestTranslatorCount(int32_t a, int32_t b, int32_t& n);

  // --- The schema check at start-up (documents/schemacheck.h) -----------------------------------

  class IRewriterUserInteraction;
  class TRewriterUserInteraction_AbortWithFatalError;
  class TRewriterUserInteraction_LogAndAbort;
  class TRewriterUserInteraction_AskUser;
  class TRewriter;

  // Reads every schema file of the Resources, then compares the current schema with the stored
  // file of the current version, sets its counts and rewrites the file when it changed.
  static void SCheckAtStart();
  // Reads every schema file of the folder; one that cannot be read is reported as corrupt.
  static void SCheckSchemaFiles(const TDirectory& folder, IRewriterUserInteraction& interaction);

private:
  int32_t mTranslatorCount;
  int32_t mChangeCount;
  std::vector<TPtr<ACompoundModel>> mClasses;
  UHashTable mByClassName;
  UHashTable mByElementName;
};

} // namespace kestrix
