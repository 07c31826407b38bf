// The catalogue reader. Boost.JSON's DOM keeps the last of duplicate keys and
// forgets where each value stood, so the document is first read into a small
// tree of our own that keeps every key, the exact kind of every number and the
// ordinal of the parser event that completed each value. A fault found while
// mapping the tree to records names that ordinal; a second pass of the parser,
// stopped at the same event, turns it into a line and column.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "orrery/models.hpp"

namespace orrery {
namespace {

namespace bj = boost::json;

// ---- the document tree ----

struct Member;

struct Node {
  enum class Kind : std::uint8_t { null, boolean, int64, uint64, floating, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t int64 = 0;
  std::uint64_t uint64 = 0;
  double floating = 0;
  std::string text;  // a string's contents, or a number as written
  std::vector<Node> items;
  std::vector<Member> members;
  std::size_t event = 0;  // ordinal of the parser event that completed this value
};

struct Member {
  std::string key;
  std::size_t key_event = 0;
  Node value;
};

// The parser events that are counted, in the same way by both handlers.
enum class Event : std::uint8_t {
  object_begin,
  object_end,
  array_begin,
  array_end,
  key,
  string,
  number,
  boolean_true,
  boolean_false,
  null
};

bj::parse_options reader_options() {
  bj::parse_options opts;
  opts.max_depth = 128;
  return opts;
}

// Every key and value of the document becomes a node of ~120 bytes (a member
// ~160), so the number of them, not the document's bytes, sets what reading
// costs: 16 MiB of `[0,0,...]` would be 8 million nodes, over 1 GiB. 2^18 keys
// and values hold some 1,100 missions of the size of the largest built-in one
// (the built-in 13 take under 1,000), far more than a display can show, and
// keep the tree within some 40 MiB (twice that while a list grows).
constexpr std::size_t kMaxValues = std::size_t{1} << 18;

class TreeBuilder {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Node& root() { return root_; }
  // The event at which the parser stopped because the budget was spent.
  std::optional<Event> over_budget() const { return over_budget_at_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code& ec) {
    return within_budget(Event::object_begin, ec) && open(Node::Kind::object);
  }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }
  bool on_array_begin(bj::error_code& ec) { return within_budget(Event::array_begin, ec) && open(Node::Kind::array); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (!within_budget(Event::key, ec)) return false;
    ++events_;
    pending_.append(s.data(), s.size());
    stack_.back().members.push_back(Member{std::move(pending_), events_, Node{}});
    pending_.clear();
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (!within_budget(Event::string, ec)) return false;
    ++events_;
    Node n;
    n.kind = Node::Kind::string;
    n.text = take_pending(s);
    add(std::move(n));
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, bj::string_view s, bj::error_code& ec) {
    if (!within_budget(Event::number, ec)) return false;
    ++events_;
    Node n;
    n.kind = Node::Kind::int64;
    n.int64 = v;
    n.text = take_pending(s);
    add(std::move(n));
    return true;
  }
  bool on_uint64(std::uint64_t v, bj::string_view s, bj::error_code& ec) {
    if (!within_budget(Event::number, ec)) return false;
    ++events_;
    Node n;
    n.kind = Node::Kind::uint64;
    n.uint64 = v;
    n.text = take_pending(s);
    add(std::move(n));
    return true;
  }
  bool on_double(double v, bj::string_view s, bj::error_code& ec) {
    if (!within_budget(Event::number, ec)) return false;
    ++events_;
    Node n;
    n.kind = Node::Kind::floating;
    n.text = take_pending(s);
    // Read the digits again with a correctly rounded conversion; keep the
    // parser's value for what from_chars cannot represent.
    n.floating = v;
    double exact = 0;
    const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), exact);
    if (res.ec == std::errc{} && res.ptr == n.text.data() + n.text.size()) n.floating = exact;
    if (!std::isfinite(n.floating)) {
      ec = bj::error::exponent_overflow;
      return false;
    }
    add(std::move(n));
    return true;
  }

  bool on_bool(bool b, bj::error_code& ec) {
    if (!within_budget(b ? Event::boolean_true : Event::boolean_false, ec)) return false;
    ++events_;
    Node n;
    n.kind = Node::Kind::boolean;
    n.boolean = b;
    add(std::move(n));
    return true;
  }
  bool on_null(bj::error_code& ec) {
    if (!within_budget(Event::null, ec)) return false;
    ++events_;
    add(Node{});
    return true;
  }

  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // Counts one more key or value; past the budget, stops the parser there.
  bool within_budget(Event e, bj::error_code& ec) {
    if (++values_ <= kMaxValues) return true;
    over_budget_at_ = e;
    ec = bj::error::exception;  // any error: over_budget() tells which
    return false;
  }

