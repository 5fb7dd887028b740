// The text codec of primitive parameters, primitive states and global
// variables: writing every alternative, reading value texts and
// "name = value" lines, and the failures of both.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "zum/data_value.h"

namespace {

using korvel::zum::Coord;
using korvel::zum::DataValue;
using korvel::zum::DataValueToString;
using korvel::zum::JPos;
using korvel::zum::ParamListToString;
using korvel::zum::ReadNameValue;
using korvel::zum::ReadNameValueLines;
using korvel::zum::StringToVariant;
using korvel::zum::ValuesToCoord;

// The default arrays are zeros, which the codec takes as "no reference given". The text then has 8
// elements; an arm reference makes it 15, and the external reference 21.
Coord Target(std::array<double, 7> q_m = {}, std::array<double, 6> q_e = {}) {
  Coord c;
  c.position = {0.5, 0, 0.3};
  c.orientation = {180, 0, 90};
  c.ref_frame = {"WORLD", "WORLD_ORIGIN"};
  c.ref_q_m = q_m;
  c.ref_q_e = q_e;
  return c;
}

// `Joints(1)` gives arm joints 1 to 7 and external joints 0 to -5, thirteen different numbers
// whose order can be read off the text.
JPos Joints(double base) {
  JPos j;
  for (std::size_t i = 0; i < 7; ++i) j.q_m[i] = base + static_cast<double>(i);
  j.q_e = {0, -1, -2, -3, -4, -5};
  return j;
}

// The separator goes between units and not after the last: `Repeat("0", 3, " ")` is "0 0 0", and a
// count of 0 gives an empty text.
std::string Repeat(const std::string& unit, int n, const std::string& sep) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? sep : "") + unit;
  return out;
}

// A 21-element Cartesian text.
const std::string kFullCoord =
    "0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN 1 2 3 4 5 6 7 0.5 0 0 0 0 0";

TEST(ValueCodec, WritesEveryAlternative) {
  struct Case {
    const char* what;
    DataValue value;
    std::string text;
  };
  // Doubles are written with six significant digits and without trailing zeros, so 1234567.0
  // becomes 1.23457e+06 and 2.0 becomes "2", which no longer shows that it was a double. Lists of
  // numbers or strings are joined with blanks, lists of joint positions or targets with " : ".
  const std::vector<Case> cases = {
      {"negative int", DataValue(-7), "-7"},
      {"whole double", DataValue(2.0), "2"},
      {"rounded double", DataValue(0.1 + 0.2), "0.3"},
      {"small double", DataValue(1e-5), "1e-05"},
      {"six digits", DataValue(3.14159265), "3.14159"},
      {"large double", DataValue(1234567.0), "1.23457e+06"},
      {"rounded to six digits", DataValue(123456.7), "123457"},
      {"small with four digits", DataValue(0.00001234), "1.234e-05"},
      {"string with blank", DataValue(std::string("a b")), "a b"},
      {"joint positions of zeros", DataValue(JPos{}), Repeat("0", 13, " ")},
      {"joint positions", DataValue(Joints(1)), "1 2 3 4 5 6 7 0 -1 -2 -3 -4 -5"},
      {"target without references", DataValue(Target()), "0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN"},
      {"target with arm reference", DataValue(Target({1, 0, 0, 0, 0, 0, 0})),
       "0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN 1 0 0 0 0 0 0"},
      {"target with both references", DataValue(Target({1, 2, 3, 4, 5, 6, 7}, {0.5, 0, 0, 0, 0, 0})),
       kFullCoord},
      {"-0.0 counts as no reference", DataValue(Target({-0.0, 0, 0, 0, 0, 0, 0})),
       "0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN"},
      {"int list", DataValue(std::vector<int>{1, -2, 3}), "1 -2 3"},
      {"empty int list", DataValue(std::vector<int>{}), ""},
      {"double list", DataValue(std::vector<double>{10, 20.5, -30}), "10 20.5 -30"},
      {"string list", DataValue(std::vector<std::string>{"a", "b"}), "a b"},
      {"joint-position list", DataValue(std::vector<JPos>{JPos{}, Joints(1)}),
       Repeat("0", 13, " ") + " : 1 2 3 4 5 6 7 0 -1 -2 -3 -4 -5"},
      {"empty joint-position list", DataValue(std::vector<JPos>{}), ""},
      {"target list", DataValue(std::vector<Coord>{Target(), Target()}),
       "0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN : 0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DataValueToString(c.value), c.text) << c.what;
  }
  // The alternatives keep their order.
  EXPECT_EQ(DataValue(1).index(), 0u);
  // The read tests below name the expected type by these index numbers, so a reordered variant
  // would break them. An empty target list is enough here, because the index depends on the type
  // and not on the content.
  EXPECT_EQ(DataValue(std::vector<Coord>{}).index(), 9u);
}

TEST(ValueCodec, TargetWithExternalReferenceButNoArmReferenceIsRefused) {
  // Only the last external value differs from zero, so the codec has to look at the whole array to
  // notice it.
  const Coord c = Target({}, {0, 0, 0, 0, 0, 0.5});
  // The exception is caught by hand because its message is compared as well as its type; `FAIL`
  // covers the case where nothing is thrown.
  try {
    DataValueToString(DataValue(c));
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "[korvel::zum::Coord] Struct member [ref_q_m] cannot be empty if [ref_q_e] has values");
  }
  // NaN is a value, not "not given".
  Coord nan_ref = Target({std::nan(""), 0, 0, 0, 0, 0, 0});
  // All seven arm values are written, NaN first. If NaN counted as missing, the text would end at
  // WORLD_ORIGIN.
  EXPECT_NE(korvel::zum::ValueToString(nan_ref).find("WORLD_ORIGIN nan 0 0 0 0 0 0"), std::string::npos);
}

