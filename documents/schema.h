// ASchema: the set of class models of one version of the document classes.
//
// The current schema is the one built from the registered classes when the classes are
// initialised (documents/classdata.h): the models of every class that belongs to the schema, in
// class-id order. XML documents name their elements after the classes and members of a schema.
// A schema keeps its models in the order they were added and indexes them, once complete, by
// class name and by element name (the external name, else the class name).
//
//   TPtr<ASchema> schema = new ASchema(KSchemaCountUnknown, KSchemaCountUnknown);
//   schema->AddClass(model);
//   ASchema::SSetCurrent(schema.Get());          // indexes it, then makes it current
//   ACompoundModel* found = ASchema::SCurrent()->FindClass(TString("Item"));
//
// Schemas are shared by counted references. The current schema is process-wide, held until it is
// replaced or the process ends, and unguarded: it is set up at start-up and then used by the
// thread that loads and saves documents.
#pragma once

#include <cstdint>
#include <vector>

#include "core/list.h"
#include "core/ptr.h"
#include "documents/hashtable.h"
#include "documents/model.h"

namespace kestrix {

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

private:
  int32_t mTranslatorCount;
  int32_t mChangeCount;
  std::vector<TPtr<ACompoundModel>> mClasses;
  UHashTable mByClassName;
  UHashTable mByElementName;
};

} // namespace kestrix
