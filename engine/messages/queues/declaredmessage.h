// Engine messages declared once, as a struct of named fields with one table that gives the fields'
// order, their registered names and, from each member's type, their registered field types. The
// registered declaration, the sender's writer and the handler's checked reader all come from it,
// so a field's place is written nowhere else:
//
//   struct OCalcPlanAddNext {
//     static constexpr const char* KName = "OCalcPlan.AddNext";
//     OHandle* plan = nullptr;
//     int32_t index = 0;
//     int32_t nextIndex = 0;
//     static constexpr auto SFields() {
//       return std::tuple(OMessageMember("CalcPlanHandle", &OCalcPlanAddNext::plan),
//                         OMessageMember("Index", &OCalcPlanAddNext::index),
//                         OMessageMember("NextIndex", &OCalcPlanAddNext::nextIndex));
//     }
//   };
//   void HandleAddNext(const OCalcPlanAddNext& message);          // gets the message read
//   ODeclareMessage<OCalcPlanAddNext, &HandleAddNext>();          // at static initialisation
//   OSendMessage(OCalcPlanAddNext{.plan = cell, .index = 0, .nextIndex = 1}, KGui, KAudioIdle, 0);
//   // (the sender reserves in the queue pool, engine/messages/queues/senders.h)
//
// Member types and the field types they declare: bool (Bool), uint8_t (Int8), int32_t (Int32),
// uint32_t (Value32), int64_t (Int64), float, double, uint64_t (Value64), OHandle* (Handle),
// const void* (Pointer, a bare value), OLive<T, kind> (Pointer to a live object of this process),
// a function pointer (Function), OText<n> (Unit16 × n) and std::array<V, n> (V's type × n). A
// member may declare another field type of the same size that its access accepts
// (OMessageMember<OMessageRegistry::KInt8>("Playing", &M::playing) for a bool).
//
// Reading goes through the body's checked reads (bounds and declared field types) and, for a
// live-object field, through ReadLivePointer: a field that names nothing live of its kind reads as
// null and is logged; an unregistered function reads as null. OReadMessage, and the second form
// of a typed handler, say whether every such field named what it should.
//
// Thread-safety: as the body's (one thread at a time); the tables are constants.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/memory/liveobjects.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/heap/enginestring.h"
#include "engine/messages/queues/livepointer.h"
#include "engine/messages/queues/message.h"

