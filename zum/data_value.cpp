/*
 * Converts DataValue variants to the robot's text form and back. Writing starts in
 * DataValueToString, which visits the variant and picks the matching ValueToString overload;
 * ParamListToString strings such texts together. Reading starts in ReadNameValue, which cuts a
 * line at its "=" and hands the rest to StringToVariant. That sorts the tokens by kind, keyed by
 * their position in the text, and chooses the alternative from the kinds found and their number;
 * numbers mixed with names go on to ValuesToCoord. The functions keep no state between calls and
 * report bad input by exceptions.
 */
#include "zum/data_value.h"

#include <cctype>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace korvel {
namespace zum {

namespace {

template <class It>
void WriteJoined(std::ostringstream& out, It begin, It end, const char* separator) {
  for (It it = begin; it != end; ++it) {
    if (it != begin) out << separator;
    out << *it;
  }
}

// -0.0 counts as zero here; NaN does not, so an array holding one counts as given.
template <std::size_t N>
bool AllZero(const std::array<double, N>& values) {
  for (double v : values) {
    if (!(v == 0.0)) return false;
  }
  return true;
}

template <class T>
std::string JoinTexts(const std::vector<T>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += " : ";
    out += ValueToString(values[i]);
  }
  return out;
}

// A token that reads as an int: not empty, every character after an
// optional leading "-" a decimal digit ("-" alone included, which the
// conversion then refuses).
bool IsIntegerToken(const std::string& token) {
  if (token.empty()) return false;
  // With a leading "-" the scan starts at 1, so "-12" passes. A leading "+" fails the digit test,
  // so "+12" goes on to IsDoubleToken and becomes a double.
  const std::size_t first = token[0] == '-' ? 1 : 0;
  for (std::size_t i = first; i < token.size(); ++i) {
    // isdigit is undefined for negative arguments other than EOF, which a plain char can hold,
    // hence the cast.
    if (!std::isdigit(static_cast<unsigned char>(token[i]))) return false;
  }
  return true;
}

// A token that a stream reads whole as a double.
bool IsDoubleToken(const std::string& token) {
  std::istringstream in(token);
  double value = 0.0;
  in >> value;
  // fail() is tested first because peek() at the end of the stream can itself set failbit. "1.5"
  // passes; "1.5mm" leaves "mm" unread and is filed as a string.
  return !in.fail() && in.peek() == std::char_traits<char>::eof();
}

}  // namespace

// --- writing -------------------------------------------------------------------

std::string ValueToString(const JPos& value) {
  std::ostringstream out;
  WriteJoined(out, value.q_m.begin(), value.q_m.end(), " ");
  out << ' ';
  WriteJoined(out, value.q_e.begin(), value.q_e.end(), " ");
  return out.str();
}

std::string ValueToString(const Coord& value) {
  const bool has_q_m = !AllZero(value.ref_q_m);
  const bool has_q_e = !AllZero(value.ref_q_e);
  // The text has no field markers, so external-axis numbers straight after the frame names would
  // stand where ref_q_m belongs.
  if (has_q_e && !has_q_m) {
    throw std::invalid_argument(
        "[korvel::zum::Coord] Struct member [ref_q_m] cannot be empty if [ref_q_e] has values");
  }
  std::ostringstream out;
  WriteJoined(out, value.position.begin(), value.position.end(), " ");
  out << ' ';
  WriteJoined(out, value.orientation.begin(), value.orientation.end(), " ");
  out << ' ' << value.ref_frame[0] << ' ' << value.ref_frame[1];
  if (has_q_m) {
    out << ' ';
    WriteJoined(out, value.ref_q_m.begin(), value.ref_q_m.end(), " ");
  }
  if (has_q_e) {
    out << ' ';
    WriteJoined(out, value.ref_q_e.begin(), value.ref_q_e.end(), " ");
  }
  return out.str();
}

std::string ValueToString(const std::vector<JPos>& value) { return JoinTexts(value); }

std::string ValueToString(const std::vector<Coord>& value) { return JoinTexts(value); }

template <class T>
std::string ValueToString(const std::vector<T>& value) {
  std::ostringstream out;
  WriteJoined(out, value.begin(), value.end(), " ");
  return out.str();
}

// The template body is visible only in this source file, so callers elsewhere can link just the
// element types instantiated here.
template std::string ValueToString<int>(const std::vector<int>&);
template std::string ValueToString<double>(const std::vector<double>&);
template std::string ValueToString<std::string>(const std::vector<std::string>&);

std::string DataValueToString(const DataValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Single ints, doubles and strings have no ValueToString overload and are streamed
        // directly. A double 2.0 comes out as "2", which StringToVariant reads as an int.
        if constexpr (std::is_same_v<T, int> || std::is_same_v<T, double> ||
                      std::is_same_v<T, std::string>) {
          std::ostringstream out;
          out << v;
          return out.str();
        } else {
          return ValueToString(v);
        }
      },
      value);
}

std::string ParamListToString(const std::map<std::string, DataValue>& values) {
  std::string out;
  bool first = true;
  for (const auto& entry : values) {
    if (!first) out += ", ";
    first = false;
    out += entry.first;
    out += " = ";
    out += DataValueToString(entry.second);
  }
  return out;
}

// --- reading -------------------------------------------------------------------

