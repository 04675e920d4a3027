#pragma once
// The one reader of JSON text in this server, whatever its source: request bodies, upstream,
// gateway and plugin replies, files, and values read back from the database (what one caller
// stored is read again on every later view, by everyone). Nothing else parses JSON text.
//
// Two costs are bounded here. Nesting: copying, comparing or printing a JSON value recurses once
// per level, so one deeply nested body could otherwise exhaust a thread's stack long after it was
// parsed. Members: an ordered_json object is a vector searched from the front, and its own parser
// looks every new key up that way, so N members cost O(N²) (a 1 MiB body of short keys takes
// seconds of a core). The parsers below build the same ordered values, duplicates included (the
// last value wins, in the place of the first), finding keys through an ordered index instead.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orv::http {

inline constexpr std::size_t kMaxJSONDepth = 64;

// Whether no array or object in `text` nests deeper than `maxDepth` (brackets inside strings do
// not count). Linear, and meaningful for any text, valid JSON or not.
inline bool JSONDepthWithin(std::string_view text, std::size_t maxDepth = kMaxJSONDepth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Whether J keeps object members in a vector in arrival order (nlohmann::ordered_json).
template <class J>
inline constexpr bool kVectorObject =
    std::is_base_of_v<std::vector<typename J::object_t::value_type, typename J::object_t::allocator_type>,
                      typename J::object_t>;

// Writes members into one object of a vector-backed JSON type as its own operator[] would, but
// finds keys through an ordered index once the object has more than a few members, so adding N
// members costs O(N log N) instead of O(N²), whatever the keys. Holds the object by pointer: nothing else may add or remove its
// members while the index is in use.
template <class J = nlohmann::ordered_json>
class JSONMemberIndex {
 public:
  // `object` becomes an empty object when it is null, as operator[] makes it.
  explicit JSONMemberIndex(J& object) {
    if (object.is_null()) object = J::object();
    object_ = object.template get_ptr<typename J::object_t*>();
    if (object_ == nullptr) throw std::invalid_argument("JSONMemberIndex of a value that is no object");
    if (object_->size() >= kScanUpTo) BuildIndex();
  }

  // The value of `key`, or nullptr when the object has no such member.
  J* Find(std::string_view key) {
    auto at = Position(key);
    return at ? &Member(*at).second : nullptr;
  }

  // The value of `key`; a null member is appended when there is none (J::operator[]).
  J& operator[](std::string key) {
    if (auto at = Position(key)) return Member(*at).second;
    return Append(std::move(key), J());
  }

  // Appends the member when the object has no `key` yet (the first value wins); false otherwise.
  bool TryAdd(std::string key, J value) {
    if (Position(key)) return false;
    Append(std::move(key), std::move(value));
    return true;
  }

 private:
  // Small objects are scanned: cheaper than an index, and most objects are small.
  static constexpr std::size_t kScanUpTo = 16;

  // The member at `i` (the object's own operator[] takes keys, not positions).
  auto& Member(std::size_t i) const { return *(object_->begin() + static_cast<std::ptrdiff_t>(i)); }

  std::optional<std::size_t> Position(std::string_view key) const {
    if (!index_) {
      for (std::size_t i = 0; i < object_->size(); ++i) {
        if (Member(i).first == key) return i;
      }
      return std::nullopt;
    }
    const auto it = index_->find(key);
    if (it == index_->end()) return std::nullopt;
    return *it;
  }

  J& Append(std::string key, J value) {
    const std::size_t position = object_->size();
    object_->emplace_back(std::move(key), std::move(value));
    if (index_) {
      index_->insert(position);
    } else if (object_->size() >= kScanUpTo) {
      BuildIndex();
    }
    return Member(position).second;
  }

  void BuildIndex() {
    index_.emplace(ByKey{object_});
    // A key held twice (an object built elsewhere) is found at its first place, as the object's
    // own lookup finds it: the set keeps the position inserted first.
    for (std::size_t i = 0; i < object_->size(); ++i) index_->insert(i);
  }

  // Orders member positions by their keys, and compares a position with a key. An ordered index,
  // not a hash: its cost is O(log N) comparisons whatever keys a sender chooses, where a hash with
  // a fixed function lets a sender pick keys that all collide.
  struct ByKey {
    using is_transparent = void;
    typename J::object_t* object;
    std::string_view KeyAt(std::size_t i) const {
      return (object->begin() + static_cast<std::ptrdiff_t>(i))->first;
    }
    bool operator()(std::size_t a, std::size_t b) const { return KeyAt(a) < KeyAt(b); }
    bool operator()(std::size_t a, std::string_view b) const { return KeyAt(a) < b; }
    bool operator()(std::string_view a, std::size_t b) const { return a < KeyAt(b); }
  };

  typename J::object_t* object_ = nullptr;
  std::optional<std::set<std::size_t, ByKey>> index_;  // empty while the object is scanned
};

namespace detail {

// nlohmann's SAX events to a J. Mirrors nlohmann's own DOM builder: a repeated key takes the new
// value in its first place; with `throws`, a syntax error throws nlohmann's parse_error. The keys of
// a vector-backed object are found through a JSONMemberIndex.
template <class J>
class JSONBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  JSONBuilder(J& root, bool throws) : root_(root), throws_(throws) {}

  bool null() { return Put(J(nullptr)); }
  bool boolean(bool v) { return Put(J(v)); }
  bool number_integer(number_integer_t v) { return Put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return Put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return Put(J(v)); }
  bool string(string_t& v) { return Put(J(std::move(v))); }
  bool binary(binary_t& v) { return Put(J(std::move(v))); }

  bool start_object(std::size_t) {
    J* opened = Slot();
    *opened = J::object();
    Open o{opened, true, nullptr};
    if constexpr (kVectorObject<J>) o.members = std::make_unique<JSONMemberIndex<J>>(*opened);
    open_.push_back(std::move(o));
    return true;
  }
  bool key(string_t& k) {
    Open& top = open_.back();
    if constexpr (kVectorObject<J>) {
      key_ = &(*top.members)[std::move(k)];
    } else {
      key_ = &(*top.value)[std::move(k)];  // a tree: logarithmic, and its nodes never move
    }
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    J* opened = Slot();
    *opened = J::array();
    open_.push_back({opened, false, nullptr});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    failed_ = true;
    if (throws_) throw ex;
    return false;
  }

  bool failed() const { return failed_; }

 private:
  struct Open {
    J* value;
    bool object;
    std::unique_ptr<JSONMemberIndex<J>> members;  // vector-backed objects only
  };

  // Where the next value goes: the root, the end of the open array, or the member whose key came
  // last. A container takes no other value while a value inside it is open, so the pointers to
  // open values stay valid.
  J* Slot() {
    if (open_.empty()) return &root_;
    Open& top = open_.back();
    if (!top.object) {
      top.value->push_back(J());
      return &top.value->back();
    }
    return key_;
  }

  bool Put(J v) {
    *Slot() = std::move(v);
    return true;
  }

  J& root_;
  bool throws_;
  bool failed_ = false;
  std::vector<Open> open_;
  J* key_ = nullptr;
};

// Parses `text` into `out`. `strict`: the whole text must be one value, else only the first value
// is read. On a syntax error throws when `throws`, else leaves `out` discarded.
template <class J>
void BuildJSON(std::string_view text, J& out, bool strict, bool throws) {
  JSONBuilder<J> builder(out, throws);
  const bool ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, strict);
  if (!ok || builder.failed()) out = J(J::value_t::discarded);
}

}  // namespace detail

// The first JSON value of `body`; text after it is not read. Throws std::invalid_argument when
// the body nests too deeply, nlohmann's parse_error when it does not start with a JSON value.
template <class J = nlohmann::ordered_json>
J ParseLeadingJSON(std::string_view body) {
  if (!JSONDepthWithin(body)) throw std::invalid_argument("json nests too deeply");
  J out;
  detail::BuildJSON(body, out, false, true);
  return out;
}

// The whole text as one JSON value. Throws std::invalid_argument when it nests too deeply,
// nlohmann's parse_error when it is not JSON.
template <class J = nlohmann::ordered_json>
J ParseJSON(std::string_view text) {
  if (!JSONDepthWithin(text)) throw std::invalid_argument("json nests too deeply");
  J out;
  detail::BuildJSON(text, out, true, true);
  return out;
}

// The whole text as one JSON value, or a discarded value when it is not JSON or nests too deeply.
template <class J = nlohmann::ordered_json>
J ParseJSONOrDiscarded(std::string_view text) {
  if (!JSONDepthWithin(text)) return J(J::value_t::discarded);
  J out;
  detail::BuildJSON(text, out, true, false);
  return out;
}

}  // namespace orv::http
