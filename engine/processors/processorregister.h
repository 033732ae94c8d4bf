// `OProcessorRegister`: describes each processor class once (name, 16-byte identifier, calc kind,
// changeable calc function, named members at byte offsets) in records in handle memory, so that
// both processes that share the engine area can look a class up by name.
//
//   OProcessorRegister::SAdd("OMyProcessor", &FillMyProcessor, identifier);   // start-up
//   OProcessorRegister::SBuildTable();         // builds the shared table, name order
//   const TProcessorRegisterRecord* record = OProcessorRegister::SFind("OMyProcessor");
//
// Registering the engine's modules (`OEngine::SRegisterModules`) builds the table, and
// `OEngine::SRemoveRegistration` removes a class.
//
// A fill function describes its class through the twenty operations of
// `OProcessorRegisterManager`; `OProcessorRegisterFiller` records them while a record is built.
// Names compare byte-wise (never by locale) and are cut to 255 bytes.
//
// The shared table is {int64 n; n 32-bit handles of records in name order}; its handle stands in
// the engine area's per-process slot, from which the attached process makes it current.
//
// Thread-safety: the class map and the table are changed before the engine runs, on the thread
// that owns the engine's handle memory; lookups in the current table may run on any thread
// meanwhile. Lifetime: the map lives as long as the process, the table from build to free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrix {

// One member of a class: name, kind 1 to 10 and the values the kind gives.
struct TProcessorRegisterMember {
  char name[256];
  int32_t kind;
  int32_t first;
  int32_t second;
  int32_t reserved;
  uint64_t value1;
  uint64_t value2;
};
static_assert(sizeof(TProcessorRegisterMember) == 288);

// A class record in handle memory: the header, then `memberCount` members.
struct TProcessorRegisterRecord {
  static constexpr int32_t KHeaderBytes = 392;
  static constexpr int32_t KMaxNameBytes = 255;

  char name[256];
  uint8_t identifier[16];
  uint64_t values[9];
  void* defaultFunction;
  void* defaultFunctionMarker;
  int32_t functionMemberOffset;
  int32_t hasChangeableFunction;
  int32_t calcValue;
  int32_t calcKind;
  int32_t indices[3];
  int32_t memberCount;
  TProcessorRegisterMember members[1];

  // max(count - 1, 0) x 288 + 680 bytes.
  static uint32_t SSize(int32_t memberCount);
};
static_assert(offsetof(TProcessorRegisterRecord, members) ==
              TProcessorRegisterRecord::KHeaderBytes);
static_assert(sizeof(TProcessorRegisterRecord) == 680);

// The twenty operations through which a fill function describes its class.
class OProcessorRegisterManager {
public:
  // 1: calc value, calc kind and three values; no changeable function.
  virtual void SetCalc(int32_t value, int32_t kind, uint64_t c, uint64_t d, uint64_t e) = 0;
  // 2: as 1, with the default changeable function and the member that holds it.
  virtual void SetCalcWithFunction(int32_t value, int32_t kind, uint64_t c, uint64_t d, uint64_t e,
                                   void* defaultFunction, int32_t memberOffset) = 0;
  // 3: as 2 with calc kind 2.
  virtual void SetChangeableCalc(int32_t value, uint64_t c, uint64_t d, uint64_t e,
                                 void* defaultFunction, int32_t memberOffset) = 0;
  // 4 and 5.
  virtual void SetValue2(uint64_t x) = 0;
  virtual void SetIndex1AndValue8(int32_t index, uint64_t x) = 0;
  // 6 to 15: a member of kind 1 to 10 with the values that kind keeps.
  virtual void AddMember1(const char* name, int32_t first) = 0;
  virtual void AddMember2(const char* name, int32_t first, int32_t second) = 0;
  virtual void AddMember3(const char* name, int32_t first, int32_t second) = 0;
  virtual void AddMember4(const char* name, int32_t first) = 0;
  virtual void AddMember5(const char* name, int32_t first) = 0;
  virtual void AddMember6(const char* name, int32_t first, int32_t second) = 0;
  virtual void AddMember7(const char* name, uint64_t value1) = 0;
  virtual void AddMember8(const char* name, int32_t first, uint64_t value1, uint64_t value2) = 0;
  virtual void AddMember9(const char* name, uint64_t value1) = 0;
  virtual void AddMember10(const char* name, int32_t first, uint64_t value1, uint64_t value2) = 0;
  // 16 and 17: forward to 14 and 12.
  virtual void AddMember9Alias(const char* name, uint64_t value1) = 0;
  virtual void AddMember7Alias(const char* name, uint64_t value1) = 0;
  // 18 to 20.
  virtual void SetIndices2And3(int32_t i, int32_t j) = 0;
  virtual void SetValues5To7(uint64_t x, uint64_t y, uint64_t z) = 0;
  virtual void SetValue9(uint64_t x) = 0;