std::vector<Coord> ValuesToCoord(const std::map<unsigned long, int>& ints,
                                 const std::map<unsigned long, double>& doubles,
                                 const std::map<unsigned long, std::string>& strings) {
  std::map<unsigned long, double> numbers(doubles.begin(), doubles.end());
  // emplace keeps an entry already there, so an index present in both ints and doubles is stored
  // once. The total then falls short of the summed sizes, which the next check detects.
  for (const auto& entry : ints) numbers.emplace(entry.first, static_cast<double>(entry.second));

  const std::size_t total = numbers.size() + strings.size();
  if (total < ints.size() + doubles.size() + strings.size()) {
    throw std::logic_error("[korvel::zum::Robot::ValuesToCoord] Duplicate index keys exist");
  }
  // 42 elements make two blocks and 20 are refused. Zero elements pass and give an empty vector.
  if (total % kElementsPerCoord != 0) {
    throw std::logic_error(
        "[korvel::zum::Robot::ValuesToCoord] Number of elements is not a mutiple of "
        "kElementsPerCoord");
  }

  std::vector<Coord> out;
  out.reserve(total / kElementsPerCoord);
  // b is the index of a block's first element, so the second block starts at 21 and has its frame
  // names at 27 and 28. at() throws when a name stands where a number belongs, or the reverse.
  for (unsigned long b = 0; b < total; b += kElementsPerCoord) {
    Coord c;
    for (unsigned long i = 0; i < 3; ++i) c.position[i] = numbers.at(b + i);
    for (unsigned long i = 0; i < 3; ++i) c.orientation[i] = numbers.at(b + 3 + i);
    c.ref_frame[0] = strings.at(b + 6);
    c.ref_frame[1] = strings.at(b + 7);
    for (unsigned long i = 0; i < 7; ++i) c.ref_q_m[i] = numbers.at(b + 8 + i);
    for (unsigned long i = 0; i < 6; ++i) c.ref_q_e[i] = numbers.at(b + 15 + i);
    out.push_back(std::move(c));
  }
  return out;
}

DataValue StringToVariant(const std::string& text) {
  std::map<unsigned long, int> ints;
  std::map<unsigned long, double> doubles;
  std::map<unsigned long, std::string> strings;
  // Token positions in text order, needed to interleave ints and doubles again after they were
  // split into two maps.
  std::vector<unsigned long> order;

  std::istringstream in(text);
  std::string token;
  unsigned long index = 0;
  while (in >> token) {
    if (IsIntegerToken(token)) {
      // The token check does not limit the size: "3000000000" passes it, and stoi throws
      // std::out_of_range where int has 32 bits.
      ints.emplace(index, std::stoi(token));
    } else if (IsDoubleToken(token)) {
      doubles.emplace(index, std::stod(token));
    } else {
      strings.emplace(index, token);
    }
    order.push_back(index);
    ++index;
  }

  const std::size_t n_int = ints.size(), n_double = doubles.size(), n_string = strings.size();
  // This test comes first because the later branches look at numbers or strings alone and would
  // drop the other kind. A text such as "5 mm" ends here too and throws, as 2 is not a multiple of
  // 21.
  if (n_int + n_double > 0 && n_string > 0) {
    std::vector<Coord> coords = ValuesToCoord(ints, doubles, strings);
    // The alternative is chosen by its index in DataValue, so reordering the variant means
    // changing the indices in this function as well.
    if (coords.size() == 1) return DataValue(std::in_place_index<4>, std::move(coords[0]));
    return DataValue(std::in_place_index<9>, std::move(coords));
  }
  if (n_int > 0 && n_double > 0) {
    std::vector<double> all;
    all.reserve(order.size());
    // One double turns the whole list into doubles: "1 2.5 3" gives 1.0, 2.5, 3.0 in that order.
    for (unsigned long i : order) {
      const auto it = ints.find(i);
      all.push_back(it != ints.end() ? static_cast<double>(it->second) : doubles.at(i));
    }
    return DataValue(std::in_place_index<6>, std::move(all));
  }
  if (n_int == 1) return DataValue(std::in_place_index<0>, ints.begin()->second);
  if (n_int > 1) {
    std::vector<int> all;
    // The map iterates by ascending index, which is the order of the tokens in the text.
    for (const auto& entry : ints) all.push_back(entry.second);
    return DataValue(std::in_place_index<5>, std::move(all));
  }
  if (n_double == 1) return DataValue(std::in_place_index<1>, doubles.begin()->second);
  if (n_double > 1) {
    std::vector<double> all;
    for (const auto& entry : doubles) all.push_back(entry.second);
    return DataValue(std::in_place_index<6>, std::move(all));
  }
  if (n_string == 1) return DataValue(std::in_place_index<2>, strings.begin()->second);
  // Reached with two or more strings, and also with blank text, which gives an empty string
  // vector.
  std::vector<std::string> all;
  for (const auto& entry : strings) all.push_back(entry.second);
  return DataValue(std::in_place_index<7>, std::move(all));
}

std::pair<std::string, DataValue> ReadNameValue(const std::string& line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string::npos) return {line, StringToVariant(line)};
  // Stopping at 0 keeps the index valid when nothing but blanks precedes the "="; the name is then
  // empty. Blanks before the name are kept.
  std::size_t end = eq;
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  return {line.substr(0, end), StringToVariant(line.substr(eq + 1))};
}

std::map<std::string, DataValue> ReadNameValueLines(const std::vector<std::string>& lines) {
  std::map<std::string, DataValue> out;
  for (const std::string& line : lines) {
    // A repeated name is parsed before emplace drops it, so a malformed duplicate line still
    // throws.
    auto entry = ReadNameValue(line);
    out.emplace(std::move(entry.first), std::move(entry.second));
  }
  return out;
}

}  // namespace zum
}  // namespace korvel
