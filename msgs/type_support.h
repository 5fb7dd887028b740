// The one type-support template behind every `...PubSubType` class.
//
// A per-type class derives from PubSubType<Msg> and passes its DDS type name
// ("pkg::msg::dds_::Name_"), e.g.
//
//   class MotionCommandsPubSubType : public korvel::msgs::PubSubType<MotionCommands> {
//    public:
//     MotionCommandsPubSubType();
//   };
//
// Fast DDS owns the object through its TypeSupport holder and may call every
// operation except getKey from several threads at once: after construction
// nothing here touches a member.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/Exception.h>
#include <fastcdr/exceptions/NotEnoughMemoryException.h>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/rtps/common/SerializedPayload.h>
#include <fastrtps/utils/md5.h>

#include "msgs/message.h"

namespace korvel {
namespace msgs {

// Size of the encapsulation header in front of every CDR body.
constexpr uint32_t kEncapsulationSize = 4;

// Largest serialized payload of a message type: its largest CDR body raised
// to a multiple of 4, plus the encapsulation header.
template <class Msg>
uint32_t TypeSize() {
  const size_t max_body = Msg::getMaxCdrSerializedSize(0);
  return static_cast<uint32_t>(max_body + detail::Pad(max_body, 4) + kEncapsulationSize);
}

// True for a type without strings, bounded strings and sequences, nested
// types included: every sample then has the same serialized size.
template <class Msg>
constexpr bool IsFixedSize() {
  return detail::Access::FixedSize<Msg>();
}

template <class Msg>
class PubSubType : public eprosima::fastdds::dds::TopicDataType {
 public:
  typedef Msg type;

  explicit PubSubType(const char* dds_type_name)
      : m_keyBuffer(new unsigned char[std::max<size_t>(16, Msg::getKeyMaxCdrSerializedSize(0))]()) {
    setName(dds_type_name);
    m_typeSize = TypeSize<Msg>();
    m_isGetKeyDefined = Msg::isKeyDefined();
  }

  ~PubSubType() override = default;

  PubSubType(const PubSubType&) = delete;
  PubSubType& operator=(const PubSubType&) = delete;

  // Writes the encapsulation header and the sample straight into the
  // payload's memory. False when the sample does not fit; the payload's
  // length is then left as it was.
  bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override {
    const Msg* sample = static_cast<const Msg*>(data);
    eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload->data), payload->max_size);
    eprosima::fastcdr::Cdr ser(buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN, eprosima::fastcdr::Cdr::DDS_CDR);
    payload->encapsulation = ser.endianness() == eprosima::fastcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
    try {
      ser.serialize_encapsulation();
      sample->serialize(ser);
    } catch (const eprosima::fastcdr::exception::Exception&) {
      return false;
    }
    payload->length = static_cast<uint32_t>(ser.getSerializedDataLength());
    return true;
  }

  // Reads a sample from the payload's first `length` bytes. Any malformed
  // payload (short body, bad encapsulation header, a bool byte other than 0
  // or 1, a count the bytes left cannot hold) gives false and must be
  // discarded by the caller; the sample may then hold a mix of old and new
  // field values. Nothing is thrown: this runs on the receiving threads.
  bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override {
    Msg* sample = static_cast<Msg*>(data);
    try {
      eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload->data), payload->length);
      eprosima::fastcdr::Cdr deser(buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                                   eprosima::fastcdr::Cdr::DDS_CDR);
      deser.read_encapsulation();
      payload->encapsulation = deser.endianness() == eprosima::fastcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
      sample->deserialize(deser);
    } catch (const eprosima::fastcdr::exception::Exception&) {
      return false;
    } catch (const std::exception&) {  // std::bad_alloc, std::length_error
      return false;
    }
    return true;
  }

  // The size is computed when the callable is called, from the sample as it
  // is then; the sample must outlive the callable.
  std::function<uint32_t()> getSerializedSizeProvider(void* data) override {
    return [data]() -> uint32_t {
      return static_cast<uint32_t>(Msg::getCdrSerializedSize(*static_cast<const Msg*>(data), 0)) +
             kEncapsulationSize;
    };
  }

  void* createData() override { return static_cast<void*>(new Msg()); }

  void deleteData(void* data) override { delete static_cast<Msg*>(data); }

  bool getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle, bool force_md5 = false) override {
    if (!m_isGetKeyDefined) {
      return false;
    }
    const Msg* sample = static_cast<const Msg*>(data);
    const size_t key_max = Msg::getKeyMaxCdrSerializedSize(0);
    eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(m_keyBuffer.get()), key_max);
    eprosima::fastcdr::Cdr ser(buffer, eprosima::fastcdr::Cdr::BIG_ENDIANNESS);
    sample->serializeKey(ser);
    if (force_md5 || key_max > 16) {
      m_md5.init();
      m_md5.update(m_keyBuffer.get(), static_cast<unsigned int>(ser.getSerializedDataLength()));
      m_md5.finalize();
      std::memcpy(handle->value, m_md5.digest, 16);
    } else {
      std::memcpy(handle->value, m_keyBuffer.get(), 16);
    }
    return true;
  }

  bool is_bounded() const override { return IsFixedSize<Msg>(); }

  bool is_plain() const override { return IsFixedSize<Msg>(); }

  bool construct_sample(void* memory) const override {
    if (!IsFixedSize<Msg>()) {
      return false;
    }
    new (memory) Msg();
    return true;
  }

 private:
  MD5 m_md5;
  std::unique_ptr<unsigned char[]> m_keyBuffer;
};

}  // namespace msgs
}  // namespace korvel

// Declares the per-type class `Name##PubSubType` for the message `Name`
// (inside the message's namespace); KORVEL_PUBSUBTYPE_DEFINE in the .cpp
// gives it its DDS type name and instantiates the template once.
#define KORVEL_PUBSUBTYPE_DECLARE(Name)                           \
  class Name##PubSubType : public ::korvel::msgs::PubSubType<Name> { \
   public:                                                        \
    Name##PubSubType();                                           \
  };

#define KORVEL_PUBSUBTYPE_DEFINE(Name, dds_type_name) \
  Name##PubSubType::Name##PubSubType() : ::korvel::msgs::PubSubType<Name>(dds_type_name) {}
