// libFuzzer target over the deserializers of every topic type.
//
// Input: one selector byte, then a serialized payload (header and body).
// Checked: deserialize never crashes, throws or allocates without bound
// (libFuzzer's -malloc_limit_mb / -rss_limit_mb); when it accepts a payload,
// the sample serializes again within its size provider's size, reads back,
// and serializes to the very same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_types.h"

namespace {

using eprosima::fastrtps::rtps::SerializedPayload_t;

#define KORVEL_FUZZ_CHECK(cond) \
  do {                          \
    if (!(cond)) std::abort();  \
  } while (0)

template <class PST>
void Run(const uint8_t* data, size_t size) {
  using Msg = typename PST::type;
  PST ts;
  SerializedPayload_t in(static_cast<uint32_t>(size));
  if (size > 0) std::memcpy(in.data, data, size);
  in.length = static_cast<uint32_t>(size);

  // Samples are reused from input to input, as a subscriber reuses its
  // sample: a rejected payload may leave any mix of field values behind.
  static const std::unique_ptr<Msg> sample(static_cast<Msg*>(ts.createData()));
  static const std::unique_ptr<Msg> again(static_cast<Msg*>(ts.createData()));
  if (!ts.deserialize(&in, sample.get())) return;

  const uint32_t bound = ts.getSerializedSizeProvider(sample.get())();
  SerializedPayload_t out(bound);
  KORVEL_FUZZ_CHECK(ts.serialize(sample.get(), &out));
  KORVEL_FUZZ_CHECK(out.length <= bound);
  if (ts.is_bounded()) KORVEL_FUZZ_CHECK(out.length <= ts.m_typeSize);

  KORVEL_FUZZ_CHECK(ts.deserialize(&out, again.get()));
  SerializedPayload_t out2(bound);
  KORVEL_FUZZ_CHECK(ts.serialize(again.get(), &out2));
  KORVEL_FUZZ_CHECK(out2.length == out.length);
  KORVEL_FUZZ_CHECK(std::memcmp(out.data, out2.data, out.length) == 0);
}

using RunFn = void (*)(const uint8_t*, size_t);
#define KORVEL_FUZZ_ENTRY(T) &Run<T>,
const RunFn kRunners[] = {KORVEL_FUZZ_TYPES(KORVEL_FUZZ_ENTRY)};
#undef KORVEL_FUZZ_ENTRY

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kRunners[data[0] % korvel_msgs_fuzz::kTypeCount](data + 1, size - 1);
  return 0;
}
