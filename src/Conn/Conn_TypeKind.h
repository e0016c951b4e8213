// Which of a few exact types an object is, from its type_info: the
// addresses are compared first (one type_info per type in the usual case),
// the names only when no address matched (a type_info may be duplicated
// across modules). So an object of one of the types costs no string
// compare, whichever of them it is.
#ifndef CONN_TYPEKIND_H
#define CONN_TYPEKIND_H

#include <cstddef>
#include <typeinfo>

namespace conn_type {

// The index of `t` among Ts, or -1.
template <class... Ts>
inline int index_of(const std::type_info& t) {
  const std::type_info* const all[] = {&typeid(Ts)...};
  for (size_t i = 0; i < sizeof...(Ts); ++i)
    if (&t == all[i]) return static_cast<int>(i);
  for (size_t i = 0; i < sizeof...(Ts); ++i)
    if (t == *all[i]) return static_cast<int>(i);
  return -1;
}

}  // namespace conn_type

#endif