  std::string take_pending(bj::string_view last) {
    pending_.append(last.data(), last.size());
    std::string out = std::move(pending_);
    pending_.clear();
    return out;
  }

  bool open(Node::Kind kind) {
    ++events_;
    Node n;
    n.kind = kind;
    stack_.push_back(std::move(n));
    return true;
  }

  bool close() {
    ++events_;
    Node n = std::move(stack_.back());
    stack_.pop_back();
    add(std::move(n));
    return true;
  }

  void add(Node n) {
    n.event = events_;
    if (stack_.empty()) {
      root_ = std::move(n);
    } else if (stack_.back().kind == Node::Kind::array) {
      stack_.back().items.push_back(std::move(n));
    } else {
      stack_.back().members.back().value = std::move(n);
    }
  }

  std::size_t events_ = 0;
  std::size_t values_ = 0;
  std::optional<Event> over_budget_at_;
  std::string pending_;
  std::vector<Node> stack_;
  Node root_;
};

// Stops the parser at one event ordinal and remembers what that event was.
class EventFinder {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  explicit EventFinder(std::size_t target) : target_(target) {}

  bool found() const { return found_; }
  Event event() const { return event_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code& ec) { return count(Event::object_begin, ec); }
  bool on_object_end(std::size_t, bj::error_code& ec) { return count(Event::object_end, ec); }
  bool on_array_begin(bj::error_code& ec) { return count(Event::array_begin, ec); }
  bool on_array_end(std::size_t, bj::error_code& ec) { return count(Event::array_end, ec); }
  bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, bj::error_code& ec) { return count(Event::key, ec); }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code& ec) { return count(Event::string, ec); }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code& ec) { return count(Event::number, ec); }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code& ec) { return count(Event::number, ec); }
  bool on_double(double, bj::string_view, bj::error_code& ec) { return count(Event::number, ec); }
  bool on_bool(bool b, bj::error_code& ec) { return count(b ? Event::boolean_true : Event::boolean_false, ec); }
  bool on_null(bj::error_code& ec) { return count(Event::null, ec); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool count(Event e, bj::error_code& ec) {
    if (++events_ != target_) return true;
    found_ = true;
    event_ = e;
    ec = bj::error::exception;  // any error: it only stops the parser here
    return false;
  }

  std::size_t target_;
  std::size_t events_ = 0;
  bool found_ = false;
  Event event_ = Event::null;
};

// ---- positions ----

const char* data_of(std::string_view text) { return text.data() ? text.data() : ""; }

// " at line L column C" for the text up to `end` bytes: lines count from 1,
// the column is the number of bytes after the last line break.
std::string position(std::string_view text, std::size_t end) {
  end = std::min(end, text.size());
  const std::string_view before = text.substr(0, end);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_break = before.rfind('\n');
  const std::size_t column = last_break == std::string_view::npos ? end : end - last_break - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The parser stops before the last character of most tokens; this is how many
// bytes of the token it has not consumed yet.
std::size_t unconsumed_tail(Event e) {
  switch (e) {
    case Event::object_begin:
    case Event::object_end:
    case Event::array_begin:
    case Event::array_end:
    case Event::key:
    case Event::string:
      return 1;
    case Event::boolean_true:
    case Event::null:
      return 4;
    case Event::boolean_false:
      return 5;
    case Event::number:
      return 0;
  }
  return 0;
}

// Bytes from the start of the document to the end of the event's token.
std::size_t end_of_event(std::string_view text, std::size_t event) {
  bj::basic_parser<EventFinder> parser(reader_options(), event);
  bj::error_code ec;
  const std::size_t consumed = parser.write_some(false, data_of(text), text.size(), ec);
  if (!parser.handler().found()) return text.size();
  return consumed + unconsumed_tail(parser.handler().event());
}

std::string syntax_fault(const bj::error_code& ec, std::string_view text, std::size_t consumed) {
  if (ec == bj::error::incomplete) return "unexpected end of input" + position(text, text.size());
  std::string what;
  if (ec == bj::error::too_deep) {
    what = "recursion limit exceeded";
  } else if (ec == bj::error::exponent_overflow) {
    // Raised by the tree builder once the whole number is read.
    return "number out of range" + position(text, consumed);
  } else if (ec == bj::error::syntax && consumed < text.size() && static_cast<unsigned char>(text[consumed]) >= 0x80) {
    what = "invalid UTF-8";
  } else if (ec == bj::error::syntax && consumed < text.size() && static_cast<unsigned char>(text[consumed]) < 0x20 &&
             text[consumed] != '\n' && text[consumed] != '\r' && text[consumed] != '\t') {
    what = "control character in string";
  } else if (ec == bj::error::syntax) {
    what = "syntax error";
  } else {
    what = ec.message();
  }
  // The parser stops in front of the offending byte; the position names it.
  return what + position(text, consumed + 1);
}

// ---- mapping the tree to records ----

struct Fault {
  std::string text;
  std::size_t event;
};
using Check = std::optional<Fault>;

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null:
      return "null";
    case Node::Kind::boolean:
      return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::int64:
    case Node::Kind::uint64:
      return "integer `" + n.text + "`";
    case Node::Kind::floating:
      return "floating point `" + n.text + "`";
    case Node::Kind::string:
      return "string \"" + n.text + "\"";
    case Node::Kind::array:
      return "sequence";
    case Node::Kind::object:
      return "map";
  }
  return "value";
}

