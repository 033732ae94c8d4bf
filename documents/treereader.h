// Reading documents into the abstract document tree (documents/node.h), guided by the compound
// models the document stores, translated when older; and the building of objects from a tree
// (`ACompound::ReadFromNode`) or straight from the stored values (TStoredObjectReader).
//
//   TDocumentReadingScope reading(device, stream.Get(), false);      // before any node reference
//   TPtr<AAbstractNode> root = SReadTree(*stream, rootClass, level, true, &models);
//
// Every entry runs inside a document-reading scope opened by its caller. Thread-safety: none; the
// thread that reads the document. More: documents/design.md.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "core/ptr.h"
#include "core/string.h"
#include "documents/classid.h"
#include "documents/list.h"
#include "documents/model.h"

namespace kestrix {

class AAbstractNode;
class ABinStream;
class ACompound;
class AComponentData;
class AGlue;
class AListBase;
class AByteBag;
class AStream;
class AStreamDevice;

// The tree of a document body: the newer-version error for a level above the translator count;
// the root (null when the root is a skipped array), translated from the level when asked.
TPtr<AAbstractNode> SReadTree(ABinStream& stream, const TClassId& rootClass, int32_t level,
                              bool translate, const TCompoundModelMap* models);
// The node of one stored value of the class, or null for an array while arrays are skipped.
TPtr<AAbstractNode> SReadNode(ABinStream& stream, const TClassId& type,
                              const TCompoundModelMap* models);
// The tree of a stored document of any form on the device: gzip (through a gzip device on the
// same file, one layer only), binary, XML; null for any other first bytes (the text form).
TPtr<AAbstractNode> SReadAnyDocumentTree(AStreamDevice* device, bool compoundToolMode,
                                         bool translate, int32_t* level, TCompoundModelMap& models);
// The tree of an XML document on the device, read from its first byte; `level` and `creator`
// (each may be null) receive the document's translation level and its "Creator".
TPtr<AAbstractNode> ReadXmlDocumentTree(AStreamDevice* device, bool translate, int32_t* level,
                                        TCompoundModelMap& models, TString* creator);
// SReadAnyDocumentTree with translation and a table of its own.
TPtr<AAbstractNode> SReadDocumentTree(AStreamDevice* device, bool compoundToolMode);

// Whether a binary document stored at the translation level needs the translators: one of those
// the program has beyond the level concerns a class of the document's models.
bool SNeedsTranslation(int32_t level, const TCompoundModelMap& models);

// Builds objects from the stored values of a binary document body, value by value, with the
// outcome of building them from the values' nodes (ReadFromNode): the same objects and members,
// the same hooks in the same order, the same list ids, and the same errors for the same faults
// (the position a class mismatch quotes is where the value lies). Objects made by SMakeCompound
// whose class keeps the ReadFromNode of ACompound, AListBase or AByteBag are built so; a value
// whose object reads nodes in a way of its own, whose glue is not a plain member or whose stored
// kind the object's reading does not take is read into a node first, which is handed to
// ReadFromNode. Runs inside a document-reading scope. One per reading; not copyable.
//
//   TStoredObjectReader reader(*stream, models);
//   reader.ReadInto(*root, rootClass, reader.ModelOf(rootClass));
class TStoredObjectReader final : public IStoredValueReader {
public:
  TStoredObjectReader(ABinStream& stream, const TCompoundModelMap& models);
  TStoredObjectReader(const TStoredObjectReader&) = delete;
  TStoredObjectReader& operator=(const TStoredObjectReader&) = delete;

  const ACompoundModel& ModelOf(const TClassId& type) override;
  void ReadInto(ACompound& object, const TClassId& type, const ACompoundModel& model) override;
  // The device position after the value is kept for ReadFromNode.
  TPtr<AAbstractNode> ReadNode(const TClassId& type) override;
  // Then the device position after the node's value again (a byte bag's reading moves it).
  void ReadFromNode(ACompound& object, AAbstractNode& node) override;
  // As the tree reader reads it.
  void DropValue(const TClassId& type) override;

private:
  void ReadCompound(ACompound& object, const ACompoundModel& model);
  void ReadList(AListBase& list, const TClassId& type);
  void ReadByteBag(AByteBag& bag);
  // One stored member of a compound (of the class) into the member of the object, which may be
  // null or not loaded (the value is then read past).
  void ReadMember(ACompound& object, const AComponentData* member, const TClassId& type);
  // Builds the member from the value's node, as ACompound::ReadFromNode does.
  void ReadMemberFromNode(ACompound& object, const AComponentData* member, const TClassId& type);
  // The stored value of the class into the member's glue, as AGlue::ReadFromNode would.
  void ReadIntoGlue(AGlue& glue, const TClassId& memberClass, const TClassId& type,
                    const ACompoundModel& model);

  // How the stored members of a model go into the objects of a class: per stored member the
  // member it goes into (null: read past) and how it is read. A run of scalars stored into
  // members of their own type is read from the device's read window in one piece when it holds
  // them; a text stored into a text member is read straight into it; the rest goes through
  // ReadMember.
  struct TPlanStep {
    const AComponentData* member = nullptr;
    const TClassId* type = nullptr;
    // The base type id of a value read in place, and the member's offset in the object (-1 for a
    // member of a part-object, found through the member).
    int32_t typeId = 0;
    int32_t offset = -1;
    // The bytes of a scalar read in place; 0 for a value that is not.
    int32_t scalarBytes = 0;
    // At the first scalar of a run: the run's steps and bytes.
    int32_t runSteps = 0;
    int32_t runBytes = 0;
    // A text read straight into the member.
    bool text = false;
  };
  struct TCompoundPlan {
    const ACompoundModel* model = nullptr;
    const TClassData* record = nullptr;
    std::vector<TPlanStep> steps;
  };
  // Makes the plan of the model for the object's class.
  static void MakePlan(TCompoundPlan& plan, const ACompound& object);
  // The plan of the model for the object's class, made on first use and kept.
  const TCompoundPlan& PlanOf(const ACompound& object, const ACompoundModel& model);
  // The run of scalars that starts at the step, from the read window; false, with nothing read,
  // when the window does not hold it.
  bool ReadScalarRun(ACompound& object, const TPlanStep* run);
  // The storage of the step's member in the object.
  static void* StorageOf(ACompound& object, const TPlanStep& step) {
    return step.offset >= 0 ? reinterpret_cast<char*>(&object) + step.offset
                            : step.member->MemberAddress(&object);
  }

  ABinStream& mStream;
  const TCompoundModelMap& mModels;
  // The device position after the value ReadNode read last.
  int64_t mAfterNode = 0;
  // The models of the classes lately asked for, by the address of their name's text; each entry
  // keeps its name, so that the text stays where it is.
  struct TKnownModel {
    TString name;
    const ACompoundModel* model = nullptr;
  };
  std::array<TKnownModel, 16> mKnownModels;
  // Every plan made, by the addresses of its model and class record (a plan stays where it is
  // while objects below the one it reads are read), and those lately used.
  std::map<std::pair<const ACompoundModel*, const TClassData*>, TCompoundPlan> mPlans;
  std::array<const TCompoundPlan*, 8> mRecentPlans{};
};

// The binary document header after the magic: byte-order mark, format version (the newer-version
// error outside 1..4), the translation level from format 2 on; sets the stream's byte order and
// format version. Returns the level.
int32_t ReadBinaryDocumentHeader(AStream& stream);

} // namespace kestrix