namespace kestrix {

struct OHandle;

// A pointer field that names an object of this process registered in OLiveObjects under `Kind`
// by its `TRegistered` part; the handler gets the object, or null. It holds the address the
// message carries (that of the registered part), so any address can be sent, e.g. by a test.
template <class T, OLiveObjects::EKind Kind, class TRegistered = T> class OLive {
public:
  constexpr OLive(T* object = nullptr) : mAddress(static_cast<TRegistered*>(object)) {}
  // A field that carries this address as it is.
  static OLive SAt(const void* address) {
    OLive field;
    field.mAddress = address;
    return field;
  }

  // The object: only for a field read by a handler, which holds a live object or null.
  T* Get() const { return static_cast<T*>(static_cast<TRegistered*>(const_cast<void*>(mAddress))); }
  T* operator->() const { return Get(); }
  operator T*() const { return Get(); }
  // The address the message carries.
  const void* Address() const { return mAddress; }

private:
  const void* mAddress;
};

// A text field of N UTF-16 units, carried as they are.
template <int32_t N> struct OText {
  static_assert(N > 0);
  std::array<char16_t, N> units{};

  // The units of a string: min(N, its capacity), the last unit 0 when N is below the capacity.
  static OText SOf(const OStringBase& text) {
    OText field;
    const int32_t copied = N < text.Capacity() ? N : text.Capacity();
    for (int32_t i = 0; i < copied; ++i)
      field.units[static_cast<size_t>(i)] = text.Units()[i];
    if (N < text.Capacity())
      field.units[N - 1] = 0;
    return field;
  }
};

namespace message_detail {

using R = OMessageRegistry;

constexpr uint32_t Bit(int32_t type) {
  return 1u << type;
}

template <class V> struct TValue;

template <class V, int32_t Type, uint32_t Accepted> struct TScalar {
  static constexpr int32_t KType = Type;
  static constexpr int32_t KCount = 1;
  static constexpr uint32_t KAccepted = Accepted | Bit(Type);
};

template <> struct TValue<bool> : TScalar<bool, R::KBool, Bit(R::KInt8)> {
  static void Write(OMessageBody& body, bool value) { body.WriteBool(value); }
  static bool Read(OMessageBody& body, bool& value) {
    value = body.ReadBool();
    return true;
  }
};
template <> struct TValue<uint8_t> : TScalar<uint8_t, R::KInt8, Bit(R::KBool)> {
  static void Write(OMessageBody& body, uint8_t value) { body.WriteInt8(value); }
  static bool Read(OMessageBody& body, uint8_t& value) {
    value = body.ReadInt8();
    return true;
  }
};
template <> struct TValue<int32_t> : TScalar<int32_t, R::KInt32, 0> {
  static void Write(OMessageBody& body, int32_t value) { body.WriteInt32(value); }
  static bool Read(OMessageBody& body, int32_t& value) {
    value = body.ReadInt32();
    return true;
  }
};
template <> struct TValue<uint32_t> : TScalar<uint32_t, R::KValue32, Bit(R::KInt32)> {
  static void Write(OMessageBody& body, uint32_t value) { body.WriteValue32From(&value); }
  static bool Read(OMessageBody& body, uint32_t& value) {
    value = body.ReadValue32();
    return true;
  }
};
template <> struct TValue<int64_t> : TScalar<int64_t, R::KInt64, 0> {
  static void Write(OMessageBody& body, int64_t value) { body.WriteInt64(value); }
  static bool Read(OMessageBody& body, int64_t& value) {
    value = body.ReadInt64();
    return true;
  }
};
template <> struct TValue<float> : TScalar<float, R::KFloat, 0> {
  static void Write(OMessageBody& body, float value) { body.WriteFloat(value); }
  static bool Read(OMessageBody& body, float& value) {
    value = body.ReadFloat();
    return true;
  }
};
template <> struct TValue<double> : TScalar<double, R::KDouble, 0> {
  static void Write(OMessageBody& body, double value) { body.WriteDouble(value); }
  static bool Read(OMessageBody& body, double& value) {
    value = body.ReadDouble();
    return true;
  }
};
template <> struct TValue<uint64_t> : TScalar<uint64_t, R::KValue64, Bit(R::KValue64B)> {
  static void Write(OMessageBody& body, uint64_t value) { body.WriteValue64(value); }
  static bool Read(OMessageBody& body, uint64_t& value) {
    value = body.ReadValue64();
    return true;
  }
};
template <> struct TValue<OHandle*> : TScalar<OHandle*, R::KHandle, 0> {
  static void Write(OMessageBody& body, const OHandle* value) { body.WriteHandle(value); }
  static bool Read(OMessageBody& body, OHandle*& value) {
    value = body.ReadHandle();
    return true;
  }
};
template <> struct TValue<const void*> : TScalar<const void*, R::KPointer, 0> {
  static void Write(OMessageBody& body, const void* value) { body.WritePointer(value); }
  static bool Read(OMessageBody& body, const void*& value) {
    value = body.ReadPointer();
    return true;
  }
};
template <class T, OLiveObjects::EKind Kind, class TRegistered>
struct TValue<OLive<T, Kind, TRegistered>> : TScalar<OLive<T, Kind, TRegistered>, R::KPointer, 0> {
  static void Write(OMessageBody& body, const OLive<T, Kind, TRegistered>& value) {
    body.WritePointer(value.Address());
  }
  static bool Read(OMessageBody& body, OLive<T, Kind, TRegistered>& value) {
    void* address = nullptr;
    const bool live = ReadLivePointer(body, Kind, address);
    value = OLive<T, Kind, TRegistered>::SAt(address);
    return live;
  }
};
template <class V>
requires std::is_pointer_v<V> && std::is_function_v<std::remove_pointer_t<V>>
struct TValue<V> : TScalar<V, R::KFunction, 0> {
  static void Write(OMessageBody& body, V value) { body.WriteFunction(value); }
  static bool Read(OMessageBody& body, V& value) { return body.ReadFunction(value); }
};
template <int32_t N> struct TValue<OText<N>> {
  static constexpr int32_t KType = R::KUnit16;
  static constexpr int32_t KCount = N;
  static constexpr uint32_t KAccepted = Bit(R::KUnit16);
  static void Write(OMessageBody& body, const OText<N>& value) {
    body.WriteUnits(value.units.data(), N);
  }
  static bool Read(OMessageBody& body, OText<N>& value) {
    body.ReadUnits(value.units.data(), N);
    return true;
  }
};
template <class V, size_t N> struct TValue<std::array<V, N>> {
  static_assert(TValue<V>::KCount == 1, "an array of arrays or texts is no field");
  static constexpr int32_t KType = TValue<V>::KType;
  static constexpr int32_t KCount = static_cast<int32_t>(N);
  static constexpr uint32_t KAccepted = TValue<V>::KAccepted;
  static void Write(OMessageBody& body, const std::array<V, N>& value) {
    for (const V& element : value)
      TValue<V>::Write(body, element);
  }
  static bool Read(OMessageBody& body, std::array<V, N>& value) {
    bool named = true;
    for (V& element : value)
      named = TValue<V>::Read(body, element) && named;
    return named;
  }
};

} // namespace message_detail

// One field of a declaration: its registered name, the member that holds it and its field type.
template <class M, class V, int32_t Type> struct TMessageMember {
  const char* name;
  V M::*member;
};

// The field `name` held by `member`, of the member's field type or of `Type` (one its access
// accepts).
template <int32_t Type = -1, class M, class V>
constexpr auto OMessageMember(const char* name, V M::*member) {
  using TAccess = message_detail::TValue<V>;
  constexpr int32_t type = Type >= 0 ? Type : TAccess::KType;
  static_assert((TAccess::KAccepted & message_detail::Bit(type)) != 0,
                "the member's access does not accept that field type");
  return TMessageMember<M, V, type>{name, member};
}

// A message declaration: a struct with its registered name and its table of fields.
template <class M>
concept OMessageDeclaration = requires {
  { M::KName } -> std::convertible_to<const char*>;
  M::SFields();
};

// What a declaration gives: the registered table, the message-id record, the writer and the
// checked reader.
template <OMessageDeclaration M> class OMessageLayout {
  static constexpr auto KMembers = M::SFields();
  static constexpr size_t KCount = std::tuple_size_v<decltype(KMembers)>;

  template <class V, int32_t Type>
  static constexpr OMessageField FieldOf(const TMessageMember<M, V, Type>& member) {
    return {member.name, Type, message_detail::TValue<V>::KCount};
  }
  template <size_t... I> static constexpr auto TableOf(std::index_sequence<I...>) {
    return std::array<OMessageField, KCount>{FieldOf(std::get<I>(KMembers))...};
  }

public:
  // The fields as the registry declares them, in the message's order.
  static constexpr std::array<OMessageField, KCount> KTable =
      TableOf(std::make_index_sequence<KCount>());

  // The message-id record of the type.
  static OMessageId& SId() {
    static OMessageId id(M::KName);
    return id;
  }

  // Writes every field from the cursor on, in the declared order.
  static void SWrite(OMessageBody& body, const M& message) {
    std::apply([&](const auto&... member) { (WriteMember(body, message, member), ...); }, KMembers);
  }

  // Reads every field from the cursor on into `message`; false when a live-object or function
  // field named nothing this process knows (that field reads as null).
  static bool SRead(OMessageBody& body, M& message) {
    return std::apply(
        [&](const auto&... member) {
          bool named = true;
          ((named = ReadMember(body, message, member) && named), ...);
          return named;
        },
        KMembers);
  }

private:
  template <class V, int32_t Type>
  static void WriteMember(OMessageBody& body, const M& message,
                          const TMessageMember<M, V, Type>& member) {
    message_detail::TValue<V>::Write(body, message.*member.member);
  }
  template <class V, int32_t Type>
  static bool ReadMember(OMessageBody& body, M& message, const TMessageMember<M, V, Type>& member) {
    return message_detail::TValue<V>::Read(body, message.*member.member);
  }
};

// A handler of a declared message: it gets the message read from the queue's copy of the body,
// and, in the second form, whether every live-object and function field named what it should
// (one that did not reads as null).
template <class M> using OTypedHandler = void (*)(const M& message);
template <class M> using OTypedHandlerNamed = void (*)(const M& message, bool named);

// Keeps a message to run later instead of handling it now (for the next structure update, say):
// true when it kept a copy of the body, false when the message is to be handled now.
using OKeepMessage = bool (*)(const OMessageBody& body);

template <class M, auto Handler>
concept OTypedHandlerOf = std::is_same_v<decltype(Handler), OTypedHandler<M>> ||
    std::is_same_v<decltype(Handler), OTypedHandlerNamed<M>>;

// The registry's handler of a typed one: unless `Keep` keeps the message, reads it from the body's
// start and calls the handler.
template <OMessageDeclaration M, auto Handler, OKeepMessage Keep = nullptr>
requires OTypedHandlerOf<M, Handler>
void OHandleTyped(OMessageBody* body) {
  if constexpr (Keep != nullptr) {
    if (Keep(*body))
      return;
  }
  M message;
  const bool named = OMessageLayout<M>::SRead(body->ResetCursor(), message);
  if constexpr (std::is_same_v<decltype(Handler), OTypedHandlerNamed<M>>)
    Handler(message, named);
  else
    Handler(message);
}

// Declares the message type (with this process's handler, or none), registered when the returned
// declaration goes away.
template <OMessageDeclaration M>
ORegisterThreadMessage ODeclareMessage(OMessageHandler handler = {}) {
  return ORegisterThreadMessage(KStaticTable, M::KName, handler,
                                std::span<const OMessageField>(OMessageLayout<M>::KTable));
}
// The same with this process's typed handler, bound here, and where the message waits when it is
// not to be handled at once (nowhere by default):
//   void HandleAddNext(const OCalcPlanAddNext& message);
//   ODeclareMessage<OCalcPlanAddNext, &HandleAddNext>();
//   ODeclareMessage<OEngineDomainUpdateStructure, &HandleUpdateStructure,
//   &KeepUntilStructureEnds>();
template <OMessageDeclaration M, auto Handler, OKeepMessage Keep = nullptr>
requires OTypedHandlerOf<M, Handler> ORegisterThreadMessage ODeclareMessage() {
  return ODeclareMessage<M>(&OHandleTyped<M, Handler, Keep>);
}

// Binds this process's handler to a type that another part declares (or that is declared without
// a handler), for messages this process only receives.
template <OMessageDeclaration M> void OBindMessageHandler(OMessageHandler handler) {
  OMessageRegistry::SBindHandler(M::KName, handler);
}
template <OMessageDeclaration M, auto Handler>
requires OTypedHandlerOf<M, Handler>
void OBindMessageHandler() {
  OBindMessageHandler<M>(&OHandleTyped<M, Handler>);
}

// The handler of a message that is only reported: it does nothing. It serves many types and reads
// no field, so it takes the raw body: a typed one would check fields nobody uses.
inline void OIgnoreMessage(OMessageBody*) {}

// The message-id record of a declared type.
template <OMessageDeclaration M> OMessageId& OMessageIdOf() {
  return OMessageLayout<M>::SId();
}

// Writes the message's fields at the body's cursor.
template <OMessageDeclaration M> void OWriteMessage(OMessageBody& body, const M& message) {
  OMessageLayout<M>::SWrite(body, message);
}

// Reads the message's fields at the body's cursor; false when a live-object or function field
// named nothing this process knows.
template <OMessageDeclaration M> [[nodiscard]] bool OReadMessage(OMessageBody& body, M& message) {
  return OMessageLayout<M>::SRead(body, message);
}

} // namespace kestrix
