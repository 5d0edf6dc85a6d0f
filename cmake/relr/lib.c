/* Each table entry is an address, which position-independent code must relocate at load. */
static int a = 1, b = 2;
static int* table[] = {&a, &b, &a};
int bm_relr_get(int i) { return *table[i]; }
