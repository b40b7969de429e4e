// Calls a routine that nothing defines.
extern "C" int not_defined_anywhere(int);
extern "C" int caller(int x) { return not_defined_anywhere(x) + 1; }
