// A function of a header, inlined into its callers: rows of a second file.
static inline int twice(int v) {
  return v * 2;
}

int sum(const int* v, int n);
