// A table of function addresses in initialised data: needs run-time relocations.
extern "C" int first() { return 1; }
extern "C" int second() { return 2; }
extern "C" {
__attribute__((used)) int (*const table[])() = {first, second};
}
