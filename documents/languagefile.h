// Language files: the texts of the user interface in one language, by class (the group of a text
// record) and key, and the reader and writer of their file form (the text stream's, a display
// name then the classes and their keys). Failures throw the stream's or device's exception.
//
//   TPtr<ALanguageFileData> data = ALanguageFileData::SNewFromFile(file);
//   TString text;
//   if (data->Lookup(TString("AFile"), TString("sErrorCantOpen"), text)) ...
//
// Data objects are `TForgetable`s held by counted references; classes and entries are owned by
// their lists. Thread-safety: none; one thread at a time. The form: documents/design.md.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/list.h"
#include "core/ptr.h"
#include "core/string.h"
#include "documents/textstream.h"
#include "environment/directory.h"
#include "environment/streamdevice.h"

namespace kestrix {

// The file-type row of language files (".lng").
inline constexpr int32_t KLanguageFileType = 12;

// One class block as the reader fills it.
class ILanguageClassData {
public:
  virtual void SetName(const TString& name) = 0;
  // Appends an entry at the end of the class.
  virtual void AddText(const TString& key, const TString& text, int32_t line) = 0;
  // Whether the class holds an entry of the key; changes nothing.
  virtual bool FindText(const TString& key) const = 0;

protected:
  ~ILanguageClassData() = default;
};

// The data a reader fills.
class ILanguageFileData {
public:
  // Appends a class with an empty name and returns it; the data keeps it.
  virtual ILanguageClassData* NewClass() = 0;

protected:
  ~ILanguageFileData() = default;
};

// One text of a class.
class ATextData : public TListable {
public:
  ATextData(const TString& key, const TString& text) : mKey(key), mText(text) {}

  const TString& GetKey() const { return mKey; }
  const TString& GetText() const { return mText; }

private:
  TString mKey;
  TString mText;
};

// A class of texts: its name and its texts in order.
class AClassTextData : public TListable, public ILanguageClassData {
public:
  void SetName(const TString& name) override { mName = name; }
  // Appends the text; the line is dropped.
  void AddText(const TString& key, const TString& text, int32_t line) override;
  bool FindText(const TString& key) const override {
    TString text;
    return GetText(key, text);
  }

  const TString& GetName() const { return mName; }
  // The first text of the key; false when there is none.
  bool GetText(const TString& key, TString& text) const;
  // Inserts the text before the first text whose key is greater (ordinal), else at the end; an
  // equal key keeps the older text first.
  void SetText(const TString& key, const TString& text);
  // Removes every text whose key is not in the list; true when one was removed.
  bool RemoveTextsNotIn(const TBaseTypeList<TString>& keys);
  // The (key, text) pairs in list order.
  std::vector<std::pair<TString, TString>> GetTextPairs() const;
  bool HasTexts() const { return !mTexts.IsEmpty(); }
  // One class block: indentation and the name, "{", one line per text, "};". Nothing for a
  // class without texts.
  void Write(ATextStream& stream) const;

private:
  TString mName;
  TList<ATextData> mTexts;
};

// The texts of a language file.
class ALanguageFileData : public TForgetable, public ILanguageFileData {
public:
  ILanguageClassData* NewClass() override;

  // The first class of the name (ordinal), or null.
  AClassTextData* FindClass(const TString& name) const;
  // Appends the class at the end.
  void AppendClass(AClassTextData* data) { mClasses.Append(data); }
  // The first text of the key in the first class of the name; false when there is none. A later
  // class of the same name is never consulted.
  bool Lookup(const TString& className, const TString& key, TString& text) const;
  // Adds the text so that classes stay sorted by name and texts by key (see
  // AClassTextData::SetText); a new class goes before the first class whose name is greater.
  void SetText(const TString& className, const TString& key, const TString& text);
  const TList<AClassTextData>& GetClasses() const { return mClasses; }

  // The body: "{", every class that holds texts, "};".
  void Write(ATextStream& stream) const;
  // A new file of type KLanguageFileType, UTF-8 with its mark: the header as a string, a line
  // end, then the body. The file is replaced only once it is complete.
  void WriteFile(const TFileDesc& file, const TString& header) const;

  // Reads a whole file from the device into the data: the encoding from its byte-order mark
  // (UTF-8 without one), the header (handed out when `header` is not null), then the body; the
  // device is closed afterwards, also on failure.
  static void SRead(ILanguageFileData& data, AStreamDevice* device, TString* header);
  // SRead on a new device on the file, opened for reading.
  static void SReadFile(ILanguageFileData& data, const TFileDesc& file, TString* header);
  // Reads "{", the class blocks until "}", then ";".
  static void SReadBody(ILanguageFileData& data, ATextStream& stream);
  // Reads one class block: the name, "{", the entries until "}", then ";".
  static void SReadClass(ILanguageClassData& data, ATextStream& stream);

  static TPtr<ALanguageFileData> SNew();
  static TPtr<ALanguageFileData> SNewFromFile(const TFileDesc& file);
  static TPtr<ALanguageFileData> SNewFromDevice(AStreamDevice* device);

private:
  TList<AClassTextData> mClasses;
};

// One key of a class and the file line it was read on.
class ALineData : public TListable {
public:
  ALineData(const TString& key, int32_t line) : mKey(key), mLine(line) {}

  const TString& GetKey() const { return mKey; }
  int32_t GetLine() const { return mLine; }

private:
  TString mKey;
  int32_t mLine;
};

// A class of keys and their lines.
class AClassTextLineData : public TListable, public ILanguageClassData {
public:
  void SetName(const TString& name) override { mName = name; }
  // Appends the key and the line; the text is dropped.
  void AddText(const TString& key, const TString& text, int32_t line) override;
  bool FindText(const TString& key) const override { return GetLine(key) >= 0; }

  const TString& GetName() const { return mName; }
  // The line of the first entry of the key; -1 when there is none.
  int32_t GetLine(const TString& key) const;

private:
  TString mName;
  TList<ALineData> mEntries;
};

// The file lines of the keys of a language file.
class ALanguageFileLineData : public TForgetable, public ILanguageFileData {
public:
  // The line of the first entry of the key in the first class of the name; -1 when the class or
  // the key is missing.
  virtual int32_t GetLine(const TString& className, const TString& key) const = 0;
};

class LLanguageFileLineData : public ALanguageFileLineData {
public:
  ILanguageClassData* NewClass() override;
  int32_t GetLine(const TString& className, const TString& key) const override;

  static TPtr<LLanguageFileLineData> SNew();

private:
  TList<AClassTextLineData> mClasses;
};

} // namespace kestrix
