// Values that the robot takes and reports as text: primitive parameters,
// primitive states and global variables. korvel::zum::DataValue and its
// alternatives, and the codec between them and the robot's text form.
//
// Writing and reading are not mirror images: the writer leaves out the
// reference joint positions of a Coord when they are not given and separates
// list items with " : "; the reader expects every Cartesian value as a full
// block of kElementsPerCoord elements without separators, reads joint
// positions as a list of numbers and never yields a JPos.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvel {
namespace zum {

// Joint positions.
struct JPos {
  std::array<double, 7> q_m{};  // arm joints
  std::array<double, 6> q_e{};  // external axes
};

// A Cartesian target.
struct Coord {
  std::array<double, 3> position{};     // x, y, z in m
  std::array<double, 3> orientation{};  // Euler angles in degrees
  std::array<std::string, 2> ref_frame;  // e.g. "WORLD", "WORLD_ORIGIN"
  std::array<double, 7> ref_q_m{};      // reference arm joint positions; all zero: not given
  std::array<double, 6> ref_q_e{};      // reference external-axis positions; all zero: not given
};

// Text elements of one Coord as the reader takes it: 3 + 3 numbers, 2 names,
// 7 + 6 numbers.
constexpr std::size_t kElementsPerCoord = 21;

// The order of the alternatives is part of the interface.
using DataValue = std::variant<int,                        // 0
                               double,                     // 1
                               std::string,                // 2
                               JPos,                       // 3
                               Coord,                      // 4
                               std::vector<int>,           // 5
                               std::vector<double>,        // 6
                               std::vector<std::string>,   // 7
                               std::vector<JPos>,          // 8
                               std::vector<Coord>>;        // 9

// Longest parameter list or assignment text the robot takes.
constexpr std::size_t kMaxValueTextSize = 10000;

// --- writing -------------------------------------------------------------------
// Numbers are written as a default-formatted stream writes them (doubles with
// 6 significant digits), strings as they are.

// The 7 q_m values, then the 6 q_e values, separated by blanks.
std::string ValueToString(const JPos& value);
// Position, orientation, the two frame names, then ref_q_m (when not all
// zero) and ref_q_e (when not all zero). Throws std::invalid_argument when
// ref_q_e is given without ref_q_m.
std::string ValueToString(const Coord& value);
// Elements separated by " : ".
std::string ValueToString(const std::vector<JPos>& value);
std::string ValueToString(const std::vector<Coord>& value);
// Elements separated by blanks (T = int, double, std::string).
template <class T>
std::string ValueToString(const std::vector<T>& value);

// The text of any alternative.
std::string DataValueToString(const DataValue& value);

// "name = value" entries in map order, joined by ", " (empty map: "").
std::string ParamListToString(const std::map<std::string, DataValue>& values);

// --- reading -------------------------------------------------------------------

// Reads one value text. Whole numbers give int, other numbers double, other
// tokens strings; several tokens give a vector; numbers mixed with names
// give Cartesian values. Throws std::out_of_range ("stoi", "stod",
// "map::at"), std::invalid_argument ("stoi") or std::logic_error (a mixed
// text that is not a whole number of Cartesian blocks).
DataValue StringToVariant(const std::string& text);

// Assembles Cartesian values from elements keyed by their position in the
// text, one block of kElementsPerCoord elements each. Throws
// std::logic_error for a key filed twice or a count that is not a multiple
// of kElementsPerCoord, std::out_of_range "map::at" for an element of the
// wrong kind.
std::vector<Coord> ValuesToCoord(const std::map<unsigned long, int>& ints,
                                 const std::map<unsigned long, double>& doubles,
                                 const std::map<unsigned long, std::string>& strings);

// One "name = value" line: the name is the text before the first "=" with
// trailing blanks removed (so "x=5" and "x = 5" both name "x"); the value is
// read from the text after it. A line without "=" is its own name and value
// text. Throws what StringToVariant throws.
std::pair<std::string, DataValue> ReadNameValue(const std::string& line);

// Reads every line into a map; for a name given twice the first line wins.
std::map<std::string, DataValue> ReadNameValueLines(const std::vector<std::string>& lines);

}  // namespace zum
}  // namespace korvel