Fault invalid_type(const Node& n, std::string_view expected) {
  return {"invalid type: " + describe(n) + ", expected " + std::string(expected), n.event};
}

Check read(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::string) return invalid_type(n, "a string");
  out = n.text;
  return std::nullopt;
}

Check read(const Node& n, bool& out) {
  if (n.kind != Node::Kind::boolean) return invalid_type(n, "a boolean");
  out = n.boolean;
  return std::nullopt;
}

Check read(const Node& n, std::int32_t& out) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (n.kind == Node::Kind::int64 && n.int64 >= kMin && n.int64 <= kMax) {
    out = static_cast<std::int32_t>(n.int64);
    return std::nullopt;
  }
  if (n.kind == Node::Kind::int64 || n.kind == Node::Kind::uint64) {
    return Fault{"invalid value: integer `" + n.text + "`, expected i32", n.event};
  }
  return invalid_type(n, "i32");
}

Check read(const Node& n, double& out) {
  switch (n.kind) {
    case Node::Kind::int64:
      out = static_cast<double>(n.int64);
      return std::nullopt;
    case Node::Kind::uint64:
      out = static_cast<double>(n.uint64);
      return std::nullopt;
    case Node::Kind::floating:
      out = n.floating;
      return std::nullopt;
    default:
      return invalid_type(n, "f64");
  }
}

Check read(const Node& n, UtcTime& out) {
  constexpr std::string_view kExpected = "an RFC 3339 date-time with a zone";
  if (n.kind != Node::Kind::string) return invalid_type(n, kExpected);
  const std::optional<UtcTime> t = parse_rfc3339(n.text);
  if (!t) return Fault{"invalid value: string \"" + n.text + "\", expected " + std::string(kExpected), n.event};
  out = *t;
  return std::nullopt;
}

constexpr std::size_t value_count(MissionType) { return 7; }
constexpr std::size_t value_count(MissionStatus) { return 7; }
constexpr std::size_t value_count(ReferenceFrame) { return 3; }
constexpr std::size_t value_count(MilestoneStatus) { return 3; }

template <class E>
requires std::is_enum_v<E> Check read(const Node& n, E& out) {
  std::string accepted = "one of ";
  for (std::size_t i = 0; i < value_count(E{}); ++i) {
    const std::string_view name = to_string(static_cast<E>(i));
    if (n.kind == Node::Kind::string && n.text == name) {
      out = static_cast<E>(i);
      return std::nullopt;
    }
    if (i != 0) accepted += ", ";
    accepted += '`';
    accepted += name;
    accepted += '`';
  }
  if (n.kind != Node::Kind::string) return invalid_type(n, accepted);
  return Fault{"unknown variant `" + n.text + "`, expected " + accepted, n.event};
}

Check read(const Node& n, CrewMember& out);
Check read(const Node& n, Milestone& out);
Check read(const Node& n, Mission& out);

template <class T>
Check read(const Node& n, std::optional<T>& out) {
  if (n.kind == Node::Kind::null) {
    out.reset();
    return std::nullopt;
  }
  T value{};
  if (Check fault = read(n, value)) return fault;
  out = std::move(value);
  return std::nullopt;
}

template <class T>
Check read(const Node& n, std::vector<T>& out) {
  if (n.kind != Node::Kind::array) return invalid_type(n, "a sequence");
  out.clear();
  out.reserve(n.items.size());
  for (const Node& item : n.items) {
    T value{};
    if (Check fault = read(item, value)) return fault;
    out.push_back(std::move(value));
  }
  return std::nullopt;
}

template <class R>
struct Field {
  std::string_view name;
  bool required;
  Check (*read)(const Node&, R&);
};

