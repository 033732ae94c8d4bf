// The binary form: every base type in both byte orders against bytes built independently by a
// python struct script, class ids of every format version, the models section, skipping, and
// counts that a damaged document cannot hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/array.h"
#include "core/ptr.h"
#include "documents/binstream.h"
#include "documents/bytebag.h"
#include "documents/documenttexts.h"
#include "documents/model.h"
#include "documents/storedmodels.h"
#include "tests/documents/streamtest.h"
#include "tests/documents/values.h"
#include "tests/support/childprocess.h"
#include "tests/support/exceptioncheck.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

using test::EStorage;
using test::TAllValues;
using test::TDocumentRoom;

// Loops over these build a new room for each storage, so the same calls have to give the same
// values from each of them.
constexpr EStorage KStorages[] = {EStorage::Memory, EStorage::File, EStorage::Gzip};

// The expected bytes, built by the python script into a temporary folder.
class GoldenBytes : public testing::Test {
protected:
  // The script runs once for the suite and its files serve every test of the fixture. A non-zero
  // exit code of the script fails the set-up.
  static void SetUpTestSuite() {
    sFolder = new test::TempFolder;
    ASSERT_EQ(test::RunProgram({"/usr/bin/python3.11",
                                std::string(KESTRIX_SOURCE_DIR) + "/tests/documents/golden.py",
                                sFolder->Path()}),
              0);
  }
  static void TearDownTestSuite() {
    delete sFolder;
    sFolder = nullptr;
  }
  static std::string Golden(const std::string& name) { return *sFolder / name; }

  // Points to a folder only between set-up and tear-down of the suite, so Golden may be called
  // from the fixture's tests but not from static initialisers.
  static test::TempFolder* sFolder;
};
test::TempFolder* GoldenBytes::sFolder = nullptr;

// Device, byte order and format version are all set before the first value passes through. Byte
// order 0 is little-endian and 1 is big-endian; the version is 4 unless a test reads an older
// format.
TPtr<ABinStream> StreamOn(AStreamDevice* device, int32_t byteOrder, int32_t version = 4) {
  TPtr<ABinStream> stream(new ABinStream);
  stream->SetDevice(device);
  stream->SetByteOrderFlag(byteOrder);
  stream->SetFormatVersion(version);
  return stream;
}

bool SameFile(const std::string& a, const std::string& b) {
  // With -s cmp prints nothing and answers by exit code: 0 for equal files, 1 for different ones
  // and more for a file it cannot open. A missing file therefore counts as not the same.
  return test::RunProgram({"/usr/bin/cmp", "-s", a, b}) == 0;
}

TEST_F(GoldenBytes, EveryBaseTypeInBothByteOrders) {
  for (const int32_t order : {0, 1}) {
    for (const EStorage storage : KStorages) {
      SCOPED_TRACE(std::string(test::StorageName(storage)) + (order ? " big" : " little"));
      TDocumentRoom room(storage);
      TAllValues written = TAllValues::SSample();
      {
        // The writing stream lives in a block of its own, so it is gone before the room is opened
        // again for reading.
        TPtr<ABinStream> stream = StreamOn(room.OpenForWriting().Get(), order);
        // Fields pairs each type with the address of its value. Writing and reading both walk this
        // list, which keeps the two in the same order without a second list to maintain.
        for (const auto& [type, field] : written.Fields()) {
          stream->WriteValue(field, type);
        }
        room.FinishWriting();
      }
      // A gzip file holds packed bytes and would not match, so cmp looks at the plain file only.
      // The other storages are checked by reading the values back.
      if (storage == EStorage::File) {
        EXPECT_TRUE(SameFile(room.Path(), Golden(order ? "values-be.bin" : "values-le.bin")));
      }
      TAllValues read;
      TPtr<ABinStream> stream = StreamOn(room.OpenForReading().Get(), order);
      for (const auto& [type, field] : read.Fields()) {
        stream->ReadValue(field, type);
      }
      EXPECT_TRUE(read == written);
    }
  }
}

