// Common machinery of the message classes.
//
// Each message class lists its fields once, in wire order, in an X-macro:
//
//   #define KORVEL_MSG_FIELDS_pkg_Name(VALUE, OBJECT) (backslash-continued)
//       VALUE(uint16_t, procedure_id)
//       OBJECT(KORVEL_SEQUENCE(int32_t), int_args)
//
// VALUE marks bool, integer and float fields (setter and getter by value),
// OBJECT every other field (strings, bounded strings, arrays, sequences and
// nested messages: copying and moving setters, reference getters).
// KORVEL_MESSAGE_BODY expands that list into the members, the accessors and
// operator==; KORVEL_MESSAGE_DEFINE (in the message's .cpp) defines the CDR
// size, serialize and deserialize functions, which walk the same list through
// the field codecs below. Nothing about a field is written twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fastcdr/Cdr.h>
#include <fastrtps/utils/fixed_size_string.hpp>

// Field types whose spelling holds a comma, for use inside the field lists.
#define KORVEL_ARRAY(T, N) ::std::array<T, N>
#define KORVEL_SEQUENCE(T) ::std::vector<T>
#define KORVEL_BOUNDED_STRING(N) ::eprosima::fastrtps::fixed_string<N>

namespace korvel {
namespace msgs {
namespace detail {

using ::eprosima::fastcdr::Cdr;

// Unused elements assumed for an unbounded sequence, and characters for an
// unbounded string, when the largest serialized size is computed.
constexpr size_t kUnboundedSequenceElements = 100;
constexpr size_t kUnboundedStringChars = 255;

// Bytes that bring `offset` up to a multiple of `align` (a power of two).
inline size_t Pad(size_t offset, size_t align) { return Cdr::alignment(offset, align); }

template <class T>
struct Tag {
  using type = T;
};

template <class T, class Enable = void>
struct Codec;

// The message classes grant this struct access to their field lists.
struct Access {
  template <class M>
  static constexpr bool FixedSize() {
    return M::korvel_fixed_size_;
  }

  template <class M>
  static size_t MaxSize(size_t alignment) {
    size_t offset = alignment;
    M::korvel_visit_types_([&offset](auto tag) {
      using T = typename decltype(tag)::type;
      offset += Codec<T>::MaxSize(offset);
    });
    return offset - alignment;
  }

  template <class M>
  static size_t Size(const M& msg, size_t alignment) {
    size_t offset = alignment;
    msg.korvel_visit_([&offset](const auto& field) {
      offset += Codec<std::decay_t<decltype(field)>>::Size(field, offset);
    });
    return offset - alignment;
  }

  template <class M>
  static void Write(Cdr& cdr, const M& msg) {
    msg.korvel_visit_([&cdr](const auto& field) { Codec<std::decay_t<decltype(field)>>::Write(cdr, field); });
  }