TEST(ValueCodec, ParameterLists) {
  EXPECT_EQ(ParamListToString({}), "");
  EXPECT_EQ(ParamListToString({{"p", std::vector<int>{}}}), "p = ");
  // "b" is given first but "a" is written first: the entries come out in the order of their names,
  // separated by a comma and a blank.
  EXPECT_EQ(ParamListToString({{"b", 2.5}, {"a", 1}}), "a = 1, b = 2.5");
  EXPECT_EQ(ParamListToString({{"target", std::vector<double>{10, 20, 30, 40, 50, 60, 70}}}),
            "target = 10 20 30 40 50 60 70");
}

// Checks the alternative and the value of a read.
struct ReadCase {
  // This is a plain pointer, so the text must outlive the table. The literals do, and so does
  // `kFullCoord`, which exists for the whole run.
  const char* text;
  std::size_t index;
  std::function<bool(const DataValue&)> check;
};

TEST(ValueCodec, ReadsValueTexts) {
  using VD = std::vector<double>;
  using VI = std::vector<int>;
  using VS = std::vector<std::string>;
  // Digits with an optional minus make an int. A plus sign, a point or an exponent makes a double,
  // while "inf", "nan" and hexadecimal stay text. In a list one fractional number turns all the
  // elements into doubles, wherever it stands. A blank text becomes an empty string list, not an
  // empty string.
  const std::vector<ReadCase> cases = {
      {"1", 0, [](const DataValue& v) { return std::get<int>(v) == 1; }},
      {" -42 ", 0, [](const DataValue& v) { return std::get<int>(v) == -42; }},
      {"1.0", 1, [](const DataValue& v) { return std::get<double>(v) == 1.0; }},
      {"+1", 1, [](const DataValue& v) { return std::get<double>(v) == 1.0; }},
      {".5", 1, [](const DataValue& v) { return std::get<double>(v) == 0.5; }},
      {"1e3", 1, [](const DataValue& v) { return std::get<double>(v) == 1000.0; }},
      {"5.", 1, [](const DataValue& v) { return std::get<double>(v) == 5.0; }},
      {"-2.5", 1, [](const DataValue& v) { return std::get<double>(v) == -2.5; }},
      {"inf", 2, [](const DataValue& v) { return std::get<std::string>(v) == "inf"; }},
      {"abc", 2, [](const DataValue& v) { return std::get<std::string>(v) == "abc"; }},
      {"1.5abc", 2, [](const DataValue& v) { return std::get<std::string>(v) == "1.5abc"; }},
      {"nan", 2, [](const DataValue& v) { return std::get<std::string>(v) == "nan"; }},
      {"0x10", 2, [](const DataValue& v) { return std::get<std::string>(v) == "0x10"; }},
      {"1 2", 5, [](const DataValue& v) { return std::get<VI>(v) == VI{1, 2}; }},
      {"1 2.5", 6, [](const DataValue& v) { return std::get<VD>(v) == VD{1, 2.5}; }},
      {"2.5 1", 6, [](const DataValue& v) { return std::get<VD>(v) == VD{2.5, 1}; }},
      {"0.5 -1.5", 6, [](const DataValue& v) { return std::get<VD>(v) == VD{0.5, -1.5}; }},
      {"a  b", 7, [](const DataValue& v) { return std::get<VS>(v) == VS{"a", "b"}; }},
      {"", 7, [](const DataValue& v) { return std::get<VS>(v).empty(); }},
      {"   ", 7, [](const DataValue& v) { return std::get<VS>(v).empty(); }},
      {kFullCoord.c_str(), 4,
       [](const DataValue& v) {
         // Samples each of the five parts, so a shift by one element between them would be
         // noticed.
         const Coord& c = std::get<Coord>(v);
         return c.position[0] == 0.5 && c.orientation[2] == 90 && c.ref_frame[1] == "WORLD_ORIGIN" &&
                c.ref_q_m[6] == 7 && c.ref_q_e[0] == 0.5;
       }},
  };
  for (const ReadCase& c : cases) {
    const DataValue v = StringToVariant(c.text);
    // The index is asserted first because `check` uses `std::get`, which throws when the variant
    // holds another type.
    ASSERT_EQ(v.index(), c.index) << "'" << c.text << "'";
    EXPECT_TRUE(c.check(v)) << "'" << c.text << "'";
  }
  // The two targets are joined by a blank, without the " : " used in writing. The 42 elements are
  // divided by count into two groups of 21.
  const DataValue two = StringToVariant(kFullCoord + " " + kFullCoord);
  ASSERT_EQ(two.index(), 9u);
  EXPECT_EQ(std::get<std::vector<Coord>>(two).size(), 2u);
}