// Keys are matched exactly; unknown keys are skipped with their values. A
// field given twice is a fault, and of several missing required fields the
// first in field order is named.
template <class R, std::size_t N>
Check read_object(const Node& n, R& out, const std::array<Field<R>, N>& fields, std::string_view expected) {
  if (n.kind != Node::Kind::object) return invalid_type(n, expected);
  std::array<bool, N> seen{};
  for (const Member& member : n.members) {
    const auto field =
        std::find_if(fields.begin(), fields.end(), [&](const Field<R>& f) { return f.name == member.key; });
    if (field == fields.end()) continue;
    const auto index = static_cast<std::size_t>(field - fields.begin());
    if (seen[index]) return Fault{"duplicate field `" + member.key + "`", member.key_event};
    seen[index] = true;
    if (Check fault = field->read(member.value, out)) return fault;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !seen[i]) return Fault{"missing field `" + std::string(fields[i].name) + "`", n.event};
  }
  return std::nullopt;
}

// `name` is a member name: it cannot take the parentheses clang-tidy asks for;
// clang-format would split the braces over three lines.
// clang-format off
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ORRERY_FIELD(Record, name, required) \
  Field<Record> { #name, required, [](const Node& value, Record& record) { return read(value, record.name); } }
// NOLINTEND(bugprone-macro-parentheses)
// clang-format on

Check read(const Node& n, CrewMember& out) {
  static const std::array<Field<CrewMember>, 6> kFields{
      ORRERY_FIELD(CrewMember, name, true),   ORRERY_FIELD(CrewMember, role, true),
      ORRERY_FIELD(CrewMember, agency, true), ORRERY_FIELD(CrewMember, nationality, true),
      ORRERY_FIELD(CrewMember, bio, true),    ORRERY_FIELD(CrewMember, image_url, false),
  };
  return read_object(n, out, kFields, "a crew member object");
}

Check read(const Node& n, Milestone& out) {
  static const std::array<Field<Milestone>, 7> kFields{
      ORRERY_FIELD(Milestone, name, true),
      ORRERY_FIELD(Milestone, description, true),
      ORRERY_FIELD(Milestone, met_seconds, false),
      ORRERY_FIELD(Milestone, date, false),
      ORRERY_FIELD(Milestone, status, true),
      ORRERY_FIELD(Milestone, notify, true),
      ORRERY_FIELD(Milestone, horizons_approach_naif, false),
  };
  return read_object(n, out, kFields, "a milestone object");
}

Check read(const Node& n, Mission& out) {
  static const std::array<Field<Mission>, 19> kFields{
      ORRERY_FIELD(Mission, id, true),
      ORRERY_FIELD(Mission, name, true),
      ORRERY_FIELD(Mission, agency, true),
      ORRERY_FIELD(Mission, spacecraft, true),
      ORRERY_FIELD(Mission, naif_id, true),
      ORRERY_FIELD(Mission, dsn_target_name, true),
      ORRERY_FIELD(Mission, status, true),
      ORRERY_FIELD(Mission, mission_type, true),
      ORRERY_FIELD(Mission, launch_date, true),
      ORRERY_FIELD(Mission, launch_vehicle, true),
      ORRERY_FIELD(Mission, launch_site, true),
      ORRERY_FIELD(Mission, destination, true),
      ORRERY_FIELD(Mission, end_date, false),
      ORRERY_FIELD(Mission, description, true),
      ORRERY_FIELD(Mission, image_url, false),
      ORRERY_FIELD(Mission, info_url, false),
      ORRERY_FIELD(Mission, reference_frame, true),
      ORRERY_FIELD(Mission, crew, true),
      ORRERY_FIELD(Mission, milestones, true),
  };
  return read_object(n, out, kFields, "a mission object");
}

#undef ORRERY_FIELD

Result<std::vector<Mission>> read_catalogue(std::string_view document) {
  Node root;
  {
    bj::basic_parser<TreeBuilder> parser(reader_options());
    bj::error_code ec;
    const std::size_t consumed = parser.write_some(false, data_of(document), document.size(), ec);
    if (const auto at = parser.handler().over_budget()) {
      return unexpected("catalogue has too many values (limit " + std::to_string(kMaxValues) + ")" +
                        position(document, consumed + unconsumed_tail(*at)));
    }
    if (ec) return unexpected(syntax_fault(ec, document, consumed));
    // The parser ends after the first value and the white space behind it.
    if (consumed < document.size()) return unexpected("trailing characters" + position(document, consumed + 1));
    root = std::move(parser.handler().root());
  }

  std::vector<Mission> missions;
  Check fault = root.kind == Node::Kind::array ? read(root, missions) : invalid_type(root, "a sequence of missions");
  if (fault) return unexpected(fault->text + position(document, end_of_event(document, fault->event)));
  return missions;
}

}  // namespace

Result<std::vector<Mission>> parse_missions(std::string_view document) {
  try {
    return read_catalogue(document);
  } catch (const std::exception& e) {
    return unexpected(std::string("cannot read the catalogue: ") + e.what());
  } catch (...) {
    return unexpected(std::string("cannot read the catalogue"));
  }
}

}  // namespace orrery
