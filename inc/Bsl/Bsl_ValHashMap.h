// Hash map with a hash functor of the form `static unsigned Hash(const K&)`,
// exact key comparison, and an initial bucket count. It grows as entries
// are added, so lookups stay constant-time whatever the keys.
#ifndef BSL_VALHASHMAP_H
#define BSL_VALHASHMAP_H

#include <cstddef>
#include <unordered_map>

#include "Bsl/Bsl_RWTypes.h"

template <class K>
struct Bsl_DefaultHash {
  static unsigned Hash(const K& key) { return static_cast<unsigned>(std::hash<K>()(key)); }
};

// Texts hash on their exact bytes.
template <>
struct Bsl_DefaultHash<RWCString> {
  static unsigned Hash(const RWCString& key) { return key.hash(); }
};

template <class K, class V, class H = Bsl_DefaultHash<K>>
class Bsl_ValHashMap {
  struct Adapter {
    size_t operator()(const K& key) const { return H::Hash(key); }
  };

public:
  explicit Bsl_ValHashMap(size_t buckets = 64) : map_(buckets) {}

  // false when the key is already present (nothing changes).
  bool insert(const K& key, const V& value) { return map_.emplace(key, value).second; }
  // Pointer to the value, or null.
  V* find(const K& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  const V* find(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool contains(const K& key) const { return map_.count(key) != 0; }
  bool remove(const K& key) { return map_.erase(key) != 0; }
  size_t entries() const { return map_.size(); }
  void clear() { map_.clear(); }
  template <class F> void apply(F f) const { for (const auto& kv : map_) f(kv.first, kv.second); }

private:
  std::unordered_map<K, V, Adapter> map_;
};

#endif