TEST(ValueCodec, WrittenValuesReadBack) {
  // Joint positions come back as numbers; whole ones as ints.
  EXPECT_EQ(StringToVariant(DataValueToString(DataValue(Joints(1)))).index(), 5u);
  // One fractional joint makes all thirteen numbers doubles. The text does not say that it was a
  // joint position, so the reader returns a plain list.
  EXPECT_EQ(StringToVariant(DataValueToString(DataValue(JPos{{0.5}}))).index(), 6u);
  // A full target reads back as the same target.
  const Coord full = Target({1, 2, 3, 4, 5, 6, 7}, {0.5, 0, 0, 0, 0, 0});
  // `std::get` throws if the text is read as another type, so this line also checks that 21
  // elements are recognised as a target.
  const Coord back = std::get<Coord>(StringToVariant(korvel::zum::ValueToString(full)));
  EXPECT_EQ(back.position, full.position);
  EXPECT_EQ(back.ref_q_m, full.ref_q_m);
  EXPECT_EQ(back.ref_q_e, full.ref_q_e);
}

TEST(ValueCodec, MalformedTextsThrow) {
  struct Case {
    std::string text;
    std::function<void(const std::string&)> read;
    const char* type;
    std::string what;
  };
  const auto read = [](const std::string& t) { StringToVariant(t); };
  // Replaces the three characters "0.5" with a name. The count stays at 21, so the failure comes
  // from looking up the first number and not from the element count.
  const std::string name_first = "WORLD" + kFullCoord.substr(3);  // a name where x belongs
  // A mix of numbers and names is read as targets, which need a multiple of 21 elements. "3
  // apples" has 2, and a target written without references has 8, so it cannot be read back.
  // "99999999999" exceeds an int, "-" goes to the int conversion without a digit, and 1e-400 is
  // too small for a double. The short messages are the standard library's own.
  const std::vector<Case> cases = {
      {"3 apples", read, "logic_error",
       "[korvel::zum::Robot::ValuesToCoord] Number of elements is not a mutiple of kElementsPerCoord"},
      {"0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN", read, "logic_error",
       "[korvel::zum::Robot::ValuesToCoord] Number of elements is not a mutiple of kElementsPerCoord"},
      {name_first, read, "out_of_range", "map::at"},
      {"99999999999", read, "out_of_range", "stoi"},
      {"-", read, "invalid_argument", "stoi"},
      {"1e-400", read, "out_of_range", "stod"},
  };
  for (const Case& c : cases) {
    // "none" remains when nothing is thrown, so a missing exception is reported as a wrong type
    // together with the text that was read.
    std::string type = "none", what;
    try {
      c.read(c.text);
    } catch (const std::invalid_argument& e) {
      type = "invalid_argument";
      what = e.what();
    } catch (const std::out_of_range& e) {
      type = "out_of_range";
      what = e.what();
    } catch (const std::logic_error& e) {
      // The base class has to be caught last. `std::invalid_argument` and `std::out_of_range` both
      // derive from `std::logic_error` and would otherwise end up here.
      type = "logic_error";
      what = e.what();
    }
    EXPECT_EQ(type, c.type) << "'" << c.text << "'";
    EXPECT_EQ(what, c.what) << "'" << c.text << "'";
  }
}

