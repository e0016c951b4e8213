/*
 * Hands each thread its own context, whatever the argument.
 */
#include "Bsl/Context_Interface.h"

Context_Interface* Context_ContextFactory::getCTX(void*) {
  thread_local Context_Interface context;
  return &context;
}