TEST_F(GoldenBytes, ClassIdsOfEveryFormatVersion) {
  for (const int32_t version : {1, 2, 3, 4}) {
    SCOPED_TRACE(version);
    TDocumentRoom room(EStorage::File);
    room.SetBytes(test::ReadFile(Golden("classids-" + std::to_string(version) + ".bin")));
    TPtr<ABinStream> stream = StreamOn(room.OpenForReading().Get(), 0, version);
    TClassId item;
    TClassId integer;
    // Starts out as Double, so a read that left its target alone on an empty id would fail the
    // comparison with TClassId() below.
    TClassId empty = TClassId::SDouble();
    stream->ReadClassId(item);
    stream->ReadClassId(integer);
    stream->ReadClassId(empty);
    EXPECT_EQ(item, TClassId("Item"));
    EXPECT_EQ(integer, TClassId::SInt());
    EXPECT_EQ(empty, TClassId());
  }
  TDocumentRoom room(EStorage::File);
  // The stream is told version 2 on purpose: the version changes how ids are read, while the
  // written bytes have to match the file for version 4.
  TPtr<ABinStream> stream = StreamOn(room.OpenForWriting().Get(), 0, 2);
  stream->WriteClassId(TClassId("Item"));
  stream->WriteClassId(TClassId::SInt());
  stream->WriteClassId(TClassId());
  room.FinishWriting();
  EXPECT_TRUE(SameFile(room.Path(), Golden("classids-4.bin"))) << "always written in format 4";
}

TEST(ABinStream, RepeatedClassNamesReadAsTheirOwnClassesInEveryFormatAndStorage) {
  // Names of one length that differ in their last byte, a longer one, a repeat, the end.
  const std::vector<std::string> names = {"Item", "Item", "Iten", "Items", "Item", "Item", ""};
  for (const int32_t version : {2, 3, 4}) {
    std::string bytes;
    for (const std::string& name : names) {
      // A class name is stored as zero bytes, a length byte and the characters. "Item" takes 6
      // bytes in format 4 (00 04 and four letters) and 7 in formats 2 and 3 (00 00 04 and four
      // letters); the empty name is zeros only.
      bytes += std::string(version == 4 ? 1 : 2, '\0') + static_cast<char>(name.size()) + name;
    }
    for (const EStorage storage : KStorages) {
      SCOPED_TRACE(std::to_string(version) + " " + test::StorageName(storage));
      TDocumentRoom room(storage);
      room.SetBytes(bytes);
      TPtr<ABinStream> stream = StreamOn(room.OpenForReading().Get(), 0, version);
      for (const std::string& name : names) {
        // Set to Double anew for each name. Were the variable shared by the loop, a repeated
        // "Item" would pass even if the second read did nothing.
        TClassId read = TClassId::SDouble();
        stream->ReadClassId(read);
        EXPECT_EQ(read, TClassId(name.c_str()));
      }
      // A repeat cut inside its name is data that ends early.
      room.SetBytes(bytes.substr(0, bytes.size() - (version == 4 ? 5 : 6)));
      // In format 4 the last two ids take 6 and 2 bytes, so cutting 5 leaves 00 04 and the letter
      // I. In formats 2 and 3 they take 7 and 3, and cutting 6 leaves the same single letter.
      stream = StreamOn(room.OpenForReading().Get(), 0, version);
      TClassId read;
      // Five of the seven ids are still whole, indices 0 to 4. The sixth, a repeat of the fifth,
      // is the one cut short, and it must fail although the same name has just been read.
      for (size_t i = 0; i + 2 < names.size(); ++i) {
        stream->ReadClassId(read);
      }
      EXPECT_EQ(read, TClassId("Item"));
      EXPECT_EQ(test::KeyThrownBy([&] { stream->ReadClassId(read); }), "sErrorDocumentCorrupt");
    }
  }
}

TCompoundModelMap SampleModels() {
  // One model of each kind: a compound with two members, a list and a byte bag without members.
  // The golden files hold exactly these, so a change here needs the same change in the python
  // script.
  TCompoundModelMap models;
  TPtr<ACompoundModel> item(new ACompoundModel(TClassId("Item"), TString(), KKindCompound));
  item->AppendMember(new AComponentModel(TString("Size"), TString(), TClassId::SInt(), TClassId(),
                                         KTypeCodeFromDocument));
  item->AppendMember(new AComponentModel(TString("Label"), TString(), TClassId::SString(),
                                         TClassId(), KTypeCodeFromDocument));
  models[TString("Item")] = item;
  models[TString("List")] = new ACompoundModel(TClassId("List"), TString(), KKindList);
  models[TString("Bag")] = new ACompoundModel(TClassId("Bag"), TString(), KKindByteBag);
  return models;
}

