// The operations client's tool, device, file, work-coordinate and
// reachability requests.
#include <spdlog/spdlog.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zum/wire/protocol.h"
#include "zum/zum_impl/operations_rpc.h"
#include "zum/zum_impl/topic_names.h"

namespace korvel {
namespace zum_impl {

namespace {

using zum_wire::Id;
using zum_wire::Procedure;


// A text fits a field when it holds no NUL and at most `bound` characters;
// one that does not is refused rather than cut, so that a cut name can never
// select another tool, device or file.
bool Fits(const std::string& text, std::size_t bound) {
  // The decision is left to TextFits; this wrapper only adds the log line, which gives the length
  // and limit but not the text itself.
  if (OperationsRPC::TextFits(text, bound)) return true;
  spdlog::debug("Text argument does not fit the request: {} characters, limit {}", text.size(),
                bound);
  return false;
}

// Names go in unbounded texts, which only a NUL would cut.
bool NameFits(const std::string& name) {
  // The search covers the string's whole length, so a NUL in the middle is found too. An empty
  // name passes, which RequestToolParams needs because it gives the empty name a meaning of its
  // own.
  if (name.find('\0') == std::string::npos) return true;
  spdlog::debug("Text argument does not fit the request: it holds a NUL character");
  return false;
}

// Malformed reply: a field that is read is missing.
QelSt MissingField() {
  spdlog::debug("Remote procedure failed");
  return StatusFault();
}

// Widens the message's 32-bit floats into the caller's doubles. With with_tcp false,
// out.tcp_location is not touched and keeps whatever the caller had in it.
void ToParams(const zum_msgs::msg::ToolParams& in, korvel::zum::ToolParams& out,
              bool with_tcp) {
  out.mass = static_cast<double>(in.mass());
  for (std::size_t i = 0; i < 3; ++i) out.CoM[i] = static_cast<double>(in.CoM()[i]);
  for (std::size_t i = 0; i < 6; ++i) out.inertia[i] = static_cast<double>(in.inertia()[i]);
  if (with_tcp) {
    for (std::size_t i = 0; i < 7; ++i) {
      out.tcp_location[i] = static_cast<double>(in.tcp_location()[i]);
    }
  }
}

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value and
// final complement 0xFFFFFFFF), as zlib's crc32 computes it.
struct Crc32Table {
  std::array<uint32_t, 256> entries{};
  // Entry n is what remains of byte n after eight shift steps, so Crc32 can take a whole byte per
  // lookup. For n = 128, seven plain shifts leave 1, and the eighth step turns that into
  // 0xEDB88320.
  Crc32Table() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
      entries[n] = c;
    }
  }
};

uint32_t Crc32(const std::string& bytes) {
  // Built on the first call and shared by later ones; C++ makes this initialisation happen once
  // even when threads race to it.
  static const Crc32Table table;
  uint32_t c = 0xFFFFFFFFu;
  for (const char ch : bytes) {
    // The low byte of c, mixed with the next input byte, picks the entry, and the mask keeps the
    // index within 0 to 255. With no input the loop is skipped and the two complements cancel, so
    // the result for an empty text is 0.
    c = table.entries[(c ^ static_cast<uint8_t>(ch)) & 0xFFu] ^ (c >> 8);
  }
  return c ^ 0xFFFFFFFFu;
}

}  // namespace

QelSt OperationsRPC::RequestToolParams(const std::string& name, std::string& reported_name,
                                       korvel::zum::ToolParams& params) {
  if (!NameFits(name)) return StatusFault();
  auto request = std::make_unique<zum_msgs::msg::RPCRequest>();
  auto reply = std::make_unique<zum_msgs::msg::RPCReply>();
  // An empty name selects the procedure that takes no name; otherwise the named variant is used
  // and the name is put in the request.
  if (name.empty()) {
    request->procedure_id(Id(Procedure::RequestToolParams));
  } else {
    request->procedure_id(Id(Procedure::RequestNamedToolParams));
    request->tool_params().name(name);
  }
  const QelSt st = Exchange(*request, *reply);
  // Both outputs are written only past this point, so a failed exchange leaves the caller's values
  // as they were.
  if (st.code != kStatusOk) return st;
  reported_name = reply->tool_params().name();
  ToParams(reply->tool_params(), params, true);
  return StatusOk();
}

