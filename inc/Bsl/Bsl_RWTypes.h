// Small value types that the connection library passes in its interface:
// RWCString (narrow string), RWTime (clock time in seconds) and
// RWTValOrderedVector (ordered vector). They sit on the standard library;
// RWCString is a plain std::string underneath, so copies are independent
// and safe to hand between threads.
#ifndef BSL_RWTYPES_H
#define BSL_RWTYPES_H

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

// Wraps std::string and std::vector behind small inline classes, next to a time value that is a
// single count of seconds. The string constructors and operators that take a bare C pointer turn
// null into empty text, so what is stored is always a valid string. Searches in both the string
// and the vector report a miss with the same npos value. Element access goes straight to the
// standard container, so the caller keeps indexes in range.
class RWCString {
public:
  static constexpr size_t npos = std::string::npos;

  RWCString() = default;
  RWCString(const char* text) : s_(text ? text : "") {}
  // Copies exactly `length` bytes, NUL bytes included; with a null `text` the length is ignored
  // and the result is empty.
  RWCString(const char* text, size_t length) : s_(text ? std::string(text, length) : std::string()) {}
  RWCString(const std::string& text) : s_(text) {}
  RWCString(std::string&& text) : s_(std::move(text)) {}
  RWCString(size_t count, char c) : s_(count, c) {}

  const char* data() const { return s_.c_str(); }
  size_t length() const { return s_.size(); }
  bool isNull() const { return s_.empty(); }
  // The pointer belongs to this object and is invalid once the string is changed or destroyed. A C
  // function reading it stops at the first NUL byte, even when length() is larger.
  operator const char*() const { return s_.c_str(); }
  char operator[](size_t i) const { return s_[i]; }
  char& operator[](size_t i) { return s_[i]; }

  RWCString& operator+=(const char* text) { if (text) s_ += text; return *this; }
  RWCString& operator+=(const RWCString& other) { s_ += other.s_; return *this; }
  RWCString& operator+=(char c) { s_ += c; return *this; }
  // Unlike operator+=, this does not test for null: `text` must point to `length` readable bytes.
  RWCString& append(const char* text, size_t length) { s_.append(text, length); return *this; }

  // Position of the first occurrence of `pattern`, or npos.
  size_t index(const char* pattern, size_t start = 0) const { return s_.find(pattern ? pattern : "", start); }
  // A null or empty pattern is found at position 0, so the answer is then true even for an empty
  // string.
  bool contains(const char* pattern) const { return index(pattern) != npos; }
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
  // which bytes above 127 would give where char is signed.
  RWCString& toLower() { for (auto& c : s_) c = static_cast<char>(::tolower(static_cast<unsigned char>(c))); return *this; }
  RWCString& toUpper() { for (auto& c : s_) c = static_cast<char>(::toupper(static_cast<unsigned char>(c))); return *this; }
  // Exact (case-sensitive) hash of the text.
  unsigned hash() const { return static_cast<unsigned>(std::hash<std::string>()(s_)); }

  const std::string& str() const { return s_; }
  std::string& str() { return s_; }

  friend bool operator==(const RWCString& a, const RWCString& b) { return a.s_ == b.s_; }
  friend bool operator!=(const RWCString& a, const RWCString& b) { return a.s_ != b.s_; }
  friend bool operator<(const RWCString& a, const RWCString& b) { return a.s_ < b.s_; }
  // Null compares equal to an empty string.
  friend bool operator==(const RWCString& a, const char* b) { return a.s_ == (b ? b : ""); }
  friend bool operator!=(const RWCString& a, const char* b) { return !(a == b); }
  friend RWCString operator+(const RWCString& a, const RWCString& b) { return RWCString(a.s_ + b.s_); }
  friend RWCString operator+(const RWCString& a, const char* b) { return RWCString(a.s_ + (b ? b : "")); }
  friend RWCString operator+(const char* a, const RWCString& b) { return RWCString((a ? a : "") + b.s_); }

private:
  std::string s_;
};

// A clock time in whole seconds since the Unix epoch.
class RWTime {
public:
  RWTime();                                   // the current time
  explicit RWTime(unsigned long seconds) : sec_(seconds) {}
  static RWTime now() { return RWTime(); }
  unsigned long seconds() const { return sec_; }
  // Zero seconds, the epoch itself, serves as the invalid time.
  bool isValid() const { return sec_ != 0; }
  friend bool operator<(const RWTime& a, const RWTime& b) { return a.sec_ < b.sec_; }
  friend bool operator==(const RWTime& a, const RWTime& b) { return a.sec_ == b.sec_; }

private:
  unsigned long sec_;
};

// T needs operator== only if contains, index or remove is used.
template <class T>
class RWTValOrderedVector {
public:
  // Adds at the end, exactly as append does; nothing is sorted and duplicates are kept.
  void insert(const T& value) { v_.push_back(value); }
  void append(const T& value) { v_.push_back(value); }
  size_t entries() const { return v_.size(); }
  bool isEmpty() const { return v_.empty(); }
  void clear() { v_.clear(); }
  T& operator[](size_t i) { return v_[i]; }
  const T& operator[](size_t i) const { return v_[i]; }
  bool contains(const T& value) const { return std::find(v_.begin(), v_.end(), value) != v_.end(); }
  size_t index(const T& value) const {
    auto it = std::find(v_.begin(), v_.end(), value);
    return it == v_.end() ? RWCString::npos : static_cast<size_t>(it - v_.begin());
  }
  // Removes only the first equal element and moves later ones down: remove(5) on 5, 7, 5 leaves 7,
  // 5, so indexes held past that point shift by one.
  bool remove(const T& value) {
    auto it = std::find(v_.begin(), v_.end(), value);
    if (it == v_.end()) return false;
    v_.erase(it);
    return true;
  }

private:
  std::vector<T> v_;
};

#endif