TEST(ValueCodec, AssemblesTargetsFromKeyedElements) {
  std::map<unsigned long, int> ints;
  std::map<unsigned long, double> doubles;
  // The keys are positions within the 21 elements. Places 6 and 7 hold the frame names, and the
  // loop below gives every other place a number equal to its key.
  std::map<unsigned long, std::string> strings{{6, "WORLD"}, {7, "WORLD_ORIGIN"}};
  for (unsigned long i = 0; i < 21; ++i) {
    if (i != 6 && i != 7) doubles[i] = static_cast<double>(i);
  }
  const std::vector<Coord> one = ValuesToCoord(ints, doubles, strings);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].position[2], 2.0);
  // The external reference takes up keys 15 to 20, so its last element has the value 20.
  EXPECT_EQ(one[0].ref_q_e[5], 20.0);
  // The same key as int and double.
  ints[0] = 5;
  // Key 0 now stands in both number maps, so it would be ambiguous which of them supplies x.
  try {
    ValuesToCoord(ints, doubles, strings);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[korvel::zum::Robot::ValuesToCoord] Duplicate index keys exist");
  }
}

TEST(ValueCodec, ReadsNameValueLines) {
  // `index` is the expected type of the value: 0 for an int, 1 for a double, 2 for a string and 5
  // for a list of ints. "=5" is accepted with an empty name.
  struct Case {
    std::string line;
    std::string name;
    std::size_t index;
  };
  // The name is the text before "=" with trailing blanks removed, however
  // the robot spaces it: a name written without a blank keeps every letter.
  const std::vector<Case> cases = {
      {"terminated = 1", "terminated", 0},
      {"terminated=1", "terminated", 0},
      {"x=5", "x", 0},
      {"speed  =  0.5", "speed", 1},
      {"target = 1 2 3", "target", 5},
      {"station = A", "station", 2},
      {"flag", "flag", 2},  // no "=": the line is name and value
      {"=5", "", 0},
  };
  for (const Case& c : cases) {
    const auto entry = ReadNameValue(c.line);
    EXPECT_EQ(entry.first, c.name) << "'" << c.line << "'";
    EXPECT_EQ(entry.second.index(), c.index) << "'" << c.line << "'";
  }
  // Three lines give two entries, because the repeated "terminated" is dropped and its 7 does not
  // replace the 1.
  const auto states = ReadNameValueLines({"terminated = 1", "reachedTarget = 0", "terminated = 7"});
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(std::get<int>(states.at("terminated")), 1);  // the first line wins
  EXPECT_EQ(std::get<int>(states.at("reachedTarget")), 0);
  EXPECT_TRUE(ReadNameValueLines({}).empty());
  // A value that cannot be read aborts the whole list.
  EXPECT_THROW(ReadNameValueLines({"a = 1", "b = 3 apples"}), std::logic_error);
}

}  // namespace