TEST_F(GoldenBytes, ModelsSectionWritesAndReadsBack) {
  for (const int32_t order : {0, 1}) {
    SCOPED_TRACE(order);
    TDocumentRoom room(EStorage::File);
    const TCompoundModelMap models = SampleModels();
    // The stream is a temporary whose pointer lasts to the end of this statement, long enough for
    // WriteModels and released before FinishWriting runs.
    WriteModels(*StreamOn(room.OpenForWriting().Get(), order), models);
    room.FinishWriting();
    EXPECT_TRUE(SameFile(room.Path(), Golden(order ? "models-be.bin" : "models-le.bin")));

    TCompoundModelMap read;
    ReadModels(*StreamOn(room.OpenForReading().Get(), order), read);
    // The size is asserted first, so a model too many cannot go unnoticed by the loop, which looks
    // up only the names that were written.
    ASSERT_EQ(read.size(), 3u);
    for (const auto& [name, model] : models) {
      SCOPED_TRACE(name.ToUtf8StdString());
      EXPECT_TRUE(*read.at(name) == *model);
      EXPECT_EQ(read.at(name)->GetKind(), model->GetKind());
    }
  }
}

TEST(ABinStream, ModelsNamingAClassTwiceAreCorrupt) {
  TDocumentRoom room(EStorage::Memory);
  {
    TPtr<ABinStream> stream = StreamOn(room.OpenForWriting().Get(), 0);
    // The count takes 4 bytes, and each entry takes 6 for the id "Item" and 4 for its member
    // count: 4 + 10 + 10 = 24. The duplicate is thus reported after the second entry's member
    // count has been read.
    stream->WriteInt32(2);
    for (int i = 0; i < 2; ++i) {
      stream->WriteClassId(TClassId("Item"));
      stream->WriteInt32(0);
    }
    room.FinishWriting();
  }
  // Cuts the error text down to its second argument, the detail, so the comparison does not depend
  // on the wording around it.
  const test::TTextScope text(ACompoundTexts::sErrorDocumentCorrupt, u"$2");
  TCompoundModelMap models;
  EXPECT_EQ(
      test::MessageThrownBy([&] { ReadModels(*StreamOn(room.OpenForReading().Get(), 0), models); }),
      "Compound model for class Item found twice (at byte 24)");
}

TEST(ABinStream, OldClassNamesAreRenamedInFormatOneModelsOnly) {
  for (const int32_t version : {1, 4}) {
    TDocumentRoom room(EStorage::Memory);
    {
      TPtr<ABinStream> stream = StreamOn(room.OpenForWriting().Get(), 0, version);
      stream->WriteInt32(1);
      // In format 1 the models section holds class names as plain strings. WriteClassId would put
      // out the format 4 form whatever the stream's version, so the old form has to be written by
      // hand.
      if (version == 1) {
        stream->WriteString(TString("Rack"));
      } else {
        stream->WriteClassId(TClassId("Rack"));
      }
      stream->WriteInt32(1);
      stream->WriteString(TString("Port"));
      if (version == 1) {
        stream->WriteString(TString("MidiIO"));
      } else {
        stream->WriteClassId(TClassId("MidiIO"));
      }
      room.FinishWriting();
    }
    TCompoundModelMap models;
    ReadModels(*StreamOn(room.OpenForReading().Get(), 0, version), models);
    // The same member class comes back as LMidiIO from format 1 and unchanged from format 4. The
    // class Rack is still found under its own name in both.
    EXPECT_EQ(models.at(TString("Rack"))->FindMember(TString("Port"))->GetClass().GetName(),
              version == 1 ? "LMidiIO" : "MidiIO");
  }
  EXPECT_EQ(RenameOldClass(TClassId("AudioInOut")), TClassId("LAudioInOut"));
  EXPECT_EQ(RenameOldClass(TClassId("MidiInOut")), TClassId("LMidiInOut"));
  // A name that already has its new form stays as it is, so renaming twice gives the same result
  // as renaming once.
  EXPECT_EQ(RenameOldClass(TClassId("LMidiIO")), TClassId("LMidiIO"));
  // Whole names are compared: AudioIn is the beginning of AudioInOut and must not be renamed.
  EXPECT_EQ(RenameOldClass(TClassId("AudioIn")), TClassId("AudioIn"));
}

