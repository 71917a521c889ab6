/*
 * Prints 20 without arguments: {1, 2, 6, 1}, each doubled again by sum.
 */
#include <stdio.h>

#include "util.h"

int main(int argc, char** argv) {
  int v[4] = {1, 2, 3, argc};
  (void)argv;
  for (int i = 0; i < 4; i++) {
    if (v[i] > 2)
      v[i] = twice(v[i]);
  }
  printf("%d\n", sum(v, 4));
  return 0;
}