  template <class M>
  static void Read(Cdr& cdr, M& msg) {
    msg.korvel_visit_([&cdr](auto& field) { Codec<std::decay_t<decltype(field)>>::Read(cdr, field); });
  }
};

// Nested message: in place, continuing the running alignment.
template <class T, class Enable>
struct Codec {
  static constexpr bool fixed_size = Access::FixedSize<T>();
  static size_t MaxSize(size_t offset) { return T::getMaxCdrSerializedSize(offset); }
  static size_t Size(const T& v, size_t offset) { return T::getCdrSerializedSize(v, offset); }
  static void Write(Cdr& cdr, const T& v) { v.serialize(cdr); }
  static void Read(Cdr& cdr, T& v) { v.deserialize(cdr); }
};

template <class T>
constexpr bool kIsPrimitive = std::is_same<T, bool>::value || std::is_same<T, int16_t>::value ||
                              std::is_same<T, uint16_t>::value || std::is_same<T, int32_t>::value ||
                              std::is_same<T, uint32_t>::value || std::is_same<T, int64_t>::value ||
                              std::is_same<T, uint64_t>::value || std::is_same<T, float>::value;

// bool (one byte, 0 or 1), integers and float, aligned to their own size.
template <class T>
struct Codec<T, std::enable_if_t<kIsPrimitive<T>>> {
  static constexpr bool fixed_size = true;
  static size_t MaxSize(size_t offset) { return Pad(offset, sizeof(T)) + sizeof(T); }
  static size_t Size(const T&, size_t offset) { return MaxSize(offset); }
  static void Write(Cdr& cdr, const T& v) { cdr.serialize(v); }
  static void Read(Cdr& cdr, T& v) { cdr.deserialize(v); }
};

// Unbounded string: 32-bit length (characters + 1), characters, NUL.
template <>
struct Codec<std::string> {
  static constexpr bool fixed_size = false;
  static size_t MaxSize(size_t offset) { return Pad(offset, 4) + 4 + kUnboundedStringChars + 1; }
  static size_t Size(const std::string& v, size_t offset) { return Pad(offset, 4) + 4 + v.size() + 1; }
  static void Write(Cdr& cdr, const std::string& v) { cdr.serialize(v); }
  static void Read(Cdr& cdr, std::string& v) { cdr.deserialize(v); }
};

// Bounded string: same wire form; a longer incoming string is cut to N.
template <size_t N>
struct Codec<::eprosima::fastrtps::fixed_string<N>> {
  using S = ::eprosima::fastrtps::fixed_string<N>;
  static constexpr bool fixed_size = false;
  static size_t MaxSize(size_t offset) { return Pad(offset, 4) + 4 + N + 1; }
  static size_t Size(const S& v, size_t offset) { return Pad(offset, 4) + 4 + v.size() + 1; }
  static void Write(Cdr& cdr, const S& v) { cdr.serialize(v.c_str()); }
  static void Read(Cdr& cdr, S& v) {
    std::string incoming;
    cdr.deserialize(incoming);
    v = incoming;
  }
};

// Fixed array of a primitive: aligned once, elements back to back, no count.
template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static_assert(kIsPrimitive<T>, "arrays hold primitives only");
  static constexpr bool fixed_size = true;
  static size_t MaxSize(size_t offset) { return Pad(offset, sizeof(T)) + N * sizeof(T); }
  static size_t Size(const std::array<T, N>&, size_t offset) { return MaxSize(offset); }
  static void Write(Cdr& cdr, const std::array<T, N>& v) { cdr.serializeArray(v.data(), N); }
  // A bool element byte other than 0 or 1 leaves that element as it was.
  static void Read(Cdr& cdr, std::array<T, N>& v) { cdr.deserializeArray(v.data(), N); }
};

// Sequence of a primitive or of strings: 32-bit count, then the elements.
// Fast CDR rejects a count larger than the bytes left before it resizes the
// vector, so a hostile count cannot make the reader allocate more than
// sizeof(T) times the bytes it was given.
template <class T>
struct Codec<std::vector<T>> {
  static_assert(kIsPrimitive<T> || std::is_same<T, std::string>::value, "sequences of primitives or strings");
  static_assert(!std::is_same<T, bool>::value, "std::vector<bool> is not a sequence type here");
  static constexpr bool fixed_size = false;

  static size_t MaxSize(size_t offset) {
    size_t end = offset + Pad(offset, 4) + 4;
    if constexpr (kIsPrimitive<T>) {
      end += Pad(end, sizeof(T)) + kUnboundedSequenceElements * sizeof(T);
    } else {
      for (size_t i = 0; i < kUnboundedSequenceElements; ++i) end += Codec<T>::MaxSize(end);
    }
    return end - offset;
  }
  static size_t Size(const std::vector<T>& v, size_t offset) {
    size_t end = offset + Pad(offset, 4) + 4;
    if (!v.empty()) {
      if constexpr (kIsPrimitive<T>) {
        end += Pad(end, sizeof(T)) + v.size() * sizeof(T);
      } else {
        for (const T& e : v) end += Codec<T>::Size(e, end);
      }
    }
    return end - offset;
  }
  static void Write(Cdr& cdr, const std::vector<T>& v) { cdr.serialize(v); }
  static void Read(Cdr& cdr, std::vector<T>& v) { cdr.deserialize(v); }
};

}  // namespace detail
}  // namespace msgs
}  // namespace korvel