TEST(ABinStream, ValuesOfIdsThatNameNoBaseTypeAreRefusedOnReadAndSkippedOnWrite) {
  TDocumentRoom room(EStorage::File);
  // 0 lies outside the range of base types, while 25 and 81 lie inside it but have no type. Both
  // sorts have to be treated alike.
  for (const int32_t id : {0, 25, 81}) {
    SCOPED_TRACE(id);
    TPtr<ABinStream> writer = StreamOn(room.OpenForWriting().Get(), 0);
    int32_t value = 7;
    writer->WriteValue(&value, TClassId::SBaseType(id));
    room.FinishWriting();
    EXPECT_EQ(test::ReadFile(room.Path()), "");
    TPtr<ABinStream> reader = StreamOn(room.OpenForReading().Get(), 0);
    // The id is printed in hexadecimal, so 25 is expected as 0x19 and 81 as 0x51.
    EXPECT_EQ(test::MessageThrownBy([&] { reader->ReadValue(&value, TClassId::SBaseType(id)); }),
              "The document document is corrupt: unknown base type id " +
                  TString::FromIntFormat(id, "0x%X").ToUtf8StdString());
  }
}

TEST(ABinStream, SkipBytesSeeksAboveSixteenAndReadsBelow) {
  std::string data;
  // Each byte equals its own offset, so a value read later tells where the stream stood.
  for (char c = 0; c < 40; ++c) {
    data += c;
  }
  for (const EStorage storage : {EStorage::File, EStorage::Gzip}) {
    SCOPED_TRACE(test::StorageName(storage));
    TDocumentRoom room(storage);
    room.SetBytes(data);
    TPtr<ABinStream> stream = StreamOn(room.OpenForReading().Get(), 0);
    stream->SkipBytes(16);
    bool seen = false;
    int32_t next = 0;
    stream->ReadInt32(next);
    // After 16 skipped bytes the next four are 10 11 12 13, which give 0x13121110 in little-endian
    // order.
    EXPECT_EQ(next, 0x13121110);
    // 17 is the first length above the limit in the test's name. The stream goes from 20 to 37,
    // and the bool takes it to 38.
    stream->SkipBytes(17);
    stream->ReadBool(seen);
    EXPECT_EQ(stream->GetMessagePosition(), 38);
    // Only 2 of the 40 bytes are left, so skipping 3 runs past the end and must not pass silently.
    EXPECT_EQ(test::KeyThrownBy([&] { stream->SkipBytes(3); }), "sErrorDocumentCorrupt");
  }
}

// A document of 100 bytes whose first int32 is a count it cannot hold.
std::string ShortDocument(int32_t count) {
  // The filler is not zero: read as text it gives units of 0x0101, so no U+0000 could raise the
  // same error key and hide a missing check of the count.
  std::string data(100, '\x01');
  for (int i = 0; i < 4; ++i) {
    // The count goes in lowest byte first, to match the byte order 0 used by the reader. The cast
    // to unsigned keeps the shift free of sign bits.
    data[i] = static_cast<char>(static_cast<uint32_t>(count) >> (8 * i));
  }
  return data;
}

class TSinkBag : public AByteBag {
public:
  void TakeChunk(uint32_t, const TArray<uint8_t>&, uint32_t, int32_t) override {}
  // Offers no bytes. The two overrides exist to make the class concrete, since the test only calls
  // ReadBinary and expects it to fail.
  void GiveChunk(int32_t& size, TArray<uint8_t>&, uint32_t, int32_t) override { size = 0; }
};

TEST(ABinStream, CountsTheDocumentCannotHoldAreCorruptBeforeAnythingIsAllocated) {
  // 0x40000001 elements of 4 bytes are 0x100000004 bytes, which is 4 in 32 bits and would seem to
  // fit; as 2-byte units they make 0x80000002, negative as an int32. The short cases have small
  // counts: 60 units and 30 numbers both need 120 bytes where 96 are left after the count.
  const struct {
    const char* what;
    int32_t count;
    void (*read)(ABinStream&);
  } cases[] = {
      {"string", 0x40000001,
       [](ABinStream& s) {
         TString v;
         s.ReadString(v);
       }},
      {"Int32 array", 0x40000001,
       [](ABinStream& s) {
         TArray<int32_t> v;
         s.ReadCountedInt32Array(v);
       }},
      {"byte-bag chunk", INT32_MAX,
       [](ABinStream& s) {
         TSinkBag bag;
         bag.ReadBinary(s, TCompoundModelMap());
       }},
      {"short string", 60,
       [](ABinStream& s) {
         TString v;
         s.ReadString(v);
       }},
      {"short array", 30,
       [](ABinStream& s) {
         TArray<int32_t> v;
         s.ReadCountedInt32Array(v);
       }},
  };
  for (const auto& c : cases) {
    for (const EStorage storage : KStorages) {
      SCOPED_TRACE(std::string(c.what) + " from " + test::StorageName(storage));
      TDocumentRoom room(storage);
      room.SetBytes(ShortDocument(c.count));
      TPtr<ABinStream> stream = StreamOn(room.OpenForReading().Get(), 0);
      EXPECT_EQ(test::KeyThrownBy([&] { c.read(*stream); }), "sErrorDocumentCorrupt");
    }
  }
}

