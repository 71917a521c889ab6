/*
 * Adds up the doubled elements; n of zero or less gives 0.
 */
#include "util.h"

int sum(const int* v, int n) {
  int s = 0;
  for (int i = 0; i < n; i++)
    s += twice(v[i]);
  return s;
}