// One body for the procedures that send a full tool record; the caller picks which by
// procedure_id. Values are narrowed to 32-bit floats, so a tool read back can differ slightly from
// what was passed: 0.1 becomes about 0.10000000149. Nothing is read from the reply here; the
// exchange's status is the result.
QelSt OperationsRPC::UpdateTool(uint16_t procedure_id, const std::string& name,
                                const korvel::zum::ToolParams& params) {
  if (!NameFits(name)) return StatusFault();
  auto request = std::make_unique<zum_msgs::msg::RPCRequest>();
  auto reply = std::make_unique<zum_msgs::msg::RPCReply>();
  request->procedure_id(procedure_id);
  auto& tool = request->tool_params();
  tool.name(name);
  tool.mass(static_cast<float>(params.mass));
  for (std::size_t i = 0; i < 3; ++i) tool.CoM()[i] = static_cast<float>(params.CoM[i]);
  for (std::size_t i = 0; i < 6; ++i) tool.inertia()[i] = static_cast<float>(params.inertia[i]);
  for (std::size_t i = 0; i < 7; ++i) {
    tool.tcp_location()[i] = static_cast<float>(params.tcp_location[i]);
  }
  return Exchange(*request, *reply);
}

QelSt OperationsRPC::RequestToolPayloadCaliResult(korvel::zum::ToolParams& params) {
  auto request = std::make_unique<zum_msgs::msg::RPCRequest>();
  auto reply = std::make_unique<zum_msgs::msg::RPCReply>();
  request->procedure_id(Id(Procedure::RequestToolPayloadCaliResult));
  const QelSt st = Exchange(*request, *reply);
  if (st.code != kStatusOk) return st;
  // Passing false keeps the caller's tcp_location, so only mass, centre of mass and inertia are
  // replaced.
  ToParams(reply->tool_params(), params, false);
  return StatusOk();
}

QelSt OperationsRPC::RequestWorkCoordPose(const std::string& name, std::array<double, 7>& pose) {
  if (!NameFits(name)) return StatusFault();
  auto request = std::make_unique<zum_msgs::msg::RPCRequest>();
  auto reply = std::make_unique<zum_msgs::msg::RPCReply>();
  request->procedure_id(Id(Procedure::RequestWorkCoordPose));
  request->string_args({name});
  const QelSt st = Exchange(*request, *reply);
  if (st.code != kStatusOk) return st;
  const auto& floats = reply->float_container();
  // The count is checked before the first write, so a reply with, say, six values is refused and
  // pose stays unchanged instead of being half filled.
  if (floats.size() != pose.size()) {
    spdlog::debug("Size mismatch between float_container and pose_output");
    return StatusFault();
  }
  for (std::size_t i = 0; i < pose.size(); ++i) pose[i] = static_cast<double>(floats[i]);
  return StatusOk();
}

// The reply has to pass in order: exchange status, echoed file name, then checksum. Only then is
// content replaced, so every failure leaves the caller's text as it was.
QelSt OperationsRPC::RequestFile(uint16_t procedure_id, const std::string& file_name,
                                 std::string& content) {
  if (!Fits(file_name, kMaxLongStringSize)) return StatusFault();
  auto request = std::make_unique<zum_msgs::msg::RPCRequest>();
  auto reply = std::make_unique<zum_msgs::msg::RPCReply>();
  request->procedure_id(procedure_id);
  request->long_string_arg() = file_name;
  const QelSt st = Exchange(*request, *reply);
  if (st.code != kStatusOk) return st;

  const auto& strings = reply->string_container();
  if (strings.empty()) return MissingField();
  // The reply's first string must repeat the requested name exactly, which keeps another file's
  // text from being taken for this one.
  if (strings[0] != file_name) {
    spdlog::debug("Wrong filename is returned");
    return StatusFault();
  }
  const auto& ints = reply->int_container();
  if (ints.empty()) return MissingField();

  const auto& container = reply->file_container();
  const char* data = container.c_str();
  // The text ends at its first NUL (or at the end of the field).
  std::string received(data, strnlen(data, container.size()));
  // The checksum covers just the bytes before the first NUL, not the whole field. The cast makes
  // the comparison unsigned, so an entry of -1 is compared as 0xFFFFFFFF.
  if (Crc32(received) != static_cast<uint32_t>(ints[0])) {
    spdlog::debug("CRC32 checksum mismatch");
    return StatusFault();
  }
  content = std::move(received);
  return StatusOk();
}

QelSt OperationsRPC::RequestDeviceList(std::map<std::string, bool>& devices) {
  auto request = std::make_unique<zum_msgs::msg::RPCRequest>();
  auto reply = std::make_unique<zum_msgs::msg::RPCReply>();
  request->procedure_id(Id(Procedure::RequestDeviceList));
  const QelSt st = Exchange(*request, *reply);
  if (st.code != kStatusOk) return st;
  const auto& names = reply->string_container();
  const auto& states = reply->int_container();
  // The two lists are parallel, state i belonging to name i, so unequal lengths leave no reliable
  // pairing. The check comes before the clear, and a refused reply keeps the old map.
  if (names.size() != states.size()) {
    spdlog::debug("Size mismatch between device states names and device states values");
    return StatusFault();
  }
  devices.clear();
  // Any nonzero state counts as true. If a name occurs twice, emplace keeps the first entry.
  for (std::size_t i = 0; i < names.size(); ++i) devices.emplace(names[i], states[i] != 0);
  return StatusOk();
}