  // The buffer processors' names for members of kind 1 (in-ports) and 6 (out-ports, second -1).
  void AddInPortMember(const char* name, int32_t offset) { AddMember1(name, offset); }
  void AddOutPortMember(const char* name, int32_t offset) { AddMember6(name, offset, -1); }

protected:
  ~OProcessorRegisterManager() = default;
};

// Records the operations of a fill function while one class record is built.
class OProcessorRegisterFiller final : public OProcessorRegisterManager {
public:
  OProcessorRegisterFiller(const char* name, const uint8_t (&identifier)[16]);

  void SetCalc(int32_t value, int32_t kind, uint64_t c, uint64_t d, uint64_t e) override;
  void SetCalcWithFunction(int32_t value, int32_t kind, uint64_t c, uint64_t d, uint64_t e,
                           void* defaultFunction, int32_t memberOffset) override;
  void SetChangeableCalc(int32_t value, uint64_t c, uint64_t d, uint64_t e, void* defaultFunction,
                         int32_t memberOffset) override;
  void SetValue2(uint64_t x) override;
  void SetIndex1AndValue8(int32_t index, uint64_t x) override;
  void AddMember1(const char* name, int32_t first) override;
  void AddMember2(const char* name, int32_t first, int32_t second) override;
  void AddMember3(const char* name, int32_t first, int32_t second) override;
  void AddMember4(const char* name, int32_t first) override;
  void AddMember5(const char* name, int32_t first) override;
  void AddMember6(const char* name, int32_t first, int32_t second) override;
  void AddMember7(const char* name, uint64_t value1) override;
  void AddMember8(const char* name, int32_t first, uint64_t value1, uint64_t value2) override;
  void AddMember9(const char* name, uint64_t value1) override;
  void AddMember10(const char* name, int32_t first, uint64_t value1, uint64_t value2) override;
  void AddMember9Alias(const char* name, uint64_t value1) override;
  void AddMember7Alias(const char* name, uint64_t value1) override;
  void SetIndices2And3(int32_t i, int32_t j) override;
  void SetValues5To7(uint64_t x, uint64_t y, uint64_t z) override;
  void SetValue9(uint64_t x) override;

  // A new member of the kind (all 0xff but the name).
  TProcessorRegisterMember& AddMember(const char* name, int32_t kind);
  // A new member with its two int32 values, or its first int32 and both 8-byte values.
  void AddMember(const char* name, int32_t kind, int32_t first, int32_t second);
  void AddMember(const char* name, int32_t kind, int32_t first, uint64_t value1, uint64_t value2);
  // Writes the record into `record` (room for SSize(member count) bytes).
  void CopyTo(TProcessorRegisterRecord& record) const;
  int32_t MemberCount() const { return static_cast<int32_t>(mMembers.size()); }

private:
  TProcessorRegisterRecord mHeader;
  std::vector<TProcessorRegisterMember> mMembers;
};

class OProcessorRegister {
public:
  using TFillFunction = void (*)(OProcessorRegisterManager& manager);
  // An entry of the process-wide class map.
  struct TClass {
    TFillFunction fill;
    uint8_t identifier[16];
  };

  // Inserts or finds the name's entry and sets its fill function and identifier.
  static TClass& SAdd(const char* name, TFillFunction fill, const uint8_t (&identifier)[16]);
  // Removes the name's entry; false when the name is not registered.
  [[nodiscard]] static bool SRemove(const char* name);
  // The entry of the name (byte-wise, cut to 255 bytes); null when absent.
  static const TClass* SFindClass(const char* name);
  // Builds one class's record in handle memory; its handle, 0 when no memory could be had.
  static uint32_t SBuildRecord(const char* name, TFillFunction fill,
                               const uint8_t (&identifier)[16]);
  // The record of the name in the current table; null when there is none or it is absent.
  static const TProcessorRegisterRecord* SFind(const char* name);

  // The shared table: built from the class map (handle published, made current), made current
  // from the published handle, forgotten, or freed with every record.
  static void SBuildTable();
  static void SMakeTableCurrent();
  static void SForgetTable();
  static void SFreeTable();
  // The number of records of the current table (0 without one).
  static int64_t SCurrentCount();
};

} // namespace kestrix
