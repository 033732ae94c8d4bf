// TXmlCompoundParser: the reader of XML documents into the abstract document tree
// (documents/node.h), by the schema the document names; it never makes objects of document
// classes. Every failure ends the parse with one error, raised as a newer-document error or
// "sErrorDocumentCorrupt".
//
//   TDocumentReadingScope reading(device, nullptr, true);   // the node pools of this reading
//   TPtr<TXmlCompoundParser> parser = TXmlCompoundParser::SCreate();
//   parser->SetSource(device);
//   TPtr<AAbstractNode> root = parser->ParseDocument(true, level, models);
//
// A parser reads one document on one thread, inside a document reading scope that outlives it.
// Shared object held by counted references. Elements and errors: documents/design.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/localizedtext.h"
#include "core/ptr.h"
#include "core/string.h"
#include "documents/classdata.h"
#include "documents/model.h"
#include "documents/node.h"
#include "documents/schema.h"
#include "documents/xmlparser.h"

namespace kestrix {

class TXmlCompoundParser : public TXmlParser {
public:
  // The deepest nesting of elements below the document's compound element.
  static constexpr int32_t KMaxDepth = 512;
  // The major version of the XML form.
  static constexpr int32_t KMajorVersion = 4;

  // Group "TXmlCompoundParser": $1 the device's display path, $2 the creator's version.
  static TLocalizedText sErrorDocumentIsFromSpecificNewerVersion;

  // One open element.
  struct TNodeInfo {
    TPtr<AAbstractNode> node;
    TString name;
    TPtr<ACompoundModel> model;
    int32_t kind = 0;
    int32_t id = INT32_MIN;
    bool listHasIds = false;
    bool acceptsCharacterData = false;
    bool skip = false;
  };

  TXmlCompoundParser();
  static TPtr<TXmlCompoundParser> SCreate();

  // Replaces the source; a gzip source is held to the document expansion bound
  // (AStream::SExpansionBoundOf), as the binary and text readers hold it.
  void SetSource(AStreamDevice* source) override;

  // Parses the whole source into a tree and, when `translate`, translates it to the current
  // level; `translatorCount` receives the document's level (its schema's translator count) and
  // `models` the schema models of the classes read. The parser keeps no reference to the tree.
  TPtr<AAbstractNode> ParseDocument(bool translate, int32_t& translatorCount,
                                    TCompoundModelMap& models);
  // Reads only the root's "MajorVersion" and "MinorVersion", unchecked.
  void ReadVersion(int32_t& major, TString& minorVersion);
  // The root's "Creator" after a parse (empty when absent).
  const TString& GetCreator() const { return mCreator; }

  void OnError(int32_t code, const TString& text) override;
  void OnStartElement(TXmlStringRef name, TXmlAttributeList attributes) override;
  void OnEndElement(TXmlStringRef name) override;
  void OnCharacterData(TXmlStringRef text) override;

private:
  void StartRoot(const TString& name, TXmlAttributeList attributes);
  // The compound element of the name: the document's, a list entry (owner) or an array entry.
  void StartCompound(const TString& name, TXmlAttributeList attributes, TNodeInfo* owner);
  void StartMember(const AComponentModel& member, TXmlAttributeList attributes);
  // The registered list class whose element name (its alias, else its class name) is the name,
  // or null. The schema holds compound classes only; a list needs no model to be read.
  const TClassData* FindListClass(const TString& name);
  // The element of a list that is a list entry (owner) or the document's root: no attribute but
  // the entry's "Id".
  void StartList(const TClassId& type, TXmlAttributeList attributes, TNodeInfo* owner);
  // The "Id" of a list entry's element (INT32_MIN without one, or without an owner), checked
  // against the ids of the entries before it.
  int32_t ReadEntryId(TXmlAttributeList attributes, TNodeInfo* owner);
  // Reads the attributes of a compound element into its node; the entry's "Id" or INT32_MIN.
  // The "NextId" of a list member element (written for a list that keeps its ids) into the list.
  static void ReadNextId(LAbstractList& list, TXmlAttributeList attributes);
  int32_t ReadAttributes(AAbstractNode& node, const ACompoundModel& model,
                         TXmlAttributeList attributes, TNodeInfo* owner);
  void Push(TNodeInfo&& entry);
  // Decodes an array's character data as it arrives: "0" and "1" per element of a bool array,
  // two hex digits per byte (most significant first) of the others; blanks anywhere.
  void DecodeBoolText(TXmlStringRef text);
  void DecodeHexText(TXmlStringRef text);
  // Gives the array node the elements of the bytes decoded, and starts over.
  void SetArrayData(AAbstractNode& node);
  // Raises the newer-document error of this document.
  [[noreturn]] void ThrowNewerDocument();
  // The creator's version text: the creator without "Kestrix <application name> ".
  TString CreatorVersion() const;

  bool mError = false;
  bool mNewerMajor = false;
  TString mErrorText;
  TString mRejectedMinorVersion;
  int32_t mDocumentChangeCount = 0;
  TString mCreator;
  bool mNewerClass = false;
  std::vector<TNodeInfo> mStack;
  bool mRootSeen = false;
  TPtr<AAbstractNode> mDocumentNode;
  TCompoundModelMap* mModels = nullptr;
  TPtr<ASchema> mSchema;
  bool mVersionOnly = false;
  int32_t mMajorVersion = 0;
  TString mMinorVersion;
  // Bytes decoded from an array's character data, kept in blocks that double from 4 KiB to 32 MiB
  // (blocks that large are mapped on their own): the elements are made block by block, each block
  // freed once its elements are made, so that the bytes and the elements are not held whole at
  // once. One parser's; its thread only.
  class TDecodedBytes {
  public:
    void Append(uint8_t byte) {
      if (mAt == mEnd) {
        AddBlock();
      }
      *mAt++ = byte;
    }
    int64_t Size() const;
    // The bytes as elements of T, each sizeof(T) bytes most significant first (a bool per byte);
    // the store is empty afterwards. The size is a multiple of sizeof(T).
    template <class T> TArray<T> TakeElements();

  private:
    void AddBlock();
    // The size of the block at the index.
    static size_t SBlockSize(size_t index);

    std::vector<std::unique_ptr<uint8_t[]>> mBlocks;
    uint8_t* mAt = nullptr;
    uint8_t* mEnd = nullptr;
  };

  // The bytes of the open array's character data decoded so far (one per element of a bool array),
  // the hex digit of a byte whose second digit is still to come (-1: none), and whether the array
  // had any character data.
  TDecodedBytes mArrayBytes;
  int32_t mHalfByte = -1;
  bool mArrayText = false;
  // FindListClass's answers by element name.
  std::unordered_map<TString, const TClassData*> mListClasses;
};

} // namespace kestrix
