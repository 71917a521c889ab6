/* C variables of every kind of type, for the C-like type texts. */
struct node {
  int value;
  struct node *next;
};
union number {
  int i;
  float f;
};
typedef struct {
  short x, y;
} point;
enum color { RED, GREEN = 5 };
struct opaque;

int counter = 1;
const char *message = "hi";
char buffer[16];
int grid[2][3];
struct node head;
union number num;
point origin;
struct {
  int a;
  char b;
} anon;
/* In the 32-bit unit that lo and hi share, lo takes bits 0 to 2 and hi bits 3 to 7; counted from
   the high end they start at 29 and 24, so their expected texts depend on the DWARF version. */
struct {
  unsigned lo : 3;
  unsigned hi : 5;
  int whole;
} bits;
enum color paint;
enum { NORTH, SOUTH = -1 } heading;
int (*callback)(int, const char *);
void (*hook)(void);
int (*printer)(const char *, ...);
volatile unsigned long ticks;
void *anything;
struct opaque *handle;
int *restrict narrow;
_Atomic int atom;
const point *const corner = &origin;
unsigned char raw[4][2];
/* The lookup test expects []int for flexible, the incomplete type declared here, not the
   two-element array defined next. */
extern int flexible[];
int flexible[] = {1, 2};

static int twice(int v) {
  static double scale = 2.0;
  int local = v;
  return (int)(local * scale);
}

int main(void) {
  struct {
    struct node *first;
    point where;
  } nested = {&head, {1, 2}};
  long result = twice(counter) + nested.where.x;
  return (int)result + (handle == 0 ? 0 : 1) + (int)sizeof(flexible);
}
