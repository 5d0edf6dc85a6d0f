/* Exits with 0 when relocated pointers work: 2 from bm_relr_get(1) plus 3 through pc. */
int bm_relr_get(int i);
static int c = 3;
static int* pc = &c;
int main(void) { return bm_relr_get(1) + *pc == 5 ? 0 : 1; }
