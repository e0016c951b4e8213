// Which of a few exact types an object is, from its type_info: the
// addresses are compared first (one type_info per type in the usual case),
// the names only when no address matched (a type_info may be duplicated
// across modules). So an object of one of the types costs no string
// compare, whichever of them it is.
#ifndef CONN_TYPEKIND_H
#define CONN_TYPEKIND_H

#include <typeinfo>

namespace conn_type {

// The index of `t` among Ts, or -1 (each test unrolled: no table).
template <class... Ts>
inline int index_of(const std::type_info& t) {
  int i = 0, found = -1;
  ((found < 0 && &t == &typeid(Ts) ? found = i : 0, ++i), ...);
  if (found >= 0) return found;
  i = 0;
  ((found < 0 && t == typeid(Ts) ? found = i : 0, ++i), ...);
  return found;
}

}  // namespace conn_type

#endif