// Works in two stages: one exchange fetches the parameter names, then one exchange per name
// fetches its value. The type stored for a value follows from which reply container is filled.
QelSt OperationsRPC::RequestDeviceParams(
    const std::string& device, std::map<std::string, korvel::zum::DeviceParamValue>& params) {
  if (!NameFits(device)) return StatusFault();
  std::vector<std::string> names;
  {
    auto request = std::make_unique<zum_msgs::msg::RPCRequest>();
    auto reply = std::make_unique<zum_msgs::msg::RPCReply>();
    request->procedure_id(Id(Procedure::RequestDeviceParamNames));
    request->string_args({device});
    const QelSt st = Exchange(*request, *reply);
    if (st.code != kStatusOk) return st;
    names = std::move(reply->string_container());
  }
  // Cleared only once the names have arrived, so a failure before this keeps the old map. A
  // failure in the loop below returns with just the parameters gathered so far.
  params.clear();

  auto request = std::make_unique<zum_msgs::msg::RPCRequest>();
  auto reply = std::make_unique<zum_msgs::msg::RPCReply>();
  for (const std::string& name : names) {
    // Each parameter is its own exchange; the client's mutex is free in
    // between, so other requests of this robot can run. A received reply is
    // copied whole into `reply`, so nothing of the previous one is left.
    request->procedure_id(Id(Procedure::RequestDeviceParam));
    request->string_args({device, name});
    // Calls the client directly, not through Exchange, to keep two outcomes apart: no reply ends
    // the whole request, while a reply that reports no success only drops this one parameter.
    if (!client || !client->SendRequestAndGetReply(*request, *reply, kRpcReplyTimeoutSec)) {
      spdlog::debug("Failed to send remote call or server reply timeout");
      return StatusFault();
    }
    if (!reply->success() || reply->procedure_id() != static_cast<uint32_t>(Id(Procedure::RequestDeviceParam))) {
      spdlog::warn(
          "[korvel::zum::Device::params] Data type of parameter [{}] is not supported yet and "
          "will be omitted",
          name);
      continue;
    }
    const auto& ints = reply->int_container();
    const auto& floats = reply->float_container();
    const auto& strings = reply->string_container();
    // The first non-empty container decides, in the order integers, floats, strings. One element
    // is stored as a scalar and several as a vector: {0.5} becomes a double, {0.5, 1.0} a vector
    // of doubles. Integers have no vector form, so two of them end the request with a fault. If
    // all three are empty, the parameter is left out without a log line.
    if (!ints.empty()) {
      if (ints.size() > 1) {
        spdlog::debug("int vector is not a supported variant");
        return StatusFault();
      }
      params.emplace(name, static_cast<int>(ints[0]));
    } else if (!floats.empty()) {
      if (floats.size() == 1) {
        params.emplace(name, static_cast<double>(floats[0]));
      } else {
        params.emplace(name, std::vector<double>(floats.begin(), floats.end()));
      }
    } else if (!strings.empty()) {
      if (strings.size() == 1) {
        params.emplace(name, strings[0]);
      } else {
        params.emplace(name, strings);
      }
    }
  }
  return StatusOk();
}

QelSt OperationsRPC::RequestReachability(const std::array<double, 7>& pose,
                                         const std::vector<double>& seed_positions,
                                         bool query_flag,
                                         std::pair<bool, std::vector<double>>& result) {
  auto request = std::make_unique<zum_msgs::msg::RPCRequest>();
  auto reply = std::make_unique<zum_msgs::msg::RPCReply>();
  request->procedure_id(Id(Procedure::RequestReachability));
  request->int_args({query_flag ? 1 : 0});
  std::vector<float> floats;
  // Pose and seed share one float list, with the seven pose values first and the seed positions
  // after them; seven seed positions make 14 floats. The order must stay, as nothing else in the
  // request marks the boundary.
  floats.reserve(pose.size() + seed_positions.size());
  for (const double v : pose) floats.push_back(static_cast<float>(v));
  for (const double v : seed_positions) floats.push_back(static_cast<float>(v));
  request->float_args(std::move(floats));
  const QelSt st = Exchange(*request, *reply);
  if (st.code != kStatusOk) return st;

  const auto& ints = reply->int_container();
  if (ints.size() != 1) {
    spdlog::debug("Size of int container is {}, expecting 1", ints.size());
    return StatusFault();
  }
  const auto& out = reply->float_container();
  // One returned position is expected per seed position. Both size checks come before result is
  // written, so a refused reply leaves it unchanged.
  if (out.size() != seed_positions.size()) {
    spdlog::debug("Size of float container is {}, expecting {}", out.size(),
                  seed_positions.size());
    return StatusFault();
  }
  result.first = ints[0] != 0;
  // assign replaces the old contents and widens each float to double; with an empty seed the list
  // ends up empty.
  result.second.assign(out.begin(), out.end());
  return StatusOk();
}

}  // namespace zum_impl
}  // namespace korvel