TEST(ABinStream, ZeroCountLeavesTheArrayAndNegativeStringsAreCorrupt) {
  TDocumentRoom room(EStorage::Memory);
  // The length is given because the literal holds zeros. Bytes 0 to 3 are a count of 0, bytes 4 to
  // 7 a count of -1, bytes 8 to 11 a count of 1, and bytes 12 and 13 its single unit, U+0000.
  room.SetBytes(std::string("\0\0\0\0\xff\xff\xff\xff\x01\0\0\0\0\0", 14));
  TPtr<ABinStream> stream = StreamOn(room.OpenForReading().Get(), 0);
  TArray<int32_t> kept = test::ArrayOf<int32_t>({5, 6});
  TStringBuffer* const buffer = kept.Buffer();
  stream->ReadCountedInt32Array(kept);
  // The same buffer proves that the array was neither cleared nor replaced. A caller that needs an
  // empty array after a stored count of 0 has to clear it before reading.
  EXPECT_EQ(kept.Buffer(), buffer);
  const test::TTextScope text(ACompoundTexts::sErrorDocumentCorrupt, u"$2");
  TString value;
  // The negative count has been consumed when the error is raised, so the stream stands at byte 8
  // and the next read carries on with the following string.
  EXPECT_EQ(test::MessageThrownBy([&] { stream->ReadString(value); }),
            "Encountered string with negative length. (at byte 8)");
  EXPECT_EQ(test::MessageThrownBy([&] { stream->ReadString(value); }),
            "Encountered string containing NUL bytes. (at byte 14)");
}

// The stored form of a text: its count and its units, in the byte order.
std::string StoredText(const std::u16string& units, int32_t byteOrder) {
  std::string bytes;
  const auto put = [&](uint32_t value, int32_t size) {
    for (int32_t i = 0; i < size; ++i) {
      // Big-endian starts with the highest shift, little-endian with 0: the unit 0x2603 becomes 26
      // 03 in the first and 03 26 in the second.
      const int32_t shift = 8 * (byteOrder == 1 ? size - 1 - i : i);
      bytes.push_back(static_cast<char>(value >> shift & 0xFF));
    }
  };
  // The count is in units and not in bytes, so ten units are stored as the number 10 followed by
  // 20 bytes.
  put(static_cast<uint32_t>(units.size()), 4);
  for (const char16_t unit : units) {
    put(unit, 2);
  }
  return bytes;
}

// Texts of every length up to ten units, in both byte orders, from memory (read in place) and
// from a file: units whose bytes hold zeros come back as they were, and a U+0000 at any place is
// corrupt.
TEST(ABinStream, TextsReadWholeAndANulUnitAnywhereIsCorrupt) {
  // 0x0100 and 0x8000 have a zero low byte, while the letters, 0x0001 and 0x00FF have a zero high
  // byte. A search for zero bytes instead of zero units would refuse these texts.
  const std::u16string sample = u"\u0100\u8000\uFFFFa\u0001\u00FFbcd\u2603";
  for (const int32_t order : {0, 1}) {
    for (const EStorage storage : {EStorage::Memory, EStorage::File}) {
      for (size_t length = 0; length <= sample.size(); ++length) {
        // nul == length: a text without U+0000.
        for (size_t nul = 0; nul <= length; ++nul) {
          std::u16string units = sample.substr(0, length);
          if (nul < length) {
            units[nul] = 0;
          }
          SCOPED_TRACE(std::string(test::StorageName(storage)) + (order ? " big" : " little") +
                       ", length " + std::to_string(length) + ", U+0000 at " + std::to_string(nul));
          TDocumentRoom room(storage);
          room.SetBytes(StoredText(units, order));
          TPtr<ABinStream> stream = StreamOn(room.OpenForReading().Get(), order);
          TString value;
          if (nul < length) {
            EXPECT_EQ(test::KeyThrownBy([&] { stream->ReadString(value); }),
                      "sErrorDocumentCorrupt");
            // A failed read leaves nothing to compare, so the checks of the value are passed over.
            continue;
          }
          stream->ReadString(value);
          EXPECT_EQ(value.View(), units);
          EXPECT_EQ(value.Data()[length], 0) << "the text ends with a U+0000 of its own";
        }
      }
    }
  }
}

