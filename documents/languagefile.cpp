// Language files: the data, the reader and the writer.
#include "documents/languagefile.h"

#include "core/exception.h"
#include "core/log.h"
#include "environment/file.h"

namespace kestrix {
namespace {

// The position before which an element of the given name goes so that the list stays sorted:
// the first element whose name is greater, else the end.
template <class T, class Name>
UConstIterator SortedPosition(const TList<T>& list, const TString& name, Name nameOf) {
  // The scan is linear and passes equal names, because it stops only where the new name is
  // strictly less than the entry's. With A, C, C in the list, B goes before the first C and
  // another C goes to the end. The result keeps a sorted list sorted; a list filled in file order
  // only gets the place before its first greater name.
  UConstIterator position(list);
  position.SetToFirst();
  while (!position.IsAtEnd() && !(name < nameOf(*TList<T>::SAt(position)))) {
    position.Next();
  }
  return position;
}

// Closes the device after a failure; the failure that is on its way is the one reported.
void CloseAfterFailure(AStreamDevice* device) {
  // This runs inside the catch block of SRead. A TException from Close has to end here, or it
  // would leave in place of the read error that SRead rethrows.
  try {
    device->Close();
  } catch (const TException& error) {
    ALogBase::SCurrentLog().Log("Language",
                                TString("Closing after a failure: ") + error.GetMessage());
  }
}

} // namespace

// --- Texts -----------------------------------------------------------------------------------

void AClassTextData::AddText(const TString& key, const TString& text, int32_t) {
  // No check for a repeated key: entries stay in file order, and since GetText stops at the first
  // match, the earlier of two equal keys is the one found.
  mTexts.Append(new ATextData(key, text));
}

// On false the caller's text is left as it was, so a default put there beforehand survives.
bool AClassTextData::GetText(const TString& key, TString& text) const {
  for (const ATextData* entry : mTexts) {
    if (entry->GetKey() == key) {
      text = entry->GetText();
      return true;
    }
  }
  return false;
}

void AClassTextData::SetText(const TString& key, const TString& text) {
  // This adds and does not replace: after a second call with the same key, GetText still returns
  // the text of the first call.
  const UConstIterator position =
      SortedPosition(mTexts, key, [](const ATextData& entry) { return entry.GetKey(); });
  mTexts.InsertBefore(position, new ATextData(key, text));
}

bool AClassTextData::RemoveTextsNotIn(const TBaseTypeList<TString>& keys) {
  auto listed = [&keys](const TString& key) {
    for (const auto* node : keys) {
      if (node->Value() == key) {
        return true;
      }
    }
    return false;
  };
  bool removed = false;
  UConstIterator position(mTexts);
  position.SetToFirst();
  while (!position.IsAtEnd()) {
    if (listed(TList<ATextData>::SAt(position)->GetKey())) {
      position.Next();
      continue;
    }
    // The position is not advanced here: the loop counts on RemoveAt leaving it at the entry after
    // the removed one. A Next() in this branch would skip that entry unchecked.
    mTexts.RemoveAt(position);
    removed = true;
  }
  return removed;
}

std::vector<std::pair<TString, TString>> AClassTextData::GetTextPairs() const {
  std::vector<std::pair<TString, TString>> pairs;
  for (const ATextData* entry : mTexts) {
    pairs.emplace_back(entry->GetKey(), entry->GetText());
  }
  return pairs;
}

void AClassTextData::Write(ATextStream& stream) const {
  // A class whose texts were all taken out by RemoveTextsNotIn therefore leaves no block in the
  // file, though it stays in the list.
  if (!HasTexts()) {
    return;
  }
  // The order of calls mirrors SReadClass: name, opening brace, then key, "=", text and ";" for
  // each entry, then the closing brace and ";". A change to one side needs the same change to the
  // other.
  stream.PutIndentation();
  stream.PutText(mName);
  stream.BeginBody();
  for (const ATextData* entry : mTexts) {
    stream.PutIndentation();
    stream.PutText(entry->GetKey());
    stream.WriteAssign();
    stream.WriteString(entry->GetText());
    stream.WriteMemberEnd();
  }
  stream.EndBody();
  stream.WriteMemberEnd();
}

ILanguageClassData* ALanguageFileData::NewClass() {
  auto* data = new AClassTextData;
  // The class joins the list before it has a name or texts. The list owns it and the caller only
  // borrows the pointer; a read that fails later leaves the partly filled class in the data.
  mClasses.Append(data);
  return data;
}

AClassTextData* ALanguageFileData::FindClass(const TString& name) const {
  for (AClassTextData* data : mClasses) {
    if (data->GetName() == name) {
      return data;
    }
  }
  return nullptr;
}

// A missing class and a missing key both give false, and the text is then unchanged.
bool ALanguageFileData::Lookup(const TString& className, const TString& key, TString& text) const {
  const AClassTextData* data = FindClass(className);
  return data != nullptr && data->GetText(key, text);
}

void ALanguageFileData::SetText(const TString& className, const TString& key, const TString& text) {
  if (AClassTextData* data = FindClass(className)) {
    data->SetText(key, text);
    return;
  }
  auto* data = new AClassTextData;
  data->SetName(className);
  data->SetText(key, text);
  // The new class is not in the list yet, so the search compares className with the classes
  // already there. It goes in with its name and first text set.
  const UConstIterator position = SortedPosition(
      mClasses, className, [](const AClassTextData& entry) { return entry.GetName(); });
  mClasses.InsertBefore(position, data);
}

void ALanguageFileData::Write(ATextStream& stream) const {
  stream.BeginBody();
  for (const AClassTextData* data : mClasses) {
    data->Write(stream);
  }
  stream.EndBody();
  stream.WriteMemberEnd();
}

void ALanguageFileData::WriteFile(const TFileDesc& file, const TString& header) const {
  TPtr<AFile> device = SNewFileDevicePtr();
  // The file and its type are set before Open. The encoding is chosen before the byte-order mark
  // is written, because the mark depends on it. Close comes last and is not reached when a write
  // throws, so only a fully written file gets that far.
  device->SetFileDesc(file);
  device->SetFileType(KLanguageFileType);
  device->Open(AStreamDevice::KWrite);
  TPtr<ATextStream> stream = new ATextStream;
  stream->SetDevice(device.Get());
  stream->SetEncoding(false, 0);
  stream->WriteByteOrderMark();
  stream->WriteString(header);
  stream->PutLineEnd();
  Write(*stream);
  device->Close();
}

// --- Reading ---------------------------------------------------------------------------------

void ALanguageFileData::SRead(ILanguageFileData& data, AStreamDevice* device, TString* header) {
  // The catch takes every kind of exception so that the device is closed whatever went wrong. The
  // Close for the good case stands after the try block: if it fails, its own exception reaches the
  // caller and Close is not called a second time.
  try {
    TPtr<ATextStream> stream = new ATextStream;
    stream->SetDevice(device);
    // Without a mark the encoding is set by the same call that WriteFile uses.
    if (!stream->DetectByteOrderMark()) {
      stream->SetEncoding(false, 0);
    }
    TString name;
    // The header is read even when nobody asks for it, since the body starts behind it. It is
    // handed out before the body is read, so the caller may hold a header although the read then
    // fails.
    stream->ReadString(name);
    if (header != nullptr) {
      *header = name;
    }
    SReadBody(data, *stream);
  } catch (...) {
    CloseAfterFailure(device);
    throw;
  }
  device->Close();
}

void ALanguageFileData::SReadFile(ILanguageFileData& data, const TFileDesc& file, TString* header) {
  TPtr<AFile> device = SNewFileDevicePtr();
  device->SetFileDesc(file);
  // A failure to open leaves from here, before SRead has taken on closing the device.
  device->Open(AStreamDevice::KRead);
  SRead(data, device.Get(), header);
}

void ALanguageFileData::SReadBody(ILanguageFileData& data, ATextStream& stream) {
  stream.ExpectToken(TString("{"));
  // IsNextToken takes the brace when it matches, which is why only ";" is expected after the loop.
  // An empty body "{ };" is valid and adds no class.
  while (!stream.IsNextToken(TString("}"))) {
    SReadClass(*data.NewClass(), stream);
  }
  stream.ExpectToken(TString(";"));
}

void ALanguageFileData::SReadClass(ILanguageClassData& data, ATextStream& stream) {
  TString name;
  stream.ReadString(name);
  // The name is set before the first entry, so the class can already be found by name while its
  // texts arrive.
  data.SetName(name);
  stream.ExpectToken(TString("{"));
  while (!stream.IsNextToken(TString("}"))) {
    // The key's line: the stream has taken the line the key ends on.
    stream.PeekToken();
    const auto line = static_cast<int32_t>(stream.GetMessagePosition() - 2);
    TString key;
    TString text;
    stream.ReadString(key);
    stream.ExpectToken(TString("="));
    stream.ReadString(text);
    stream.ExpectToken(TString(";"));
    data.AddText(key, text, line);
  }
  stream.ExpectToken(TString(";"));
}

TPtr<ALanguageFileData> ALanguageFileData::SNew() {
  return TPtr<ALanguageFileData>(new ALanguageFileData);
}

TPtr<ALanguageFileData> ALanguageFileData::SNewFromFile(const TFileDesc& file) {
  // The data is local until the read has succeeded: a failure drops what was read so far, and the
  // caller gets either the whole file or an exception.
  TPtr<ALanguageFileData> data = SNew();
  SReadFile(*data, file, nullptr);
  return data;
}

TPtr<ALanguageFileData> ALanguageFileData::SNewFromDevice(AStreamDevice* device) {
  TPtr<ALanguageFileData> data = SNew();
  SRead(*data, device, nullptr);
  return data;
}

// --- Lines -----------------------------------------------------------------------------------

void AClassTextLineData::AddText(const TString& key, const TString&, int32_t line) {
  mEntries.Append(new ALineData(key, line));
}

int32_t AClassTextLineData::GetLine(const TString& key) const {
  for (const ALineData* entry : mEntries) {
    if (entry->GetKey() == key) {
      return entry->GetLine();
    }
  }
  return -1;
}

ILanguageClassData* LLanguageFileLineData::NewClass() {
  auto* data = new AClassTextLineData;
  mClasses.Append(data);
  return data;
}

int32_t LLanguageFileLineData::GetLine(const TString& className, const TString& key) const {
  for (const AClassTextLineData* data : mClasses) {
    if (data->GetName() == className) {
      // The search ends at the first class of the name even when the key is missing there, in step
      // with ALanguageFileData::Lookup.
      return data->GetLine(key);
    }
  }
  return -1;
}

TPtr<LLanguageFileLineData> LLanguageFileLineData::SNew() {
  return TPtr<LLanguageFileLineData>(new LLanguageFileLineData);
}

} // namespace kestrix