#define KORVEL_MSG_ACCESSORS_VALUE(T, name)      \
  void name(T _value) { m_##name = _value; }     \
  T name() const { return m_##name; }            \
  T& name() { return m_##name; }

#define KORVEL_MSG_ACCESSORS_OBJECT(T, name)                 \
  void name(const T& _value) { m_##name = _value; }          \
  void name(T&& _value) { m_##name = ::std::move(_value); }  \
  const T& name() const { return m_##name; }                 \
  T& name() { return m_##name; }

#define KORVEL_MSG_EQUAL(T, name) &&m_##name == _other.m_##name
#define KORVEL_MSG_FIXED(T, name) &&::korvel::msgs::detail::Codec<T>::fixed_size
#define KORVEL_MSG_VISIT(T, name) _f(m_##name);
#define KORVEL_MSG_VISIT_TYPE(T, name) _f(::korvel::msgs::detail::Tag<T>{});
#define KORVEL_MSG_MEMBER(T, name) T m_##name{};

// The whole body of a message class; FIELDS is its field-list macro.
#define KORVEL_MESSAGE_BODY(Name, FIELDS)                                                                   \
 public:                                                                                                    \
  Name() = default;                                                                                         \
  Name(const Name&) = default;                                                                              \
  Name(Name&&) = default;                                                                                   \
  Name& operator=(const Name&) = default;                                                                   \
  Name& operator=(Name&&) = default;                                                                        \
  ~Name() = default;                                                                                        \
                                                                                                            \
  FIELDS(KORVEL_MSG_ACCESSORS_VALUE, KORVEL_MSG_ACCESSORS_OBJECT)                                           \
                                                                                                            \
  /* Field by field in declaration order; floats by IEEE equality. */                                       \
  bool operator==(const Name& _other) const { return true FIELDS(KORVEL_MSG_EQUAL, KORVEL_MSG_EQUAL); }     \
  bool operator!=(const Name& _other) const { return !(*this == _other); }                                  \
                                                                                                            \
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);                                      \
  static size_t getCdrSerializedSize(const Name& data, size_t current_alignment = 0);                       \
  void serialize(::eprosima::fastcdr::Cdr& cdr) const;                                                      \
  void deserialize(::eprosima::fastcdr::Cdr& cdr);                                                          \
                                                                                                            \
  /* No message type has a key. */                                                                          \
  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }      \
  static bool isKeyDefined() { return false; }                                                              \
  void serializeKey(::eprosima::fastcdr::Cdr& cdr) const { static_cast<void>(cdr); }                        \
                                                                                                            \
 private:                                                                                                   \
  friend struct ::korvel::msgs::detail::Access;                                                             \
  static constexpr bool korvel_fixed_size_ = true FIELDS(KORVEL_MSG_FIXED, KORVEL_MSG_FIXED);               \
  template <class F>                                                                                        \
  void korvel_visit_(F&& _f) const {                                                                        \
    FIELDS(KORVEL_MSG_VISIT, KORVEL_MSG_VISIT)                                                              \
  }                                                                                                         \
  template <class F>                                                                                        \
  void korvel_visit_(F&& _f) {                                                                              \
    FIELDS(KORVEL_MSG_VISIT, KORVEL_MSG_VISIT)                                                              \
  }                                                                                                         \
  template <class F>                                                                                        \
  static void korvel_visit_types_(F&& _f) {                                                                 \
    FIELDS(KORVEL_MSG_VISIT_TYPE, KORVEL_MSG_VISIT_TYPE)                                                    \
  }                                                                                                         \
  FIELDS(KORVEL_MSG_MEMBER, KORVEL_MSG_MEMBER)

// Out-of-line CDR functions of a message class (in its .cpp).
#define KORVEL_MESSAGE_DEFINE(Name)                                                                       \
  size_t Name::getMaxCdrSerializedSize(size_t current_alignment) {                                        \
    return ::korvel::msgs::detail::Access::MaxSize<Name>(current_alignment);                              \
  }                                                                                                       \
  size_t Name::getCdrSerializedSize(const Name& data, size_t current_alignment) {                         \
    return ::korvel::msgs::detail::Access::Size(data, current_alignment);                                 \
  }                                                                                                       \
  void Name::serialize(::eprosima::fastcdr::Cdr& cdr) const { ::korvel::msgs::detail::Access::Write(cdr, *this); } \
  void Name::deserialize(::eprosima::fastcdr::Cdr& cdr) { ::korvel::msgs::detail::Access::Read(cdr, *this); }
