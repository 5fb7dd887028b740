// Writes the fuzzer's seed inputs into a directory: for every topic type, its
// default sample and a sample with every field set, little- and big-endian,
// each prefixed by the type's selector byte.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz_types.h"

namespace {

using namespace korvel_msgs_test;

bool WriteFile(const std::string& path, unsigned selector, const Bytes& payload) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // Selectors run from 0 to 14, so they fit one byte and the fuzzer's modulo maps each back to
  // itself.
  const char sel = static_cast<char>(selector);
  f.write(&sel, 1);
  f.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
  // Writes to a stream that failed to open leave it failed, so this covers the open as well.
  return static_cast<bool>(f);
}

template <class Msg>
Bytes BigEndian(const Msg& msg) {
  // The 4 extra bytes hold the encapsulation header, which the size function does not count.
  Bytes b(Msg::getCdrSerializedSize(msg, 0) + 4);
  eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(b.data()), b.size());
  eprosima::fastcdr::Cdr ser(buffer, eprosima::fastcdr::Cdr::BIG_ENDIANNESS, eprosima::fastcdr::Cdr::DDS_CDR);
  // Must come first, since a reader learns the byte order from this header.
  ser.serialize_encapsulation();
  msg.serialize(ser);
  b.resize(ser.getSerializedDataLength());
  return b;
}

template <class PST>
bool WriteSeeds(const std::string& dir, unsigned selector) {
  using Msg = typename PST::type;
  auto def = std::make_unique<Msg>();
  auto filled = std::make_unique<Msg>();
  Fill(*filled);
  const std::string base = dir + "/seed-" + std::to_string(selector);
  return WriteFile(base + "-default", selector, ToPayload<PST>(*def)) &&
         WriteFile(base + "-filled", selector, ToPayload<PST>(*filled)) &&
         WriteFile(base + "-filled-be", selector, BigEndian(*filled));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  unsigned selector = 0;
  bool ok = true;
// WriteSeeds stands to the left of && so that it runs even after an earlier failure. The other way
// round, later types would be skipped and selector would stop counting.
#define KORVEL_FUZZ_SEED(T) ok = WriteSeeds<T>(dir, selector++) && ok;
  KORVEL_FUZZ_TYPES(KORVEL_FUZZ_SEED)
#undef KORVEL_FUZZ_SEED
  if (!ok) std::fprintf(stderr, "could not write the seeds into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