TEST(ABinStream, ValuesTheReadersWouldRefuseAreRefusedWhenSaving) {
  TClassId named = TClassId::SInt();
  // The id is still 17 but the name is now Size. The two contradict each other, which is why the
  // storable test below has to say no.
  named.SetNameOnly(TString("Size"));
  // The strings carry explicit lengths, since a U+0000 would otherwise end them early. Among the
  // ids, 52 is a gap in the base-type table, "Int" has id 0 under a base type's name, and 256
  // characters are one more than the length byte can count.
  const struct {
    const char* what;
    void (*write)(ABinStream&);
  } cases[] = {
      {"NUL",
       [](ABinStream& s) { s.WriteString(TString::FromStdWString(std::u16string(u"a\0b", 3))); }},
      {"NUL first",
       [](ABinStream& s) { s.WriteString(TString::FromStdWString(std::u16string(u"\0abcd", 5))); }},
      {"NUL last",
       [](ABinStream& s) {
         // The U+0000 is at index 8, the single unit left over after two groups of four.
         s.WriteString(TString::FromStdWString(std::u16string(u"\u0100\u8000bcdefg\0", 9)));
       }},
      {"NUL in the second four",
       [](ABinStream& s) {
         s.WriteString(TString::FromStdWString(std::u16string(u"\u0100\u8000cdef\0gh", 9)));
       }},
      {"no type", [](ABinStream& s) { s.WriteClassId(TClassId::SBaseType(52)); }},
      {"base name", [](ABinStream& s) { s.WriteClassId(TClassId("Int")); }},
      {"bad char", [](ABinStream& s) { s.WriteClassId(TClassId("My_Item")); }},
      {"too long", [](ABinStream& s) { s.WriteClassId(TClassId(TString::Repeat(256, u'x'))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TDocumentRoom room(EStorage::Memory);
    TPtr<ABinStream> stream = StreamOn(room.OpenForWriting().Get(), 0);
    EXPECT_EQ(test::KeyThrownBy([&] { c.write(*stream); }), "sErrorValueNotStorable");
    // A refusal comes before the first byte, so a value that cannot be saved leaves no
    // half-written count or name in the document.
    EXPECT_EQ(stream->GetDevice()->GetPosition(), 0) << "nothing was written";
  }
  // Units whose bytes hold zeros are no U+0000.
  TDocumentRoom room(EStorage::Memory);
  TPtr<ABinStream> stream = StreamOn(room.OpenForWriting().Get(), 0);
  stream->WriteString(TString::FromStdWString(u"\u0100\u8000\uFFFF\u0001\u0010x"));
  // Four bytes of count and six units of 2 bytes each.
  EXPECT_EQ(stream->GetDevice()->GetPosition(), 4 + 12);
  EXPECT_FALSE(AStream::SIsStorableClassId(named));
  EXPECT_TRUE(AStream::SIsStorableClassId(TClassId()));
  EXPECT_TRUE(AStream::SIsStorableClassId(TClassId::SArrayBool()));
}

TEST(ABinStream, NaNBitPatternsRoundTrip) {
  TDocumentRoom room(EStorage::Memory);
  // All exponent bits are set and the top fraction bit is clear, which makes this a signalling
  // NaN. Arithmetic or a conversion on the way could set that bit, so the value has to travel as
  // plain bits.
  const uint64_t doubleBits = 0x7FF4000000000123ull;
  const uint32_t floatBits = 0xFFC00001u;
  {
    TPtr<ABinStream> stream = StreamOn(room.OpenForWriting().Get(), 1);
    stream->WriteDouble(std::bit_cast<double>(doubleBits));
    stream->WriteFloat(std::bit_cast<float>(floatBits));
    room.FinishWriting();
  }
  TPtr<ABinStream> stream = StreamOn(room.OpenForReading().Get(), 1);
  double d = 0;
  float f = 0;
  stream->ReadDouble(d);
  stream->ReadFloat(f);
  // Compared as integers, because a NaN is not equal even to itself.
  EXPECT_EQ(std::bit_cast<uint64_t>(d), doubleBits);
  EXPECT_EQ(std::bit_cast<uint32_t>(f), floatBits);
}

} // namespace
} // namespace kestrix
